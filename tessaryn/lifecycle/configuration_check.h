/// @file
/// The check build() runs before it starts anything: folders, server address and CA file.
#pragma once

#include <optional>

#include "tessaryn/platform/error.h"
#include "tessaryn/core/tessaryn_config.h"

namespace tessaryn {

/// The first reason the framework cannot start with `configuration` here, with the system's
/// own error text; no value when it can. Makes the root folder and the app group's container
/// (owner-only) when they are missing, and checks that both can be written; then checks the
/// server address and the CA file, so that a typo shows at start rather than as a failing
/// request (or a certificate blamed on the server) much later.
std::optional<tessaryn::platform::NSError> checkConfiguration(
    const TessarynConfig& configuration);

}  // namespace tessaryn
