/// @file
/// The alert conditions the case evaluates on its own: one for the inertial unit (an enable
/// flag and two thresholds) and small tables of records for temperature, humidity, barometric
/// pressure and heat index (enable flag, duration, direction, threshold). The framework only
/// carries these numbers: it encodes a condition into a request and decodes replies into
/// conditions. The reports that send them build on these.
///
/// Thread safety: immutable values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The inertial unit's alert condition: an enable flag and two thresholds the case evaluates
/// (the framework only carries them).
///
/// IMUIssueReport sets it on the case and reads it back. Thread safety: a plain value; any
/// thread.
struct TESSARYN_EXPORT IMUIssueCondition {
  /// The condition's length on the wire: the enable byte, then the accelerometer and gyroscope
  /// thresholds as floats.
  static constexpr std::size_t kSize = 9;

  /// A condition with these values.
  IMUIssueCondition(bool shouldEnable, float accelerometerThreshold, float gyroscopeThreshold);
  /// Decodes the case's reply: any enable byte other than 0 is true. No condition for fewer
  /// than 9 bytes; bytes after the 9th are ignored. Any thread.
  static std::optional<IMUIssueCondition> fromResponse(ByteSpan response);

  /// The payload of the request that sets the condition: the enable byte 1 or 0, then both
  /// floats.
  Bytes data() const;
  /// The values, for logs.
  std::string description() const;

  bool enable;  ///< whether the condition is switched on
  float accelerometerThreshold;  ///< the accelerometer threshold, as the case takes it
  float gyroscopeThreshold;  ///< the gyroscope threshold, as the case takes it
};

/// Which way an environment value must cross its threshold to raise an alert.
enum class AlertCondition : std::uint8_t {
  notifyBelowThreshold = 0,  ///< alert when the value falls below the threshold
  notifyAboveThreshold = 1,  ///< alert when the value rises above the threshold
};

/// The cases of AlertCondition in declaration order, with their names.
template <>
struct EnumCases<AlertCondition> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(AlertCondition, notifyBelowThreshold),
      TESSARYN_ENUM_CASE(AlertCondition, notifyAboveThreshold),
  };
};
/// The crossing direction an unknown type byte of a reply record reads as:
/// `notifyBelowThreshold` (anything but 1 is below).
template <>
struct FallbackCase<AlertCondition> {
  /// The fallback case.
  static constexpr auto value = AlertCondition::notifyBelowThreshold;
};

/// One environment alert condition the case evaluates: for one slot of the temperature,
/// humidity, barometric-pressure or heat-index table, whether it is on, a duration, which way
/// the value must cross the threshold, and the threshold.
///
/// EnvironmentIssueReport sets them on the case and reads the tables back. Thread safety: a
/// plain value; any thread.
struct TESSARYN_EXPORT EnvironmentIssueCondition {
  /// The length of a reply record: enable, duration, type, threshold; it carries no index
  /// byte.
  static constexpr std::size_t kRecordSize = 8;
  /// The length of a set request's payload: the index, then the record's fields.
  static constexpr std::size_t kRequestSize = 9;

  /// A record with these values.
  EnvironmentIssueCondition(std::uint8_t index, bool enable, std::uint16_t duration,
                            AlertCondition type, float threshold);
  /// Decodes one reply record whose position in the table is `index`; a type byte other than
  /// 1 reads as below. No condition for fewer than 8 bytes; bytes after the 8th are ignored.
  /// Any thread.
  static std::optional<EnvironmentIssueCondition> fromResponse(std::uint8_t index, ByteSpan record);

  /// The payload of the request that sets this record: the index, the enable byte 1 or 0, the
  /// duration, the type byte and the threshold.
  Bytes data() const;
  /// The values, for logs.
  std::string description() const;

  /// The record's slot in its table: 0 or 1 in the temperature, humidity and barometric
  /// tables; 0 to 5 for the heat index.
  std::uint8_t index;
  bool enable;  ///< whether the record is switched on
  /// The condition's duration, in the case's own unit; the framework carries it uninterpreted.
  std::uint16_t duration;
  AlertCondition type;  ///< whether crossing below or above the threshold raises the alert
  float threshold;  ///< the threshold, as the case takes it
};

}  // namespace tessaryn
