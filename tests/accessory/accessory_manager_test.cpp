// The accessory manager: the list of connected accessories read from the folder, and the
// connected and disconnected notifications its watch posts on the main loop.
#include "tessaryn/platform/accessory/accessory_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "tessaryn/platform/files.h"
#include "tessaryn/platform/log.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::platform::AccessoryEndpoint;
using tessaryn::platform::EAAccessory;
using tessaryn::platform::EAAccessoryManager;

struct Announcement {
  std::string name;
  EAAccessory accessory;
  bool fromManager;
  bool onMainThread;
};

class AccessoryManagerTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    folder_ = home_.path() / "Accessories";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(folder_));
    tessaryn::platform::setNSLogWriter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
    manager_.emplace(folder_, center_);
    center_.addObserver("", [this](const tessaryn::platform::Notification& notification) {
      const auto* accessory = std::any_cast<EAAccessory>(
          &notification.userInfo->at(std::string(tessaryn::platform::EAAccessoryKey)));
      const auto* owner = notification.objectAs<EAAccessoryManager*>();
      std::lock_guard lock(mutex_);
      announcements_.push_back({notification.name, accessory ? *accessory : EAAccessory{},
                                owner != nullptr && *owner == &*manager_,
                                tessaryn::platform::RunLoop::isMainThread()});
      changed_.notify_all();
    });
  }

  void TearDown() override {
    manager_.reset();
    tessaryn::platform::setNSLogWriter({});
    MainLoopFixture::TearDown();
  }

  EAAccessory accessory(std::uint64_t id, const std::string& name) {
    EAAccessory a;
    a.connectionID = id;
    a.name = name;
    a.protocolStrings = {"com.vintra.case"};
    a.endpoint = {AccessoryEndpoint::Kind::socket, name + ".sock", folder_ / (name + ".sock")};
    return a;
  }

  void place(const EAAccessory& a) {
    ASSERT_FALSE(tessaryn::platform::writeAccessoryDescriptor(folder_, a.name, a));
  }

  // Waits until `count` announcements have come.
  std::vector<Announcement> waitForAnnouncements(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, test_support::kSafetyTimeout,
                                  [&] { return announcements_.size() >= count; }))
        << "only " << announcements_.size() << " of " << count << " announcements came";
    return announcements_;
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  test_support::TempHome home_;
  fs::path folder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<EAAccessoryManager> manager_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Announcement> announcements_;
  std::vector<std::string> log_;
};

TEST_F(AccessoryManagerTest, ListsTheDescribedAccessoriesInConnectionOrder) {
  place(accessory(9, "late"));
  place(accessory(2, "early"));
  std::ofstream(folder_ / "notes.txt") << "not a descriptor";
  std::ofstream(folder_ / ".early.json.tmp.abc123") << "{";
  const auto listed = manager_->connectedAccessories();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], accessory(2, "early"));
  EXPECT_EQ(listed[1], accessory(9, "late"));
}

TEST_F(AccessoryManagerTest, LeavesOutAndLogsOnceADescriptorThatDoesNotParse) {
  place(accessory(1, "good"));
  std::ofstream(folder_ / "broken.json") << R"({"connectionID": 1, "socket": "../escape"})";
  fs::create_symlink(folder_ / "good.json", folder_ / "link.json");
  EXPECT_EQ(manager_->connectedAccessories(), std::vector{accessory(1, "good")});
  EXPECT_EQ(manager_->connectedAccessories().size(), 1u);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u) << "reported once, not at every listing";
  EXPECT_NE(lines[0].find("broken.json"), std::string::npos) << lines[0];
}

TEST_F(AccessoryManagerTest, AnnouncesAccessoriesThatComeAndGoOnTheMainLoop) {
  manager_->registerForLocalNotifications();
  const auto caseAccessory = accessory(4, "case");
  place(caseAccessory);
  auto seen = waitForAnnouncements(1);
  EXPECT_EQ(seen[0].name, tessaryn::platform::EAAccessoryDidConnectNotification);
  EXPECT_EQ(seen[0].accessory, caseAccessory);
  EXPECT_TRUE(seen[0].fromManager) << "the notification's object is the manager";
  EXPECT_TRUE(seen[0].onMainThread);

  fs::remove(folder_ / "case.json");
  seen = waitForAnnouncements(2);
  EXPECT_EQ(seen[1].name, tessaryn::platform::EAAccessoryDidDisconnectNotification);
  EXPECT_EQ(seen[1].accessory, caseAccessory);
  EXPECT_TRUE(seen[1].onMainThread);
  EXPECT_TRUE(manager_->connectedAccessories().empty());
}

TEST_F(AccessoryManagerTest, AReplacedDescriptorIsADisconnectionThenAConnection) {
  place(accessory(1, "case"));
  manager_->registerForLocalNotifications();
  auto reconnected = accessory(2, "case");
  place(reconnected);
  const auto seen = waitForAnnouncements(2);
  EXPECT_EQ(seen[0].name, tessaryn::platform::EAAccessoryDidDisconnectNotification);
  EXPECT_EQ(seen[0].accessory.connectionID, 1u);
  EXPECT_EQ(seen[1].name, tessaryn::platform::EAAccessoryDidConnectNotification);
  EXPECT_EQ(seen[1].accessory, reconnected);
}

TEST_F(AccessoryManagerTest, AnnouncesNeitherEarlierAccessoriesNorChangesWhileUnregistered) {
  place(accessory(1, "before"));
  manager_->registerForLocalNotifications();
  manager_->unregisterForLocalNotifications();
  place(accessory(2, "unwatched"));
  manager_->registerForLocalNotifications();
  place(accessory(3, "watched"));
  const auto seen = waitForAnnouncements(1);
  drainMain();
  ASSERT_EQ(announcements_.size(), 1u);
  EXPECT_EQ(seen[0].accessory.name, "watched");
}

TEST_F(AccessoryManagerTest, ADescriptorThatDoesNotParseIsNotAnnounced) {
  manager_->registerForLocalNotifications();
  ASSERT_FALSE(tessaryn::platform::writeFileAtomically(folder_ / "bad.json", std::string_view("{oops")));
  place(accessory(5, "good"));
  const auto seen = waitForAnnouncements(1);
  drainMain();
  ASSERT_EQ(announcements_.size(), 1u);
  EXPECT_EQ(seen[0].accessory.name, "good");
}

TEST_F(AccessoryManagerTest, TheFolderGoingAwayDisconnectsEveryAccessory) {
  place(accessory(1, "one"));
  place(accessory(2, "two"));
  manager_->registerForLocalNotifications();
  fs::remove_all(folder_);
  const auto seen = waitForAnnouncements(2);
  for (const auto& announcement : seen) {
    EXPECT_EQ(announcement.name, tessaryn::platform::EAAccessoryDidDisconnectNotification);
  }
}

TEST(AccessoryManager, WithoutAUsableFolderListsNothing) {
  EAAccessoryManager manager(
      tessaryn::platform::accessoryError(tessaryn::platform::AccessoryErrorCode::folderNotOwnerOnly, "no folder"));
  EXPECT_TRUE(manager.connectedAccessories().empty());
  EXPECT_FALSE(manager.folder());
}

}  // namespace
