// What the screen controls the updater is handed show: the step texts, the progress bar and
// the remaining-time text, all changed on the main queue, and the count of block answers they
// rest on; and the public updater's setters and getters of those controls and counts.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn::detail {

void UpdaterCore::countBlockAnswer(const Run& run, bool failureRecorded) {
  float progress = 0;
  std::shared_ptr<tessaryn::platform::ProgressView> view;
  std::shared_ptr<tessaryn::platform::Label> label;
  double remaining = 0;
  {
    // Counting and what showing the count needs, in one lock round per block.
    std::lock_guard lock(mutex_);
    if (!progressView_ || run.number != latestRun_) return;
    ++processedCount_;
    const std::int64_t total = totalIterations_;
    const std::int64_t processed = processedCount_;
    if (total != 0) progress = static_cast<float>(processed) / static_cast<float>(total);
    view = progressView_;
    label = estimatedTimeLabel_;
    const std::int64_t blocks = total / 2;
    const bool writing = processed <= blocks;
    auto& pace = writing ? writePace_ : verifyPace_;
    ++pace.answers;
    pace.lastAnswerAt = clockSeconds();
    remaining = secondsAhead(blocks, writing, failureRecorded);
  }
  // Doubled after a failed write, so that the bar still reaches the end when the last
  // cancelled block has answered.
  if (failureRecorded) progress *= 2;
  updateProgress(std::move(view), std::move(label), static_cast<float>(remaining), progress);
}

void UpdaterCore::startProbe(const Run& run, std::int64_t blocks) {
  {
    std::lock_guard lock(mutex_);
    if (run.number != latestRun_) return;
    probeBlocks_ = blocks;
    probeAnswered_ = 0;
    const double now = clockSeconds();
    probePace_ = {now, now, 0};
  }
  std::lock_guard lock(pendingProgress_->mutex);
  pendingProgress_->lastShown.reset();
}

void UpdaterCore::countProbeAnswer(const Run& run, std::optional<std::int64_t> reached) {
  float progress = 0;
  std::shared_ptr<tessaryn::platform::ProgressView> view;
  std::shared_ptr<tessaryn::platform::Label> label;
  double remaining = 0;
  {
    std::lock_guard lock(mutex_);
    if (!progressView_ || run.number != latestRun_ || probeBlocks_ == 0) return;
    if (reached) {
      probeAnswered_ = std::max(probeAnswered_, std::min(*reached, probeBlocks_));
    } else {
      probeAnswered_ = std::min(probeAnswered_ + 1, probeBlocks_);
      ++probePace_.answers;
      probePace_.lastAnswerAt = clockSeconds();
    }
    progress = static_cast<float>(probeAnswered_) / static_cast<float>(probeBlocks_);
    view = progressView_;
    label = estimatedTimeLabel_;
    // The reads left, at the probe's own pace once measured (else a read-back's reckoned pace
    // for blocks of this size), and a whole update after them.
    const double elapsed = probePace_.lastAnswerAt - probePace_.startedAt;
    double pace = FirmwareUpdater::kReadBackPaceRatio *
                  std::max(0.0, (estimatedTime_ - 2 * FirmwareUpdater::kPauseBetweenPhases) /
                                    (static_cast<double>(probeBlocks_) / 2 *
                                         (1 + FirmwareUpdater::kReadBackPaceRatio) +
                                     2));
    if (probePace_.answers > 0 && probePace_.answers * 100 >= probeBlocks_ &&
        elapsed >= FirmwareUpdater::kPaceMeasuredAfter) {
      pace = elapsed / static_cast<double>(probePace_.answers);
    }
    remaining = static_cast<double>(probeBlocks_ - probeAnswered_) * pace + estimatedTime_;
  }
  updateProgress(std::move(view), std::move(label), static_cast<float>(remaining), progress);
}

double UpdaterCore::secondsAhead(std::int64_t blocks, bool writing, bool failing) const {
  // The fixed estimate is a guess for a case and link the framework has not seen; once a
  // phase has answered enough blocks over long enough, its own pace tells better. A check reads
  // what a write sent, and its pace differs: each phase is reckoned at its own.
  const double guess = std::max(
      0.0, (estimatedTime_ - 2 * FirmwareUpdater::kPauseBetweenPhases) /
               (static_cast<double>(blocks) * (1 + FirmwareUpdater::kReadBackPaceRatio) + 2));
  const auto measured = [&](const PhasePace& pace) -> std::optional<double> {
    const double elapsed = pace.lastAnswerAt - pace.startedAt;
    if (pace.answers == 0 || pace.answers * 100 < blocks ||
        elapsed < FirmwareUpdater::kPaceMeasuredAfter) {
      return std::nullopt;
    }
    return elapsed / static_cast<double>(pace.answers);
  };
  const double write = measured(writePace_).value_or(guess);
  const double read = measured(verifyPace_).value_or(write * FirmwareUpdater::kReadBackPaceRatio);
  const auto left = [&](const PhasePace& pace) {
    return static_cast<double>(std::max<std::int64_t>(0, blocks - pace.answers));
  };
  // Ahead besides the blocks: the switch and the reset (a write's time each), and the pauses
  // not passed (the one before the check, too, while writing).
  if (writing) {
    // A failing write has only its cancelled blocks left to answer.
    if (failing) return left(writePace_) * write;
    return left(writePace_) * write + static_cast<double>(blocks) * read + 2 * write +
           2 * FirmwareUpdater::kPauseBetweenPhases;
  }
  return left(verifyPace_) * read + 2 * write + FirmwareUpdater::kPauseBetweenPhases;
}

void UpdaterCore::updateStep(std::string_view message) {
  std::shared_ptr<tessaryn::platform::Label> label;
  {
    std::lock_guard lock(mutex_);
    label = progressStepLabel_;
  }
  if (!label) return;
  tessaryn::platform::DispatchQueue::main().async(
      [label = std::move(label), text = std::string(message)] { label->setText(text); });
}

void UpdaterCore::updateProgress(std::shared_ptr<tessaryn::platform::ProgressView> view,
                                 std::shared_ptr<tessaryn::platform::Label> label,
                                 float remainingSeconds, float progress) {
  if (!view || !label) return;
  // Each block's answer shows its value, in order, on the main queue. Two things keep an
  // update of thousands of blocks from waking the main thread, which also reads the case's
  // replies, once per block: a value that would change nothing a person sees (the bar by less
  // than a thousandth, the same remaining-time text) is not sent, and one main-queue block
  // carries every value that arrives while it waits to run.
  const auto& pending = pendingProgress_;
  {
    std::lock_guard lock(pending->mutex);
    if (!std::isnan(progress)) {
      const float bar = std::clamp(progress, 0.0f, 1.0f);
      // Compared by what the text would say: most blocks change nothing, and making the text
      // for each cost an allocation.
      const int thousandths = static_cast<int>(bar * 1000);
      const RemainingTime remaining = remainingTime(remainingSeconds);
      auto& last = pending->lastShown;
      if (last && last->view == view && last->label == label && last->thousandths == thousandths &&
          last->remaining == remaining) {
        return;
      }
      last = PendingProgress::Shown{view, label, thousandths, remaining};
    }
    pending->values.push_back({std::move(view), std::move(label), remainingSeconds, progress});
    if (pending->values.size() > 1) return;  // its block is on its way
  }
  tessaryn::platform::DispatchQueue::main().async([pending] {
    std::vector<PendingProgress::Value> values;
    {
      std::lock_guard lock(pending->mutex);
      values.swap(pending->values);
    }
    for (const auto& value : values) {
      value.view->setProgress(value.progress, true);
      value.label->setText(remainingTimeText(remainingTime(value.remaining)));
    }
  });
}

RemainingTime remainingTime(float seconds) {
  if (std::isnan(seconds) || seconds <= 0) return {0, 0};
  // Rounded up, so that no time left shows as none; the slack keeps a float's error in an
  // exact count of seconds from adding one.
  const auto whole = static_cast<std::int64_t>(std::ceil(static_cast<double>(seconds) - 1e-3));
  const auto minutes = whole / 60;
  if (minutes >= 1) return {minutes, 0};
  return {0, whole};
}

std::string remainingTimeText(RemainingTime remaining) {
  const auto [minutes, seconds] = remaining;
  if (minutes > 1) return "About " + std::to_string(minutes) + " minutes remaining.";
  if (minutes == 1) return "About 1 minute remaining.";
  if (seconds == 1) return "About 1 second remaining.";
  return "About " + std::to_string(seconds) + " seconds remaining.";
}

}  // namespace tessaryn::detail

// ---- The public updater's controls and counts ----

namespace tessaryn {

std::string FirmwareUpdater::remainingTimeText(float progress, float estimatedTime) {
  return detail::remainingTimeText(detail::remainingTime(estimatedTime - progress * estimatedTime));
}

std::shared_ptr<tessaryn::platform::ProgressView> FirmwareUpdater::progressView() const {
  std::lock_guard lock(core_->mutex_);
  return core_->progressView_;
}

void FirmwareUpdater::setProgressView(std::shared_ptr<tessaryn::platform::ProgressView> view) {
  std::lock_guard lock(core_->mutex_);
  core_->progressView_ = std::move(view);
}

std::shared_ptr<tessaryn::platform::Label> FirmwareUpdater::progressStepLabel() const {
  std::lock_guard lock(core_->mutex_);
  return core_->progressStepLabel_;
}

void FirmwareUpdater::setProgressStepLabel(std::shared_ptr<tessaryn::platform::Label> label) {
  std::lock_guard lock(core_->mutex_);
  core_->progressStepLabel_ = std::move(label);
}

std::shared_ptr<tessaryn::platform::Label> FirmwareUpdater::estimatedTimeLabel() const {
  std::lock_guard lock(core_->mutex_);
  return core_->estimatedTimeLabel_;
}

void FirmwareUpdater::setEstimatedTimeLabel(std::shared_ptr<tessaryn::platform::Label> label) {
  std::lock_guard lock(core_->mutex_);
  core_->estimatedTimeLabel_ = std::move(label);
}

float FirmwareUpdater::estimatedTime() const {
  std::lock_guard lock(core_->mutex_);
  return core_->estimatedTime_;
}

void FirmwareUpdater::setEstimatedTime(float seconds) {
  std::lock_guard lock(core_->mutex_);
  core_->estimatedTime_ = seconds;
}

std::int64_t FirmwareUpdater::totalIterations() const {
  std::lock_guard lock(core_->mutex_);
  return core_->totalIterations_;
}

std::int64_t FirmwareUpdater::processedCount() const {
  std::lock_guard lock(core_->mutex_);
  return core_->processedCount_;
}

}  // namespace tessaryn
