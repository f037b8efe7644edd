/// @file
/// The platform's error value: a domain, a code and a text for people. Errors that reach
/// the host have this shape.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

struct TESSARYN_EXPORT NSError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  bool operator==(const NSError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const NSError& error) {
  return out << error.domain << " " << error.code << ": " << error.localizedDescription;
}

}  // namespace tessaryn::platform
