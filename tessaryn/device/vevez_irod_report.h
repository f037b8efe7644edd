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
/// queue for a time-out); the battery, charging and interval completions and the battery
/// observers run on the main queue.
class TESSARYN_EXPORT VevezIrodReport {
 public:
  /// Over the process-wide request path.
  VevezIrodReport();
  /// Over `router` instead of the process-wide request path.
  explicit VevezIrodReport(std::shared_ptr<VevezIrodRouter> router);
  virtual ~VevezIrodReport() = default;

  /// The router this report sends through.
  const std::shared_ptr<VevezIrodRouter>& vevezIrodRouter() const { return vevezIrodRouter_; }

  /// 0x0301: the sensor list with the rows the framework derives.
  virtual void getListOfSensors(SensorListCompletion completionHandler);
  /// 0x022F: the sensor identifiers, read as the sensor list is.
  virtual void getListOfSensorsIds(SensorListCompletion completionHandler);
  /// 0x0223 / 0x0227: the end cap's part number (its peripheral identifier); 0 on failure.
  virtual void getEndcapOnePartNumber(IntegerCompletion completionHandler);
  /// The second end cap's part number, as getEndcapOnePartNumber().
  virtual void getEndcapTwoPartNumber(IntegerCompletion completionHandler);
  /// 0x0225 / 0x0229: the first reply byte; 0 on failure.
  virtual void getEndcapOneRevision(IntegerCompletion completionHandler);
  /// The second end cap's revision, as getEndcapOneRevision().
  virtual void getEndcapTwoRevision(IntegerCompletion completionHandler);
  /// 0x025B / 0x025D: the first reply byte as a number, as the case reports it.
  virtual void getEndcapOneBarcodeNumber(IntegerCompletion completionHandler);
  /// The second end cap's barcode number, as getEndcapOneBarcodeNumber().
  virtual void getEndcapTwoBarcodeNumber(IntegerCompletion completionHandler);
  /// 0x0009: resets the case's software.
  virtual void softwareReset(CommandCompletion completionHandler);

  /// 0x0007: the case battery's status record.
  void getVevezIrodBatteryDetails(BatteryDetailsCompletion completionHandler);
  /// 0x0002: charge the phone for `duration` seconds (ChargeTimeNone stops, ChargeTimeInfinite
  /// sets no limit).
  void chargeSmartphone(std::uint16_t duration, CommandCompletion completionHandler);
  /// 0x000E: the interval at which the case sends its battery status, in the case's unit.
  void setCaseBatteryStatusUpdateInterval(std::uint16_t interval,
                                          CommandCompletion completionHandler);

  /// Each battery status the case sends after the registration reaches `completionHandler`
  /// on the main queue. An identifier in use is replaced. Observers outlive the report.
  static void registerForBatteryStatusNotification(
      std::string identifier, std::function<void(const BatteryInfo&)> completionHandler);
  /// An unknown identifier changes nothing.
  static void deRegisterForBatteryStatusNotification(const std::string& identifier);

 private:
  const std::shared_ptr<VevezIrodRouter> vevezIrodRouter_;
};

}  // namespace tessaryn
