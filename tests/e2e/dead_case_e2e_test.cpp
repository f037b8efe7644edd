// A case whose process dies without a word (SIGKILL): its descriptor and socket stay in the
// accessory folder, but the host must still learn that the case has gone, forget it, and
// connect to the next case that appears there. The case runs as the vintra-case-sim program,
// so it can be killed like a real one. And a case that leaves, as an unplugged accessory does
// (its link and its socket first, then its descriptor), and is listed again soon after, under
// a new connection ID or the one it had: the host connects it again every time, whether it
// watches the accessory folder or, having no inotify instance or file descriptor left for the
// watch when it started, reads the folder on a timer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_fixture.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/notification_center.h"
#include "support/host_connection.h"
#include "support/host_guide.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/device/power_management_access.h"
#include "tools/case_sim/case_simulator.h"

#ifdef VINTRA_CASE_SIM_EXECUTABLE

namespace {

namespace fs = std::filesystem;
using tessaryn::ConnectionManager;
using tessaryn::NotificationName;
using tessaryn::PostConnectManager;

// One vintra-case-sim process; killed with SIGKILL when the test has not done so.
class CaseProcess {
 public:
  CaseProcess(const fs::path& folder, const std::string& serial) {
    const fs::path profile = folder.parent_path() / ("profile-" + serial + ".json");
    std::FILE* file = std::fopen(profile.c_str(), "w");
    std::fprintf(file, "{\"serialNumber\": \"%s\", \"batteryNotificationInterval\": 0}",
                 serial.c_str());
    std::fclose(file);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(VINTRA_CASE_SIM_EXECUTABLE, VINTRA_CASE_SIM_EXECUTABLE, "--accessory-dir",
              folder.c_str(), "--name", "case", "--profile", profile.c_str(), "--quiet",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~CaseProcess() { kill(); }

  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// While it lives, the user has no inotify instance left: this process holds every one the
// system grants a user (fs.inotify.max_user_instances, 128 by default), as a host started beside
// programs that used them up finds none for its watch ("Too many open files"). Other
// descriptors stay free, for the sanitizers' own checks among them.
class NoInotifyInstanceLeft {
 public:
  NoInotifyInstanceLeft() {
    // The bound keeps a system that grants more instances than descriptors from using up the
    // descriptors instead.
    while (taken_.size() < 4096) {
      const int taken = ::inotify_init1(IN_CLOEXEC);
      if (taken < 0) break;
      taken_.push_back(taken);
    }
  }
  ~NoInotifyInstanceLeft() {
    for (const int taken : taken_) ::close(taken);
  }
  NoInotifyInstanceLeft(const NoInotifyInstanceLeft&) = delete;
  NoInotifyInstanceLeft& operator=(const NoInotifyInstanceLeft&) = delete;

 private:
  std::vector<int> taken_;
};

class DeadCase : public database_test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource([] { return std::string("group.com.example"); });
    tessaryn::platform::Application::shared().reset();
    tessaryn::platform::Device::current().reset();
    PostConnectManager::shared().resetForTesting();
    tessaryn::PowerManagementAccess::resetForTesting(tessaryn::PowerManagement::shared());
    auto services = tessaryn::builtInOwners();
    services.caseDetails = caseDetails_;
    tessaryn::LifecycleServices::install(std::move(services));

    accessoryFolder_ = home_.path() / "Accessories";
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(accessoryFolder_));
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));
    tessaryn::platform::setNSLogWriter([this](std::string_view line) {
      std::lock_guard lock(platformLogMutex_);
      platformLog_.emplace_back(line);
    });
    center_.addObserver(NotificationName::AccessoryConnected,
                        [this](const tessaryn::platform::Notification&) { ++connected_; });
    center_.addObserver(NotificationName::AccessoryDisconnected,
                        [this](const tessaryn::platform::Notification&) {
                          disconnectedThread_ = test_support::observedThread(
                              tessaryn::platform::RunLoop::isMainThread());
                          ++disconnected_;
                        });
  }

  void TearDown() override {
    runOnMain([&] {
      if (manager_) manager_->sessionController()->closeSession();
      if (accessoryManager_) accessoryManager_->unregisterForLocalNotifications();
      manager_.reset();
    });
    drainMain();
    tessaryn::setConnectedVevezIrodSource({});
    accessoryManager_.reset();
    tessaryn::PowerManagementAccess::resetForTesting(tessaryn::PowerManagement::shared());
    PostConnectManager::shared().resetForTesting();
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    tessaryn::platform::Application::shared().reset();
    tessaryn::platform::Device::current().reset();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::platform::setNSLogWriter(nullptr);
    DatabaseFixture::TearDown();
  }

  // The connection manager over the accessory folder, watching it as a host's does; with
  // `noInotifyLeft`, the watch is made while the user has no inotify instance left.
  void startHost(bool noInotifyLeft = false) {
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_), center_);
    // The session's notifications reach the framework's handlers, as after build().
    tessaryn::installNotificationHandlers();
    controller_ = tessaryn::TSEASessionController::create({});
    tessaryn::TessarynTaskQueue::shared()->setFrameSink(controller_);
    config_ = std::make_shared<const tessaryn::TessarynConfig>(false, "group.com.example");
    runOnMain([&] {
      // The first registration makes the watch; the connection manager's nests in it.
      if (noInotifyLeft) {
        const NoInotifyInstanceLeft none;
        accessoryManager_->registerForLocalNotifications();
      } else {
        accessoryManager_->registerForLocalNotifications();
      }
      manager_ = test_support::makeHostConnectionManager(
          *accessoryManager_, controller_, center_, [this] { return config_; }, groupFolder_,
          *caseDetails_);
      manager_->scanForAccessory();
    });
    drainMain();
  }

  // Starts a case process and waits until its descriptor is in the folder.
  std::unique_ptr<CaseProcess> startCase(const std::string& serial) {
    const auto before = descriptorText();
    auto process = std::make_unique<CaseProcess>(accessoryFolder_, serial);
    EXPECT_TRUE(waitUntil([&] {
      const auto now = descriptorText();
      return now && now != before;
    }));
    return process;
  }

  // Lines of the accessory layer's own log that contain `text`.
  std::size_t platformLogged(std::string_view text) {
    std::lock_guard lock(platformLogMutex_);
    return static_cast<std::size_t>(std::count_if(
        platformLog_.begin(), platformLog_.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  std::optional<std::string> descriptorText() const {
    std::error_code error;
    return tessaryn::platform::readFile(accessoryFolder_ / "case.json", error);
  }

  // Waits until the connection manager has taken the case now in the folder and its
  // case-details step has started, then lets time pass until the case's answers, which come
  // from the other process, name it. Each test runs in a process of its own (ctest), as the
  // request queue is the process's.
  bool waitForCase(const std::string& serial) {
    const auto text = descriptorText();
    if (!text) return false;
    const auto inFolder = tessaryn::platform::parseAccessoryDescriptor(*text, accessoryFolder_);
    if (!inFolder) return false;
    const auto id = inFolder.value().connectionID;
    if (!waitUntil([&] {
          const auto accessory = manager_->connectedAccessory();
          const auto queue = PostConnectManager::shared().postConnectQueue();
          return accessory && accessory->connectionID == id && queue && !queue->steps().empty() &&
                 queue->steps().front().isProcessed;
        })) {
      return false;
    }
    // The step's half-second timer is set on a later turn of the main loop, and a request the
    // dead case never answered holds the request queue until it times out: time moves in
    // tenths, with a pause for the case's answers after each, so that a request in flight is
    // answered long before its two seconds are up.
    const auto found = [&] {
      const auto details = manager_->connectedVevezIrod();
      return details && details->serialNumber() == serial;
    };
    for (int tenth = 0; tenth < 60; ++tenth) {
      advance(0.1);
      if (waitUntil(found, std::chrono::milliseconds(100))) return true;
    }
    return false;
  }

  std::shared_ptr<test_support::ManagerCaseDetails> caseDetails_ =
      std::make_shared<test_support::ManagerCaseDetails>();
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<const tessaryn::TessarynConfig> config_;
  std::shared_ptr<ConnectionManager> manager_;
  std::atomic<int> connected_{0};
  std::atomic<int> disconnected_{0};
  std::string disconnectedThread_;  // written before disconnected_ counts up
  std::mutex platformLogMutex_;
  std::vector<std::string> platformLog_;
};

TEST_F(DeadCase, AKilledCaseIsDisconnectedAndTheNextOneConnects) {
  auto first = startCase("FIRSTCAS");
  startHost();
  ASSERT_TRUE(waitForCase("FIRSTCAS"));
  // The case's details are stored a moment before the connection is announced.
  EXPECT_TRUE(waitUntil([&] { return connected_ == 1; }));

  first->kill();
  ASSERT_TRUE(descriptorText()) << "a killed case leaves its descriptor behind";
  ASSERT_TRUE(waitUntil([&] { return disconnected_ == 1; }));
  drainMain();
  EXPECT_EQ(disconnectedThread_,
            test_support::documentedThread(NotificationName::AccessoryDisconnected));
  EXPECT_FALSE(manager_->connectedVevezIrod());
  // The attempt to connect it again is what finds no one listening. Where the case's end races
  // its listener's close, that attempt may still reach the listener and drop at once; the next
  // then waits its back-off on the test's clock, so time moves until the refusal.
  const auto refused = [&] {
    return !manager_->connectedAccessory() &&
           runOnMain([&] { return accessoryManager_->connectedAccessories().empty(); });
  };
  bool gone = false;
  for (int second = 0; second < 120 && !gone; ++second) {
    gone = waitUntil(refused, std::chrono::milliseconds(200));
    if (!gone) advance(1.0);
  }
  EXPECT_TRUE(gone);
  drainMain();
  EXPECT_EQ(platformLogged("refuses connections"), 1u);
  EXPECT_EQ(disconnected_, 1);

  auto second = startCase("SECONDCA");
  ASSERT_TRUE(waitForCase("SECONDCA"));
  EXPECT_TRUE(waitUntil([&] { return connected_ == 2; }));
  EXPECT_EQ(disconnected_, 1);
}

TEST_F(DeadCase, AHostStartedAfterTheCaseDiedWaitsForTheNextOne) {
  startCase("FIRSTCAS")->kill();
  startHost();
  drainMain();
  EXPECT_FALSE(manager_->connectedVevezIrod());
  EXPECT_TRUE(runOnMain([&] { return accessoryManager_->connectedAccessories().empty(); }));
  EXPECT_EQ(platformLogged("refuses connections"), 1u);

  auto next = startCase("SECONDCA");
  ASSERT_TRUE(waitForCase("SECONDCA"));
  EXPECT_TRUE(waitUntil([&] { return connected_ == 1; }));
}

// The simulated case in this process, which can leave and come back; the folder is watched, or
// read on a timer (true).
class ACaseThatComesBack : public DeadCase, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    simulator_.reset();
    DeadCase::TearDown();
  }

  void plugIn() {
    case_sim::SimulatorOptions options;
    options.folder = accessoryFolder_;
    options.name = "case";
    options.profile.batteryNotificationInterval = 0;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(started).value();
  }

  // Lets time pass a tenth of a second at a time, with a pause for the case's answers after
  // each, until the case is connected again and has said who it is (more than `before`
  // connections announced).
  bool connectedAgain(int before) {
    const auto connected = [&] {
      const auto details = manager_->connectedVevezIrod();
      return connected_ > before && details && !details->serialNumber().empty();
    };
    for (int tenth = 0; tenth < 100; ++tenth) {
      if (waitUntil(connected, std::chrono::milliseconds(20))) return true;
      advance(0.1);
    }
    return false;
  }

  std::unique_ptr<case_sim::CaseSimulator> simulator_;
};

// Fifty times the case leaves and is listed again 0.1 to 2 s later, every other time under the
// connection ID it had; the host tries to connect it again while it is away, and connects it
// once it is back, every time.
TEST_P(ACaseThatComesBack, IsConnectedAgainEveryTime) {
  const bool folderReadOnATimer = GetParam();
  startHost(folderReadOnATimer);
  if (folderReadOnATimer) {
    EXPECT_EQ(platformLogged("Too many open files"), 1u);
    EXPECT_EQ(platformLogged("the folder is read every 500 ms instead"), 1u);
  } else {
    EXPECT_EQ(platformLogged("Watching " + accessoryFolder_.string()), 1u);
  }
  ASSERT_NO_FATAL_FAILURE(plugIn());
  ASSERT_TRUE(connectedAgain(0)) << "the case was not connected";

  constexpr int kTimes = 50;
  for (int time = 0; time < kTimes; ++time) {
    const double back = 0.1 + 1.9 * time / (kTimes - 1);
    const bool sameID = time % 2 == 1;
    SCOPED_TRACE("back after " + std::to_string(back) + " s" +
                 (sameID ? " under the same connection ID" : ""));
    simulator_->setKeepConnectionID(sameID);
    const int connectedBefore = connected_;
    const int disconnectedBefore = disconnected_;
    simulator_->leave(back);
    ASSERT_TRUE(waitUntil([&] { return disconnected_ > disconnectedBefore; }))
        << "the host did not see the case leave";
    // Away: the host's attempts to connect it again find its endpoint gone, and then its
    // descriptor.
    for (double passed = 0; passed < back; passed += 0.05) {
      drainMain();
      advance(0.05);
    }
    ASSERT_TRUE(connectedAgain(connectedBefore)) << "the case was not connected again";
    EXPECT_EQ(connected_, connectedBefore + 1);
  }
  EXPECT_EQ(simulator_->acceptedConnections(), static_cast<std::size_t>(kTimes + 1));
}

INSTANTIATE_TEST_SUITE_P(WatchedOrRead, ACaseThatComesBack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("FolderReadOnATimer")
                                             : std::string("FolderWatched");
                         });

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
