// The live sensor handlers: length check, decoding, the caches, the writer and the observers.
#include "tessaryn/sensors/sensor_notification_handlers.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

namespace {

// Builds the line only when it will be written: samples arrive ten times a second and more.
bool logs(PrintCategory category) {
  // A relaxed load is enough because the value only decides whether a log line is built, and no
  // other data is published through it.
  return printCategory.load(std::memory_order_relaxed).contains(category);
}

// The payload when it can hold the sample; otherwise one Error line and nothing.
const Bytes* samplePayload(std::string_view handler, const std::optional<Bytes>& data,
                           std::size_t layoutSize) {
  if (!data) {
    print(PrintCategory::Error, std::string(handler) + ": Notification without data");
    return nullptr;
  }
  // Only a lower bound is checked, so a payload longer than the layout passes.
  if (data->size() < layoutSize) {
    // Reading the missing bytes as zeros would deliver, and store, values the case never sent.
    print(PrintCategory::Error, std::string(handler) + ": notification of " +
                                    std::to_string(data->size()) + " bytes, at least " +
                                    std::to_string(layoutSize) + " expected; dropped");
    return nullptr;
  }
  // The pointer refers into the caller's optional and is valid only while that lives, which covers
  // one parseData() call.
  return &*data;
}

// One lock guards both caches. It is not recursive, so code holding it must not call
// cachedAcceleration() or cachedEnvironment(), which take it themselves. The mutex is allocated
// and not freed, so it stays usable while static objects are destroyed at exit.
std::mutex& cacheMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Hands out a reference to shared state, so the caller must hold cacheMutex() for as long as it
// uses it.
std::optional<Acceleration>& accelerationCache() {
  static auto* cache = new std::optional<Acceleration>();
  return *cache;
}

// Needs cacheMutex() held, like the acceleration cache. Empty means not yet seeded, which makes
// the next notification read the seed.
std::optional<Environment>& latestEnvironment() {
  static auto* cache = new std::optional<Environment>();
  return *cache;
}

// The cached environment, seeded on first use. Only the processing thread changes it, so the
// seed's database read runs outside the lock.
Environment currentEnvironmentCache() {
  {
    std::lock_guard lock(cacheMutex());
    if (latestEnvironment()) return *latestEnvironment();
  }
  Environment seed = environmentCacheSeed();
  std::lock_guard lock(cacheMutex());
  // The lock was released for the seed read, so the cache is checked again and a value already
  // there wins over the seed.
  if (!latestEnvironment()) latestEnvironment().emplace(seed);
  return *latestEnvironment();
}

}  // namespace

// --- Acceleration ----------------------------------------------------------------------------

TessarynNotificationCenter<Acceleration>& AccelerationNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<Acceleration>();
  return *registry;
}

// The copy is made before the lock is released, so the caller can use it without locking.
std::optional<Acceleration> AccelerationNotificationHandler::cachedAcceleration() {
  std::lock_guard lock(cacheMutex());
  return accelerationCache();
}

void AccelerationNotificationHandler::resetCacheForTesting() {
  std::lock_guard lock(cacheMutex());
  accelerationCache().reset();
}

// A valid sample is cached, posted and saved. An invalid one is never saved: observers get the
// cached sample instead, or nothing if there is none yet.
void AccelerationNotificationHandler::parseData(const std::optional<Bytes>& data) {
  const Bytes* payload =
      samplePayload("AccelerationNotificationHandler", data, Acceleration::kResponseSize);
  if (!payload) return;
  const auto sample = ResponseParser::acceleration(*payload);
  if (!sample) return;
  if (logs(PrintCategory::HwCommunication)) {
    print(PrintCategory::HwCommunication, "Acceleration object: " + sample->description());
  }

  if (sample->isValid()) {
    {
      // The lock covers only the assignment and is released before posting and saving, so neither
      // runs under it. Caching first means an observer of this sample that reads the cache finds
      // it or a newer one.
      std::lock_guard lock(cacheMutex());
      accelerationCache() = *sample;
    }
    NotificationPosting::post(observers(), *sample);
    PrimaryCoreDataSynchroniser::shared().saveAcceleration(*sample);
    return;
  }
  const auto cached = cachedAcceleration();
  if (!cached) {
    print(PrintCategory::Error, "Received invalid acceleration: " + sample->description() +
                                    " and don't have cached data.");
    return;
  }
  print(PrintCategory::Error,
        "Received invalid acceleration: " + sample->description() + " sending cached data.");
  // The cached sample goes out unchanged, so observers may see the same one several times in a row
  // while the case keeps sending invalid ones.
  NotificationPosting::post(observers(), *cached);
}

// --- Inertial unit ---------------------------------------------------------------------------

TessarynNotificationCenter<IMU>& IMUNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<IMU>();
  return *registry;
}

void IMUNotificationHandler::parseData(const std::optional<Bytes>& data) {
  const Bytes* payload = samplePayload("IMUNotificationHandler", data, IMU::kResponseSize);
  if (!payload) return;
  const auto sample = ResponseParser::imu(*payload);
  if (!sample) return;
  if (logs(PrintCategory::HwCommunication)) {
    print(PrintCategory::HwCommunication, sample->description());
  }
  NotificationPosting::post(observers(), *sample);
}

// --- Environment -----------------------------------------------------------------------------

TessarynNotificationCenter<Environment>& EnvironmentNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<Environment>();
  return *registry;
}

std::optional<Environment> EnvironmentNotificationHandler::cachedEnvironment() {
  std::lock_guard lock(cacheMutex());
  return latestEnvironment();
}

// After a reset the next notification long enough to decode seeds the cache again through
// environmentCacheSeed().
void EnvironmentNotificationHandler::resetCacheForTesting() {
  std::lock_guard lock(cacheMutex());
  latestEnvironment().reset();
}

void EnvironmentNotificationHandler::parseData(const std::optional<Bytes>& data) {
  const Bytes* payload =
      samplePayload("EnvironmentNotificationHandler", data, Environment::kResponseSize);
  if (!payload) return;
  const auto sample = ResponseParser::environmentDetails(*payload);
  if (!sample) return;
  if (logs(PrintCategory::HwCommunication)) {
    print(PrintCategory::HwCommunication, "Environment object " + sample->description());
  }

  // Taken before the validity check, so even a fully valid first sample triggers the seed read. It
  // must also precede the cache update below, which overwrites the values used for filling in.
  const Environment cached = currentEnvironmentCache();
  std::optional<Environment> delivered;
  // One invalid value keeps the whole sample out of the database. With 21 degrees cached, a sample
  // with an invalid temperature, humidity 40 and pressure 1000 is delivered as 21, 40 and 1000
  // with the new sample's own time stamp.
  if (sample->isTemperatureValid() && sample->isHumidityValid() && sample->isPressureValid()) {
    delivered.emplace(sample->copyObject());
    PrimaryCoreDataSynchroniser::shared().saveEnvironment(*delivered);
  } else {
    // Each invalid value is taken from the last environment delivered; the result counts as
    // valid for the observers but is never stored.
    delivered.emplace(
        sample->isTemperatureValid() ? sample->temperature() : cached.temperature(),
        sample->isHumidityValid() ? sample->humidity() : cached.humidity(),
        sample->isPressureValid() ? sample->barometricPressure() : cached.barometricPressure(),
        sample->timeStamp());
    print(PrintCategory::Error,
          "Received invalid environment: " + sample->description() + " sending cached data.");
  }
  {
    // The filled-in result is cached too, so a value that stays invalid is carried from one
    // notification to the next while the valid ones keep moving.
    std::lock_guard lock(cacheMutex());
    latestEnvironment() = *delivered;
  }
  NotificationPosting::post(observers(), *delivered);
}

}  // namespace tessaryn
