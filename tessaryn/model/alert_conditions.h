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
struct TESSARYN_EXPORT IMUIssueCondition {
  /// Enable byte, then the accelerometer and gyroscope thresholds as floats.
  static constexpr std::size_t kSize = 9;

  /// A condition with these values.
  IMUIssueCondition(bool shouldEnable, float accelerometerThreshold, float gyroscopeThreshold);
  /// Any enable byte other than 0 is true. No condition for fewer than 9 bytes.
  static std::optional<IMUIssueCondition> fromResponse(ByteSpan response);

  /// The request payload: the enable byte 1 or 0, then both floats.
  Bytes data() const;
  /// The values, for logs.
  std::string description() const;

  bool enable;  ///< whether the condition is switched on
  float accelerometerThreshold;  ///< the accelerometer threshold, as the case takes it
  float gyroscopeThreshold;  ///< the gyroscope threshold, as the case takes it
};

/// The direction of the crossing that raises an environment alert.
enum class AlertCondition : std::uint8_t {
  notifyBelowThreshold = 0,
  notifyAboveThreshold = 1,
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
/// How a reply record's type byte reads: anything but 1 is below.
template <>
struct FallbackCase<AlertCondition> {
  /// The fallback case.
  static constexpr auto value = AlertCondition::notifyBelowThreshold;
};

/// One record of an environment alert table.
struct TESSARYN_EXPORT EnvironmentIssueCondition {
  /// A reply record: enable, duration, type, threshold; it carries no index byte.
  static constexpr std::size_t kRecordSize = 8;
  /// A request: the index, then the record's fields.
  static constexpr std::size_t kRequestSize = 9;

  /// A record with these values.
  EnvironmentIssueCondition(std::uint8_t index, bool enable, std::uint16_t duration,
                            AlertCondition type, float threshold);
  /// One reply record whose position in the table is `index`. No condition for fewer than 8
  /// bytes; bytes after the 8th are ignored.
  static std::optional<EnvironmentIssueCondition> fromResponse(std::uint8_t index, ByteSpan record);

  /// The request payload of the set operations.
  Bytes data() const;
  /// The values, for logs.
  std::string description() const;

  /// 0 or 1 in the temperature, humidity and barometric tables; 0 to 5 for the heat index.
  std::uint8_t index;
  bool enable;  ///< whether the record is switched on
  std::uint16_t duration;  ///< the duration, as the case takes it (unsigned 16-bit)
  AlertCondition type;  ///< whether crossing below or above the threshold raises the alert
  float threshold;  ///< the threshold, as the case takes it
};

}  // namespace tessaryn
