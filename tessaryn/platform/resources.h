// The framework's own resources (sounds, property lists, firmware images): one folder that is
// installed with the library, in place of the framework bundle. $TESSARYN_RESOURCES points
// elsewhere, for a build that is not installed or a host that ships its own copy.
//
// Thread safety: all functions may be called from any thread; they read the environment on
// every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

// $TESSARYN_RESOURCES when set and not empty; else the folder installed with the library when
// it exists; else the resources of the source tree the library was built from, when that
// still exists. No value otherwise. The folder is not checked beyond that.
TESSARYN_EXPORT std::optional<std::filesystem::path> resourceDirectory();

// True for a name that stays inside the resource folder: a relative path of plain parts
// ("Firmware/case.bin"), without "." or ".." parts, empty parts or NUL.
TESSARYN_EXPORT bool isResourceName(std::string_view name);

// The path of the resource `name` (with ".<extension>" appended when an extension is given),
// when the name is a resource name and such a file or folder exists. No value otherwise.
TESSARYN_EXPORT std::optional<std::filesystem::path> pathForResource(
    std::string_view name, std::string_view extension = {});

}  // namespace tessaryn::platform
