// The notification centre: synchronous delivery on the posting thread, delivery through a
// queue, and registrations that change while a post is running.
#include "tessaryn/platform/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/main_loop_fixture.h"

namespace {

using tessaryn::platform::DispatchQueue;
using tessaryn::platform::Notification;
using tessaryn::platform::NotificationCenter;

// Holds a serial queue busy until released, so a test controls when queued blocks start.
class QueueGate {
 public:
  // The queued block waits on a shared future, with a timeout so that a gate nobody opens cannot
  // hold the queue for ever. Since that block occupies the serial queue, everything queued after
  // it stays pending until release().
  explicit QueueGate(DispatchQueue& queue) {
    queue.async(
        [future = open_.get_future().share()] { future.wait_for(test_support::kSafetyTimeout); });
  }
  // Leaving the gate's scope opens it, even when a failed ASSERT ends the test early. The block
  // owns its own share of the future's state, so the gate may be gone before the block wakes up.
  ~QueueGate() { release(); }
  void release() {
    // A second set_value() on a promise throws, so the flag lets release() be called by hand and
    // again by the destructor.
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

// Waits until every block queued so far on a serial queue has run.
void drain(DispatchQueue& queue) {
  std::promise<void> done;
  // A serial queue runs its blocks in order, so once this one runs, those queued before it are
  // done.
  queue.async([&done] { done.set_value(); });
  // A failed ASSERT here returns from drain() only; the calling test goes on to its next line.
  ASSERT_EQ(done.get_future().wait_for(test_support::kSafetyTimeout), std::future_status::ready);
}

TEST(NotificationCenter, PostCallsObserversOnThePostingThreadBeforeReturning) {
  NotificationCenter center;
  std::thread::id calledOn;
  int seen = 0;
  center.addObserver("TessarynFramework.Public.AccessoryConnected", [&](const Notification& n) {
    calledOn = std::this_thread::get_id();
    // The result -1 marks a missing object or one of another type. It differs from both the
    // initial 0 and the posted 7, so a failure shows which case occurred.
    seen = n.objectAs<int>() ? *n.objectAs<int>() : -1;
    // The object holds an int, so asking for a string gives null instead of a conversion.
    EXPECT_EQ(n.objectAs<std::string>(), nullptr);
  });
  std::thread::id poster;
  int seenWhenPostReturned = 0;
  std::thread([&] {
    poster = std::this_thread::get_id();
    center.post("TessarynFramework.Public.AccessoryConnected", 7);
    // The copy is taken on the posting thread straight after post(). Had the delivery been
    // deferred, it could still be 0 here. The join() below makes these plain variables readable
    // from the test's thread.
    seenWhenPostReturned = seen;
  }).join();
  EXPECT_EQ(calledOn, poster);
  EXPECT_EQ(seenWhenPostReturned, 7);
}

TEST(NotificationCenter, NamesMatchWholeAndCaseSensitiveAndEmptyMeansAll) {
  NotificationCenter center;
  std::vector<std::string> calls;
  center.addObserver("Public.A", [&](const Notification& n) { calls.push_back("A:" + n.name); });
  // This registration sits between the two named ones, so the expected list also shows that
  // observers are called in the order they were added.
  center.addObserver("", [&](const Notification& n) { calls.push_back("*:" + n.name); });
  center.addObserver("Public.B", [&](const Notification& n) { calls.push_back("B:" + n.name); });

  center.post("Public.A");
  center.post("public.a");
  center.post("Public.A.More");
  // The first post reaches the exact name and the empty one, giving two entries. The other two
  // differ by case or by a longer name, so only the empty-name observer adds an entry for each.
  EXPECT_EQ(calls, (std::vector<std::string>{"A:Public.A", "*:Public.A", "*:public.a",
                                             "*:Public.A.More"}));
}

TEST(NotificationCenter, NotificationCarriesObjectAndUserInfo) {
  NotificationCenter center;
  std::optional<Notification> received;
  // Keeping a copy lets the test inspect the notification after post() has returned.
  center.addObserver("n", [&](const Notification& n) { received = n; });
  center.post(Notification{"n", std::string("payload"), Notification::UserInfo{{"RegKey", 5}}});
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received->objectAs<std::string>(), "payload");
  ASSERT_TRUE(received->userInfo.has_value());
  EXPECT_EQ(std::any_cast<int>(received->userInfo->at("RegKey")), 5);

  // Posting by name alone replaces the stored copy with one whose object and user info are both
  // empty, so nothing of the earlier post carries over.
  center.post("n");
  EXPECT_FALSE(received->object.has_value());
  EXPECT_FALSE(received->userInfo.has_value());
}

TEST(NotificationCenter, RemovedObserverIsNoLongerCalled) {
  NotificationCenter center;
  int calls = 0;
  auto token = center.addObserver("n", [&](const Notification&) { ++calls; });
  // Zero is never a real token; it is what a refused registration returns, as the null block at
  // the end of this test shows.
  EXPECT_NE(token, 0u);
  center.post("n");
  center.removeObserver(token);
  center.removeObserver(token);  // twice: ignored
  center.removeObserver(12345);  // unknown: ignored
  center.post("n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(center.addObserver("n", nullptr), 0u);
}

TEST(NotificationCenter, BlocksMayChangeRegistrationsDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // The tokens exist before the block does because it captures them by reference. Both have been
  // assigned by the time the first post runs it.
  NotificationCenter::Token self = 0, later = 0;
  self = center.addObserver("n", [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(self);
    center.removeObserver(later);
    center.addObserver("n", [&](const Notification&) { calls.push_back("added"); });
  });
  center.addObserver("n", [&](const Notification&) { calls.push_back("middle"); });
  later = center.addObserver("n", [&](const Notification&) { calls.push_back("later"); });

  center.post("n");
  // A removal takes effect within the running post, so "later" is skipped although it was
  // registered when the post began. An observer added during the post is not called until the next
  // one.
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "middle"}));
  calls.clear();
  center.post("n");
  // "self" ran only once, so there is exactly one "added" observer, and it comes after "middle",
  // which was registered earlier.
  EXPECT_EQ(calls, (std::vector<std::string>{"middle", "added"}));
}

TEST(NotificationCenter, BlockMayPostAgain) {
  NotificationCenter center;
  std::vector<std::string> calls;
  center.addObserver("first", [&](const Notification&) {
    calls.push_back("first");
    // The nested post runs on the same thread inside the outer one. It would deadlock if the
    // centre held a non-recursive lock while calling its blocks.
    center.post("second");
  });
  center.addObserver("second", [&](const Notification&) { calls.push_back("second"); });
  center.post("first");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(NotificationCenter, QueueObserverRunsOnItsQueueAfterPostReturns) {
  NotificationCenter center;
  DispatchQueue queue("NotificationCenterTest");
  std::atomic<bool> called = false;
  bool onQueue = false;
  std::string object;
  center.addObserver("n", queue, [&](const Notification& n) {
    onQueue = queue.isCurrent();
    object = *n.objectAs<std::string>();
    called = true;
  });
  {
    // With the gate closed, the observer's call can only wait in the queue, so the check that it
    // has not run does not depend on timing.
    QueueGate gate(queue);
    center.post("n", std::string("payload"));
    EXPECT_FALSE(called);
  }
  // The gate opened at the end of the scope above. The observer's call was queued before this
  // drain, so it has completed when drain() succeeds.
  drain(queue);
  EXPECT_TRUE(called);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(object, "payload");
}

TEST(NotificationCenter, QueuedCallIsSkippedWhenRemovedBeforeItStarts) {
  NotificationCenter center;
  DispatchQueue queue("NotificationCenterTest");
  std::atomic<int> calls = 0;
  auto token = center.addObserver("n", queue, [&](const Notification&) { ++calls; });
  {
    QueueGate gate(queue);
    center.post("n");
    // The call is already queued but has not begun, so the registration has to be checked again
    // when the block's turn comes, not just at post time.
    center.removeObserver(token);
  }
  drain(queue);
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenter, ConcurrentPostsAndRegistrationsAreSafe) {
  NotificationCenter center;
  std::atomic<int> calls = 0;
  std::atomic<bool> stop = false;
  // This observer stays registered throughout, so the posts keep raising the count and the
  // progress loop below can end.
  auto keep = center.addObserver("n", [&](const Notification&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) center.post("n");
    });
  }
  for (int i = 0; i < 500; ++i) {
    // Odd rounds register under the exact name and even rounds under the empty one, so both kinds
    // of matching change while posts are being delivered.
    auto token = center.addObserver(i % 2 ? "n" : "", [&](const Notification&) {});
    center.removeObserver(token);
  }
  // Let the posting threads make some progress even on a slow machine.
  while (calls < 100) std::this_thread::yield();
  stop = true;
  // The threads use the centre and the counters by reference, so they must be joined before those
  // go out of scope.
  for (auto& thread : threads) thread.join();
  center.removeObserver(keep);
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
