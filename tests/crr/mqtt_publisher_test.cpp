// The publisher against a capturing TLS server: the CONNECT and PUBLISH packets byte for byte,
// nothing published before CONNACK 0, the connection's preconditions, a refused login, and
// replacing the shared publisher while other threads publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "crr/mqtt_fixture.h"
#include "tessaryn/platform/reachability.h"

namespace {

using crr_test::CaptureBroker;
using tessaryn::CRRTopics;
using tessaryn::MQTTPublish;
using tessaryn::MQTTPublisher;
using Bytes = std::vector<std::uint8_t>;

Bytes mqttString(std::string_view text) {
  // Made at its size: g++ 12 misreads growing the two-byte length (-Warray-bounds).
  Bytes bytes(2 + text.size());
  bytes[0] = static_cast<std::uint8_t>(text.size() >> 8);
  bytes[1] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), bytes.begin() + 2);
  return bytes;
}

Bytes packet(std::uint8_t header, const Bytes& body) {
  Bytes bytes = {header};
  std::size_t length = body.size();
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    if (length) digit |= 0x80;
    bytes.push_back(digit);
  } while (length);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class MQTTWireTest : public crr_test::MQTTFixture {
 protected:
  void SetUp() override {
    MQTTFixture::SetUp();
    capture_.emplace(*ca(), "IP:127.0.0.1");
    const auto caFile = home() / "broker-ca.pem";
    std::ofstream(caFile) << ca()->certificatePem();
    tessaryn::WebServiceSettings::setCaFile(caFile.string());
    storeIdentity(publisherName());
  }
  void TearDown() override {
    MQTTFixture::TearDown();
    capture_.reset();
  }

  CaptureBroker& capture() { return *capture_; }

  static Bytes connectPacket(std::string_view username) {
    return packet(0x10, concat({mqttString("MQTT"), {0x04, 0xC2, 0x00, 0x3C},
                                mqttString(std::string("tessaryn-") + kSerial),
                                mqttString(username), mqttString(crr_test::kToken)}));
  }

 private:
  std::optional<CaptureBroker> capture_;
};

TEST_F(MQTTWireTest, ConnectAndPublishGoOutByteForByte) {
  auto publisher = sharedPublisher(capture().port());
  ASSERT_TRUE(publisher->connectMQTT());
  ASSERT_TRUE(waitConnected());
  EXPECT_TRUE(publisher->canPublishMessage());

  tessaryn::TessarynMQTTQueue::publishData(MQTTPublish({{"a", 1}}, CRRTopics::imu));
  ASSERT_TRUE(capture().waitForPackets(2));
  const auto packets = capture().packets();
  EXPECT_EQ(packets[0], connectPacket(kSerial));
  // Type 3, DUP 0, QoS 0, RETAIN 1; no packet identifier at QoS 0.
  EXPECT_EQ(packets[1], packet(0x31, concat({mqttString("crr_imu"), Bytes{'{', '"', 'a', '"', ':', '1', '}'}})));

  publisher->disconnectMQTT();
  ASSERT_TRUE(capture().waitForPackets(3));
  EXPECT_EQ(capture().packets()[2], (Bytes{0xE0, 0x00}));
  EXPECT_FALSE(MQTTPublisher::shared());
}

TEST_F(MQTTWireTest, NothingIsPublishedBeforeTheBrokerAcceptsTheLogin) {
  capture().setConnack(std::nullopt);
  auto publisher = sharedPublisher(capture().port());
  ASSERT_TRUE(publisher->connectMQTT());
  ASSERT_TRUE(capture().waitForPackets(1));  // CONNECT is out, CONNACK held back

  EXPECT_FALSE(publisher->publishData(MQTTPublish({{"early", true}}, CRRTopics::temperature)));
  EXPECT_FALSE(publisher->canPublishMessage());
  drainMain();
  EXPECT_EQ(notifications().connectedCount, 0);

  capture().setConnack(0);
  ASSERT_TRUE(waitConnected());
  EXPECT_TRUE(publisher->publishData(MQTTPublish({{"late", true}}, CRRTopics::temperature)));
  ASSERT_TRUE(capture().waitForPackets(2));
  const auto packets = capture().packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1], packet(0x31, concat({mqttString("crr_temperature"),
                                             Bytes{'{', '"', 'l', 'a', 't', 'e', '"', ':', 't', 'r', 'u', 'e', '}'}})));
}

TEST_F(MQTTWireTest, ARefusedLoginIsAnEndNotAConnection) {
  capture().setConnack(5);  // not authorised
  auto publisher = sharedPublisher(capture().port());
  ASSERT_TRUE(publisher->connectMQTT());
  ASSERT_TRUE(waitDisconnected());
  drainMain();
  EXPECT_EQ(notifications().connectedCount, 0);
  EXPECT_FALSE(publisher->canPublishMessage());
  EXPECT_THAT(log().linesWith("MQTT error: The broker refused the connection"), testing::SizeIs(1));
  EXPECT_THAT(log().linesWith("didConnectAck 5"), testing::SizeIs(1));
}

// The preconditions of connectMQTT(): what it returns, what it posts and what it sends.
TEST_F(MQTTWireTest, ConnectPreconditions) {
  struct Case {
    const char* name;
    bool network;
    bool alreadyConnecting;
    bool token;
    bool caseConnected;
    bool result;
    int disconnectedPosts;
    std::optional<std::string> username;  // in the CONNECT sent, when one is sent
  };
  const Case cases[] = {
      {"no network", false, false, true, true, false, 0, std::nullopt},
      {"already connecting", true, true, true, true, false, 0, std::string(kSerial)},
      {"no access token", true, false, false, true, false, 1, std::nullopt},
      {"no case", true, false, true, false, true, 0, std::string("tessaryn")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBroker capture(*ca(), "IP:127.0.0.1");
    capture.setConnack(std::nullopt);
    crr_test::BrokerNotifications posts;
    setNetwork(c.network ? tessaryn::platform::NetworkStatus::reachableViaWiFi
                         : tessaryn::platform::NetworkStatus::notReachable);
    store().setRow(tessaryn::AuthTokenRow{"client", "secret", "key",
                                          c.token ? std::optional<std::string>(crr_test::kToken)
                                                  : std::nullopt,
                                          "refresh"});
    connectCase(c.caseConnected ? std::optional<std::string>(kSerial) : std::nullopt);
    auto publisher = sharedPublisher(capture.port());
    if (c.alreadyConnecting) {
      ASSERT_TRUE(publisher->connectMQTT());
      ASSERT_TRUE(capture.waitForPackets(1));
    }
    EXPECT_EQ(publisher->connectMQTT(), c.result);
    EXPECT_EQ(posts.disconnectedCount, c.disconnectedPosts);
    EXPECT_FALSE(publisher->canPublishMessage());
    if (c.username) {
      ASSERT_TRUE(capture.waitForPackets(1));
      EXPECT_EQ(capture.packets()[0], connectPacket(*c.username));
    }
    drainMain();
    EXPECT_EQ(capture.connections(), c.username ? 1 : 0);
    EXPECT_EQ(posts.connectedCount, 0);
    // Quietly, so the next case starts from nothing.
    tessaryn::MQTTPublisher::initialiseMQTTPublisher({"next", "127.0.0.1", 1});
  }
}

TEST_F(MQTTWireTest, AReplacedPublisherIsClosedAndSaysNothingMore) {
  auto first = sharedPublisher(capture().port());
  ASSERT_TRUE(first->connectMQTT());
  ASSERT_TRUE(waitConnected());

  // Other threads keep publishing through the queue while the publisher is replaced.
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&stop] {
      while (!stop) tessaryn::TessarynMQTTQueue::publishData(MQTTPublish({{"a", 1}}, CRRTopics::imu));
    });
  }
  for (int i = 0; i < 5; ++i) {
    sharedPublisher(capture().port());
  }
  stop = true;
  for (auto& thread : publishers) thread.join();

  // The first connection was closed with DISCONNECT, and none of the replaced publishers
  // announced anything.
  ASSERT_TRUE(waitUntil([&] {
    const auto packets = capture().packets();
    return !packets.empty() && packets.back() == Bytes({0xE0, 0x00});
  }));
  drainMain();
  EXPECT_FALSE(first->canPublishMessage());
  EXPECT_EQ(notifications().disconnectedCount, 0);
  EXPECT_EQ(notifications().connectedCount, 1);
}

// A broker that cannot be reached ends the attempt once, with its cause, and the client's
// thread stops: before, a refused TCP connection under TLS was never noticed and the network
// thread spun on the dead socket.
TEST_F(MQTTWireTest, AnUnreachableBrokerEndsTheAttemptOnceWithItsCause) {
  // A loopback port with nothing listening, and a listener that resets each connection.
  const auto closedPort = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  // Accepts each connection and resets it at once; closed (and its thread joined) however the
  // test ends.
  struct Resetter {
    Resetter() {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(fd, 4);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
      thread = std::thread([listener = fd] {
        for (;;) {
          const int client = ::accept(listener, nullptr, nullptr);
          if (client < 0) return;
          const linger abort{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(client);
        }
      });
    }
    ~Resetter() {
      ::shutdown(fd, SHUT_RDWR);
      thread.join();
      ::close(fd);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    std::thread thread;
  } resetter;

  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string cause;
  };
  const Case cases[] = {
      // The kernel's own words for the refusal vary; the target is named either way.
      {"nothing listening", "ssl://127.0.0.1", closedPort, "127.0.0.1 port " + std::to_string(closedPort)},
      {"connection reset", "ssl://127.0.0.1", resetter.port, "The connection to the broker failed"},
      {"unknown name", "ssl://broker.invalid", 8883, "cannot be resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended = log().linesWith("MQTT error: The connection to the broker failed").size();
    const auto explained = log().linesWith(c.cause).size();
    crr_test::BrokerNotifications posts;
    auto publisher = sharedPublisher(c.port, c.host);
    ASSERT_TRUE(publisher->connectMQTT());
    ASSERT_TRUE(waitUntil([&] { return posts.disconnectedCount > 0; }));
    drainMain();
    EXPECT_EQ(posts.disconnectedCount, 1);
    EXPECT_EQ(posts.connectedCount, 0);
    EXPECT_FALSE(publisher->canPublishMessage());
    EXPECT_EQ(log().linesWith("MQTT error: The connection to the broker failed").size(), ended + 1);
    EXPECT_EQ(log().linesWith(c.cause).size(), explained + 1) << testing::PrintToString(log().errorLines());
    tessaryn::MQTTPublisher::initialiseMQTTPublisher({"next", "127.0.0.1", 1});
  }
}

// The handshake names the broker as it was asked for, not the address the name resolved to.
TEST_F(MQTTWireTest, TheHandshakeNamesTheBrokerAsAsked) {
  CaptureBroker named(*ca(), "DNS:localhost");
  auto publisher = sharedPublisher(named.port(), "ssl://localhost");
  ASSERT_TRUE(publisher->connectMQTT());
  ASSERT_TRUE(waitConnected()) << testing::PrintToString(log().errorLines());
  EXPECT_EQ(named.serverName(), std::optional<std::string>("localhost"));
}

}  // namespace
