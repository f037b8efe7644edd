// The local notification helper: one fixed request five seconds ahead, replaced by a second
// call, its texts through the host's localisation.
#include "tessaryn/lifecycle/local_notification_helper.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "tessaryn/platform/user_notifications.h"
#include "support/main_loop_fixture.h"

namespace {

using tessaryn::platform::NotificationRequest;
using tessaryn::platform::UserNotificationCenter;
using tessaryn::LocalNotificationHelper;

// Drives the helper against the shared notification centre, with time moved by hand through the
// fixture's clock, and looks at a request while it is pending and once it is shown. The presenter
// set in SetUp copies each shown request into shown_ under mutex_, and shown() returns a copy of
// that list after letting the centre's queue catch up. The timing tests therefore schedule,
// advance the clock, and only then ask shown().
class LocalNotificationHelperTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    center().reset();
    center().setPresenter([this](const NotificationRequest& shown) {
      std::lock_guard lock(mutex_);
      shown_.push_back(shown);
    });
  }
  void TearDown() override {
    // The centre and the string table are shared by the whole process, so a request or translation
    // left here would reach the next test.
    center().reset();
    tessaryn::platform::setLocalizedUserNotificationStrings({});
    MainLoopFixture::TearDown();
  }
  static UserNotificationCenter& center() { return UserNotificationCenter::current(); }

  // Everything shown once the centre's queue has run what it holds.
  std::vector<NotificationRequest> shown() {
    std::promise<void> done;
    // The completion of a blank request marks the point the queue has reached; what was queued
    // before it is already in shown_. The blank request adds no entry of its own.
    center().add(NotificationRequest{}, [&done](auto) { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(test_support::kSafetyTimeout), std::future_status::ready);
    std::lock_guard lock(mutex_);
    return shown_;
  }

  std::mutex mutex_;
  std::vector<NotificationRequest> shown_;
};

TEST_F(LocalNotificationHelperTest, SchedulesTheFixedRequestFiveSecondsAhead) {
  LocalNotificationHelper::presentLocalNotification("Title", "Message");
  auto pending = center().pendingNotificationRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].identifier, "TessarynLocalNotification");
  EXPECT_EQ(pending[0].content.categoryIdentifier, "com.tessaryn.localNotification");
  EXPECT_TRUE(pending[0].content.defaultSound);
  EXPECT_EQ(pending[0].trigger.timeInterval, 5.0);
  EXPECT_FALSE(pending[0].trigger.repeats);

  // Checks both sides of the due time: nothing at 4.9 seconds, one delivery at 4.9 + 0.1 = 5.
  clock().advance(4.9);
  EXPECT_TRUE(shown().empty());
  clock().advance(0.1);
  auto delivered = shown();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].content.title, "Title");
  EXPECT_EQ(delivered[0].content.body, "Message");
}

TEST_F(LocalNotificationHelperTest, ASecondCallWithinFiveSecondsReplacesTheFirst) {
  LocalNotificationHelper::presentLocalNotification("First", "one");
  clock().advance(2);
  LocalNotificationHelper::presentLocalNotification("Second", "two");
  // Now at 2 + 3 = 5 seconds, when the first request would have been due. The second counts from
  // its own call and is due at 2 + 5 = 7.
  clock().advance(3);
  EXPECT_TRUE(shown().empty());
  clock().advance(2);
  auto delivered = shown();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].content.title, "Second");
  EXPECT_EQ(delivered[0].content.body, "two");
}

TEST_F(LocalNotificationHelperTest, TextsGoThroughTheHostsLocalisation) {
  tessaryn::platform::setLocalizedUserNotificationStrings({{"Case connected", "Hülle verbunden"}});
  // Only the title has an entry in the table; a text without one comes out unchanged.
  LocalNotificationHelper::presentLocalNotification("Case connected", "Not in the table");
  auto pending = center().pendingNotificationRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].content.title, "Hülle verbunden");
  EXPECT_EQ(pending[0].content.body, "Not in the table");
}

}  // namespace
