// The platform's MQTT 3.1.1 client over TCP and TLS, on libmosquitto. It connects to one broker
// with a client identifier, user name and password, keep-alive 60 s, a clean session, no will
// and no automatic reconnection, and publishes text (subscribing too). Its network work runs on
// a thread of its own; the delegate hears of the connection, the broker's answers and the
// connection's end on the main queue.
//
// TLS fails closed: the broker's certificate is verified against the trust store (the CA file
// of the settings, else the system's) with its host name checked, TLS 1.2 at least. A client
// identity in the settings is presented in addition; it never replaces the verification.
//
// The session counts as connected only once the broker's CONNACK carried return code 0, and
// only then does publish() accept messages. A QoS 0 PUBLISH always carries DUP 0, as MQTT 3.1.1
// requires.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/security/pkcs12.h"

namespace tessaryn::platform {

enum class MQTTConnState { initial, connecting, connected, disconnected };

// The error domain of connection failures; the code is the CONNACK return code for a refused
// login, else libmosquitto's error number.
inline constexpr std::string_view kMQTTErrorDomain = "MQTT";

struct MQTTTLSSettings {
  // Presented as the client identity (the first one); empty: no client certificate.
  std::vector<std::shared_ptr<const SecIdentity>> certificates;
  // PEM trust anchors for the broker's certificate; no value: the system's trust store.
  std::optional<std::string> caFile;
};

// Called on the main queue, except mqttDidPublishMessage, which runs inside publish() on the
// publishing thread. The client keeps the delegate weakly. The reports of the broker's traffic
// after the login do nothing unless overridden.
class MQTTClientDelegate {
 public:
  virtual ~MQTTClientDelegate() = default;
  // The broker accepted the login (CONNACK 0).
  virtual void mqttDidConnect(const std::string& host, std::uint16_t port) = 0;
  // Every CONNACK, with its return code, before mqttDidConnect or mqttDidDisconnect.
  virtual void mqttDidConnectAck(int returnCode) = 0;
  virtual void mqttDidPublishMessage(std::string_view topic, std::string_view payload,
                                     std::uint16_t messageId) = 0;
  // The broker acknowledged a PUBLISH above QoS 0 (PUBACK; PUBCOMP at QoS 2).
  virtual void mqttDidPublishAck(std::uint16_t /*messageId*/) {}
  // A PUBLISH from the broker on a subscribed topic; QoS 0 messages carry id 0.
  virtual void mqttDidReceiveMessage(std::string_view /*topic*/, std::string_view /*payload*/,
                                     std::uint16_t /*messageId*/) {}
  // SUBACK and UNSUBACK, with the topic asked for.
  virtual void mqttDidSubscribe(const std::string& /*topic*/) {}
  virtual void mqttDidUnsubscribe(const std::string& /*topic*/) {}
  // The keep-alive's PINGREQ went out, and its PINGRESP came back.
  virtual void mqttDidPing() {}
  virtual void mqttDidReceivePong() {}
  // The connection ended, was refused or could not be made; no error when asked to end.
  virtual void mqttDidDisconnect(std::optional<NSError> error) = 0;
};

// Thread safety: every member may be called from any thread. Destroying the client ends its
// connection without telling the delegate and waits for its network thread.
class MQTTClient {
 public:
  MQTTClient(std::string clientID, std::string host, std::uint16_t port);
  ~MQTTClient();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  const std::string& clientID() const { return clientID_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Read when connect() starts.
  void setUsername(std::optional<std::string> username);
  void setPassword(std::optional<std::string> password);
  void setDelegate(std::weak_ptr<MQTTClientDelegate> delegate);
  void setEnableSSL(bool enable);
  void setSSLSettings(std::optional<MQTTTLSSettings> settings);
  // The keep-alive interval, 60 s unless set; libmosquitto's floor of 5 s applies.
  void setKeepAlive(std::chrono::seconds interval);
  std::uint16_t keepAlive() const;

  MQTTConnState connState() const;

  // Starts connecting in the background: false (and a log line) when the attempt cannot start
  // (already connecting or connected, no host, a TLS set-up that fails), and false once the
  // process has begun to exit (its exit handlers running). Name resolution, the
  // TCP connection and the handshake run on the client's thread; their failure reaches the
  // delegate as mqttDidDisconnect with the cause.
  bool connect();
  // Sends DISCONNECT and closes the socket; the delegate hears mqttDidDisconnect without error.
  // During the set-up no connection is begun after the call, and one begun is taken on to the
  // broker's CONNACK before DISCONNECT, so the broker never reads a cut handshake or a first
  // packet other than CONNECT. Returns once the client's thread has ended (within the stop's
  // grace period of 2 s, past which the socket is shut as it stands; a name resolution under
  // way finishes first), so a stopped client keeps no thread.
  void disconnect();
  // Queues one PUBLISH; its message identifier, or no value when the client refuses the
  // message (not connected, or the queue refused it). `dup` is honoured only above QoS 0.
  std::optional<std::uint16_t> publish(std::string_view topic, std::string_view text, int qos,
                                       bool retained, bool dup);
  // Subscribes to `topic`; the SUBACK reaches the delegate. The SUBSCRIBE's message identifier,
  // or no value when not connected or libmosquitto refuses it.
  std::optional<std::uint16_t> subscribe(std::string_view topic, int qos);
  // The same for UNSUBSCRIBE and its UNSUBACK.
  std::optional<std::uint16_t> unsubscribe(std::string_view topic);
  // Waits until the QoS 0 PUBLISH `messageId` has been written whole to the broker's
  // connection: true then; false when the connection ends first or `timeout` passes.
  bool waitUntilWritten(std::uint16_t messageId, std::chrono::milliseconds timeout) const;

  struct Session;

 private:
  const std::string clientID_;
  const std::string host_;
  const std::uint16_t port_;
  std::shared_ptr<Session> session_;
};

}  // namespace tessaryn::platform
