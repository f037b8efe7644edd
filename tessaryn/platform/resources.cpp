// Finding the resources: the folder the environment names first, then one relative to the file
// the library was loaded from, so an installed prefix can move (or be installed with --prefix),
// and last the copy built into the library. The relative places and the build and install
// folders are set by the build (platform/CMakeLists.txt).
#include "tessaryn/platform/resources.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "tessaryn/platform/detail/embedded_resources.h"
#include "tessaryn/platform/detail/resource_places.h"
#include "tessaryn/platform/log.h"

namespace tessaryn::platform {

#ifndef TESSARYN_RESOURCES_FROM_LIBDIR
#define TESSARYN_RESOURCES_FROM_LIBDIR "../share/tessaryn/resources"
#endif
#ifndef TESSARYN_RESOURCES_FROM_BINDIR
#define TESSARYN_RESOURCES_FROM_BINDIR "../share/tessaryn/resources"
#endif
#ifndef TESSARYN_RESOURCES_INSTALL_DIR
#define TESSARYN_RESOURCES_INSTALL_DIR ""
#endif
#ifndef TESSARYN_RESOURCES_BUILD_DIR
#define TESSARYN_RESOURCES_BUILD_DIR ""
#endif
#ifndef TESSARYN_RESOURCES_SOURCE_DIR
#define TESSARYN_RESOURCES_SOURCE_DIR ""
#endif

namespace {

namespace fs = std::filesystem;

bool isFolder(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  return error ? path.lexically_normal() : real;
}

bool isInside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

void addOnce(std::vector<fs::path>& places, fs::path place) {
  place = place.lexically_normal();
  for (const auto& known : places) {
    if (known == place) return;
  }
  places.push_back(std::move(place));
}

// Each distinct choice is said once, as a debug line, so a host that looks up many resources
// can still tell where they came from; an error the same way, once per distinct fault.
void sayOnce(const std::string& text, bool error) {
  static std::mutex mutex;
  static auto* lastError = new std::string();
  static auto* lastChoice = new std::string();
  {
    std::lock_guard lock(mutex);
    std::string& last = error ? *lastError : *lastChoice;
    if (text == last) return;
    last = text;
  }
  if (error) {
    NSLog(text);
  } else {
    NSLogDebug(text);
  }
}

// The folder the resources come from; none for the copy built into the library.
std::optional<fs::path> currentSource() {
  if (const char* chosen = std::getenv("TESSARYN_RESOURCES");
      chosen != nullptr && *chosen != '\0') {
    fs::path folder(chosen);
    if (isFolder(folder)) {
      sayOnce("Resources: the folder " + folder.string() + " (from TESSARYN_RESOURCES)", false);
      return folder;
    }
    // A setting that names nothing is a mistake worth an error line; the shipped copy still
    // lets the host run.
    sayOnce("Error: the framework's resource folder is missing: " + folder.string() +
                " (from TESSARYN_RESOURCES); the resources built into the library are used",
            true);
  } else {
    for (const auto& place : detail::resourceCandidates(detail::loadedBinary())) {
      if (isFolder(place)) {
        sayOnce("Resources: the folder " + place.string(), false);
        return place;
      }
    }
  }
  sayOnce("Resources: the copy built into the library", false);
  return std::nullopt;
}

std::optional<std::string_view> builtIn(std::string_view name) {
  const auto resources = detail::embeddedResources();
  const auto found = std::lower_bound(
      resources.begin(), resources.end(), name,
      [](const detail::EmbeddedResource& resource, std::string_view key) { return resource.name < key; });
  if (found == resources.end() || found->name != name) return std::nullopt;
  return found->bytes;
}

std::optional<std::string> withExtension(std::string_view name, std::string_view extension) {
  std::string file(name);
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  if (!isResourceName(file)) return std::nullopt;
  return file;
}

}  // namespace

namespace detail {

std::vector<fs::path> resourceCandidates(const fs::path& binary) {
  std::vector<fs::path> places;
  if (!binary.empty()) {
    const fs::path folder = binary.parent_path();
    addOnce(places, folder / TESSARYN_RESOURCES_FROM_LIBDIR);
    addOnce(places, folder / TESSARYN_RESOURCES_FROM_BINDIR);
    // Tests, tools and examples run from the build tree; an installed copy of the library,
    // or a host built elsewhere, never reads the source tree.
    if (isInside(binary, resolved(TESSARYN_RESOURCES_BUILD_DIR)) &&
        *TESSARYN_RESOURCES_SOURCE_DIR != '\0') {
      addOnce(places, TESSARYN_RESOURCES_SOURCE_DIR);
    }
  }
  if (*TESSARYN_RESOURCES_INSTALL_DIR != '\0') addOnce(places, TESSARYN_RESOURCES_INSTALL_DIR);
  return places;
}

fs::path loadedBinary() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&resourceCandidates), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  // The program itself has no name in its link map: a static library linked into it.
  if (map == nullptr || map->l_name == nullptr || *map->l_name == '\0') {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program;
  }
  return resolved(map->l_name);
}

}  // namespace detail

std::optional<fs::path> resourceDirectory() { return currentSource(); }

bool isResourceName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<fs::path> pathForResource(std::string_view name, std::string_view extension) {
  const auto file = withExtension(name, extension);
  if (!file) return std::nullopt;
  auto folder = resourceDirectory();
  if (!folder) return std::nullopt;
  fs::path path = *folder / *file;
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  return path;
}

std::optional<std::string> resourceData(std::string_view name, std::string_view extension) {
  const auto file = withExtension(name, extension);
  if (!file) return std::nullopt;
  const auto folder = currentSource();
  if (!folder) {
    const auto bytes = builtIn(*file);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  }
  const fs::path path = *folder / *file;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error || size > kLargestResourceData) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace tessaryn::platform
