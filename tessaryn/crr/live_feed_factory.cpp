// The live feeds: their observers, stop timers and payloads.
#include "tessaryn/crr/live_feed_factory.h"

#include <algorithm>
#include <string_view>

#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/crr/crr_location_source.h"
#include "tessaryn/crr/detail/payload_json.h"
#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

using nlohmann::json;

namespace {

using detail::stamped;
using detail::vectors;

// Streams sensor samples or positions to the broker for a limited time. Starting a feed makes sure
// a publisher exists, ends a running feed of the same type, registers the observers and arms a
// timer on the main run loop; the timer or a disconnect takes the observers away again. A sample
// passes the connection check, then a container method that picks topic and payload, then publish,
// which supplies the token. An entry in liveFeedTimers_, guarded by mutex_, is what marks a feed
// as running.
constexpr std::string_view TessarynLiveFeedObserverForAcceleration =
    "TessarynLiveFeedObserverForAcceleration";
// The live-feed identifiers differ from those of the record observers, so both can be registered
// with the same report and removing one leaves the other in place.
constexpr std::string_view TessarynLiveFeedObserverForEnvironment =
    "TessarynLiveFeedObserverForTemperature";
constexpr std::string_view TessarynLiveFeedObserverForHeatIndex =
    "TessarynLiveFeedObserverForHeatIndex";
constexpr std::string_view TessarynLiveFeedObserverForBaroPressure =
    "TessarynLiveFeedObserverForBaroPressure";
constexpr std::string_view TessarynLiveFeedObserverForIMU = "TessarynLiveFeedObserverForIMU";
constexpr std::string_view TessarynLiveFeedObserverForLocation =
    "TessarynLiveFeedObserverForLocation";

// These are intervals, not frequencies: they go in the argument where the record observers pass
// their period. The location value of 5 seconds means at most 12 positions a minute.
constexpr double accelerationFreq = 0.1;
constexpr double temperatureFreq = 1.0;
constexpr double heatIndexFreq = 1.0;
constexpr double altitudeFreq = 1.0;
constexpr double IMUFreq = 0.1;
constexpr double locationFreq = 5.0;

template <class Build>
void publish(CRRTopics topic, Build build) {
  // Without a token nothing is built or sent. The builder runs before this function returns, which
  // is why callers may capture their sample by reference.
  const auto token = storedAccessToken();
  if (!token) return;
  TessarynMQTTQueue::publishData(MQTTPublish(build(*token), topic));
}

bool canPublish() {
  const auto publisher = MQTTPublisher::shared();
  return publisher && publisher->canPublishMessage();
}

// Samples reach the broker only while the connection is up; the rest are dropped.
template <class Sample>
std::function<void(const Sample&)> whilePublishing(void (*sync)(const Sample&)) {
  // Captures just the function pointer, so the wrapper may outlive the call that made it. The
  // check is made per sample, so a feed picks up again by itself if the connection returns before
  // its timer fires.
  return [sync](const Sample& sample) {
    if (canPublish()) sync(sample);
  };
}

// Any missing detail, or a port that parsePort rejects, leaves the publisher as it was. The result
// of connectMQTT is not used because startLiveFeed asks canPublish() afterwards.
void reInitialiseMqttPublisher() {
  const auto connectedCase = connectedVevezIrod();
  if (!connectedCase) return;
  const auto host = KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl);
  if (!host) return;
  const auto portText = KeychainWrapper::getValue(KeychainWrapper::Keys::portNo);
  const auto port = portText ? CRRFactorySetting::parsePort(*portText) : std::nullopt;
  if (!port) return;
  MQTTPublisher::initialiseMQTTPublisher({mqttClientID(connectedCase->serialNumber()), *host, *port});
  if (auto publisher = MQTTPublisher::shared()) publisher->connectMQTT();
}

void setupObservers(LiveFeedType type) {
  if (type == LiveFeedType::sensor) {
    AccelerometerReport::registerForNotification(
        std::string(TessarynLiveFeedObserverForAcceleration), accelerationFreq,
        whilePublishing<Acceleration>(&LiveFeedMQTTContainer::syncAcceleration));
    // Three registrations share EnvironmentReport under separate identifiers, because each one
    // feeds a different topic.
    EnvironmentReport::registerForNotification(
        std::string(TessarynLiveFeedObserverForEnvironment), temperatureFreq,
        whilePublishing<Environment>(&LiveFeedMQTTContainer::syncEnvironment));
    EnvironmentReport::registerForNotification(
        std::string(TessarynLiveFeedObserverForHeatIndex), heatIndexFreq,
        whilePublishing<Environment>(&LiveFeedMQTTContainer::syncHeatIndex));
    EnvironmentReport::registerForNotification(
        std::string(TessarynLiveFeedObserverForBaroPressure), altitudeFreq,
        whilePublishing<Environment>(&LiveFeedMQTTContainer::syncBarometricPressure));
    IMUReport::registerForNotification(std::string(TessarynLiveFeedObserverForIMU), IMUFreq,
                                       whilePublishing<IMU>(&LiveFeedMQTTContainer::syncIMU));
    return;
  }
  // Goes through the installed source, so a replacement set with setCRRLocationSource also serves
  // the live feed.
  crrLocationSource()->registerForLocation(
      std::string(TessarynLiveFeedObserverForLocation), locationFreq,
      [](double latitude, double longitude) {
        if (canPublish()) LiveFeedMQTTContainer::syncLocation(latitude, longitude);
      });
}

// Has to mirror setupObservers: an identifier registered there but not removed here would go on
// publishing after the feed has ended.
void deregisterObservers(LiveFeedType type) {
  if (type == LiveFeedType::sensor) {
    AccelerometerReport::deRegisterForNotification(std::string(TessarynLiveFeedObserverForAcceleration));
    EnvironmentReport::deRegisterForNotification(std::string(TessarynLiveFeedObserverForEnvironment));
    EnvironmentReport::deRegisterForNotification(std::string(TessarynLiveFeedObserverForHeatIndex));
    EnvironmentReport::deRegisterForNotification(std::string(TessarynLiveFeedObserverForBaroPressure));
    IMUReport::deRegisterForNotification(std::string(TessarynLiveFeedObserverForIMU));
    return;
  }
  crrLocationSource()->deRegisterForLocation(std::string(TessarynLiveFeedObserverForLocation));
}

}  // namespace

// ---- Payloads ----

namespace live_feed_payload {

json acceleration(const Acceleration& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["acceleration_vector"] = vectors(sample.mqttData());
  payload["livefeed"] = "mqtt";
  return payload;
}

json environment(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["temp_c"] = sample.temperatureInCelcius();
  payload["temp_f"] = sample.temperatureInFahrenheit();
  payload["humidity"] = sample.humidity();
  payload["atm_pressure"] = sample.barometricPressure();
  payload["livefeed"] = "mqtt";
  return payload;
}

json heatIndex(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["heat_index_c"] = sample.heatIndexCelcius();
  payload["heat_index_f"] = sample.heatIndexFahrenheit();
  payload["livefeed"] = "mqtt";
  return payload;
}

json barometricPressure(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["barometric_pressure_kpa"] = sample.pressureInKPA();
  payload["barometric_pressure_psi"] = sample.pressureInPSI();
  payload["altitude_feet"] = sample.altitudeInFeet();
  payload["altitude_meter"] = sample.altitudeInMeter();
  payload["livefeed"] = "mqtt";
  return payload;
}

json imu(const IMU& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["acceleration_vector"] = vectors(sample.accelerationMQTTData());
  payload["angular_velocity_vector"] = vectors(sample.angularVelocityMQTTData());
  payload["direction_vector"] = vectors(sample.directionMQTTData());
  // The marker is the boolean true here, while the other sensor payloads carry the string "mqtt"
  // under the same key.
  payload["livefeed"] = true;
  return payload;
}

// A position arrives without a time of its own, so the caller passes one. syncLocation gives the
// current time, which makes the stamp the moment of sending.
json location(double latitude, double longitude, tessaryn::platform::Date now,
              const std::string& token) {
  auto payload = stamped(now, token);
  payload["latitude"] = latitude;
  payload["longitude"] = longitude;
  payload["location"] = true;
  return payload;
}

}  // namespace live_feed_payload

// ---- The container ----

void LiveFeedMQTTContainer::syncAcceleration(const Acceleration& sample) {
  publish(CRRTopics::acceleration_livefeed,
          [&](const std::string& token) { return live_feed_payload::acceleration(sample, token); });
}

void LiveFeedMQTTContainer::syncEnvironment(const Environment& sample) {
  publish(CRRTopics::temperature_livefeed,
          [&](const std::string& token) { return live_feed_payload::environment(sample, token); });
}

void LiveFeedMQTTContainer::syncHeatIndex(const Environment& sample) {
  publish(CRRTopics::heatIndex_livefeed,
          [&](const std::string& token) { return live_feed_payload::heatIndex(sample, token); });
}

void LiveFeedMQTTContainer::syncBarometricPressure(const Environment& sample) {
  publish(CRRTopics::barometricPressure_livefeed, [&](const std::string& token) {
    return live_feed_payload::barometricPressure(sample, token);
  });
}

void LiveFeedMQTTContainer::syncIMU(const IMU& sample) {
  publish(CRRTopics::imu_livefeed,
          [&](const std::string& token) { return live_feed_payload::imu(sample, token); });
}

void LiveFeedMQTTContainer::syncLocation(double latitude, double longitude) {
  publish(CRRTopics::location, [&](const std::string& token) {
    return live_feed_payload::location(latitude, longitude, tessaryn::platform::now(), token);
  });
}

// ---- The factory ----

LiveFeedFactory& LiveFeedFactory::shared() {
  static auto* instance = new LiveFeedFactory();
  return *instance;
}

void LiveFeedFactory::startLiveFeedForSensors(std::int64_t milliseconds) {
  startLiveFeed(LiveFeedType::sensor, milliseconds);
}

void LiveFeedFactory::startLiveFeedForLocation(std::int64_t milliseconds) {
  startLiveFeed(LiveFeedType::location, milliseconds);
}

void LiveFeedFactory::stopLiveOnDisconnect() {
  // Stopping a feed that is not running only repeats the removal of its observers and logs
  // nothing.
  stopLiveFeed(LiveFeedType::sensor);
  stopLiveFeed(LiveFeedType::location);
}

bool LiveFeedFactory::isRunning(LiveFeedType type) const {
  std::lock_guard lock(mutex_);
  return liveFeedTimers_.count(type) != 0;
}

std::optional<double> LiveFeedFactory::stopInterval(LiveFeedType type) const {
  std::lock_guard lock(mutex_);
  const auto found = liveFeedTimers_.find(type);
  if (found == liveFeedTimers_.end()) return std::nullopt;
  // The full length the feed was started with, in seconds, not the time left.
  return found->second->timeInterval();
}

void LiveFeedFactory::startLiveFeed(LiveFeedType type, std::int64_t milliseconds) {
  if (milliseconds <= 0) {
    print(PrintCategory::PublicRelease, "Live feed not started: its duration must be above zero.");
    return;
  }
  // A longer request is shortened to the maximum, not refused.
  milliseconds = std::min(milliseconds, kMaxDurationMilliseconds);
  // Only a missing publisher is built here. One that exists but is not connected is left alone,
  // and the check below then ends the start.
  if (!MQTTPublisher::shared()) reInitialiseMqttPublisher();
  // Comes before the connection check, so a restart attempted while the connection is down still
  // ends the earlier feed. mutex_ is not held across these calls because both take it themselves.
  if (isRunning(type)) stopLiveFeed(type);
  if (!canPublish()) {
    print(PrintCategory::PublicRelease,
          "Trying to start Live feed but MQTT connection is not available.");
    return;
  }
  setupObservers(type);
  // The whole duration, to the millisecond: a feed never ends before it was asked to.
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      static_cast<double>(milliseconds) / 1000.0, false,
      [type](tessaryn::platform::Timer& fired) {
        // The timer passes its own address so that the handler can tell whether it still belongs
        // to the current feed.
        LiveFeedFactory::shared().stopLiveFeedOnFiredTime(type, &fired);
      },
      tessaryn::platform::RunLoop::main());
  std::shared_ptr<tessaryn::platform::Timer> replaced;
  {
    std::lock_guard lock(mutex_);
    // Two starts at once can both get past the stop above. The later one then finds the other's
    // timer in the map, takes it out and invalidates it outside the lock, so one timer remains.
    replaced = std::exchange(liveFeedTimers_[type], timer);
  }
  if (replaced) replaced->invalidate();
  print(PrintCategory::PublicRelease, "Live feed started.");
}

void LiveFeedFactory::stopLiveFeedOnFiredTime(LiveFeedType type,
                                              const tessaryn::platform::Timer* timer) {
  {
    std::lock_guard lock(mutex_);
    const auto found = liveFeedTimers_.find(type);
    // Guards a restarted feed against its old timer. If a 10 second feed is restarted just as its
    // timer fires, the map already holds the new timer, the addresses differ and the new feed runs
    // on.
    if (found == liveFeedTimers_.end() || found->second.get() != timer) return;
  }
  // The lock is released by now; stopLiveFeed takes it again, and std::mutex does not allow that
  // while it is held.
  stopLiveFeed(type);
}

void LiveFeedFactory::stopLiveFeed(LiveFeedType type) {
  std::shared_ptr<tessaryn::platform::Timer> timer;
  {
    std::lock_guard lock(mutex_);
    const auto found = liveFeedTimers_.find(type);
    if (found != liveFeedTimers_.end()) {
      // Moving the timer out under the lock means that of two simultaneous stops only one gets it,
      // logs and invalidates it. The move must precede the erase, which destroys the entry.
      timer = std::move(found->second);
      liveFeedTimers_.erase(found);
    }
  }
  if (timer) print(PrintCategory::PublicRelease, "Live feed stopped.");
  // Runs even when no timer was found, so observers are removed whether or not the map knew of the
  // feed.
  deregisterObservers(type);
  if (timer) timer->invalidate();
}

}  // namespace tessaryn
