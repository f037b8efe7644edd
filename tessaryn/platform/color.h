/// @file
/// The platform's colour: red, green, blue and alpha from 0 to 1 in the RGB colour space, or a
/// colour without an RGB form (a pattern image, say), which reads as all zeros.
///
/// Thread safety: an immutable value; any thread.
#pragma once

#include <array>
#include <optional>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// A colour for the case's LEDs and the SDK's screens: red, green, blue and alpha from 0.0 to
/// 1.0, or a colour without an RGB form.
///
/// Thread safety: a value; any thread.
class TESSARYN_EXPORT UIColor {
 public:
  /// A colour with these components, 0.0 to 1.0 each.
  UIColor(double red, double green, double blue, double alpha = 1.0)
      : rgba_(std::array{red, green, blue, alpha}) {}

  /// A colour that has no RGB form.
  static UIColor withoutRGBForm() { return UIColor(); }

  /// Writes the four components, 0.0 to 1.0, into the four arguments and returns true; for a
  /// colour without an RGB form writes four zeros and returns false.
  bool getRed(double& red, double& green, double& blue, double& alpha) const {
    const auto values = rgba_.value_or(std::array{0.0, 0.0, 0.0, 0.0});
    red = values[0];
    green = values[1];
    blue = values[2];
    alpha = values[3];
    return rgba_.has_value();
  }

 private:
  UIColor() = default;
  std::optional<std::array<double, 4>> rgba_;
};

}  // namespace tessaryn::platform
