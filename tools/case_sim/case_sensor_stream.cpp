// The sensors' readings in the phone's layouts, which sample of a stream is flagged invalid,
// and the streams' deadlines.
#include "tools/case_sim/case_sensor_stream.h"

#include <utility>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/platform/clock.h"
#include "tools/case_sim/case_operations.h"
#include "tools/case_sim/case_bytes.h"

namespace case_sim {
namespace {

using tessaryn::OPCode;

// What an invalid-flagged value reads as: nothing a sensor could measure.
constexpr float kUnusable = -999.0f;

// Adds 12 bytes, x first, four for each single-precision number.
void appendAxes(Bytes& bytes, const std::array<float, 3>& axes) {
  for (float value : axes) appendFloat(bytes, value);
}

// Validity flag, eight bytes the phone does not read, x, y, z.
Bytes accelerometerPayload(const SensorReadings& readings, bool valid) {
  // Made at its size: g++ 12 misreads growing a one-byte vector (-Warray-bounds).
  Bytes bytes(9, 0);
  // One flag covers the whole sample, so an invalid one loses all three axes. With the 9 leading
  // bytes the payload is 21 bytes either way.
  bytes[0] = static_cast<std::uint8_t>(valid ? 1 : 0);
  appendAxes(bytes, valid ? readings.acceleration
                          : std::array<float, 3>{kUnusable, kUnusable, kUnusable});
  return bytes;
}

// Three flags, eight bytes the phone does not read, temperature, humidity, pressure.
Bytes environmentPayload(const SensorReadings& readings, std::array<bool, 3> valid) {
  Bytes bytes;
  for (bool flag : valid) bytes.push_back(flag ? 1 : 0);
  // Grows the three flags to 11 bytes with eight zeros, which puts the temperature at offset 11
  // and makes the payload 23 bytes in all.
  bytes.resize(11, 0);
  appendFloat(bytes, valid[0] ? readings.temperature : kUnusable);
  appendFloat(bytes, valid[1] ? readings.humidity : kUnusable);
  appendFloat(bytes, valid[2] ? readings.pressure : kUnusable);
  return bytes;
}

// The enumerator's value is the position in every per-sensor array, so the order of StreamedSensor
// must match the order in which those arrays are filled.
constexpr std::size_t index(StreamedSensor sensor) {
  return static_cast<std::size_t>(sensor);
}

// Works on the raw number because a request may carry one that is no OPCode; such a number gives
// no value.
std::optional<StreamedSensor> setRateSensor(std::uint16_t opCode) {
  switch (opCode) {
    case tessaryn::rawValue(OPCode::OPC_SET_ACCELEROMETER_POLING_RATE):
      return StreamedSensor::accelerometer;
    case tessaryn::rawValue(OPCode::OPC_SET_IMU_POLLING_RATE):
      return StreamedSensor::imu;
    case tessaryn::rawValue(OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE):
      return StreamedSensor::environment;
    default:
      return std::nullopt;
  }
}

}  // namespace

Bytes accelerometerReading(const SensorReadings& readings) {
  return accelerometerPayload(readings, true);
}

// Eight leading bytes and nine numbers make 44 bytes. This layout is built without validity flags,
// so an inertial sample is not marked invalid.
Bytes imuReading(const SensorReadings& readings) {
  Bytes bytes(8, 0);
  appendAxes(bytes, readings.acceleration);
  appendAxes(bytes, readings.angularVelocity);
  appendAxes(bytes, readings.direction);
  return bytes;
}

Bytes environmentReading(const SensorReadings& readings) {
  return environmentPayload(readings, {true, true, true});
}

bool answerSensorReading(const CaseState& state, std::uint16_t opCode,
                         std::span<const std::uint8_t> payload, CaseReply& reply) {
  const auto& readings = state.profile.readings;
  Bytes reading;
  switch (opCode) {
    case tessaryn::rawValue(OPCode::OPC_READ_ACCELEROMETER):
      reading = accelerometerReading(readings);
      break;
    case tessaryn::rawValue(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS):
      reading = environmentReading(readings);
      break;
    case tessaryn::rawValue(OPCode::OPC_READ_IMU_SENSOR_9D):
      reading = imuReading(readings);
      break;
    default:
      return false;
  }
  // Tested after the switch, so an opcode that is not a reading returns false with `reply`
  // untouched, whatever its payload. A reading's opcode is handled here even when its payload gets
  // it refused.
  if (!payload.empty()) {
    reply = {tessaryn::ErrorCode::invalidPayloadLength, {}};
  } else {
    reply = {tessaryn::ErrorCode::none, std::move(reading)};
  }
  return true;
}

StreamedSample nextStreamedSample(CaseState& state, StreamedSensor sensor) {
  const auto& readings = state.profile.readings;
  // Counted before use, so the first sample is number 1. With invalidEvery at 3, samples 3, 6 and
  // 9 are flagged; 0 is tested first because it would divide by zero.
  const std::uint64_t number = ++state.streams.sent[index(sensor)];
  const std::uint64_t every = readings.invalidEvery;
  const bool invalid = every != 0 && number % every == 0;
  switch (sensor) {
    case StreamedSensor::accelerometer:
      return {OPCode::OPC_READ_ACCELEROMETER, accelerometerPayload(readings, !invalid)};
    case StreamedSensor::imu:
      return {OPCode::OPC_READ_IMU_SENSOR_9D, imuReading(readings)};
    case StreamedSensor::environment: {
      std::array<bool, 3> valid{true, true, true};
      // Turns the flagged sample's number into a turn: with invalidEvery at 3, sample 3 gives 0
      // (temperature), 6 gives 1 (humidity), 9 gives 2 (pressure) and 12 gives 0 again.
      if (invalid) valid[(number / every - 1) % 3] = false;
      return {OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, environmentPayload(readings, valid)};
    }
  }
  return {OPCode::OPC_READ_ACCELEROMETER, {}};
}

std::optional<StreamRates> streamRatesAfter(CaseState& state, std::uint16_t opCode,
                                            tessaryn::ErrorCode status) {
  const auto sensor = setRateSensor(opCode);
  if (!sensor || status != tessaryn::ErrorCode::none) return std::nullopt;
  state.streams.rateGiven[index(*sensor)] = true;
  const auto& profile = state.profile;
  // Listed in the order of StreamedSensor, which is not the order of the profile's fields.
  const StreamRates given = {profile.accelerometerPollingRate, profile.imuPollingRate,
                             profile.environmentPollingRate};
  StreamRates rates{};
  for (std::size_t i = 0; i < kStreamedSensorCount; ++i) {
    // A profile's rate alone starts nothing. With the default rates and only the inertial unit's
    // rate set by the phone, the result is 0, 1, 0.
    rates[i] = state.streams.rateGiven[i] ? given[i] : 0;
  }
  return rates;
}

// The constructor is private, which rules out make_shared. The object has to be owned by a
// shared_ptr because armLocked calls weak_from_this().
std::shared_ptr<SensorStreams> SensorStreams::create(Due due) {
  return std::shared_ptr<SensorStreams>(new SensorStreams(std::move(due)));
}

void SensorStreams::setRates(const StreamRates& rates) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (std::size_t i = 0; i < kStreamedSensorCount; ++i) {
    auto& stream = streams_[i];
    // An unchanged rate leaves the stream's running deadline alone, so setting one sensor's rate
    // does not shift the others.
    if (stream.tenths == rates[i]) continue;
    cancelLocked(stream);
    stream.tenths = rates[i];
    if (stream.tenths == 0) continue;
    // Kept with the stream so that a later cancel goes to the clock that issued the token, even if
    // another clock is current by then.
    stream.clock = tessaryn::platform::Clock::currentShared();
    // The first sample is due one full period from now. Dividing by 10.0 keeps the fraction: 1
    // tenth is 0.1 seconds, where whole-number division would give 0.
    armLocked(i, stream.clock->uptime() + tessaryn::platform::toDuration(stream.tenths / 10.0));
  }
}

void SensorStreams::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& stream : streams_) cancelLocked(stream);
}

// The caller holds mutex_. Cancelling alone is not enough, since the callback may already be
// waiting for the lock; the new generation makes it return without effect.
void SensorStreams::cancelLocked(Stream& stream) {
  if (stream.clock && stream.token != 0) stream.clock->cancel(stream.token);
  stream.token = 0;
  ++stream.generation;
}

void SensorStreams::armLocked(std::size_t index, tessaryn::platform::Clock::Duration deadline) {
  auto& stream = streams_[index];
  const auto period = tessaryn::platform::toDuration(stream.tenths / 10.0);
  const auto clock = stream.clock;
  const auto generation = stream.generation;
  // The callback holds a weak pointer, so a pending deadline does not keep the streams alive, and
  // it remembers the generation it was armed for.
  stream.token = clock->schedule(deadline, [weak = weak_from_this(), index, deadline, period,
                                            generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // A deadline that fires while its stream is being restarted or stopped is stale.
      if (self->stopped_ || self->streams_[index].generation != generation) return;
      // Counts from the planned deadline and not from the time the callback ran, so delays do not
      // add up: with a period of 0.1, 5.0 is followed by 5.1 and 5.2.
      self->armLocked(index, deadline + period);
    }
    // Called after the lock is released, so `due` may call setRates() or stop() without deadlock.
    // For the same reason, a call already past the check can still arrive just after stop()
    // returns.
    self->due_(static_cast<StreamedSensor>(index));
  });
}

}  // namespace case_sim
