/// @file
/// The public models of a shock event the case reports (its header from the first packet and
/// the acceleration samples gathered from all its packets), of one sample, and of a shock
/// alert condition read back from the case. The handlers that reassemble events from packets
/// build on these.
///
/// Thread safety: values; distinct objects on any thread, one object not changed by two
/// threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/date.h"
#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// One acceleration sample of a shock event: x, y, z as the case's high-g accelerometer sends
/// them, the case's own magnitude, and the magnitude the phone computes.
///
/// Thread safety: immutable value; any thread.
class TESSARYN_EXPORT ShockData {
 public:
  /// The length of one sample in a shock notification: x, y, z and the case's magnitude as
  /// floats at 0, 4, 8 and 12.
  static constexpr std::size_t kPacketSize = 16;

  /// Decodes one sample, computing total(). No sample for fewer than 16 bytes; bytes after the
  /// 16th are ignored. Any thread.
  static std::optional<ShockData> fromResponse(ByteSpan response);
  /// A sample with these values, as a stored row gives them back.
  ShockData(float xValue, float yValue, float zValue, float magnitude, float total);

  /// The acceleration along x, as the case sends it (unscaled).
  float xValue() const { return xValue_; }
  /// The acceleration along y, as the case sends it (unscaled).
  float yValue() const { return yValue_; }
  /// The acceleration along z, as the case sends it (unscaled).
  float zValue() const { return zValue_; }
  /// The magnitude the case reports with the sample, passed on as sent.
  float magnitude() const { return magnitude_; }
  /// The magnitude the phone computes: sqrt((x*x + y*y) + z*z) for a decoded sample, as given
  /// for a stored one.
  float total() const { return total_; }

  /// The values, one per line, for logs.
  std::string description() const;

 private:
  float xValue_;
  float yValue_;
  float zValue_;
  float magnitude_;
  float total_;
};

/// One shock event the case reported: its header (sampling rate, free-fall time) and its
/// acceleration samples, gathered from the notification packets that carried it.
///
/// ShockEventReport hands each finished user-defined event to its observers and reads stored
/// ones back. Thread safety: a value; distinct objects on any thread, one object not changed
/// by two threads at once.
class TESSARYN_EXPORT ShockEvent {
 public:
  /// Which of the case's two shock alerts raised the event: the user-defined one or
  /// Tessaryn's own.
  ///
  /// Told apart by the opcode that carried the event; the raw value is what a stored row
  /// keeps and what picks the upload endpoint.
  enum class ShockType : std::uint16_t {
    userDefined = 0,
    tessarynDefined = 1,
  };

  /// The length of the header of an event's first packet: status, count, eight bytes not
  /// read, sampling rate at 10-11, fall time in 0.1 ms at 12-13; samples follow from byte 14.
  static constexpr std::size_t kHeaderSize = 14;

  /// Decodes a new event from the header of its first packet, stamped with the phone's clock:
  /// a new identifier, named after its time stamp, no samples yet. No event for fewer than 14
  /// bytes. Any thread.
  static std::optional<ShockEvent> fromResponse(ByteSpan response, ShockType shockType);
  /// An event with these values, as a stored row gives them back.
  ShockEvent(std::string eventId, std::string eventName, std::int64_t samplingRate, float fallTime,
             std::vector<ShockData> shocks, tessaryn::platform::Date timeStamp, ShockType shockType);

  /// The event's identifier, a new UUID text for each decoded event.
  const std::string& eventId() const { return eventId_; }
  /// The event's name: its creation time as seconds since 1970, the shortest decimal text that
  /// reads back to the same double, always with a fractional part.
  const std::string& eventName() const { return eventName_; }
  /// The case's sampling rate, as the first packet carries it (an unsigned 16-bit count).
  std::int64_t samplingRate() const { return samplingRate_; }
  /// The free-fall time in seconds (the case sends it in units of 0.1 ms).
  float fallTime() const { return fallTime_; }
  /// The event's acceleration samples, in arrival order.
  std::vector<ShockData> shocks;
  /// When the phone decoded the first packet (phone clock), or the stored row's creation time.
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// Which of the case's shock alerts raised the event.
  ShockType shockType() const { return shockType_; }

  /// The free-fall height in centimetres: ((fallTime * fallTime) * 4.905) * 100.
  float freeFallHeight() const;

  /// Appends the samples of the event's next packet, keeping order.
  void addShockData(const std::vector<ShockData>& samples);
  /// A copy of the event, identifier included, with the same samples.
  ShockEvent copyObject() const;

  /// The values and samples, one per line, for logs.
  std::string description() const;

 private:
  std::string eventId_;
  std::string eventName_;
  std::int64_t samplingRate_;
  float fallTime_;
  tessaryn::platform::Date timeStamp_;
  ShockType shockType_;
};

/// The cases of ShockEvent::ShockType in declaration order, with their names.
template <>
struct EnumCases<ShockEvent::ShockType> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ShockEvent::ShockType, userDefined),
      TESSARYN_ENUM_CASE(ShockEvent::ShockType, tessarynDefined),
  };
};
/// The kind an unknown type of a stored event reads as: `tessarynDefined` (anything but 0),
/// when stored rows are turned back into events.
template <>
struct FallbackCase<ShockEvent::ShockType> {
  /// The fallback case.
  static constexpr auto value = ShockEvent::ShockType::tessarynDefined;
};

/// A shock alert condition as read back from the case: whether it is on, its magnitude and its
/// free-fall time, as the case takes them.
///
/// ShockEventReport's getShockAlertCondition() and getPermanentShockAlertCondition() hand it
/// out. Thread safety: a plain value; any thread.
struct TESSARYN_EXPORT ShockEventConfig {
  /// Whether the condition is switched on.
  bool isEnabled = false;
  /// The condition's magnitude, as the case reports it.
  float magnitude = 0;
  /// The condition's 16-bit free-fall time, widened and not converted.
  std::int64_t fallTime = 0;
};

}  // namespace tessaryn
