// Push payloads: each of the five types starts its action, a payload of the wrong shape starts
// nothing but is logged, an unknown type is dropped silently, enrolment is confirmed only for
// the serial number of the case on this phone, and an unenrolment (which names no case) is
// refused only when it names another case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/lifecycle/logout_manager.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using nlohmann::json;
using tessaryn::PushNotificationParser;
using Events = std::vector<std::string>;

json payload(json data) {
  return json{{"aps", json{{"data", std::move(data)}}}};
}

class PushPayloadTest : public lifecycle_test::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    enrolToken_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        tessaryn::NotificationName::EnrollDeviceNotification,
        [this](const tessaryn::platform::Notification&) { fakes->record("EnrollDeviceNotification"); });
  }
  void TearDown() override {
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(enrolToken_);
    LifecycleFixture::TearDown();
  }

  // The stored case row of a case whose details have arrived.
  void storeCase(const std::string& serialNumber) {
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({serialNumber, "2.5.4", "VX-1", true, false});
    ASSERT_TRUE(row);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
  }
  void receive(const json& data) {
    clearLog();
    PushNotificationParser::shared().validateResponse(data);
  }
  std::size_t receivedLines() { return logged("Receive push notification: "); }

 private:
  tessaryn::platform::NotificationCenter::Token enrolToken_ = 0;
};

TEST_F(PushPayloadTest, EachTypeStartsItsActionAndIsLogged) {
  storeCase("SN-1");
  connect("SN-1");
  struct Case {
    json data;
    Events events;
  };
  const Case cases[] = {
      {{{"type", "LiveFeed"}, {"message", {{"time", 30000}}}}, {"sensorLiveFeed 30000"}},
      {{{"type", "DeviceLocationLiveFeed"}, {"message", {{"time", 5000}}}},
       {"locationLiveFeed 5000"}},
      {{{"type", "Settings_Bulk_Notification"}}, {"getDeviceSettings without completion"}},
      {{{"type", "Device_Enrolled"}, {"serialNumber", "SN-1"}}, {"EnrollDeviceNotification"}},
      {{{"type", "Unenroll_Device"}}, {"unEnrollDevice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    fakes->clear();
    receive(payload(c.data));
    // What the action started right away (a confirmed unenrolment goes on later, on its own).
    const auto events = fakes->events();
    ASSERT_GE(events.size(), c.events.size());
    EXPECT_EQ(Events(events.begin(), events.begin() + c.events.size()), c.events);
    EXPECT_EQ(receivedLines(), 1u);
    drainMain();
  }
  // The enrolment confirmed the case; the unenrolment after it forgot that.
  EXPECT_FALSE(PushNotificationParser::shared().isValid());
  // The unenrolment the server confirmed (last case) goes on to stop the cloud sync.
  ASSERT_TRUE(waitUntil([this] { return fakes->count("stopCRRObservers") == 1; }));
  drainMain();
}

TEST_F(PushPayloadTest, PayloadsOfTheWrongShapeStartNothingButAreLogged) {
  storeCase("SN-1");
  connect("SN-1");
  const json cases[] = {
      json::object(),
      json::array({1, 2}),
      json{{"aps", "text"}},
      json{{"aps", json{{"alert", "hello"}}}},
      json{{"aps", json{{"data", json::array()}}}},
      payload({{"serialNumber", "SN-1"}}),
      payload({{"type", 7}}),
      payload({{"type", "LiveFeed"}}),
      payload({{"type", "LiveFeed"}, {"message", "30000"}}),
      payload({{"type", "LiveFeed"}, {"message", {{"time", "30000"}}}}),
      payload({{"type", "LiveFeed"}, {"message", {{"time", 30000.5}}}}),
      payload({{"type", "LiveFeed"}, {"message", {{"time", 18446744073709551615ull}}}}),
      payload({{"type", "DeviceLocationLiveFeed"}, {"message", {{"duration", 5000}}}}),
      payload({{"type", "Unenroll_Device"}, {"serialNumber", "SN-2"}}),
      payload({{"type", "Unenroll_Device"}, {"serialNumber", 1}}),
      payload({{"type", "Device_Enrolled"}, {"serialNumber", json::array({"SN-1"})}}),
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    fakes->clear();
    receive(data);
    const auto events = fakes->events();
    // Only the enrolment notice is posted whatever the serial number.
    EXPECT_TRUE(events.empty() || events == Events{"EnrollDeviceNotification"});
    EXPECT_EQ(receivedLines(), 1u);
  }
  EXPECT_FALSE(PushNotificationParser::shared().isValid());
}

TEST_F(PushPayloadTest, UnknownTypesAreDroppedWithoutALogLine) {
  for (const char* type : {"device_enrolled", "LIVEFEED", "Settings_Bulk_Notification ", ""}) {
    receive(payload({{"type", type}}));
    EXPECT_EQ(receivedLines(), 0u) << type;
  }
  EXPECT_TRUE(fakes->events().empty());
}

TEST_F(PushPayloadTest, UnenrolmentWithoutASerialNumberIsActedOn) {
  // The server's payload names no case, whether a case is known or not.
  receive(payload({{"type", "Unenroll_Device"}}));
  ASSERT_TRUE(waitUntil([this] { return fakes->count("stopCRRObservers") == 1; }));
  drainMain();
  EXPECT_EQ(fakes->count("unEnrollDevice"), 1u);
  EXPECT_EQ(logged("Unenrol push ignored"), 0u);

  storeCase("SN-1");
  connect("SN-1");
  fakes->clear();
  receive(payload({{"type", "Unenroll_Device"}}));
  ASSERT_TRUE(waitUntil([this] { return fakes->count("stopCRRObservers") == 1; }));
  drainMain();
  EXPECT_EQ(fakes->count("unEnrollDevice"), 1u);
}

TEST_F(PushPayloadTest, UnenrolmentNamingAnotherCaseIsRefusedAndSuccessStopsCloudSync) {
  storeCase("SN-1");
  tessaryn::VevezIrodOperations::setVevezIrodRegistered(true);
  // Not connected: the stored case's serial number counts.
  receive(payload({{"type", "Unenroll_Device"}, {"serialNumber", "SN-2"}}));
  EXPECT_EQ(logged("Unenrol push ignored: its serial number does not name the case on this "
                   "phone."),
            1u);
  EXPECT_TRUE(fakes->events().empty());

  receive(payload({{"type", "Unenroll_Device"}, {"serialNumber", "SN-1"}}));
  ASSERT_TRUE(waitUntil([this] { return fakes->count("stopCRRObservers") == 1; }));
  drainMain();
  // The server confirmed: the enrolment and credentials are forgotten.
  EXPECT_EQ(fakes->count("resetStoredAuthToken"), 1u);
  EXPECT_FALSE(tessaryn::VevezIrodOperations::isVevezIrodRegistered());

  // Connected to another case, the stored row of an earlier one does not count.
  connect("SN-3");
  fakes->clear();
  receive(payload({{"type", "Unenroll_Device"}, {"serialNumber", "SN-1"}}));
  EXPECT_TRUE(fakes->events().empty());

  // A refusal by the server leaves the phone enrolled.
  fakes->unenrolError = tessaryn::platform::NSError{"com.tessaryn.webservice", 403, "Forbidden"};
  receive(payload({{"type", "Unenroll_Device"}, {"serialNumber", "SN-3"}}));
  ASSERT_TRUE(waitUntil([this] { return fakes->count("unEnrollDevice") == 1; }));
  drainMain();
  EXPECT_EQ(fakes->events(), Events{"unEnrollDevice"});
}

TEST_F(PushPayloadTest, EachEnrolmentPushCarriesItsOwnVerdictForTheStoredCase) {
  std::vector<bool> verdicts;
  const auto token = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::EnrollDeviceNotification, [&](const tessaryn::platform::Notification& note) {
        const bool* verdict = note.objectAs<bool>();
        verdicts.push_back(verdict && *verdict);
      });
  receive(payload({{"type", "Device_Enrolled"}, {"serialNumber", "SN-1"}}));  // no stored row
  EXPECT_FALSE(PushNotificationParser::shared().isValid());
  storeCase("SN-1");
  receive(payload({{"type", "Device_Enrolled"}, {"serialNumber", "SN-9"}}));
  EXPECT_FALSE(PushNotificationParser::shared().isValid());
  receive(payload({{"type", "Device_Enrolled"}, {"serialNumber", "SN-1"}}));
  EXPECT_TRUE(PushNotificationParser::shared().isValid());
  // A later push for another case is not confirmed by the earlier one.
  receive(payload({{"type", "Device_Enrolled"}, {"serialNumber", "SN-9"}}));
  EXPECT_FALSE(PushNotificationParser::shared().isValid());
  EXPECT_EQ(verdicts, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(fakes->count("EnrollDeviceNotification"), 4u);

  // Disconnection forgets a confirmation.
  receive(payload({{"type", "Device_Enrolled"}, {"serialNumber", "SN-1"}}));
  ASSERT_TRUE(PushNotificationParser::shared().isValid());
  tessaryn::LogoutManager::caseDisconnected();
  drainMain();
  EXPECT_FALSE(PushNotificationParser::shared().isValid());
  tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(PushPayloadTest, ActionsWithoutTheirOwnerSaySo) {
  storeCase("SN-1");
  tessaryn::LifecycleServices::install({});
  receive(payload({{"type", "LiveFeed"}, {"message", {{"time", 1000}}}}));
  EXPECT_EQ(logged("Sensor live feed push: LiveFeedFactory is not available in this build"), 1u);
  receive(payload({{"type", "Unenroll_Device"}, {"serialNumber", "SN-1"}}));
  EXPECT_EQ(logged("Unenrol push: RegistrationService is not available in this build"), 1u);
  receive(payload({{"type", "Settings_Bulk_Notification"}}));
  EXPECT_EQ(logged("Device settings push: DeviceSettingService is not available in this build"),
            1u);
}

TEST_F(PushPayloadTest, TextThatIsNotUtf8IsLoggedNotThrown) {
  receive(payload({{"type", "Device_Enrolled"}, {"serialNumber", std::string("SN\xff\xfe")}}));
  EXPECT_EQ(receivedLines(), 1u);
}

}  // namespace
