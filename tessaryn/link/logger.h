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

/// A set of log categories, one bit each: which kinds of the framework's diagnostic lines
/// the logger writes (see printCategory), and the category each line is printed under.
///
/// Combine them with `|`. A plain value; any thread.
struct TESSARYN_EXPORT PrintCategory {
  /// The category bits: bit 0 CaseResponse up to bit 9 PublicRelease.
  std::int64_t rawValue = 0;

  /// No category.
  constexpr PrintCategory() = default;
  /// The categories whose bits `raw` holds.
  constexpr explicit PrintCategory(std::int64_t raw) : rawValue(raw) {}

  /// @{
  /// One category each, one bit each (bits 0 to 9, in this order): the case's replies, the
  /// case link, the web services, the local store, the safe driver, the live feed and its
  /// configurable-rate records, the mPOS card reader, general lines, errors, and the lines meant
  /// for release builds.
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

  /// The tag that heads this category's lines: "CR", "HC", "WS", "CD", "SD", "CRR", "VP",
  /// "GN", "ER" or "PR" for exactly one category, "TS" for anything else (empty, or a union).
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

/// The categories the logger writes: a line is written only when every category it is printed
/// under is in this set. Starts as the release set (Error, PublicRelease, WebService), or
/// as TESSARYN_LOG names them when it is set at start (see printCategoriesFromText()); the
/// framework never assigns it, a host (or a test) may, at any time, directly or with
/// setPrintCategory().
extern TESSARYN_EXPORT std::atomic<PrintCategory> printCategory;
/// Picks the categories the logger writes from the next line on (stores them in
/// printCategory); any thread.
TESSARYN_EXPORT void setPrintCategory(PrintCategory categories);

/// Reads a set of categories from text, as TESSARYN_LOG gives it: words separated by commas,
/// spaces or '|', each a category's name ("CaseResponse", "General", ...) or tag ("CR", "GN",
/// ...), or "all", "none" or "release"; case is ignored. No value when a word names no
/// category, with the word in `unknown` (when given). Pure; any thread.
TESSARYN_EXPORT std::optional<PrintCategory> printCategoriesFromText(
    std::string_view text, std::string* unknown = nullptr);

/// Formats an object for a log line, as the models' description() do: "** <type> **\n", then
/// "\t<label>: <value>\n" per child; children without a label are left out. Pure; any thread.
TESSARYN_EXPORT std::string objectDescription(
    std::string_view typeName,
    std::initializer_list<std::pair<std::string_view, std::string>> children);

/// Keeps the value of every field called `fieldName` (a JSON key, a query parameter or a
/// header name) out of every log line from now on; matching ignores case. The subsystems that
/// send secrets register their own names; a host may add more. Any thread.
TESSARYN_EXPORT void registerSecretField(std::string_view fieldName);

/// Keeps `text` out of every log line from now on, whatever surrounds it, such as a key that
/// travels inside logged frames (register the text as it is printed: for a key, the bytes as
/// hexString() shows them without the brackets). `owner` names the secret ("access token"):
/// registering a new text for it forgets the one before, so a renewed token does not leave
/// every old one in memory; an empty text only forgets. Matching ignores case; texts shorter
/// than 4 characters are not masked, since masking them would blank out ordinary lines. Any
/// thread.
TESSARYN_EXPORT void registerSecretText(std::string_view owner, std::string_view text);

/// Keeps the URL path segment after `prefix` out of every log line from now on, for endpoints
/// that carry a token in their path: the segment up to the next '/', query or separator is
/// masked. Matching ignores case; any thread.
TESSARYN_EXPORT void registerSecretPath(std::string_view prefix);

/// The text as the log would write it: every registered secret text, the segment after every
/// registered secret path, the value of every registered secret field, and bearer credentials
/// replaced by "***". Every line the logger writes has gone through it; any thread.
TESSARYN_EXPORT std::string redactSecrets(std::string_view text);

/// A function that receives each finished log line (category tag, local time and text, no line
/// end), to send it to the host's own log, a file or a UI instead of standard error.
///
/// It is called under the logger's lock, from whichever thread printed the line; it must not
/// block for long. It may log itself: the lock is recursive.
using LogWriter = std::function<void(std::string_view line)>;
/// Sends every line from now on to `writer` instead of standard error; an empty writer restores
/// standard error. Takes the logger's lock, so a line being written finishes first; any thread.
TESSARYN_EXPORT void setLogWriter(LogWriter writer);

/// Runs `work` on the calling thread under the logger's lock, so that no line is half written
/// while it runs (the log recorder moves standard output and standard error onto a file there).
/// Other threads' lines wait until it returns; `work` itself may print, the lock being
/// recursive.
TESSARYN_EXPORT void withPrintLock(const std::function<void()>& work);

}  // namespace tessaryn
