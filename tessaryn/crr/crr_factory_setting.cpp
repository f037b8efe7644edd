// The controller's connection part: the broker details from the keychain, the client
// identifier from the case's serial number, and the started flag kept in step with the
// publisher's notifications.
#include "tessaryn/crr/crr_factory_setting.h"

#include <charconv>
#include <string>

#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/device/connected_vevez_irod.h"
#include "tessaryn/lifecycle/lifecycle_services.h"
#include "tessaryn/lifecycle/notification_names.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

std::string statusText(bool started) { return started ? "CONNECTED" : "DISCONNECTED"; }

}  // namespace

CRRFactorySetting& CRRFactorySetting::shared() {
  static auto* instance = new CRRFactorySetting();
  return *instance;
}

CRRFactorySetting::CRRFactorySetting() {
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  connected_ = center.addObserver(NotificationName::MQTTConnected,
                                  [this](const auto&) { mqttSessionChanged(); });
  disconnected_ = center.addObserver(NotificationName::MQTTDisconnected,
                                     [this](const auto&) { mqttSessionChanged(); });
}

void CRRFactorySetting::mqttSessionChanged() {
  const auto publisher = MQTTPublisher::shared();
  isMQTTStarted_ = publisher && publisher->canPublishMessage();
}

std::optional<std::uint16_t> CRRFactorySetting::parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void CRRFactorySetting::startCRRObservers() {
  std::lock_guard lock(mutex_);
  if (isMQTTStarted_) return;
  const auto connectedCase = connectedVevezIrod();
  const auto url = KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl);
  const auto portText = KeychainWrapper::getValue(KeychainWrapper::Keys::portNo);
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
  logNotAvailable("Configurable-rate record observers are");
  print(PrintCategory::PublicRelease, "MQTT connection status while session create, status || " +
                                          statusText(isMQTTStarted_));
}

void CRRFactorySetting::stopCRRObservers() {
  std::lock_guard lock(mutex_);
  isMQTTStarted_ = false;
  if (auto publisher = MQTTPublisher::shared()) publisher->disconnectMQTT();
  print(PrintCategory::PublicRelease,
        "MQTT connection status while stop CRR, status || " + statusText(isMQTTStarted_));
}

DiagnoseResult CRRFactorySetting::crrConnectionStatus() const {
  if (const auto publisher = MQTTPublisher::shared(); publisher && publisher->canPublishMessage()) {
    // Read again: the connection may have dropped since the first look.
    const auto again = MQTTPublisher::shared();
    const bool canPublish = again && again->canPublishMessage();
    return {"MQTT connection created successfully.",
            std::string("Can publish messages via MQTT channel: ") + (canPublish ? "true" : "false"),
            HealthCheckupStatus::success};
  }
  return {"MQTT connection is not created.",
          "Unable to create MQTT connection. Please check if CRR details received.",
          HealthCheckupStatus::failed};
}

DiagnoseResult CRRFactorySetting::didReceivedCRRConnectionDetails() const {
  const auto present = [](KeychainWrapper::Keys key) {
    const auto value = KeychainWrapper::getValue(key);
    return value && !value->empty();
  };
  if (connectedVevezIrod() && present(KeychainWrapper::Keys::mqttUrl) &&
      present(KeychainWrapper::Keys::portNo)) {
    return {"MQTT connection details stored in database.", "Details available in database.",
            HealthCheckupStatus::success};
  }
  return {"MQTT connection details not available.", "Please check if CRR details received.",
          HealthCheckupStatus::failed};
}

}  // namespace tessaryn
