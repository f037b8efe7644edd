// The progress bar and label stand-ins: values kept under a lock, each change recorded.
#include "tessaryn/platform/controls.h"

#include <algorithm>
#include <cmath>

namespace tessaryn::platform {

float ProgressView::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void ProgressView::setProgress(float progress, bool animated) {
  if (std::isnan(progress)) return;
  std::lock_guard lock(mutex_);
  progress_ = std::clamp(progress, 0.0f, 1.0f);
  changes_.push_back({progress_, animated});
}

std::vector<ProgressView::Change> ProgressView::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::string Label::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void Label::setText(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ = std::string(text);
  texts_.push_back(text_);
}

std::vector<std::string> Label::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

}  // namespace tessaryn::platform
