// Random identifiers in the platform's standard text form: 36 characters, upper-case
// hexadecimal digits in groups of 8-4-4-4-12, version 4 (random), as new events and rows
// are named.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace tessaryn::platform {

// A new random identifier, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

}  // namespace tessaryn::platform
