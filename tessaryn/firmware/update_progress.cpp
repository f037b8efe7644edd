// What the screen controls the updater is handed show: the step texts, the progress bar and
// the remaining-time text, all changed on the main queue, and the count of block answers they
// rest on.
#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/firmware/detail/update_run.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {
namespace {

using detail::clockSeconds;

}  // namespace

void FirmwareUpdater::countBlockAnswer(const Run& run, bool failureRecorded) {
  float progress = 0;
  std::shared_ptr<tessaryn::platform::ProgressView> view;
  std::shared_ptr<tessaryn::platform::Label> label;
  double perRequest = 0;
  std::int64_t total = 0;
  std::int64_t processed = 0;
  {
    // Counting and what showing the count needs, in one lock round per block.
    std::lock_guard lock(mutex_);
    if (!progressView_ || run.number != latestRun_) return;
    ++processedCount_;
    total = totalIterations_;
    processed = processedCount_;
    if (total != 0) progress = static_cast<float>(processed) / static_cast<float>(total);
    view = progressView_;
    label = estimatedTimeLabel_;
    // A whole update is its block answers, the switch and the reset (a request each), and the
    // two pauses. The fixed estimate is a guess for a case and link the framework has not
    // seen; once this update has answered enough blocks over long enough, its own pace tells
    // better.
    perRequest =
        std::max(0.0, (estimatedTime_ - 2 * kPauseBetweenPhases) / static_cast<double>(total + 2));
    lastBlockAnswerAt_ = clockSeconds();
    const double elapsed = lastBlockAnswerAt_ - blocksStartedAt_;
    if (processed * 100 >= total && elapsed >= kPaceMeasuredAfter) {
      perRequest = elapsed / static_cast<double>(processed);
    }
  }
  // Doubled after a failed write, so that the bar still reaches the end when the last
  // cancelled block has answered.
  if (failureRecorded) progress *= 2;
  // What is still ahead: the blocks not answered, and unless the update is failing the switch,
  // the reset and the pauses not passed (the one before the check, too, while writing).
  double remaining = static_cast<double>(total) * (1.0 - std::min(1.0f, progress)) * perRequest;
  if (!failureRecorded) {
    const int pausesAhead = processed * 2 <= total ? 2 : 1;
    remaining += 2 * perRequest + pausesAhead * kPauseBetweenPhases;
  }
  updateProgress(std::move(view), std::move(label), static_cast<float>(remaining), progress);
}

void FirmwareUpdater::updateStep(std::string_view message) {
  auto label = progressStepLabel();
  if (!label) return;
  tessaryn::platform::DispatchQueue::main().async(
      [label = std::move(label), text = std::string(message)] { label->setText(text); });
}

void FirmwareUpdater::updateProgress(std::shared_ptr<tessaryn::platform::ProgressView> view,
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

FirmwareUpdater::RemainingTime FirmwareUpdater::remainingTime(float seconds) {
  if (std::isnan(seconds) || seconds <= 0) return {0, 0};
  // Rounded up, so that no time left shows as none; the slack keeps a float's error in an
  // exact count of seconds from adding one.
  const auto whole = static_cast<std::int64_t>(std::ceil(static_cast<double>(seconds) - 1e-3));
  const auto minutes = whole / 60;
  if (minutes >= 1) return {minutes, 0};
  return {0, whole};
}

std::string FirmwareUpdater::remainingTimeText(RemainingTime remaining) {
  const auto [minutes, seconds] = remaining;
  if (minutes > 1) return "About " + std::to_string(minutes) + " minutes remaining.";
  if (minutes == 1) return "About 1 minute remaining.";
  if (seconds == 1) return "About 1 second remaining.";
  return "About " + std::to_string(seconds) + " seconds remaining.";
}

std::string FirmwareUpdater::remainingTimeText(float progress, float estimatedTime) {
  return remainingTimeText(remainingTime(estimatedTime - progress * estimatedTime));
}

std::shared_ptr<tessaryn::platform::ProgressView> FirmwareUpdater::progressView() const {
  std::lock_guard lock(mutex_);
  return progressView_;
}

void FirmwareUpdater::setProgressView(std::shared_ptr<tessaryn::platform::ProgressView> view) {
  std::lock_guard lock(mutex_);
  progressView_ = std::move(view);
}

std::shared_ptr<tessaryn::platform::Label> FirmwareUpdater::progressStepLabel() const {
  std::lock_guard lock(mutex_);
  return progressStepLabel_;
}

void FirmwareUpdater::setProgressStepLabel(std::shared_ptr<tessaryn::platform::Label> label) {
  std::lock_guard lock(mutex_);
  progressStepLabel_ = std::move(label);
}

std::shared_ptr<tessaryn::platform::Label> FirmwareUpdater::estimatedTimeLabel() const {
  std::lock_guard lock(mutex_);
  return estimatedTimeLabel_;
}

void FirmwareUpdater::setEstimatedTimeLabel(std::shared_ptr<tessaryn::platform::Label> label) {
  std::lock_guard lock(mutex_);
  estimatedTimeLabel_ = std::move(label);
}

float FirmwareUpdater::estimatedTime() const {
  std::lock_guard lock(mutex_);
  return estimatedTime_;
}

void FirmwareUpdater::setEstimatedTime(float seconds) {
  std::lock_guard lock(mutex_);
  estimatedTime_ = seconds;
}

std::int64_t FirmwareUpdater::totalIterations() const {
  std::lock_guard lock(mutex_);
  return totalIterations_;
}

std::int64_t FirmwareUpdater::processedCount() const {
  std::lock_guard lock(mutex_);
  return processedCount_;
}

}  // namespace tessaryn
