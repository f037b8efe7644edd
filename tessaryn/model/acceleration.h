/// @file
/// The public models of one accelerometer reading and one inertial-unit reading (acceleration,
/// angular velocity, direction), decoded from the case's payloads and never encoded back, with
/// the one-element dictionaries the live feeds publish. Values are passed on unscaled, exactly
/// as the case sends them; time stamps come from the phone's clock at decoding.
///
/// Thread safety: immutable values; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/date.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// What the live feeds serialise: always exactly one dictionary of float values.
using MQTTData = std::vector<std::map<std::string, float>>;
/// One accelerometer reading: x, y, z in g and their magnitude, with the case's validity flag.
class TESSARYN_EXPORT Acceleration {
 public:
  /// Byte 0 the validity flag, x, y, z floats at 9, 13 and 17; bytes 1-8 are not read.
  static constexpr std::size_t kResponseSize = 21;
  /// Three floats: x, y, z.
  static constexpr std::size_t kVectorSize = 12;

  /// No reading for fewer than 21 bytes; bytes after the 21st are ignored. A reading whose
  /// validity byte is 0 is still decoded, with isValid() false.
  static std::optional<Acceleration> fromResponse(ByteSpan response);
  /// The acceleration part of an inertial reading, which carries no flag: always valid. No
  /// reading for fewer than 12 bytes.
  static std::optional<Acceleration> fromIMUResponse(ByteSpan vector);

  /// In g.
  float xPosition() const { return x_; }
  /// In g.
  float yPosition() const { return y_; }
  /// In g.
  float zPosition() const { return z_; }
  /// When the phone decoded the reading (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// sqrt((x*x + y*y) + z*z), in single precision.
  float totalAcceleration() const { return total_; }
  /// The case's validity flag; always true for the acceleration of an inertial reading.
  bool isValid() const { return isValid_; }

  /// "x", "y", "z", "total".
  MQTTData mqttData() const;
  /// The values, for logs.
  std::string description() const;

 private:
  Acceleration(bool isValid, float x, float y, float z);

  float x_;
  float y_;
  float z_;
  tessaryn::platform::Date timeStamp_;
  float total_;
  bool isValid_;
};

/// One angular-velocity vector of an inertial reading: x, y, z as the inertial unit reports
/// them (unscaled) and their magnitude.
class TESSARYN_EXPORT AngularVelocity {
 public:
  /// No value for fewer than 12 bytes (x, y, z floats).
  static std::optional<AngularVelocity> fromResponse(ByteSpan vector);

  /// As the inertial unit reports it, unscaled.
  float x() const { return x_; }
  /// As the inertial unit reports it, unscaled.
  float y() const { return y_; }
  /// As the inertial unit reports it, unscaled.
  float z() const { return z_; }
  /// When the phone decoded the reading (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// sqrt((x*x + y*y) + z*z), in single precision.
  float total() const { return total_; }

 private:
  AngularVelocity(float x, float y, float z);

  float x_;
  float y_;
  float z_;
  tessaryn::platform::Date timeStamp_;
  float total_;
};

/// A direction has no magnitude.
class TESSARYN_EXPORT Direction {
 public:
  /// No value for fewer than 12 bytes (x, y, z floats).
  static std::optional<Direction> fromResponse(ByteSpan vector);

  /// As the inertial unit reports it, unscaled.
  float x() const { return x_; }
  /// As the inertial unit reports it, unscaled.
  float y() const { return y_; }
  /// As the inertial unit reports it, unscaled.
  float z() const { return z_; }
  /// When the phone decoded the reading (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }

 private:
  Direction(float x, float y, float z);

  float x_;
  float y_;
  float z_;
  tessaryn::platform::Date timeStamp_;
};

/// One inertial reading. The same layout serves the nine-axis reply and notification, the
/// six-axis notification and the inertial alert event.
class TESSARYN_EXPORT IMU {
 public:
  /// Bytes 0-7 not read; acceleration at 8-19, angular velocity at 20-31, direction at 32-43.
  static constexpr std::size_t kResponseSize = 44;

  /// No reading for fewer than 44 bytes; bytes after the 44th are ignored.
  static std::optional<IMU> fromResponse(ByteSpan response);

  /// The reading's acceleration (always valid).
  const Acceleration& acceleration() const { return acceleration_; }
  /// The reading's angular velocity.
  const AngularVelocity& angularVelocity() const { return angularVelocity_; }
  /// The reading's direction.
  const Direction& direction() const { return direction_; }
  /// Taken before the parts', so it is the earliest of the four.
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }

  /// "x", "y", "z", "total" of the acceleration and of the angular velocity; "x", "y", "z" of
  /// the direction.
  MQTTData accelerationMQTTData() const;
  /// "x", "y", "z", "total" of the angular velocity.
  MQTTData angularVelocityMQTTData() const;
  /// "x", "y", "z" of the direction.
  MQTTData directionMQTTData() const;
  /// The values, for logs.
  std::string description() const;

 private:
  IMU(tessaryn::platform::Date timeStamp, Acceleration acceleration, AngularVelocity angularVelocity,
      Direction direction);

  tessaryn::platform::Date timeStamp_;
  Acceleration acceleration_;
  AngularVelocity angularVelocity_;
  Direction direction_;
};

}  // namespace tessaryn
