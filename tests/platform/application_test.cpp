// The application stand-in: moves between states post their notifications on the main thread,
// background tasks expire on the platform clock, and the idle timer records each request.
#include "tessaryn/platform/application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "support/main_loop_fixture.h"

namespace {

using tessaryn::platform::Application;
using tessaryn::platform::ApplicationState;

// Listens to the four lifecycle notifications for the length of each test and collects their names
// in posts_, so a test makes a move, drains the main loop and then compares. Application::shared()
// outlives a test, so it is reset on both sides of it.
class ApplicationTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    Application::shared().reset();
    auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
    for (auto name : {tessaryn::platform::ApplicationWillResignActiveNotification,
                      tessaryn::platform::ApplicationDidBecomeActiveNotification,
                      tessaryn::platform::ApplicationDidEnterBackgroundNotification,
                      tessaryn::platform::ApplicationWillEnterForegroundNotification}) {
      // The observer captures this, so its token is kept: an observer left registered after the
      // test would write into a destroyed fixture.
      tokens_.push_back(center.addObserver(name, [this](const tessaryn::platform::Notification& note) {
        // Only the main thread touches posts_ while the test waits in drainMain().
        posts_.push_back(note.name);
        // Both flags latch: once a post arrives off the main thread or with another object, the
        // flag stays false, so one check at the end of a test covers every post before it.
        onMain_ = onMain_ && tessaryn::platform::RunLoop::isMainThread();
        // The null test comes first, so a post that carries no Application fails the check instead
        // of being dereferenced.
        withApplication_ = withApplication_ && note.objectAs<Application*>() != nullptr &&
                           *note.objectAs<Application*>() == &Application::shared();
      }));
    }
  }
  void TearDown() override {
    for (auto token : tokens_) tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token);
    MainLoopFixture::TearDown();
    Application::shared().reset();
  }

  std::vector<tessaryn::platform::NotificationCenter::Token> tokens_;
  std::vector<std::string> posts_;
  bool onMain_ = true;
  bool withApplication_ = true;
};

TEST_F(ApplicationTest, MovesPostTheirNotificationsOnMainInOrder) {
  struct Step {
    // A pointer to member lets the table name the move itself; the loop calls it on the shared
    // application.
    void (Application::*move)();
    ApplicationState after;
    std::vector<std::string> posts;
  };
  const std::string resign(tessaryn::platform::ApplicationWillResignActiveNotification);
  const std::string active(tessaryn::platform::ApplicationDidBecomeActiveNotification);
  const std::string background(tessaryn::platform::ApplicationDidEnterBackgroundNotification);
  const std::string foreground(tessaryn::platform::ApplicationWillEnterForegroundNotification);
  // Each step starts from the state the previous one left, so the order of rows matters. The first
  // row posts nothing because a reset application is already active. Entering the background from
  // active passes through resigning, hence two posts, and returning gives foreground before
  // active. Repeating a move posts nothing.
  const Step steps[] = {
      {&Application::becomeActive, ApplicationState::active, {}},
      {&Application::resignActive, ApplicationState::inactive, {resign}},
      {&Application::resignActive, ApplicationState::inactive, {}},
      {&Application::becomeActive, ApplicationState::active, {active}},
      {&Application::enterBackground, ApplicationState::background, {resign, background}},
      {&Application::enterBackground, ApplicationState::background, {}},
      {&Application::becomeActive, ApplicationState::active, {foreground, active}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Without this, a step would also see the names posted by earlier steps.
    posts_.clear();
    (Application::shared().*steps[i].move)();
    // The move takes effect on the main loop, so both the posts and the new state can be read only
    // after draining.
    drainMain();
    EXPECT_EQ(posts_, steps[i].posts);
    EXPECT_EQ(Application::shared().applicationState(), steps[i].after);
  }
  EXPECT_TRUE(onMain_);
  EXPECT_TRUE(withApplication_);
}

TEST_F(ApplicationTest, AMoveIsNeverPostedInsideTheCall) {
  // The body occupies the main thread, so a queued move cannot run until it returns. Inside it,
  // the state is still active too: the change is deferred along with its post.
  runOnMain([this] {
    Application::shared().resignActive();
    EXPECT_TRUE(posts_.empty());
    EXPECT_EQ(Application::shared().applicationState(), ApplicationState::active);
  });
  drainMain();
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(ApplicationTest, ATaskEndedInTimeNeverExpires) {
  int expirations = 0;
  auto task = Application::shared().beginBackgroundTask("Close", [&] { ++expirations; });
  EXPECT_NE(task, tessaryn::platform::kInvalidBackgroundTask);
  Application::shared().endBackgroundTask(task);
  Application::shared().endBackgroundTask(task);  // a second end is ignored
  // Goes one second past the limit, so a task that was still running would have expired by now.
  advance(Application::kBackgroundTimeLimit + 1);

  EXPECT_EQ(expirations, 0);
  // An ended task stays in the list, which lets the test read how it finished.
  auto tasks = Application::shared().backgroundTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "Close");
  EXPECT_TRUE(tasks[0].ended);
  EXPECT_FALSE(tasks[0].expired);
}

TEST_F(ApplicationTest, ARunningTaskExpiresOnMainAtItsLimitAndIsEnded) {
  int expirations = 0;
  bool onMain = false;
  auto& application = Application::shared();
  auto endsItself = application.beginBackgroundTask("EndsItself", {});
  // Declared before the call because the handler needs the identifier that the call returns. It is
  // captured by reference and read only when the handler runs, after the assignment.
  tessaryn::platform::BackgroundTaskIdentifier recorded = tessaryn::platform::kInvalidBackgroundTask;
  recorded = application.beginBackgroundTask("Handler", [&] {
    ++expirations;
    onMain = tessaryn::platform::RunLoop::isMainThread();
    application.endBackgroundTask(recorded);
  });
  // A task whose handler leaves it running is ended by the stand-in.
  application.beginBackgroundTask("Leaves", [&] { ++expirations; });
  application.endBackgroundTask(endsItself);

  // Stops half a second short of the limit; the next half second lands exactly on it, so expiry is
  // due at the limit and not after it.
  advance(Application::kBackgroundTimeLimit - 0.5);
  EXPECT_EQ(expirations, 0);
  advance(0.5);
  // One count from "Handler" and one from "Leaves"; "EndsItself" was ended before the clock moved.
  EXPECT_EQ(expirations, 2);
  EXPECT_TRUE(onMain);
  for (const auto& task : application.backgroundTasks()) {
    SCOPED_TRACE(task.name);
    EXPECT_TRUE(task.ended);
    EXPECT_EQ(task.expired, task.name != "EndsItself");
  }
}

TEST_F(ApplicationTest, IdleTimerRecordsEveryRequest) {
  auto& application = Application::shared();
  EXPECT_FALSE(application.isIdleTimerDisabled());
  application.setIdleTimerDisabled(true);
  application.setIdleTimerDisabled(true);
  application.setIdleTimerDisabled(false);
  EXPECT_FALSE(application.isIdleTimerDisabled());
  // The repeated true is logged as well, so the list shows requests, not changes of state.
  EXPECT_EQ(application.idleTimerRequests(), (std::vector<bool>{true, true, false}));
  application.reset();
  EXPECT_TRUE(application.idleTimerRequests().empty());
}

}  // namespace
