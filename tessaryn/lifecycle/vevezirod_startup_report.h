// Reads who the case is right after a connection, for three of the post-connect steps: its
// identity (serial numbers, firmware, model, main board, battery level), saved as the case's
// database row; then its boards (bootloader version, connector board, SD card, battery pack);
// and its sensors and peripherals, after which the peripheral list is announced to the host.
#pragma once

#include <memory>
#include <mutex>

#include "tessaryn/device/sensor_report.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/device/vevez_irod_version_report.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/link/hardware_requester.h"

namespace tessaryn {

// Held through std::shared_ptr (use create()): a run in progress keeps its report alive.
// Thread safety: every member may be called from any thread. The identity and board answers
// are handled on the main queue; the sensor read runs on a global background queue. Each run
// keeps its own answers, so runs may overlap.
class VevezirodStartupReport final : public CaseStartupReport,
                                     public SensorDetailsOwner,
                                     public std::enable_shared_from_this<VevezirodStartupReport> {
 public:
  // The pause between the case-details step and its first query: the case answers
  // unreliably right after its session opens.
  static constexpr double kPauseBeforeIdentityQueries = 0.5;

  // Over `requester`; the process-wide request path when null.
  static std::shared_ptr<VevezirodStartupReport> create(
      std::shared_ptr<HardwareRequester> requester = nullptr);

  // 0.5 s after the call (without blocking any thread), queues the seven identity queries in
  // one go, all for the session open at the call. No serial number in the answer to 0x000A
  // restarts the post-connect steps from the case details. Once all seven have answered:
  // details with a serial number are saved as the case's row, which becomes the current case
  // row, and then delivered; an empty serial number or a failed save gives the unknown error.
  // When that session ended before every query was answered, nothing is saved or restarted and
  // the completion gets caseNotConnected. On the main queue, once.
  void getVevezIrodDetails(DetailsCompletion completion) override;
  // Queues the bootloader-version query and the seven board queries and writes what they give
  // into the record of the case connected when it was called, if that case is still connected.
  void fetchVevezIrodBoardDetails() override;
  // On a background queue: reads the sensors and peripherals into the connected case's record,
  // finishes the sensor-details step and posts UpdatePeripheralList.
  void getVevezIrodSensorDetails() override;

  // Use create().
  struct Private {};
  VevezirodStartupReport(Private, std::shared_ptr<HardwareRequester> requester);

 private:
  struct Identity;
  struct Boards;
  // Over `requester`, or the report's own routers when it is null.
  void queryIdentity(std::shared_ptr<HardwareRequester> requester, DetailsCompletion completion);
  static void finishIdentity(const Identity& identity, const DetailsCompletion& completion);

  std::shared_ptr<SensorReport> sensorReport();
  std::shared_ptr<VevezIrodReport> vevezIrodReport();
  std::shared_ptr<VevezIrodVersionReport> vevezIrodVersionReport();
  std::shared_ptr<FirmwareUpdater> firmwareUpdater();

  const std::shared_ptr<HardwareRequester> requester_;

  std::mutex mutex_;
  // Each made on first use and then kept.
  std::shared_ptr<SensorReport> sensorReport_;
  std::shared_ptr<VevezIrodReport> vevezIrodReport_;
  std::shared_ptr<VevezIrodVersionReport> vevezIrodVersionReport_;
  std::shared_ptr<FirmwareUpdater> firmwareUpdater_;
};

}  // namespace tessaryn
