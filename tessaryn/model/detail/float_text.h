// How the sensor readings' descriptions print a float: as a stream prints it.
#pragma once

#include <sstream>
#include <string>

namespace tessaryn::detail {

inline std::string text(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace tessaryn::detail
