// Payload building and a fixed clock for the sensor model tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/bytes.h"

namespace tessaryn::testing_support {

// `prefix` bytes as given, then each float little-endian.
inline Bytes payloadWithFloats(std::initializer_list<std::uint8_t> prefix,
                               std::initializer_list<float> floats) {
  Bytes bytes(prefix);
  for (float value : floats) {
    const Bytes image = DataConvertible<float>::data(value);
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  return bytes;
}

// Installs a manual clock standing at `unixSeconds` for the life of the object.
class FixedClock {
 public:
  explicit FixedClock(double unixSeconds)
      : clock_(std::make_shared<tessaryn::platform::ManualClock>(tessaryn::platform::Date::fromUnix(unixSeconds))) {
    tessaryn::platform::ClockAccess::setCurrent(clock_);
  }
  ~FixedClock() { tessaryn::platform::ClockAccess::resetToSystem(); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  tessaryn::platform::Date now() const { return clock_->now(); }

 private:
  std::shared_ptr<tessaryn::platform::ManualClock> clock_;
};

}  // namespace tessaryn::testing_support
