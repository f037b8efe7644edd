/// @file
/// The public report of the case-level operations that belong to no one sensor: the sensor
/// list, the end caps' part, revision and barcode numbers, a software reset, the case battery
/// (one reading on request, and observers of the readings the case sends by itself), charging
/// the phone from the case battery and how often the case reports its battery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tessaryn/model/battery_info.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The connected case's own report: its battery, charging, sensor list, end caps and reset,
/// and observers of its battery reports.
///
/// Thread safety: any thread; the report keeps nothing but its router. Each completion is
/// called once, never inside the call that started it. The sensor-list, end-cap and reset
/// completions run where the request path answers (the processing queue for a reply, the main
/// queue for a time-out, a worker thread for a cancelled request); the battery, charging and
/// interval completions and the battery observers run on the main queue.
/// The request path's errors, all of kTessarynErrorDomain: the case's status (ErrorCode, e.g.
/// 7 "Device Not Present"), 253 "Request Timeout" when no reply came within the request's 2 s
/// (as without a connected case), 252 when the request was cancelled (the case went away), 2
/// (invalidData) for a reply without a status, 3 (invalidResponse) for no reply message.
class TESSARYN_EXPORT VevezIrodReport {
 public:
  /// Over the process-wide request path.
  VevezIrodReport();
  /// Over `router` instead of the process-wide request path.
  explicit VevezIrodReport(std::shared_ptr<VevezIrodRouter> router);
  virtual ~VevezIrodReport() = default;

  /// The router this report sends through.
  const std::shared_ptr<VevezIrodRouter>& vevezIrodRouter() const { return vevezIrodRouter_; }

  /// Reads the case's sensor list (0x0301): each sensor's chip, functional state and status,
  /// with the rows the framework derives; none with the error.
  virtual void getListOfSensors(SensorListCompletion completionHandler);
  /// Reads the case's sensor identifiers (0x022F), decoded as the sensor list is.
  virtual void getListOfSensorsIds(SensorListCompletion completionHandler);
  /// Reads end cap 1's (A's) part number, which names its peripheral (0x0223; 0x0227 for end
  /// cap 2); 0 with the error on failure, 0 for a reply that is not two bytes.
  virtual void getEndcapOnePartNumber(IntegerCompletion completionHandler);
  /// The second end cap's part number, as getEndcapOnePartNumber().
  virtual void getEndcapTwoPartNumber(IntegerCompletion completionHandler);
  /// Reads end cap 1's (A's) hardware revision (0x0225; 0x0229 for end cap 2): the first reply
  /// byte, 0 with the error on failure.
  virtual void getEndcapOneRevision(IntegerCompletion completionHandler);
  /// The second end cap's revision, as getEndcapOneRevision().
  virtual void getEndcapTwoRevision(IntegerCompletion completionHandler);
  /// Reads end cap 1's (A's) barcode number (0x025B; 0x025D for end cap 2): the first reply
  /// byte as a number, as the case reports it; 0 with the error on failure.
  virtual void getEndcapOneBarcodeNumber(IntegerCompletion completionHandler);
  /// The second end cap's barcode number, as getEndcapOneBarcodeNumber().
  virtual void getEndcapTwoBarcodeNumber(IntegerCompletion completionHandler);
  /// Asks the case to restart its software (0x0009); the completion hears the case's reply.
  virtual void softwareReset(CommandCompletion completionHandler);

  /// Reads the case battery's status (0x0007) as BatteryInfo: its charge in percent, what its
  /// charger does, whether it charges itself and the phone, and the end caps' power; none with
  /// the error, or none and no error for an empty reply.
  void getVevezIrodBatteryDetails(BatteryDetailsCompletion completionHandler);
  /// Makes the case battery charge the phone for `duration` seconds (0x0002; ChargeTimeNone
  /// stops, ChargeTimeInfinite sets no limit).
  void chargeSmartphone(std::uint16_t duration, CommandCompletion completionHandler);
  /// Sets how often the case sends its battery status by itself (0x000E), in the case's unit;
  /// the reports reach registerForBatteryStatusNotification()'s observers.
  void setCaseBatteryStatusUpdateInterval(std::uint16_t interval,
                                          CommandCompletion completionHandler);

  /// Each battery status the case sends after the registration reaches `completionHandler`
  /// on the main queue. An identifier in use is replaced. Observers outlive the report.
  static void registerForBatteryStatusNotification(
      std::string identifier, std::function<void(const BatteryInfo&)> completionHandler);
  /// Removes the observer under `identifier`; an unknown identifier changes nothing.
  static void deRegisterForBatteryStatusNotification(const std::string& identifier);

 private:
  const std::shared_ptr<VevezIrodRouter> vevezIrodRouter_;
};

}  // namespace tessaryn
