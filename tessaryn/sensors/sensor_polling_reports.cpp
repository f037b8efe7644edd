// The sensors' polling intervals, one-shot readings and observer registration.
#include "tessaryn/sensors/sensor_polling_reports.h"

#include <cmath>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {

namespace {

// Three sensors follow one pattern here: a report builds the request message, its router sends it
// through a HardwareRequester, and the reply comes back to the caller's completion. Setters turn
// the rate into two bytes first, and a rate that has no such form is answered without a request.
// Replies arrive on a queue of the case link, so the reports wrap completions to run on the main
// queue, except the inertial unit's two polling-rate calls. Observers take another path: they go
// into the registry of the sensor's notification handler type, which is shared by all reports.
constexpr float kTenthsPerSecond = 10.0f;

// Wraps a setter's completion so that the router can call it from the link's queue while the
// caller gets it on the main queue. The wrapper hands on a copy and keeps its own completion.
PollingRateCompletion pollingOnMain(PollingRateCompletion completion) {
  return [completion = std::move(completion)](std::optional<tessaryn::platform::NSError> error) {
    completeOnMain(completion, std::move(error));
  };
}

// Builds the request, or answers an unsendable rate without sending anything.
template <class Send>
void setRate(OPCode opCode, float rate, PollingRateCompletion completion, Send send) {
  // The rate is encoded before a message exists, so a refused rate never reaches `send`. For
  // example, 1.5 s becomes 15 tenths and the payload 0F 00.
  auto data = pollingRateData(rate);
  // This answer goes to the main queue by itself, which is why the callers wrap the completion
  // only inside `send`. It holds for the inertial unit too, whose other set-rate answers are not
  // moved.
  if (!data) return completeOnMain(std::move(completion), makeNSError(ErrorCode::invalidParameter));
  send(std::make_shared<VintraMessage>(opCode, std::move(data)), std::move(completion));
}

// The completion, moved to the main queue with whatever it is called with.
template <typename... Args>
std::function<void(Args...)> onMainQueue(std::function<void(Args...)> completion) {
  // The arguments are taken by value and moved on, so the queued call does not depend on objects
  // that live only as long as the router's callback. The wrapper is never an empty function, even
  // around an empty completion, so an emptiness test further down the path cannot notice one.
  return [completion = std::move(completion)](Args... args) mutable {
    detail::answerOnMain(completion, std::move(args)...);
  };
}

// A sample read once: none for an error or a reply without payload; a payload too short for
// the sample is invalid data rather than a sample of zeros or a silent nothing.
template <typename Sample, typename Decode>
void readSample(HardwareRequester& requester, std::shared_ptr<VintraMessage> requestMessage,
                Decode decode,
                std::function<void(std::optional<Sample>, std::optional<tessaryn::platform::NSError>)>
                    completion) {
  // The callback captures the decoder and the completion but neither router nor report, so both
  // may be destroyed while the request is pending. `Decode` is deduced from a function's address,
  // so the parser functions passed in must stay static and not overloaded.
  requester.send(std::move(requestMessage),
                 [decode, completion = std::move(completion)](
                     std::shared_ptr<VintraMessage> reply,
                     std::optional<tessaryn::platform::NSError> error) {
                   // Calling an empty std::function throws, so an empty completion ends here. This
                   // catches one given straight to a router; a report's completion arrives inside
                   // the onMainQueue wrapper, which always passes the test.
                   if (!completion) return;
                   const auto payload = payloadOf(reply);
                   // An error wins over a payload: if both are present, the payload is not
                   // decoded. With neither, the completion gets two empty optionals, which is how
                   // a caller tells a reply without payload from a malformed one.
                   if (error || !payload) return completion(std::nullopt, std::move(error));
                   auto sample = decode(*payload);
                   if (!sample) {
                     return completion(std::nullopt,
                                       makeNSError(HwCommunicationErrorCode::invalidData));
                   }
                   completion(std::move(sample), std::nullopt);
                 });
}

// Get and read requests consist of the opcode alone; std::nullopt means no payload, as opposed to
// a payload of zero length.
std::shared_ptr<VintraMessage> readRequest(OPCode opCode) {
  return std::make_shared<VintraMessage>(opCode, std::nullopt);
}

}  // namespace

// Also used inside this file, by pollingOnMain for the case's answers and by setRate for refused
// rates, so both kinds of set-rate answer share one way to the main queue.
void completeOnMain(PollingRateCompletion completion, std::optional<tessaryn::platform::NSError> error) {
  detail::answerOnMain(std::move(completion), std::move(error));
}

std::optional<Bytes> pollingRateData(float rate) {
  // The product is tested rather than the rate, because a finite rate can overflow when
  // multiplied. kUnknownPollingRate is such a rate: times ten it is infinite, so handing a failed
  // reading back to a setter gives invalidParameter.
  const float tenths = rate * kTenthsPerSecond;
  // Converting a float outside the range of int64_t is undefined, so this test must come before
  // the cast. 2^63 is exact in single precision and already one too large, hence `>=`.
  if (!std::isfinite(tenths) || std::fabs(tenths) >= 0x1p63f) return std::nullopt;
  // The cast truncates: 0.25 s gives 2.5 and is sent as 2, bytes 02 00. 30 s gives 300 (0x012C),
  // bytes 2C 01. Only 16 bits are kept, so 7000 s gives 70000 (0x11170) and is sent as 70 11.
  const auto bytes = twoBytes(static_cast<std::int64_t>(tenths));
  return Bytes(bytes.begin(), bytes.end());
}

// Each router built this way makes its own HardwareCommunicator; copies of the router share it
// through the shared_ptr.
AccelerometerRouter::AccelerometerRouter()
    : AccelerometerRouter(std::make_shared<HardwareCommunicator>()) {}
// `requester` must not be null: the methods dereference it without a test.
AccelerometerRouter::AccelerometerRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}
void AccelerometerRouter::setAccelerometerMeterPollingRate(
    std::shared_ptr<VintraMessage> requestMessage, PollingRateCompletion completionHandler) {
  // The handler is passed on as it is, so it runs wherever the link answers. Moving it to the main
  // queue is the report's job.
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}
void AccelerometerRouter::getAccelerometerMeterPollingRate(
    std::shared_ptr<VintraMessage> requestMessage, PollingRateValueCompletion completionHandler) {
  sendAndDecode(*requester_, std::move(requestMessage), kUnknownPollingRate,
                &ResponseParser::accelerationPollingRate, std::move(completionHandler));
}
void AccelerometerRouter::getAccelerometerDetails(std::shared_ptr<VintraMessage> requestMessage,
                                                  AccelerationCompletion completionHandler) {
  readSample<Acceleration>(*requester_, std::move(requestMessage), &ResponseParser::acceleration,
                           std::move(completionHandler));
}

EnvironmentRouter::EnvironmentRouter()
    : EnvironmentRouter(std::make_shared<HardwareCommunicator>()) {}
// As for the accelerometer's router, a null `requester` is not allowed.
EnvironmentRouter::EnvironmentRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}
void EnvironmentRouter::setEnvironmentalPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                                    PollingRateCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}
void EnvironmentRouter::getEnvironmentalPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                                    PollingRateValueCompletion completionHandler) {
  sendAndDecode(*requester_, std::move(requestMessage), kUnknownPollingRate,
                &ResponseParser::environmentPollingRate, std::move(completionHandler));
}
void EnvironmentRouter::getEnvironmentDetails(std::shared_ptr<VintraMessage> requestMessage,
                                              EnvironmentCompletion completionHandler) {
  // The environment parser is the only thing that differs from the other two sensors' reads; the
  // handling of errors and short payloads is readSample's.
  readSample<Environment>(*requester_, std::move(requestMessage),
                          &ResponseParser::environmentDetails, std::move(completionHandler));
}

IMURouter::IMURouter() : IMURouter(std::make_shared<HardwareCommunicator>()) {}
// Must be given a non-null `requester`, which each request dereferences.
IMURouter::IMURouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}
void IMURouter::setIMUPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                  PollingRateCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}
void IMURouter::getIMUPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                  PollingRateValueCompletion completionHandler) {
  sendAndDecode(*requester_, std::move(requestMessage), kUnknownPollingRate,
                &ResponseParser::imuPollingRate, std::move(completionHandler));
}
void IMURouter::getIMUDetails(std::shared_ptr<VintraMessage> requestMessage,
                              IMUCompletion completionHandler) {
  readSample<IMU>(*requester_, std::move(requestMessage), &ResponseParser::imu,
                  std::move(completionHandler));
}

// The router member is default-built, so this report talks to the case through a
// HardwareCommunicator of its own.
AccelerometerReport::AccelerometerReport() = default;
// The router's constructor that takes a requester is private, so the router is made through its
// friend RequesterAccess.
AccelerometerReport::AccelerometerReport(std::shared_ptr<HardwareRequester> requester)
    : accelerometerRouter_(RequesterAccess::make<AccelerometerRouter>(std::move(requester))) {}
void AccelerometerReport::setAccelerometerMeterPollingRate(
    float rate, PollingRateCompletion completionHandler) {
  // The lambda runs inside setRate, before this call returns. It works on a copy of the router,
  // which shares the requester, and is `mutable` because the router's setter is not a const
  // member.
  setRate(OPCode::OPC_SET_ACCELEROMETER_POLING_RATE, rate, std::move(completionHandler),
          [router = accelerometerRouter_](auto message, auto completion) mutable {
            router.setAccelerometerMeterPollingRate(std::move(message),
                                                    pollingOnMain(std::move(completion)));
          });
}
void AccelerometerReport::getAccelerometerMeterPollingRate(
    PollingRateValueCompletion completionHandler) {
  // The completion is wrapped before the router sees it, so every outcome, time-outs included,
  // passes through the main queue.
  accelerometerRouter_.getAccelerometerMeterPollingRate(
      readRequest(OPCode::OPC_GET_ACCELEROMETER_POLING_RATE),
      onMainQueue(std::move(completionHandler)));
}
void AccelerometerReport::getAccelerometerDetails(AccelerationCompletion completionHandler) {
  accelerometerRouter_.getAccelerometerDetails(readRequest(OPCode::OPC_READ_ACCELEROMETER),
                                               onMainQueue(std::move(completionHandler)));
}
void AccelerometerReport::registerForNotification(
    std::string identifier, tessaryn::platform::TimeInterval interval,
    std::function<void(const Acceleration&)> completionHandler) {
  // The registry belongs to the handler type, so the registration outlives this report. `interval`
  // only limits delivery to this observer; the case's polling rate is not changed here.
  AccelerationNotificationHandler::observers().registerForNotification(
      std::move(identifier), interval, std::move(completionHandler));
}
void AccelerometerReport::deRegisterForNotification(const std::string& identifier) {
  // Any caller that knows the identifier can remove the observer, whichever code registered it.
  AccelerationNotificationHandler::observers().deRegisterForNotification(identifier);
}

EnvironmentReport::EnvironmentReport() = default;
EnvironmentReport::EnvironmentReport(std::shared_ptr<HardwareRequester> requester)
    : environmentRouter_(RequesterAccess::make<EnvironmentRouter>(std::move(requester))) {}
void EnvironmentReport::setEnvironmentalPollingRate(float rate,
                                                    PollingRateCompletion completionHandler) {
  setRate(OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE, rate, std::move(completionHandler),
          [router = environmentRouter_](auto message, auto completion) mutable {
            // Wrapping happens here, in the sending branch only, because setRate already answers a
            // refused rate on the main queue.
            router.setEnvironmentalPollingRate(std::move(message), pollingOnMain(std::move(completion)));
          });
}
void EnvironmentReport::getEnvironmentalPollingRate(PollingRateValueCompletion completionHandler) {
  environmentRouter_.getEnvironmentalPollingRate(
      readRequest(OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE),
      onMainQueue(std::move(completionHandler)));
}
void EnvironmentReport::getEnvironmentalDetails(EnvironmentCompletion completionHandler) {
  environmentRouter_.getEnvironmentDetails(readRequest(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS),
                                           onMainQueue(std::move(completionHandler)));
}
void EnvironmentReport::registerForNotification(
    std::string identifier, tessaryn::platform::TimeInterval interval,
    std::function<void(const Environment&)> completionHandler) {
  // Environment observers have a registry separate from the other sensors', so one identifier can
  // be used for several sensors without replacing anything.
  EnvironmentNotificationHandler::observers().registerForNotification(
      std::move(identifier), interval, std::move(completionHandler));
}
void EnvironmentReport::deRegisterForNotification(const std::string& identifier) {
  EnvironmentNotificationHandler::observers().deRegisterForNotification(identifier);
}

IMUReport::IMUReport() = default;
IMUReport::IMUReport(std::shared_ptr<HardwareRequester> requester)
    : imuRouter_(RequesterAccess::make<IMURouter>(std::move(requester))) {}
void IMUReport::setIMUPollingRate(float rate, PollingRateCompletion completionHandler) {
  setRate(OPCode::OPC_SET_IMU_POLLING_RATE, rate, std::move(completionHandler),
          [router = imuRouter_](auto message, auto completion) mutable {
            // Unlike the other two setters, the completion is not wrapped with pollingOnMain. A
            // handler must therefore cope with the link's queue as well as the main queue, where a
            // refused rate is answered.
            router.setIMUPollingRate(std::move(message), std::move(completion));
          });
}
void IMUReport::getIMUPollingRate(PollingRateValueCompletion completionHandler) {
  imuRouter_.getIMUPollingRate(readRequest(OPCode::OPC_GET_IMU_POLLING_RATE),
                               [completion = std::move(completionHandler)](float rate, auto error) {
                                 // This lambda is never empty itself, so an empty completion has
                                 // to be caught here, before the call would throw.
                                 if (completion) completion(rate, std::move(error));
                               });
}
void IMUReport::getIMUDetails(IMUCompletion completionHandler) {
  // Samples do go to the main queue, although this sensor's rate calls do not, so one report can
  // answer on different queues.
  imuRouter_.getIMUDetails(readRequest(OPCode::OPC_READ_IMU_SENSOR_9D),
                           onMainQueue(std::move(completionHandler)));
}
void IMUReport::registerForNotification(std::string identifier,
                                        tessaryn::platform::TimeInterval interval,
                                        std::function<void(const IMU&)> completionHandler) {
  IMUNotificationHandler::observers().registerForNotification(std::move(identifier), interval,
                                                              std::move(completionHandler));
}
void IMUReport::deRegisterForNotification(const std::string& identifier) {
  IMUNotificationHandler::observers().deRegisterForNotification(identifier);
}

}  // namespace tessaryn
