// Local notifications: delivery after the trigger's interval of platform time, replacement by
// identifier, refusal of unusable requests, authorisation, and how a delivered notification
// is shown (notify-send with its arguments as given, or a log line).
#include "tessaryn/platform/user_notifications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaryn/platform/log.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::platform::NotificationRequest;
using tessaryn::platform::UserNotificationCenter;

// Schedules local notifications, advances the fixture's clock instead of waiting, and checks what
// was shown. The centre works on a queue of its own, so results come back through promises, a
// mutex or flushCenter() before they are checked. The fixture resets the centre around each test
// and installs a presenter that records titles; tests of the real output take that presenter out
// again. The last tests look at the choice of notify-send, its arguments and the localized strings
// without scheduling anything.
NotificationRequest request(std::string identifier, std::string title, double seconds = 5.0,
                            bool repeats = false) {
  NotificationRequest made;
  made.identifier = std::move(identifier);
  made.content.title = std::move(title);
  made.content.body = "body";
  made.trigger = {seconds, repeats};
  return made;
}

class UserNotificationsTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    center().reset();
    // Called on the centre's queue, not on the test's thread, hence the lock. It writes to the
    // fixture's members, so it must not be called once the fixture is gone.
    center().setPresenter([this](const NotificationRequest& shown) {
      std::lock_guard lock(mutex_);
      shown_.push_back(shown.content.title);
    });
  }
  // The reverse of SetUp: the centre is reset while the base fixture is still up.
  void TearDown() override {
    center().reset();
    MainLoopFixture::TearDown();
  }

  static UserNotificationCenter& center() { return UserNotificationCenter::current(); }

  // Waits until every block the centre queued so far has run: a refused request's completion
  // queues behind them.
  void flushCenter() {
    std::promise<void> done;
    // A default request has no identifier, which is enough to be refused, so flushing leaves
    // nothing pending.
    center().add(NotificationRequest{}, [&done](auto) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  }
  // Flushes before it locks: the presenter needs the same mutex, so waiting for the queue while
  // holding it would block both sides until the timeout.
  std::vector<std::string> shown() {
    flushCenter();
    std::lock_guard lock(mutex_);
    return shown_;
  }

  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST_F(UserNotificationsTest, ARequestIsShownOnceWhenItsIntervalHasPassed) {
  std::promise<std::optional<tessaryn::platform::NSError>> completed;
  const auto caller = std::this_thread::get_id();
  std::thread::id completedOn;
  // completedOn is written before set_value() and read after the future is ready, which orders the
  // two accesses without a lock.
  center().add(request("id", "Hello"), [&](std::optional<tessaryn::platform::NSError> error) {
    completedOn = std::this_thread::get_id();
    completed.set_value(error);
  });
  auto result = completed.get_future();
  ASSERT_EQ(result.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_NE(completedOn, caller);
  EXPECT_EQ(center().pendingNotificationRequests().size(), 1u);

  // The two steps add up to the default interval of 5 seconds: nothing is due at 4.999, and
  // reaching 5 exactly is enough.
  clock().advance(4.999);
  EXPECT_TRUE(shown().empty());
  clock().advance(0.001);
  EXPECT_EQ(shown(), (std::vector<std::string>{"Hello"}));
  EXPECT_TRUE(center().pendingNotificationRequests().empty());
  // A one-shot request does not come back a minute later, but it stays in the list of delivered
  // ones.
  clock().advance(60);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(center().deliveredNotifications().size(), 1u);
}

TEST_F(UserNotificationsTest, ALaterRequestWithTheSameIdentifierReplacesTheFirst) {
  center().add(request("same", "first"));
  clock().advance(3);
  center().add(request("same", "second"));
  // Due at 3 + 4 = 7, while "second" is due at 3 + 5 = 8. The last advance goes from 5 to 8 and
  // crosses both, so they are shown in the order of their deadlines, not of their adding.
  center().add(request("other", "other", 4));
  clock().advance(2);  // the first request's time: it was replaced
  EXPECT_TRUE(shown().empty());
  clock().advance(3);
  EXPECT_EQ(shown(), (std::vector<std::string>{"other", "second"}));
}

TEST_F(UserNotificationsTest, UnusableRequestsAreRefusedAndScheduleNothing) {
  // One without an identifier, then intervals that are not positive or not finite. The title names
  // the case in a failure's trace.
  const NotificationRequest refused[] = {
      request("", "no identifier"),
      request("id", "zero", 0),
      request("id", "negative", -1),
      request("id", "nan", std::numeric_limits<double>::quiet_NaN()),
      request("id", "infinite", std::numeric_limits<double>::infinity()),
  };
  for (const auto& made : refused) {
    SCOPED_TRACE(made.content.title);
    std::promise<std::optional<tessaryn::platform::NSError>> completed;
    center().add(made, [&](auto error) { completed.set_value(error); });
    auto error = completed.get_future().get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, UserNotificationCenter::kErrorDomain);
  }
  EXPECT_TRUE(center().pendingNotificationRequests().empty());
}

TEST_F(UserNotificationsTest, WithoutAuthorisationNothingIsShownButTheCallSucceeds) {
  center().setAuthorized(false);
  std::promise<std::optional<tessaryn::platform::NSError>> completed;
  center().add(request("id", "hidden"), [&](auto error) { completed.set_value(error); });
  EXPECT_EQ(completed.get_future().get(), std::nullopt);
  clock().advance(5);
  EXPECT_TRUE(shown().empty());
  // Authorisation decides only about the showing: the request still runs its course and counts as
  // delivered.
  EXPECT_EQ(center().deliveredNotifications().size(), 1u);
}

TEST_F(UserNotificationsTest, ARepeatingRequestIsShownEveryInterval) {
  center().add(request("tick", "tick", 60, true));
  clock().advance(60);
  EXPECT_EQ(shown().size(), 1u);
  clock().advance(60);
  EXPECT_EQ(shown().size(), 2u);
  // A repeating request stays pending after each showing; removing it is what ends the repetition.
  center().removeAllPendingNotificationRequests();
  clock().advance(60);
  EXPECT_EQ(shown().size(), 2u);
}

TEST_F(UserNotificationsTest, OutsideADesktopSessionTheNotificationIsALogLine) {
  test_support::ScopedEnvironment display("DISPLAY", std::nullopt);
  test_support::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
  std::mutex mutex;
  std::vector<std::string> lines;
  // The writer runs on the centre's queue and refers to locals, so it needs their mutex and is
  // taken out again before they go.
  tessaryn::platform::setNSLogWriter([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  // An empty presenter brings back the default way of showing, here the log line.
  center().setPresenter({});
  auto made = request("id", "Case connected");
  made.content.body = "Tap to open";
  center().add(made);
  clock().advance(5);
  // The line is written on the centre's queue; without this wait the writer could be gone before
  // it arrives.
  flushCenter();
  tessaryn::platform::setNSLogWriter({});
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"Local notification: Case connected: Tap to open"}));
}

// A stand-in notify-send that writes the arguments it received, one a line.
class FakeNotifier {
 public:
  explicit FakeNotifier(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    fs::path script = folder_ / "notify-send";
    // The script fills args.tmp and then renames it to args in the same folder, so whoever waits
    // for args to exist never reads half a list. mv has its full path because the test replaces
    // PATH with folders that do not hold it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \""
                          << (folder_ / "args.tmp").string() << "\"\n/bin/mv \""
                          << (folder_ / "args.tmp").string() << "\" \""
                          << (folder_ / "args").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path argsFile() const { return folder_ / "args"; }
  // One line stands for one argument only as long as no argument contains a line break.
  std::vector<std::string> arguments() const {
    std::ifstream in(argsFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path folder_;
};

TEST_F(UserNotificationsTest, InADesktopSessionNotifySendGetsTheTextsAsTheyAre) {
  test_support::TempHome home;
  FakeNotifier notifier(home.path() / "bin");
  // The relative entry comes first and has to be passed over for the absolute one.
  test_support::ScopedEnvironment path("PATH", "relative:" + (home.path() / "bin").string());
  test_support::ScopedEnvironment display("DISPLAY", ":99");
  ASSERT_EQ(tessaryn::platform::desktopNotifier(), home.path() / "bin" / "notify-send");

  center().setPresenter({});
  // Without the "--" before it, the leading dash would make this an option; a shell would run the
  // part in $( ) and create the file checked for at the end.
  auto made = request("id", "-$(touch " + (home.path() / "pwned").string() + ")");
  made.content.body = "; rm -rf / `id` \"quoted\"";
  center().add(made);
  clock().advance(5);
  // notify-send runs as a process of its own, so an empty queue does not yet mean that the script
  // has finished.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(notifier.argsFile()); }));
  // The spawn read the environment on the centre's queue; the scoped variables may change it
  // only once that block is over.
  flushCenter();
  EXPECT_EQ(notifier.arguments(),
            (std::vector<std::string>{"--", made.content.title, made.content.body}));
  EXPECT_FALSE(fs::exists(home.path() / "pwned"));
}

TEST(DesktopNotifier, NeedsADisplayAndAnExecutableInAnAbsoluteFolder) {
  test_support::TempHome home;
  fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "notify-send") << "#!/bin/sh\n";

  test_support::ScopedEnvironment path("PATH", bin.string());
  test_support::ScopedEnvironment display("DISPLAY", std::nullopt);
  test_support::ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-0");
  fs::permissions(bin / "notify-send", fs::perms::owner_read | fs::perms::owner_write);
  if (::access((bin / "notify-send").c_str(), X_OK) != 0) {
    // (Root may execute anything, so this case only holds for other users.)
    EXPECT_EQ(tessaryn::platform::desktopNotifier(), std::nullopt) << "not executable";
  }
  fs::permissions(bin / "notify-send", fs::perms::owner_all);
  // DISPLAY is unset here, so WAYLAND_DISPLAY alone is enough for a desktop session.
  EXPECT_EQ(tessaryn::platform::desktopNotifier(), bin / "notify-send");
  {
    // A variable that is set but empty counts as no display.
    test_support::ScopedEnvironment noWayland("WAYLAND_DISPLAY", "");
    EXPECT_EQ(tessaryn::platform::desktopNotifier(), std::nullopt) << "no display";
  }
  {
    // "bin" would name the program from the current folder: such entries are skipped.
    test_support::ScopedEnvironment relative("PATH", "bin");
    const fs::path previous = fs::current_path();
    // From here "bin" does lead to the executable script, so only the rule on relative entries can
    // keep it from being found. The current folder belongs to the whole process and is put back
    // before the check.
    fs::current_path(home.path());
    auto found = tessaryn::platform::desktopNotifier();
    fs::current_path(previous);
    EXPECT_EQ(found, std::nullopt) << "relative PATH entry";
  }
}

TEST(DesktopNotifier, AnEmptyTitleGivesItsPlaceToTheMessage) {
  tessaryn::platform::NotificationContent content{"", "only message", true, ""};
  // notify-send requires a summary while its body is optional, so a lone text goes first and no
  // empty argument is passed.
  EXPECT_EQ(tessaryn::platform::desktopNotifierArguments(content),
            (std::vector<std::string>{"notify-send", "--", "only message"}));
  content.title = "title";
  content.body = "";
  EXPECT_EQ(tessaryn::platform::desktopNotifierArguments(content),
            (std::vector<std::string>{"notify-send", "--", "title"}));
}

TEST(LocalizedUserNotificationString, UsesTheHostsTableOrTheKey) {
  tessaryn::platform::setLocalizedUserNotificationStrings({{"Case connected", "Hülle verbunden"}});
  EXPECT_EQ(tessaryn::platform::localizedUserNotificationString("Case connected"), "Hülle verbunden");
  // Keys are matched with their case, and one without an entry comes back unchanged.
  EXPECT_EQ(tessaryn::platform::localizedUserNotificationString("case connected"), "case connected");
  // The table outlasts the call that set it, so it is emptied for the tests that follow.
  tessaryn::platform::setLocalizedUserNotificationStrings({});
  EXPECT_EQ(tessaryn::platform::localizedUserNotificationString("Case connected"), "Case connected");
}

}  // namespace
