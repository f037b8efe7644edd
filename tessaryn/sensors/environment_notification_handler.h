// Receives the environment readings the case sends by itself (opcode 0x0312): stores each fully
// valid reading for the connected case, completes a reading with invalid values from the last
// one delivered, and hands the result to the environment observers (EnvironmentReport's).
#pragma once

#include <optional>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/sensors/environment.h"

namespace tessaryn {

// Thread safety: parseData() runs on the session's processing thread, one notification at a
// time; the registry and the cache may be used from any thread. Observers run on the main
// queue.
class EnvironmentNotificationHandler {
 public:
  EnvironmentNotificationHandler() = delete;

  // The payload of one environment notification; none when it carried none.
  static void parseData(const std::optional<Bytes>& data);

  static TessarynNotificationCenter<Environment>& observers();

  // The last environment delivered; until the first notification, nothing. The first
  // notification seeds it from the connected case's newest stored reading (else 25 degrees
  // Celsius, humidity 0, pressure 0), so a first reading with invalid values is completed.
  static std::optional<Environment> cachedEnvironment();
  // Forgets the cache, so the next notification seeds it again.
  static void resetCacheForTesting();
};

}  // namespace tessaryn
