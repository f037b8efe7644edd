// The firmware update: the public updater over its core, the start of an update (the run that
// carries the completion and the observers that follow its case), its end, and the bootloader
// commands every phase sends. The sequence: location query, the case pointed at the location it
// runs, erase, write phase, pause, verify phase, pause, set location, reset, then the wait for
// the case to come back and the check of what it runs. A case found in its bootloader is first
// brought back to an image it starts (case_in_bootloader.cpp). The erase goes only to the
// location the case has shown may be erased (detail/known_images.h). The phases live beside this
// file, each in one named after it (detail/updater_core.h lists them).
#include "tessaryn/firmware/firmware_updater.h"

#include <utility>

#include "tessaryn/core/awaited_case.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/firmware/bootloader_settings.h"
#include "tessaryn/firmware/detail/update_run.h"
#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/firmware/firmware_reader.h"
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

// ---- The public updater ----

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::create(
    std::shared_ptr<tessaryn::platform::ProgressView> progressView) {
  return create(std::move(progressView), FirmwareUpdaterDependencies{});
}

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::create(
    std::shared_ptr<tessaryn::platform::ProgressView> progressView,
    FirmwareUpdaterDependencies dependencies) {
  auto updater = std::shared_ptr<FirmwareUpdater>(
      new FirmwareUpdater(std::move(progressView), std::move(dependencies)));
  updater->core_->setOwner(updater);
  return updater;
}

FirmwareUpdater::FirmwareUpdater(std::shared_ptr<tessaryn::platform::ProgressView> progressView,
                                 FirmwareUpdaterDependencies dependencies)
    : core_(std::make_unique<detail::UpdaterCore>(std::move(progressView),
                                                  std::move(dependencies))) {}

FirmwareUpdater::~FirmwareUpdater() = default;

bool FirmwareUpdater::isNewFirmwareAvailable() {
  const auto connected = connectedVevezIrod();
  if (!connected) return false;
  return tessaryn::platform::compareNumerically(FirmwareReader::LatestFirmwareVersionNumber,
                                                connected->firmwareVersion()) > 0;
}

void FirmwareUpdater::getFirmwareBootloaderVersion(BootloaderVersionCompletion completionHandler) {
  core_->getFirmwareBootloaderVersion(std::move(completionHandler));
}

void FirmwareUpdater::updateTheFirmware(FirmwareUpdateCompletion completionHandler) {
  core_->updateTheFirmware(std::move(completionHandler));
}

// ---- Its core: the start, the end and the commands ----

namespace detail {

UpdaterCore::UpdaterCore(std::shared_ptr<tessaryn::platform::ProgressView> progressView,
                         FirmwareUpdaterDependencies dependencies)
    : requester_(dependencies.requester ? std::move(dependencies.requester)
                                        : std::make_shared<HardwareCommunicator>()),
      cancelAllOperations_(dependencies.cancelAllOperations
                               ? std::move(dependencies.cancelAllOperations)
                               : [] { TessarynTaskQueue::shared()->cancelAllOperations(); }),
      firmwareUpdaterRouter_(RequesterAccess::makeShared<FirmwareUpdaterRouter>(requester_)),
      caseConnection_(dependencies.caseConnection ? std::move(dependencies.caseConnection)
                                                  : sharedSessionCase),
      caseNeeds_{
          dependencies.caseIdentity ? std::move(dependencies.caseIdentity) : sharedCaseIdentity,
          dependencies.loadCaseImages ? std::move(dependencies.loadCaseImages) : storedCaseImages,
          dependencies.saveCaseImages ? std::move(dependencies.saveCaseImages) : storeCaseImages,
          dependencies.awaitCase
              ? std::move(dependencies.awaitCase)
              : [](std::optional<CaseIdentity> awaited) { awaitedCase().set(std::move(awaited)); },
          dependencies.caseSession
              ? std::move(dependencies.caseSession)
              : [] { return TSEASessionController::shared()->currentSession(); }},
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

void UpdaterCore::getFirmwareBootloaderVersion(BootloaderVersionCompletion completionHandler) {
  firmwareUpdaterRouter_->getFirmwareBootloaderVersion(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_BTLDR_VRSN, std::nullopt),
      std::move(completionHandler));
}

void UpdaterCore::updateTheFirmware(FirmwareUpdateCompletion completionHandler) {
  std::optional<NSError> refusal;
  std::uint64_t number = 0;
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
      number = ++latestRun_;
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

  // What is known of the case's images belongs to this case alone, found again by its identity.
  auto run = std::make_shared<Run>(caseNeeds_.identity(), caseNeeds_.load, caseNeeds_.save);
  run->number = number;
  run->completion = std::move(completionHandler);
  run->caseConnection = caseConnection_();
  run->requester = requester_->boundToCurrentConnection();
  if (!run->requester) run->requester = requester_;
  run->router = RequesterAccess::makeShared<FirmwareUpdaterRouter>(run->requester);
  run->center = &notificationCenter_;
  run->awaitCase = caseNeeds_.awaitCase;
  // The observers hold the run weakly: its end removes them.
  {
    const auto token =
        notificationCenter_.addObserver(NotificationName::AccessoryConnected,
                                        [this, owner = owner_, weakRun = std::weak_ptr<Run>(run)](
                                            const tessaryn::platform::Notification&) {
                                          const auto run = weakRun.lock();
                                          if (!run) return;
                                          if (const auto held = hold(owner, *run))
                                            caseAnnounced(run);
                                        });
    std::lock_guard lock(run->mutex);
    run->connectedToken = token;
  }
  if (run->caseConnection) {
    const auto token = notificationCenter_.addObserver(
        tessaryn::platform::EAAccessoryDidDisconnectNotification,
        [this, owner = owner_,
         weakRun = std::weak_ptr<Run>(run)](const tessaryn::platform::Notification& notification) {
          const auto run = weakRun.lock();
          if (!run || !notification.userInfo) return;
          const auto found = notification.userInfo->find(tessaryn::platform::EAAccessoryKey);
          if (found == notification.userInfo->end()) return;
          const auto* accessory = std::any_cast<tessaryn::platform::EAAccessory>(&found->second);
          if (!accessory || accessory->connectionID != run->connection()) return;
          if (const auto held = hold(owner, *run)) caseWentAway(run);
        });
    std::lock_guard lock(run->mutex);
    run->disconnectToken = token;
  }

  updateStep(kStepGettingConfiguration);
  getProgramLocation(*run, resume(run, [this, run](std::optional<ProgramLocation> location,
                                                   std::optional<NSError> error) {
    afterLocation(run, location, std::move(error));
  }));
}

void UpdaterCore::caseWentAway(const std::shared_ptr<Run>& run) {
  // Once the case was asked to reset, its going away is the restart's to read.
  if (restartTookTheCase(run)) return;
  print(PrintCategory::Error, "FirmwareUpdater: the case went away during the update");
  // What is still queued for it ends with its session, unsent.
  finish(run, caseWentAwayError());
}

bool UpdaterCore::mayContinue(const std::shared_ptr<Run>& run) {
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

void UpdaterCore::finish(const std::shared_ptr<Run>& run, std::optional<NSError> error) {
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

void UpdaterCore::getProgramLocation(const Run& run, ProgramLocationCompletion completionHandler) {
  run.router->getProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_PRGRM_LOCTN, std::nullopt),
      std::move(completionHandler));
}

Bytes UpdaterCore::locationPayload(ProgramLocation location) const {
  Bytes payload(securityHeader_->begin(), securityHeader_->end());
  payload.push_back(rawValue(location));
  return payload;
}

void UpdaterCore::setProgramLocation(const Run& run, ProgramLocation location,
                                     BootloaderCommandCompletion completionHandler) {
  if (!programLocationAddress(location) || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  run.router->setProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_SET_PRGRM_LOCTN, locationPayload(location)),
      std::move(completionHandler));
}

void UpdaterCore::pointAt(const std::shared_ptr<Run>& run, ProgramLocation location,
                          BootloaderCommandCompletion completionHandler, int asked) {
  setProgramLocation(
      *run, location,
      resume(run, [this, run, location, asked, completion = std::move(completionHandler)](
                      std::optional<NSError> error) mutable {
        const bool lost = error && *error == makeNSError(ErrorCode::requestTimeout);
        if (lost && asked < UpdaterCore::kResetAsks && caseConnection_() == run->connection()) {
          print(PrintCategory::HwCommunication,
                "FirmwareUpdater: the case did not answer when pointed at " +
                    locationName(location) + "; it is asked again");
          return pointAt(run, location, std::move(completion), asked + 1);
        }
        completion(std::move(error));
      }));
}

void UpdaterCore::eraseProgramLocation(const Run& run, ProgramLocation location,
                                       BootloaderCommandCompletion completionHandler) {
  if (!programLocationAddress(location) || !securityHeader_) {
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  // The one request that erases: it goes only to the location the case has shown may be.
  if (run.images.mayErase() != location) {
    print(PrintCategory::Error, "FirmwareUpdater: the case has not shown that " +
                                    locationName(location) + " may be erased; nothing was erased.");
    return completeLater(std::move(completionHandler),
                         makeNSError(FwUpdateErrorCode::imageNotShown));
  }
  run.router->eraseProgramLocation(
      std::make_shared<VintraMessage>(OPCode::OPC_ERASE_PRGRM_LOCTN, locationPayload(location),
                                      FirmwareUpdater::kEraseTimeout),
      std::move(completionHandler));
}

}  // namespace detail
}  // namespace tessaryn
