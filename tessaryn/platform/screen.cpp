// The screen stand-in: a clamped level and the list of levels asked for.
#include "tessaryn/platform/screen.h"

#include <algorithm>
#include <cmath>

namespace tessaryn::platform {

// Keeps one process-wide brightness level and a log of the levels set, both guarded by one mutex,
// so what a caller reads is a copy taken under the lock.
Screen& Screen::main() {
  // Never deleted, so code that runs during static destruction can still use it.
  static auto* screen = new Screen;
  return *screen;
}

double Screen::brightness() const {
  std::lock_guard lock(mutex_);
  return brightness_;
}

void Screen::setBrightness(double brightness) {
  if (std::isnan(brightness)) return;
  std::lock_guard lock(mutex_);
  brightness_ = std::clamp(brightness, 0.0, 1.0);
  requests_.push_back(brightness_);
}

std::vector<double> Screen::brightnessRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Screen::reset(double brightness) {
  std::lock_guard lock(mutex_);
  brightness_ = std::isnan(brightness) ? kInitialBrightness : std::clamp(brightness, 0.0, 1.0);
  requests_.clear();
}

}  // namespace tessaryn::platform
