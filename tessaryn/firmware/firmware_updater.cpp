// The firmware update: its creation, its start (the run that carries the completion and the
// observers that follow its case), its end, and the bootloader commands every phase sends. The
// phases live beside it, each in a file named after it:
//   case_images.cpp     which location is written, and what each case last started;
//   image_transfer.cpp  the erase, the write phase and the verify phase (the block phases);
//   case_restart.cpp    the switch, the reset, the wait for this case, the check of what it
//                       runs and the point-back;
//   update_progress.cpp the step texts, the progress bar and the remaining time.
// The sequence: location query, the case pointed at the location it runs, erase, write phase,
// pause, verify phase, pause, set location, reset (and, when the reset fails, the case pointed
// back), then the wait for the case to come back and the check of what it runs (a case not
// running the new image is pointed back and reset again). One run object per update
// (detail/update_run.h) carries its completion, called once, and the case it belongs to.
#include "tessaryn/firmware/firmware_updater.h"

#include <utility>

#include "tessaryn/core/awaited_case.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/firmware/detail/update_run.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/numeric_compare.h"

namespace tessaryn {
namespace {

using detail::caseWentAwayError;
using detail::completeLater;
using tessaryn::platform::NSError;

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

}  // namespace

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
                                      : detail::storedCaseImages,
          dependencies.saveCaseImages ? std::move(dependencies.saveCaseImages)
                                      : detail::storeCaseImages,
          dependencies.awaitCase ? std::move(dependencies.awaitCase)
                                 : [](std::optional<CaseIdentity> awaited) {
                                     awaitedCase().set(std::move(awaited));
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

}  // namespace tessaryn
