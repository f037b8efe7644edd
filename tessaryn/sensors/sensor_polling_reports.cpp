// Setting the sensors' polling intervals.
#include "tessaryn/sensors/sensor_polling_reports.h"

#include <cmath>
#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/tessaryn_error.h"

namespace tessaryn {

namespace {

constexpr float kTenthsPerSecond = 10.0f;

PollingRateCompletion onMain(PollingRateCompletion completion) {
  return [completion = std::move(completion)](std::optional<tessaryn::platform::NSError> error) {
    completeOnMain(completion, std::move(error));
  };
}

// Builds the request, or answers an unsendable rate without sending anything.
template <class Send>
void setRate(OPCode opCode, float rate, PollingRateCompletion completion, Send send) {
  auto data = pollingRateData(rate);
  if (!data) return completeOnMain(std::move(completion), makeNSError(ErrorCode::invalidParameter));
  send(std::make_shared<VintraMessage>(opCode, std::move(data)), std::move(completion));
}

}  // namespace

void completeOnMain(PollingRateCompletion completion, std::optional<tessaryn::platform::NSError> error) {
  tessaryn::platform::DispatchQueue::main().async([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

std::optional<Bytes> pollingRateData(float rate) {
  const float tenths = rate * kTenthsPerSecond;
  if (!std::isfinite(tenths) || std::fabs(tenths) >= 0x1p63f) return std::nullopt;
  const auto bytes = twoBytes(static_cast<std::int64_t>(tenths));
  return Bytes(bytes.begin(), bytes.end());
}

AccelerometerRouter::AccelerometerRouter()
    : AccelerometerRouter(std::make_shared<HardwareCommunicator>()) {}
AccelerometerRouter::AccelerometerRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}
void AccelerometerRouter::setAccelerometerMeterPollingRate(
    std::shared_ptr<VintraMessage> requestMessage, PollingRateCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

EnvironmentRouter::EnvironmentRouter()
    : EnvironmentRouter(std::make_shared<HardwareCommunicator>()) {}
EnvironmentRouter::EnvironmentRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}
void EnvironmentRouter::setEnvironmentalPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                                    PollingRateCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

IMURouter::IMURouter() : IMURouter(std::make_shared<HardwareCommunicator>()) {}
IMURouter::IMURouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}
void IMURouter::setIMUPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                  PollingRateCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

AccelerometerReport::AccelerometerReport() = default;
AccelerometerReport::AccelerometerReport(std::shared_ptr<HardwareRequester> requester)
    : accelerometerRouter_(std::move(requester)) {}
void AccelerometerReport::setAccelerometerMeterPollingRate(
    float rate, PollingRateCompletion completionHandler) {
  setRate(OPCode::OPC_SET_ACCELEROMETER_POLING_RATE, rate, std::move(completionHandler),
          [router = accelerometerRouter_](auto message, auto completion) mutable {
            router.setAccelerometerMeterPollingRate(std::move(message),
                                                    onMain(std::move(completion)));
          });
}

EnvironmentReport::EnvironmentReport() = default;
EnvironmentReport::EnvironmentReport(std::shared_ptr<HardwareRequester> requester)
    : environmentRouter_(std::move(requester)) {}
void EnvironmentReport::setEnvironmentalPollingRate(float rate,
                                                    PollingRateCompletion completionHandler) {
  setRate(OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE, rate, std::move(completionHandler),
          [router = environmentRouter_](auto message, auto completion) mutable {
            router.setEnvironmentalPollingRate(std::move(message), onMain(std::move(completion)));
          });
}

IMUReport::IMUReport() = default;
IMUReport::IMUReport(std::shared_ptr<HardwareRequester> requester)
    : imuRouter_(std::move(requester)) {}
void IMUReport::setIMUPollingRate(float rate, PollingRateCompletion completionHandler) {
  setRate(OPCode::OPC_SET_IMU_POLLING_RATE, rate, std::move(completionHandler),
          [router = imuRouter_](auto message, auto completion) mutable {
            router.setIMUPollingRate(std::move(message), std::move(completion));
          });
}

}  // namespace tessaryn
