// The categorised logger: filter, line format, the one lock, and the redaction of secrets
// that runs on every line before it leaves the process.
#include "tessaryn/link/log_print.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <shared_mutex>

#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/log.h"

namespace tessaryn {

std::atomic<PrintCategory> printCategory{PrintCategory::releaseBuildLogs};

void setPrintCategory(PrintCategory categories) {
  printCategory.store(categories);
}

std::string_view PrintCategory::category() const {
  static constexpr std::pair<PrintCategory, std::string_view> kTags[] = {
      {CaseResponse, "CR"},  {HwCommunication, "HC"}, {WebService, "WS"},
      {CoreData, "CD"},      {SafeDriver, "SD"},      {CRR, "CRR"},
      {VivoPay, "VP"},       {General, "GN"},         {Error, "ER"},
      {PublicRelease, "PR"},
  };
  for (const auto& [value, tag] : kTags) {
    if (value == *this) return tag;
  }
  return "TS";
}

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string escapeForRegex(std::string_view text) {
  constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{}-)";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The registered secret field names and the patterns built from them. Rebuilt when a field is
// added, which happens a handful of times at start-up; read on every printed line.
class Redactor {
 public:
  Redactor() {
    for (std::string_view field :
         {"access_token", "accessToken", "refresh_token", "refreshToken", "client_secret",
          "clientSecret", "secret_key", "secretKey", "password", "passwd", "authorization"}) {
      fields_.insert(lowercase(field));
    }
    rebuild();
  }

  void add(std::string_view field) {
    std::unique_lock lock(mutex_);
    if (field.empty() || !fields_.insert(lowercase(field)).second) return;
    rebuild();
  }

  // The text `owner` holds from now on; the one it held before is forgotten, its copy wiped.
  void setText(std::string_view owner, std::string_view text) {
    std::unique_lock lock(mutex_);
    auto found = texts_.find(owner);
    if (found != texts_.end()) {
      wipe(found->second);
      texts_.erase(found);
    }
    if (text.size() >= kShortestSecretText) texts_.emplace(std::string(owner), lowercase(text));
  }

  void addPath(std::string_view prefix) {
    if (prefix.empty()) return;
    std::unique_lock lock(mutex_);
    paths_.insert(lowercase(prefix));
  }

  std::string apply(std::string_view original) const {
    std::shared_lock lock(mutex_);
    const std::string masked = maskPaths(maskTexts(original));
    const std::string_view text = masked;
    // Most lines mention no secret at all; skip the regex work for them.
    const std::string lowered = lowercase(text);
    bool mayHoldSecret = lowered.find("bearer") != std::string::npos;
    for (const auto& field : fields_) {
      if (mayHoldSecret) break;
      mayHoldSecret = lowered.find(field) != std::string::npos;
    }
    if (!mayHoldSecret) return std::string(text);

    std::string out;
    std::string source(text);
    auto last = source.cbegin();
    for (std::sregex_iterator it(source.cbegin(), source.cend(), fieldPattern_), endIt; it != endIt;
         ++it) {
      const std::smatch& match = *it;
      out.append(last, match[4].first);
      const std::string value = match[4].str();
      const char open = value.front();
      if ((open == '"' || open == '\'') && value.size() >= 2 && value.back() == open) {
        out += open;
        out += "***";
        out += open;
      } else {
        out += "***";
      }
      last = match[4].second;
    }
    out.append(last, source.cend());
    return std::regex_replace(out, bearerPattern_, "$1***");
  }

 private:
  static constexpr std::size_t kShortestSecretText = 4;

  // Overwrites a secret's copy before its memory goes back to the allocator.
  static void wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  }

  // Every occurrence of a registered text, in any case, becomes "***".
  std::string maskTexts(std::string_view text) const {
    std::string out(text);
    if (texts_.empty()) return out;
    std::string lowered = lowercase(out);
    for (const auto& [owner, secret] : texts_) {
      for (std::size_t at = lowered.find(secret); at != std::string::npos;
           at = lowered.find(secret, at + 3)) {
        out.replace(at, secret.size(), "***");
        lowered.replace(at, secret.size(), "***");
      }
    }
    return out;
  }

  // The path segment after every registered prefix becomes "***": it runs to the next '/',
  // query, fragment, white space, quote or bracket.
  std::string maskPaths(std::string text) const {
    if (paths_.empty()) return text;
    std::string lowered = lowercase(text);
    for (const auto& prefix : paths_) {
      for (std::size_t at = lowered.find(prefix); at != std::string::npos;
           at = lowered.find(prefix, at)) {
        at += prefix.size();
        std::size_t end = lowered.find_first_of("/?#\"' \t\r\n,;)]}>", at);
        if (end == std::string::npos) end = lowered.size();
        if (end == at) continue;
        text.replace(at, end - at, "***");
        lowered.replace(at, end - at, "***");
        at += 3;
      }
    }
    return text;
  }

  void rebuild() {
    std::string names;
    for (const auto& field : fields_) {
      if (!names.empty()) names += '|';
      names += escapeForRegex(field);
    }
    // <quote?>name<same quote> then ':' or '=' then the value: a quoted text up to its closing
    // quote (escapes allowed), an authorization scheme with its credential, or a bare word up
    // to the next separator.
    fieldPattern_ = std::regex(
        "([\"']?)(" + names +
            R"()\1(\s*[:=]\s*)("(?:\\.|[^"\\])*"|'[^']*'|(?:bearer|basic)\s+[^\s,&;}\]]+|[^\s,&;}\]]+))",
        std::regex::icase | std::regex::ECMAScript);
    bearerPattern_ = std::regex(R"((bearer\s+)[A-Za-z0-9\-._~+/]+=*)", std::regex::icase);
  }

  mutable std::shared_mutex mutex_;
  std::set<std::string> fields_;
  std::map<std::string, std::string, std::less<>> texts_;  // owner -> the text, lower-cased
  std::set<std::string> paths_;
  std::regex fieldPattern_;
  std::regex bearerPattern_;
};

// The logger's state is made on first use and never destroyed: threads of the framework (the
// case link's among them) may still log while the process runs its exit-time destructors.
Redactor& redactor() {
  static Redactor& instance = *new Redactor;
  return instance;
}

// The one lock of the logger. Recursive, so a writer that itself logs cannot deadlock.
std::recursive_mutex& logLock() {
  static std::recursive_mutex& lock = *new std::recursive_mutex;
  return lock;
}

LogWriter& writer() {
  static LogWriter& instance = *new LogWriter;
  return instance;
}

// Made once, on first use, in the process's local time zone; used only under the lock.
std::string timestamp() {
  static const tessaryn::platform::DateFormatter& formatter =
      *new tessaryn::platform::DateFormatter("yyyy-MM-dd HH:mm:ss.SSSS");
  return formatter.string(tessaryn::platform::now());
}

// When each kind of repeated line was last written, and how many of that kind were held back
// since, on the timeline of one clock. Used only under the log lock.
struct RepeatedLines {
  struct Kind {
    tessaryn::platform::Clock::Duration lastWritten{};
    std::uint64_t heldBack = 0;
  };
  const tessaryn::platform::Clock* clock = nullptr;
  std::map<std::string, Kind, std::less<>> kinds;
};

RepeatedLines& repeatedLines() {
  static RepeatedLines& instance = *new RepeatedLines;
  return instance;
}

// A record is one line whatever its text holds (an object's description spans several), so a
// reader or a host's sink that splits the log at line ends gets whole records: line breaks
// inside become the two characters "\n" (or "\r"), trailing ones are dropped.
void keepOnOneLine(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.find_first_of("\r\n") == std::string::npos) return;
  std::string flat;
  flat.reserve(line.size() + 16);
  for (const char c : line) {
    if (c == '\n') {
      flat += "\\n";
    } else if (c == '\r') {
      flat += "\\r";
    } else {
      flat += c;
    }
  }
  line = std::move(flat);
}

void writeLineLocked(std::string& line) {
  keepOnOneLine(line);
  if (writer()) {
    writer()(line);
  } else {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// TESSARYN_LOG, read once when the library is loaded. A word it does not know is said once on
// standard error, and the release set is kept.
[[maybe_unused]] const bool categoriesFromEnvironment = [] {
  const char* text = std::getenv("TESSARYN_LOG");
  if (text == nullptr || *text == '\0') return false;
  std::string unknown;
  if (auto categories = printCategoriesFromText(text, &unknown)) {
    printCategory.store(*categories);
    return true;
  }
  std::fprintf(stderr, "TS: TESSARYN_LOG: unknown log category \"%s\"; the release set is used.\n",
               unknown.c_str());
  return false;
}();

// The platform stand-ins' own lines (accessory folder, store, keychain, MQTT client, ...) are
// release-build lines of the framework, so the host's writer and TESSARYN_LOG govern them too.
void printPlatformLine(std::string_view text) {
  print(PrintCategory::PublicRelease, text);
}

// Their tracing lines (which resources are read, for one) are the framework's debug lines.
void printPlatformDebugLine(std::string_view text) { print(PrintCategory::General, text); }

// Their faults (a disk that refuses the store's writes) are the framework's error lines.
void printPlatformErrorLine(std::string_view text) { print(PrintCategory::Error, text); }

[[maybe_unused]] const bool platformLinesRouted = [] {
  tessaryn::platform::setNSLogRoute(&printPlatformLine);
  tessaryn::platform::setNSLogDebugRoute(&printPlatformDebugLine);
  tessaryn::platform::setNSLogErrorRoute(&printPlatformErrorLine);
  return true;
}();

}  // namespace

std::optional<PrintCategory> printCategoriesFromText(std::string_view text, std::string* unknown) {
  static constexpr std::pair<std::string_view, PrintCategory> kNames[] = {
      {"caseresponse", PrintCategory::CaseResponse},
      {"cr", PrintCategory::CaseResponse},
      {"hwcommunication", PrintCategory::HwCommunication},
      {"hc", PrintCategory::HwCommunication},
      {"webservice", PrintCategory::WebService},
      {"ws", PrintCategory::WebService},
      {"coredata", PrintCategory::CoreData},
      {"cd", PrintCategory::CoreData},
      {"safedriver", PrintCategory::SafeDriver},
      {"sd", PrintCategory::SafeDriver},
      {"crr", PrintCategory::CRR},
      {"vivopay", PrintCategory::VivoPay},
      {"vp", PrintCategory::VivoPay},
      {"general", PrintCategory::General},
      {"gn", PrintCategory::General},
      {"error", PrintCategory::Error},
      {"er", PrintCategory::Error},
      {"publicrelease", PrintCategory::PublicRelease},
      {"pr", PrintCategory::PublicRelease},
      {"all", PrintCategory::all},
      {"none", PrintCategory::none},
      {"release", PrintCategory::releaseBuildLogs},
  };
  PrintCategory result = PrintCategory::none;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find_first_of(", |", at);
    const auto word = lowercase(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (word.empty()) continue;
    const auto* found = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const auto& entry) { return entry.first == word; });
    if (found == std::end(kNames)) {
      if (unknown) *unknown = word;
      return std::nullopt;
    }
    result |= found->second;
  }
  return result;
}

namespace detail {

void printLine(std::string line) {
  std::lock_guard lock(logLock());
  writeLineLocked(line);
}

void printText(PrintCategory category, std::string_view text) {
  // Redaction is the costly part and touches nothing shared, so it runs before the lock; the
  // time is read and formatted under it, as the formatter and the time-zone state are shared.
  const std::string redacted = redactSecrets(text);

  std::lock_guard lock(logLock());
  std::string line;
  line.reserve(redacted.size() + 32);
  line += category.category();
  line += "| ";
  line += timestamp();
  line += ": ";
  line += redacted;
  writeLineLocked(line);
}

// At most one line of a kind per this span; a second keeps a flood to a line a second.
constexpr tessaryn::platform::Clock::Duration kRepeatedLineInterval = std::chrono::seconds(1);

bool admitRepeatedLine(std::string_view kind, std::uint64_t& heldBack) {
  using tessaryn::platform::Clock;
  std::lock_guard lock(logLock());
  auto& state = repeatedLines();
  // Each installed clock is a timeline of its own (a test's clock starts again at zero), and a
  // clock once installed lives until the process ends, so its address names it.
  Clock& clock = Clock::current();
  if (state.clock != &clock) {
    state.clock = &clock;
    state.kinds.clear();
  }
  const auto now = clock.uptime();
  auto found = state.kinds.find(kind);
  if (found == state.kinds.end()) {
    state.kinds.emplace(std::string(kind), RepeatedLines::Kind{now, 0});
    heldBack = 0;
    return true;
  }
  auto& entry = found->second;
  if (now >= entry.lastWritten && now - entry.lastWritten < kRepeatedLineInterval) {
    ++entry.heldBack;
    return false;
  }
  heldBack = std::exchange(entry.heldBack, 0);
  entry.lastWritten = now;
  return true;
}

}  // namespace detail

std::string objectDescription(
    std::string_view typeName,
    std::initializer_list<std::pair<std::string_view, std::string>> children) {
  std::string out = "** ";
  out += typeName;
  out += " **\n";
  for (const auto& [label, value] : children) {
    if (label.empty()) continue;
    out += '\t';
    out += label;
    out += ": ";
    out += value;
    out += '\n';
  }
  return out;
}

void registerSecretField(std::string_view fieldName) {
  redactor().add(fieldName);
}

void registerSecretText(std::string_view owner, std::string_view text) {
  redactor().setText(owner, text);
}

void registerSecretPath(std::string_view prefix) {
  redactor().addPath(prefix);
}

std::string redactSecrets(std::string_view text) {
  return redactor().apply(text);
}

void withPrintLock(const std::function<void()>& work) {
  std::lock_guard lock(logLock());
  work();
}

void setLogWriter(LogWriter newWriter) {
  std::lock_guard lock(logLock());
  writer() = std::move(newWriter);
}

}  // namespace tessaryn
