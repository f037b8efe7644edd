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
  // std::clamp would pass NaN through, since its comparisons with NaN are all false.
  if (std::isnan(progress)) return;
  std::shared_ptr<std::function<void(float)>> handler;
  float value = 0;
  {
    std::lock_guard lock(mutex_);
    progress_ = std::clamp(progress, 0.0f, 1.0f);
    changes_.push_back({progress_, animated});
    // Sharing ownership keeps this function alive through the call below, even if another thread
    // replaces the handler meanwhile.
    handler = handler_;
    value = progress_;
  }
  // With the mutex released, the handler may call back into this bar without deadlock; two setting
  // threads may reach it in either order.
  if (handler) (*handler)(value);
}

void ProgressView::setChangeHandler(std::function<void(float progress)> handler) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, so setProgress need test only the pointer.
  handler_ = handler ? std::make_shared<std::function<void(float)>>(std::move(handler)) : nullptr;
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
  std::shared_ptr<std::function<void(const std::string&)>> handler;
  // The handler gets this private copy, because text_ may change once the lock is released.
  std::string value(text);
  {
    std::lock_guard lock(mutex_);
    text_ = value;
    texts_.push_back(text_);
    handler = handler_;
  }
  if (handler) (*handler)(value);
}

void Label::setChangeHandler(std::function<void(const std::string& text)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = handler ? std::make_shared<std::function<void(const std::string&)>>(std::move(handler)) : nullptr;
}

std::vector<std::string> Label::texts() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the whole list, which grows with each setText, repeated texts included.
  return texts_;
}

}  // namespace tessaryn::platform
