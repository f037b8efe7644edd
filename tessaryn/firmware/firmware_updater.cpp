// The update sequence: location query, the case pointed at the location it runs, erase, write
// phase, pause, verify phase, pause, set location, reset (and, when the reset fails, the case
// pointed back), then the wait for the case to come back and the check of what it runs (a case
// not running the new image is pointed back and reset again). Each phase queues all of its
// block requests at once, so the link never waits for the phone between blocks; a dispatch
// group tells when every block has answered. One run object per update carries its completion,
// called once, and the case it belongs to.
#include "tessaryn/firmware/firmware_updater.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/database/case_firmware_records.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/numeric_compare.h"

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

NSError caseWentAwayError() {
  return makeNSError(HwCommunicationErrorCode::caseNotConnected);
}

// A reset that ended with this error may still have reached the case: the case does not answer
// once it restarts.
bool mayHaveReset(const NSError& error) {
  return error == caseWentAwayError() || error == makeNSError(ErrorCode::requestTimeout) ||
         error == makeNSError(ErrorCode::operationCancelled);
}

double clockSeconds() {
  return tessaryn::platform::toSeconds(tessaryn::platform::Clock::current().uptime());
}

// The connection ID of the accessory the framework's session is open to.
std::optional<std::uint64_t> sharedSessionCase() {
  const auto& controller = TSEASessionController::shared();
  if (!controller->session()) return std::nullopt;
  const auto accessory = controller->accessory();
  if (!accessory) return std::nullopt;
  return accessory->eaAccessory.connectionID;
}

// The identity of the case the framework's session is open to, once its details were read.
std::optional<CaseIdentity> sharedCaseIdentity() {
  const auto& controller = TSEASessionController::shared();
  if (!controller->session()) return std::nullopt;
  const auto accessory = controller->accessory();
  if (!accessory) return std::nullopt;
  const auto details = connectedVevezIrod();
  if (!details || details->serialNumber().empty()) return std::nullopt;
  return CaseIdentity{accessory->eaAccessory.serialNumber, details->serialNumber()};
}

std::optional<std::uint8_t> rawLocation(std::optional<ProgramLocation> location) {
  if (!location) return std::nullopt;
  return rawValue(*location);
}

std::optional<ProgramLocation> storedLocation(std::optional<std::uint8_t> raw) {
  if (!raw) return std::nullopt;
  const auto location = programLocation(*raw);
  if (!programLocationAddress(location)) return std::nullopt;
  return location;
}

std::optional<CaseImages> storedCaseImages(const CaseIdentity& identity) {
  const auto record =
      CaseFirmwareRecords::load(identity.accessorySerialNumber, identity.serialNumber);
  if (!record) return std::nullopt;
  return CaseImages{storedLocation(record->lastStarted), storedLocation(record->pointedAt)};
}

bool storeCaseImages(const CaseIdentity& identity, const CaseImages& images) {
  return CaseFirmwareRecords::save(
      identity.accessorySerialNumber, identity.serialNumber,
      CaseFirmwareRecord{rawLocation(images.lastStarted), rawLocation(images.pointedAt)});
}

std::string describe(const CaseIdentity& identity) {
  return identity.serialNumber + " (accessory " + identity.accessorySerialNumber + ")";
}

}  // namespace

struct FirmwareUpdater::CaseNeeds {
  std::function<std::optional<CaseIdentity>()> identity;
  std::function<std::optional<CaseImages>(const CaseIdentity&)> load;
  std::function<bool(const CaseIdentity&, const CaseImages&)> save;
  std::function<void(std::optional<std::string>)> awaitCase;
};

// One update, from its first request to its completion.
struct FirmwareUpdater::Run {
  std::uint64_t number = 0;
  FirmwareUpdateCompletion completion;
  // The case the update belongs to; none when no session was known at the start (the request
  // path then answers for itself). A restart moves it to the case's new connection; guarded by
  // `mutex` from then on (connection()).
  std::optional<std::uint64_t> caseConnection;
  // The request path bound to the case connection open at the start, and the router over it:
  // once that connection ends, every request of the update ends unsent.
  std::shared_ptr<HardwareRequester> requester;
  std::shared_ptr<FirmwareUpdaterRouter> router;
  ProgramLocation running = ProgramLocation::unknown;
  ProgramLocation target = ProgramLocation::unknown;
  std::shared_ptr<FirmwareReader> reader;
  // Who the case is; none when it was not known at the start (a new connection then counts as
  // the case back).
  std::optional<CaseIdentity> identity;
  // Tells the connection manager which case the update waits for; none once it waits no more.
  std::function<void(std::optional<std::string>)> awaitCase;

  tessaryn::platform::NotificationCenter* center = nullptr;
  tessaryn::platform::NotificationCenter::Token disconnectToken = 0;
  tessaryn::platform::NotificationCenter::Token connectedToken = 0;

  std::mutex mutex;
  bool ended = false;
  // The reset has been asked for: the case going away now is the reset taking effect.
  bool resetAsked = false;
  // Waiting for the case to come back after its reset (the wait's number, for its time-out).
  bool awaitingRestart = false;
  std::uint64_t restartWait = 0;
  // The session the reset was asked on has ended (the case went, or its link dropped): the
  // next announcement of the case is the case back, even under the same connection.
  bool resetSessionEnded = false;
  // The connection the reset was asked on; a case back under it never restarted. Asked once
  // more then.
  std::optional<std::uint64_t> connectionAtReset;
  bool resetAskedAgain = false;
  // The connection manager was told to wait for the case.
  bool caseAwaited = false;
  // What runs after the restart is being checked; the case is being pointed back at the
  // image it ran before, and reset.
  bool checkingRestart = false;
  bool returningBack = false;

  std::optional<std::uint64_t> connection() {
    std::lock_guard lock(mutex);
    return caseConnection;
  }

  // Claims the one completion: true for the first caller.
  bool claimEnd() {
    tessaryn::platform::NotificationCenter::Token token = 0;
    tessaryn::platform::NotificationCenter::Token connected = 0;
    bool awaited = false;
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      ended = true;
      token = std::exchange(disconnectToken, 0);
      connected = std::exchange(connectedToken, 0);
      awaited = std::exchange(caseAwaited, false);
    }
    if (token != 0) center->removeObserver(token);
    if (connected != 0) center->removeObserver(connected);
    if (awaited && awaitCase) awaitCase(std::nullopt);
    return true;
  }
  bool hasEnded() {
    std::lock_guard lock(mutex);
    return ended;
  }
  // Ends the update with `error` without the updater (it was released).
  void abandon() {
    if (claimEnd()) completion(cancelledError());
  }
};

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
      caseConnection_(dependencies.caseConnection ? std::move(dependencies.caseConnection)
                                                  : sharedSessionCase),
      caseNeeds_(std::make_shared<const CaseNeeds>(CaseNeeds{
          dependencies.caseIdentity ? std::move(dependencies.caseIdentity) : sharedCaseIdentity,
          dependencies.loadCaseImages ? std::move(dependencies.loadCaseImages)
                                      : storedCaseImages,
          dependencies.saveCaseImages ? std::move(dependencies.saveCaseImages)
                                      : storeCaseImages,
          dependencies.awaitCase ? std::move(dependencies.awaitCase)
                                 : [](std::optional<std::string> serialNumber) {
                                     TSEASessionController::shared()->setAwaitedAccessory(
                                         std::move(serialNumber));
                                   }})),
      notificationCenter_(dependencies.notificationCenter
                              ? *dependencies.notificationCenter
                              : tessaryn::platform::NotificationCenter::defaultCenter()),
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
  auto run = std::make_shared<Run>();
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
      run->number = ++latestRun_;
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

  run->completion = std::move(completionHandler);
  run->caseConnection = caseConnection_();
  run->requester = requester_->boundToCurrentConnection();
  if (!run->requester) run->requester = requester_;
  run->router = RequesterAccess::makeShared<FirmwareUpdaterRouter>(run->requester);
  run->center = &notificationCenter_;
  run->identity = caseNeeds_->identity();
  run->awaitCase = caseNeeds_->awaitCase;
  {
    const std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
    const std::weak_ptr<Run> weakRun = run;
    const auto token = notificationCenter_.addObserver(
        NotificationName::AccessoryConnected,
        [weak, weakRun](const tessaryn::platform::Notification&) {
          auto run = weakRun.lock();
          if (!run) return;
          if (auto self = weak.lock()) self->caseAnnounced(run);
        });
    std::lock_guard lock(run->mutex);
    run->connectedToken = token;
  }
  if (run->caseConnection) {
    const std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
    const std::weak_ptr<Run> weakRun = run;
    const auto token = notificationCenter_.addObserver(
        tessaryn::platform::EAAccessoryDidDisconnectNotification,
        [weak, weakRun](const tessaryn::platform::Notification& notification) {
          auto run = weakRun.lock();
          if (!run || !notification.userInfo) return;
          const auto found = notification.userInfo->find(tessaryn::platform::EAAccessoryKey);
          if (found == notification.userInfo->end()) return;
          const auto* accessory = std::any_cast<tessaryn::platform::EAAccessory>(&found->second);
          if (!accessory || accessory->connectionID != run->connection()) return;
          if (auto self = weak.lock()) return self->caseWentAway(run);
          run->abandon();
        });
    std::lock_guard lock(run->mutex);
    run->disconnectToken = token;
  }

  updateStep(kStepGettingConfiguration);
  getProgramLocation(*run->router,
                     [weak = weak_from_this(), run](std::optional<ProgramLocation> location,
                                                    std::optional<NSError> error) {
                       auto self = weak.lock();
                       if (!self) return run->abandon();
                       self->afterLocation(run, location, std::move(error));
                     });
}

void FirmwareUpdater::caseWentAway(const std::shared_ptr<Run>& run) {
  bool resetAsked = false;
  bool awaiting = false;
  bool checking = false;
  {
    std::lock_guard lock(run->mutex);
    resetAsked = run->resetAsked;
    awaiting = run->awaitingRestart;
    checking = run->checkingRestart;
    if (resetAsked && !checking) run->resetSessionEnded = true;
  }
  if (resetAsked && !checking) {
    // The connection the case had before its restart going away.
    if (awaiting) return;
    print(PrintCategory::HwCommunication, "FirmwareUpdater: the case restarts");
    return awaitRestart(run);
  }
  print(PrintCategory::Error, "FirmwareUpdater: the case went away during the update");
  // What is still queued for it ends with its session, unsent.
  finish(run, caseWentAwayError());
}

bool FirmwareUpdater::mayContinue(const std::shared_ptr<Run>& run) {
  if (run->hasEnded()) return false;
  const auto connection = run->connection();
  if (connection && caseConnection_() != connection) {
    print(PrintCategory::Error,
          "FirmwareUpdater: another case is connected now; nothing more is sent");
    finish(run, caseWentAwayError());
    return false;
  }
  return true;
}

void FirmwareUpdater::afterLocation(const std::shared_ptr<Run>& run,
                                    std::optional<ProgramLocation> location,
                                    std::optional<NSError> error) {
  if (error || !location) {
    return finish(
        run, error ? std::move(error) : makeNSError(HwCommunicationErrorCode::invalidResponse));
  }
  run->running = *location;
  std::optional<ProgramLocation> lastWhole;
  {
    std::lock_guard lock(mutex_);
    if (programLocationAddress(*location)) lastWholeImage_ = *location;
    lastWhole = lastWholeImage_;
  }
  // A case in its bootloader runs no image to tell which location holds a whole one; the one it
  // last started does, as the store (or, without its identity, this updater) knows it.
  if (!programLocationAddress(*location) && run->identity) {
    if (const auto kept = caseNeeds_->load(*run->identity); kept && kept->lastStarted) {
      lastWhole = kept->lastStarted;
    }
  }
  const auto keep = programLocationAddress(*location) ? *location : lastWhole;
  run->target =
      keep == ProgramLocation::location1 ? ProgramLocation::location2 : ProgramLocation::location1;
  if (keep && keep != *location) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: the case sits in its bootloader; it is pointed back at " +
              locationName(*keep) + ", which holds the image it last started, and " +
              locationName(run->target) + " is written");
    // Pointed back first, and pointed back again should the new image not start.
    run->running = *keep;
  }
  run->reader = std::make_shared<FirmwareReader>(run->target);
  if (auto problem = imageProblem(*run->reader, run->target)) {
    print(PrintCategory::Error, "FirmwareUpdater: " + *problem + "; nothing was erased.");
    return finish(run, makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  if (!mayContinue(run)) return;
  // Known before anything is erased, by this process and any later one: the location that
  // holds the image the case last started is never the one written.
  if (keep && !keepCaseImages(run, keep, keep)) {
    print(PrintCategory::Error,
          "FirmwareUpdater: the store could not keep which image the case last started; "
          "nothing was erased.");
    return finish(run, makeNSError(FwUpdateErrorCode::failed));
  }
  if (!programLocationAddress(run->running)) return eraseAndWrite(run);

  // The bootloader may have been left pointing at the location about to be erased (an update
  // that ended between its switch and its reset): a reset during the erase or the write would
  // start a half-written image. So the case is first pointed at the image it runs.
  setProgramLocation(*run->router, run->running,
                     [weak = weak_from_this(), run](std::optional<NSError> error) {
                       auto self = weak.lock();
                       if (!self) return run->abandon();
                       if (error) return self->finish(run, std::move(error));
                       self->eraseAndWrite(run);
                     });
}

void FirmwareUpdater::eraseAndWrite(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  updateStep(kStepErasing);
  eraseProgramLocation(*run->router, run->target, [weak, run](std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    if (error) return self->finish(run, std::move(error));
    if (!self->mayContinue(run)) return;

    self->updateStep(kStepInstalling);
    self->writeFirmware(run, self->thenPause(run, kStepVerifying, &FirmwareUpdater::verify));
  });
}

FirmwareUpdater::PhaseCompletion FirmwareUpdater::thenPause(
    const std::shared_ptr<Run>& run, std::string_view step,
    void (FirmwareUpdater::*next)(const std::shared_ptr<Run>&)) {
  return [weak = weak_from_this(), run, step, next](std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    if (error) return self->finish(run, std::move(error));
    if (run->hasEnded()) return;

    self->updateStep(step);
    tessaryn::platform::DispatchQueue::main().asyncAfter(kPauseBetweenPhases, [weak, run, next] {
      auto self = weak.lock();
      if (!self) return run->abandon();
      ((*self).*next)(run);
    });
  };
}

void FirmwareUpdater::verify(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return endBlockPhases(*run);
  run->reader->resetFileHandler();
  {
    // The pause is no part of the blocks' pace.
    std::lock_guard lock(mutex_);
    if (run->number == latestRun_) blocksStartedAt_ += clockSeconds() - lastBlockAnswerAt_;
  }
  verifyFirmware(run, thenPause(run, kStepSettingLocation, &FirmwareUpdater::switchToTarget));
}

void FirmwareUpdater::switchToTarget(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  if (programLocationAddress(run->running) &&
      !keepCaseImages(run, run->running, run->target)) {
    print(PrintCategory::Error, "FirmwareUpdater: the store could not keep the switch to " +
                                    locationName(run->target));
  }
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  setProgramLocation(*run->router, run->target, [weak, run](std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    // The switch may have reached the case before its answer was lost.
    if (error) return self->rollBack(run, std::move(*error));
    if (!self->mayContinue(run)) return;

    self->updateStep(kStepResetting);
    {
      std::lock_guard lock(run->mutex);
      run->resetAsked = true;
      run->connectionAtReset = run->caseConnection;
    }
    self->sendReset(run);
  });
}

void FirmwareUpdater::sendReset(const std::shared_ptr<Run>& run) {
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  RequesterAccess::make<VevezIrodRouter>(run->requester)
      .softwareReset(std::make_shared<VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
                     [weak, run](std::optional<NSError> error) {
                         auto self = weak.lock();
                         if (!self) return run->abandon();
                         // Without an answer the reset may well have taken: the case then goes
                         // away, and what it runs when it comes back decides.
                         if (error && !mayHaveReset(*error)) {
                           return self->rollBack(run, std::move(*error));
                         }
                         if (error && *error == caseWentAwayError()) {
                           // The link dropped under the reset: the case comes back over a new
                           // session, maybe under the same connection.
                           std::lock_guard lock(run->mutex);
                           run->resetSessionEnded = true;
                         }
                         self->awaitRestart(run);
                       });
}

void FirmwareUpdater::awaitRestart(const std::shared_ptr<Run>& run) {
  std::uint64_t wait = 0;
  bool tell = false;
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || run->awaitingRestart || run->checkingRestart) return;
    run->awaitingRestart = true;
    wait = ++run->restartWait;
    tell = run->identity && !run->caseAwaited;
    if (tell) run->caseAwaited = true;
  }
  // The connection manager connects this case again as soon as it is listed, even when it
  // connected another one while this one restarted.
  if (tell) run->awaitCase(run->identity->accessorySerialNumber);
  tessaryn::platform::DispatchQueue::main().asyncAfter(kRestartTimeout,
                                                       [weak = weak_from_this(), run, wait] {
                                                         auto self = weak.lock();
                                                         if (!self) return run->abandon();
                                                         self->restartTimedOut(run, wait);
                                                       });
}

bool FirmwareUpdater::isRunsCase(const std::shared_ptr<Run>& run) const {
  if (run->identity) return caseNeeds_->identity() == run->identity;
  const auto now = caseConnection_();
  return now && now != run->connection();
}

void FirmwareUpdater::caseAnnounced(const std::shared_ptr<Run>& run) {
  bool sameConnectionCounts = false;
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || !run->resetAsked || run->checkingRestart) return;
    sameConnectionCounts = run->resetSessionEnded;
  }
  if (!isRunsCase(run)) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: another case was connected while the update waits for its own; "
          "nothing is sent to it");
    return;
  }
  // The case announced over the session its reset was asked on (the host app made active
  // again, say) has not restarted yet.
  if (!sameConnectionCounts && caseConnection_() == run->connection()) return;
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case is back" +
            (run->identity ? ": " + describe(*run->identity) : std::string()));
  caseBack(run);
}

void FirmwareUpdater::caseBack(const std::shared_ptr<Run>& run) {
  bool returning = false;
  {
    std::lock_guard lock(run->mutex);
    run->caseConnection = caseConnection_();
    run->checkingRestart = true;
    run->awaitingRestart = false;
    returning = run->returningBack;
  }
  // The requests of the old connection ended with it: what follows belongs to the case's
  // session open now.
  if (auto bound = requester_->boundToCurrentConnection()) {
    run->requester = std::move(bound);
    run->router = RequesterAccess::makeShared<FirmwareUpdaterRouter>(run->requester);
  }
  if (returning) return checkReturned(run);
  checkWhatRuns(run);
}

void FirmwareUpdater::restartTimedOut(const std::shared_ptr<Run>& run, std::uint64_t wait) {
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || !run->awaitingRestart || run->restartWait != wait) return;
  }
  // Still under the old connection (a reset that never restarted it): what runs now decides.
  const auto now = caseConnection_();
  if (now && now == run->connection() &&
      (!run->identity || caseNeeds_->identity() == run->identity)) {
    return caseBack(run);
  }
  print(PrintCategory::Error, "FirmwareUpdater: the case did not come back within " +
                                  std::to_string(static_cast<int>(kRestartTimeout)) +
                                  " s of its reset");
  finish(run, caseWentAwayError());
}

NSError FirmwareUpdater::notStartedError(ProgramLocation runs) {
  if (programLocationAddress(runs)) return makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart);
  return makeNSError(FwUpdateErrorCode::caseInBootloader);
}

bool FirmwareUpdater::keepCaseImages(const std::shared_ptr<Run>& run,
                                     std::optional<ProgramLocation> lastStarted,
                                     std::optional<ProgramLocation> pointedAt) {
  // A case whose identity is unknown cannot be found again; this updater's memory serves.
  if (!run->identity) return true;
  return caseNeeds_->save(*run->identity, CaseImages{lastStarted, pointedAt});
}

void FirmwareUpdater::checkWhatRuns(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  getProgramLocation(*run->router, [weak = weak_from_this(), run](
                                       std::optional<ProgramLocation> location,
                                       std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    if (!self->mayContinue(run)) return;
    if (!error && location == run->target) {
      print(PrintCategory::HwCommunication,
            "FirmwareUpdater: the case runs the new firmware from " + locationName(run->target));
      {
        std::lock_guard lock(self->mutex_);
        self->lastWholeImage_ = run->target;
      }
      if (!self->keepCaseImages(run, run->target, run->target)) {
        print(PrintCategory::Error,
              "FirmwareUpdater: the store could not keep the image the case now starts");
      }
      return self->finish(run, std::nullopt);
    }
    const auto runs = error ? ProgramLocation::unknown : location.value_or(ProgramLocation::unknown);
    bool askAgain = false;
    {
      std::lock_guard lock(run->mutex);
      // Back under the connection the reset was asked on, on its old image: the link dropped
      // before the case took the reset, and it is still pointed at the new image.
      askAgain = runs == run->running && run->connectionAtReset &&
                 run->caseConnection == run->connectionAtReset && !run->resetAskedAgain;
      if (askAgain) {
        run->resetAskedAgain = true;
        run->checkingRestart = false;
        run->resetSessionEnded = false;
      }
    }
    if (askAgain) {
      print(PrintCategory::HwCommunication,
            "FirmwareUpdater: the case did not take the reset before its link dropped; it is "
            "asked again");
      return self->sendReset(run);
    }
    print(PrintCategory::Error,
          "FirmwareUpdater: the new firmware did not start; the case runs " +
              (error ? "(unknown: " + error->localizedDescription + ")" : locationName(runs)));
    self->returnToPrevious(run, runs);
  });
}

void FirmwareUpdater::returnToPrevious(const std::shared_ptr<Run>& run, ProgramLocation foundIn) {
  // A case that ran its bootloader before the update, and was never seen run an image, has no
  // whole image to go back to.
  if (!programLocationAddress(run->running)) {
    print(PrintCategory::Error,
          "FirmwareUpdater: the case runs " + locationName(foundIn) +
              " and no image it started is known; a whole image will bring it back");
    return finish(run, notStartedError(foundIn));
  }
  updateStep(kStepFailed);
  pointBack(run, [run, foundIn](FirmwareUpdater& self, bool pointed) {
    if (!pointed) {
      print(PrintCategory::Error, "FirmwareUpdater: the case was left running " +
                                      locationName(foundIn));
      return self.finish(run, notStartedError(foundIn));
    }
    if (!self.mayContinue(run)) return;
    {
      std::lock_guard lock(run->mutex);
      run->returningBack = true;
      run->checkingRestart = false;
      run->resetSessionEnded = false;
    }
    RequesterAccess::make<VevezIrodRouter>(run->requester)
        .softwareReset(
            std::make_shared<VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
            [weak = self.weak_from_this(), run, foundIn](std::optional<NSError> error) {
              auto self = weak.lock();
              if (!self) return run->abandon();
              if (error && !mayHaveReset(*error)) {
                print(PrintCategory::Error, "FirmwareUpdater: the case could not be reset to " +
                                                locationName(run->running) + ": " +
                                                error->localizedDescription);
                return self->finish(run, notStartedError(foundIn));
              }
              if (error && *error == caseWentAwayError()) {
                std::lock_guard lock(run->mutex);
                run->resetSessionEnded = true;
              }
              self->awaitRestart(run);
            });
  });
}

void FirmwareUpdater::checkReturned(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  getProgramLocation(*run->router, [weak = weak_from_this(), run](
                                       std::optional<ProgramLocation> location,
                                       std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    if (!self->mayContinue(run)) return;
    if (error) return self->finish(run, std::move(error));
    const auto runs = location.value_or(ProgramLocation::unknown);
    print(runs == run->running ? PrintCategory::HwCommunication : PrintCategory::Error,
          "FirmwareUpdater: pointed back and reset, the case runs " + locationName(runs));
    self->finish(run, notStartedError(runs));
  });
}

void FirmwareUpdater::pointBack(const std::shared_ptr<Run>& run,
                                std::function<void(FirmwareUpdater& self, bool pointed)> then) {
  setProgramLocation(
      *run->router, run->running,
      [weak = weak_from_this(), run, then = std::move(then)](std::optional<NSError> failed) {
        auto self = weak.lock();
        if (!self) return run->abandon();
        if (failed) {
          print(PrintCategory::Error, "FirmwareUpdater: the case could not be pointed back at " +
                                          locationName(run->running) + ": " +
                                          failed->localizedDescription);
        } else if (!self->keepCaseImages(run, run->running, run->running)) {
          print(PrintCategory::Error, "FirmwareUpdater: the store could not keep the point-back");
        }
        then(*self, !failed);
      });
}

void FirmwareUpdater::rollBack(const std::shared_ptr<Run>& run, NSError error) {
  {
    std::lock_guard lock(run->mutex);
    run->resetAsked = false;
  }
  // A case that runs its bootloader has no whole image to be pointed back at.
  if (!programLocationAddress(run->running) || !mayContinue(run)) {
    return finish(run, std::move(error));
  }
  updateStep(kStepFailed);
  pointBack(run, [run, error = std::move(error)](FirmwareUpdater& self, bool) mutable {
    self.finish(run, std::move(error));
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

void FirmwareUpdater::finish(const std::shared_ptr<Run>& run, std::optional<NSError> error) {
  if (!run->claimEnd()) return;
  {
    std::lock_guard lock(mutex_);
    if (run->number == latestRun_) {
      running_ = false;
      // Ended while its blocks were out (the case went away): the next update may start.
      totalIterations_ = 0;
    }
  }
  if (error) {
    print(PrintCategory::Error, "FirmwareUpdater: update failed: " + error->localizedDescription);
  } else {
    print(PrintCategory::HwCommunication, "FirmwareUpdater: update complete");
  }
  run->completion(std::move(error));
}

void FirmwareUpdater::getProgramLocation(FirmwareUpdaterRouter& router,
                                         ProgramLocationCompletion completionHandler) {
  router.getProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_PRGRM_LOCTN, std::nullopt),
      std::move(completionHandler));
}

Bytes FirmwareUpdater::locationPayload(ProgramLocation location) const {
  Bytes payload(securityHeader_->begin(), securityHeader_->end());
  payload.push_back(rawValue(location));
  return payload;
}

void FirmwareUpdater::setProgramLocation(FirmwareUpdaterRouter& router, ProgramLocation location,
                                         BootloaderCommandCompletion completionHandler) {
  if (!programLocationAddress(location) || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  router.setProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_SET_PRGRM_LOCTN, locationPayload(location)),
      std::move(completionHandler));
}

void FirmwareUpdater::eraseProgramLocation(FirmwareUpdaterRouter& router, ProgramLocation location,
                                           BootloaderCommandCompletion completionHandler) {
  if (!programLocationAddress(location) || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  router.eraseProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_ERASE_PRGRM_LOCTN, locationPayload(location),
                                      kEraseTimeout),
      std::move(completionHandler));
}

void FirmwareUpdater::writeFirmware(const std::shared_ptr<Run>& run,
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
    blocksStartedAt_ = clockSeconds();
    lastBlockAnswerAt_ = blocksStartedAt_;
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
  // A failure answered while blocks are still being queued ends the queueing, and so does the
  // end of the update (its case gone, another case's session open): what follows would fail
  // unsent anyway, or be written for nothing.
  while (reader->hasNextBytes() && !phase->failed() && mayContinue(run)) {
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
    run->router->writeMemoryAddressBlock(
        std::make_shared<VintraMessage>(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, std::move(payload)),
        [weak, run, phase, group](std::optional<NSError> error) mutable {
          const bool firstFailure = phase->recordFirstFailure(error) && !run->hasEnded();
          // The rest of the image must not land on the case once one block is lost.
          if (firstFailure) phase->cancelAllOperations();
          if (auto self = weak.lock()) {
            if (firstFailure) self->updateStep(kStepFailed);
            self->countBlockAnswer(*run, phase->failed());
          }
          group.leave();
        });
    offset += BlockSize;
    blockAddress += static_cast<std::uint32_t>(BlockSize);
  }

  group.notify(
      tessaryn::platform::DispatchQueue::main(),
      [weak, run, phase, sent, blocks, location, completion = std::move(completionHandler)] {
        auto failure = phase->result();
        if (!failure && sent != blocks && !run->hasEnded()) {
          print(PrintCategory::Error, "FirmwareUpdater: the image for " + locationName(location) +
                                          " could not be read whole (" + std::to_string(sent) +
                                          " of " + std::to_string(blocks) + " blocks)");
          failure = makeNSError(FwUpdateErrorCode::failed);
        }
        if (failure) {
          if (auto self = weak.lock()) self->endBlockPhases(*run);
        }
        completion(std::move(failure));
      });
}

void FirmwareUpdater::verifyFirmware(const std::shared_ptr<Run>& run,
                                     PhaseCompletion completionHandler) {
  const auto location = run->target;
  const auto& reader = run->reader;
  const auto address = programLocationAddress(location);
  if (!address) {
    endBlockPhases(*run);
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
  while (reader->hasNextBytes() && !phase->failed() && mayContinue(run)) {
    auto expected = reader->readData(offset, BlockSize);
    if (!expected || expected->empty()) break;
    expected->resize(BlockSize, kPadding);
    const auto addressBytes = byteValue(blockAddress);

    group.enter();
    ++sent;
    run->router->readMemoryAddressBlock(
        std::make_shared<VintraMessage>(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK,
                                        Bytes(addressBytes.begin(), addressBytes.end())),
        [weak, run, phase, group, expected = std::move(*expected)](
            std::optional<Bytes> block, std::optional<NSError> error) mutable {
          // A missing payload differs too. A read refused because the case's session ended
          // says nothing of the block: the case is gone.
          const bool differs = error || !block || *block != expected;
          const bool gone = error && *error == caseWentAwayError();
          const bool firstFailure =
              differs &&
              phase->recordFirstFailure(gone ? *error : makeNSError(FwUpdateErrorCode::failed)) &&
              !run->hasEnded();
          if (firstFailure) phase->cancelAllOperations();
          if (auto self = weak.lock()) {
            if (firstFailure) self->updateStep(kStepFailed);
            self->countBlockAnswer(*run, false);
          }
          group.leave();
        });
    offset += BlockSize;
    blockAddress += static_cast<std::uint32_t>(BlockSize);
  }

  group.notify(
      tessaryn::platform::DispatchQueue::main(),
      [weak, run, phase, sent, blocks, location, completion = std::move(completionHandler)] {
        auto failure = phase->result();
        if (!failure && sent != blocks && !run->hasEnded()) {
          print(PrintCategory::Error, "FirmwareUpdater: the image for " + locationName(location) +
                                          " could not be read whole for the check (" +
                                          std::to_string(sent) + " of " + std::to_string(blocks) +
                                          " blocks)");
          failure = makeNSError(FwUpdateErrorCode::failed);
        }
        if (auto self = weak.lock()) self->endBlockPhases(*run);
        completion(std::move(failure));
      });
}

void FirmwareUpdater::endBlockPhases(const Run& run) {
  std::lock_guard lock(mutex_);
  if (run.number == latestRun_) totalIterations_ = 0;
}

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
