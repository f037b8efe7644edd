/// @file
/// Stand-ins for the two screen controls the SDK drives itself: a progress bar and a text
/// label. This host draws nothing; each control keeps its value and every change made to it,
/// so a host can mirror them on its own screen and tests can read what was shown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// A progress bar from 0.0 to 1.0 that the SDK fills (a firmware update's progress) for the
/// host to show. On Linux it draws nothing: it keeps its value and every change.
///
/// Thread safety: every member may be called from any thread (the SDK sets it on the main
/// queue); the change handler runs on the setting thread, outside the bar's lock.
class TESSARYN_EXPORT ProgressView {
 public:
  /// One value set on the bar, as changes() lists it.
  struct Change {
    float progress = 0;  ///< the value set, 0.0 to 1.0
    bool animated = false;  ///< whether the change was animated
    /// Equal when both fields are.
    bool operator==(const Change&) const = default;
  };

  /// The bar's value, 0.0 to 1.0.
  float progress() const;
  /// Sets the bar's value and records the change, then calls the change handler, if any, on
  /// this thread. Values outside 0.0 to 1.0 are clamped; NaN changes nothing and is not recorded.
  void setProgress(float progress, bool animated);
  /// Every change, oldest first, after clamping.
  std::vector<Change> changes() const;
  /// Sets the one handler called after each change with the new value, on the changing thread
  /// and outside the lock, so a host can mirror the bar on its own screen; an empty handler
  /// removes it.
  void setChangeHandler(std::function<void(float progress)> handler);

 private:
  mutable std::mutex mutex_;
  float progress_ = 0;
  std::vector<Change> changes_;
  std::shared_ptr<std::function<void(float)>> handler_;
};

/// A line of text the SDK writes (a firmware update's step and time left) for the host to show.
/// On Linux it draws nothing: it keeps the text and every text set.
///
/// Thread safety: as ProgressView.
class TESSARYN_EXPORT Label {
 public:
  /// The text set last; empty before the first.
  std::string text() const;
  /// Sets the label's text and records it, then calls the change handler, if any, on this
  /// thread.
  void setText(std::string_view text);
  /// Every text set, oldest first.
  std::vector<std::string> texts() const;
  /// As ProgressView::setChangeHandler, with the new text.
  void setChangeHandler(std::function<void(const std::string& text)> handler);

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::vector<std::string> texts_;
  std::shared_ptr<std::function<void(const std::string&)>> handler_;
};

}  // namespace tessaryn::platform
