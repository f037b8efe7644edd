// Stand-ins for the two screen controls the SDK drives itself: a progress bar and a text
// label. This host draws nothing; each control keeps its value and every change made to it,
// so a host can mirror them on its own screen and tests can read what was shown.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::platform {

// A horizontal progress bar from 0.0 to 1.0.
// Thread safety: every member may be called from any thread (the SDK sets it on the main
// queue); no callbacks.
class ProgressView {
 public:
  struct Change {
    float progress = 0;
    bool animated = false;
    bool operator==(const Change&) const = default;
  };

  float progress() const;
  // Values outside 0.0 to 1.0 are clamped; NaN changes nothing and is not recorded.
  void setProgress(float progress, bool animated);
  // Every change, oldest first, after clamping.
  std::vector<Change> changes() const;

 private:
  mutable std::mutex mutex_;
  float progress_ = 0;
  std::vector<Change> changes_;
};

// A one-line text.
// Thread safety: as ProgressView.
class Label {
 public:
  std::string text() const;
  void setText(std::string_view text);
  // Every text set, oldest first.
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::vector<std::string> texts_;
};

}  // namespace tessaryn::platform
