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

struct TESSARYN_EXPORT HostDevice {
  std::string deviceModel;
  std::string deviceName;
  std::string fcmRegId;
  std::string ostype;
  std::string osversion;
};

struct TESSARYN_EXPORT ServiceProvider {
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
};

class TESSARYN_EXPORT DeviceDetails {
 public:
  DeviceDetails(HostDevice hostDevice, std::optional<ServiceProvider> serviceProvider,
                std::weak_ptr<VevezIrodDetails> vevezIrod, std::vector<Sensor> sensors,
                std::vector<Peripheral> peripherals);

  const HostDevice& hostDevice() const { return hostDevice_; }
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
