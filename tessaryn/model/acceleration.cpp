// Decoding accelerometer and inertial readings.
#include "tessaryn/model/acceleration.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/payload_reader.h"
#include "tessaryn/model/detail/float_text.h"

namespace tessaryn {
namespace {

using detail::text;

// Decodes fixed-layout payloads into immutable readings and renders them for the live feed and for
// logs. Each factory checks the length first, then reads floats at fixed offsets and passes them
// to a private constructor, which takes the time stamp and, for acceleration and angular velocity,
// works out the magnitude. An inertial payload is cut into three slices that go through the parts'
// own factories, so one vector layout serves all three.
constexpr std::size_t kValidityOffset = 0;
constexpr std::size_t kAccelerationXOffset = 9;
// The three vectors lie back to back: 8 + 12 = 20, 20 + 12 = 32, and 32 + 12 = 44, the full
// reading length. Moving one offset means moving those after it.
constexpr std::size_t kIMUAccelerationOffset = 8;
constexpr std::size_t kIMUAngularVelocityOffset = 20;
constexpr std::size_t kIMUDirectionOffset = 32;

// Kept as three statements so that no multiply-add is fused: the result must match
// ((x*x + y*y) + z*z) rounded at every step.
float magnitude(float x, float y, float z) {
  // For (3, 4, 0) the sum goes 9, 25, 25 and the result is 5. A component beyond about 1.8e19
  // overflows to infinity when squared, and a NaN component makes the result NaN.
  float sum = x * x;
  sum = sum + y * y;
  sum = sum + z * z;
  return std::sqrt(sum);
}

// "(x, y, z)", built by appending: g++ 12 misreads `"(" + std::string&&` as an overlapping copy
// (-Wrestrict).
std::string imuTriple(float x, float y, float z) {
  std::string triple = "(";
  triple += text(x);
  triple += ", ";
  triple += text(y);
  triple += ", ";
  triple += text(z);
  triple += ")";
  return triple;
}

}  // namespace

// The magnitude is computed from the parameters, not the members, so it doesn't depend on the
// order in which members are initialised.
Acceleration::Acceleration(bool isValid, float x, float y, float z)
    : x_(x),
      y_(y),
      z_(z),
      timeStamp_(tessaryn::platform::now()),
      total_(magnitude(x, y, z)),
      isValid_(isValid) {}

std::optional<Acceleration> Acceleration::fromResponse(ByteSpan response) {
  // Must come before the reads: z takes bytes 17 to 20, so a 20-byte payload is already one byte
  // short.
  if (response.size() < kResponseSize) return std::nullopt;
  return Acceleration(detail::flagAt(response, kValidityOffset),
                      detail::floatAt(response, kAccelerationXOffset),
                      detail::floatAt(response, kAccelerationXOffset + 4),
                      detail::floatAt(response, kAccelerationXOffset + 8));
}

std::optional<Acceleration> Acceleration::fromIMUResponse(ByteSpan vector) {
  if (vector.size() < kVectorSize) return std::nullopt;
  // Offsets count from the start of the slice: byte 0 here is byte 8 of the whole inertial payload
  // when IMU::fromResponse calls this.
  return Acceleration(true, detail::floatAt(vector, 0), detail::floatAt(vector, 4),
                      detail::floatAt(vector, 8));
}

// The validity flag is not part of the dictionary, so a caller that cares must check isValid() on
// the reading itself.
MQTTData Acceleration::mqttData() const {
  return {{{"x", x_}, {"y", y_}, {"z", z_}, {"total", total_}}};
}

std::string Acceleration::description() const {
  return objectDescription("Acceleration", {{"xPosition", text(x_)},
                                            {"yPosition", text(y_)},
                                            {"zPosition", text(z_)},
                                            {"totalAcceleration", text(total_)},
                                            {"isValid", isValid_ ? "true" : "false"}});
}

// Uses the same magnitude helper as Acceleration, so both totals are rounded alike.
AngularVelocity::AngularVelocity(float x, float y, float z)
    : x_(x), y_(y), z_(z), timeStamp_(tessaryn::platform::now()), total_(magnitude(x, y, z)) {}

std::optional<AngularVelocity> AngularVelocity::fromResponse(ByteSpan vector) {
  // The vector length is shared with Acceleration, so changing that constant changes this check
  // too.
  if (vector.size() < Acceleration::kVectorSize) return std::nullopt;
  return AngularVelocity(detail::floatAt(vector, 0), detail::floatAt(vector, 4),
                         detail::floatAt(vector, 8));
}

Direction::Direction(float x, float y, float z)
    : x_(x), y_(y), z_(z), timeStamp_(tessaryn::platform::now()) {}

std::optional<Direction> Direction::fromResponse(ByteSpan vector) {
  if (vector.size() < Acceleration::kVectorSize) return std::nullopt;
  return Direction(detail::floatAt(vector, 0), detail::floatAt(vector, 4),
                   detail::floatAt(vector, 8));
}

IMU::IMU(tessaryn::platform::Date timeStamp, Acceleration acceleration, AngularVelocity angularVelocity,
         Direction direction)
    : timeStamp_(timeStamp),
      acceleration_(std::move(acceleration)),
      angularVelocity_(std::move(angularVelocity)),
      direction_(std::move(direction)) {}

std::optional<IMU> IMU::fromResponse(ByteSpan response) {
  // This one check covers all three slices below; subspan itself requires its range to lie inside
  // the payload.
  if (response.size() < kResponseSize) return std::nullopt;
  const tessaryn::platform::Date timeStamp = tessaryn::platform::now();
  // Each part reads a 12-byte vector of its own, from offset 0.
  auto acceleration = Acceleration::fromIMUResponse(
      response.subspan(kIMUAccelerationOffset, Acceleration::kVectorSize));
  auto angularVelocity = AngularVelocity::fromResponse(
      response.subspan(kIMUAngularVelocityOffset, Acceleration::kVectorSize));
  auto direction =
      Direction::fromResponse(response.subspan(kIMUDirectionOffset, Acceleration::kVectorSize));
  // The parts are dereferenced unchecked because each slice is exactly 12 bytes and a short vector
  // is the only case their factories refuse. A new reason to refuse there would need a check here.
  return IMU(timeStamp, std::move(*acceleration), std::move(*angularVelocity),
             std::move(*direction));
}

MQTTData IMU::accelerationMQTTData() const {
  return acceleration_.mqttData();
}

MQTTData IMU::angularVelocityMQTTData() const {
  return {{{"x", angularVelocity_.x()},
           {"y", angularVelocity_.y()},
           {"z", angularVelocity_.z()},
           {"total", angularVelocity_.total()}}};
}

// No "total" key, since Direction computes no magnitude.
MQTTData IMU::directionMQTTData() const {
  return {{{"x", direction_.x()}, {"y", direction_.y()}, {"z", direction_.z()}}};
}

std::string IMU::description() const {
  // Shows only the components; totals, the validity flag and time stamps are left out.
  return objectDescription(
      "IMU",
      {{"acceleration", imuTriple(acceleration_.xPosition(), acceleration_.yPosition(),
                                  acceleration_.zPosition())},
       {"angularVelocity", imuTriple(angularVelocity_.x(), angularVelocity_.y(), angularVelocity_.z())},
       {"direction", imuTriple(direction_.x(), direction_.y(), direction_.z())}});
}

}  // namespace tessaryn
