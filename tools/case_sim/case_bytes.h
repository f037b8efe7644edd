// Writing values into the payloads the simulated case sends, the same way for every feature.
#pragma once

#include "tessaryn/link/byte_conversions.h"
#include "tools/case_sim/case_framing.h"

namespace case_sim {

// `value` as the case sends a float: its four bytes, low byte first.
inline void appendFloat(Bytes& bytes, float value) {
  const auto image = tessaryn::DataConvertible<float>::data(value);
  bytes.insert(bytes.end(), image.begin(), image.end());
}

}  // namespace case_sim
