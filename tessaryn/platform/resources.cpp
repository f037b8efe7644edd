// Finding the resource folder: the environment first, then the places the build recorded
// (TESSARYN_RESOURCES_INSTALL_DIR and TESSARYN_RESOURCES_SOURCE_DIR, set by the build).
#include "tessaryn/platform/resources.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

#ifndef TESSARYN_RESOURCES_INSTALL_DIR
#define TESSARYN_RESOURCES_INSTALL_DIR ""
#endif
#ifndef TESSARYN_RESOURCES_SOURCE_DIR
#define TESSARYN_RESOURCES_SOURCE_DIR ""
#endif

std::optional<fs::path> existingFolder(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  return fs::path(path);
}

}  // namespace

std::optional<fs::path> resourceDirectory() {
  if (const char* chosen = std::getenv("TESSARYN_RESOURCES");
      chosen != nullptr && *chosen != '\0') {
    return fs::path(chosen);
  }
  if (auto installed = existingFolder(TESSARYN_RESOURCES_INSTALL_DIR)) return installed;
  return existingFolder(TESSARYN_RESOURCES_SOURCE_DIR);
}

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
  std::string file(name);
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  if (!isResourceName(file)) return std::nullopt;
  auto folder = resourceDirectory();
  if (!folder) return std::nullopt;
  fs::path path = *folder / file;
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  return path;
}

}  // namespace tessaryn::platform
