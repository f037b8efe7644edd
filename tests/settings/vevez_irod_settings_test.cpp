// The default sensor settings: the property list read whole or not at all, the derived values,
// and the push to the case (three polling rates, then the two shock conditions from the hub's
// operation limits or the defaults), checked byte for byte at the request path.
#include "tessaryn/link/requester_access.h"
#include "tessaryn/sensors/vevez_irod_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "database/database_fixture.h"
#include "tessaryn/platform/notification_center.h"
#include "settings/settings_document.h"
#include "support/scripted_requester.h"
#include "support/temp_home.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using tessaryn::Bytes;
using tessaryn::OPCode;
using tessaryn::TessarynDefaultSettings;
using tessaryn::VevezIrodSettings;

// Equality covers only opcode and payload, so comparing two vectors of frames checks the number of
// requests, their order and their bytes, but not the message type.
struct Frame {
  std::uint16_t opCode;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> framesOf(const test_support::ScriptedRequester& requester) {
  std::vector<Frame> frames;
  for (const auto& message : requester.sent) {
    // A message without a payload is recorded with empty bytes, so these tests can't tell a
    // missing payload from an empty one.
    frames.push_back({tessaryn::rawValue(message->opCode), message->data().value_or(Bytes{})});
  }
  return frames;
}

// A property list with every key; `leaveOut` drops one key.
std::string plist(const std::string& leaveOut = {}, const char* userEnable = "true") {
  // The key goes together with its value, so the XML stays well formed. The name is dropped
  // wherever it occurs: "magnitude" disappears from both shock dictionaries, and "sensor" takes
  // its whole dictionary with it. The empty default matches no key.
  const auto entry = [&](const std::string& key, const std::string& value) {
    return key == leaveOut ? std::string() : "<key>" + key + "</key>" + value;
  };
  // `enable` is an element name, not text: "true" yields <true/>, while "integer" yields
  // <integer/>, which is how a test puts a value of the wrong type there.
  const auto shock = [&](const char* enable, const char* magnitude) {
    return "<dict>" + entry("enable", std::string("<") + enable + "/>") +
           entry("magnitude", std::string("<real>") + magnitude + "</real>") +
           entry("freeFallTime", "<integer>300</integer>") + "</dict>";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" +
         entry("sensor", "<dict>" + entry("acceleration", "<integer>250</integer>") +
                             entry("environment", "<integer>2000</integer>") +
                             entry("imu", "<integer>1500</integer>") +
                             entry("userDefinedShockEvent", shock(userEnable, "1500")) +
                             entry("tessarynDefinedShockEvent", shock("false", "2500.5")) +
                             "</dict>") +
         entry("distanceTravelled", "<dict>" + entry("timeInterval", "<integer>500</integer>") +
                                        entry("minDistance", "<integer>25</integer>") + "</dict>") +
         "</dict></plist>";
}

TEST(TessarynDefaultSettings, FallbacksGiveTheBuiltInValues) {
  const auto settings = tessaryn::RequesterAccess::make<VevezIrodSettings>(
      TessarynDefaultSettings::load(std::nullopt),
      std::make_shared<test_support::ScriptedRequester>());
  // The stored defaults are integers a thousand times larger than these rates: the incomplete file
  // further down falls back to an acceleration of 100 and a time interval of 30000, which read
  // here as 0.1 and 30.0.
  EXPECT_EQ(settings.accelerometerDefaultRate(), 0.1f);
  EXPECT_EQ(settings.environmentalDefaultRate(), 1.0f);
  EXPECT_EQ(settings.imuDefaultRate(), 0.1f);
  EXPECT_EQ(settings.userDefinedDefaultMagnitude(), 1.2f);
  EXPECT_EQ(settings.tessarynDefinedDefaultMagnitude(), 20.0f);
  EXPECT_EQ(settings.distanceTravelledTimeInterval(), 30.0);
  EXPECT_EQ(settings.distanceTravelledMinDistance(), 12.0);
}

TEST(TessarynDefaultSettings, AResourceCountsOnlyWhenEveryKeyIsThere) {
  const auto full = TessarynDefaultSettings::fromPropertyList(plist());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sensor.acceleration, 250);
  EXPECT_EQ(full->sensor.tessarynDefinedShockEvent.magnitude, 2500.5f);
  EXPECT_FALSE(full->sensor.tessarynDefinedShockEvent.enable);
  EXPECT_EQ(full->sensor.userDefinedShockEvent.freeFallTime, 300);
  EXPECT_EQ(full->distanceTravelled.minDistance, 25);

  // The keys sit at different depths: a whole top-level dictionary, a member of each top-level
  // dictionary, and one inside the shock dictionaries. A gap at any of these levels must reject
  // the complete list.
  for (const char* key : {"minDistance", "imu", "magnitude", "sensor"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(TessarynDefaultSettings::fromPropertyList(plist(key)));
  }
  // An integer where a Boolean is expected, and bytes that are no property list.
  EXPECT_FALSE(TessarynDefaultSettings::fromPropertyList(plist({}, "integer")));
  EXPECT_FALSE(TessarynDefaultSettings::fromPropertyList("not a property list"));

  test_support::TempHome home;
  const auto file = home.path() / "TessarynSettings.plist";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // load() opens the file.
  std::ofstream(file) << plist("minDistance");
  const auto loaded = TessarynDefaultSettings::load(file.string());
  // The file does hold 250 and 500 for these two keys. Getting 100 and 30000 shows that one
  // missing key discards the values that are present as well, instead of mixing them with the
  // fallbacks.
  EXPECT_EQ(loaded.sensor.acceleration, 100);
  EXPECT_EQ(loaded.distanceTravelled.timeInterval, 30000);
}

class SensorSettingsPush : public database_test::DatabaseFixture {
 protected:
  // The settings hub is shared by the whole process, so it is reset on both sides of a test;
  // otherwise a document pushed by one test could decide the limits another one sends. The resets
  // run inside the base fixture's lifetime.
  void SetUp() override {
    DatabaseFixture::SetUp();
    tessaryn::TessarynSettingsAccess::resetForTesting();
  }
  void TearDown() override {
    tessaryn::TessarynSettingsAccess::resetForTesting();
    DatabaseFixture::TearDown();
  }

  std::shared_ptr<test_support::ScriptedRequester> requester_ =
      std::make_shared<test_support::ScriptedRequester>();
};

TEST_F(SensorSettingsPush, WithoutServerSettingsTheDefaultsGoOutInOrder) {
  auto settings =
      tessaryn::RequesterAccess::make<VevezIrodSettings>(TessarynDefaultSettings{}, requester_);
  int finished = 0;
  settings.startSensorNotifications([&] { ++finished; });
  // All five requests are out before any answer arrives. The rates are tenths: 0.1 gives 01 00 and
  // 1.0 gives 0A 00. In the shock frames, 01 enables, then comes the float, low byte first (1.2f
  // is 0x3F99999A, 20.0f is 0x41A00000), then a zero free-fall time.
  const std::vector<Frame> expected = {
      {0x0303, {0x01, 0x00}},
      {0x0313, {0x0A, 0x00}},
      {0x0410, {0x01, 0x00}},
      {0x0331, {0x01, 0x9A, 0x99, 0x99, 0x3F, 0x00, 0x00}},
      {0x0333, {0x01, 0x00, 0x00, 0xA0, 0x41, 0x00, 0x00}},
  };
  EXPECT_EQ(framesOf(*requester_), expected);

  // A failed rate request only reaches the log; the step ends with the last answer, also when
  // that answer is a time-out.
  requester_->fail(tessaryn::makeNSError(tessaryn::ErrorCode::requestTimeout));
  requester_->reply(std::nullopt);
  requester_->reply(std::nullopt);
  requester_->reply(std::nullopt);
  // Four of the five answers are in at this point, so the completion must still be waiting for the
  // fifth.
  EXPECT_EQ(finished, 0);
  requester_->fail(tessaryn::makeNSError(tessaryn::ErrorCode::requestTimeout));
  EXPECT_EQ(finished, 1);
  drainMain();
  // For the two requests that timed out the expected text stops before the error itself; the three
  // that succeeded must log "nil".
  EXPECT_EQ(logged("Acceleration polling rate set to default with error: "), 1u);
  EXPECT_EQ(logged("Environment polling rate set to default with error: nil"), 1u);
  EXPECT_EQ(logged("IMU polling rate set to default with error: nil"), 1u);
  EXPECT_EQ(logged("User defined magnitude set to default with error: nil"), 1u);
  EXPECT_EQ(logged("Tessaryn defined magnitude set to default with error: "), 1u);
}

// The server's magnitudes go out unscaled, enabled and without free-fall time, whatever the
// resource says; an update sends only the two shock conditions, user-defined first.
TEST_F(SensorSettingsPush, ServerLimitsWinAndAnUpdateResendsTheShockConditions) {
  // Both shock events are disabled here and carry a free-fall time of 300, so any resource value
  // leaking into the frames would show up in the comparison below.
  auto defaults = TessarynDefaultSettings::fromPropertyList(plist({}, "false"));
  ASSERT_TRUE(defaults);
  auto settings = tessaryn::RequesterAccess::make<VevezIrodSettings>(*defaults, requester_);
  auto document = settings_test::fullDocument();
  document["settingMapping"]["operationalLimits"]["adminShockLimits"] = 3.5;
  document["settingMapping"]["operationalLimits"]["tessarynShockLimits"] = 15.0;
  // startSensorNotifications() is not called in this test: the update alone makes the settings
  // object send, so that object has to stay alive until the update has run.
  runOnMain([&] {
    tessaryn::TessarynSettingsAccess::updateDeviceSettings(
        settings_test::decodedDocument(document));
  });
  const std::vector<Frame> expected = {
      {0x0331, tessaryn::shockAlertConditionData(true, 3.5f, 0)},
      {0x0333, tessaryn::shockAlertConditionData(true, 15.0f, 0)},
  };
  EXPECT_EQ(framesOf(*requester_), expected);
  // The expected frames are built with the function the push itself may use, so one is also pinned
  // to literal bytes: 3.5f is 0x40600000, sent as 00 00 60 40.
  EXPECT_EQ(expected[0].payload, (Bytes{0x01, 0x00, 0x00, 0x60, 0x40, 0x00, 0x00}));
}

// Seven bytes: the enable flag, the float's four bytes and the low 16 bits of the free-fall time,
// both low byte first. 300 is 0x012C and gives 2C 01; 65538 keeps only 2; -1 becomes FF FF.
TEST(ShockAlertConditionData, LayoutAndFreeFallTimeBits) {
  EXPECT_EQ(tessaryn::shockAlertConditionData(true, 1.5f, 300),
            (Bytes{0x01, 0x00, 0x00, 0xC0, 0x3F, 0x2C, 0x01}));
  EXPECT_EQ(tessaryn::shockAlertConditionData(false, 0.0f, 65536 + 2),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}));
  EXPECT_EQ(tessaryn::shockAlertConditionData(true, 0.0f, -1),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(PollingRateData, TenthsTruncatedLowByteFirst) {
  EXPECT_EQ(tessaryn::pollingRateData(0.1f), (Bytes{0x01, 0x00}));
  EXPECT_EQ(tessaryn::pollingRateData(0.25f), (Bytes{0x02, 0x00}));
  EXPECT_EQ(tessaryn::pollingRateData(1.5f), (Bytes{0x0F, 0x00}));
  EXPECT_EQ(tessaryn::pollingRateData(6553.5f), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(tessaryn::pollingRateData(6553.6f), (Bytes{0x00, 0x00}));
  EXPECT_EQ(tessaryn::pollingRateData(-0.1f), (Bytes{0xFF, 0xFF}));
  // Infinity and NaN have no integer value to convert, so the result is empty instead of two
  // arbitrary bytes.
  EXPECT_FALSE(tessaryn::pollingRateData(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(tessaryn::pollingRateData(std::numeric_limits<float>::quiet_NaN()));
}

}  // namespace
