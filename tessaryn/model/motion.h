/// @file
/// The motion sample the case pushes when it is moved or comes to rest, with its reported
/// orientation, and one stored motion session (operation time) as hosts read it back. The
/// handlers that turn samples into sessions build on these.
///
/// Thread safety: immutable values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/date.h"
#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// How the case lies, in the case's own numbering of its orientations (0 to 6); the framework
/// passes it on unchanged.
///
/// Hosts see it as a plain integer enumeration.
enum class Orientation : std::int64_t {
  orientation0 = 0,
  orientation1 = 1,
  orientation2 = 2,
  orientation3 = 3,
  orientation4 = 4,
  orientation5 = 5,
  orientation6 = 6,
};

/// The cases of Orientation in declaration order, with their names.
template <>
struct EnumCases<Orientation> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(Orientation, orientation0), TESSARYN_ENUM_CASE(Orientation, orientation1),
      TESSARYN_ENUM_CASE(Orientation, orientation2), TESSARYN_ENUM_CASE(Orientation, orientation3),
      TESSARYN_ENUM_CASE(Orientation, orientation4), TESSARYN_ENUM_CASE(Orientation, orientation5),
      TESSARYN_ENUM_CASE(Orientation, orientation6),
  };
};
/// The orientation an unknown code (outside 0-6) of a motion sample reads as: `orientation0`.
template <>
struct FallbackCase<Orientation> {
  /// The fallback case.
  static constexpr auto value = Orientation::orientation0;
};

/// One motion sample of the case: whether it is moving, how it lies, and whether its
/// measurements were valid.
///
/// The case pushes one when it starts or stops moving; MotionReport hands each to the observers
/// of its notification, and the framework turns them into motion sessions (OperationTime).
/// Thread safety: immutable value; any thread.
class TESSARYN_EXPORT Motion {
 public:
  /// The length of a motion notification: byte 0 the measurements-valid flag, byte 9 the
  /// active-motion flag, byte 10 the orientation; bytes 1-8 are not read.
  static constexpr std::size_t kResponseSize = 11;

  /// Decodes a motion notification, stamped with the phone's clock. No sample for fewer than
  /// 11 bytes; bytes after the 11th are ignored; an unknown orientation reads as
  /// `orientation0`. Any thread.
  static std::optional<Motion> fromResponse(ByteSpan response);

  /// The case's active-motion flag: true while it moves.
  bool isActiveMotion() const { return isActiveMotion_; }
  /// How the case lies, as the case numbers its orientations (0-6).
  Orientation orientation() const { return orientation_; }
  /// When the phone decoded the sample (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The case's measurements-valid flag.
  bool isMeasurementsValid() const { return isMeasurementsValid_; }

  /// The values, one per line, for logs.
  std::string description() const;

 private:
  Motion(bool isMeasurementsValid, bool isActiveMotion, Orientation orientation);

  bool isActiveMotion_;
  Orientation orientation_;
  tessaryn::platform::Date timeStamp_;
  bool isMeasurementsValid_;
};

/// One motion session of the case (operation time): when it started and stopped moving and
/// for how long, as the framework stored it.
///
/// MotionReport hands each closed session to the observers of its operation-time notification
/// and reads stored ones back by day. Thread safety: a plain value; any thread.
struct TESSARYN_EXPORT OperationTime {
  /// When the motion began (phone clock).
  tessaryn::platform::Date motionStartedAt;
  /// When the motion ended (phone clock).
  tessaryn::platform::Date motionStoppedAt;
  /// The stored session's identifier.
  std::string motionId;
  /// The session's length in whole seconds, from start to stop, as stored with the row.
  double motionTime = 0;
};

}  // namespace tessaryn
