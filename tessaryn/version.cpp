/*
 * Returns the version text that the build header defines as a macro.
 */
#include "tessaryn/version.h"

#include "tessaryn_build_version.h"

namespace tessaryn {

std::string_view version() {
  return TESSARYN_BUILD_VERSION;
}

}  // namespace tessaryn
