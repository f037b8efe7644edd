/// @file
/// The host application's bundle: its identifier, which names the app in the session
/// hand-over between apps of one group, and the version texts of its information dictionary.
/// This host has no bundles: the host sets what it wants to report.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// Information-dictionary key of the app's version text, as users see it (e.g. "2.4.1").
inline constexpr std::string_view kBundleShortVersionStringKey = "CFBundleShortVersionString";
/// Information-dictionary key of the app's build version text.
inline constexpr std::string_view kBundleVersionKey = "CFBundleVersion";

/// The host application's identifier and version texts, as the host sets them for the SDK.
/// The SDK sends them in its device records and error reports and hands the case over between
/// apps of one group by the identifier; Linux has no app bundles to read them from.
///
/// Thread safety: every member may be called from any thread; no callbacks.
class TESSARYN_EXPORT Bundle {
 public:
  /// The host application's bundle: the one instance, made on first use and never released.
  static Bundle& main();

  /// The identifier the host set; else $TESSARYN_BUNDLE_IDENTIFIER when set and usable; else
  /// the program's name, so that a host that sets nothing still has one. No value only when
  /// none of these is usable.
  std::optional<std::string> bundleIdentifier() const;
  /// Sets the identifier bundleIdentifier() gives from now on; true when it is set.
  /// False, changing nothing, for an identifier that is not usable: empty, longer than 255
  /// bytes, or holding a control character or a blank (it is compared as a whole word
  /// with what other apps write).
  bool setBundleIdentifier(std::string_view identifier);

  /// The text the host set for `key` in the information dictionary, or no value.
  std::optional<std::string> infoValue(std::string_view key) const;
  /// Sets the text of `key` in the information dictionary, replacing any earlier one.
  /// An empty `value` removes the key.
  void setInfoValue(std::string_view key, std::string_view value);

  /// Forgets everything the host set: the identifier and the information dictionary.
  void reset();

  /// Whether `identifier` may serve as a bundle identifier: 1 to 255 bytes, none of them a
  /// control character (DEL included) or a blank.
  static bool isUsableIdentifier(std::string_view identifier);

 private:
  Bundle() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> identifier_;
  std::map<std::string, std::string, std::less<>> info_;
};

}  // namespace tessaryn::platform
