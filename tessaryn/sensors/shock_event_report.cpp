// Setting the case's two shock alert conditions.
#include "tessaryn/sensors/shock_event_report.h"

#include <utility>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/sensors/sensor_polling_reports.h"

namespace tessaryn {

Bytes shockAlertConditionData(bool isEnabled, float magnitude, std::int64_t freefallTime) {
  Bytes data{static_cast<std::uint8_t>(isEnabled ? 1 : 0)};
  const auto magnitudeBytes = DataConvertible<float>::data(magnitude);
  data.insert(data.end(), magnitudeBytes.begin(), magnitudeBytes.end());
  const auto fallTime = twoBytes(freefallTime);
  data.insert(data.end(), fallTime.begin(), fallTime.end());
  return data;
}

ShockEventRouter::ShockEventRouter() : ShockEventRouter(std::make_shared<HardwareCommunicator>()) {}
ShockEventRouter::ShockEventRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void ShockEventRouter::setShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                              ShockConditionCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void ShockEventRouter::setPermanentShockAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage, ShockConditionCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

ShockEventReport::ShockEventReport() = default;
ShockEventReport::ShockEventReport(std::shared_ptr<HardwareRequester> requester)
    : shockEventRouter_(std::move(requester)) {}

void ShockEventReport::setShockAlertCondition(bool isEnabled, float magnitude,
                                              std::int64_t freefallTime,
                                              ShockConditionCompletion completionHandler) {
  auto message =
      std::make_shared<VintraMessage>(OPCode::OPC_SET_SHOCK_ALERT_CONDITION,
                                      shockAlertConditionData(isEnabled, magnitude, freefallTime));
  shockEventRouter_.setShockAlertCondition(
      std::move(message),
      [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        completeOnMain(completion, std::move(error));
      });
}

void ShockEventReport::setPermanentShockAlertCondition(bool isEnabled, float magnitude,
                                                       std::int64_t freefallTime,
                                                       ShockConditionCompletion completionHandler) {
  auto message =
      std::make_shared<VintraMessage>(OPCode::OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION,
                                      shockAlertConditionData(isEnabled, magnitude, freefallTime));
  shockEventRouter_.setPermanentShockAlertCondition(
      std::move(message),
      [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        if (completion) completion(std::move(error));
      });
}

}  // namespace tessaryn
