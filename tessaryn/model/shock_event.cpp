// Decoding shock-event headers and samples.
#include "tessaryn/model/shock_event.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <system_error>
#include <utility>

#include "tessaryn/platform/uuid.h"
#include "tessaryn/link/decimal_text.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/payload_reader.h"
#include "tessaryn/model/detail/float_text.h"
#include "tessaryn/model/environment_helper.h"

namespace tessaryn {
namespace {

using detail::text;

// Turns the bytes of shock notifications into events and samples and gives both a text form for
// logs. An event starts from the header of its first packet with an empty sample list, and
// addShockData() then appends decoded samples, so the order of those calls becomes the order of
// the samples. Each decoder checks the length before its fixed-offset reads, so short input gives
// no value instead of a partly filled one.
constexpr std::size_t kSamplingRateOffset = 10;
constexpr std::size_t kFallTimeOffset = 12;
// Half the standard gravity, in metres per second squared.
constexpr float kHalfGravity = 4.905f;

// Adds x and y before z in single precision; float addition is not associative, so another order
// could change the last bits of total(). For 3, 4, 12 the sum runs 9, 25, 169 and the result is
// 13.
float vectorLength(float x, float y, float z) {
  float sum = x * x;
  sum = sum + y * y;
  sum = sum + z * z;
  return std::sqrt(sum);
}

}  // namespace

ShockData::ShockData(float xValue, float yValue, float zValue, float magnitude, float total)
    : xValue_(xValue), yValue_(yValue), zValue_(zValue), magnitude_(magnitude), total_(total) {}

std::optional<ShockData> ShockData::fromResponse(ByteSpan response) {
  // Has to precede the reads, as the last float takes up bytes 12 to 15.
  if (response.size() < kPacketSize) return std::nullopt;
  const float x = detail::floatAt(response, 0);
  const float y = detail::floatAt(response, 4);
  const float z = detail::floatAt(response, 8);
  return ShockData(x, y, z, detail::floatAt(response, 12), vectorLength(x, y, z));
}

std::string ShockData::description() const {
  return objectDescription("ShockData", {{"xValue", text(xValue_)},
                                         {"yValue", text(yValue_)},
                                         {"zValue", text(zValue_)},
                                         {"magnitude", text(magnitude_)},
                                         {"total", text(total_)}});
}

ShockEvent::ShockEvent(std::string eventId, std::string eventName, std::int64_t samplingRate,
                       float fallTime, std::vector<ShockData> shocks, tessaryn::platform::Date timeStamp,
                       ShockType shockType)
    : shocks(std::move(shocks)),
      eventId_(std::move(eventId)),
      eventName_(std::move(eventName)),
      samplingRate_(samplingRate),
      fallTime_(fallTime),
      timeStamp_(timeStamp),
      shockType_(shockType) {}

std::optional<ShockEvent> ShockEvent::fromResponse(ByteSpan response, ShockType shockType) {
  if (response.size() < kHeaderSize) return std::nullopt;
  // One clock reading serves both the name and the time stamp, so the two agree.
  const tessaryn::platform::Date timeStamp = tessaryn::platform::now();
  // 0.1 ms units to milliseconds, then to seconds, in single precision.
  const float fallTime =
      static_cast<float>(detail::uint16At(response, kFallTimeOffset)) * 0.1f / 1000.0f;
  return ShockEvent(tessaryn::platform::makeUUIDString(), plainDecimalText(timeStamp.sinceUnixEpoch()),
                    detail::uint16At(response, kSamplingRateOffset), fallTime, {}, timeStamp,
                    shockType);
}

// Distance fallen from rest, half of g times t squared: 0.45 s gives 0.2025, then about 0.993 m,
// returned as about 99.3 cm.
float ShockEvent::freeFallHeight() const {
  const float square = fallTime_ * fallTime_;
  const float metres = square * kHalfGravity;
  return centimeter(metres);
}

// The argument must not be this event's own shocks, since vector::insert does not allow a range
// taken from the vector it grows.
void ShockEvent::addShockData(const std::vector<ShockData>& samples) {
  shocks.insert(shocks.end(), samples.begin(), samples.end());
}

// The sample vector is copied too, so samples added to one event later do not show in the other.
ShockEvent ShockEvent::copyObject() const {
  return ShockEvent(eventId_, eventName_, samplingRate_, fallTime_, shocks, timeStamp_, shockType_);
}

std::string ShockEvent::description() const {
  return objectDescription("ShockEvent", {{"eventId", eventId_},
                                          {"eventName", eventName_},
                                          {"samplingRate", std::to_string(samplingRate_)},
                                          {"fallTime", text(fallTime_)},
                                          {"shocks", std::to_string(shocks.size())},
                                          {"shockType", std::string(caseName(shockType_))}});
}

}  // namespace tessaryn
