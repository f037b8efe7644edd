// The controller: the broker details from the keychain, the client identifier from the case's
// serial number, one observer per enabled kind, the sink choice, and the resend started and
// stopped by the publisher's notifications.
#include "tessaryn/crr/crr_factory_setting.h"

#include <charconv>
#include <string>

#include "tessaryn/crr/crr_db_synchroniser.h"
#include "tessaryn/crr/crr_location_source.h"
#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

using tessaryn::platform::NetworkStatus;

// Registers one sensor observer per enabled record kind and decides, reading by reading, whether
// the value is published or stored. Start, stop and the settings update share mutex_ and the
// started flag; start builds the publisher, connects it and then registers the observers. A
// handler asks for its sink at the moment a reading arrives, so a lost connection moves readings
// to the store with no new registration. The connect notification clears the synchroniser's stop
// flag and then queues one resend run per eligible kind; the disconnect notification sets that
// flag again.
std::string statusText(bool started) { return started ? "CONNECTED" : "DISCONNECTED"; }

// Pointers to members let one loop serve every kind. The interval is a member function, so it is
// called as (settings.*fields.interval)(), while the two flags are plain data members read with .*
// alone.
struct KindSettings {
  bool MobileDataTransferSetting::*enabled;
  double (MobileDataTransferSetting::*interval)() const;
  bool MobileDataTransferSetting::*cellular;
};

KindSettings settingsOf(CRRKind kind) {
  using M = MobileDataTransferSetting;
  // There is no default label, so a compiler that checks enum switches can point at a kind added
  // later without a case. The return after the switch is reached only by a value outside the
  // enumerators and then yields the acceleration fields.
  switch (kind) {
    case CRRKind::acceleration:
      return {&M::accelerationEnabled, &M::accelerationTimeInterval, &M::accelerationCellularOrWifi};
    case CRRKind::temperature:
      return {&M::temperatureEnabled, &M::temperatureTimeInterval, &M::temperatureCellularOrWiFi};
    case CRRKind::humidity:
      return {&M::humidityEnabled, &M::humidityTimeInterval, &M::humidityCellularOrWiFi};
    case CRRKind::heatIndex:
      return {&M::heatIndexEnabled, &M::heatIndexTimeInterval, &M::heatIndexCellularOrWiFi};
    case CRRKind::altitude:
      return {&M::altitudeEnabled, &M::altitudeTimeInterval, &M::altitudeCellularOrWiFi};
    case CRRKind::location:
      return {&M::locationUpdateEnabled, &M::locationUpdateTimeInterval,
              &M::locationUpdateCellularOrWiFi};
    case CRRKind::distanceTravelled:
      return {&M::distanceTravelledEnabled, &M::distanceTravelledTimeInterval,
              &M::distanceTravelledCellularOrWiFi};
    case CRRKind::imu:
      return {&M::imuEnabled, &M::imuTimeInterval, &M::imuCellularOrWifi};
  }
  return {&M::accelerationEnabled, &M::accelerationTimeInterval, &M::accelerationCellularOrWifi};
}

bool canPublishNow() {
  // The publisher is read once into a local, so the null test and the question go to the same
  // object even if another thread installs a new one in between.
  const auto publisher = MQTTPublisher::shared();
  return publisher && publisher->canPublishMessage();
}

}  // namespace

CRRFactorySetting& CRRFactorySetting::shared() {
  // The instance is never deleted, which keeps the captured this of the notification observers and
  // the queued blocks valid until the process ends.
  static auto* instance = new CRRFactorySetting();
  return *instance;
}

CRRFactorySetting::CRRFactorySetting() : databaseSyncQueue_("DatabaseSyncQueue") {
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  connected_ = center.addObserver(NotificationName::MQTTConnected,
                                  [this](const auto&) { mqttSessionConnected(); });
  disconnected_ = center.addObserver(NotificationName::MQTTDisconnected,
                                     [this](const auto&) { mqttSessionDisconnected(); });
  settingsUpdated_ = center.addObserver(NotificationName::DeviceSettingsUpdated,
                                        [this](const auto&) { deviceSettingsUpdated(); });
}

// Registration and removal both take the name from here, so the two always match. The names must
// differ by kind because four kinds register with the same EnvironmentReport.
std::string_view CRRFactorySetting::observerIdentifier(CRRKind kind) {
  switch (kind) {
    case CRRKind::acceleration: return "TessarynCRRObserverForAcceleration";
    case CRRKind::temperature: return "TessarynCRRObserverForTemperature";
    case CRRKind::humidity: return "TessarynCRRObserverForHumidity";
    case CRRKind::heatIndex: return "TessarynCRRObserverForHeatIndex";
    case CRRKind::altitude: return "TessarynCRRObserverForAltitude";
    case CRRKind::location: return "TessarynCRRObserverForLocationUpdate";
    case CRRKind::distanceTravelled: return "TessarynCRRObserverForDistTravelled";
    case CRRKind::imu: return "TessarynCRRObserverForIMU";
  }
  return {};
}

std::optional<double> CRRFactorySetting::period(const MobileDataTransferSetting& settings,
                                                CRRKind kind) {
  const auto fields = settingsOf(kind);
  // Empty has two causes: the kind is disabled, or timerPeriod gives no period for its setting.
  // setupObservers tests the flag first so that it logs only the second.
  if (!(settings.*fields.enabled)) return std::nullopt;
  return timerPeriod((settings.*fields.interval)());
}

bool CRRFactorySetting::cellularAllowed(const MobileDataTransferSetting& settings, CRRKind kind) {
  return settings.*(settingsOf(kind).cellular);
}

std::optional<std::uint16_t> CRRFactorySetting::parsePort(std::string_view text) {
  // Five characters are enough for 65535 and far too few to overflow value. "99999" passes this
  // test and is turned away by the range test below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit without reporting an error, so
  // "1883x" gives 1883 with end one short of the text; comparing end rejects it. A sign or a
  // leading space fails as an error. Leading zeros are accepted: "00080" is 80.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// ---- Starting and stopping ----

void CRRFactorySetting::startCRRObservers() {
  std::lock_guard lock(mutex_);
  // The flag is also written by the broker notifications, so once it has gone false a further
  // start runs the whole setup again with a new publisher.
  if (isMQTTStarted_) return;
  const auto connectedCase = connectedVevezIrod();
  const auto url = KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl);
  const auto portText = KeychainWrapper::getValue(KeychainWrapper::Keys::portNo);
  // Missing port text and text that does not parse both end up as an empty port and take the same
  // early return.
  const auto port = portText ? parsePort(*portText) : std::nullopt;
  if (!connectedCase || !url || !port) {
    print(PrintCategory::PublicRelease,
          std::string("MQTT connection not created because ") +
              (connectedCase ? "HOST, PORT number values not recevied"
                             : "case disconnected before connecetion made"));
    return;
  }
  MQTTPublisher::initialiseMQTTPublisher(
      {mqttClientID(connectedCase->serialNumber()), *url, *port});
  const auto publisher = MQTTPublisher::shared();
  isMQTTStarted_ = publisher && publisher->connectMQTT();
  // Registered even if connectMQTT returned false: crrContainer then hands out the store sink, so
  // readings are kept for a later resend and not lost.
  setupObservers();
  print(PrintCategory::PublicRelease, "MQTT connection status while session create, status || " +
                                          statusText(isMQTTStarted_));
}

void CRRFactorySetting::stopCRRObservers() {
  std::lock_guard lock(mutex_);
  isMQTTStarted_ = false;
  // The observers go before the connection. Any still registered after the disconnect would be
  // given the store sink and would go on writing rows.
  deregisterObservers();
  if (auto publisher = MQTTPublisher::shared()) publisher->disconnectMQTT();
  print(PrintCategory::PublicRelease,
        "MQTT connection status while stop CRR, status || " + statusText(isMQTTStarted_));
}

void CRRFactorySetting::deviceSettingsUpdated() {
  std::lock_guard lock(mutex_);
  // Nothing needs refreshing here while stopped, because startCRRObservers reads the settings
  // itself.
  if (!isMQTTStarted_) return;
  // Everything is removed first because setupObservers only adds enabled kinds; a kind just
  // switched off would otherwise keep its old observer.
  deregisterObservers();
  setupObservers();
}

// ---- The observers ----

void CRRFactorySetting::setupObservers() {
  const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
  if (!settings) return;
  for (const auto kind : kAllCRRKinds) {
    if (!(*settings.*settingsOf(kind).enabled)) continue;
    const auto interval = period(*settings, kind);
    const std::string identifier(observerIdentifier(kind));
    if (!interval) {
      // A frequency of zero or below gives no interval: the kind is off.
      print(PrintCategory::CRR, identifier + " not registered: the frequency is not above zero");
      continue;
    }
    // Each handler keeps the flag of the settings it was registered under.
    const bool cellular = cellularAllowed(*settings, kind);
    // Only the flag is captured; network and publisher are looked up at each call. With the flag
    // false, a reading taken on cellular goes to the store and the next one on Wi-Fi can go to the
    // broker, through the same observer.
    const auto sink = [cellular]() -> CRRFactoryContainer& {
      return CRRFactorySetting::shared().crrContainer(cellular);
    };
    switch (kind) {
      case CRRKind::acceleration:
        AccelerometerReport::registerForNotification(
            identifier, *interval, [sink](const Acceleration& a) { sink().syncAcceleration(a); });
        break;
      // The four environment kinds each register separately, since each has its own interval and
      // cellular flag.
      case CRRKind::temperature:
        EnvironmentReport::registerForNotification(
            identifier, *interval, [sink](const Environment& e) { sink().syncTemperature(e); });
        break;
      case CRRKind::humidity:
        EnvironmentReport::registerForNotification(
            identifier, *interval, [sink](const Environment& e) { sink().syncHumidity(e); });
        break;
      case CRRKind::heatIndex:
        EnvironmentReport::registerForNotification(
            identifier, *interval, [sink](const Environment& e) { sink().syncHeatIndex(e); });
        break;
      case CRRKind::altitude:
        EnvironmentReport::registerForNotification(
            identifier, *interval, [sink](const Environment& e) { sink().syncAltitude(e); });
        break;
      case CRRKind::location:
        crrLocationSource()->registerForLocation(
            identifier, *interval,
            [sink](double lat, double lon) { sink().syncLocation(lat, lon); });
        break;
      case CRRKind::distanceTravelled:
        crrLocationSource()->registerForDistance(
            identifier, *interval, [sink](double km) { sink().syncDistanceTravelled(km); });
        break;
      case CRRKind::imu:
        IMUReport::registerForNotification(identifier, *interval,
                                           [sink](const IMU& i) { sink().syncIMU(i); });
        break;
    }
  }
}

void CRRFactorySetting::deregisterObservers() {
  const auto source = crrLocationSource();
  // Goes through all kinds, not just the enabled ones, because the settings may have changed since
  // the observers were registered.
  for (const auto kind : kAllCRRKinds) {
    const std::string identifier(observerIdentifier(kind));
    switch (kind) {
      case CRRKind::acceleration: AccelerometerReport::deRegisterForNotification(identifier); break;
      case CRRKind::temperature:
      case CRRKind::humidity:
      case CRRKind::heatIndex:
      case CRRKind::altitude: EnvironmentReport::deRegisterForNotification(identifier); break;
      case CRRKind::location:
        source->deRegisterForLocation(identifier);
        break;
      case CRRKind::distanceTravelled:
        source->deRegisterForDistance(identifier);
        break;
      case CRRKind::imu: IMUReport::deRegisterForNotification(identifier); break;
    }
  }
}

// ---- The sink ----

CRRFactoryContainer& CRRFactorySetting::crrContainer(bool shouldSyncWithCellular) {
  return crrContainer(TessarynReachability::shared().reachabilityStatus(), shouldSyncWithCellular,
                      canPublishNow());
}

CRRFactoryContainer& CRRFactorySetting::crrContainer(NetworkStatus network,
                                                     bool shouldSyncWithCellular,
                                                     bool canPublish) {
  // Any status other than Wi-Fi or cellular leaves allowed false. For example, cellular with the
  // flag unset gives the store sink even when the publisher could publish.
  const bool allowed = network == NetworkStatus::reachableViaWiFi ||
                       (network == NetworkStatus::reachableViaWWAN && shouldSyncWithCellular);
  if (allowed && canPublish) return CRRMQTTContainer::shared();
  return CRRCoreDataContainer::shared();
}

// ---- The broker's notifications and the resend ----

void CRRFactorySetting::mqttSessionConnected() {
  // Takes no lock on purpose of the flag being atomic: std::mutex is not recursive, and
  // startCRRObservers holds mutex_ while it calls connectMQTT, so a notification delivered on that
  // thread would block on itself.
  isMQTTStarted_ = canPublishNow();
  databaseSyncQueue_.async([this] {
    // Must come before the runs are queued, since a flag still set from the last disconnect would
    // end each run at its first row.
    CRRDBSynchroniser::shared().setStopSynchingEntries(false);
    syncCRREntriesFromDb();
  });
}

void CRRFactorySetting::mqttSessionDisconnected() {
  isMQTTStarted_ = canPublishNow();
  // Set directly and not through the queue, so a run already in progress sees it before its next
  // row.
  CRRDBSynchroniser::shared().setStopSynchingEntries(true);
}

void CRRFactorySetting::syncCRREntriesFromDb() {
  const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
  if (!settings) return;
  const bool onCellular =
      TessarynReachability::shared().reachabilityStatus() == NetworkStatus::reachableViaWWAN;
  // Uses the settings as they are now, not those the rows were recorded under. The rows of a
  // disabled kind, or of one not allowed on cellular, stay stored. The interval is not looked at,
  // so an enabled kind without a usable one is still resent.
  for (const auto kind : kAllCRRKinds) {
    if (!(*settings.*settingsOf(kind).enabled)) continue;
    if (onCellular && !cellularAllowed(*settings, kind)) continue;
    CRRDBSynchroniser::shared().sync(kind);
  }
}

void CRRFactorySetting::afterQueuedWork(std::function<void()> block) {
  // The block marks the point where the kinds have been handed to the synchroniser, not where
  // their rows are sent; those runs are on the synchroniser's own queue, which has
  // afterQueuedRuns.
  databaseSyncQueue_.async(std::move(block));
}

// ---- Health checks ----

DiagnoseResult CRRFactorySetting::didReceivedCRRConnectionDetails() const {
  const auto url = KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl);
  const auto port = KeychainWrapper::getValue(KeychainWrapper::Keys::portNo);
  // Tests presence only; the port text is not parsed here.
  if (connectedVevezIrod() && url && !url->empty() && port && !port->empty()) {
    return {"MQTT connection details stored in database.", "Details available in database.",
            HealthCheckupStatus::success};
  }
  return {"MQTT connection details not available.", "Please check if CRR details received.",
          HealthCheckupStatus::failed};
}

DiagnoseResult CRRFactorySetting::crrConnectionStatus() const {
  if (canPublishNow()) {
    return {"MQTT connection created successfully.", "Can publish messages via MQTT channel: true",
            HealthCheckupStatus::success};
  }
  return {"MQTT connection is not created.",
          "Unable to create MQTT connection. Please check if CRR details received.",
          HealthCheckupStatus::failed};
}

}  // namespace tessaryn
