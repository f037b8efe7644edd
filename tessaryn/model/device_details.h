/// @file
/// What was read about the connected case and its host phone at connection: the phone's
/// identity, its mobile subscription (never filled by the framework), the case's sensors and
/// the peripherals on its end caps. The start-up steps store one inside the connected case's
/// details, which is where the rest of the framework reads the sensors and peripherals.
///
/// Thread safety: values; distinct objects on any thread, one object not changed by two
/// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/model/sensor.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

class VevezIrodDetails;

/// The phone the case is attached to, with the fields the server's device records use.
///
/// SensorReport fills it at connection from the phone's own description.
struct TESSARYN_EXPORT HostDevice {
  std::string deviceModel;  ///< the phone's model, as the phone names it
  std::string deviceName;  ///< the phone's maker name as the server records it ("Apple")
  std::string fcmRegId;  ///< the phone's push-notification registration; empty at connection
  std::string ostype;  ///< the phone's operating system's name
  std::string osversion;  ///< the phone's operating system's version
};

/// The phone's mobile subscription as the server's records hold it: carrier, SIM, rate plan
/// and this month's usage.
///
/// The framework never fills it at connection (DeviceDetails::serviceProvider stays empty); it
/// is part of the vocabulary a host may use.
struct TESSARYN_EXPORT ServiceProvider {
  /// @{
  /// A carrier, SIM or usage figure, named after the server's field (usage as the server
  /// counts it).
  std::int64_t id = 0;
  std::string carrier;
  std::string simIccid;
  std::string msisdn;
  std::string imsi;
  bool simstatus = false;
  std::string simactivationDate;
  std::string ratePlan;
  double monthToDateUsage = 0;
  double overageLimitOverride = 0;
  double monthToDateDataUsage = 0;
  double monthToDateSmsusage = 0;
  double monthToDateVoiceUsage = 0;
  bool whetherActive = false;
/// @}
};

/// What was read about the connected case and its phone at connection: the phone, the case's
/// sensors and the peripherals on its end caps.
///
/// SensorReport reads it as a start-up step after connection; it is stored in the connected
/// case's record (VevezIrodDetails::vevezirodSensorDetails()), where hosts read it. Thread
/// safety: a value; distinct objects on any thread, one object not changed by two threads at
/// once.
class TESSARYN_EXPORT DeviceDetails {
 public:
  /// Details with these parts; `vevezIrod` is held weakly, not owned.
  DeviceDetails(HostDevice hostDevice, std::optional<ServiceProvider> serviceProvider,
                std::weak_ptr<VevezIrodDetails> vevezIrod, std::vector<Sensor> sensors,
                std::vector<Peripheral> peripherals);

  /// The phone the case is attached to.
  const HostDevice& hostDevice() const { return hostDevice_; }
  /// The phone's mobile subscription, when known; the framework leaves it empty.
  std::optional<ServiceProvider> serviceProvider;
  /// The case these details were read from; null once that case's record is gone. Not owned:
  /// the details live inside that case's record, so a strong reference would keep the record
  /// alive for ever.
  std::shared_ptr<VevezIrodDetails> vevezIrod() const { return vevezIrod_.lock(); }
  /// The case's sensors in the order of its sensor list, each row the framework derives
  /// (magnetometer, a chip's second quantity) right after its base row, and an added thermistor
  /// row last.
  const std::vector<Sensor>& sensors() const { return sensors_; }
  /// The peripherals: end cap 1's device, end cap 2's device, then the enterprise-appliance
  /// board.
  const std::vector<Peripheral>& peripherals() const { return peripherals_; }

 private:
  HostDevice hostDevice_;
  std::weak_ptr<VevezIrodDetails> vevezIrod_;
  std::vector<Sensor> sensors_;
  std::vector<Peripheral> peripherals_;
};

}  // namespace tessaryn
