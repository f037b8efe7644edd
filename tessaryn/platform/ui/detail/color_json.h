// How a colour appears in the view tree's JSON, for the views and the controls alike.
#pragma once

#include <nlohmann/json.hpp>

#include "tessaryn/platform/color.h"

namespace tessaryn::platform::ui::detail {

inline nlohmann::json colorJson(const UIColor& color) {
  double r = 0, g = 0, b = 0, a = 0;
  color.getRed(r, g, b, a);
  return nlohmann::json::array({r, g, b, a});
}

}  // namespace tessaryn::platform::ui::detail
