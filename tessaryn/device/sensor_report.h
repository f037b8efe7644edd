/// @file
/// Assembles what the framework knows about the connected case's hardware after a connection:
/// the phone, the case, its sensors and the peripherals on its two end caps (with the
/// enterprise-appliance board, always listed), read with six requests to the case, each
/// awaited before the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/model/device_details.h"
#include "tessaryn/model/sensor.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/model/power_condition.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;

/// Details and no error; or no details and an error.
using DeviceDetailsCompletion =
    std::function<void(std::optional<DeviceDetails>, std::optional<tessaryn::platform::NSError>)>;

/// Reads the connected case's hardware in one synchronous call: the phone, the case, its sensors
/// and the peripherals on its two end caps, as DeviceDetails.
///
/// Thread safety: any thread but the main thread and the request path's processing thread (its
/// answers arrive there). Calls from several threads at once, on one report or several, each
/// wait for their own answers.
class TESSARYN_EXPORT SensorReport {
 public:
  /// The text a peripheral's serial number and firmware version carry: the case does not report
  /// them.
  static constexpr std::string_view kNotAvailable = "NA";

  /// Over the process-wide request path.
  SensorReport();

  /// Blocks the calling thread while the six requests are answered one after the other, then
  /// calls the completion on that thread, before returning: this is a synchronous read, and
  /// the completion is its result. A request that fails leaves its default (end caps off, no
  /// sensors, part number or revision 0) and the details still come without error. Without a
  /// connected case: no request, and caseNotConnected (code 1 of kTessarynErrorDomain), on the
  /// calling thread before returning. On the main thread, which must not block on the case, it
  /// sends nothing and the completion gets `unknown` (code 254) on the main queue after the
  /// call has returned.
  void getSensorDetails(DeviceDetailsCompletion completionHandler);

  /// No peripheral for part number 0; otherwise one, identified by the part number (an
  /// identifier the framework does not know gives PeripheralId::none).
  static std::vector<Peripheral> getEndCapAndSensors(std::int64_t partNumber, std::int64_t revision,
                                                     PowerCondition powerState,
                                                     EndCapNumber endCapNumber);
  /// The enterprise-appliance board: always on, on no end cap.
  static Peripheral addEnterpriseAppliancePeripheral();

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit SensorReport(std::shared_ptr<HardwareRequester> requester);

  struct Run;
  void getEndCapStatus(const std::shared_ptr<Run>& run);
  void getEndCapDetails(const std::shared_ptr<Run>& run, EndCapNumber endCapNumber);

  const std::shared_ptr<HardwareRequester> requester_;
  const std::shared_ptr<VevezIrodReport> vevezIrodReport_;
  const std::shared_ptr<EndCapReport> endCapReport_;
};

}  // namespace tessaryn
