// The host application's bundle: its identifier, which names the app in the session
// hand-over between apps of one group, and the version texts of its information dictionary.
// This host has no bundles: the host sets what it wants to report.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

// Keys of the information dictionary the SDK reads.
inline constexpr std::string_view kBundleShortVersionStringKey = "CFBundleShortVersionString";
inline constexpr std::string_view kBundleVersionKey = "CFBundleVersion";

// Thread safety: every member may be called from any thread; no callbacks.
class TESSARYN_EXPORT Bundle {
 public:
  // The host application's bundle.
  static Bundle& main();

  // The identifier the host set; else $TESSARYN_BUNDLE_IDENTIFIER when set and usable; else
  // the program's name, so that a host that sets nothing still has one. No value only when
  // none of these is usable.
  std::optional<std::string> bundleIdentifier() const;
  // False, changing nothing, for an identifier that is not usable: empty, longer than 255
  // bytes, or holding a control character or a blank (it is compared as a whole word
  // with what other apps write).
  bool setBundleIdentifier(std::string_view identifier);

  // A text of the information dictionary, or no value.
  std::optional<std::string> infoValue(std::string_view key) const;
  // An empty `value` removes the key.
  void setInfoValue(std::string_view key, std::string_view value);

  // Forgets everything the host set.
  void reset();

  static bool isUsableIdentifier(std::string_view identifier);

 private:
  Bundle() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> identifier_;
  std::map<std::string, std::string, std::less<>> info_;
};

}  // namespace tessaryn::platform
