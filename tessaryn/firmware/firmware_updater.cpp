// The update sequence: location query, erase, write phase, pause, verify phase, pause, set
// location, reset. Each phase queues all of its block requests at once, so the link never
// waits for the phone between blocks; a dispatch group tells when every block has answered.
#include "tessaryn/firmware/firmware_updater.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/numeric_compare.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/task_queue.h"

namespace tessaryn {
namespace {

using tessaryn::platform::NSError;

constexpr std::uint8_t kPadding = 0xFF;

// Blocks of BlockSize bytes needed for `length` bytes, the last one padded.
std::int64_t blockCount(std::uint64_t length) {
  return static_cast<std::int64_t>((length + FirmwareUpdater::BlockSize - 1) /
                                   FirmwareUpdater::BlockSize);
}

NSError cancelledError() {
  return makeNSError(ErrorCode::operationCancelled);
}

// Completes outside the call that asked, as every completion of the updater does.
// A refusal names no thread of its own: it comes on the main queue, like every answer the
// framework gives without the case.
void completeLater(std::function<void(std::optional<NSError>)> completion, NSError error) {
  detail::answerOnMain(std::move(completion), std::move(error));
}

void append(Bytes& bytes, ByteSpan more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

std::string locationName(ProgramLocation location) {
  return std::string(caseName(location));
}

}  // namespace

// The answers of one phase's blocks. They come one at a time from the request queue, but on
// different threads (reply, time-out, cancellation), hence the lock.
struct FirmwareUpdater::BlockPhase {
  std::mutex mutex;
  std::optional<NSError> failure;
  std::function<void()> cancelAllOperations;

  // Records `error` when it is the phase's first failure; true then.
  bool recordFirstFailure(const std::optional<NSError>& error) {
    if (!error) return false;
    std::lock_guard lock(mutex);
    if (failure) return false;
    failure = error;
    return true;
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return failure.has_value();
  }
  std::optional<NSError> result() {
    std::lock_guard lock(mutex);
    return failure;
  }
};

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::create(
    std::shared_ptr<tessaryn::platform::ProgressView> progressView) {
  return create(std::move(progressView), FirmwareUpdaterDependencies{});
}

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::create(
    std::shared_ptr<tessaryn::platform::ProgressView> progressView,
    FirmwareUpdaterDependencies dependencies) {
  return std::shared_ptr<FirmwareUpdater>(
      new FirmwareUpdater(std::move(progressView), std::move(dependencies)));
}

FirmwareUpdater::FirmwareUpdater(std::shared_ptr<tessaryn::platform::ProgressView> progressView,
                                 FirmwareUpdaterDependencies dependencies)
    : requester_(dependencies.requester ? std::move(dependencies.requester)
                                        : std::make_shared<HardwareCommunicator>()),
      cancelAllOperations_(dependencies.cancelAllOperations
                               ? std::move(dependencies.cancelAllOperations)
                               : [] { TessarynTaskQueue::shared()->cancelAllOperations(); }),
      firmwareUpdaterRouter_(RequesterAccess::makeShared<FirmwareUpdaterRouter>(requester_)),
      progressView_(std::move(progressView)) {
  if (dependencies.securityHeader) {
    securityHeader_ = dependencies.securityHeader;
    maskInLogs(*securityHeader_);
  } else {
    auto loaded = loadBootloaderSettings();
    if (loaded.settings) {
      securityHeader_ = loaded.settings->securityHeader;
    } else {
      settingsProblem_ = std::move(loaded.problem);
    }
  }
}

bool FirmwareUpdater::isNewFirmwareAvailable() {
  const auto connected = connectedVevezIrod();
  if (!connected) return false;
  return tessaryn::platform::compareNumerically(FirmwareReader::LatestFirmwareVersionNumber,
                                      connected->firmwareVersion()) > 0;
}

void FirmwareUpdater::getFirmwareBootloaderVersion(BootloaderVersionCompletion completionHandler) {
  firmwareUpdaterRouter_->getFirmwareBootloaderVersion(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_BTLDR_VRSN, std::nullopt),
      std::move(completionHandler));
}

void FirmwareUpdater::updateTheFirmware(FirmwareUpdateCompletion completionHandler) {
  std::optional<NSError> refusal;
  {
    std::lock_guard lock(mutex_);
    // Busy from the first request to the completion, not only while blocks are in flight: a
    // second update started during the erase would interleave its requests with this one's.
    if (running_ || totalIterations_ != 0) {
      refusal = makeNSError(FwUpdateErrorCode::alreadyRunning);
    } else if (!securityHeader_) {
      refusal = makeNSError(FwUpdateErrorCode::invalidParameter);
    } else {
      running_ = true;
    }
  }
  if (refusal) {
    if (!securityHeader_) {
      print(PrintCategory::Error,
            "FirmwareUpdater: no update without the bootloader's security "
            "header: " +
                settingsProblem_);
    }
    completeLater(std::move(completionHandler), std::move(*refusal));
    return;
  }

  updateStep(kStepGettingConfiguration);
  getProgramLocation([weak = weak_from_this(), completion = std::move(completionHandler)](
                         std::optional<ProgramLocation> location, std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return completion(cancelledError());
    self->afterLocation(location, std::move(error), completion);
  });
}

void FirmwareUpdater::afterLocation(std::optional<ProgramLocation> location,
                                    std::optional<NSError> error,
                                    FirmwareUpdateCompletion completion) {
  if (error || !location) {
    return finish(completion, error ? std::move(error)
                                    : makeNSError(HwCommunicationErrorCode::invalidResponse));
  }
  const auto target = *location == ProgramLocation::location1 ? ProgramLocation::location2
                                                              : ProgramLocation::location1;
  auto reader = std::make_shared<FirmwareReader>(target);
  if (auto problem = imageProblem(*reader, target)) {
    print(PrintCategory::Error, "FirmwareUpdater: " + *problem + "; nothing was erased.");
    return finish(completion, makeNSError(FwUpdateErrorCode::invalidParameter));
  }

  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  updateStep(kStepErasing);
  eraseProgramLocation(target, [weak, completion, reader, target](std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return completion(cancelledError());
    if (error) return self->finish(completion, std::move(error));

    self->updateStep(kStepInstalling);
    self->writeFirmware(
        target, reader, [weak, completion, reader, target](std::optional<NSError> error) {
          auto self = weak.lock();
          if (!self) return completion(cancelledError());
          if (error) return self->finish(completion, std::move(error));

          self->updateStep(kStepVerifying);
          tessaryn::platform::DispatchQueue::main().asyncAfter(kPauseBetweenPhases, [weak, completion, reader,
                                                                           target] {
            auto self = weak.lock();
            if (!self) return completion(cancelledError());
            reader->resetFileHandler();
            self->verifyFirmware(
                target, reader, [weak, completion, target](std::optional<NSError> error) {
                  auto self = weak.lock();
                  if (!self) return completion(cancelledError());
                  if (error) return self->finish(completion, std::move(error));

                  self->updateStep(kStepSettingLocation);
                  tessaryn::platform::DispatchQueue::main().asyncAfter(
                      kPauseBetweenPhases, [weak, completion, target] {
                        auto self = weak.lock();
                        if (!self) return completion(cancelledError());
                        self->setProgramLocation(
                            target, [weak, completion](std::optional<NSError> error) {
                              auto self = weak.lock();
                              if (!self) return completion(cancelledError());
                              if (error) return self->finish(completion, std::move(error));

                              self->updateStep(kStepResetting);
                              RequesterAccess::make<VevezIrodRouter>(self->requester_)
                                  .softwareReset(std::make_shared<VintraMessage>(
                                                     OPCode::OPC_RESET_CASE, std::nullopt),
                                                 [weak, completion](std::optional<NSError> error) {
                                                   auto self = weak.lock();
                                                   if (!self) return completion(cancelledError());
                                                   self->finish(completion, std::move(error));
                                                 });
                            });
                      });
                });
          });
        });
  });
}

std::optional<std::string> FirmwareUpdater::imageProblem(const FirmwareReader& reader,
                                                         ProgramLocation target) const {
  const auto address = programLocationAddress(target);
  if (!address) return "no flash range for " + locationName(target);
  if (!reader.hasImage()) {
    return "no firmware image for " + locationName(target) +
           " (no case connected, a board type without image, or a missing resource)";
  }
  if (reader.totalLength() == 0)
    return "the firmware image for " + locationName(target) + " is empty";
  if (reader.totalLength() > address->size()) {
    return "the firmware image for " + locationName(target) + " holds " +
           std::to_string(reader.totalLength()) + " bytes, more than the " +
           std::to_string(address->size()) + " of the location";
  }
  return std::nullopt;
}

void FirmwareUpdater::finish(const FirmwareUpdateCompletion& completion,
                             std::optional<NSError> error) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  if (error) {
    print(PrintCategory::Error, "FirmwareUpdater: update failed: " + error->localizedDescription);
  } else {
    print(PrintCategory::HwCommunication, "FirmwareUpdater: update complete");
  }
  completion(std::move(error));
}

void FirmwareUpdater::getProgramLocation(ProgramLocationCompletion completionHandler) {
  firmwareUpdaterRouter_->getProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_PRGRM_LOCTN, std::nullopt),
      std::move(completionHandler));
}

Bytes FirmwareUpdater::locationPayload(ProgramLocation location) const {
  Bytes payload(securityHeader_->begin(), securityHeader_->end());
  payload.push_back(rawValue(location));
  return payload;
}

void FirmwareUpdater::setProgramLocation(ProgramLocation location,
                                         BootloaderCommandCompletion completionHandler) {
  if (!programLocationAddress(location) || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  firmwareUpdaterRouter_->setProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_SET_PRGRM_LOCTN, locationPayload(location)),
      std::move(completionHandler));
}

void FirmwareUpdater::eraseProgramLocation(ProgramLocation location,
                                           BootloaderCommandCompletion completionHandler) {
  if (!programLocationAddress(location) || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  firmwareUpdaterRouter_->eraseProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_ERASE_PRGRM_LOCTN, locationPayload(location),
                                      kEraseTimeout),
      std::move(completionHandler));
}

void FirmwareUpdater::writeFirmware(ProgramLocation location,
                                    const std::shared_ptr<FirmwareReader>& reader,
                                    PhaseCompletion completionHandler) {
  const auto address = programLocationAddress(location);
  if (!address || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  const std::int64_t blocks = blockCount(reader->totalLength());
  {
    std::lock_guard lock(mutex_);
    totalIterations_ = 2 * blocks;
    processedCount_ = 0;
  }
  {
    std::lock_guard lock(pendingProgress_->mutex);
    pendingProgress_->lastShown.reset();
  }

  auto phase = std::make_shared<BlockPhase>();
  phase->cancelAllOperations = cancelAllOperations_;
  tessaryn::platform::DispatchGroup group;
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  std::int64_t offset = 0;
  std::uint32_t blockAddress = address->startIndex;
  std::int64_t sent = 0;
  // A failure answered while blocks are still being queued ends the queueing: what follows
  // would be cancelled anyway, or written for nothing.
  while (reader->hasNextBytes() && !phase->failed()) {
    auto data = reader->readData(offset, BlockSize);
    if (!data || data->empty()) break;
    data->resize(BlockSize, kPadding);
    Bytes payload;
    // Sized once: grown append by append, each block's payload cost three allocations.
    payload.reserve(securityHeader_->size() + sizeof blockAddress + BlockSize);
    append(payload, *securityHeader_);
    append(payload, byteValue(blockAddress));
    append(payload, *data);

    group.enter();
    ++sent;
    firmwareUpdaterRouter_->writeMemoryAddressBlock(
        std::make_shared<VintraMessage>(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, std::move(payload)),
        [weak, phase, group](std::optional<NSError> error) mutable {
          const bool firstFailure = phase->recordFirstFailure(error);
          // The rest of the image must not land on the case once one block is lost.
          if (firstFailure) phase->cancelAllOperations();
          if (auto self = weak.lock()) {
            if (firstFailure) self->updateStep(kStepFailed);
            self->countBlockAnswer(phase->failed());
          }
          group.leave();
        });
    offset += BlockSize;
    blockAddress += static_cast<std::uint32_t>(BlockSize);
  }

  group.notify(tessaryn::platform::DispatchQueue::main(), [weak, phase, sent, blocks, location,
                                                 completion = std::move(completionHandler)] {
    auto failure = phase->result();
    if (!failure && sent != blocks) {
      print(PrintCategory::Error, "FirmwareUpdater: the image for " + locationName(location) +
                                      " could not be read whole (" + std::to_string(sent) + " of " +
                                      std::to_string(blocks) + " blocks)");
      failure = makeNSError(FwUpdateErrorCode::failed);
    }
    if (failure) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->totalIterations_ = 0;
      }
    }
    completion(std::move(failure));
  });
}

void FirmwareUpdater::verifyFirmware(ProgramLocation location,
                                     const std::shared_ptr<FirmwareReader>& reader,
                                     PhaseCompletion completionHandler) {
  const auto address = programLocationAddress(location);
  if (!address) {
    {
      std::lock_guard lock(mutex_);
      totalIterations_ = 0;
    }
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  const std::int64_t blocks = blockCount(reader->totalLength());

  auto phase = std::make_shared<BlockPhase>();
  phase->cancelAllOperations = cancelAllOperations_;
  tessaryn::platform::DispatchGroup group;
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  std::int64_t offset = 0;
  std::uint32_t blockAddress = address->startIndex;
  std::int64_t sent = 0;
  while (reader->hasNextBytes() && !phase->failed()) {
    auto expected = reader->readData(offset, BlockSize);
    if (!expected || expected->empty()) break;
    expected->resize(BlockSize, kPadding);
    const auto addressBytes = byteValue(blockAddress);

    group.enter();
    ++sent;
    firmwareUpdaterRouter_->readMemoryAddressBlock(
        std::make_shared<VintraMessage>(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK,
                                        Bytes(addressBytes.begin(), addressBytes.end())),
        [weak, phase, group, expected = std::move(*expected)](
            std::optional<Bytes> block, std::optional<NSError> error) mutable {
          // A missing payload differs too.
          const bool differs = error || !block || *block != expected;
          const bool firstFailure =
              differs && phase->recordFirstFailure(makeNSError(FwUpdateErrorCode::failed));
          if (firstFailure) phase->cancelAllOperations();
          if (auto self = weak.lock()) {
            if (firstFailure) self->updateStep(kStepFailed);
            self->countBlockAnswer(false);
          }
          group.leave();
        });
    offset += BlockSize;
    blockAddress += static_cast<std::uint32_t>(BlockSize);
  }

  group.notify(tessaryn::platform::DispatchQueue::main(),
               [weak, phase, sent, blocks, location, completion = std::move(completionHandler)] {
                 auto failure = phase->result();
                 if (!failure && sent != blocks) {
                   print(PrintCategory::Error,
                         "FirmwareUpdater: the image for " + locationName(location) +
                             " could not be read whole for the check (" + std::to_string(sent) +
                             " of " + std::to_string(blocks) + " blocks)");
                   failure = makeNSError(FwUpdateErrorCode::failed);
                 }
                 if (auto self = weak.lock()) {
                   std::lock_guard lock(self->mutex_);
                   self->totalIterations_ = 0;
                 }
                 completion(std::move(failure));
               });
}

void FirmwareUpdater::countBlockAnswer(bool failureRecorded) {
  float progress = 0;
  std::shared_ptr<tessaryn::platform::ProgressView> view;
  std::shared_ptr<tessaryn::platform::Label> label;
  float estimate = 0;
  {
    // Counting and what showing the count needs, in one lock round per block.
    std::lock_guard lock(mutex_);
    if (!progressView_) return;
    ++processedCount_;
    if (totalIterations_ != 0) {
      progress = static_cast<float>(processedCount_) / static_cast<float>(totalIterations_);
    }
    view = progressView_;
    label = estimatedTimeLabel_;
    estimate = estimatedTime_;
  }
  // Doubled after a failed write, so that the bar still reaches the end when the last
  // cancelled block has answered.
  if (failureRecorded) progress *= 2;
  updateProgress(std::move(view), std::move(label), estimate, progress);
}

void FirmwareUpdater::updateStep(std::string_view message) {
  auto label = progressStepLabel();
  if (!label) return;
  tessaryn::platform::DispatchQueue::main().async(
      [label = std::move(label), text = std::string(message)] { label->setText(text); });
}

void FirmwareUpdater::updateProgress(std::shared_ptr<tessaryn::platform::ProgressView> view,
                                     std::shared_ptr<tessaryn::platform::Label> label,
                                     float estimate, float progress) {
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
      const RemainingTime remaining = remainingTime(bar, estimate);
      auto& last = pending->lastShown;
      if (last && last->view == view && last->label == label &&
          last->thousandths == thousandths && last->remaining == remaining) {
        return;
      }
      last = PendingProgress::Shown{view, label, thousandths, remaining};
    }
    pending->values.push_back({std::move(view), std::move(label), estimate, progress});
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
      value.label->setText(remainingTimeText(value.view->progress(), value.estimate));
    }
  });
}

FirmwareUpdater::RemainingTime FirmwareUpdater::remainingTime(float progress,
                                                              float estimatedTime) {
  const float remaining = estimatedTime - progress * estimatedTime;
  const auto whole = static_cast<std::int64_t>(remaining);
  const auto minutes = whole / 60;
  if (minutes >= 1) return {minutes, 0};
  return {0, whole % 60};
}

std::string FirmwareUpdater::remainingTimeText(float progress, float estimatedTime) {
  const auto [minutes, seconds] = remainingTime(progress, estimatedTime);
  if (minutes > 1) return "About " + std::to_string(minutes) + " minutes remaining.";
  if (minutes == 1) return "About 1 minute remaining.";
  return "About " + std::to_string(seconds) + " seconds remaining.";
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
