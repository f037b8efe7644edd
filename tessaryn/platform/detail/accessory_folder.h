// The accessory folder made ready from a path the caller names (the case simulator's
// --accessory-dir), with the errors accessoryDirectory() gives for its own. Not installed: a
// host's folder comes from the settings, through accessoryDirectory().
#pragma once

#include <filesystem>
#include <string_view>

#include "tessaryn/platform/accessory/accessory.h"

namespace tessaryn::platform::detail {

// `folder` when it can be the accessory folder: created owner-only when nothing is there, else
// a real folder of this user's closed to everyone else. Otherwise the
// AccessoryErrorCode::folderNotOwnerOnly error saying what stands in its place, or why it
// cannot be created, and naming `setting`, where the path came from ("TESSARYN_ACCESSORY_DIR";
// empty: none is named).
AccessoryResult<std::filesystem::path> prepareAccessoryDirectory(const std::filesystem::path& folder,
                                                                 std::string_view setting);

}  // namespace tessaryn::platform::detail
