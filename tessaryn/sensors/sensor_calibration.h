/// @file
/// Calibrating one of the case's sensors. The case acknowledges the command with an ordinary
/// reply and reports the outcome later in an unsolicited calibration-status notification; the
/// router waits for that status (up to 200 seconds after the reply) and completes with it.
/// Also the calibration screens' tables of each sensor: the range a typed value must lie in,
/// its unit and the instruction text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/model/sensor_identifiers.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/date.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// The sensor a calibration is for, as the calibration request and status number it.
enum class SensorType : std::uint8_t {
  accelerometer = 0,
  gyrometer = 1,
  magnetometer = 2,
  accelerometerLowG = 3,
  accelerometerHighG = 4,
  temperatureSiliconLabs = 5,
  temperatureThermistor = 6,
  humidity = 7,
  pressure = 8,
  unknown = 9,
};

/// How the case calibrates, as the calibration request and status number it.
enum class CalibrationType : std::uint8_t {
  autoDefault = 1,
  autoReferenceTarget = 2,
  autoHardwareDefault = 3,
  manual = 5,
  unknown = 6,
};

/// The outcome a calibration status reports.
enum class CalibrationStatus : std::uint8_t {
  error = 0,
  success = 1,
  unknown = 2,
};

/// Every request carries this unit; no operation chooses another.
enum class CalibrationUnit : std::uint8_t {
  defaultUnit = 0,
};

/// The cases of SensorType in declaration order, with their names.
template <>
struct EnumCases<SensorType> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(SensorType, accelerometer),
      TESSARYN_ENUM_CASE(SensorType, gyrometer),
      TESSARYN_ENUM_CASE(SensorType, magnetometer),
      TESSARYN_ENUM_CASE(SensorType, accelerometerLowG),
      TESSARYN_ENUM_CASE(SensorType, accelerometerHighG),
      TESSARYN_ENUM_CASE(SensorType, temperatureSiliconLabs),
      TESSARYN_ENUM_CASE(SensorType, temperatureThermistor),
      TESSARYN_ENUM_CASE(SensorType, humidity),
      TESSARYN_ENUM_CASE(SensorType, pressure),
      TESSARYN_ENUM_CASE(SensorType, unknown),
  };
};
/// The cases of CalibrationType in declaration order, with their names.
template <>
struct EnumCases<CalibrationType> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(CalibrationType, autoDefault),
      TESSARYN_ENUM_CASE(CalibrationType, autoReferenceTarget),
      TESSARYN_ENUM_CASE(CalibrationType, autoHardwareDefault),
      TESSARYN_ENUM_CASE(CalibrationType, manual),
      TESSARYN_ENUM_CASE(CalibrationType, unknown),
  };
};
/// The cases of CalibrationStatus in declaration order, with their names.
template <>
struct EnumCases<CalibrationStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(CalibrationStatus, error),
      TESSARYN_ENUM_CASE(CalibrationStatus, success),
      TESSARYN_ENUM_CASE(CalibrationStatus, unknown),
  };
};
/// The cases of CalibrationUnit in declaration order, with their names.
template <>
struct EnumCases<CalibrationUnit> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(CalibrationUnit, defaultUnit),
  };
};

/// The outcome of one calibration as the case reports it: which sensor, how, and whether it
/// succeeded.
///
/// Thread safety: immutable value; any thread.
struct TESSARYN_EXPORT SensorCalibration {
  /// Bytes 0-7 not read; sensor type, calibration type and status at 8, 9 and 10.
  static constexpr std::size_t kResponseSize = 11;

  /// The outcome read from a status payload, stamped with the phone's clock now. Raw values
  /// without a case read as unknown. Nothing for fewer than 11 bytes.
  static std::optional<SensorCalibration> fromResponse(ByteSpan response);
  /// The values, for logs.
  std::string description() const;

  SensorType sensorType = SensorType::unknown;  ///< the sensor calibrated
  CalibrationStatus calibrationStatus = CalibrationStatus::unknown;  ///< the outcome
  CalibrationType calibrationType = CalibrationType::unknown;  ///< how it was calibrated
  /// The phone's clock when the notification was decoded.
  tessaryn::platform::Date timeStamp;
};

/// Receives a calibration's outcome, or nothing with the error that ended the calibration. A
/// status other than success comes with the calibration and an error.
using CalibrationCompletion = std::function<void(std::optional<SensorCalibration>,
                                                 std::optional<tessaryn::platform::NSError>)>;

/// The framework's decoder of the case's calibration-status notification
/// (OPC_CALIBRATION_STATUS), with nothing a host calls.
///
/// It hands the decoded status to the calibrations waiting in this process, through a channel
/// of the framework's own that hosts cannot post on; it keeps nothing and posts to no
/// observers.
///
/// Thread safety: parseData() runs on the session's processing thread.
class TESSARYN_EXPORT SensorCalibrationNotificationHandler {
 public:
  SensorCalibrationNotificationHandler() = delete;

 private:
  // Only the case's notification dispatch decodes what the case sent (through
  // link/notification_handler_table.h); a host that called it would end a calibration with a
  // status the case never gave.
  friend class NotificationHandlerAccess;

  // Decodes the status and hands it to the waiting calibrations; a payload too short is
  // dropped.
  static void parseData(const std::optional<Bytes>& data);
};

/// Sends a prepared calibration request and waits for the case's status of that calibration;
/// SensorCalibrationReport builds the requests.
///
/// Each request waits for its own status. A status is taken only by a waiting request of the
/// same sensor type and calibration type, the oldest first; a status that comes before the
/// command's reply is kept for that reply. The 200 s wait starts with the reply and ends with
/// its request.
///
/// Thread safety: any thread. Completions run once, never inside the call, where the outcome
/// arrives: the processing queue for a reply or status, the main queue for either time-out,
/// the write queue for a request cancelled as the session closed.
class TESSARYN_EXPORT SensorCalibrationRouter {
 public:
  /// How long after the case's reply a calibration waits for its status.
  static constexpr tessaryn::platform::TimeInterval kStatusTimeout = 200.0;

  SensorCalibrationRouter();

  /// Sends `requestMessage` and completes with the status the case reports for it.
  /// `sensorType` and `calibrationType` are those the request asks for; the status that
  /// completes it must name the same. Errors as SensorCalibrationReport's.
  void setCalibration(std::shared_ptr<VintraMessage> requestMessage, SensorType sensorType,
                      CalibrationType calibrationType, CalibrationCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit SensorCalibrationRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// Calibrates one of the case's sensors and answers with the outcome the case reports.
///
/// The operations do not check the sensor or calibration type against the opcode: the caller
/// chooses them. Errors, of "com.tessaryn.error": the case link's when the command fails (the
/// case's status as an ErrorCode, 0xFD "Request Timeout" without a reply within 2 s, 0x01
/// "Smart case is not connected, please connect the case." when the session closed first);
/// with the calibration, 0x01 "Device IO Error, please check the device." for a failed
/// calibration and 0xFF "Error unknown" for an unknown status; 0xFD without the calibration when
/// no status came within kStatusTimeout of the reply.
///
/// Thread safety: any thread; every completion runs on the main queue, never inside the call.
class TESSARYN_EXPORT SensorCalibrationReport {
 public:
  SensorCalibrationReport();

  /// Calibrates an inertial-unit sensor (OPC_IMU_CALIBRATION) with reference values x, y and z;
  /// the payload carries the types, x, y, z and the unit.
  void setIMUCalibration(SensorType sensorType, CalibrationType calibrationType, float xValue,
                         float yValue, float zValue, CalibrationCompletion completionHandler);
  /// Calibrates an accelerometer (OPC_ACCELERATION_CALIBRATION) with reference values x, y and
  /// z, in the same payload.
  void setAccelerationCalibration(SensorType sensorType, CalibrationType calibrationType,
                                  float xValue, float yValue, float zValue,
                                  CalibrationCompletion completionHandler);
  /// Calibrates an environment sensor (OPC_ENVIRONMENT_CALIBRATION) to the target value the
  /// user typed (sensorRange() gives its bounds); the payload carries the types, the value and
  /// the unit.
  void setEnvironmentCalibration(SensorType sensorType, CalibrationType calibrationType,
                                 float targetValue, CalibrationCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit SensorCalibrationReport(std::shared_ptr<HardwareRequester> requester);

  SensorCalibrationRouter sensorCalibrationRouter_;
};

// --- What the calibration screens show for each sensor -------------------------------------

/// The values a calibration screen accepts for a sensor, both ends included.
struct TESSARYN_EXPORT SensorRange {
  int min = 0;  ///< the lowest value
  int max = 0;  ///< the highest value
  /// Equal when both ends are.
  bool operator==(const SensorRange&) const = default;
};

/// @{
/// The values that may be typed for the sensor, their unit, and the instruction text.
TESSARYN_EXPORT SensorRange sensorRange(SensorId sensor);
TESSARYN_EXPORT SensorRangeUnit sensorRangeUnit(SensorId sensor);
TESSARYN_EXPORT std::string_view sensorCalibrationDescription(SensorId sensor);
/// @}
/// The inertial unit's acceleration values, the same for every sensor.
TESSARYN_EXPORT SensorRange imuAccelerationRange(SensorId sensor);

}  // namespace tessaryn
