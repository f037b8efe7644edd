// Payload building and a fixed clock for the sensor model tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "platform/clock.h"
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
      : clock_(std::make_shared<platform::ManualClock>(platform::Date::fromUnix(unixSeconds))) {
    platform::Clock::setCurrent(clock_);
  }
  ~FixedClock() { platform::Clock::resetToSystem(); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  platform::Date now() const { return clock_->now(); }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
};

}  // namespace tessaryn::testing_support
