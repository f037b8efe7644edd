// Environment readings as notification payloads, from JSON, and played as a series.
#include "tools/case_sim/case_environment.h"

#include <cmath>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/platform/clock.h"
#include "tools/case_sim/case_profile.h"

namespace case_sim {

// Turns environment readings into notification bytes, reads them from JSON and plays a series of
// them on the platform clock. play() sends the first reading itself and arms the clock for the
// second; fire() then sends one reading and arms the next, until the series ends or stop() or
// another play() raises the generation. The mutex guards the series, the position and the token,
// and both senders release it before they call send_.
Bytes environmentPayload(const EnvironmentReading& reading) {
  Bytes payload(11, 0);
  payload[0] = reading.temperatureValid ? 1 : 0;
  payload[1] = reading.humidityValid ? 1 : 0;
  payload[2] = reading.pressureValid ? 1 : 0;
  for (float value : {reading.temperature, reading.humidity, reading.pressure}) {
    const auto bytes = tessaryn::DataConvertible<float>::data(value);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  return payload;
}

std::optional<EnvironmentReading> environmentReadingFromJson(const nlohmann::json& value,
                                                             std::string* problem) {
  const auto fail = [&](const std::string& why) -> std::optional<EnvironmentReading> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (!value.is_object()) return fail("must be an object");
  EnvironmentReading reading;
  for (const auto& [key, field] : value.items()) {
    if (key == "temperature" || key == "humidity" || key == "pressure") {
      // This text hides the pointer of the same name, but `fail` still writes to the caller's, so
      // the message becomes the key followed by what readingValue() reported.
      std::string problem;
      const auto number = readingValue(field, &problem);
      if (!number) return fail(key + " " + problem);
      (key == "temperature" ? reading.temperature
                            : key == "humidity" ? reading.humidity : reading.pressure) = *number;
    } else if (key == "temperatureValid" || key == "humidityValid" || key == "pressureValid") {
      if (!field.is_boolean()) return fail(key + " must be true or false");
      (key == "temperatureValid" ? reading.temperatureValid
                                 : key == "humidityValid" ? reading.humidityValid
                                                          : reading.pressureValid) = field.get<bool>();
    } else {
      return fail("unknown field " + key);
    }
  }
  return reading;
}

EnvironmentPlayer::~EnvironmentPlayer() {
  stop();
}

void EnvironmentPlayer::play(std::vector<EnvironmentReading> series,
                             tessaryn::platform::TimeInterval every, bool repeat) {
  std::optional<Bytes> first;
  {
    std::lock_guard lock(mutex_);
    if (clock_ && token_ != 0) clock_->cancel(token_);
    token_ = 0;
    // Cancelling can come too late for a callback that already waits for the mutex; the new
    // generation makes fire() drop it.
    ++generation_;
    series_ = std::move(series);
    every_ = tessaryn::platform::toDuration(every);
    // Without a pause between readings a repeating series would never let go of the clock.
    repeat_ = repeat && every_.count() > 0;
    next_ = 0;
    sent_ = 0;
    if (series_.empty()) return;
    first = environmentPayload(series_[next_++]);
    ++sent_;
    clock_ = tessaryn::platform::Clock::currentShared();
    armLocked(clock_->uptime() + every_);
  }
  send_(*first);
}

void EnvironmentPlayer::stop() {
  std::lock_guard lock(mutex_);
  if (clock_ && token_ != 0) clock_->cancel(token_);
  token_ = 0;
  ++generation_;
}

std::size_t EnvironmentPlayer::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void EnvironmentPlayer::armLocked(tessaryn::platform::Clock::Duration deadline) {
  if (next_ >= series_.size()) {
    if (!repeat_) return;
    next_ = 0;
  }
  // The scheduled callback holds only a weak pointer, so a pending reading does not keep the
  // player alive. The player must be owned by a shared_ptr, or nothing after the first reading is
  // sent.
  std::weak_ptr<EnvironmentPlayer> weak = weak_from_this();
  const auto generation = generation_;
  token_ = clock_->schedule(deadline, [weak, generation, deadline] {
    if (auto self = weak.lock()) self->fire(generation, deadline);
  });
}

void EnvironmentPlayer::fire(std::uint64_t generation, tessaryn::platform::Clock::Duration deadline) {
  Bytes payload;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || next_ >= series_.size()) return;
    payload = environmentPayload(series_[next_++]);
    ++sent_;
    token_ = 0;
    // Counting from the planned deadline instead of the current time keeps late callbacks from
    // adding up: with 2 s between readings they stay due 2, 4 and 6 s after play().
    armLocked(deadline + every_);
  }
  send_(payload);
}

}  // namespace case_sim
