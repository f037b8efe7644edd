// The sensor report's six-request sequence. Each call has its own semaphore and its own
// answers, held by the requests' completions, so a call never takes another call's signal and
// a late answer never writes into a finished call.
#include "tessaryn/device/sensor_report.h"

#include <string>
#include <string_view>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"

namespace tessaryn {
namespace {

// Goes into every HostDevice as fixed text, whereas the model name and system version are read at
// each call.
constexpr std::string_view kDeviceName = "Apple";
constexpr std::uint16_t kEnterpriseApplianceIdentifier = 65000;

}  // namespace

// One call's answers. Written by one completion at a time, each before it signals, and read
// by the waiting thread only after the matching wait.
struct SensorReport::Run {
  // Starts at zero, so each wait() blocks until one completion has signalled. One semaphore is
  // enough for six requests because the next is sent only after the previous wait has returned.
  tessaryn::platform::DispatchSemaphore done{0};
  // Filled by the first request and read later for both end caps, so the status request has to
  // come before getEndCapDetails().
  EndCapStatus endCaps;
  std::vector<Sensor> sensors;
  // This and the revision are scratch values for one end cap at a time; getEndCapDetails() uses
  // them again for the second.
  std::int64_t partNumber = 0;
  std::int64_t revision = 0;
  std::vector<Peripheral> peripherals;
};

SensorReport::SensorReport() : SensorReport(std::make_shared<HardwareCommunicator>()) {}

// Both reports are built from the member requester_, because the parameter has already been moved
// from. This relies on requester_ being declared first in the class, since members are initialised
// in declaration order.
SensorReport::SensorReport(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)),
      vevezIrodReport_(std::make_shared<VevezIrodReport>(
          RequesterAccess::makeShared<VevezIrodRouter>(requester_))),
      endCapReport_(RequesterAccess::makeShared<EndCapReport>(requester_)) {}

void SensorReport::getSensorDetails(DeviceDetailsCompletion completionHandler) {
  if (tessaryn::platform::RunLoop::isMainThread()) {
    print(PrintCategory::General,
          "Method called on main thread. Which will not behave accurately.");
    // The main thread answers the request path's time-outs: waiting here could never end.
    detail::answerOnMain(std::move(completionHandler), std::nullopt,
                         makeNSError(HwCommunicationErrorCode::unknown));
    return;
  }
  // Looked up once and used again for the details, so a case that goes away during the reads costs
  // only the failed values and does not turn the result into caseNotConnected.
  const auto vevezIrod = connectedVevezIrod();
  if (!vevezIrod) {
    if (completionHandler) {
      completionHandler(std::nullopt, makeNSError(HwCommunicationErrorCode::caseNotConnected));
    }
    return;
  }
  HostDevice hostDevice{modelName(), std::string(kDeviceName), std::string(),
                        std::string(kDeviceOSType), tessaryn::platform::Device::current().systemVersion()};

  // Shared with the completions because signal() may still be running on another thread when this
  // one wakes and returns; each lambda's copy keeps the semaphore alive until it is done.
  auto run = std::make_shared<Run>();
  // This only sends the request. The wait belongs to the caller here, while getEndCapDetails()
  // does its own waiting.
  getEndCapStatus(run);
  run->done.wait();

  vevezIrodReport_->getListOfSensors(
      [run](std::optional<std::vector<Sensor>> sensors, std::optional<tessaryn::platform::NSError>) {
        // A failure leaves the list empty, but the signal must follow either way: the wait below
        // has no time limit and would block for good.
        if (sensors) run->sensors = std::move(*sensors);
        run->done.signal();
      });
  run->done.wait();

  // The end caps are read strictly in turn because they share the run's part number and revision.
  // The order also fixes the list: with nothing on end cap two, it holds end cap one's peripheral
  // and then the enterprise appliance.
  getEndCapDetails(run, EndCapNumber::endCapOne);
  getEndCapDetails(run, EndCapNumber::endCapTwo);
  run->peripherals.push_back(addEnterpriseAppliancePeripheral());

  // All six waits have returned by now, so no completion still writes to the run and its vectors
  // can be moved out instead of copied.
  DeviceDetails details(std::move(hostDevice), std::nullopt, vevezIrod, std::move(run->sensors),
                        std::move(run->peripherals));
  if (completionHandler) completionHandler(std::move(details), std::nullopt);
}

void SensorReport::getEndCapStatus(const std::shared_ptr<Run>& run) {
  endCapReport_->getEndCapStatus(
      [run](std::optional<EndCapStatus> status, std::optional<tessaryn::platform::NSError>) {
        if (status) run->endCaps = *status;
        run->done.signal();
      });
}

void SensorReport::getEndCapDetails(const std::shared_ptr<Run>& run, EndCapNumber endCapNumber) {
  const bool one = endCapNumber == EndCapNumber::endCapOne;
  run->partNumber = 0;
  run->revision = 0;
  // The error is ignored because a failed read delivers 0: as a part number that means no
  // peripheral, as a revision it is simply listed as 0.
  const auto partNumber = [run](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
    run->partNumber = value;
    run->done.signal();
  };
  const auto revision = [run](std::int64_t value, std::optional<tessaryn::platform::NSError>) {
    run->revision = value;
    run->done.signal();
  };
  if (one) {
    vevezIrodReport_->getEndcapOnePartNumber(partNumber);
  } else {
    vevezIrodReport_->getEndcapTwoPartNumber(partNumber);
  }
  // Takes the part number's signal before the revision is requested. The revision is read even
  // when the part number is 0, so each end cap costs two requests: 1 + 1 + 2 + 2 makes the six.
  run->done.wait();
  if (one) {
    vevezIrodReport_->getEndcapOneRevision(revision);
  } else {
    vevezIrodReport_->getEndcapTwoRevision(revision);
  }
  run->done.wait();
  // End cap one is the status's A side, and any other value passed in takes the B side.
  const auto powerState = one ? run->endCaps.endCapAStatus : run->endCaps.endCapBStatus;
  for (auto& peripheral :
       getEndCapAndSensors(run->partNumber, run->revision, powerState, endCapNumber)) {
    run->peripherals.push_back(std::move(peripheral));
  }
}

std::vector<Peripheral> SensorReport::getEndCapAndSensors(std::int64_t partNumber,
                                                          std::int64_t revision,
                                                          PowerCondition powerState,
                                                          EndCapNumber endCapNumber) {
  if (partNumber == 0) return {};
  // The 16-bit value only selects the identifier; the peripheral also keeps the part number as it
  // was received, so an unknown one can still be read from it.
  return {Peripheral(fromRawValueOrFallback<PeripheralId>(static_cast<std::uint16_t>(partNumber)),
                     std::string(kNotAvailable), std::string(kNotAvailable), partNumber, revision,
                     powerState, endCapNumber)};
}

Peripheral SensorReport::addEnterpriseAppliancePeripheral() {
  // Built directly because its part number is 0, for which getEndCapAndSensors() would return an
  // empty list.
  return Peripheral(fromRawValueOrFallback<PeripheralId>(kEnterpriseApplianceIdentifier),
                    std::string(kNotAvailable), std::string(kNotAvailable), 0, 0,
                    PowerCondition::on, EndCapNumber::none);
}

}  // namespace tessaryn
