// Gregorian calendar arithmetic on gmtime_r/localtime_r/timegm/mktime. A Date is split into
// whole Unix seconds and microseconds first, so that a time such as .123 s, which a double
// cannot hold exactly, still reads back as .123 and not .122999.
#include "tessaryn/platform/calendar.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace tessaryn::platform {
namespace {

constexpr std::int64_t kReferenceDateUnix = static_cast<std::int64_t>(Date::kReferenceDateUnix);
// About 31 million years either side: far beyond any real date, well inside time_t and tm.
constexpr double kLimitSeconds = 1e15;

struct SplitDate {
  std::int64_t unixSeconds;
  int microseconds;
};

SplitDate split(Date date) {
  double seconds = date.sinceReferenceDate;
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLimitSeconds, kLimitSeconds);
  double whole = std::floor(seconds);
  auto micros = static_cast<int>(std::llround((seconds - whole) * 1e6));
  auto unixSeconds = static_cast<std::int64_t>(whole) + kReferenceDateUnix;
  if (micros >= 1'000'000) {
    unixSeconds += 1;
    micros -= 1'000'000;
  }
  return {unixSeconds, micros};
}

Date join(std::int64_t unixSeconds, double fraction) {
  return Date{static_cast<double>(unixSeconds - kReferenceDateUnix) + fraction};
}

// localtime_r need not re-read TZ by itself, so tzset() is called here. With TZ set, glibc's
// tzset() compares it with the zone it holds and returns; with TZ unset, it frees and copies its
// zone name on every call, which every thread's local-time conversion (the log's timestamps
// among them) would then contend on: unset is applied once, until TZ is seen set again.
void rereadTimeZone() {
  static std::atomic<bool> appliedUnset{false};
  if (std::getenv("TZ") != nullptr) {
    ::tzset();
    appliedUnset.store(false);
  } else if (!appliedUnset.exchange(true)) {
    ::tzset();
  }
}

std::tm brokenDown(std::int64_t unixSeconds, TimeZone zone) {
  std::tm parts{};
  auto time = static_cast<std::time_t>(unixSeconds);
  if (zone.isLocal()) {
    rereadTimeZone();
    ::localtime_r(&time, &parts);
  } else {
    time += zone.secondsFromGMT(Date{});
    ::gmtime_r(&time, &parts);
  }
  return parts;
}

bool fitsInt(long long value) {
  return value >= INT_MIN && value <= INT_MAX;
}

void appendNumber(std::string& out, long long value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

bool isFieldLetter(char c) {
  return std::string_view("yMdHmsS").find(c) != std::string_view::npos;
}

}  // namespace

int TimeZone::secondsFromGMT(Date date) const {
  switch (kind_) {
    case Kind::kUtc:
      return 0;
    case Kind::kFixed:
      return offset_;
    case Kind::kLocal:
      break;
  }
  return static_cast<int>(brokenDown(split(date).unixSeconds, *this).tm_gmtoff);
}

DateComponents components(Date date, TimeZone zone) {
  SplitDate parts = split(date);
  std::tm tm = brokenDown(parts.unixSeconds, zone);
  DateComponents result;
  result.year = tm.tm_year + 1900;
  result.month = tm.tm_mon + 1;
  result.day = tm.tm_mday;
  result.hour = tm.tm_hour;
  result.minute = tm.tm_min;
  result.second = tm.tm_sec;
  result.nanosecond = parts.microseconds * 1000;
  result.weekday = tm.tm_wday + 1;
  return result;
}

std::optional<Date> dateFromComponents(const DateComponents& parts, TimeZone zone) {
  if (!fitsInt(static_cast<long long>(parts.year) - 1900) ||
      !fitsInt(static_cast<long long>(parts.month) - 1)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = parts.year - 1900;
  tm.tm_mon = parts.month - 1;
  tm.tm_mday = parts.day;
  tm.tm_hour = parts.hour;
  tm.tm_min = parts.minute;
  tm.tm_sec = parts.second;
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t time = zone.isLocal() ? ::mktime(&tm) : ::timegm(&tm);
  // -1 is also 1969-12-31 23:59:59 UTC; only errno tells them apart.
  if (time == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  std::int64_t unixSeconds = time;
  if (!zone.isLocal()) unixSeconds -= zone.secondsFromGMT(Date{});
  return join(unixSeconds, parts.nanosecond / 1e9);
}

Date startOfDay(Date date, TimeZone zone) {
  DateComponents parts = components(date, zone);
  parts.hour = parts.minute = parts.second = parts.nanosecond = 0;
  return dateFromComponents(parts, zone).value_or(date);
}

Date endOfDay(Date date, TimeZone zone) {
  DateComponents parts = components(date, zone);
  parts.hour = 23;
  parts.minute = parts.second = 59;
  parts.nanosecond = 0;
  return dateFromComponents(parts, zone).value_or(date);
}

std::optional<Date> addingDays(Date date, int days, TimeZone zone) {
  DateComponents parts = components(date, zone);
  long long day = static_cast<long long>(parts.day) + days;
  if (!fitsInt(day)) return std::nullopt;
  parts.day = static_cast<int>(day);
  return dateFromComponents(parts, zone);
}

DateFormatter::DateFormatter(std::string_view pattern, TimeZone zone)
    : pattern_(pattern), zone_(zone) {
  auto addLiteral = [this](std::string_view text) {
    if (text.empty()) return;
    if (fields_.empty() || fields_.back().letter != 0) fields_.push_back({0, 0, {}});
    fields_.back().text += text;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (isFieldLetter(c)) {
      std::size_t end = pattern.find_first_not_of(c, i);
      if (end == std::string_view::npos) end = pattern.size();
      fields_.push_back({c, static_cast<int>(end - i), {}});
      i = end;
    } else if (c == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        addLiteral("'");
        i += 2;
        continue;
      }
      // Quoted text up to the closing quote ('' inside stands for one quote); an unclosed
      // quote runs to the end of the pattern.
      ++i;
      while (i < pattern.size()) {
        if (pattern[i] == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            addLiteral("'");
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        addLiteral(pattern.substr(i, 1));
        ++i;
      }
    } else {
      addLiteral(pattern.substr(i, 1));
      ++i;
    }
  }
}

std::string DateFormatter::string(Date date) const {
  SplitDate parts = split(date);
  std::tm tm = brokenDown(parts.unixSeconds, zone_);
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  std::string out;
  out.reserve(pattern_.size() + 8);
  for (const Field& field : fields_) {
    switch (field.letter) {
      case 0:
        out += field.text;
        break;
      case 'y':
        if (field.width == 2) {
          appendNumber(out, (year % 100 + 100) % 100, 2);
        } else {
          appendNumber(out, year, field.width);
        }
        break;
      case 'M':
        appendNumber(out, tm.tm_mon + 1, field.width);
        break;
      case 'd':
        appendNumber(out, tm.tm_mday, field.width);
        break;
      case 'H':
        appendNumber(out, tm.tm_hour, field.width);
        break;
      case 'm':
        appendNumber(out, tm.tm_min, field.width);
        break;
      case 's':
        appendNumber(out, tm.tm_sec, field.width);
        break;
      case 'S': {
        std::string digits;
        appendNumber(digits, static_cast<long long>(parts.microseconds) * 1000, 9);
        if (field.width <= 9) {
          out.append(digits, 0, static_cast<std::size_t>(field.width));
        } else {
          out += digits;
          out.append(static_cast<std::size_t>(field.width) - 9, '0');
        }
        break;
      }
    }
  }
  return out;
}

std::string formatDate(Date date, std::string_view pattern, TimeZone zone) {
  return DateFormatter(pattern, zone).string(date);
}

}  // namespace tessaryn::platform
