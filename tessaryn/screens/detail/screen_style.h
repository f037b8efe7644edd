// What the framework's screens share: the storyboard they come from and their colours.
#pragma once

#include "tessaryn/platform/color.h"

namespace tessaryn::detail {

inline constexpr const char* kStoryboard = "Tessaryn";
inline const tessaryn::platform::UIColor kBackground(0.11, 0.12, 0.14, 1);
inline const tessaryn::platform::UIColor kAccent(3.0 / 255, 216.0 / 255, 1, 1);
// Titles on an accent-coloured button: the light accent needs dark text to be read.
inline const tessaryn::platform::UIColor kOnAccent(0.11, 0.12, 0.14, 1);

}  // namespace tessaryn::detail
