/// @file
/// The platform's error value: a domain, a code and a text for people. Errors that reach
/// the host have this shape.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// The error a failed call hands the host: the part of the system it comes from (`domain`), its
/// number there (`code`) and a sentence for people.
///
/// Thread safety: a value; any thread.
struct TESSARYN_EXPORT NSError {
  std::string domain;  ///< where the code belongs, e.g. kTessarynErrorDomain for the SDK's own errors
  std::int64_t code = 0;  ///< the error's number within its domain
  std::string localizedDescription;  ///< a sentence for people, in English

  /// Equal when domain, code and text are.
  bool operator==(const NSError&) const = default;
};

/// Writes "domain code: text", for logs.
inline std::ostream& operator<<(std::ostream& out, const NSError& error) {
  return out << error.domain << " " << error.code << ": " << error.localizedDescription;
}

}  // namespace tessaryn::platform
