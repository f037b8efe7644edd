// The simulated case's environment sensors: a reading (temperature, humidity, pressure, each
// with the case's validity flag) as the environment notification (0x0312) carries it, and a
// player that sends a series of readings one after another on the platform clock, so a test
// or a host developer can walk a value across a limit.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/clock.h"
#include "tools/case_sim/case_framing.h"

namespace case_sim {

struct EnvironmentReading {
  float temperature = 22.0f;   // degrees Celsius
  float humidity = 40.0f;      // percent
  float pressure = 1.01325f;   // bar
  bool temperatureValid = true;
  bool humidityValid = true;
  bool pressureValid = true;
};

// The 23 bytes of the notification: the three flags at 0-2, zeros at 3-10, then temperature,
// humidity and pressure as little-endian floats at 11, 15 and 19.
Bytes environmentPayload(const EnvironmentReading& reading);

// A reading from JSON: {"temperature": 31.5, "humidity": 40, "pressure": 1.01,
// "temperatureValid": false, ...}; left-out fields keep their defaults. An error text names
// the field that is wrong.
std::optional<EnvironmentReading> environmentReadingFromJson(const nlohmann::json& value,
                                                             std::string* problem = nullptr);

// Sends the readings of a series through `send`: the first at once, each next one `every`
// seconds later on the platform clock current when play() was called; from the start again
// when `repeat`. A new series replaces the one playing.
// Thread safety: any thread; `send` runs on the caller's thread for the first reading and on
// the clock's thread after that, and must only hand the bytes on.
class EnvironmentPlayer : public std::enable_shared_from_this<EnvironmentPlayer> {
 public:
  using Send = std::function<void(const Bytes& payload)>;

  explicit EnvironmentPlayer(Send send) : send_(std::move(send)) {}
  ~EnvironmentPlayer();
  EnvironmentPlayer(const EnvironmentPlayer&) = delete;
  EnvironmentPlayer& operator=(const EnvironmentPlayer&) = delete;

  void play(std::vector<EnvironmentReading> series, tessaryn::platform::TimeInterval every,
            bool repeat = false);
  void stop();
  // Readings sent by the series playing now (or the last one).
  std::size_t sent() const;

 private:
  void armLocked(tessaryn::platform::Clock::Duration deadline);
  void fire(std::uint64_t generation, tessaryn::platform::Clock::Duration deadline);

  Send send_;
  mutable std::mutex mutex_;
  std::vector<EnvironmentReading> series_;
  tessaryn::platform::Clock::Duration every_{};
  bool repeat_ = false;
  std::size_t next_ = 0;
  std::size_t sent_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<tessaryn::platform::Clock> clock_;
  tessaryn::platform::ScheduleToken token_ = 0;
};

}  // namespace case_sim
