// The start-up report: the identity run with its serial-number check and the case row, the
// board run, and the background sensor read that finishes its post-connect step.
#include "tessaryn/lifecycle/vevezirod_startup_report.h"

#include <string>
#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {
namespace {

constexpr int kIdentityQueries = 7;
constexpr int kBoardQueries = 7;

}  // namespace

// One identity run's answers; touched only on the main queue, where every answer arrives.
struct VevezirodStartupReport::Identity {
  std::string serialNumber;
  std::int64_t batteryPercentage = 0;
  std::string firmwareVersion;
  std::string modelNumber;
  std::string mainBoardSerialNumber;
  std::int64_t mainBoardPartNumber = 0;
  std::int64_t mainBoardRevision = 0;
  int answered = 0;
  // A query was refused because the session the run belongs to had ended: what the run holds
  // is half of a case that has gone, or of no case.
  bool sessionEnded = false;
};

// One board run's answers; touched only on the main queue.
struct VevezirodStartupReport::Boards {
  std::shared_ptr<VevezIrodDetails> vevezIrod;
  PCBBoard pcbBoard;
  SDCard sdCard;
  VevezIrodBattery battery;
  int answered = 0;
};

std::shared_ptr<VevezirodStartupReport> VevezirodStartupReport::create(
    std::shared_ptr<HardwareRequester> requester) {
  if (!requester) requester = std::make_shared<HardwareCommunicator>();
  return std::make_shared<VevezirodStartupReport>(Private{}, std::move(requester));
}

VevezirodStartupReport::VevezirodStartupReport(Private,
                                               std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

std::shared_ptr<SensorReport> VevezirodStartupReport::sensorReport() {
  std::lock_guard lock(mutex_);
  if (!sensorReport_) sensorReport_ = RequesterAccess::makeShared<SensorReport>(requester_);
  return sensorReport_;
}

std::shared_ptr<VevezIrodReport> VevezirodStartupReport::vevezIrodReport() {
  std::lock_guard lock(mutex_);
  if (!vevezIrodReport_) {
    vevezIrodReport_ =
        std::make_shared<VevezIrodReport>(RequesterAccess::makeShared<VevezIrodRouter>(requester_));
  }
  return vevezIrodReport_;
}

std::shared_ptr<VevezIrodVersionReport> VevezirodStartupReport::vevezIrodVersionReport() {
  std::lock_guard lock(mutex_);
  if (!vevezIrodVersionReport_) {
    vevezIrodVersionReport_ = std::make_shared<VevezIrodVersionReport>(
        RequesterAccess::makeShared<VevezIrodVersionRouter>(requester_));
  }
  return vevezIrodVersionReport_;
}

std::shared_ptr<FirmwareUpdater> VevezirodStartupReport::firmwareUpdater() {
  std::lock_guard lock(mutex_);
  if (!firmwareUpdater_) {
    FirmwareUpdaterDependencies dependencies;
    dependencies.requester = requester_;
    firmwareUpdater_ = RequesterAccess::create<FirmwareUpdater>(nullptr, std::move(dependencies));
  }
  return firmwareUpdater_;
}

// ---- Identity ----

void VevezirodStartupReport::getVevezIrodDetails(DetailsCompletion completion) {
  // The run belongs to the session open now: should it end during the pause or the queries, the
  // rest of the queries end unsent rather than go to the session opened after it.
  auto requester = requester_->boundToCurrentConnection();
  // A pause on the main queue's timer rather than a sleep: the steps run on the main thread.
  tessaryn::platform::DispatchQueue::main().asyncAfter(
      kPauseBeforeIdentityQueries, [self = shared_from_this(), requester = std::move(requester),
                                    completion = std::move(completion)]() mutable {
        self->queryIdentity(std::move(requester), std::move(completion));
      });
}

void VevezirodStartupReport::queryIdentity(std::shared_ptr<HardwareRequester> requester,
                                           DetailsCompletion completion) {
  auto run = std::make_shared<Identity>();
  auto answered = [run, completion = std::move(completion)] {
    if (++run->answered == kIdentityQueries) finishIdentity(*run, completion);
  };
  // Every answer passes here first: a refusal for want of the run's session marks the run.
  const auto noted = [run](const std::optional<tessaryn::platform::NSError>& error) {
    if (error && *error == makeNSError(HwCommunicationErrorCode::caseNotConnected)) {
      run->sessionEnded = true;
    }
  };
  const auto versions =
      requester ? std::make_shared<VevezIrodVersionReport>(
                      RequesterAccess::makeShared<VevezIrodVersionRouter>(requester))
                : vevezIrodVersionReport();
  const auto report = requester ? std::make_shared<VevezIrodReport>(
                                      RequesterAccess::makeShared<VevezIrodRouter>(requester))
                                : vevezIrodReport();

  versions->getMainBoardSerialNumber(
      [run, answered, noted](std::optional<std::string> serialNumber,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        if (serialNumber) {
          run->serialNumber = std::move(*serialNumber);
        } else if (run->sessionEnded) {
          // The session ended: the next one's steps read the case anew.
          print(PrintCategory::General,
                "Serial number not received: the case's session ended.");
        } else {
          print(PrintCategory::Error,
                "Serial number not received from hardware, restarting the queue.");
          PostConnectManager::shared().stopQueue();
          PostConnectManager::shared().restartQueue(PostConnectStep::vevezIrodDetails);
        }
        answered();
      });
  report->getVevezIrodBatteryDetails(
      [run, answered, noted](std::optional<BatteryInfo> battery,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        if (battery) run->batteryPercentage = battery->percentage();
        answered();
      });
  versions->getVevezIrodFirmwareVersion(
      [run, answered, noted](std::optional<std::string> version,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        if (version) run->firmwareVersion = std::move(*version);
        answered();
      });
  versions->getVevezIrodModelNumber(
      [run, answered, noted](std::optional<std::string> model,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        if (model) run->modelNumber = std::move(*model);
        answered();
      });
  versions->getVevezIrodSerialNumber(
      [run, answered, noted](std::optional<std::string> serialNumber,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        if (serialNumber) run->mainBoardSerialNumber = std::move(*serialNumber);
        answered();
      });
  versions->getMainBoardPartNumber(
      [run, answered, noted](std::int64_t partNumber,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        run->mainBoardPartNumber = partNumber;
        answered();
      });
  versions->getMainBoardRevisionNumber(
      [run, answered, noted](std::int64_t revision,
                             std::optional<tessaryn::platform::NSError> error) {
        noted(error);
        run->mainBoardRevision = revision;
        answered();
      });
}

void VevezirodStartupReport::finishIdentity(const Identity& identity,
                                            const DetailsCompletion& completion) {
  // Half a case's identity is neither stored nor told: the session opened next reads it whole.
  if (identity.sessionEnded) {
    completion(nullptr, makeNSError(HwCommunicationErrorCode::caseNotConnected));
    return;
  }
  if (identity.serialNumber.empty()) {
    completion(nullptr, makeNSError(HwCommunicationErrorCode::unknown));
    return;
  }
  // The serial number of the case is the answer to 0x000A and keys its row; the answer to
  // 0x023F is the main board's.
  auto details = std::make_shared<VevezIrodDetails>(
      std::to_string(identity.batteryPercentage), identity.firmwareVersion, identity.serialNumber,
      identity.modelNumber, true, false, identity.mainBoardSerialNumber,
      identity.mainBoardPartNumber, identity.mainBoardRevision, std::string());
  const VevezIrodRowValues values{identity.serialNumber, identity.firmwareVersion,
                                  identity.modelNumber, true, false};
  // The scans and shock events that came before the case was known are this case's.
  UnsavedLiveRows::shared().caseIdentified(identity.serialNumber);
  auto saved = MOVevezIrod::saveVevezIrodRow(values);
  if (saved.written) {
    UnsavedLiveRows::shared().caseRowSaved(identity.serialNumber);
  } else {
    // The store cannot take the row's update (a full disk; the host was told): the case is
    // announced all the same with what it told, and the update is kept until it can be
    // written. A case the store knows already keeps its stored row as the current one, so
    // the server steps go on; a new case's scans and shock events wait with its row.
    UnsavedLiveRows::shared().holdCaseRow(values);
  }
  // Becoming current stores at once the scans and shock events held until now.
  if (saved.row) TessarynSettingsAccess::setVevezIrodMO(std::move(saved.row));
  completion(std::move(details), std::nullopt);
}

// ---- Boards ----

void VevezirodStartupReport::fetchVevezIrodBoardDetails() {
  auto run = std::make_shared<Boards>();
  // Answers that arrive after the case went (or after another case came) are dropped: they
  // must not land in another case's record.
  run->vevezIrod = connectedVevezIrod();

  firmwareUpdater()->getFirmwareBootloaderVersion(
      [target = std::weak_ptr<VevezIrodDetails>(run->vevezIrod)](std::optional<std::string> version,
                                                                 std::optional<tessaryn::platform::NSError>) {
        const auto connected = connectedVevezIrod();
        if (version && connected && connected == target.lock()) {
          connected->setBootloaderFirmwareVersion(std::move(*version));
        }
      });

  auto answered = [run] {
    if (++run->answered != kBoardQueries) return;
    const auto connected = connectedVevezIrod();
    if (!connected || connected != run->vevezIrod) return;
    connected->setPcbBoard(run->pcbBoard);
    connected->setSdCard(run->sdCard);
    connected->setBattery(run->battery);
  };
  const auto versions = vevezIrodVersionReport();
  versions->getPCBConnectorPartNumber(
      [run, answered](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
        run->pcbBoard.partNumber = value;
        answered();
      });
  versions->getPCBConnectorRevision(
      [run, answered](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
        run->pcbBoard.revision = value;
        answered();
      });
  versions->getSDCardPartNumber(
      [run, answered](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
        run->sdCard.partNumber = value;
        answered();
      });
  versions->getSDCardBarcodeNumber(
      [run, answered](std::optional<std::string> text, std::optional<tessaryn::platform::NSError>) {
        if (text) run->sdCard.barcodeNumber = std::move(*text);
        answered();
      });
  versions->getBatteryManufacturingPartNumber(
      [run, answered](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
        run->battery.partNumber = value;
        answered();
      });
  versions->getBatteryManufacturingRevisionNumber(
      [run, answered](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
        run->battery.revision = value;
        answered();
      });
  versions->getBatteryManufacturingBarcodeNumber(
      [run, answered](std::optional<std::string> text, std::optional<tessaryn::platform::NSError>) {
        if (text) run->battery.barcodeNumber = std::move(*text);
        answered();
      });
}

// ---- Sensors ----

void VevezirodStartupReport::getVevezIrodSensorDetails() {
  // The sensor report waits for its answers one by one; that must not hold the main thread.
  tessaryn::platform::DispatchQueue::global().async([self = shared_from_this()] {
    self->sensorReport()->getSensorDetails([](std::optional<DeviceDetails> details,
                                              std::optional<tessaryn::platform::NSError>) {
      if (const auto connected = connectedVevezIrod()) {
        // Details read from a case that has since been replaced belong to no one here.
        if (!details || details->vevezIrod() == connected) {
          connected->setVevezirodSensorDetails(std::move(details));
        }
      }
      PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodSensorDetails);
      // Every public notification reaches the host on the main thread.
      tessaryn::platform::DispatchQueue::main().async([] {
        tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::UpdatePeripheralList);
      });
    });
  });
}

}  // namespace tessaryn
