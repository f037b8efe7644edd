// The battery and location reports against tessaryn-org-sim over loopback HTTPS: the levels
// reported at set-up, each later change of the phone's level and each battery status of the
// case, an unknown phone level skipped, one registration however often the step runs, the
// hourly position through the location observers, and nothing after the stop.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/web_service_fixture.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/offline/location_observers.h"
#include "tessaryn/offline/tessaryn_notification_observer.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/webservice/device_calls.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using namespace tessaryn;

constexpr const char* kPhonePath = "rest/hostDevice/updateBatteryStatus/";
constexpr const char* kCasePath = "rest/baseCase/updateBatteryStatus/";
constexpr const char* kLocationPath = "rest/device/updateDeviceLocation";

// The location subsystem's observers as a test drives them.
class FakeLocationObservers final : public LocationObservers {
 public:
  void registerForNotification(std::string identifier, tessaryn::platform::TimeInterval interval,
                               Handler handler) override {
    std::lock_guard lock(mutex_);
    intervals_[identifier] = interval;
    handlers_[identifier] = std::move(handler);
  }
  void deRegisterForNotification(const std::string& identifier) override {
    std::lock_guard lock(mutex_);
    handlers_.erase(identifier);
  }
  std::optional<Coordinate> currentLocation() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void setCurrent(std::optional<Coordinate> current) {
    std::lock_guard lock(mutex_);
    current_ = current;
  }
  // Hands a position to every registered observer, as the hourly sampler would.
  void deliver(double latitude, double longitude) {
    std::map<std::string, Handler> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& [identifier, handler] : handlers) handler(latitude, longitude);
  }
  std::size_t registered() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
  }
  std::optional<tessaryn::platform::TimeInterval> interval(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    const auto it = intervals_.find(identifier);
    if (it == intervals_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, tessaryn::platform::TimeInterval> intervals_;
  std::optional<Coordinate> current_;
};

class ServerReportsE2E : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    simulator_ = std::make_unique<org_sim::OrgSimulator>();
    simulator_->start();
    simulator_->ca().write(home() / "ca", false);
    WebServiceSettings::setServerUrl(simulator_->baseUrl());
    WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
    simulator_->enrol(kSerial, "client-7", "secret-7", "key-7");
    const auto [access, refresh] = simulator_->issueTokens(kSerial);
    store().setRow(AuthTokenRow{"client-7", "secret-7", "key-7", access, refresh});
    useCaseBattery("80");
    auto& device = tessaryn::platform::Device::current();
    device.setBatteryMonitoringEnabled(true);
    device.setBatteryLevel(0.57F);
  }

  void TearDown() override {
    TessarynNotificationObserver::stopBatteryStatusObserver();
    TessarynNotificationObserver::stopLocationUpdateObserver();
    setLocationObservers(nullptr);
    drainMain();
    HttpClient::shared().cancelAllAndWait();
    simulator_->stop();
    setConnectedVevezIrodSource({});
    tessaryn::platform::Device::current().reset();
    WebServiceFixture::TearDown();
  }

  void useCaseBattery(std::string text) {
    auto details = std::make_shared<VevezIrodDetails>(std::move(text), "2.5.4", kSerial, "VX-1",
                                                      true, false, "MB-1", 1001, 4);
    setConnectedVevezIrodSource([details] { return details; });
  }

  // The requests of a path prefix received so far, as their last path segment.
  std::vector<std::string> reported(const std::string& prefix) {
    std::vector<std::string> values;
    for (const auto& request : simulator_->requests()) {
      if (request.path.starts_with(prefix)) values.push_back(request.path.substr(prefix.size()));
    }
    return values;
  }

  // Waits until `count` requests of the path prefix have arrived.
  bool arrived(const std::string& prefix, std::size_t count) {
    return waitUntil([&] { return reported(prefix).size() >= count; });
  }

  // A case battery status as the case sends it.
  static void caseSends(std::uint8_t percentage) {
    BatteryStatusNotificationHandler::parseData(Bytes{percentage, 0, 0, 0, 0, 0, 0});
  }

  std::unique_ptr<org_sim::OrgSimulator> simulator_;
};

TEST_F(ServerReportsE2E, BothLevelsAreReportedAtSetUpThenEveryChangeOnceHoweverOftenTheStepRan) {
  runOnMain([] {
    TessarynNotificationObserver::setupBatteryStatusObserver();
    TessarynNotificationObserver::setupBatteryStatusObserver();  // the network came back
  });
  ASSERT_TRUE(arrived(kPhonePath, 2) && arrived(kCasePath, 2));

  tessaryn::platform::Device::current().setBatteryLevel(0.42F);
  // Two notifications of the case, each a moment after the last delivery.
  advance(0.5);
  runOnMain([] { caseSends(80); });
  advance(0.5);
  runOnMain([] { caseSends(79); });
  ASSERT_TRUE(arrived(kPhonePath, 3) && arrived(kCasePath, 4))
      << testing::PrintToString(reported(kPhonePath)) << testing::PrintToString(reported(kCasePath));
  // A sentinel: once it is in, a second report of the change would have been too.
  tessaryn::platform::Device::current().setBatteryLevel(1.0F);
  ASSERT_TRUE(arrived(kPhonePath, 4));
  auto phone = reported(kPhonePath);
  std::sort(phone.begin(), phone.end());
  EXPECT_EQ(phone, (std::vector<std::string>{"100", "42", "57", "57"}));
  auto caseLevels = reported(kCasePath);
  std::sort(caseLevels.begin(), caseLevels.end());
  EXPECT_EQ(caseLevels, (std::vector<std::string>{"79", "80", "80", "80"}));

  // After the stop neither battery causes a request.
  runOnMain([] { TessarynNotificationObserver::stopBatteryStatusObserver(); });
  tessaryn::platform::Device::current().setBatteryLevel(0.10F);
  advance(0.5);
  runOnMain([] { caseSends(5); });
  drainMain();
  UpdateBatteryStatusService::updateHostDeviceBattery(99);  // sentinel
  ASSERT_TRUE(arrived(kPhonePath, 5));
  EXPECT_EQ(reported(kPhonePath).size(), 5u);
  EXPECT_EQ(reported(kCasePath).size(), 4u);
}

TEST_F(ServerReportsE2E, AnUnknownPhoneLevelAndACaseStatusThatIsNoPlainNumberAreNotReported) {
  tessaryn::platform::Device::current().setBatteryLevel(std::nullopt);  // the platform reads -1
  useCaseBattery("80%");
  runOnMain([] { TessarynNotificationObserver::setupBatteryStatusObserver(); });
  EXPECT_EQ(log().linesWith("The phone's battery level is not known; not reported.").size(), 1u);
  UpdateBatteryStatusService::updateBaseCaseBattery(12);  // sentinel
  ASSERT_TRUE(arrived(kCasePath, 1));
  EXPECT_TRUE(reported(kPhonePath).empty());
  EXPECT_EQ(reported(kCasePath), (std::vector<std::string>{"12"}));
}

TEST(ServerReports, TheCaseStatusTextReadsAsAPercentageOnlyWhenItIsAPlainInteger) {
  const std::map<std::string, std::optional<std::int64_t>> cases = {
      {"80", 80}, {"0", 0}, {"+7", 7}, {"-5", -5}, {"007", 7},
      {"80%", std::nullopt}, {"", std::nullopt}, {" 80", std::nullopt}, {"8.0", std::nullopt},
      {"-", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TessarynNotificationObserver::batteryPercentage(text), expected) << '"' << text << '"';
  }
}

TEST_F(ServerReportsE2E, TheKnownPositionGoesAtOnceThenEachHourlySampleUntilTheStop) {
  auto location = std::make_shared<FakeLocationObservers>();
  location->setCurrent(Coordinate{52.52, 13.405});
  setLocationObservers(location);
  runOnMain([] { TessarynNotificationObserver::setupLocationUpdateObserver(); });
  ASSERT_TRUE(arrived(kLocationPath, 1));
  EXPECT_EQ(location->interval("TessarynVevezIrodLocationUpdateObserver"), 3600.0);
  EXPECT_EQ(nlohmann::json::parse(simulator_->requestsFor(kLocationPath)[0].body),
            (nlohmann::json{{"latitude", 52.52}, {"longitude", 13.405}}));

  runOnMain([&] { location->deliver(48.1374, 11.5755); });
  ASSERT_TRUE(arrived(kLocationPath, 2));

  runOnMain([] { TessarynNotificationObserver::stopLocationUpdateObserver(); });
  EXPECT_EQ(location->registered(), 0u);

  // Without a known position the set-up reports nothing until the first sample.
  location->setCurrent(std::nullopt);
  runOnMain([] { TessarynNotificationObserver::setupLocationUpdateObserver(); });
  EXPECT_EQ(location->registered(), 1u);
  LocationUpdateWebService::updateLocation(1.0, 2.0);  // sentinel
  ASSERT_TRUE(arrived(kLocationPath, 3));
  EXPECT_EQ(simulator_->requestsFor(kLocationPath).size(), 3u);
}

}  // namespace
