// Where the resource folder may be, given the file the library's code was loaded from. Kept
// apart from resources.h so that the places can be checked for any layout, not only the
// one the tests run in.
#pragma once

#include <filesystem>
#include <vector>

namespace tessaryn::platform::detail {

// The folders to try, in order, when $TESSARYN_RESOURCES is not set: beside `binary` as an
// installed library (<libdir>/../share/tessaryn/resources) or as a host program installed in
// the same prefix (<bindir>/../share/...), the source tree's folder only when `binary` lies
// inside the build tree it was built in, and last the folder the build was configured to
// install to. An empty `binary` gives the last one only.
std::vector<std::filesystem::path> resourceCandidates(const std::filesystem::path& binary);

// The file (shared library or program) that holds the library's code, resolved through
// symbolic links; empty when it cannot be told.
std::filesystem::path loadedBinary();

}  // namespace tessaryn::platform::detail
