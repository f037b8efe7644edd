// Calibration requests, the wait for their status, and the calibration screens' tables.
#include "tessaryn/sensors/sensor_calibration.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <sstream>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/payload_reader.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

namespace {

using tessaryn::platform::Clock;
using tessaryn::platform::DispatchQueue;
using tessaryn::platform::NSError;

// One calibration from its request until its outcome. Guarded by the channel's lock.
struct PendingCalibration {
  // Together with the calibration type this is the key a status is matched by; a status carries no
  // request number to tell two equal requests apart.
  SensorType sensorType;
  CalibrationType calibrationType;
  // Also marks whether the calibration has ended: finishLocked() takes it out, and an empty
  // completion means the outcome has already been claimed.
  CalibrationCompletion completion;
  // The case answered the command; only then does the wait for the status run.
  bool replied = false;
  // A status that came before the reply, kept for it.
  std::optional<SensorCalibration> earlyStatus;
  // The clock that issued the token below, kept so that the cancellation goes to the same clock
  // even if the shared one has been changed since.
  std::shared_ptr<Clock> timeoutClock;
  // 0 stands for no armed timeout, which is the state until the case has replied.
  tessaryn::platform::ScheduleToken timeout = 0;
};

// The framework-internal way from the status handler to the waiting calibrations. Only the
// handler delivers here, so nothing outside the framework can complete a calibration.
// Thread safety: any thread; completions are returned and called outside the lock.
class CalibrationChannel {
 public:
  static CalibrationChannel& shared() {
    static auto* channel = new CalibrationChannel();
    return *channel;
  }

  // Appending keeps the list in request order, which deliver() relies on to serve the oldest
  // matching request first.
  void add(const std::shared_ptr<PendingCalibration>& pending) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(pending);
  }

  // Ends `pending` if it has not ended yet: its completion, to be called by the caller.
  CalibrationCompletion finish(const std::shared_ptr<PendingCalibration>& pending) {
    // Returns an empty function when another path has already ended the calibration, so callers
    // must test the result before calling it.
    std::lock_guard lock(mutex_);
    return finishLocked(pending);
  }

  // The case answered the command: the status kept for it completes it now, or the wait starts.
  void replied(const std::shared_ptr<PendingCalibration>& pending) {
    CalibrationCompletion completion;
    std::optional<SensorCalibration> status;
    {
      std::lock_guard lock(mutex_);
      // A calibration that has already ended must not be marked or given a new timeout.
      if (!pending->completion) return;
      pending->replied = true;
      if (pending->earlyStatus) {
        status = pending->earlyStatus;
        completion = finishLocked(pending);
      } else {
        // Without an early status the time limit starts here, at the reply, so a slow reply does
        // not use up the time allowed for the status.
        armTimeoutLocked(pending);
      }
    }
    // Called after the lock is released, since a completion may start another calibration, and
    // add() would then lock the same mutex again. `completion` is set only together with `status`,
    // so the dereference holds.
    if (completion) complete(completion, *status);
  }

  void deliver(const SensorCalibration& status) {
    CalibrationCompletion completion;
    {
      std::lock_guard lock(mutex_);
      // Takes the oldest match that has no status kept yet. If two equal requests are both
      // unanswered, the first status is kept for the first request and the second status for the
      // second, instead of overwriting the first.
      const auto match = std::ranges::find_if(waiting_, [&](const auto& pending) {
        return pending->sensorType == status.sensorType &&
               pending->calibrationType == status.calibrationType && !pending->earlyStatus;
      });
      // Nobody is waiting for this sensor and type, for example because the timeout has already
      // removed the request. The status is logged and dropped.
      if (match == waiting_.end()) {
        print(PrintCategory::Error, "CompletionHandler found nil. This could lead to an error.");
        return;
      }
      // Copies the shared pointer, because finishLocked() removes the list node that `match`
      // points to.
      const auto pending = *match;
      if (!pending->replied) {
        pending->earlyStatus = status;
        return;
      }
      completion = finishLocked(pending);
    }
    complete(completion, status);
  }

  // Unlike a timeout or a failed request, which pass no calibration, an unsuccessful status is
  // passed on along with its error, so the caller can still see what the case reported.
  static void complete(const CalibrationCompletion& completion, const SensorCalibration& status) {
    switch (status.calibrationStatus) {
      case CalibrationStatus::success:
        return completion(status, std::nullopt);
      case CalibrationStatus::error:
        return completion(status, makeNSError(ErrorCode::deviceIOError));
      case CalibrationStatus::unknown:
        return completion(status, makeNSError(ErrorCode::unknown));
    }
  }

 private:
  // The caller must hold the mutex. Every outcome comes through here, whether status, timeout or
  // failed request, and the first to arrive takes the completion; the exchange leaves it empty for
  // later ones. That is what keeps a calibration from being completed twice.
  CalibrationCompletion finishLocked(const std::shared_ptr<PendingCalibration>& pending) {
    waiting_.remove(pending);
    if (pending->timeoutClock && pending->timeout != 0) {
      pending->timeoutClock->cancel(pending->timeout);
    }
    pending->timeout = 0;
    return std::exchange(pending->completion, nullptr);
  }

  // The caller must hold the mutex. The deadline is absolute: the clock's present uptime plus
  // kStatusTimeout.
  void armTimeoutLocked(const std::shared_ptr<PendingCalibration>& pending) {
    auto clock = Clock::currentShared();
    // The timer holds a weak reference so that it does not keep an ended calibration alive; the
    // waiting list holds the strong one.
    std::weak_ptr<PendingCalibration> weak = pending;
    pending->timeoutClock = clock;
    pending->timeout = clock->schedule(
        clock->uptime() + tessaryn::platform::toDuration(SensorCalibrationRouter::kStatusTimeout),
        [weak] {
          // The expiry is handled later on the main queue. A status may arrive in between, in
          // which case the lock fails or finish() returns an empty function, and no timeout is
          // reported.
          DispatchQueue::main().async([weak] {
            auto expired = weak.lock();
            if (!expired) return;
            if (auto completion = shared().finish(expired)) {
              completion(std::nullopt, makeNSError(ErrorCode::requestTimeout));
            }
          });
        });
  }

  // Guards the list and the state of the calibrations in it. It is not recursive, so the functions
  // ending in Locked expect it held and do not lock it themselves.
  std::mutex mutex_;
  std::list<std::shared_ptr<PendingCalibration>> waiting_;
};

// Lays out sensor type, calibration type, the values in the order given and a closing unit byte.
// With four-byte floats, three values make 2 + 12 + 1 = 15 bytes and a single value makes 2 + 4 +
// 1 = 7.
Bytes calibrationPayload(SensorType sensorType, CalibrationType calibrationType,
                         std::initializer_list<float> values) {
  Bytes payload{rawValue(sensorType), rawValue(calibrationType)};
  for (float value : values) {
    const Bytes image = DataConvertible<float>::data(value);
    payload.insert(payload.end(), image.begin(), image.end());
  }
  // The unit is not a parameter, so callers must pass their values in the default unit.
  payload.push_back(rawValue(CalibrationUnit::defaultUnit));
  return payload;
}

// Wraps the caller's completion once, before it enters the router, so that status, timeout and
// request failure all answer through the same route.
CalibrationCompletion onMain(CalibrationCompletion completion) {
  return [completion = std::move(completion)](std::optional<SensorCalibration> calibration,
                                              std::optional<NSError> error) mutable {
    detail::answerOnMain(completion, std::move(calibration), std::move(error));
  };
}

}  // namespace

// --- Status ------------------------------------------------------------------------------------

std::optional<SensorCalibration> SensorCalibration::fromResponse(ByteSpan response) {
  // This check protects the fixed reads at offsets 8, 9 and 10 below, so kResponseSize must stay
  // at 11 or more.
  if (response.size() < kResponseSize) return std::nullopt;
  SensorCalibration calibration;
  // The time of decoding on this side; it is not read from the response.
  calibration.timeStamp = tessaryn::platform::now();
  calibration.sensorType = fromType<SensorType>(detail::byteAt(response, 8));
  calibration.calibrationType = fromType<CalibrationType>(detail::byteAt(response, 9));
  calibration.calibrationStatus = fromType<CalibrationStatus>(detail::byteAt(response, 10));
  return calibration;
}

std::string SensorCalibration::description() const {
  std::ostringstream out;
  out << "SensorCalibration(sensorType: " << caseName(sensorType)
      << ", calibrationStatus: " << caseName(calibrationStatus)
      << ", calibrationType: " << caseName(calibrationType) << ")";
  return out.str();
}

void SensorCalibrationNotificationHandler::parseData(const std::optional<Bytes>& data) {
  if (!data) {
    print(PrintCategory::Error, "SensorCalibrationNotificationHandler: Notification without data");
    return;
  }
  const auto calibration = SensorCalibration::fromResponse(*data);
  if (!calibration) {
    // A made-up status would end a waiting calibration with an outcome the case never gave.
    print(PrintCategory::Error, "SensorCalibrationNotificationHandler: status of " +
                                    std::to_string(data->size()) +
                                    " bytes is too short; notification dropped");
    // The waiting calibration is left untouched, so a later complete status or the timeout can
    // still end it.
    return;
  }
  print(PrintCategory::HwCommunication, calibration->description());
  CalibrationChannel::shared().deliver(*calibration);
}

// --- Router and report -------------------------------------------------------------------------

SensorCalibrationRouter::SensorCalibrationRouter()
    : SensorCalibrationRouter(std::make_shared<HardwareCommunicator>()) {}
SensorCalibrationRouter::SensorCalibrationRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void SensorCalibrationRouter::setCalibration(std::shared_ptr<VintraMessage> requestMessage,
                                             SensorType sensorType,
                                             CalibrationType calibrationType,
                                             CalibrationCompletion completionHandler) {
  auto pending = std::make_shared<PendingCalibration>();
  pending->sensorType = sensorType;
  pending->calibrationType = calibrationType;
  pending->completion = std::move(completionHandler);
  // Waiting from the start, so a status that overtakes the reply is not lost.
  CalibrationChannel::shared().add(pending);
  // The callback captures the pending calibration and not the router, so the reply can be handled
  // even if the router is gone by then.
  requester_->send(std::move(requestMessage),
                   [pending](std::shared_ptr<VintraMessage>, std::optional<NSError> error) {
                     if (error) {
                       // A failed request ends the calibration at once, and a status kept from
                       // before the reply is discarded with it. No timeout has to be waited for,
                       // as none is armed before a successful reply.
                       if (auto completion = CalibrationChannel::shared().finish(pending)) {
                         completion(std::nullopt, std::move(error));
                       }
                       return;
                     }
                     CalibrationChannel::shared().replied(pending);
                   });
}

SensorCalibrationReport::SensorCalibrationReport() = default;
SensorCalibrationReport::SensorCalibrationReport(std::shared_ptr<HardwareRequester> requester)
    : sensorCalibrationRouter_(
          RequesterAccess::make<SensorCalibrationRouter>(std::move(requester))) {}

void SensorCalibrationReport::setIMUCalibration(SensorType sensorType,
                                                CalibrationType calibrationType, float xValue,
                                                float yValue, float zValue,
                                                CalibrationCompletion completionHandler) {
  // Sensor and calibration type are passed twice, in the payload for the case and as the key for
  // matching its status. The two must agree, or the status would not find this request.
  sensorCalibrationRouter_.setCalibration(
      std::make_shared<VintraMessage>(
          OPCode::OPC_IMU_CALIBRATION,
          calibrationPayload(sensorType, calibrationType, {xValue, yValue, zValue})),
      sensorType, calibrationType, onMain(std::move(completionHandler)));
}

void SensorCalibrationReport::setAccelerationCalibration(SensorType sensorType,
                                                         CalibrationType calibrationType,
                                                         float xValue, float yValue, float zValue,
                                                         CalibrationCompletion completionHandler) {
  // Same payload layout as the IMU request; the op code is what sets the two apart.
  sensorCalibrationRouter_.setCalibration(
      std::make_shared<VintraMessage>(
          OPCode::OPC_ACCELERATION_CALIBRATION,
          calibrationPayload(sensorType, calibrationType, {xValue, yValue, zValue})),
      sensorType, calibrationType, onMain(std::move(completionHandler)));
}

void SensorCalibrationReport::setEnvironmentCalibration(SensorType sensorType,
                                                        CalibrationType calibrationType,
                                                        float targetValue,
                                                        CalibrationCompletion completionHandler) {
  sensorCalibrationRouter_.setCalibration(
      std::make_shared<VintraMessage>(OPCode::OPC_ENVIRONMENT_CALIBRATION,
                                      calibrationPayload(sensorType, calibrationType, {targetValue})),
      sensorType, calibrationType, onMain(std::move(completionHandler)));
}

// --- Screen tables -----------------------------------------------------------------------------

namespace {

constexpr std::string_view kLevelSurface =
    "Please set the device on a stationary, level surface. Then, press the \u2018Calibrate\u2019 "
    "button.";
constexpr std::string_view kHumidity =
    "Please ensure your device is dry and at room temperature (not recently charged or currently "
    "charging). Please enter the current relative humidity in units of percent (%). Then, press "
    "the \u2018Calibrate\u2019 button.";
constexpr std::string_view kTemperature =
    "Please ensure your device is at room temperature (not recently charged or currently "
    "charging). Please enter the current ambient temperature and the unit of measurement. Then, "
    "press the \u2018Calibrate\u2019 button.";
// The two barometers' texts differ only in the final full stop.
constexpr std::string_view kPressureTE =
    "Please ensure your device is at room temperature (not recently charged or currently "
    "charging). Please enter the current barometric pressure or altitude (one or the other, not "
    "both). Then, press the \u2018Calibrate\u2019 button.";
constexpr std::string_view kPressureBosch =
    "Please ensure your device is at room temperature (not recently charged or currently "
    "charging). Please enter the current barometric pressure or altitude (one or the other, not "
    "both). Then, press the \u2018Calibrate\u2019 button";
constexpr std::string_view kFigureEight =
    "Press the \u2018Calibrate\u2019 button, then hold your device level and sweep out a figure 8 "
    "until the calibration process is complete.";

// One sensor's entry for the calibration screens. The description is a view of a string literal,
// so it stays valid for the whole run.
struct CalibrationRow {
  SensorId sensor;
  SensorRange range;
  SensorRangeUnit unit;
  std::string_view description;
};

// The first row doubles as the answer for sensors not listed, so it must stay in front. The array
// size has to be raised along with any added row, as a surplus row does not compile.
constexpr std::array<CalibrationRow, 11> kCalibrationRows = {{
    {SensorId::none, {0, 0}, SensorRangeUnit::unknown, "NA"},
    {SensorId::accelerometer, {-16, 16}, SensorRangeUnit::gravityOffset, kLevelSurface},
    {SensorId::relativeHumidity_SiliconLabs, {0, 100}, SensorRangeUnit::percentage, kHumidity},
    {SensorId::temperature_SiliconLabs, {-40, 125}, SensorRangeUnit::celcius, kTemperature},
    {SensorId::barometer_TE, {10, 2000}, SensorRangeUnit::millibar, kPressureTE},
    {SensorId::shockEvent, {-400, 400}, SensorRangeUnit::gravityOffset, kLevelSurface},
    {SensorId::inertialMeasurementUnit, {-32, 2560}, SensorRangeUnit::degreePerSecond,
     kLevelSurface},
    {SensorId::magnetometer, {-1200, 1200}, SensorRangeUnit::microtesla, kFigureEight},
    {SensorId::thermistor, {-40, 85}, SensorRangeUnit::celcius, kTemperature},
    {SensorId::relativeHumidity_Bosch, {0, 100}, SensorRangeUnit::percentage, kHumidity},
    {SensorId::barometer_Bosch, {10, 2000}, SensorRangeUnit::millibar, kPressureBosch},
}};

// Searches from the front and returns a reference into the constant table, so the result does not
// dangle. barometer_TE, for example, yields 10 to 2000 millibar, while an unlisted sensor yields 0
// to 0, an unknown unit and "NA".
const CalibrationRow& calibrationRowOf(SensorId sensor) {
  const auto row = std::ranges::find(kCalibrationRows, sensor, &CalibrationRow::sensor);
  return row == kCalibrationRows.end() ? kCalibrationRows.front() : *row;
}

}  // namespace

SensorRange sensorRange(SensorId sensor) {
  return calibrationRowOf(sensor).range;
}

SensorRangeUnit sensorRangeUnit(SensorId sensor) {
  return calibrationRowOf(sensor).unit;
}

std::string_view sensorCalibrationDescription(SensorId sensor) {
  return calibrationRowOf(sensor).description;
}

// Ignores its argument and bypasses the table: any sensor gets -2 to 8, even the accelerometer,
// for which sensorRange() gives -16 to 16.
SensorRange imuAccelerationRange(SensorId) {
  return {-2, 8};
}

}  // namespace tessaryn
