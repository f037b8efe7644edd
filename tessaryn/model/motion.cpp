// Decoding motion samples.
#include "tessaryn/model/motion.h"

#include <string>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/payload_reader.h"

namespace tessaryn {
namespace {

constexpr std::size_t kMeasurementsValidOffset = 0;
constexpr std::size_t kActiveMotionOffset = 9;
constexpr std::size_t kOrientationOffset = 10;

}  // namespace

// The two flags are adjacent bools, so swapped arguments would still compile. The time stamp is
// taken here, which makes it the moment of decoding.
Motion::Motion(bool isMeasurementsValid, bool isActiveMotion, Orientation orientation)
    : isActiveMotion_(isActiveMotion),
      orientation_(orientation),
      timeStamp_(tessaryn::platform::now()),
      isMeasurementsValid_(isMeasurementsValid) {}

std::optional<Motion> Motion::fromResponse(ByteSpan response) {
  // This single check covers the three reads below: the highest offset is 10, so 11 bytes are
  // enough. An offset moved further out needs kResponseSize raised with it.
  if (response.size() < kResponseSize) return std::nullopt;
  return Motion(detail::flagAt(response, kMeasurementsValidOffset),
                detail::flagAt(response, kActiveMotionOffset),
                fromRawValueOrFallback<Orientation>(detail::byteAt(response, kOrientationOffset)));
}

std::string Motion::description() const {
  // The time stamp is left out of the text, so samples with equal values describe themselves
  // identically.
  return objectDescription("Motion",
                           {{"isActiveMotion", isActiveMotion_ ? "true" : "false"},
                            {"orientation", std::string(caseName(orientation_))},
                            {"isMeasurementsValid", isMeasurementsValid_ ? "true" : "false"}});
}

}  // namespace tessaryn
