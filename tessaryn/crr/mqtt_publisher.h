// The framework's one link to the organisation's MQTT broker: the shared publisher connects
// with the case's serial number as user name and the access token as password, always over
// verified TLS, with the client identity of the downloaded PKCS#12 file when there is one; it
// announces the connection and its end ("MQTTConnected", "MQTTDisconnected") and publishes
// JSON payloads on the fixed topics. Everything publishes through TessarynMQTTQueue, one
// message at a time. It subscribes to nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/mqtt/mqtt_client.h"
#include "tessaryn/platform/security/pkcs12.h"
#include "tessaryn/crr/crr_topics.h"

namespace tessaryn {

// Where to connect, as the callers build it from the stored broker details.
struct MQTTSettings {
  std::string clientID;
  // As stored, normally "ssl://" followed by the host name; the publisher removes every
  // scheme the certificate download accepts ("ssl://", "tls://", "mqtts://").
  std::string host;
  std::uint16_t port = 0;
};

// One message for the broker. QoS 0 and RETAIN are fixed; DUP stays 0, as MQTT 3.1.1 requires
// of every QoS 0 PUBLISH (brokers drop clients that set it).
struct MQTTPublish {
  MQTTPublish(nlohmann::json data, CRRTopics topic) : data(std::move(data)), topic(topic) {}

  nlohmann::json data;
  CRRTopics topic;
  static constexpr int qos = 0;
  static constexpr bool retained = true;
  static constexpr bool dup = false;
};

// Thread safety: every member may be called from any thread. The client's callbacks, and so
// the two notifications, arrive on the main queue; a connection without an access token posts
// "MQTTDisconnected" on the caller's thread.
class MQTTPublisher final : public tessaryn::platform::MQTTClientDelegate,
                            public std::enable_shared_from_this<MQTTPublisher> {
 public:
  // The file the certificate download writes, in the app group's certificate folder.
  static constexpr std::string_view kCertificateFileName = "mqttCertificate.p12";

  // Makes a new publisher and shares it. The one it replaces is closed first, with its
  // callbacks detached, so it announces nothing more. The shared connection is closed when
  // the process exits (its network thread joined); from then on this does nothing.
  static void initialiseMQTTPublisher(const MQTTSettings& settings);
  // The shared publisher; null before the first initialiseMQTTPublisher() and after
  // disconnectMQTT().
  static std::shared_ptr<MQTTPublisher> shared();

  // Writes the PKCS#12 bytes as "mqttCertificate.p12" into the certificate folder, owner-only,
  // under a temporary name renamed into place, replacing an earlier file, as the identity
  // download does (GetSLLCertificateService::saveCertificate). The file's path, or
  // no value (with a log line when the write failed) when there is no folder or the write
  // fails; an earlier file then stays as it was.
  static std::optional<std::filesystem::path> saveCertificate(std::span<const std::uint8_t> data);
  // The same into `directory`.
  static std::optional<std::filesystem::path> saveCertificate(
      std::span<const std::uint8_t> data, const std::optional<std::filesystem::path>& directory);

  // Builds the client; no network activity. Use initialiseMQTTPublisher(), or make() in tests.
  static std::shared_ptr<MQTTPublisher> make(const MQTTSettings& settings);
  ~MQTTPublisher() override;

  // True from the broker's acceptance of the login until the connection ends.
  bool canPublishMessage() const { return canPublishMessage_.load(); }
  void setCanPublishMessage(bool value) { canPublishMessage_.store(value); }

  // Starts the connection; true when the attempt has started. False without a network (nothing
  // posted), while connecting or connected (nothing changes), once the process exits, and
  // without an access token ("MQTTDisconnected" posted).
  bool connectMQTT();
  // Ends the connection, empties shared() when it holds this publisher, and posts
  // "MQTTDisconnected".
  void disconnectMQTT();
  // Publishes one message; its identifier, or no value when the payload cannot be written as
  // JSON or the client refused it (not connected).
  std::optional<std::uint16_t> publishData(const MQTTPublish& message);

  // The payload as sent: compact JSON, every character outside ASCII escaped.
  static std::optional<std::string> createJsonString(const nlohmann::json& object);
  // The client identity of the stored PKCS#12 file, or no value (with a log line saying why).
  std::optional<std::vector<std::shared_ptr<const tessaryn::platform::SecIdentity>>> clientCert();

  const tessaryn::platform::MQTTClient& mqtt() const { return *mqtt_; }
  tessaryn::platform::MQTTClient& mqtt() { return *mqtt_; }

  // The client's callbacks.
  void mqttDidConnect(const std::string& host, std::uint16_t port) override;
  void mqttDidConnectAck(int returnCode) override;
  void mqttDidPublishMessage(std::string_view topic, std::string_view payload,
                             std::uint16_t messageId) override;
  void mqttDidPublishAck(std::uint16_t messageId) override;
  void mqttDidReceiveMessage(std::string_view topic, std::string_view payload,
                             std::uint16_t messageId) override;
  void mqttDidSubscribe(const std::string& topic) override;
  void mqttDidUnsubscribe(const std::string& topic) override;
  void mqttDidPing() override;
  void mqttDidReceivePong() override;
  void mqttDidDisconnect(std::optional<tessaryn::platform::NSError> error) override;

 private:
  explicit MQTTPublisher(const MQTTSettings& settings);
  // Closes the client and stops listening to it, without any notification.
  void detach();

  std::unique_ptr<tessaryn::platform::MQTTClient> mqtt_;
  std::atomic<bool> canPublishMessage_{false};
};

// The one entry through which everything publishes: one message at a time, under one
// process-wide lock held across the serialisation and the hand-off to the client. Without a
// shared publisher the message is dropped. Thread safety: any thread.
class TessarynMQTTQueue {
 public:
  static void publishData(const MQTTPublish& message);
  // The same, then waits (outside the lock) until the PUBLISH was written whole to the
  // broker's connection: true then; false when there is no publisher, the payload cannot be
  // written, the client refuses it, the connection ends first or `timeout` passes. What must
  // not be lost (a stored record) is only let go on true.
  static bool publishDataAndWait(const MQTTPublish& message, std::chrono::milliseconds timeout);

  TessarynMQTTQueue() = delete;
};

}  // namespace tessaryn
