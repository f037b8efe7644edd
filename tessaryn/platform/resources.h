/// @file
/// The framework's own resources (property lists, images, firmware images), in place of the
/// framework bundle: one folder that is installed with the library, or $TESSARYN_RESOURCES for
/// a build that is not installed or a host that ships its own copy. Where no folder is found (a
/// static host outside the prefix, a prefix that moved), the files shipped in the project's
/// resources/ folder are read from the copy built into the library. The source is taken as a
/// whole: a folder in use is the only place looked in. Which source is used is logged once as a
/// debug line (the General category); a TESSARYN_RESOURCES that names no folder is an error line.
///
/// Thread safety: all functions may be called from any thread; they read the environment on
/// every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// The folder in use: $TESSARYN_RESOURCES when set, not empty and a folder; else the folder
/// installed with the library when it exists; else the resources of the source tree the library
/// was built from, when that still exists. No value when the built-in copy is used.
TESSARYN_EXPORT std::optional<std::filesystem::path> resourceDirectory();

/// True for a name that stays inside the resource folder: a relative path of plain parts
/// ("Firmware/case.bin"), without "." or ".." parts, empty parts or NUL.
TESSARYN_EXPORT bool isResourceName(std::string_view name);

/// The path of the resource `name` (with ".<extension>" appended when an extension is given),
/// when the name is a resource name and such a file or folder exists in the folder in use. No
/// value otherwise, and always none while the built-in copy is used: for files a host supplies
/// (firmware images, bootloader.json) that are read piece by piece. Shipped resources are read
/// with resourceData().
TESSARYN_EXPORT std::optional<std::filesystem::path> pathForResource(
    std::string_view name, std::string_view extension = {});

/// The largest file resourceData() reads from a folder, in bytes.
inline constexpr std::uintmax_t kLargestResourceData = 16 * 1024 * 1024;

/// The bytes of the resource `name` (with ".<extension>" appended when an extension is given):
/// the regular file in the folder in use, else, with no folder, the shipped file built into the
/// library. No value when the name is not a resource name, the resource is not there, or a
/// file is larger than kLargestResourceData or cannot be read.
TESSARYN_EXPORT std::optional<std::string> resourceData(std::string_view name,
                                                        std::string_view extension = {});

}  // namespace tessaryn::platform
