// What the MQTT tests share: the web-service fixture's home, keychain group, token row, case
// serial and network, plus a connected case's details, the publisher's broker trust and client
// identity stored as the certificate download stores them, counters of the two broker
// notifications, and a TLS server that records the client's packets byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/web_service_fixture.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/crr/crr_topics.h"
#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tools/test_broker/test_broker.h"

namespace crr_test {

inline constexpr const char* kToken = "access-token-7f3a";
inline constexpr const char* kPassphrase = "p12-pass-phrase";

// A loopback TLS server that plays the broker for one connection at a time: it records every
// MQTT packet the client sends (fixed header, remaining length and body, as on the wire) and
// answers CONNECT with the CONNACK return code it is told, when it is told.
// Thread safety: any thread.
class CaptureBroker {
 public:
  CaptureBroker(const test_broker::CertificateAuthority& ca, const std::string& names) {
    const auto issued = ca.issueServer(names);
    context_ = SSL_CTX_new(TLS_server_method());
    BIO* certificate = BIO_new_mem_buf(issued.certificatePem.data(), -1);
    BIO* key = BIO_new_mem_buf(issued.privateKeyPem.data(), -1);
    X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context_, x509);
    SSL_CTX_use_PrivateKey(context_, pkey);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certificate);
    BIO_free(key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~CaptureBroker() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
      changed_.notify_all();
    }
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }

  // The CONNACK return code for the next CONNECT; no value: hold the CONNACK until set.
  void setConnack(std::optional<int> code) {
    std::lock_guard lock(mutex_);
    connack_ = code;
    changed_.notify_all();
  }

  using Packet = std::vector<std::uint8_t>;
  std::vector<Packet> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // The server name the last client's handshake carried.
  std::optional<std::string> serverName() const {
    std::lock_guard lock(mutex_);
    return serverName_;
  }
  bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        client_ = fd;
        ++connections_;
      }
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard lock(mutex_);
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          serverName_ = name ? std::optional<std::string>(name) : std::nullopt;
        }
        converse(ssl);
      }
      SSL_free(ssl);
      {
        std::lock_guard lock(mutex_);
        client_ = -1;
      }
      ::close(fd);
      ERR_clear_error();
    }
  }

  bool readExactly(SSL* ssl, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const int n = SSL_read(ssl, data + done, static_cast<int>(size - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<Packet> readPacket(SSL* ssl) {
    Packet packet(1);
    if (!readExactly(ssl, packet.data(), 1)) return std::nullopt;
    std::size_t remaining = 0, multiplier = 1;
    for (;;) {
      std::uint8_t byte;
      if (!readExactly(ssl, &byte, 1)) return std::nullopt;
      packet.push_back(byte);
      remaining += (byte & 0x7F) * multiplier;
      multiplier *= 128;
      if (!(byte & 0x80)) break;
    }
    const auto start = packet.size();
    packet.resize(start + remaining);
    if (remaining && !readExactly(ssl, packet.data() + start, remaining)) return std::nullopt;
    return packet;
  }

  void converse(SSL* ssl) {
    while (auto packet = readPacket(ssl)) {
      {
        std::lock_guard lock(mutex_);
        packets_.push_back(*packet);
        changed_.notify_all();
      }
      if ((*packet)[0] == 0x10) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return connack_.has_value() || stopping_; });
        if (stopping_) return;
        const std::uint8_t reply[] = {0x20, 0x02, 0x00, static_cast<std::uint8_t>(*connack_)};
        lock.unlock();
        SSL_write(ssl, reply, sizeof reply);
      }
      if ((*packet)[0] == 0xE0) return;  // DISCONNECT
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> connack_ = 0;
  std::vector<Packet> packets_;
  int client_ = -1;
  int connections_ = 0;
  std::optional<std::string> serverName_;
};

// The client identity the broker's ACL lets read every topic.
inline constexpr const char* kSubscriber = "test-subscriber";

// Every topic the publisher may write to, for the broker's ACL.
inline std::vector<std::string> allTopics() {
  std::vector<std::string> topics;
  for (const auto& c : tessaryn::TextEnumCases<tessaryn::CRRTopics>::all) {
    topics.emplace_back(c.rawValue);
  }
  return topics;
}

// A libmosquitto subscriber to every topic, with its own client certificate, collecting what
// arrives.
// Thread safety: any thread.
class Subscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
  };

  Subscriber(const test_broker::TestBroker& broker, const std::filesystem::path& folder) {
    mosquitto_lib_init();
    const auto identity = broker.clientCa().issueClient(kSubscriber);
    const auto certificate = folder / "subscriber.pem";
    const auto key = folder / "subscriber-key.pem";
    std::ofstream(certificate) << identity.certificatePem;
    std::ofstream(key) << identity.privateKeyPem;
    // No client ID of its own: a second subscriber on the same broker must not push the first
    // one off.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_tls_set(mosq_, broker.serverCaFile().c_str(), nullptr, certificate.c_str(),
                      key.c_str(), nullptr);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* subscriber = static_cast<Subscriber*>(self);
      std::lock_guard lock(subscriber->mutex_);
      subscriber->messages_.push_back({m->topic,
                                       std::string(static_cast<const char*>(m->payload),
                                                   static_cast<std::size_t>(m->payloadlen)),
                                       m->qos, m->retain});
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Subscriber*>(self)->subscribed_ = true;
    });
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(mosq_);
    mosquitto_subscribe(mosq_, nullptr, "#", 0);
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool subscribed() const { return subscribed_; }
  // Everything that arrived, retained messages included.
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The JSON payloads published on `topic` while subscribed; retained messages from an earlier
  // session are not this session's traffic.
  std::vector<nlohmann::json> livePayloads(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> selected;
    for (const auto& m : messages_) {
      if (m.topic == topic && !m.retain) selected.push_back(nlohmann::json::parse(m.payload));
    }
    return selected;
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// Counts the two broker notifications.
class BrokerNotifications {
 public:
  BrokerNotifications() {
    auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
    connected_ = center.addObserver(tessaryn::NotificationName::MQTTConnected,
                                    [this](const auto&) { ++connectedCount; });
    disconnected_ = center.addObserver(tessaryn::NotificationName::MQTTDisconnected,
                                       [this](const auto&) { ++disconnectedCount; });
  }
  ~BrokerNotifications() {
    auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
    center.removeObserver(connected_);
    center.removeObserver(disconnected_);
  }
  std::atomic<int> connectedCount{0};
  std::atomic<int> disconnectedCount{0};

 private:
  tessaryn::platform::NotificationCenter::Token connected_ = 0;
  tessaryn::platform::NotificationCenter::Token disconnected_ = 0;
};

class MQTTFixture : public test_support::WebServiceFixture {
 protected:
  // The client identity the broker's ACL names.
  static std::string publisherName() { return std::string("tessaryn-") + kSerial; }

  void SetUp() override {
    WebServiceFixture::SetUp();
    store().setRow(tessaryn::AuthTokenRow{"client", "secret", "key", kToken, "refresh"});
    connectCase(kSerial);
    ca_ = test_broker::CertificateAuthority::generate();
    notifications_.emplace();
  }

  void TearDown() override {
    if (auto publisher = tessaryn::MQTTPublisher::shared()) publisher->disconnectMQTT();
    drainMain();
    notifications_.reset();
    tessaryn::setConnectedVevezIrodSource({});
    WebServiceFixture::TearDown();
  }

  void connectCase(std::optional<std::string> serial) {
    if (!serial) {
      tessaryn::setConnectedVevezIrodSource({});
      return;
    }
    auto details = std::make_shared<tessaryn::VevezIrodDetails>(
        "80", "1.0.0", *serial, "Vintra", true, false, "MB-1", 1, 1);
    tessaryn::setConnectedVevezIrodSource([details] { return details; });
  }

  // Stores a client identity as the certificate download does: the file, its path and its
  // pass phrase.
  void storeIdentity(const std::vector<std::uint8_t>& p12, const std::string& passphrase) {
    const auto path = tessaryn::MQTTPublisher::saveCertificate(p12, home());
    ASSERT_TRUE(path);
    ASSERT_TRUE(tessaryn::KeychainWrapper::setValue(path->string(),
                                                    tessaryn::KeychainWrapper::Keys::mqttCerP12));
    ASSERT_TRUE(tessaryn::KeychainWrapper::setValue(passphrase,
                                                    tessaryn::KeychainWrapper::Keys::password));
  }
  void storeIdentity(const std::string& commonName) {
    storeIdentity(ca_->issueClientPkcs12(commonName, kPassphrase), kPassphrase);
  }

  // A publisher for the broker at `port`, made shared as the controller makes it.
  std::shared_ptr<tessaryn::MQTTPublisher> sharedPublisher(std::uint16_t port,
                                                            std::string host = "ssl://127.0.0.1") {
    tessaryn::MQTTPublisher::initialiseMQTTPublisher({publisherName(), std::move(host), port});
    return tessaryn::MQTTPublisher::shared();
  }

  bool waitConnected(int count = 1) {
    return waitUntil([&] { return notifications_->connectedCount >= count; });
  }
  bool waitDisconnected(int count = 1) {
    return waitUntil([&] { return notifications_->disconnectedCount >= count; });
  }

  BrokerNotifications& notifications() { return *notifications_; }
  const std::shared_ptr<test_broker::CertificateAuthority>& ca() const { return ca_; }

 private:
  std::shared_ptr<test_broker::CertificateAuthority> ca_;
  std::optional<BrokerNotifications> notifications_;
};

}  // namespace crr_test
