// The publisher against a real mosquitto broker with mutual TLS and per-client ACLs: the right
// identity is accepted and every topic's payload reaches a subscriber as published, retained;
// another identity is kept off the topics; an unknown CA, a wrong host name and a wrong pass
// phrase all end in a refused connection; the broker's answers and the keep-alive reach the
// CRR log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <mosquitto.h>

#include "crr/mqtt_fixture.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"

namespace {

using tessaryn::CRRTopics;
using tessaryn::MQTTPublish;
using tessaryn::MQTTPublisher;
using testing::HasSubstr;

using crr_test::allTopics;
using crr_test::kSubscriber;
using crr_test::Subscriber;

class MQTTBrokerTest : public crr_test::MQTTFixture {
 protected:
  // A broker whose certificate the CA of `serverCa` signs (the client CA when null), for the
  // names given.
  // `publisherReads`: topics the publisher's identity may also subscribe to.
  void startBroker(std::shared_ptr<test_broker::CertificateAuthority> serverCa = nullptr,
                   std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost",
                   std::vector<std::string> publisherReads = {}) {
    test_broker::TestBroker::Options options;
    options.clientCa = ca();
    options.serverCa = std::move(serverCa);
    options.serverNames = std::move(names);
    options.acl = {{publisherName(), allTopics(), std::move(publisherReads)},
                   {kSubscriber, {}, {"#"}}};
    broker_ = std::make_unique<test_broker::TestBroker>(options);
    // Clients trust the CA that issued the broker's real-world certificate: the client CA.
    const auto trusted = home() / "trusted-ca.pem";
    std::ofstream(trusted) << ca()->certificatePem();
    tessaryn::WebServiceSettings::setCaFile(trusted.string());
  }
  void TearDown() override {
    MQTTFixture::TearDown();
    broker_.reset();
  }

  // Connects and waits for the outcome; true when the broker accepted the login.
  bool connectAndWait(std::string host = "ssl://127.0.0.1") {
    const int connected = notifications().connectedCount;
    const int disconnected = notifications().disconnectedCount;
    auto publisher = sharedPublisher(broker_->port(), std::move(host));
    if (!publisher->connectMQTT()) return false;
    EXPECT_TRUE(waitUntil([&] {
      return notifications().connectedCount > connected ||
             notifications().disconnectedCount > disconnected;
    }));
    drainMain();
    return notifications().connectedCount > connected;
  }

  test_broker::TestBroker& broker() { return *broker_; }

 private:
  std::unique_ptr<test_broker::TestBroker> broker_;
};

TEST_F(MQTTBrokerTest, TheRightIdentityPublishesEveryTopicAsGiven) {
  startBroker();
  storeIdentity(publisherName());
  ASSERT_TRUE(connectAndWait()) << broker().log();
  // The broker knows the client by its certificate.
  EXPECT_THAT(broker().log(), HasSubstr("as tessaryn-VX-000123 (p2, c1, k60, u'tessaryn-VX-000123')"));

  std::map<std::string, std::string> expected;
  for (const auto& c : tessaryn::TextEnumCases<CRRTopics>::all) {
    const nlohmann::json data = {{"time", 1700000000123}, {"token", crr_test::kToken},
                                 {"value", 25.5}, {"name", std::string(c.name)}};
    tessaryn::TessarynMQTTQueue::publishData(MQTTPublish(data, c.value));
    expected[std::string(c.rawValue)] = data.dump();
  }
  // Retained: a subscriber that comes afterwards still gets each topic's message, flagged so.
  // The DISCONNECT goes out behind the queued messages, so once the broker saw it, it has them.
  MQTTPublisher::shared()->disconnectMQTT();
  ASSERT_TRUE(waitUntil([&] {
    return broker().log().find("Client tessaryn-VX-000123 disconnected") != std::string::npos;
  })) << broker().log();
  Subscriber subscriber(broker(), home());
  ASSERT_TRUE(waitUntil([&] { return subscriber.messages().size() >= expected.size(); }))
      << subscriber.messages().size() << " of " << expected.size() << "\n" << broker().log();
  std::map<std::string, std::string> received;
  for (const auto& message : subscriber.messages()) {
    EXPECT_TRUE(message.retain) << message.topic;
    EXPECT_EQ(message.qos, 0);
    received[message.topic] = message.payload;
  }
  EXPECT_EQ(received, expected);
  // The token travels in the payload but never reaches the log.
  EXPECT_THAT(log().linesWith(crr_test::kToken), testing::IsEmpty());
}

TEST_F(MQTTBrokerTest, AnotherIdentityIsKeptOffTheTopics) {
  startBroker();
  storeIdentity("tessaryn-SOMEONE-ELSE");
  ASSERT_TRUE(connectAndWait()) << broker().log();
  Subscriber subscriber(broker(), home());
  ASSERT_TRUE(waitUntil([&] { return subscriber.subscribed(); }));
  tessaryn::TessarynMQTTQueue::publishData(MQTTPublish({{"x", 1}}, CRRTopics::acceleration));
  // A message of the right identity afterwards arrives alone.
  storeIdentity(publisherName());
  ASSERT_TRUE(connectAndWait());
  tessaryn::TessarynMQTTQueue::publishData(MQTTPublish({{"x", 2}}, CRRTopics::acceleration));
  ASSERT_TRUE(waitUntil([&] { return !subscriber.messages().empty(); }));
  const auto messages = subscriber.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload, R"({"x":2})");
}

// Each broker address the certificate download keeps reaches the broker once the controller
// builds its connection from the keychain: libmosquitto must get the bare host whatever TLS
// scheme the server named.
TEST_F(MQTTBrokerTest, EveryAddressTheDownloadKeepsConnects) {
  startBroker();
  storeIdentity(publisherName());
  int connections = 0;
  for (const char* scheme : {"ssl://", "tls://", "mqtts://"}) {
    const std::string address =
        std::string(scheme) + "127.0.0.1:" + std::to_string(broker().port());
    SCOPED_TRACE(address);
    const auto kept = tessaryn::GetSLLCertificateService::parseBrokerAddress(address);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(
        tessaryn::KeychainWrapper::setValue(kept->url, tessaryn::KeychainWrapper::Keys::mqttUrl));
    ASSERT_TRUE(
        tessaryn::KeychainWrapper::setValue(kept->port, tessaryn::KeychainWrapper::Keys::portNo));
    const int disconnections = notifications().disconnectedCount;
    tessaryn::CRRFactorySetting::shared().startCRRObservers();
    ASSERT_TRUE(waitUntil([&] {
      return notifications().connectedCount > connections ||
             notifications().disconnectedCount > disconnections;
    }));
    drainMain();
    ASSERT_EQ(notifications().connectedCount, ++connections)
        << testing::PrintToString(log().errorLines()) << broker().log();
    EXPECT_EQ(MQTTPublisher::shared()->mqtt().host(), "127.0.0.1");
    tessaryn::CRRFactorySetting::shared().stopCRRObservers();
    drainMain();
  }
}

// Each way the TLS session must fail: the broker is never reached with a CONNECT it accepts,
// nothing is announced as connected, and the log says why.
TEST_F(MQTTBrokerTest, RefusedConnections) {
  struct Case {
    const char* name;
    bool unknownServerCa;
    std::string serverNames;
    std::optional<std::string> passphrase;  // no value: the right one
    const char* logged;
    std::string host = "ssl://127.0.0.1";
  };
  const Case cases[] = {
      {"broker certificate from an unknown CA", true, "IP:127.0.0.1", std::nullopt,
       "unable to get local issuer certificate"},
      {"broker certificate for another address", false, "IP:10.1.2.3", std::nullopt,
       "IP address mismatch"},
      {"broker certificate for another host name", false, "DNS:broker.example.com,IP:127.0.0.1",
       std::nullopt, "hostname mismatch", "ssl://localhost"},
      {"wrong pass phrase", false, "IP:127.0.0.1", std::string("not-the-pass-phrase"),
       "ERROR: SecPKCS12Import returned errSecAuthFailed. Incorrect password?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBroker(c.unknownServerCa ? test_broker::CertificateAuthority::generate("Someone else") : nullptr,
                c.serverNames);
    storeIdentity(ca()->issueClientPkcs12(publisherName(), crr_test::kPassphrase),
                  c.passphrase.value_or(crr_test::kPassphrase));
    crr_test::BrokerNotifications posts;
    auto publisher = sharedPublisher(broker().port(), c.host);
    ASSERT_TRUE(publisher->connectMQTT());
    ASSERT_TRUE(waitUntil([&] { return posts.disconnectedCount == 1; }));
    drainMain();
    EXPECT_EQ(posts.connectedCount, 0);
    EXPECT_FALSE(publisher->canPublishMessage());
    EXPECT_THAT(log().linesWith(c.logged), testing::Not(testing::IsEmpty()))
        << testing::PrintToString(log().errorLines());
    EXPECT_THAT(log().linesWith("MQTT error: The connection to the broker failed"), testing::Not(testing::IsEmpty()));
    EXPECT_THAT(broker().log(), testing::Not(HasSubstr("New client connected")));
    tessaryn::MQTTPublisher::initialiseMQTTPublisher({"next", "127.0.0.1", 1});
  }
}

// The lines of `log` that hold `text`.
std::size_t countOf(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Stops spread over the whole set-up, from the connect call through the TCP connection, the TLS
// handshake and CONNECT to the broker's CONNACK, and a little past it: on every connection the
// client opened the broker reads CONNECT first and then DISCONNECT (no protocol error, no
// client it never knew by name), and each stop returns within its grace period.
TEST_F(MQTTBrokerTest, AStopAtAnyPointOfTheSetUpEndsTheConnectionCleanly) {
  startBroker();
  storeIdentity(publisherName());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sharedPublisher(broker().port())->connectMQTT());
  ASSERT_TRUE(waitConnected()) << broker().log();
  const auto setUp = std::chrono::steady_clock::now() - started;
  tessaryn::MQTTPublisher::shared()->disconnectMQTT();

  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto publisher = sharedPublisher(broker().port());
    ASSERT_TRUE(publisher->connectMQTT());
    // The moment of the stop, not a wait for anything: the assertions hold for any of them.
    std::this_thread::sleep_for(setUp * round / (kRounds - 6));
    const auto stopping = std::chrono::steady_clock::now();
    publisher->disconnectMQTT();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
  }
  // Every connection the broker took has ended in its log.
  std::string log;
  const bool allEnded = waitUntil([&] {
    log = broker().log();
    return countOf(log, "New connection from") == countOf(log, " disconnected") + countOf(log, "closed its connection");
  }, std::chrono::seconds(10));
  const auto opened = countOf(log, "New connection from");
  EXPECT_TRUE(allEnded);
  EXPECT_GT(opened, 1u);
  EXPECT_EQ(countOf(log, "New client connected"), opened) << "connections whose first packet was not CONNECT";
  EXPECT_EQ(countOf(log, "Client " + publisherName() + " disconnected."), opened) << "connections not ended by DISCONNECT";
  EXPECT_EQ(log.find("rotocol error"), std::string::npos);
  EXPECT_EQ(log.find("<unknown>"), std::string::npos);
  if (HasFailure()) ADD_FAILURE() << "the broker's log:\n" << log;
}

}  // namespace

namespace {

bool logged(const test_support::CapturedLog& log, const std::string& text) {
  return !log.linesWith(text).empty();
}

TEST_F(MQTTBrokerTest, TheKeepAlivePingAndPongAreLogged) {
  startBroker();
  storeIdentity(publisherName());
  auto publisher = sharedPublisher(broker().port());
  // libmosquitto's shortest interval; nothing else is sent, so the ping is due after it.
  publisher->mqtt().setKeepAlive(std::chrono::seconds(5));
  ASSERT_TRUE(publisher->connectMQTT());
  ASSERT_TRUE(waitConnected()) << broker().log();
  ASSERT_TRUE(waitUntil([&] { return logged(log(), "didReceivePong"); }, std::chrono::seconds(30)))
      << broker().log();
  const auto lines = log().lines();
  const auto ping = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& l) { return l.ends_with("didPing"); });
  const auto pong = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& l) { return l.ends_with("didReceivePong"); });
  ASSERT_NE(ping, lines.end());
  EXPECT_LT(ping, pong);
  EXPECT_THAT(*ping, testing::StartsWith("CRR|"));
  EXPECT_THAT(*pong, testing::StartsWith("CRR|"));
}

// Acknowledgements, subscriptions and received messages, as the broker sends them.
TEST_F(MQTTBrokerTest, TheBrokersAnswersAreLogged) {
  const std::string topic = "crr_temperature";
  startBroker(nullptr, "IP:127.0.0.1,IP:::1,DNS:localhost", {topic});
  storeIdentity(publisherName());
  ASSERT_TRUE(connectAndWait()) << broker().log();
  auto& client = MQTTPublisher::shared()->mqtt();

  ASSERT_TRUE(client.subscribe(topic, 1));
  ASSERT_TRUE(waitUntil([&] { return logged(log(), "didSubscribeTopic to " + topic); }))
      << broker().log();

  const auto text = client.publish(topic, R"({"t":21.5})", 1, false, false);
  ASSERT_TRUE(text);
  EXPECT_TRUE(waitUntil([&] { return logged(log(), "didPublishAck with id: " + std::to_string(*text)); }));
  // The broker hands the message back under an identifier of its own.
  EXPECT_TRUE(waitUntil([&] { return logged(log(), R"(didReceivedMessage: {"t":21.5} with id )"); }));

  const auto binary = client.publish(topic, std::string("\xff\xfe\x00\x01", 4), 1, false, false);
  ASSERT_TRUE(binary);
  EXPECT_TRUE(waitUntil([&] { return logged(log(), "didPublishAck with id: " + std::to_string(*binary)); }));
  EXPECT_TRUE(waitUntil([&] { return logged(log(), "didReceivedMessage: NOT STRING with id "); }));

  ASSERT_TRUE(client.unsubscribe(topic));
  EXPECT_TRUE(waitUntil([&] { return logged(log(), "didUnsubscribeTopic to " + topic); }));

  // A QoS 0 message is acknowledged by nobody.
  ASSERT_TRUE(client.publish(topic, "{}", 0, false, false));
  drainMain();
  EXPECT_THAT(log().linesWith("didPublishAck"), testing::SizeIs(2));
  for (const auto& line : log().linesWith("did")) EXPECT_THAT(line, testing::StartsWith("CRR|")) << line;
}

}  // namespace

namespace {

// The broker the tests run is mosquitto itself, never whatever else listens on its port: a
// restart that finds the port taken by another process (as a port picked free can be taken
// before mosquitto binds it) fails, saying so, instead of handing the tests that listener.
TEST(TestBrokerStart, APortTakenByAnotherListenerIsNotTakenForTheBroker) {
  test_broker::TestBroker broker({});
  const auto port = broker.port();
  broker.stop();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  try {
    broker.start();
    ADD_FAILURE() << "start() took another process's listener for the broker";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("would not start"));
  }
  EXPECT_FALSE(broker.running());
  ::close(listener);
  // Once the port is free again the broker starts on it.
  broker.start();
  EXPECT_TRUE(broker.running());
  EXPECT_EQ(broker.port(), port);
}

}  // namespace
