// The connection manager over an accessory folder of the test's own, sessions over socket
// pairs, and recording stand-ins for the post-connect steps, the start-up report and the
// teardown: the choice of the case, the session's opening, the case details, disconnections
// (the case's and others'), a case connected in place of one that went away, a link that drops
// and is opened again, and the app resigning and regaining the active state.
#include "tessaryn/lifecycle/connection_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/lifecycle_fakes.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/screen.h"
#include "support/case_link_fakes.h"
#include "support/host_connection.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/core/notification_names.h"

namespace {

namespace fs = std::filesystem;
using entry_test::caseDetails;
using entry_test::RecordingPostConnect;
using entry_test::RecordingTeardown;
using entry_test::ScopedSeam;
using entry_test::ScriptedStartupReport;
using tessaryn::platform::EAAccessory;
using tessaryn::ConnectionManager;
using tessaryn::NotificationName;
using tessaryn::TessarynConfig;

const std::string kCaseProtocol(ConnectionManager::TessarynAccessoryProtocolString);

EAAccessory accessory(std::uint64_t connectionID, std::vector<std::string> protocols) {
  EAAccessory a;
  a.connectionID = connectionID;
  a.name = "accessory-" + std::to_string(connectionID);
  a.manufacturer = "Example";
  a.protocolStrings = std::move(protocols);
  a.endpoint.kind = tessaryn::platform::AccessoryEndpoint::Kind::socket;
  a.endpoint.name = a.name + ".sock";
  return a;
}

class ConnectionManagerTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    tessaryn::platform::Application::shared().reset();
    tessaryn::platform::Screen::main().reset(0.4);
    accessoryFolder_ = home_.path() / "Accessories";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(accessoryFolder_));
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_), center_);

    tessaryn::TSEASessionController::Dependencies session;
    session.makeSession = [this, made = sessions_.factory()](
                              const tessaryn::TessarynAccessory& target)
        -> tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>> {
      ++sessionAttempts_;
      if (refusals_ > 0) {
        --refusals_;
        return tessaryn::platform::accessoryError(
            tessaryn::platform::AccessoryErrorCode::endpointUnavailable, "refused by the test");
      }
      return made(target);
    };
    session.makeResponseObserver = [] {
      return std::make_shared<test_support::DroppingReceiver>();
    };
    session.endSession = [](std::uint64_t) {};
    controller_ = tessaryn::TSEASessionController::create(std::move(session));

    for (const auto name :
         {NotificationName::AccessoryConnected, NotificationName::AccessoryDisconnected}) {
      center_.addObserver(name, [this](const tessaryn::platform::Notification& notification) {
        std::lock_guard lock(mutex_);
        posted_.push_back(notification.name);
      });
    }
  }

  void TearDown() override {
    runOnMain([&] {
      if (manager_) manager_->sessionController()->closeSession();
      manager_.reset();
    });
    accessoryManager_.reset();
    sessions_.close();
    tessaryn::platform::Application::shared().reset();
    MainLoopFixture::TearDown();
  }

  void connect(const EAAccessory& a) {
    ASSERT_FALSE(tessaryn::platform::writeAccessoryDescriptor(accessoryFolder_, a.name, a));
  }
  void disconnect(const EAAccessory& a) { fs::remove(accessoryFolder_ / (a.name + ".json")); }

  void makeManager(bool isCoreApp) {
    config_ = std::make_shared<const TessarynConfig>(isCoreApp, "group.com.example");
    ConnectionManager::Dependencies dependencies;
    dependencies.accessoryManager = &*accessoryManager_;
    dependencies.sessionController = controller_;
    dependencies.notificationCenter = &center_;
    dependencies.configuration = [this] { return configured_ ? config_ : nullptr; };
    dependencies.makeSessionSwitcher =
        test_support::hostSessionSwitcher(dependencies.configuration, groupFolder_);
    dependencies.awaitedCase = [this] {
      std::lock_guard lock(mutex_);
      return awaited_;
    };
    runOnMain([&] { manager_ = ConnectionManager::create(std::move(dependencies)); });
  }

  // Requests the session and waits until it is open on the case's accessory.
  void openCaseSession() {
    runOnMain([&] { manager_->requestForExternalAccessorySession(); });
    ASSERT_TRUE(waitUntil([&] {
      return controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open &&
             postConnect_->processes > 0;
    }));
  }

  void deliverDetails(std::shared_ptr<tessaryn::VevezIrodDetails> details,
                      std::optional<tessaryn::platform::NSError> error = std::nullopt) {
    {
      std::lock_guard lock(report_->mutex);
      report_->details = std::move(details);
      report_->error = std::move(error);
    }
    runOnMain([&] { manager_->getVevezIrodDetails(); });
    drainMain();
  }

  void post(std::string_view name, const EAAccessory* about) {
    tessaryn::platform::Notification notification;
    notification.name = std::string(name);
    notification.object = static_cast<tessaryn::platform::EAAccessoryManager*>(&*accessoryManager_);
    if (about) {
      notification.userInfo = tessaryn::platform::Notification::UserInfo{};
      notification.userInfo->emplace(std::string(tessaryn::platform::EAAccessoryKey), *about);
    }
    runOnMain([&] { center_.post(std::move(notification)); });
  }

  // Another app of the group on the same session file, made on the main loop; `giveUp` runs
  // when it gives its session up to the core app.
  std::shared_ptr<tessaryn::TessarynSessionSwitcher> otherApp(std::string bundle, bool isCoreApp,
                                                               std::function<void()> giveUp = {}) {
    tessaryn::TessarynSessionSwitcher::Dependencies dependencies;
    dependencies.configuration = [config = std::make_shared<const TessarynConfig>(
                                      isCoreApp, "group.com.example")] { return config; };
    dependencies.bundleIdentifier = [bundle] { return std::optional<std::string>(bundle); };
    dependencies.tessarynDirectory = [folder = groupFolder_] {
      return std::optional<std::string>(folder.string());
    };
    dependencies.giveUpSession = std::move(giveUp);
    return runOnMain(
        [&] { return tessaryn::TessarynSessionSwitcher::create(std::move(dependencies)); });
  }
  bool sessionOpen() const {
    return controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  }

  std::vector<std::uint64_t> sessionsFor() { return sessions_.madeFor(); }
  int postedCount(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(posted_.begin(), posted_.end(), name));
  }

  test_support::TempHome home_;
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<const TessarynConfig> config_;
  bool configured_ = true;
  std::shared_ptr<ConnectionManager> manager_;

  std::shared_ptr<RecordingPostConnect> postConnect_ = std::make_shared<RecordingPostConnect>();
  std::shared_ptr<ScriptedStartupReport> report_ = std::make_shared<ScriptedStartupReport>();
  std::shared_ptr<RecordingTeardown> teardown_ = std::make_shared<RecordingTeardown>();
  ScopedSeam<tessaryn::PostConnectSteps> postConnectSeam_{postConnect_};
  ScopedSeam<tessaryn::CaseStartupReport> reportSeam_{report_};
  ScopedSeam<tessaryn::CaseDisconnectTeardown> teardownSeam_{teardown_};

  test_support::SocketPairSessions sessions_;
  std::atomic<int> sessionAttempts_{0};
  std::atomic<int> refusals_{0};  // sessions the next attempts fail to make
  std::mutex mutex_;
  std::vector<std::string> posted_;
  // The case a firmware update waits for.
  std::optional<tessaryn::CaseIdentity> awaited_;
};

TEST_F(ConnectionManagerTest, TheFirstAccessoryListingTheCaseProtocolIsChosen) {
  struct Case {
    const char* name;
    std::vector<EAAccessory> connected;
    std::optional<std::uint64_t> chosen;
  };
  const Case cases[] = {
      {"second of two", {accessory(1, {"com.other"}), accessory(2, {kCaseProtocol})}, 2},
      {"one of several protocols", {accessory(3, {"com.other", kCaseProtocol, "com.more"})}, 3},
      {"first of two cases", {accessory(4, {kCaseProtocol}), accessory(5, {kCaseProtocol})}, 4},
      {"none", {accessory(6, {"com.other"}), accessory(7, {"com.vintra.smartcase.other"})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connected before the manager watches, so only the scan sees them.
    for (const auto& a : c.connected) connect(a);
    makeManager(false);
    test_support::CapturedLog log;
    const auto before = sessionsFor().size();
    runOnMain([&] { manager_->scanForAccessory(); });
    drainMain();
    if (c.chosen) {
      ASSERT_TRUE(manager_->connectedAccessory());
      EXPECT_EQ(manager_->connectedAccessory()->connectionID, *c.chosen);
      ASSERT_EQ(sessionsFor().size(), before + 1);
      EXPECT_EQ(sessionsFor().back(), *c.chosen);
      EXPECT_TRUE(tessaryn::platform::Application::shared().isIdleTimerDisabled());
    } else {
      EXPECT_EQ(log.linesWith("Unable to identify connected accessory").size(), 1u);
      EXPECT_FALSE(manager_->connectedAccessory());
      EXPECT_EQ(sessionsFor().size(), before);
    }
    runOnMain([&] {
      controller_->closeSession();
      manager_.reset();
    });
    for (const auto& a : c.connected) disconnect(a);
  }
}

TEST_F(ConnectionManagerTest, AGrantedSessionOpensAndStartsThePostConnectSteps) {
  connect(accessory(1, {kCaseProtocol}));
  makeManager(false);
  openCaseSession();
  EXPECT_EQ(sessionsFor(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(postConnect_->starts, 1);
  EXPECT_EQ(postConnect_->processes, 1);
  EXPECT_TRUE(tessaryn::platform::Application::shared().isIdleTimerDisabled());
  EXPECT_FALSE(manager_->connectedVevezIrod());
}

TEST_F(ConnectionManagerTest, CaseDetailsAnnounceTheConnectionOnlyWithASerialNumber) {
  struct Case {
    const char* name;
    std::shared_ptr<tessaryn::VevezIrodDetails> details;
    bool announced;
  };
  const Case cases[] = {
      {"serial number", caseDetails("VC-0001"), true},
      {"empty serial number", caseDetails(""), false},
      {"no details", nullptr, false},
  };
  connect(accessory(1, {kCaseProtocol}));
  makeManager(false);
  openCaseSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int connectedBefore = postedCount(NotificationName::AccessoryConnected);
    const int finishedBefore = postConnect_->caseDetailsFinished;
    const int boardBefore = report_->boardDetails;
    deliverDetails(c.details, c.details ? std::nullopt
                                        : std::optional<tessaryn::platform::NSError>(
                                              tessaryn::platform::NSError{"test", 1, "no reply"}));
    EXPECT_EQ(manager_->connectedVevezIrod(), c.details);
    const int announced = c.announced ? 1 : 0;
    EXPECT_EQ(postedCount(NotificationName::AccessoryConnected) - connectedBefore, announced);
    EXPECT_EQ(postConnect_->caseDetailsFinished - finishedBefore, announced);
    EXPECT_EQ(report_->boardDetails - boardBefore, announced);
  }
  // The flag, once set, stays set while the case is there.
  EXPECT_TRUE(manager_->connectionEstablishedPreviously());
}

TEST_F(ConnectionManagerTest, AnUnrelatedAccessorysDisconnectionChangesNothing) {
  const auto theCase = accessory(1, {kCaseProtocol});
  const auto other = accessory(2, {"com.other"});
  connect(theCase);
  connect(other);
  makeManager(false);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));

  // The folder's own announcement of the other accessory's going comes later, from the watch:
  // the checks wait for it (the manager hears each announcement before this observer does).
  std::atomic<int> otherGone{0};
  const auto token = center_.addObserver(
      tessaryn::platform::EAAccessoryDidDisconnectNotification,
      [&](const tessaryn::platform::Notification& notification) {
        if (!notification.userInfo) return;
        const auto found = notification.userInfo->find(tessaryn::platform::EAAccessoryKey);
        if (found == notification.userInfo->end()) return;
        const auto* gone = std::any_cast<EAAccessory>(&found->second);
        if (gone && gone->connectionID == other.connectionID) ++otherGone;
      });
  post(tessaryn::platform::EAAccessoryDidDisconnectNotification, &other);
  disconnect(other);
  const bool heard = waitUntil([&] { return otherGone == 2; });
  drainMain();
  center_.removeObserver(token);
  ASSERT_TRUE(heard) << "the folder did not announce the other accessory's going";
  EXPECT_TRUE(manager_->sessionController()->session());
  EXPECT_TRUE(manager_->connectedVevezIrod());
  EXPECT_EQ(teardown_->runs, 0);
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 0);

  // The case itself going away, announced by the folder watch, ends the connection.
  disconnect(theCase);
  ASSERT_TRUE(waitUntil([&] { return teardown_->runs == 1; }));
  drainMain();
  EXPECT_FALSE(manager_->sessionController()->session());
  EXPECT_FALSE(manager_->connectedAccessory());
  EXPECT_FALSE(manager_->connectedVevezIrod());
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
  EXPECT_FALSE(tessaryn::platform::Application::shared().isIdleTimerDisabled());
  EXPECT_TRUE(teardown_->allOnMain);
}

TEST_F(ConnectionManagerTest, AnotherAccessoryArrivingKeepsTheConnectedCase) {
  // Also a second case listed before the connected one: choosing it would clear the connected
  // case's details and row while its session stays open and its steps go on without them.
  struct Case {
    const char* name;
    EAAccessory other;
  };
  const Case cases[] = {
      {"another kind of accessory", accessory(7, {"com.other"})},
      {"another case listed first", accessory(2, {kCaseProtocol})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto theCase = accessory(5, {kCaseProtocol});
    connect(theCase);
    makeManager(false);
    openCaseSession();
    const auto details = caseDetails("VC-0001");
    deliverDetails(details);
    const auto before = sessionsFor().size();

    connect(c.other);
    post(tessaryn::platform::EAAccessoryDidConnectNotification, &c.other);
    drainMain();
    EXPECT_EQ(manager_->connectedVevezIrod(), details);
    ASSERT_TRUE(manager_->connectedAccessory());
    EXPECT_EQ(manager_->connectedAccessory()->connectionID, theCase.connectionID);
    EXPECT_EQ(sessionsFor().size(), before);
    EXPECT_EQ(controller_->writeStreamStatus(), tessaryn::platform::StreamStatus::open);

    runOnMain([&] {
      controller_->closeSession();
      manager_.reset();
    });
    disconnect(c.other);
    disconnect(theCase);
    drainMain();
  }
}

TEST_F(ConnectionManagerTest, TheCasesDisconnectionIsAnnouncedOnceEvenWhenAScanFollows) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(false);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));
  ASSERT_TRUE(manager_->connectionEstablishedPreviously());
  disconnect(theCase);
  ASSERT_TRUE(waitUntil([&] { return teardown_->runs == 1; }));
  drainMain();
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);

  // The teardown gives up the session file, and this app, finding it empty, scans again.
  runOnMain([&] { manager_->scanForAccessory(); });
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
}

TEST_F(ConnectionManagerTest, ACaseThatWentAwayUnseenIsAnnouncedOnceByTheNextScan) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(true);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));

  // While the core app is inactive it follows no accessory events: the case leaves unseen.
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationWillResignActiveNotification); });
  drainMain();
  disconnect(theCase);
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationDidBecomeActiveNotification); });
  drainMain();
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
  EXPECT_FALSE(manager_->connectedAccessory());
  EXPECT_FALSE(manager_->connectedVevezIrod());
  EXPECT_FALSE(manager_->connectionEstablishedPreviously());

  runOnMain([&] { manager_->scanForAccessory(); });
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
}

// As a case plugged in later would be: the core app, which has no session file to watch for
// this, used to stay without a case.
TEST_F(ConnectionManagerTest, WhenTheConnectedCaseGoesAwayTheNextCaseListedIsConnected) {
  const auto first = accessory(1, {kCaseProtocol});
  const auto second = accessory(2, {kCaseProtocol});
  connect(first);
  connect(second);
  makeManager(true);
  openCaseSession();
  ASSERT_EQ(sessionsFor(), std::vector<std::uint64_t>{first.connectionID});
  deliverDetails(caseDetails("VC-0001"));

  disconnect(first);
  ASSERT_TRUE(waitUntil([&] {
    return postConnect_->processes == 2 &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  })) << "the second case was not connected";
  EXPECT_EQ(sessionsFor(), (std::vector<std::uint64_t>{first.connectionID, second.connectionID}));
  ASSERT_TRUE(manager_->connectedAccessory());
  EXPECT_EQ(manager_->connectedAccessory()->connectionID, second.connectionID);
  EXPECT_EQ(teardown_->runs, 1);
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
}

// A case a firmware update waits for goes for its reset, and the other case listed is
// connected meanwhile; once the awaited case is listed again it takes the other's place.
TEST_F(ConnectionManagerTest, TheCaseAnUpdateWaitsForTakesThePlaceOfTheOneConnectedMeanwhile) {
  auto updated = accessory(1, {kCaseProtocol});
  updated.serialNumber = "ACC-UPDATED";
  auto other = accessory(2, {kCaseProtocol});
  other.serialNumber = "ACC-OTHER";
  connect(updated);
  connect(other);
  makeManager(true);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));

  {
    std::lock_guard lock(mutex_);
    awaited_ = tessaryn::CaseIdentity{updated.serialNumber, "VC-0001"};
  }
  disconnect(updated);
  ASSERT_TRUE(waitUntil([&] {
    return postConnect_->processes == 2 &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  })) << "the other case was not connected meanwhile";

  auto back = accessory(3, {kCaseProtocol});
  back.serialNumber = updated.serialNumber;
  connect(back);
  ASSERT_TRUE(waitUntil([&] {
    return postConnect_->processes == 3 &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  })) << "the awaited case was not connected again";
  EXPECT_EQ(sessionsFor(), (std::vector<std::uint64_t>{updated.connectionID, other.connectionID,
                                                       back.connectionID}));
  ASSERT_TRUE(manager_->connectedAccessory());
  EXPECT_EQ(manager_->connectedAccessory()->connectionID, back.connectionID);
  EXPECT_EQ(teardown_->runs, 2);

}

// Cases that share the accessory's serial number with the one an update waits for: the awaited
// case is known by its own serial number too. One connected meanwhile keeps its place while it
// has not said who it is, and gives it up to the awaited case once it says it is another,
// whether the awaited case was listed again before or after that.
TEST_F(ConnectionManagerTest, TheCaseAnUpdateWaitsForIsKnownByItsWholeIdentity) {
  for (const bool backBeforeTheOtherSaidWhoItIs : {false, true}) {
    SCOPED_TRACE(backBeforeTheOtherSaidWhoItIs ? "back before the other said who it is"
                                               : "back after the other said who it is");
    const std::uint64_t base = backBeforeTheOtherSaidWhoItIs ? 10 : 20;
    auto updated = accessory(base + 1, {kCaseProtocol});
    updated.serialNumber = "ACC-SHARED";
    auto other = accessory(base + 2, {kCaseProtocol});
    other.serialNumber = "ACC-SHARED";
    connect(updated);
    connect(other);
    makeManager(true);
    const int processesBefore = postConnect_->processes;
    openCaseSession();
    deliverDetails(caseDetails("VC-UPDATED"));
    {
      std::lock_guard lock(mutex_);
      awaited_ = tessaryn::CaseIdentity{"ACC-SHARED", "VC-UPDATED"};
    }

    disconnect(updated);
    ASSERT_TRUE(waitUntil([&] {
      return postConnect_->processes == processesBefore + 2 &&
             controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
    })) << "the other case was not connected meanwhile";
    auto back = accessory(base + 3, {kCaseProtocol});
    back.serialNumber = "ACC-SHARED";
    back.name = updated.name;
    if (backBeforeTheOtherSaidWhoItIs) {
      connect(back);
      drainMain();
      EXPECT_EQ(manager_->connectedAccessory()->connectionID, other.connectionID)
          << "the other case was dropped before it said who it is";
      deliverDetails(caseDetails("VC-OTHER"));
    } else {
      deliverDetails(caseDetails("VC-OTHER"));
      drainMain();
      EXPECT_EQ(manager_->connectedAccessory()->connectionID, other.connectionID);
      connect(back);
    }
    ASSERT_TRUE(waitUntil([&] {
      const auto connected = manager_->connectedAccessory();
      return connected && connected->connectionID == back.connectionID &&
             controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
    })) << "the awaited case did not take the other's place";
    deliverDetails(caseDetails("VC-UPDATED"));
    drainMain();
    EXPECT_EQ(manager_->connectedAccessory()->connectionID, back.connectionID)
        << "the awaited case gave its place up again";

    runOnMain([&] {
      controller_->closeSession();
      manager_.reset();
    });
    {
      std::lock_guard lock(mutex_);
      awaited_.reset();
    }
    disconnect(back);
    disconnect(other);
    drainMain();
  }
}

// A link that drops while its case stays listed is announced as the case's disconnection, and
// a session is opened again at once; while none can be opened, each attempt waits twice as
// long as the one before, up to the longest delay.
TEST_F(ConnectionManagerTest, ALinkThatDropsIsAnnouncedAndOpenedAgainWithABoundedBackOff) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(true);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));
  const int attempts = sessionAttempts_;
  refusals_ = 4;

  sessions_.close();  // the case's end of the link; its descriptor stays
  ASSERT_TRUE(waitUntil([&] { return teardown_->runs == 1; }));
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
  EXPECT_FALSE(manager_->connectedVevezIrod());
  ASSERT_TRUE(waitUntil([&] { return sessionAttempts_ == attempts + 1; })) << "not at once";

  int expected = attempts + 1;
  for (const double delay : {ConnectionManager::kReconnectFirstDelay, 1.0, 2.0,
                             ConnectionManager::kReconnectLongestDelay}) {
    SCOPED_TRACE(delay);
    drainMain();
    advance(delay - 0.05);
    drainMain();
    EXPECT_EQ(sessionAttempts_, expected) << "tried again too soon";
    advance(0.05);
    ASSERT_TRUE(waitUntil([&] { return sessionAttempts_ == expected + 1; }));
    ++expected;
  }
  // The fifth attempt opens the session and starts the steps again.
  ASSERT_TRUE(waitUntil([&] {
    return postConnect_->processes == 2 &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  }));
  EXPECT_EQ(sessionsFor(),
            (std::vector<std::uint64_t>{theCase.connectionID, theCase.connectionID}));
  EXPECT_EQ(teardown_->runs, 1);
}

// Drops that come before the case has said who it is: each session that opened is followed at
// once by the next, however many in a row; a session the case ends as soon as it takes it is
// not one that opened, and the attempt after it waits.
TEST_F(ConnectionManagerTest, ASessionThatOpenedIsFollowedAtOnceEvenBeforeTheCaseSaidWhoItIs) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(true);
  openCaseSession();
  const auto reopened = [&](int attempts) {
    return sessionAttempts_ == attempts &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  };
  for (int drop = 1; drop <= 3; ++drop) {
    SCOPED_TRACE(drop);
    const int attempts = sessionAttempts_;
    advance(ConnectionManager::kSessionOpenedAfter);
    sessions_.close();
    ASSERT_TRUE(waitUntil([&] { return reopened(attempts + 1); })) << "not at once";
  }
  // None of these connections was announced, so none is announced ended.
  EXPECT_EQ(postedCount(NotificationName::AccessoryConnected), 0);
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 0);

  const int attempts = sessionAttempts_;
  sessions_.close();
  ASSERT_TRUE(waitUntil([&] { return teardown_->runs == 4; }));
  drainMain();
  advance(ConnectionManager::kReconnectFirstDelay - 0.05);
  drainMain();
  EXPECT_EQ(sessionAttempts_, attempts) << "a session ended as it was taken was followed at once";
  advance(0.05);
  ASSERT_TRUE(waitUntil([&] { return reopened(attempts + 1); }));
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 0);
}

// Another app of the group takes the session (the case then ends this app's): this app leaves
// it to that one, announced ended once, without opening a session again, whatever time passes;
// once that app has ended without giving it up, this app takes the case again.
TEST_F(ConnectionManagerTest, ASessionAnotherAppOfTheGroupTookIsLeftToItUntilItEnds) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(false);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));
  const int attempts = sessionAttempts_;

  auto other = otherApp("com.example.two", false);
  runOnMain([&] { other->requestForExternalAccessorySession([] {}); });
  test_support::CapturedLog log;
  sessions_.close();  // the case ends this app's session as the other app's opens
  ASSERT_TRUE(waitUntil([&] { return teardown_->runs == 1; }));
  for (int i = 0; i < 10; ++i) {
    advance(ConnectionManager::kReconnectLongestDelay);
    drainMain();
  }
  EXPECT_EQ(sessionAttempts_, attempts) << "took the session back from the app that took it";
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
  EXPECT_EQ(manager_->sessionSwitcher().getConnectionFileData(), "com.example.two");
  EXPECT_TRUE(log.errorLines().empty()) << log.errorLines().front();
  EXPECT_EQ(log.linesWith("com.example.two").size(), 1u);

  runOnMain([&] { other.reset(); });
  advance(tessaryn::TessarynSessionSwitcher::kHolderLookInterval);
  ASSERT_TRUE(waitUntil([&] {
    return sessionAttempts_ == attempts + 1 &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
  }));
  EXPECT_EQ(manager_->sessionSwitcher().getConnectionFileData(), "com.example.host");
}

// The core app of the group asks for the session: this app gives it up, told to the host as a
// disconnection, with the teardown; it opens none while the core app runs, an accessory event
// or the host's own request notwithstanding; once the core app has ended without letting go
// (stopped or killed), this app takes the case again.
TEST_F(ConnectionManagerTest, ASessionGivenUpToTheCoreAppIsAnnouncedAndTakenBackOnceItEnds) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(false);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));
  ASSERT_EQ(postedCount(NotificationName::AccessoryConnected), 1);
  const int attempts = sessionAttempts_;

  auto core = otherApp("com.example.core", true);
  std::atomic<int> granted{0};
  runOnMain([&] { core->requestForExternalAccessorySession([&granted] { ++granted; }); });
  ASSERT_TRUE(waitUntil([&] {
    return granted == 1 && manager_->sessionSwitcher().getConnectionFileData() ==
                               std::optional<std::string>("com.example.core");
  }));
  drainMain();
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
  EXPECT_EQ(teardown_->runs, 1);
  EXPECT_FALSE(manager_->connectedVevezIrod());
  EXPECT_FALSE(manager_->connectedAccessory());
  EXPECT_FALSE(sessionOpen());

  post(tessaryn::platform::EAAccessoryDidConnectNotification, &theCase);
  runOnMain([&] { manager_->requestForExternalAccessorySession(); });
  for (int i = 0; i < 5; ++i) {
    advance(ConnectionManager::kReconnectLongestDelay);
    drainMain();
  }
  EXPECT_EQ(sessionAttempts_, attempts) << "opened a session while the core app held it";

  runOnMain([&] { core.reset(); });
  advance(tessaryn::TessarynSessionSwitcher::kHolderLookInterval);
  ASSERT_TRUE(waitUntil([&] { return sessionAttempts_ == attempts + 1 && sessionOpen(); }));
  EXPECT_EQ(manager_->sessionSwitcher().getConnectionFileData(), "com.example.host");
  deliverDetails(caseDetails("VC-0001"));
  EXPECT_EQ(postedCount(NotificationName::AccessoryConnected), 2);
}

// Another app of the group takes the session, and the case ends the core app's for it: the core
// app tells the host, and asks for the session back instead of opening one behind the holder's
// back (the case would end the holder's, and the two would take it from each other); it opens
// one once the holder has let go.
TEST_F(ConnectionManagerTest, TheCoreAppAsksForASessionAnotherAppTookBack) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(true);
  openCaseSession();
  deliverDetails(caseDetails("VC-0001"));
  const int attempts = sessionAttempts_;

  std::atomic<int> givenUp{0};
  std::atomic<int> attemptsWhenGivenUp{-1};
  auto other = otherApp("com.example.two", false, [&] {
    attemptsWhenGivenUp = sessionAttempts_.load();
    ++givenUp;
  });
  runOnMain([&] { other->requestForExternalAccessorySession([] {}); });
  sessions_.close();  // the case ends the core app's session as the other app's opens
  ASSERT_TRUE(waitUntil([&] {
    return sessionAttempts_ == attempts + 1 && sessionOpen() &&
           manager_->sessionSwitcher().getConnectionFileData() ==
               std::optional<std::string>("com.example.host");
  })) << "file holds " << manager_->sessionSwitcher().getConnectionFileData().value_or("nothing");
  EXPECT_EQ(givenUp, 1);
  EXPECT_EQ(attemptsWhenGivenUp, attempts) << "opened a session before the holder let go";
  EXPECT_TRUE(other->leavesTheSessionToAnotherApp());
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 1);
  EXPECT_EQ(teardown_->runs, 1);
  runOnMain([&] { other.reset(); });
}

TEST_F(ConnectionManagerTest, ABrightScreenIsDimmedWhenTheManagerIsMade) {
  struct Case {
    double before;
    double after;
  };
  for (const auto& c : {Case{0.5, 0.5}, Case{0.51, 0.3}, Case{1.0, 0.3}, Case{0.2, 0.2}}) {
    SCOPED_TRACE(c.before);
    tessaryn::platform::Screen::main().reset(c.before);
    makeManager(false);
    EXPECT_DOUBLE_EQ(tessaryn::platform::Screen::main().brightness(), c.after);
    runOnMain([&] { manager_.reset(); });
  }
}

TEST_F(ConnectionManagerTest, TheCoreAppClosesItsSessionOnTheMainQueueInsideABackgroundTask) {
  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  makeManager(true);
  openCaseSession();

  runOnMain([&] { center_.post(tessaryn::platform::ApplicationWillResignActiveNotification); });
  drainMain();
  EXPECT_FALSE(controller_->session());
  EXPECT_EQ(teardown_->runs, 1);
  EXPECT_TRUE(teardown_->allOnMain);
  EXPECT_TRUE(teardown_->insideBackgroundTask);
  const auto tasks = tessaryn::platform::Application::shared().backgroundTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, ConnectionManager::kCloseSessionTaskName);
  EXPECT_TRUE(tasks[0].ended);
  EXPECT_FALSE(tasks[0].expired);
  EXPECT_FALSE(tessaryn::platform::Application::shared().isIdleTimerDisabled());
  // The details and the chosen accessory stay; nothing is announced.
  EXPECT_TRUE(manager_->connectedAccessory());
  EXPECT_EQ(postedCount(NotificationName::AccessoryDisconnected), 0);

  // Accessory events are no longer followed while the app is inactive.
  post(tessaryn::platform::EAAccessoryDidDisconnectNotification, &theCase);
  EXPECT_EQ(teardown_->runs, 1);
}

TEST_F(ConnectionManagerTest, AnotherHostKeepsItsSessionWhenResigningActive) {
  connect(accessory(1, {kCaseProtocol}));
  makeManager(false);
  openCaseSession();
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationWillResignActiveNotification); });
  drainMain();
  EXPECT_EQ(controller_->writeStreamStatus(), tessaryn::platform::StreamStatus::open);
  EXPECT_TRUE(tessaryn::platform::Application::shared().backgroundTasks().empty());
  EXPECT_EQ(teardown_->runs, 0);
}

TEST_F(ConnectionManagerTest, BecomingActiveReopensOrReannouncesTheSession) {
  connect(accessory(1, {kCaseProtocol}));
  makeManager(true);
  openCaseSession();
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationWillResignActiveNotification); });
  drainMain();
  ASSERT_FALSE(controller_->session());

  // Without a session, becoming active asks for it again.
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationDidBecomeActiveNotification); });
  ASSERT_TRUE(
      waitUntil([&] { return controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open; }));
  EXPECT_EQ(sessionsFor().size(), 2u);

  // With the stream open, it announces the connection again.
  test_support::CapturedLog log;
  const int announced = postedCount(NotificationName::AccessoryConnected);
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationDidBecomeActiveNotification); });
  EXPECT_EQ(postedCount(NotificationName::AccessoryConnected), announced + 1);
  EXPECT_EQ(log.linesWith("Stream already open.").size(), 1u);

  // Becoming active twice registered the accessory handlers once: one event, one scan.
  runOnMain([&] { controller_->closeSession(); });
  post(tessaryn::platform::EAAccessoryDidConnectNotification, nullptr);
  drainMain();
  EXPECT_EQ(log.linesWith("Connected accessory : ").size(), 1u);
}

TEST_F(ConnectionManagerTest, BeforeTheHostBuiltTheFrameworkActivationAsksForNothing) {
  connect(accessory(1, {kCaseProtocol}));
  configured_ = false;
  makeManager(true);
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationDidBecomeActiveNotification); });
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationWillResignActiveNotification); });
  drainMain();
  EXPECT_TRUE(sessionsFor().empty());
  EXPECT_TRUE(tessaryn::platform::Application::shared().backgroundTasks().empty());
  EXPECT_FALSE(fs::exists(groupFolder_ / "TessarynConnection.ez"));
}

TEST_F(ConnectionManagerTest, TheHealthCheckSaysWhetherTheCaseIsDetected) {
  makeManager(false);
  auto result = manager_->isVevezIrodDetected();
  EXPECT_EQ(result.result, "Accessory either not connected or not detected.");
  EXPECT_EQ(result.detailedDescription,
            "Unable to detect accessory. Please disconnect and re-connect the accessory.");
  EXPECT_EQ(result.status, tessaryn::HealthCheckupStatus::failed);

  const auto theCase = accessory(1, {kCaseProtocol});
  connect(theCase);
  runOnMain([&] { manager_->scanForAccessory(); });
  result = manager_->isVevezIrodDetected();
  EXPECT_EQ(result.result, "Detected Accessory.");
  EXPECT_EQ(result.detailedDescription,
            "Connected accessory details (Received from iOS):\n" + tessaryn::platform::description(theCase));
  EXPECT_EQ(result.status, tessaryn::HealthCheckupStatus::success);
}

}  // namespace
