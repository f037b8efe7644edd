// The controller's connection part: the broker details from the keychain, one connection per
// start, and the end of it at stop, through the lifecycle's owner as the post-connect step and
// the disconnect teardown call it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crr/mqtt_fixture.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/lifecycle/logout_manager.h"

namespace {

using tessaryn::CRRFactorySetting;
using tessaryn::KeychainWrapper;
using tessaryn::MQTTPublisher;

// Parsing is strict: the whole text must be digits, so a sign, a leading space or a trailing
// letter yields nullopt rather than a partial number. Both ends of the 16-bit range pass, while
// 65536 is refused instead of wrapping to 0. "000001" is refused although its value is 1, so the
// numeric range is not the only limit.
TEST(CRRFactorySetting, PortText) {
  const std::pair<const char*, std::optional<std::uint16_t>> table[] = {
      {"8883", 8883}, {"0", 0}, {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1883", std::nullopt}, {"1883x", std::nullopt},
      {"000001", std::nullopt},
  };
  for (const auto& [text, port] : table) EXPECT_EQ(CRRFactorySetting::parsePort(text), port) << text;
}

class CRRFactorySettingTest : public crr_test::MQTTFixture {
 protected:
  void SetUp() override {
    MQTTFixture::SetUp();
    // The disconnect teardown stops the records through the installed owners, as after build().
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    capture_.emplace(*ca(), "IP:127.0.0.1");
    const auto caFile = home() / "broker-ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is fully
    // written before its path is handed to the settings.
    std::ofstream(caFile) << ca()->certificatePem();
    tessaryn::WebServiceSettings::setCaFile(caFile.string());
    storeIdentity(publisherName());
  }
  void TearDown() override {
    // The setting is a process-wide singleton, so a connection left open by a test must end here
    // or the next test would find it already started. The broker is destroyed last, after the
    // client side has gone.
    CRRFactorySetting::shared().stopCRRObservers();
    tessaryn::LifecycleServices::install({});
    MQTTFixture::TearDown();
    capture_.reset();
  }
  // A nullopt argument leaves that key as it was; it does not erase it. A failed ASSERT returns
  // from this helper only, and the calling test carries on.
  void storeBroker(std::optional<std::string> url, std::optional<std::string> port) {
    if (url) {
      ASSERT_TRUE(KeychainWrapper::setValue(*url, KeychainWrapper::Keys::mqttUrl));
    }
    if (port) {
      ASSERT_TRUE(KeychainWrapper::setValue(*port, KeychainWrapper::Keys::portNo));
    }
  }
  crr_test::CaptureBroker& capture() { return *capture_; }

 private:
  // Optional because the broker needs the authority, which is available only once the base SetUp
  // has run.
  std::optional<crr_test::CaptureBroker> capture_;
};

TEST_F(CRRFactorySettingTest, WithoutACaseOrTheBrokerDetailsNothingIsMade) {
  struct Case {
    const char* name;
    bool caseConnected;
    std::optional<std::string> url, port;
    const char* logged;
  };
  // Each row spoils one precondition and keeps the others good. Port 70000 exceeds 65535, so it
  // parses to nullopt and ends in the same message as an absent port.
  const Case cases[] = {
      {"no case", false, "ssl://127.0.0.1", "8883", "case disconnected before connecetion made"},
      {"no address", true, std::nullopt, "8883", "HOST, PORT number values not recevied"},
      {"no port", true, "ssl://127.0.0.1", std::nullopt, "HOST, PORT number values not recevied"},
      {"port out of range", true, "ssl://127.0.0.1", "70000", "HOST, PORT number values not recevied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without these deletes, the "no address" row would still see the address stored by the row
    // before it.
    KeychainWrapper::deleteValue(KeychainWrapper::Keys::mqttUrl);
    KeychainWrapper::deleteValue(KeychainWrapper::Keys::portNo);
    connectCase(c.caseConnected ? std::optional<std::string>(kSerial) : std::nullopt);
    storeBroker(c.url, c.port);
    const auto reason = std::string("MQTT connection not created because ") + c.logged;
    // Three rows share one message and the log accumulates across them, so each row checks for one
    // more line than before rather than a fixed total.
    const auto before = log().linesWith(reason).size();
    tessaryn::builtInOwners().configurableRateRecords->startCRRObservers();
    EXPECT_FALSE(MQTTPublisher::shared());
    EXPECT_FALSE(CRRFactorySetting::shared().isMQTTStarted());
    EXPECT_EQ(log().linesWith(reason).size(), before + 1);
  }
  EXPECT_EQ(capture().connections(), 0);
}

TEST_F(CRRFactorySettingTest, TheStepConnectsOnceAndTheTeardownDisconnects) {
  storeBroker("ssl://127.0.0.1", std::to_string(capture().port()));
  const auto owner = tessaryn::builtInOwners().configurableRateRecords;
  ASSERT_TRUE(owner);
  owner->startCRRObservers();
  ASSERT_TRUE(MQTTPublisher::shared());
  EXPECT_EQ(MQTTPublisher::shared()->mqtt().clientID(), "tessaryn-VX-000123");
  // Started already holds before the connection is confirmed, which is what keeps a second start
  // from opening another one.
  EXPECT_TRUE(CRRFactorySetting::shared().isMQTTStarted());
  ASSERT_TRUE(waitConnected());
  EXPECT_TRUE(CRRFactorySetting::shared().isMQTTStarted());
  EXPECT_THAT(log().linesWith("MQTT connection status while session create, status || CONNECTED"),
              testing::SizeIs(1));

  owner->startCRRObservers();  // already started: nothing new
  EXPECT_EQ(capture().connections(), 1);

  tessaryn::LogoutManager::caseDisconnected();
  // The broker receives packets asynchronously, so wait for the second one. The bytes E0 00 are an
  // MQTT DISCONNECT with no remaining length, showing that the session was closed by protocol and
  // not just dropped.
  ASSERT_TRUE(capture().waitForPackets(2));
  EXPECT_EQ(capture().packets().back(), (std::vector<std::uint8_t>{0xE0, 0x00}));
  EXPECT_FALSE(MQTTPublisher::shared());
  EXPECT_FALSE(CRRFactorySetting::shared().isMQTTStarted());
  EXPECT_EQ(notifications().disconnectedCount, 1);
  EXPECT_THAT(log().linesWith("MQTT connection status while stop CRR, status || DISCONNECTED"),
              testing::SizeIs(1));
}

TEST_F(CRRFactorySettingTest, AConnectionThatCannotStartLeavesItStopped) {
  storeBroker("ssl://127.0.0.1", std::to_string(capture().port()));
  // The nullopt is the token that the later row fills with kToken. Without it the start fails
  // before returning, so the checks below need no wait.
  store().setRow(tessaryn::AuthTokenRow{"client", "secret", "key", std::nullopt, "refresh"});
  CRRFactorySetting::shared().startCRRObservers();
  EXPECT_FALSE(CRRFactorySetting::shared().isMQTTStarted());
  EXPECT_EQ(notifications().disconnectedCount, 1);
  EXPECT_THAT(log().linesWith("status || DISCONNECTED"), testing::SizeIs(1));
  // A later start tries again.
  store().setRow(tessaryn::AuthTokenRow{"client", "secret", "key", crr_test::kToken, "refresh"});
  // This connects only because the failed start left the state stopped; otherwise the call would
  // be ignored as already started.
  CRRFactorySetting::shared().startCRRObservers();
  ASSERT_TRUE(waitConnected());
}

}  // namespace
