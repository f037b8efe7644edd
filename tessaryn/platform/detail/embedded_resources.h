// The shipped resources built into the library: the last place resources.h reads from, for a
// host that finds no resource folder (a static library carries no prefix of its own). The
// table is generated from resources/ at build time (cmake/embed_resources.cmake), so the
// folder stays the one source of the files.
#pragma once

#include <span>
#include <string_view>

namespace tessaryn::platform::detail {

struct EmbeddedResource {
  std::string_view name;   // the path inside resources/, e.g. "Images/up.png"
  std::string_view bytes;  // the file as it was when the library was built
};

// Sorted by name; the bytes live as long as the program.
std::span<const EmbeddedResource> embeddedResources();

}  // namespace tessaryn::platform::detail
