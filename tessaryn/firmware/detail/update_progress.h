// What the updater's screen controls rest on: the remaining-time text without the text, the
// progress values on their way to the main queue, and each block phase's measured pace.
// Included only by the updater's own sources; not installed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/controls.h"

namespace tessaryn::detail {

// What the remaining-time text says, without making the text: whole minutes above one minute,
// else seconds (minutes 0).
struct RemainingTime {
  std::int64_t minutes = 0;  // whole minutes when more than one, 1 for one, else 0
  std::int64_t seconds = 0;  // the seconds shown when minutes is 0
  bool operator==(const RemainingTime&) const = default;
};
// What the text says for `seconds` left, rounded up.
RemainingTime remainingTime(float seconds);
std::string remainingTimeText(RemainingTime remaining);

// Progress values waiting for the main queue, oldest first; shared with the main-queue block
// that shows them.
struct PendingProgress {
  // One progress value to show.
  struct Value {
    std::shared_ptr<tessaryn::platform::ProgressView> view;  // the bar to show it on
    std::shared_ptr<tessaryn::platform::Label> label;        // the label for the remaining time
    float remaining = 0;                                     // seconds left
    float progress = 0;                                      // 0 to 1
  };
  // What the last value sent shows; forgotten when a phase starts, since the screen may have
  // reset its bar in between.
  struct Shown {
    std::shared_ptr<tessaryn::platform::ProgressView> view;
    std::shared_ptr<tessaryn::platform::Label> label;
    int thousandths = 0;  // the progress in thousandths
    RemainingTime remaining;
    bool operator==(const Shown&) const = default;
  };
  std::mutex mutex;
  std::vector<Value> values;
  std::optional<Shown> lastShown;
};

// A block phase's pace: when it started and when its last block answer counted came, on the
// platform clock, and how many were counted.
struct PhasePace {
  double startedAt = 0;
  double lastAnswerAt = 0;
  std::int64_t answers = 0;
};

}  // namespace tessaryn::detail
