// Reachability: the status judged from the host's interfaces, the monitor's announcements
// (set status, re-read interfaces, the netlink watch), and the web-service watcher that restarts
// the post-connect steps when the network comes back, skipping distance and clean-up.
#include "tessaryn/platform/reachability.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/lifecycle/logout_manager.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_reachability.h"

namespace {

using tessaryn::platform::NetworkInterface;
using tessaryn::platform::NetworkStatus;
using tessaryn::platform::Reachability;
using tessaryn::TessarynReachability;
using Kind = NetworkInterface::Kind;
using Steps = std::vector<std::string>;

NetworkInterface usable(std::string name, Kind kind) {
  return {std::move(name), kind, true, true, false, true};
}

TEST(NetworkInterfaces, StatusFollowsTheBestUsableInterface) {
  auto down = usable("wlan0", Kind::wireless);
  down.isUp = false;
  auto noCarrier = usable("eth0", Kind::wired);
  noCarrier.isRunning = false;
  auto noAddress = usable("eth1", Kind::wired);
  noAddress.hasRoutableAddress = false;
  NetworkInterface loopback{"lo", Kind::other, true, true, true, true};
  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    NetworkStatus status;
  };
  const Case cases[] = {
      {"nothing", {}, NetworkStatus::notReachable},
      {"loopback only", {loopback}, NetworkStatus::notReachable},
      {"wireless", {usable("wlan0", Kind::wireless)}, NetworkStatus::reachableViaWiFi},
      {"wired counts as Wi-Fi", {usable("eth0", Kind::wired)}, NetworkStatus::reachableViaWiFi},
      {"mobile broadband",
       {usable("wwan0", Kind::mobileBroadband)},
       NetworkStatus::reachableViaWWAN},
      {"Wi-Fi wins over cellular",
       {usable("wwan0", Kind::mobileBroadband), usable("wlan0", Kind::wireless)},
       NetworkStatus::reachableViaWiFi},
      {"down, no carrier or no address do not count",
       {down, noCarrier, noAddress, usable("wwan0", Kind::mobileBroadband)},
       NetworkStatus::reachableViaWWAN},
      {"other kinds (tunnels) do not count",
       {usable("tun0", Kind::other)},
       NetworkStatus::notReachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessaryn::platform::statusOf(c.interfaces), c.status) << c.name;
  }
  EXPECT_EQ(tessaryn::platform::description(NetworkStatus::notReachable), "No Connection");
  EXPECT_EQ(tessaryn::platform::description(NetworkStatus::reachableViaWiFi), "WiFi");
  EXPECT_EQ(tessaryn::platform::description(NetworkStatus::reachableViaWWAN), "Cellular");
}

TEST(NetworkInterfaces, TheHostsLoopbackIsSeenAndIgnored) {
  const auto interfaces = tessaryn::platform::hostNetworkInterfaces();
  const auto lo = std::ranges::find(interfaces, std::string("lo"), &NetworkInterface::name);
  if (lo == interfaces.end()) GTEST_SKIP() << "no loopback interface on this host";
  EXPECT_TRUE(lo->isLoopback);
}

TEST(TessarynReachabilityHost, HostNameOfTheBaseAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://ws.example.com/tessaryn-web-sensor/", "ws.example.com"},
      {"https://user:secret@ws.example.com:8443/path?q=1", "ws.example.com"},
      {"http://[2001:db8::1]:8080/", "2001:db8::1"},
      {"http://10.0.0.7", "10.0.0.7"},
      {"ws.example.com/tessaryn-web-sensor/", std::nullopt},  // no scheme
      {"http:///path", std::nullopt},                         // empty host
      {"mailto:someone@example.com", std::nullopt},           // no authority
      {"", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const auto& [url, host] : cases) {
    EXPECT_EQ(TessarynReachability::hostName(url), host) << url;
  }
}

// A list of interfaces a test changes at will.
class FakeInterfaces {
 public:
  void set(std::vector<NetworkInterface> interfaces) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(interfaces);
  }
  Reachability::InterfaceSource source() {
    return [this] {
      std::lock_guard lock(mutex_);
      return interfaces_;
    };
  }

 private:
  std::mutex mutex_;
  std::vector<NetworkInterface> interfaces_;
};

class ReachabilityMonitorTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    token_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        tessaryn::platform::ReachabilityChangedNotification, [this](const tessaryn::platform::Notification& n) {
          std::lock_guard lock(mutex_);
          auto object = n.objectAs<Reachability*>();
          announced_.push_back(object ? (*object)->currentReachabilityStatus()
                                      : NetworkStatus::notReachable);
          onMain_ = onMain_ && tessaryn::platform::RunLoop::isMainThread();
        });
  }
  void TearDown() override {
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token_);
    MainLoopFixture::TearDown();
  }
  std::vector<NetworkStatus> announced() {
    drainMain();
    std::lock_guard lock(mutex_);
    return announced_;
  }
  bool announcedOnMain() {
    std::lock_guard lock(mutex_);
    return onMain_;
  }

  FakeInterfaces interfaces;

 private:
  std::mutex mutex_;
  std::vector<NetworkStatus> announced_;
  bool onMain_ = true;
  tessaryn::platform::NotificationCenter::Token token_ = 0;
};

TEST_F(ReachabilityMonitorTest, ASetStatusIsAnnouncedOnceOnMain) {
  auto monitor = Reachability::forHostName("ws.example.com", interfaces.source());
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->currentReachabilityStatus(), NetworkStatus::notReachable);

  monitor->setStatusOverride(NetworkStatus::reachableViaWiFi);
  monitor->setStatusOverride(NetworkStatus::reachableViaWiFi);  // no change, no announcement
  EXPECT_EQ(monitor->currentReachabilityStatus(), NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(announced(), std::vector<NetworkStatus>{NetworkStatus::reachableViaWiFi});

  // A set status hides what the interfaces say until it is taken back.
  interfaces.set({usable("wwan0", Kind::mobileBroadband)});
  monitor->refresh();
  EXPECT_EQ(announced().size(), 1u);
  monitor->setStatusOverride(std::nullopt);
  EXPECT_EQ(announced(), (std::vector<NetworkStatus>{NetworkStatus::reachableViaWiFi,
                                                     NetworkStatus::reachableViaWWAN}));
  EXPECT_TRUE(announcedOnMain());
  EXPECT_FALSE(Reachability::forHostName("", interfaces.source()));
}

TEST_F(ReachabilityMonitorTest, InterfaceChangesAreAnnouncedWhenTheStatusChanges) {
  auto monitor = Reachability::forInternetConnection(interfaces.source());
  // The interfaces are read on the main loop when it gets to the refresh.
  interfaces.set({usable("eth0", Kind::wired)});
  monitor->refresh();
  drainMain();
  interfaces.set({usable("eth0", Kind::wired), usable("wlan0", Kind::wireless)});
  monitor->refresh();  // still Wi-Fi: nothing to announce
  drainMain();
  interfaces.set({});
  monitor->refresh();
  EXPECT_EQ(announced(), (std::vector<NetworkStatus>{NetworkStatus::reachableViaWiFi,
                                                     NetworkStatus::notReachable}));
}

TEST_F(ReachabilityMonitorTest, TheHostIsWatchedThroughNetlink) {
  auto monitor = Reachability::forInternetConnection();
  ASSERT_TRUE(monitor->startNotifier()) << "a NETLINK_ROUTE socket could not be bound";
  EXPECT_TRUE(monitor->isNotifierRunning());
  EXPECT_TRUE(monitor->startNotifier());
  drainMain();
  monitor->stopNotifier();
  EXPECT_FALSE(monitor->isNotifierRunning());
  // A watched monitor destroyed while its watch is armed leaves nothing behind on the loop.
  auto other = Reachability::forInternetConnection();
  ASSERT_TRUE(other->startNotifier());
  drainMain();
  other.reset();
  drainMain();
}

// The web-service watcher inside a session of fake owners.
class NetworkReturnTest : public lifecycle_test::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    relay_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        tessaryn::NotificationName::NetworkReachabilityChanged,
        [this](const tessaryn::platform::Notification& n) {
          std::lock_guard lock(mutex_);
          auto object = n.objectAs<Reachability*>();
          relayed_.push_back(object ? *object : nullptr);
        });
    watcher_.emplace(std::string("http://ws.example.com/tessaryn-web-sensor/"),
                     interfaces_.source());
    ASSERT_TRUE(watcher_->reachability());
  }
  void TearDown() override {
    drainMain();
    watcher_.reset();
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(relay_);
    LifecycleFixture::TearDown();
  }

  // Sets the network's status and waits until the steps it restarted are done.
  void networkBecomes(NetworkStatus status) {
    watcher_->reachability()->setStatusOverride(status);
    waitForQueueToFinish();
  }
  // Sets the network's status and returns at once.
  void setNetwork(NetworkStatus status) { watcher_->reachability()->setStatusOverride(status); }
  std::vector<Reachability*> relayed() {
    std::lock_guard lock(mutex_);
    return relayed_;
  }
  Reachability* monitor() { return watcher_->reachability().get(); }

 private:
  FakeInterfaces interfaces_;
  std::optional<TessarynReachability> watcher_;
  std::mutex mutex_;
  std::vector<Reachability*> relayed_;
  tessaryn::platform::NotificationCenter::Token relay_ = 0;
};

const Steps kAfterRegistration = {
    "registrationProcess",     "downloadMQTTCertificate", "getDeviceSettings",
    "configurableRateRecords", "issueReporting",          "standartDailySync",
    "updateBatteryStatus",     "updateLocation",          "syncOfflineDatabase"};

TEST_F(NetworkReturnTest, CoreAppRestartsFromRegistrationWithoutDistanceOrCleanUp) {
  setCoreApp(true);
  runSession();
  fakes->clear();
  clearLog();

  networkBecomes(NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(stepsRun(), kAfterRegistration);
  const auto lines = linesTagged("PR");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Network reachability changed to: WiFi");
  EXPECT_EQ(lines[1],
            "Network reachability changed, post connection queue restarted from Registration "
            "process.");
  EXPECT_EQ(logged("Steps skipped : [calculateDistanceTravel, historicalDataCleanup]"), 1u);
  EXPECT_EQ(relayed(), std::vector<Reachability*>{monitor()});

  // Wi-Fi to cellular is a change with the network still there: restarted again.
  fakes->clear();
  networkBecomes(NetworkStatus::reachableViaWWAN);
  EXPECT_EQ(stepsRun(), kAfterRegistration);

  // Cellular to none: logged and relayed, nothing restarted.
  fakes->clear();
  networkBecomes(NetworkStatus::notReachable);
  EXPECT_TRUE(fakes->events().empty());
  EXPECT_EQ(linesTagged("PR").back(), "Network reachability changed to: No Connection");
  EXPECT_EQ(relayed().size(), 3u);
}

// The network returns while the settings request of the run is out: the restart runs the steps
// again from the registration step, and the late settings answer of the replaced run neither
// starts the registration a second time nor stands in for the new run's settings.
TEST_F(NetworkReturnTest, AReturnDuringARunRunsEachStepOnce) {
  setCoreApp(true);
  fakes->holdServerAnswers();
  runOnMain([] {
    tessaryn::PostConnectManager::shared().startPostConnectQueue();
    tessaryn::PostConnectManager::shared().processQueue();
  });
  for (const char* step : {"registrationProcess", "downloadMQTTCertificate"}) {
    ASSERT_TRUE(waitUntil([&] { return fakes->heldCount(step) == 1; })) << step;
    ASSERT_TRUE(fakes->releaseHeld(step));
  }
  ASSERT_TRUE(waitUntil([this] { return fakes->heldCount("getDeviceSettings") == 1; }));
  fakes->clear();

  setNetwork(NetworkStatus::reachableViaWiFi);
  ASSERT_TRUE(waitUntil([this] { return fakes->heldCount("registrationProcess") == 1; }));
  ASSERT_TRUE(fakes->releaseHeld("getDeviceSettings"));  // the replaced run's answer
  ASSERT_TRUE(waitUntil([this] { return logged("Step getDeviceSettings was not running") == 1; }));
  drainMain();
  EXPECT_EQ(stepsRun(), Steps{"registrationProcess"});

  for (const char* step : {"registrationProcess", "downloadMQTTCertificate", "getDeviceSettings"}) {
    ASSERT_TRUE(waitUntil([&] { return fakes->heldCount(step) == 1; })) << step;
    ASSERT_TRUE(fakes->releaseHeld(step));
  }
  waitForQueueToFinish();
  EXPECT_EQ(stepsRun(), kAfterRegistration);
}

TEST_F(NetworkReturnTest, OtherAppsRestartFromSettings) {
  setCoreApp(false);
  setSafeDriver(true);
  runSession();
  fakes->clear();
  networkBecomes(NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(stepsRun(), (Steps{"getDeviceSettings", "configurableRateRecords", "issueReporting",
                               "standartDailySync", "updateBatteryStatus", "updateLocation",
                               "syncOfflineDatabase", "startSafeDriverJourney"}));
  EXPECT_EQ(linesTagged("PR").back(),
            "Network reachability changed, post connection queue restarted from Get settings.");
}

TEST_F(NetworkReturnTest, BeforeTheFirstSessionNothingRestarts) {
  setCoreApp(true);
  networkBecomes(NetworkStatus::reachableViaWiFi);
  EXPECT_TRUE(fakes->events().empty());
  EXPECT_EQ(relayed().size(), 1u);
}

TEST_F(NetworkReturnTest, AfterADisconnectionTheKeptQueueRestarts) {
  setCoreApp(true);
  runSession();
  runOnMain([] { tessaryn::LogoutManager::caseDisconnected(); });
  fakes->clear();
  networkBecomes(NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(stepsRun(), kAfterRegistration);
}

TEST_F(NetworkReturnTest, StepsThatFinishAtOnceDoNotRunDistanceOrCleanUpAgain) {
  // Without owners every restarted step finishes inside the restart itself; the skip must
  // already be in place by then.
  tessaryn::LifecycleServices::install({});
  setCoreApp(false);
  runSession();
  clearLog();
  networkBecomes(NetworkStatus::reachableViaWiFi);
  EXPECT_EQ(logged("Post-connect step getDeviceSettings:"), 1u);
  EXPECT_EQ(logged("Post-connect step syncOfflineDatabase:"), 1u);
  EXPECT_EQ(logged("Post-connect step calculateDistanceTravel:"), 0u);
  EXPECT_EQ(logged("Post-connect step historicalDataCleanup:"), 0u);
}

TEST(TessarynReachabilityWithoutHost, NoAddressOrNoHostMeansNoMonitorAndStatusNone) {
  FakeInterfaces interfaces;
  for (const auto& address : {std::optional<std::string>(), std::optional<std::string>("not a url"),
                              std::optional<std::string>("")}) {
    SCOPED_TRACE(address.value_or("(no address)"));
    TessarynReachability watcher(address, interfaces.source());
    EXPECT_FALSE(watcher.reachability());
    EXPECT_EQ(watcher.reachabilityStatus(), NetworkStatus::notReachable);
  }
}

}  // namespace
