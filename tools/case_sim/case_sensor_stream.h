// The case's sensors as the phone hears them: the one-shot readings it answers, and the
// notifications it streams by itself once the phone gave a sensor a polling rate (accelerometer
// 0x0302, inertial unit 0x034C, environment 0x0312), one per period on the platform clock, until
// the phone sets that rate to 0. Now and then a streamed accelerometer or environment sample is
// flagged invalid (SensorReadings::invalidEvery).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "tessaryn/platform/clock.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tools/case_sim/case_framing.h"
#include "tools/case_sim/case_profile.h"

namespace case_sim {

enum class StreamedSensor { accelerometer, imu, environment };
inline constexpr std::size_t kStreamedSensorCount = 3;

// Per sensor, in the order of StreamedSensor.
struct SensorStreamState {
  // Whether the phone has set the sensor's rate since the case started; only then it streams.
  std::array<bool, kStreamedSensorCount> rateGiven{};
  // Samples streamed so far.
  std::array<std::uint64_t, kStreamedSensorCount> sent{};

  bool operator==(const SensorStreamState&) const = default;
};

// The periods to stream at, in tenths of a second; 0 streams nothing.
using StreamRates = std::array<std::uint16_t, kStreamedSensorCount>;

// The valid readings of the profile, in the layouts the phone decodes: 21 bytes for the
// accelerometer, 44 for the inertial unit, 23 for the environment.
Bytes accelerometerReading(const SensorReadings& readings);
Bytes imuReading(const SensorReadings& readings);
Bytes environmentReading(const SensorReadings& readings);

// The notification `sensor` streams next: its opcode and payload; counts it.
struct StreamedSample {
  tessaryn::OPCode opCode;
  Bytes payload;
};
struct CaseState;
struct CaseReply;
StreamedSample nextStreamedSample(CaseState& state, StreamedSensor sensor);

// The one-shot readings (0x0302, 0x0312, 0x034C; no payload), always valid. False, leaving
// `reply` alone, for any other opcode.
bool answerSensorReading(const CaseState& state, std::uint16_t opCode,
                         std::span<const std::uint8_t> payload, CaseReply& reply);

// After a request was answered with `status`: for an accepted set-rate request, marks that
// sensor's rate given and returns the rates to stream at now; otherwise nothing.
std::optional<StreamRates> streamRatesAfter(CaseState& state, std::uint16_t opCode,
                                            tessaryn::ErrorCode status);

// One repeating deadline per sensor on the platform clock that was current when its rate was
// set. Thread safety: any thread; `due` is called on the clock's thread, without a lock of
// the streams held, and must only hand work on.
class SensorStreams : public std::enable_shared_from_this<SensorStreams> {
 public:
  using Due = std::function<void(StreamedSensor)>;
  static std::shared_ptr<SensorStreams> create(Due due);

  SensorStreams(const SensorStreams&) = delete;
  SensorStreams& operator=(const SensorStreams&) = delete;

  // Restarts each stream whose rate changed, from now; a rate of 0 stops it.
  void setRates(const StreamRates& rates);
  // Stops every stream for good.
  void stop();

 private:
  struct Stream {
    std::uint16_t tenths = 0;
    std::shared_ptr<tessaryn::platform::Clock> clock;
    tessaryn::platform::ScheduleToken token = 0;
    // Changes whenever the stream is restarted or stopped.
    std::uint64_t generation = 0;
  };

  explicit SensorStreams(Due due) : due_(std::move(due)) {}
  void armLocked(std::size_t index, tessaryn::platform::Clock::Duration deadline);
  void cancelLocked(Stream& stream);

  const Due due_;
  std::mutex mutex_;
  std::array<Stream, kStreamedSensorCount> streams_{};
  bool stopped_ = false;
};

}  // namespace case_sim
