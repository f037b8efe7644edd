// The handlers of the samples the case streams by itself at its polling rates: acceleration
// (0x0302), inertial readings (0x0323 six-axis and 0x034C nine-axis, one layout) and the
// environment (0x0312). Each decodes the payload, hands valid samples to the live-sample
// writer, and posts the sample to its observers (the reports register them). An acceleration
// flagged invalid is replaced by the last valid one; an environment's invalid values are filled
// in one by one from the last environment delivered.
#pragma once

#include <optional>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"

namespace tessaryn {

// Thread safety of the three: parseData() runs on the session's processing thread, one
// notification at a time; the registries and the cache reads may be used from any thread.
// Observers run on the main queue. A payload shorter than its sample's layout is dropped with
// one Error line; nothing is posted, stored or cached for it.

class AccelerationNotificationHandler {
 public:
  AccelerationNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data);
  static TessarynNotificationCenter<Acceleration>& observers();

  // The last valid acceleration; none before the first. Kept across connections.
  static std::optional<Acceleration> cachedAcceleration();
  static void resetCacheForTesting();
};

// No validity flag, no cache and nothing stored: every decoded reading is posted.
class IMUNotificationHandler {
 public:
  IMUNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data);
  static TessarynNotificationCenter<IMU>& observers();
};

class EnvironmentNotificationHandler {
 public:
  EnvironmentNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data);
  static TessarynNotificationCenter<Environment>& observers();

  // The last environment delivered. Before the first notification there is none; the first
  // one seeds it from the connected case's newest stored reading (else 25 degrees Celsius,
  // humidity 0, pressure 0), so an invalid value always has something to be replaced with.
  static std::optional<Environment> cachedEnvironment();
  static void resetCacheForTesting();
};

}  // namespace tessaryn
