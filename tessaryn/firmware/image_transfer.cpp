// Writing an image: the erase of the target location, the write phase and the verify phase.
// Each phase queues all of its block requests at once, so the link never waits for the phone
// between blocks; a dispatch group tells when every block has answered. The first failed block
// cancels what is still queued, and the location is switched only after both phases passed.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn::detail {
namespace {

using tessaryn::platform::NSError;

constexpr std::uint8_t kPadding = 0xFF;
constexpr std::int64_t kBlockSize = FirmwareUpdater::BlockSize;

// Blocks of kBlockSize bytes needed for `length` bytes, the last one padded.
std::int64_t blockCount(std::uint64_t length) {
  return static_cast<std::int64_t>((length + kBlockSize - 1) / kBlockSize);
}

void append(Bytes& bytes, ByteSpan more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// The answers of one phase's blocks. They come one at a time from the request queue, but on
// different threads (reply, time-out, cancellation), hence the lock.
struct BlockPhase {
  // The phase's first failed block: its index from the location's start, and the request
  // path's error (none for a block read back different).
  struct Failure {
    std::int64_t block = 0;
    std::optional<NSError> error;
  };
  std::mutex mutex;
  std::optional<Failure> failure;
  std::function<void()> cancelAllOperations;

  // Records `failed` when it is the phase's first failure; true then.
  bool recordFirstFailure(Failure failed) {
    std::lock_guard lock(mutex);
    if (failure) return false;
    failure = std::move(failed);
    return true;
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return failure.has_value();
  }
  std::optional<Failure> result() {
    std::lock_guard lock(mutex);
    return failure;
  }
};

}  // namespace

std::optional<std::string> UpdaterCore::imageProblem(const FirmwareReader& reader,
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

void UpdaterCore::eraseAndWrite(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  updateStep(kStepErasing);
  eraseProgramLocation(*run, run->target, resume(run, [this, run](std::optional<NSError> error) {
    if (error) return finish(run, std::move(error));
    if (!mayContinue(run)) return;
    updateStep(kStepInstalling);
    writeFirmware(run, thenPause(run, kStepVerifying, &UpdaterCore::verify));
  }));
}

UpdaterCore::PhaseCompletion UpdaterCore::thenPause(
    const std::shared_ptr<Run>& run, std::string_view step,
    void (UpdaterCore::*next)(const std::shared_ptr<Run>&)) {
  return resume(run, [this, run, step, next](std::optional<NSError> error) {
    if (error) return finish(run, std::move(error));
    updateStep(step);
    tessaryn::platform::DispatchQueue::main().asyncAfter(
        FirmwareUpdater::kPauseBetweenPhases,
        resume(run, [this, run, next] { (this->*next)(run); }));
  });
}

void UpdaterCore::verify(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return endBlockPhases(*run);
  run->reader->resetFileHandler();
  {
    std::lock_guard lock(mutex_);
    if (run->number == latestRun_) {
      const double now = clockSeconds();
      verifyPace_ = {now, now, 0};
    }
  }
  verifyFirmware(run, thenPause(run, kStepSettingLocation, &UpdaterCore::switchToTarget));
}

void UpdaterCore::writeFirmware(const std::shared_ptr<Run>& run,
                                PhaseCompletion completionHandler) {
  const auto location = run->target;
  const auto& reader = run->reader;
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
    const double now = clockSeconds();
    writePace_ = {now, now, 0};
    verifyPace_ = {};
  }
  {
    std::lock_guard lock(pendingProgress_->mutex);
    pendingProgress_->lastShown.reset();
  }

  auto phase = std::make_shared<BlockPhase>();
  phase->cancelAllOperations = cancelAllOperations_;
  tessaryn::platform::DispatchGroup group;
  std::int64_t offset = 0;
  std::uint32_t blockAddress = address->startIndex;
  std::int64_t sent = 0;
  // A failure answered while blocks are still being queued ends the queueing, and so does the
  // end of the update (its case gone, another case's session open): what follows would fail
  // unsent anyway, or be written for nothing.
  while (reader->hasNextBytes() && !phase->failed() && mayContinue(run)) {
    auto data = reader->readData(offset, kBlockSize);
    if (!data || data->empty()) break;
    data->resize(kBlockSize, kPadding);
    Bytes payload;
    // Sized once: grown append by append, each block's payload cost three allocations.
    payload.reserve(securityHeader_->size() + sizeof blockAddress + kBlockSize);
    append(payload, *securityHeader_);
    append(payload, byteValue(blockAddress));
    append(payload, *data);

    group.enter();
    const std::int64_t block = sent++;
    // Every block answer counts and leaves the group, the updater released or not: the
    // phase's end is what goes on.
    run->router->writeMemoryAddressBlock(
        std::make_shared<VintraMessage>(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, std::move(payload)),
        [this, owner = owner_, run, phase, group, block](std::optional<NSError> error) mutable {
          const bool firstFailure =
              error && phase->recordFirstFailure({block, error}) && !run->hasEnded();
          // The rest of the image must not land on the case once one block is lost.
          if (firstFailure) phase->cancelAllOperations();
          if (const auto held = owner.lock()) {
            if (firstFailure) updateStep(kStepFailed);
            countBlockAnswer(*run, phase->failed());
          }
          group.leave();
        });
    offset += kBlockSize;
    blockAddress += static_cast<std::uint32_t>(kBlockSize);
  }

  group.notify(tessaryn::platform::DispatchQueue::main(),
               [this, owner = owner_, run, phase, sent, blocks, location,
                completion = std::move(completionHandler)] {
                 const auto failed = phase->result();
                 std::optional<NSError> failure;
                 if (failed) failure = failed->error;
                 if (!failure && sent != blocks && !run->hasEnded()) {
                   print(PrintCategory::Error,
                         "FirmwareUpdater: the image for " + locationName(location) +
                             " could not be read whole (" + std::to_string(sent) + " of " +
                             std::to_string(blocks) + " blocks)");
                   failure = makeNSError(FwUpdateErrorCode::failed);
                 }
                 if (failure) {
                   if (const auto held = owner.lock()) endBlockPhases(*run);
                 }
                 completion(std::move(failure));
               });
}

void UpdaterCore::verifyFirmware(const std::shared_ptr<Run>& run,
                                 PhaseCompletion completionHandler) {
  const auto location = run->target;
  if (!programLocationAddress(location)) {
    endBlockPhases(*run);
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  readBack(
      run, location, run->reader,
      [this, owner = owner_, run](bool firstFailure) {
        if (const auto held = owner.lock()) {
          if (firstFailure) updateStep(kStepFailed);
          countBlockAnswer(*run, false);
        }
      },
      [this, owner = owner_, run, location,
       completion = std::move(completionHandler)](ReadBack read) {
        std::optional<NSError> failure;
        // A read refused because the case's session ended says nothing of the block: the case
        // is gone.
        if (read.failedBlock) {
          failure = read.error == caseWentAwayError() ? caseWentAwayError()
                                                      : makeNSError(FwUpdateErrorCode::failed);
        } else if (!read.whole && !run->hasEnded()) {
          print(PrintCategory::Error, "FirmwareUpdater: the image for " + locationName(location) +
                                          " could not be read whole for the check (" +
                                          std::to_string(read.sent) + " of " +
                                          std::to_string(read.blocks) + " blocks)");
          failure = makeNSError(FwUpdateErrorCode::failed);
        }
        if (const auto held = owner.lock()) endBlockPhases(*run);
        completion(std::move(failure));
      });
}

void UpdaterCore::readBack(const std::shared_ptr<Run>& run, ProgramLocation location,
                           const std::shared_ptr<FirmwareReader>& reader,
                           std::function<void(bool firstFailure)> answered,
                           std::function<void(ReadBack)> done) {
  const auto address = programLocationAddress(location);
  const std::int64_t blocks = blockCount(reader->totalLength());

  auto phase = std::make_shared<BlockPhase>();
  phase->cancelAllOperations = cancelAllOperations_;
  tessaryn::platform::DispatchGroup group;
  std::int64_t offset = 0;
  std::uint32_t blockAddress = address->startIndex;
  std::int64_t sent = 0;
  while (reader->hasNextBytes() && !phase->failed() && mayContinue(run)) {
    auto expected = reader->readData(offset, kBlockSize);
    if (!expected || expected->empty()) break;
    expected->resize(kBlockSize, kPadding);
    const auto addressBytes = byteValue(blockAddress);

    group.enter();
    const std::int64_t block = sent++;
    run->router->readMemoryAddressBlock(
        std::make_shared<VintraMessage>(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK,
                                        Bytes(addressBytes.begin(), addressBytes.end())),
        [run, phase, group, block, answered, expected = std::move(*expected)](
            std::optional<Bytes> read, std::optional<NSError> error) mutable {
          // A missing payload differs too.
          const bool differs = error || !read || *read != expected;
          const bool firstFailure =
              differs && phase->recordFirstFailure({block, error}) && !run->hasEnded();
          if (firstFailure) phase->cancelAllOperations();
          if (answered) answered(firstFailure);
          group.leave();
        });
    offset += kBlockSize;
    blockAddress += static_cast<std::uint32_t>(kBlockSize);
  }

  group.notify(tessaryn::platform::DispatchQueue::main(),
               [phase, sent, blocks, done = std::move(done)] {
                 ReadBack read;
                 read.sent = sent;
                 read.blocks = blocks;
                 if (const auto failed = phase->result()) {
                   read.failedBlock = failed->block;
                   read.error = failed->error;
                 }
                 read.whole = !read.failedBlock && sent == blocks;
                 done(std::move(read));
               });
}

void UpdaterCore::endBlockPhases(const Run& run) {
  std::lock_guard lock(mutex_);
  if (run.number == latestRun_) totalIterations_ = 0;
}

}  // namespace tessaryn::detail
