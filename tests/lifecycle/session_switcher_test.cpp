// The session hand-over between apps of one group, played by two switchers in one process
// over one temporary container: who takes the session when, the core app's 0.25 s wait (on the
// manual clock), and the shared file's own safety (owner-only, links refused, whole-text
// signals).
#include "tessaryn/lifecycle/session_switcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tessaryn/platform/files.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/lifecycle/file_monitor.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::TessarynConfig;
using tessaryn::TessarynSessionSwitcher;

constexpr const char* kCoreApp = "com.example.core";
constexpr const char* kOtherApp = "com.example.other";

// One app of the group: its switcher and what the switcher asked of the app.
struct App {
  std::shared_ptr<TessarynSessionSwitcher> switcher;
  std::atomic<int> scans{0};
  std::atomic<int> givenUp{0};
  std::atomic<int> stops{0};
  std::atomic<int> completions{0};
};

class SessionSwitcherTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    folder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(folder_));
  }

  void TearDown() override {
    // Switchers (and their watches) go on the main loop, where their events run.
    runOnMain([&] { apps_.clear(); });
    MainLoopFixture::TearDown();
  }

  fs::path file() const { return folder_ / "TessarynConnection.ez"; }

  std::string fileText() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Written over the old text and then cut to length, as the apps write it: a watch that
  // runs meanwhile never reads an empty file, which would tell it nobody holds the session.
  void writeFile(const std::string& text) {
    { std::ofstream(file(), std::ios::binary | std::ios::in | std::ios::out) << text; }
    if (!fs::exists(file())) std::ofstream(file(), std::ios::binary) << text;
    fs::resize_file(file(), text.size());
  }

  // An app whose configuration is given (or, with no value, not stored yet).
  App& makeApp(std::optional<bool> isCoreApp, std::string bundle,
               std::optional<fs::path> folder = std::nullopt) {
    auto app = std::make_unique<App>();
    App* raw = app.get();
    std::shared_ptr<const TessarynConfig> config;
    if (isCoreApp) config = std::make_shared<TessarynConfig>(*isCoreApp, "group.com.example");
    TessarynSessionSwitcher::Dependencies dependencies;
    dependencies.configuration = [this, config] { return configured_ ? config : nullptr; };
    dependencies.bundleIdentifier = [bundle] { return std::optional<std::string>(bundle); };
    dependencies.tessarynDirectory = [dir = folder.value_or(folder_)] {
      return std::optional<std::string>(dir.string());
    };
    dependencies.scanForAccessory = [raw] { ++raw->scans; };
    dependencies.giveUpSession = [raw] { ++raw->givenUp; };
    dependencies.stopPostConnectQueue = [raw] { ++raw->stops; };
    runOnMain([&] { raw->switcher = TessarynSessionSwitcher::create(std::move(dependencies)); });
    apps_.push_back(std::move(app));
    return *raw;
  }

  // Asks for the session; gives the completions the app had right after the call, before any
  // file event could run.
  int request(App& app) {
    return runOnMain([&] {
      app.switcher->requestForExternalAccessorySession([&app] { ++app.completions; });
      return app.completions.load();
    });
  }

  test_support::TempHome home_;
  fs::path folder_;
  bool configured_ = true;
  std::vector<std::unique_ptr<App>> apps_;
};

TEST_F(SessionSwitcherTest, CoreAppTakesAnEmptyFileAtOnce) {
  App& core = makeApp(true, kCoreApp);
  EXPECT_EQ(fileText(), "");
  request(core);
  EXPECT_EQ(fileText(), kCoreApp);
  EXPECT_EQ(core.completions, 1);
  EXPECT_FALSE(core.switcher->isWaitingForRelease());
  EXPECT_EQ(core.stops, 0);
}

TEST_F(SessionSwitcherTest, CoreAppFindingItsOwnIdentifierTakesItWithoutAsking) {
  writeFile(kCoreApp);
  App& core = makeApp(true, kCoreApp);
  request(core);
  EXPECT_EQ(fileText(), kCoreApp);
  EXPECT_EQ(core.completions, 1);
  EXPECT_FALSE(core.switcher->isWaitingForRelease());
}

TEST_F(SessionSwitcherTest, OtherAppTakesTheSessionAtOnceWhateverTheFileHolds) {
  for (const std::string held : {"", kCoreApp, "RequestToRelease", "SessionReleased"}) {
    SCOPED_TRACE("file held \"" + held + "\"");
    writeFile(held);
    App& other = makeApp(false, kOtherApp);
    request(other);
    EXPECT_EQ(fileText(), kOtherApp);
    EXPECT_EQ(other.completions, 1);
    runOnMain([&] { apps_.clear(); });
  }
}

TEST_F(SessionSwitcherTest, CoreAppTakesTheSessionFromTheHolderWhenItAnswers) {
  App& other = makeApp(false, kOtherApp);
  request(other);
  ASSERT_EQ(fileText(), kOtherApp);

  App& core = makeApp(true, kCoreApp);
  // The request went out, the core app's own steps stopped, and it waits.
  EXPECT_EQ(request(core), 0);
  EXPECT_EQ(core.stops, 1);

  ASSERT_TRUE(waitUntil([&] { return core.completions == 1 && fileText() == kCoreApp; }))
      << "file holds \"" << fileText() << "\"";
  EXPECT_EQ(other.givenUp, 1);
  EXPECT_EQ(core.scans, 1);
  EXPECT_FALSE(core.switcher->isWaitingForRelease());

  // The answer cancelled the wait: nothing more happens once it would have run out.
  advance(1.0);
  drainMain();
  EXPECT_EQ(fileText(), kCoreApp);
  EXPECT_EQ(core.completions, 1);
  EXPECT_EQ(other.completions, 1);
  EXPECT_EQ(other.givenUp, 1);
}

TEST_F(SessionSwitcherTest, CoreAppTakesTheSessionAfterTheWaitWhenNobodyAnswers) {
  writeFile("com.example.gone");
  App& core = makeApp(true, kCoreApp);
  request(core);
  EXPECT_EQ(fileText(), "RequestToRelease");
  EXPECT_TRUE(core.switcher->isWaitingForRelease());

  advance(0.2);
  EXPECT_EQ(fileText(), "RequestToRelease");
  EXPECT_EQ(core.completions, 0);

  advance(0.05);
  ASSERT_TRUE(waitUntil([&] { return core.completions == 1 && fileText() == kCoreApp; }))
      << "file holds \"" << fileText() << "\"";
  EXPECT_EQ(core.scans, 1);
  EXPECT_FALSE(core.switcher->isWaitingForRelease());
}

TEST_F(SessionSwitcherTest, WhenTheCoreAppLeavesTheOtherAppTakesTheSessionBack) {
  App& other = makeApp(false, kOtherApp);
  request(other);
  App& core = makeApp(true, kCoreApp);
  request(core);
  ASSERT_TRUE(waitUntil([&] { return fileText() == kCoreApp && core.completions == 1; }));

  runOnMain([&] { core.switcher->leaveSessionControl(); });
  ASSERT_TRUE(waitUntil([&] { return other.completions == 2 && fileText() == kOtherApp; }))
      << "file holds \"" << fileText() << "\"";
  EXPECT_EQ(other.scans, 1);
  EXPECT_EQ(core.completions, 1);
}

TEST_F(SessionSwitcherTest, AnAppThatLeavesTakesTheEmptyFileAgain) {
  App& other = makeApp(false, kOtherApp);
  request(other);
  runOnMain([&] { other.switcher->leaveSessionControl(); });
  ASSERT_TRUE(waitUntil([&] { return other.completions == 2 && fileText() == kOtherApp; }));
  EXPECT_EQ(other.scans, 1);
}

// A second core app of the group on the same home, under its own identifier or the same one,
// takes nothing while the first runs, whatever the file says meanwhile, and says so once; once
// the first has ended (without leaving the file, as a killed app would) it takes the session.
TEST_F(SessionSwitcherTest, ASecondCoreAppWaitsUntilTheFirstHasEnded) {
  for (const std::string second : {"com.example.core2", kCoreApp}) {
    SCOPED_TRACE(second);
    writeFile("");
    App& first = makeApp(true, kCoreApp);
    request(first);
    ASSERT_EQ(fileText(), kCoreApp);
    test_support::CapturedLog log;

    App& waiting = makeApp(true, second);
    EXPECT_EQ(request(waiting), 0);
    EXPECT_TRUE(waiting.switcher->waitsForAnotherCoreApp());
    EXPECT_FALSE(first.switcher->waitsForAnotherCoreApp());
    EXPECT_EQ(log.linesWith("TS: Another core app of app group group.com.example runs on this "
                            "home and holds the session")
                  .size(),
              1u);
    // The first's case goes and comes back: the file empties and fills again meanwhile.
    runOnMain([&] { first.switcher->leaveSessionControl(); });
    drainMain();
    advance(2.0);
    runOnMain([&] { first.switcher->requestForExternalAccessorySession([] {}); });
    advance(2.0);
    EXPECT_EQ(fileText(), kCoreApp);
    EXPECT_EQ(waiting.completions, 0);
    EXPECT_EQ(waiting.scans, 0);
    EXPECT_EQ(waiting.stops, 0);

    // The first ends with the file as it was.
    runOnMain([&] { first.switcher.reset(); });
    advance(TessarynSessionSwitcher::kCoreAppLookInterval);
    advance(TessarynSessionSwitcher::kRequestToReleaseTimeout);
    ASSERT_TRUE(waitUntil([&] { return waiting.completions == 1 && fileText() == second; }))
        << "file holds \"" << fileText() << "\"";
    EXPECT_FALSE(waiting.switcher->waitsForAnotherCoreApp());
    runOnMain([&] { apps_.clear(); });
  }
}

// The teardown gives up only a session the file says this app holds: emptied, a file naming
// another app or carrying a signal would tell every app that nobody holds the session. (The
// core app leaves here: its watch takes nothing these texts offer, whenever its events come.)
TEST_F(SessionSwitcherTest, LeavingEmptiesOnlyAFileNamingThisApp) {
  struct Case {
    std::string held;
    std::string after;
  };
  const Case cases[] = {
      {kCoreApp, ""},
      {"", ""},
      {kOtherApp, kOtherApp},
      {"RequestToRelease", "RequestToRelease"},
  };
  App& core = makeApp(true, kCoreApp);
  for (const auto& c : cases) {
    SCOPED_TRACE("file held \"" + c.held + "\"");
    writeFile(c.held);
    runOnMain([&] { core.switcher->leaveSessionControl(); });
    EXPECT_EQ(fileText(), c.after);
  }
}

// An app whose session another app of the group took leaves it to that one, whatever time
// passes and whatever else the file says of the taker, and says so once; the file emptied, or
// the taker ended without emptying it (as a stopped or killed app does), it takes it again.
TEST_F(SessionSwitcherTest, ASessionTakenByAnotherAppIsLeftToItUntilItLetsGoOrEnds) {
  App& first = makeApp(false, "com.example.one");
  request(first);
  EXPECT_FALSE(runOnMain([&] { return first.switcher->leaveTheSessionToItsTaker(); }))
      << "its own session is not taken";

  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "the taker ends" : "the taker lets go");
    App& taker = makeApp(false, "com.example.two");
    request(taker);
    ASSERT_EQ(fileText(), "com.example.two");
    const int completions = first.completions;
    test_support::CapturedLog log;
    EXPECT_EQ(runOnMain([&] { return first.switcher->leaveTheSessionToItsTaker(); }),
              "com.example.two");
    runOnMain([&] { first.switcher->leaveSessionControl(); });
    advance(5.0);
    drainMain();
    EXPECT_TRUE(first.switcher->leavesTheSessionToAnotherApp());
    EXPECT_EQ(fileText(), "com.example.two");
    EXPECT_EQ(first.completions, completions);
    EXPECT_EQ(log.linesWith("com.example.two").size(), 1u);

    if (ends) {
      runOnMain([&] { taker.switcher.reset(); });
      advance(TessarynSessionSwitcher::kHolderLookInterval);
    } else {
      // It lets go and ends at once, before its own watch could take the empty file again.
      runOnMain([&] {
        taker.switcher->leaveSessionControl();
        taker.switcher.reset();
      });
    }
    ASSERT_TRUE(waitUntil([&] {
      return first.completions == completions + 1 && fileText() == "com.example.one";
    })) << "file holds \"" << fileText() << "\"";
    EXPECT_FALSE(first.switcher->leavesTheSessionToAnotherApp());
    runOnMain([&] { taker.switcher.reset(); });
    drainMain();
  }
}

// The holder that gave the session up to the core app waits, whatever time passes and whatever
// it asks meanwhile, until the core app has ended without emptying the file (as a stopped or
// killed app does); then it takes the session again. A request a core app left in the file as it
// ended is answered, and then no one's: the app does not wait on it.
TEST_F(SessionSwitcherTest, AnAppThatGaveTheSessionUpTakesItAgainOnceTheCoreAppHasEnded) {
  App& other = makeApp(false, kOtherApp);
  request(other);
  for (const bool coreAppRuns : {true, false}) {
    SCOPED_TRACE(coreAppRuns ? "the core app takes the session" : "a request left behind");
    const int completions = other.completions;
    const int givenUp = other.givenUp;
    App* core = nullptr;
    if (coreAppRuns) {
      core = &makeApp(true, kCoreApp);
      request(*core);
      ASSERT_TRUE(waitUntil([&] { return core->completions == 1 && fileText() == kCoreApp; }))
          << "file holds \"" << fileText() << "\"";
    } else {
      writeFile("RequestToRelease");
      ASSERT_TRUE(waitUntil([&] { return other.givenUp == givenUp + 1; }));
    }
    EXPECT_EQ(other.givenUp, givenUp + 1);
    EXPECT_TRUE(other.switcher->leavesTheSessionToAnotherApp());
    EXPECT_FALSE(other.switcher->mayOpenASession());

    if (core) {
      EXPECT_EQ(request(other), completions) << "took the session from the core app";
      advance(5.0);
      drainMain();
      EXPECT_EQ(fileText(), kCoreApp);
      EXPECT_EQ(other.completions, completions);
      runOnMain([&] { apps_.back()->switcher.reset(); });
    }
    advance(TessarynSessionSwitcher::kHolderLookInterval);
    ASSERT_TRUE(waitUntil([&] {
      return other.completions == completions + 1 && fileText() == kOtherApp;
    })) << "file holds \"" << fileText() << "\"";
    EXPECT_TRUE(other.switcher->mayOpenASession());
  }
}

TEST_F(SessionSwitcherTest, OnlyTheWholeWordIsASignal) {
  struct Case {
    std::string text;
    bool releases;
  };
  const Case cases[] = {
      {"RequestToRelease", true},
      {"com.example.RequestToRelease", false},
      {"RequestToReleaseSessionReleased", false},
      {"SessionReleased", false},
  };
  App& other = makeApp(false, kOtherApp);
  request(other);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int givenUpBefore = other.givenUp;
    runOnMain([&] {
      writeFile(c.text);
      other.switcher->connectionFileChanged();
    });
    EXPECT_EQ(other.givenUp - givenUpBefore, c.releases ? 1 : 0);
    EXPECT_EQ(fileText(), c.releases ? "SessionReleased" : c.text);
  }

  // The core app, waiting, does not take a text that merely contains the answer.
  writeFile(kOtherApp);
  runOnMain([&] { apps_.clear(); });
  writeFile("com.example.gone");
  App& core = makeApp(true, kCoreApp);
  request(core);
  runOnMain([&] {
    writeFile("NotSessionReleased");
    core.switcher->connectionFileChanged();
  });
  EXPECT_EQ(core.completions, 0);
  EXPECT_TRUE(core.switcher->isWaitingForRelease());
}

TEST_F(SessionSwitcherTest, TheFileIsCreatedOwnerOnly) {
  makeApp(false, kOtherApp);
  struct stat status {};
  ASSERT_EQ(::lstat(file().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SessionSwitcherTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  const fs::path target = home_.path() / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, file());
  test_support::CapturedLog log;

  App& other = makeApp(false, kOtherApp);
  request(other);
  EXPECT_EQ(other.completions, 0);
  EXPECT_FALSE(other.switcher->getConnectionFileData());
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  EXPECT_FALSE(log.errorLines().empty());
}

TEST_F(SessionSwitcherTest, WithoutAnAppGroupFolderNoRequestCompletes) {
  test_support::CapturedLog log;
  App& other = makeApp(false, kOtherApp, home_.path() / "missing" / "folder");
  request(other);
  EXPECT_EQ(other.completions, 0);
  EXPECT_FALSE(other.switcher->getConnectionFileData());
  EXPECT_FALSE(log.errorLines().empty());
}

TEST_F(SessionSwitcherTest, NothingIsPreparedBeforeTheConfigurationIsStored) {
  configured_ = false;
  App& other = makeApp(false, kOtherApp);
  EXPECT_FALSE(fs::exists(file()));
  request(other);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(other.completions, 0);

  configured_ = true;
  request(other);
  EXPECT_EQ(fileText(), kOtherApp);
  EXPECT_EQ(other.completions, 1);
}

TEST_F(SessionSwitcherTest, NoAppGroupFolderIsLoggedForSupport) {
  test_support::CapturedLog log;
  TessarynSessionSwitcher::Dependencies dependencies;
  dependencies.configuration = [] {
    return std::make_shared<const TessarynConfig>(false, "group.com.example");
  };
  std::shared_ptr<TessarynSessionSwitcher> switcher;
  runOnMain([&] { switcher = TessarynSessionSwitcher::create(std::move(dependencies)); });
  EXPECT_EQ(log.linesWith("TS: Unable to retrieve container directory, please verify "
                          "applicationGroupIdentifier. We are trying nil")
                .size(),
            1u);
  runOnMain([&] { switcher.reset(); });
}

class FileMonitorTest : public test_support::MainLoopFixture {
 protected:
  test_support::TempHome home_;
};

TEST_F(FileMonitorTest, ChangesRunTheHandlerOnTheMainThread) {
  const fs::path watched = home_.path() / "watched";
  std::ofstream(watched) << "";
  std::atomic<int> runs{0};
  std::atomic<bool> onMain{true};
  std::unique_ptr<tessaryn::FileMonitor> monitor;
  runOnMain([&] {
    monitor = std::make_unique<tessaryn::FileMonitor>(watched, [&] {
      ++runs;
      if (!tessaryn::platform::RunLoop::isMainThread()) onMain = false;
    });
  });
  EXPECT_TRUE(monitor->isActive());
  std::ofstream(watched) << "changed";
  EXPECT_TRUE(waitUntil([&] { return runs > 0; }));
  EXPECT_TRUE(onMain);
  runOnMain([&] { monitor.reset(); });
}

TEST_F(FileMonitorTest, ALinkIsNotWatched) {
  const fs::path target = home_.path() / "target";
  std::ofstream(target) << "";
  const fs::path link = home_.path() / "link";
  fs::create_symlink(target, link);
  test_support::CapturedLog log;
  std::unique_ptr<tessaryn::FileMonitor> monitor;
  runOnMain([&] { monitor = std::make_unique<tessaryn::FileMonitor>(link, [] {}); });
  EXPECT_FALSE(monitor->isActive());
  EXPECT_FALSE(log.errorLines().empty());
  runOnMain([&] { monitor.reset(); });
}

}  // namespace
