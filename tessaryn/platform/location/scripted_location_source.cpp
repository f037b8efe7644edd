// The scripted source and the NMEA track reader.
#include "tessaryn/platform/location/scripted_location_source.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "tessaryn/platform/calendar.h"

namespace tessaryn::platform {

namespace {

// Turns NMEA text into fixes, and replays fixes to the installed handlers as a receiver would.
// Each line goes through checksum, field and range checks, and one that fails a check yields no
// fix. Single moves and played tracks share one path: playNext() takes the next fix and hands it
// to move(), which stores it and reports it if the source is started and not failing. One mutex
// guards the source's state; handlers are copied under it and called after its release, so a
// handler may call back into the source.
constexpr double kMetresPerSecondPerKnot = 1852.0 / 3600.0;

// Empty fields are kept, because callers find values by position: "A,,B" gives three fields, and
// an empty body gives one empty field.
std::vector<std::string_view> fields(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = body.find(',', start);
    out.push_back(body.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12.5x" is rejected. from_chars also reads "inf" and
  // "nan", which the finite check turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Unlike number(), takes no sign or decimal point. Callers pass at most three characters, so the
// value cannot overflow.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return text.empty() ? std::nullopt : std::optional<int>(value);
}

// "ddmm.mmmm" (latitude, 2 degree digits) or "dddmm.mmmm" (longitude, 3) and its hemisphere.
std::optional<double> angle(std::string_view text, std::string_view hemisphere, int degreeDigits,
                            char positive, char negative) {
  // Ensures that both substr calls below stay within the text.
  if (text.size() < static_cast<std::size_t>(degreeDigits + 2) || hemisphere.size() != 1) {
    return std::nullopt;
  }
  const auto degrees = digits(text.substr(0, degreeDigits));
  const auto minutes = number(text.substr(degreeDigits));
  if (!degrees || !minutes || *minutes < 0 || *minutes >= 60) return std::nullopt;
  // For example, "4807.038" with "N" is 48 + 7.038 / 60, about 48.1173 degrees; with "S" it is the
  // negative of that.
  const double value = *degrees + *minutes / 60.0;
  if (hemisphere[0] == positive) return value;
  if (hemisphere[0] == negative) return -value;
  return std::nullopt;
}

bool checksumHolds(std::string_view body, std::string_view checksum) {
  if (checksum.size() != 2) return false;
  unsigned expected = 0;
  const auto [end, error] =
      std::from_chars(checksum.data(), checksum.data() + 2, expected, 16);
  if (error != std::errc() || end != checksum.data() + 2) return false;
  unsigned sum = 0;
  // The checksum is the XOR of the bytes between '$' and '*', neither included.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return sum == expected;
}

std::optional<CLLocation> rmcFix(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  if (line.size() < 7 || line[0] != '$') return std::nullopt;
  std::string_view body = line.substr(1);
  // The checksum is optional: a sentence without '*' goes on unchecked, but one with '*' must
  // match.
  if (const auto star = body.find('*'); star != std::string_view::npos) {
    if (!checksumHolds(body.substr(0, star), body.substr(star + 1))) return std::nullopt;
    body = body.substr(0, star);
  }
  // The fields used run up to f[9], the date, hence the minimum of ten below.
  const auto f = fields(body);
  // Any talker: GPRMC, GNRMC, ...
  if (f.size() < 10 || f[0].size() != 5 || f[0].substr(2) != "RMC" || f[2] != "A") {
    return std::nullopt;
  }
  const auto latitude = angle(f[3], f[4], 2, 'N', 'S');
  const auto longitude = angle(f[5], f[6], 3, 'E', 'W');
  if (!latitude || !longitude || std::abs(*latitude) > 90 || std::abs(*longitude) > 180) {
    return std::nullopt;
  }

  // hhmmss[.ss] and ddmmyy, both UTC.
  const auto clock = f[1];
  const auto date = f[9];
  if (clock.size() < 6 || date.size() != 6) return std::nullopt;
  const auto hours = digits(clock.substr(0, 2));
  const auto minutes = digits(clock.substr(2, 2));
  const auto seconds = number(clock.substr(4));
  const auto day = digits(date.substr(0, 2));
  const auto month = digits(date.substr(2, 2));
  const auto year = digits(date.substr(4, 2));
  // Seconds may reach 60.99 to admit a leap second; the sum below then carries it into the next
  // minute.
  if (!hours || !minutes || !seconds || !day || !month || !year || *hours > 23 || *minutes > 59 ||
      *seconds < 0 || *seconds >= 61 || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  // Two-digit years: 80 to 99 are the 1900s, as receivers count them.
  const int fullYear = *year >= 80 ? 1900 + *year : 2000 + *year;
  DateComponents parts;
  parts.year = fullYear;
  parts.month = *month;
  parts.day = *day;
  const auto midnight = dateFromComponents(parts, TimeZone::utc());
  if (!midnight) return std::nullopt;
  // For example, "123519" adds 12 * 3600 + 35 * 60 + 19 = 45319 seconds to midnight.
  const Date timestamp = *midnight + (*hours * 3600.0 + *minutes * 60.0 + *seconds);

  // Receivers may leave speed or course blank, so an unreadable one becomes -1 rather than costing
  // the fix. A speed of 22.4 knots becomes about 11.52 metres per second.
  const auto knots = number(f[7]);
  const auto course = number(f[8]);
  return CLLocation({*latitude, *longitude}, timestamp,
                    knots ? *knots * kMetresPerSecondPerKnot : -1.0, course ? *course : -1.0);
}

}  // namespace

std::vector<CLLocation> parseNMEATrack(std::string_view text) {
  std::vector<CLLocation> track;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (auto fix = rmcFix(line)) track.push_back(*fix);
    // A last line without a line end has been parsed by now.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return track;
}

std::shared_ptr<ScriptedLocationSource> ScriptedLocationSource::create() {
  // The constructor is private, which rules out make_shared. Shared ownership is needed because
  // play() takes weak_from_this().
  return std::shared_ptr<ScriptedLocationSource>(new ScriptedLocationSource());
}

void ScriptedLocationSource::setHandlers(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

void ScriptedLocationSource::start() {
  std::function<void(const CLLocation&)> report;
  std::optional<CLLocation> fix;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    ++startCount_;
    // A source started while failing reports nothing here; resume() gives the last fix later.
    if (!failing_ && lastFix_) {
      report = handlers_.fix;
      fix = lastFix_;
    }
  }
  if (report) report(*fix);
}

void ScriptedLocationSource::stop() {
  std::lock_guard lock(mutex_);
  started_ = false;
}

void ScriptedLocationSource::move(const CLLocation& fix) {
  std::function<void(const CLLocation&)> report;
  {
    std::lock_guard lock(mutex_);
    // Stored even while stopped or failing, so that the next start() or resume() reports the
    // newest position.
    lastFix_ = fix;
    if (started_ && !failing_) report = handlers_.fix;
  }
  if (report) report(fix);
}

void ScriptedLocationSource::fail(const NSError& error) {
  std::function<void(const NSError&)> report;
  {
    std::lock_guard lock(mutex_);
    if (failing_) return;
    // Set even while stopped; that failure is not reported, then or at a later start().
    failing_ = true;
    if (started_) report = handlers_.failure;
  }
  if (report) report(error);
}

void ScriptedLocationSource::resume() {
  std::function<void()> resumed;
  std::function<void(const CLLocation&)> report;
  std::optional<CLLocation> fix;
  {
    std::lock_guard lock(mutex_);
    if (!failing_) return;
    failing_ = false;
    if (started_) {
      resumed = handlers_.resumed;
      report = handlers_.fix;
      fix = lastFix_;
    }
  }
  if (resumed) resumed();
  if (report && fix) report(*fix);
}

void ScriptedLocationSource::play(std::vector<CLLocation> track, TimeInterval interval) {
  std::shared_ptr<Timer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(trackTimer_, nullptr);
    track_ = std::move(track);
    trackPosition_ = 0;
    // The queued call below plays the first fix, so the timer serves only the rest: three fixes at
    // an interval of 2 come at once, after 2 s and after 4 s.
    if (track_.size() > 1) {
      // Weak, so that neither the timer nor the queued call keeps the source alive.
      std::weak_ptr<ScriptedLocationSource> weak = weak_from_this();
      trackTimer_ = Timer::scheduledTimer(interval, true, [weak](Timer&) {
        if (auto self = weak.lock()) self->playNext();
      }, RunLoop::main());
    }
  }
  if (previous) previous->invalidate();
  RunLoop::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->playNext();
  });
}

void ScriptedLocationSource::playNext() {
  std::optional<CLLocation> fix;
  std::shared_ptr<Timer> finished;
  {
    std::lock_guard lock(mutex_);
    // Covers an empty track, for which play() still queues a call, and a call that comes after the
    // end.
    if (trackPosition_ >= track_.size()) return;
    fix = track_[trackPosition_++];
    // The timer repeats, so it is given up with the last fix.
    if (trackPosition_ >= track_.size()) finished = std::exchange(trackTimer_, nullptr);
  }
  if (finished) finished->invalidate();
  // move() takes the same non-recursive mutex, so it must be called after the block above has
  // released it.
  move(*fix);
}

bool ScriptedLocationSource::isPlaying() const {
  std::lock_guard lock(mutex_);
  // Turns false once the last fix is taken, just before move() reports it.
  return trackPosition_ < track_.size();
}

bool ScriptedLocationSource::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t ScriptedLocationSource::startCount() const {
  std::lock_guard lock(mutex_);
  return startCount_;
}

std::optional<CLLocation> ScriptedLocationSource::lastFix() const {
  std::lock_guard lock(mutex_);
  return lastFix_;
}

}  // namespace tessaryn::platform
