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

/// The phone the case is attached to, as the server's device records name it.
struct TESSARYN_EXPORT HostDevice {
  std::string deviceModel;  ///< the device model
  std::string deviceName;  ///< the device's name
  std::string fcmRegId;  ///< the push registration id
  std::string ostype;  ///< the operating system's name
  std::string osversion;  ///< the operating system's version
};

/// The host's carrier and SIM details.
struct TESSARYN_EXPORT ServiceProvider {
  /// @{
  /// A carrier, SIM or usage figure, named after the server's field.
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

/// What was read about the connected case and its host at connection.
/// Thread safety: a value; any thread.
class TESSARYN_EXPORT DeviceDetails {
 public:
  /// Details with these parts; `vevezIrod` is not owned.
  DeviceDetails(HostDevice hostDevice, std::optional<ServiceProvider> serviceProvider,
                std::weak_ptr<VevezIrodDetails> vevezIrod, std::vector<Sensor> sensors,
                std::vector<Peripheral> peripherals);

  /// The phone.
  const HostDevice& hostDevice() const { return hostDevice_; }
  /// The host's carrier and SIM details, when known.
  std::optional<ServiceProvider> serviceProvider;
  /// The case these details were read from. Not owned: the details live inside that case's
  /// record, so a strong reference would keep the record alive for ever.
  std::shared_ptr<VevezIrodDetails> vevezIrod() const { return vevezIrod_.lock(); }
  /// In list order, derived rows right after their base row.
  const std::vector<Sensor>& sensors() const { return sensors_; }
  /// End cap 1's device, end cap 2's device, then the enterprise-appliance board.
  const std::vector<Peripheral>& peripherals() const { return peripherals_; }

 private:
  HostDevice hostDevice_;
  std::weak_ptr<VevezIrodDetails> vevezIrod_;
  std::vector<Sensor> sensors_;
  std::vector<Peripheral> peripherals_;
};

}  // namespace tessaryn
