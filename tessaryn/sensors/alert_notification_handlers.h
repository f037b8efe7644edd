// Receive the alert events the case sends by itself once a condition set through the alert
// reports is met: inertial, barometric-pressure and heat-index alerts. Each decodes, logs and
// hands the event to its observers; none stores it or feeds the live samples.
#pragma once

#include <optional>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"

namespace tessaryn {

// Thread safety: parseData() runs on the session's processing thread, one notification at a
// time; the registries may be used from any thread and call observers on the main queue.
class IMUIssueNotificationHandler {
 public:
  IMUIssueNotificationHandler() = delete;
  static void parseData(const std::optional<Bytes>& data);
  // Filled through IMUIssueReport.
  static TessarynNotificationCenter<IMU>& observers();
};

class BarometricAlertNotificationHandler {
 public:
  BarometricAlertNotificationHandler() = delete;
  static void parseData(const std::optional<Bytes>& data);
  static TessarynNotificationCenter<BarometricPressure>& observers();
};

class HeatIndexAlertNotificationHandler {
 public:
  HeatIndexAlertNotificationHandler() = delete;
  static void parseData(const std::optional<Bytes>& data);
  static TessarynNotificationCenter<HeatIndex>& observers();
};

}  // namespace tessaryn
