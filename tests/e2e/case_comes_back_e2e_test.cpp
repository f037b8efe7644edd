// A case that leaves, as an unplugged accessory does (its link and its socket first, then its
// descriptor), and is listed again soon after, under a new connection ID or the one it had: the
// host connects it again every time, whether it watches the accessory folder or, having no
// inotify instance or file descriptor left for the watch when it started, reads the folder on a
// timer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_fixture.h"
#include "support/host_connection.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::NotificationName;
using tessaryn::PostConnectManager;

// While it lives, the process can open no file: every descriptor it may still have is taken,
// as a host started beside programs that used up the user's inotify instances finds none for
// its watch (the kernel's answer is the same, "Too many open files").
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit tight = before_;
    tight.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (;;) {
      const int taken = ::dup(STDERR_FILENO);
      if (taken < 0) break;
      taken_.push_back(taken);
    }
  }
  ~NoDescriptorLeft() {
    for (const int taken : taken_) ::close(taken);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit before_{};
  std::vector<int> taken_;
};

class ACaseThatComesBack : public database_test::DatabaseFixture,
                           public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource([] { return std::string("group.com.example"); });
    tessaryn::platform::Application::shared().reset();
    PostConnectManager::shared().resetForTesting();
    auto services = tessaryn::builtInOwners();
    services.caseDetails = caseDetails_;
    tessaryn::LifecycleServices::install(std::move(services));
    accessoryFolder_ = home_.path() / "Accessories";
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(accessoryFolder_));
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));
    tessaryn::platform::setNSLogWriter([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    });
    center_.addObserver(NotificationName::AccessoryConnected,
                        [this](const tessaryn::platform::Notification&) { ++connected_; });
    center_.addObserver(NotificationName::AccessoryDisconnected,
                        [this](const tessaryn::platform::Notification&) { ++disconnected_; });
  }

  void TearDown() override {
    runOnMain([&] {
      if (manager_) manager_->sessionController()->closeSession();
      if (accessoryManager_) accessoryManager_->unregisterForLocalNotifications();
      manager_.reset();
    });
    drainMain();
    simulator_.reset();
    tessaryn::setConnectedVevezIrodSource({});
    accessoryManager_.reset();
    PostConnectManager::shared().resetForTesting();
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    tessaryn::platform::Application::shared().reset();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::platform::setNSLogWriter(nullptr);
    DatabaseFixture::TearDown();
  }

  bool folderReadOnATimer() const { return GetParam(); }

  // The host: a connection manager over the accessory folder, whose watch is made while the
  // process has no descriptor left when the folder is to be read on a timer.
  void startHost() {
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_), center_);
    tessaryn::installNotificationHandlers();
    controller_ = tessaryn::TSEASessionController::create({});
    tessaryn::TessarynTaskQueue::shared()->setFrameSink(controller_);
    config_ = std::make_shared<const tessaryn::TessarynConfig>(false, "group.com.example");
    runOnMain([&] {
      // The first registration makes the watch; the connection manager's nest in it.
      if (folderReadOnATimer()) {
        const NoDescriptorLeft none;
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

  std::size_t logged(std::string_view text) {
    std::lock_guard lock(logMutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
          return line.find(text) != std::string::npos;
        }));
  }

  std::shared_ptr<test_support::ManagerCaseDetails> caseDetails_ =
      std::make_shared<test_support::ManagerCaseDetails>();
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<const tessaryn::TessarynConfig> config_;
  std::shared_ptr<tessaryn::ConnectionManager> manager_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::atomic<int> connected_{0};
  std::atomic<int> disconnected_{0};
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Fifty times the case leaves and is listed again 0.1 to 2 s later, every other time under the
// connection ID it had; the host tries to connect it again while it is away, and connects it
// once it is back, every time.
TEST_P(ACaseThatComesBack, IsConnectedAgainEveryTime) {
  startHost();
  if (folderReadOnATimer()) {
    EXPECT_EQ(logged("Too many open files"), 1u);
    EXPECT_EQ(logged("the folder is read every 500 ms instead"), 1u);
  } else {
    EXPECT_EQ(logged("Watching " + accessoryFolder_.string()), 1u);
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
