// The environment handler: decode, store, complete from the cache, deliver; and the
// environment report's observer registration, which is this handler's registry.
#include "tessaryn/sensors/environment_notification_handler.h"

#include <mutex>
#include <utility>

#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/sensors/sensor_polling_reports.h"

namespace tessaryn {

namespace {

// Turns one environment payload into a delivered reading and remembers it for the next one.
// parseData() decodes the payload, then either saves a fully valid reading or fills its gaps
// through cachedOrSeed(), which falls back to a seed from the store while the cache is empty. Both
// branches meet again at the cache, which is updated before the observers are told. The cache and
// the observer registry are each one process-wide object, the cache behind its own mutex.
// EnvironmentReport's functions forward to that registry.
struct Cache {
  std::mutex mutex;
  std::optional<Environment> environment;
};

Cache& cache() {
  // Allocated once and never deleted, so code that still runs during process exit finds a live
  // mutex.
  static auto* instance = new Cache();
  return *instance;
}

// The cached environment, seeded on first use. The seed reads the store, so it is made
// outside the cache's lock.
Environment cachedOrSeed() {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().environment) return *cache().environment;
  }
  auto seed = environmentCacheSeed();
  std::lock_guard lock(cache().mutex);
  // Checked again because another thread may have filled the cache while the seed was being read;
  // its value then stays and the seed is dropped.
  if (!cache().environment) cache().environment = std::move(seed);
  return *cache().environment;
}

}  // namespace

TessarynNotificationCenter<Environment>& EnvironmentNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<Environment>();
  return *registry;
}

std::optional<Environment> EnvironmentNotificationHandler::cachedEnvironment() {
  std::lock_guard lock(cache().mutex);
  return cache().environment;
}

void EnvironmentNotificationHandler::resetCacheForTesting() {
  std::lock_guard lock(cache().mutex);
  cache().environment.reset();
}

void EnvironmentNotificationHandler::parseData(const std::optional<Bytes>& data) {
  if (!data) {
    print(PrintCategory::Error, "EnvironmentNotificationHandler: Notification without data");
    return;
  }
  const auto decoded = Environment::fromResponse(*data);
  if (!decoded) return;
  print(PrintCategory::HwCommunication, "Environment object " + decoded->description());

  auto copy = decoded->copyObject();
  std::optional<Environment> delivered;
  if (copy.isTemperatureValid() && copy.isHumidityValid() && copy.isPressureValid()) {
    PrimaryCoreDataSynchroniser::shared().saveEnvironment(copy);
    delivered.emplace(std::move(copy));
  } else {
    const auto cached = cachedOrSeed();
    // Each value is chosen on its own. With 21 degrees valid, humidity invalid and a cached
    // humidity of 40, observers get 21 and 40 under the new reading's time stamp. The mixture is
    // cached and posted but not saved.
    delivered.emplace(
        decoded->isTemperatureValid() ? decoded->temperature() : cached.temperature(),
        decoded->isHumidityValid() ? decoded->humidity() : cached.humidity(),
        decoded->isPressureValid() ? decoded->barometricPressure() : cached.barometricPressure(),
        decoded->timeStamp());
    print(PrintCategory::Error, "Received invalid environment: " + decoded->description() +
                                    " sending cached data.");
  }
  {
    std::lock_guard lock(cache().mutex);
    // Copied before the move below empties `delivered`. Because completed readings are cached too,
    // a borrowed value carries over until a valid one replaces it.
    cache().environment = *delivered;
  }
  observers().postResponseToObserverIfAvailable(std::move(*delivered));
}

void EnvironmentReport::registerForNotification(std::string identifier,
                                                tessaryn::platform::TimeInterval interval,
                                                std::function<void(const Environment&)> completionHandler) {
  EnvironmentNotificationHandler::observers().registerForNotification(
      std::move(identifier), interval, std::move(completionHandler));
}

void EnvironmentReport::deRegisterForNotification(const std::string& identifier) {
  EnvironmentNotificationHandler::observers().deRegisterForNotification(identifier);
}

}  // namespace tessaryn
