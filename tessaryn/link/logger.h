/// @file
/// The framework's categorised logger. Every diagnostic line goes through print(category, item)
/// (link/log_print.h, the framework's own): a process-wide filter picks the categories written,
/// each line carries its category's tag and the local time, and a single lock keeps lines from
/// different threads whole. A host picks the categories and the writer here.
///
/// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Option set of log categories over a signed 64-bit raw value.
struct TESSARYN_EXPORT PrintCategory {
  /// The category bits.
  std::int64_t rawValue = 0;

  constexpr PrintCategory() = default;
  /// The categories whose bits `raw` holds.
  constexpr explicit PrintCategory(std::int64_t raw) : rawValue(raw) {}

  /// @{
  /// One category each, one bit each (bits 0 to 9, in this order).
  static const PrintCategory CaseResponse;
  static const PrintCategory HwCommunication;
  static const PrintCategory WebService;
  static const PrintCategory CoreData;
  static const PrintCategory SafeDriver;
  static const PrintCategory CRR;
  static const PrintCategory VivoPay;
  static const PrintCategory General;
  static const PrintCategory Error;
  static const PrintCategory PublicRelease;
  /// @}

  /// No category.
  static const PrintCategory none;
  /// Every category.
  static const PrintCategory all;
  /// The release set: Error, PublicRelease and WebService.
  static const PrintCategory releaseBuildLogs;

  /// Whether every bit of `other` is set here.
  constexpr bool contains(PrintCategory other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  /// Whether no bit is set.
  constexpr bool isEmpty() const { return rawValue == 0; }
  /// Both sets' categories.
  constexpr PrintCategory operator|(PrintCategory o) const {
    return PrintCategory(rawValue | o.rawValue);
  }
  /// The categories both sets hold.
  constexpr PrintCategory operator&(PrintCategory o) const {
    return PrintCategory(rawValue & o.rawValue);
  }
  /// Every category this set does not hold.
  constexpr PrintCategory operator~() const { return PrintCategory(~rawValue); }
  /// Adds the categories of `o`.
  constexpr PrintCategory& operator|=(PrintCategory o) {
    rawValue |= o.rawValue;
    return *this;
  }
  /// Equal when the bits are.
  constexpr bool operator==(const PrintCategory&) const = default;

  /// The tag that heads this category's lines: the table's tag for exactly one category,
  /// "TS" for anything else (empty, or a union).
  std::string_view category() const;
};

inline constexpr PrintCategory PrintCategory::CaseResponse{1 << 0};
inline constexpr PrintCategory PrintCategory::HwCommunication{1 << 1};
inline constexpr PrintCategory PrintCategory::WebService{1 << 2};
inline constexpr PrintCategory PrintCategory::CoreData{1 << 3};
inline constexpr PrintCategory PrintCategory::SafeDriver{1 << 4};
inline constexpr PrintCategory PrintCategory::CRR{1 << 5};
inline constexpr PrintCategory PrintCategory::VivoPay{1 << 6};
inline constexpr PrintCategory PrintCategory::General{1 << 7};
inline constexpr PrintCategory PrintCategory::Error{1 << 8};
inline constexpr PrintCategory PrintCategory::PublicRelease{1 << 9};
inline constexpr PrintCategory PrintCategory::none{0};
inline constexpr PrintCategory PrintCategory::all{0x3FF};
inline constexpr PrintCategory PrintCategory::releaseBuildLogs{0x304};

/// The categories written. Starts as the release set (Error, PublicRelease, WebService), or
/// as TESSARYN_LOG names them when it is set at start (see printCategoriesFromText()); the
/// framework never assigns it, a host (or a test) may, at any time, directly or with
/// setPrintCategory().
extern TESSARYN_EXPORT std::atomic<PrintCategory> printCategory;
/// Sets printCategory; any thread.
TESSARYN_EXPORT void setPrintCategory(PrintCategory categories);

/// Reads a list of categories separated by commas, spaces or '|': each a category's name
/// ("CaseResponse", "General", ...) or tag ("CR", "GN", ...), or "all", "none" or "release";
/// case is ignored. No value when a word names no category, with the word in `unknown`.
TESSARYN_EXPORT std::optional<PrintCategory> printCategoriesFromText(
    std::string_view text, std::string* unknown = nullptr);

/// Stands in for the platform's reflective object description, which C++ lacks: the type
/// names itself and its labelled children. Gives "** <type> **\n" then "\t<label>: <value>\n"
/// per child; children without a label are left out.
TESSARYN_EXPORT std::string objectDescription(
    std::string_view typeName,
    std::initializer_list<std::pair<std::string_view, std::string>> children);

/// Fields whose values never reach the log. Later subsystems add their own names (the
/// JSON key, query or header name); matching ignores case.
TESSARYN_EXPORT void registerSecretField(std::string_view fieldName);

/// Values that never reach the log whatever surrounds them, such as a key that travels inside
/// logged frames (register the text as it is printed, e.g. the bytes as hexString() shows them
/// without the brackets). `owner` names the secret ("access token"): registering a new text for
/// it forgets the one before, so a renewed token does not leave every old one in memory; an
/// empty text only forgets. Matching ignores case; texts shorter than 4 characters are not
/// masked, since masking them would blank out ordinary lines.
TESSARYN_EXPORT void registerSecretText(std::string_view owner, std::string_view text);

/// URL paths whose next segment carries a secret (a token appended to an endpoint's path): the
/// segment after `prefix`, up to the next '/', query or separator, never reaches the log.
/// Matching ignores case.
TESSARYN_EXPORT void registerSecretPath(std::string_view prefix);

/// Replaces every registered secret text, the segments after every registered secret path, the
/// values of every registered secret field, and bearer credentials, by "***".
TESSARYN_EXPORT std::string redactSecrets(std::string_view text);

/// Where lines go: standard error unless the host, a test or the log recorder installs another
/// writer (the host's own log, a file, a UI). The writer is called under the logger's lock,
/// from any thread, with one whole line (no line end); it must not block for long.
using LogWriter = std::function<void(std::string_view line)>;
TESSARYN_EXPORT void setLogWriter(LogWriter writer);  ///< an empty writer restores standard error

/// Runs `work` under the logger's lock, so that no line is half written while it runs (the log
/// recorder moves standard output and standard error onto a file there). `work` may print.
TESSARYN_EXPORT void withPrintLock(const std::function<void()>& work);

}  // namespace tessaryn
