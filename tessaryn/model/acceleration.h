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

/// A reading as the live feed publishes it: always exactly one dictionary of float values,
/// keyed "x", "y", "z" (and "total" where the reading has one).
using MQTTData = std::vector<std::map<std::string, float>>;
/// One accelerometer reading: x, y, z in g and their magnitude, with the case's validity flag.
///
/// AccelerometerReport hands them out, on request and to the observers of its notification; an
/// inertial reading (IMU) carries one too. Thread safety: immutable value; any thread.
class TESSARYN_EXPORT Acceleration {
 public:
  /// The length of an accelerometer reply or notification: byte 0 the validity flag, x, y, z
  /// floats at 9, 13 and 17; bytes 1-8 are not read.
  static constexpr std::size_t kResponseSize = 21;
  /// The length of one vector of an inertial reading: three floats, x, y, z.
  static constexpr std::size_t kVectorSize = 12;

  /// Decodes an accelerometer reply or notification, stamped with the phone's clock. No
  /// reading for fewer than 21 bytes; bytes after the 21st are ignored. A reading whose
  /// validity byte is 0 is still decoded, with isValid() false. Any thread.
  static std::optional<Acceleration> fromResponse(ByteSpan response);
  /// Decodes the acceleration vector of an inertial reading, which carries no flag: always
  /// valid. No reading for fewer than 12 bytes. Any thread.
  static std::optional<Acceleration> fromIMUResponse(ByteSpan vector);

  /// Acceleration along x in g, as the case sends it (unscaled).
  float xPosition() const { return x_; }
  /// Acceleration along y in g, as the case sends it (unscaled).
  float yPosition() const { return y_; }
  /// Acceleration along z in g, as the case sends it (unscaled).
  float zPosition() const { return z_; }
  /// When the phone decoded the reading (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The magnitude in g: sqrt((x*x + y*y) + z*z), in single precision.
  float totalAcceleration() const { return total_; }
  /// The case's validity flag; always true for the acceleration of an inertial reading.
  bool isValid() const { return isValid_; }

  /// The reading as the live feed publishes it: "x", "y", "z", "total".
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

/// The rotation rate part of an inertial reading (IMU): x, y, z as the inertial unit reports
/// them (unscaled) and their magnitude.
///
/// Thread safety: immutable value; any thread.
class TESSARYN_EXPORT AngularVelocity {
 public:
  /// Decodes one 12-byte vector (x, y, z floats), stamped with the phone's clock; no value for
  /// fewer than 12 bytes. Any thread.
  static std::optional<AngularVelocity> fromResponse(ByteSpan vector);

  /// As the inertial unit reports it, unscaled.
  float x() const { return x_; }
  /// As the inertial unit reports it, unscaled.
  float y() const { return y_; }
  /// As the inertial unit reports it, unscaled.
  float z() const { return z_; }
  /// When the phone decoded the reading (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The magnitude: sqrt((x*x + y*y) + z*z), in single precision.
  float total() const { return total_; }

 private:
  AngularVelocity(float x, float y, float z);

  float x_;
  float y_;
  float z_;
  tessaryn::platform::Date timeStamp_;
  float total_;
};

/// The orientation vector of an inertial reading (IMU): x, y, z as the inertial unit reports
/// them (unscaled).
///
/// Unlike the other two vectors it has no magnitude. Thread safety: immutable value; any
/// thread.
class TESSARYN_EXPORT Direction {
 public:
  /// Decodes one 12-byte vector (x, y, z floats), stamped with the phone's clock; no value for
  /// fewer than 12 bytes. Any thread.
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

/// One reading of the case's inertial unit: acceleration, angular velocity and direction, each
/// an x, y, z vector.
///
/// IMUReport hands them out, on request and to the observers of its notification, and the
/// inertial alert event carries one: the same layout serves the nine-axis reply and
/// notification, the six-axis notification and the alert. Thread safety: immutable value; any
/// thread.
class TESSARYN_EXPORT IMU {
 public:
  /// The length of an inertial reading: bytes 0-7 not read; acceleration at 8-19, angular
  /// velocity at 20-31, direction at 32-43.
  static constexpr std::size_t kResponseSize = 44;

  /// Decodes an inertial reply, notification or alert, stamped with the phone's clock. No
  /// reading for fewer than 44 bytes; bytes after the 44th are ignored. Any thread.
  static std::optional<IMU> fromResponse(ByteSpan response);

  /// The acceleration the inertial unit measured, as it reports it (always valid).
  const Acceleration& acceleration() const { return acceleration_; }
  /// The rotation rate the inertial unit measured.
  const AngularVelocity& angularVelocity() const { return angularVelocity_; }
  /// The orientation vector the inertial unit measured.
  const Direction& direction() const { return direction_; }
  /// When the phone decoded the reading (phone clock); taken before the parts', so it is the
  /// earliest of the four.
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }

  /// The acceleration as the live feed publishes it: "x", "y", "z", "total".
  MQTTData accelerationMQTTData() const;
  /// The angular velocity as the live feed publishes it: "x", "y", "z", "total".
  MQTTData angularVelocityMQTTData() const;
  /// The direction as the live feed publishes it: "x", "y", "z".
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
