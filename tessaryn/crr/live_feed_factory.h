// Live feeds: short bursts of real-time publishing that a push starts. The sensor feed
// publishes acceleration and inertial readings up to ten times a second and the environment,
// heat index and pressure once a second; the location feed the phone's position every 5 s.
// Each feed ends by itself when its stop timer fires, at the disconnect teardown, or when a
// new push restarts it. Feeds publish only while the broker connection is up; nothing is kept
// for later.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"

namespace tessaryn {

enum class LiveFeedType { sensor, location };

// The JSON objects of the live-feed messages.
namespace live_feed_payload {
nlohmann::json acceleration(const Acceleration& sample, const std::string& token);
nlohmann::json environment(const Environment& sample, const std::string& token);
nlohmann::json heatIndex(const Environment& sample, const std::string& token);
nlohmann::json barometricPressure(const Environment& sample, const std::string& token);
nlohmann::json imu(const IMU& sample, const std::string& token);
nlohmann::json location(double latitude, double longitude, tessaryn::platform::Date now,
                        const std::string& token);
}  // namespace live_feed_payload

// Publishes one live-feed message per call through TessarynMQTTQueue; without a stored access
// token nothing is published. Thread safety: any thread.
class LiveFeedMQTTContainer {
 public:
  static void syncAcceleration(const Acceleration& sample);
  static void syncEnvironment(const Environment& sample);
  static void syncHeatIndex(const Environment& sample);
  static void syncBarometricPressure(const Environment& sample);
  static void syncIMU(const IMU& sample);
  static void syncLocation(double latitude, double longitude);
};

// Thread safety: any thread; the running feeds are kept under a lock of their own. Stop
// timers run on the main run loop whichever thread started the feed.
class LiveFeedFactory {
 public:
  // The longest a feed may run; a push that asks for more gets this.
  static constexpr std::int64_t kMaxDurationMilliseconds = 60 * 60 * 1000;

  static LiveFeedFactory& shared();

  // Starts (or restarts) the feed for `milliseconds`, which must be above zero. It starts
  // only while the shared publisher can publish; without a publisher one is made and
  // connected for the next push.
  void startLiveFeedForSensors(std::int64_t milliseconds);
  void startLiveFeedForLocation(std::int64_t milliseconds);
  // Stops the sensor feed, then the location feed.
  void stopLiveOnDisconnect();

  bool isRunning(LiveFeedType type) const;
  // The running feed's stop timer's interval in seconds; nothing when it is not running.
  std::optional<double> stopInterval(LiveFeedType type) const;

  LiveFeedFactory(const LiveFeedFactory&) = delete;
  LiveFeedFactory& operator=(const LiveFeedFactory&) = delete;

 private:
  LiveFeedFactory() = default;
  void startLiveFeed(LiveFeedType type, std::int64_t milliseconds);
  void stopLiveFeed(LiveFeedType type);
  // Stops the feed only while `timer` is still its stop timer (a restart replaced it).
  void stopLiveFeedOnFiredTime(LiveFeedType type, const tessaryn::platform::Timer* timer);

  mutable std::mutex mutex_;
  std::map<LiveFeedType, std::shared_ptr<tessaryn::platform::Timer>> liveFeedTimers_;
};

}  // namespace tessaryn
