// The main screen's brightness, which the SDK dims while it holds the case's session. This
// host has no screen of its own to dim: the stand-in keeps the value and records each change.
#pragma once

#include <mutex>
#include <vector>

namespace tessaryn::platform {

// Thread safety: every member may be called from any thread; no callbacks.
class Screen {
 public:
  // The level the screen starts at.
  static constexpr double kInitialBrightness = 1.0;

  static Screen& main();

  // 0.0 (darkest) to 1.0 (brightest).
  double brightness() const;
  // Values outside 0.0 to 1.0 are clamped; NaN changes nothing and is not recorded.
  void setBrightness(double brightness);

  // Every level set, oldest first, after clamping.
  std::vector<double> brightnessRequests() const;

  // Back to `brightness` (clamped) with nothing recorded.
  void reset(double brightness = kInitialBrightness);

 private:
  Screen() = default;

  mutable std::mutex mutex_;
  double brightness_ = kInitialBrightness;
  std::vector<double> requests_;
};

}  // namespace tessaryn::platform
