#include "tessaryn/version.h"

namespace tessaryn {

std::string_view version() {
  return TESSARYN_VERSION_STRING;
}

}  // namespace tessaryn
