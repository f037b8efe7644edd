// The SDK entry: the configuration and its checks, build() in a host that is not the core app,
// the core app's window, the first-run clean-up, log recording at start-up, the diagnostics
// entry, the wiring of the configuration and the connected case to the parts that read them,
// and the seams still answered by stand-ins.
//
// The framework settles its folders, keychain group and session file once per process, as in
// an app; these tests share one root folder per process for that reason.
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tessaryn/core/tessaryn_reachability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lifecycle/lifecycle_fakes.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/platform/user_defaults.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/lifecycle/session_switcher.h"
#include "tessaryn/core/top_view_controller.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/screens/debug_button.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;
using entry_test::caseDetails;
using entry_test::RecordingDiagnostics;
using entry_test::RecordingScreens;
using entry_test::ScopedSeam;
using entry_test::ScriptedStartupReport;
using tessaryn::BuildConfiguration;
using tessaryn::KeychainWrapper;
using tessaryn::LifecycleSeams;
using tessaryn::TessarynConfig;
using tessaryn::TessarynManager;
using tessaryn::TessarynManagerAccess;
using Keys = KeychainWrapper::Keys;

// The identifier that every working configuration in these tests uses. The expected paths of the
// group container and of the keychain file are built from it.
constexpr const char* kGroup = "group.com.example.entry";
// Expected later as the whole content of the session file, which names the app that holds the
// session.
constexpr const char* kBundle = "com.example.host";

// The root folder of this process's entry tests, removed when the process ends.
struct ProcessHome {
  ProcessHome() {
    const fs::path parent = fs::temp_directory_path();
    // mkdtemp replaces the six X characters in place, so the pattern has to sit in a writable
    // string and not in a literal.
    std::string pattern = (parent / "entry-XXXXXX").string();
    // The condition is evaluated before either branch, so the path is built from the pattern only
    // after mkdtemp has filled in the name.
    path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : parent / "entry";
  }
  ~ProcessHome() {
    // The overload with an error code does not throw. An exception that left this destructor would
    // end the process.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& processHome() {
  // Created at the first call and shared by every test after it, which the settle-once folders of
  // the framework need. The returned reference stays good until static objects are destroyed at
  // exit.
  static ProcessHome home;
  return home.path;
}

// The tests compare only the pointer and watch it expire; neither of the two strings is checked.
struct DataSource : tessaryn::PeripheralDetailDataSource {
  std::string getSerialNumber() override { return "HOST-1"; }
  std::string getFirmwareVersion() override { return "17.0"; }
};

// Puts back, before each test, the process-wide state that would otherwise leak from one test to
// the next: the configuration, the current case row, the first-run flag and the keychain. The root
// folder stays the same for the whole process, while the database gets a folder of its own for
// each test. Seams are not set here; a test installs the ones it needs and they end with its
// scope.
class EntryTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // Set before the calls below that may look up a folder, because the framework keeps the first
    // answer for the life of the process.
    home_.emplace("TESSARYN_HOME", processHome().string());
    tessaryn::platform::Bundle::main().setBundleIdentifier(kBundle);
    // Tests start as a host that is not the core app; one that needs the core app calls
    // configure(true) or passes true to build().
    configure(false);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder carries the test's name, so rows saved by one test cannot be counted by another.
    // The test of stored cases relies on this when it expects exactly two active rows.
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(),
        processHome() / "Databases" / test->name());
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
    // Without the flag the next clean-up counts as a first run, so a build() in a test also goes
    // through the keychain wipe.
    tessaryn::platform::UserDefaults::standard()->remove(TessarynManager::kHasRunBeforeKey);
    KeychainWrapper::wipeAllKeychain();
    // The wipe above spares this key, so it is deleted on its own. A true left by an earlier test
    // would otherwise start log recording in the next build().
    KeychainWrapper::deleteValue(Keys::recordLogs);
  }

  void TearDown() override {
    // Work still queued on the main loop has to run while the bundle identifier and TESSARYN_HOME
    // are in place, so the drain comes before both are undone.
    drainMain();
    tessaryn::platform::Bundle::main().reset();
    home_.reset();
    MainLoopFixture::TearDown();
  }

  // Stores a configuration without running any step of build(), so a test can call a single part
  // of the start-up under the role it wants.
  void configure(bool isCoreApp) {
    tessaryn::TessarynManagerAccess::setTessarynConfig(
        std::make_shared<const TessarynConfig>(isCoreApp, kGroup));
  }

  // Runs the whole entry on the main thread, then drains the loop so that work queued by build()
  // is done before the test checks anything. The returned error is dropped; tests that care about
  // it call TessarynManager::build() themselves.
  void build(bool isCoreApp, const std::shared_ptr<tessaryn::PeripheralDetailDataSource>& source) {
    runOnMain([&] { TessarynManager::build(TessarynConfig(isCoreApp, kGroup), source); });
    drainMain();
  }

  // Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a
  // comparison with expected text fails instead of throwing.
  static std::string textOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Optional so that the variable can be set after the base SetUp and given back before the base
  // TearDown, rather than living exactly as long as the fixture.
  std::optional<test_support::ScopedEnvironment> home_;
};

TEST(TessarynConfig, OnlyAnIdentifierThatNamesAFolderIsUsed) {
  struct Case {
    const char* identifier;
    bool valid;
  };
  // Besides the empty text and the two dot names, a separator of either kind or a double dot
  // anywhere is refused: "group..x" is no path by itself and still fails.
  const Case cases[] = {
      {"group.com.example.app", true}, {"", false},    {".", false},    {"..", false},
      {"../elsewhere", false},         {"a/b", false}, {"a\\b", false}, {"group..x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    const TessarynConfig config(true, c.identifier);
    EXPECT_EQ(config.hasValidAppGroupIdentifier(), c.valid);
    EXPECT_EQ(config.validAppGroupIdentifier().has_value(), c.valid);
    // The text comes back as it was given even when it is refused; only the two checks above tell
    // whether it may be used.
    EXPECT_EQ(config.appGroupIdentifier(), c.identifier);
    EXPECT_TRUE(config.isCoreApp());
  }
}

TEST(BuildConfiguration, RawValuesAndLabels) {
  EXPECT_EQ(tessaryn::fromRawValue<BuildConfiguration>(0), BuildConfiguration::dev);
  EXPECT_EQ(tessaryn::fromRawValue<BuildConfiguration>(1), BuildConfiguration::live);
  // The values just past either end, 2 and -1, give nothing here. Treating an unknown number as
  // LIVE is left to launchDiagnosticOptions(), as its test shows.
  EXPECT_FALSE(tessaryn::fromRawValue<BuildConfiguration>(2));
  EXPECT_FALSE(tessaryn::fromRawValue<BuildConfiguration>(-1));
  EXPECT_EQ(tessaryn::label(BuildConfiguration::dev), "DEV");
  EXPECT_EQ(tessaryn::label(BuildConfiguration::live), "LIVE");
}

TEST_F(EntryTest, BuildInAHostThatIsNotTheCoreAppShowsNoWindowAndTakesTheSession) {
  auto screens = std::make_shared<RecordingScreens>();
  ScopedSeam<tessaryn::FrameworkScreens> seam(screens);
  auto source = std::make_shared<DataSource>();
  build(false, source);

  // The fake notes each window it is asked to show, so an empty list means that build() never
  // asked.
  EXPECT_TRUE(screens->presented.empty());
  ASSERT_TRUE(tessaryn::TessarynManagerAccess::tessarynConfig());
  EXPECT_FALSE(tessaryn::TessarynManagerAccess::tessarynConfig()->isCoreApp());
  // Addresses are compared: the entry must hold the shared object itself, not a second one with
  // its own state.
  EXPECT_EQ(tessaryn::TessarynManagerAccess::reachability(), &tessaryn::TessarynReachability::shared());

  // The session file in the group's container names this app.
  const auto file = tessaryn::TessarynSessionSwitcher::shared().connectionFileURL();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, processHome() / "AppGroups" / kGroup / "Tessaryn" / "TessarynConnection.ez");
  // The identifier is the entire content, without a line break or any other field.
  EXPECT_EQ(textOf(*file), kBundle);
  // SetUp removed this flag, so a true here was written during build(), which shows that the
  // first-run clean-up is part of it.
  EXPECT_EQ(tessaryn::platform::UserDefaults::standard()->getBool(TessarynManager::kHasRunBeforeKey), true);

  // The host's data source is kept, weakly.
  EXPECT_EQ(TessarynManager::shared().peripheralDetailDataSource(), source);
  // This is the test's only strong reference. A strong copy kept anywhere in the entry would hold
  // the object alive and the getter would still return it.
  source.reset();
  EXPECT_FALSE(TessarynManager::shared().peripheralDetailDataSource());
}

// The case's notifications reach their handlers in a host that only called build(): the
// subsystems that own handlers are wired into the sessions' table by the entry.
TEST_F(EntryTest, BuildGivesTheSessionsEveryNotificationHandler) {
  build(false, nullptr);
  // The check is on the list of op codes and not on its size, so a failure prints the ones that
  // have no handler.
  EXPECT_THAT(tessaryn::NotificationHandlerTable::shared()->unhandledOpCodes(),
              ::testing::IsEmpty());
}

TEST_F(EntryTest, TheCoreAppsWindowSitsAboveAlertsWithTheHomeScreenAtItsRoot) {
  auto screens = std::make_shared<RecordingScreens>();
  ScopedSeam<tessaryn::FrameworkScreens> seam(screens);
  // build() is not called, so only the window step runs and the other start-up steps cannot affect
  // the result.
  configure(true);
  runOnMain([] { TessarynManagerAccess::setupTessarynRootWindow(); });

  // Stops the test here when nothing was presented, because the next line reads the first element.
  ASSERT_EQ(screens->presented.size(), 1u);
  const auto& asked = screens->presented[0];
  EXPECT_EQ(asked.storyboardName, "Tessaryn");
  EXPECT_EQ(asked.rootViewControllerIdentifier, "RootViewController");
  // One step above the alert level, since a window at the same level would not be sure to sit
  // above an alert.
  EXPECT_EQ(asked.windowLevel, TessarynManager::kAlertWindowLevel + 1);
  EXPECT_FALSE(asked.isHidden);
  EXPECT_TRUE(asked.isKeyWindow);
  // The request seen by the screens and the window kept by the manager are checked separately;
  // later parts of the framework use the kept one.
  const auto window = TessarynManager::shared().tessarynWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowLevel, TessarynManager::kAlertWindowLevel + 1);
}

// The parts below the entry that present alerts find the core app's window through the entry,
// not the key window, which may be the host's.
TEST_F(EntryTest, AlertsArePresentedFromTheCoreAppsWindowOnceItIsShown) {
  // Unlike RecordingScreens, this fake makes a real window, with a root chosen by the test. That
  // gives the search for the top controller something to start from.
  struct WindowMakingScreens : tessaryn::FrameworkScreens {
    std::shared_ptr<ui::ViewController> root;
    // The argument is the entry's own window record, passed by reference, so filling its window
    // member is how the entry gets hold of the new window.
    bool presentRootWindow(tessaryn::TessarynWindow& window) override {
      window.window = std::make_shared<ui::Window>();
      window.window->setRootViewController(root);
      return true;
    }
  };
  auto screens = std::make_shared<WindowMakingScreens>();
  ScopedSeam<tessaryn::FrameworkScreens> seam(screens);
  configure(true);
  // Declared outside the blocks because both use them: the host's window has to live on until the
  // second block has looked for its root.
  std::shared_ptr<ui::Window> host;
  std::shared_ptr<ui::ViewController> hostRoot;
  runOnMain([&] {
    host = std::make_shared<ui::Window>();
    hostRoot = std::make_shared<ui::ViewController>();
    host->setRootViewController(hostRoot);
    // The host's window is key before the core app's window exists. A search that began at the key
    // window would return hostRoot, and the first expectation would fail.
    host->makeKeyAndVisible();
    auto pushed = std::make_shared<ui::ViewController>();
    // The root is a navigation controller around another controller, so the expected answer is not
    // the root itself and the search has to step into it.
    screens->root = std::make_shared<ui::NavigationController>(pushed);
    TessarynManagerAccess::setupTessarynRootWindow();
    EXPECT_EQ(tessaryn::topViewController(), pushed);
  });
  // Screens that made no window leave the walk to the key window.
  ScopedSeam<tessaryn::FrameworkScreens> windowless(std::make_shared<RecordingScreens>());
  runOnMain([&] {
    TessarynManagerAccess::setupTessarynRootWindow();
    EXPECT_EQ(tessaryn::topViewController(), hostRoot);
    host->setHidden(true);
  });
}

// The debug button opens the same diagnostics as the host's diagnostics call.
TEST_F(EntryTest, ADebugButtonTapOpensTheDiagnosticsTheEntryHolds) {
  auto diagnostics = std::make_shared<RecordingDiagnostics>();
  ScopedSeam<tessaryn::DiagnosticTools> seam(diagnostics);
  runOnMain([] {
    auto host = std::make_shared<ui::Window>();
    host->setRootViewController(std::make_shared<ui::ViewController>());
    host->makeKeyAndVisible();
    auto button = tessaryn::TSDebugButtonViewController::create();
    // This only sets what a tap will do and with which configuration; nothing is launched until
    // the tap on the next line.
    button->openDiagnosticsOnTap(BuildConfiguration::dev);
    // The tap is sent as an event at the button's centre, so the path from the event to the button
    // is tested along with the action.
    ui::UIEvents::tap(button->debugButton()->center());
    // The button's window stays for the process; the test's goes with the test.
    button->window()->setHidden(true);
    button->window()->setRootViewController(nullptr);
    host->setHidden(true);
  });
  // One launch, with the configuration given to the button. The stored configuration is still the
  // one from SetUp, not the core app, so this path opens the diagnostics where
  // launchDiagnosticOptions() would not.
  EXPECT_EQ(diagnostics->launches, std::vector<BuildConfiguration>{BuildConfiguration::dev});
}

TEST_F(EntryTest, TheFirstRunWipesTheKeychainAndLaterRunsDoNot) {
  // Two keys are stored so that one clean-up can show both sides of the wipe: the password goes
  // and the log-recording switch stays.
  ASSERT_TRUE(KeychainWrapper::setValue("left over", Keys::password));
  ASSERT_TRUE(KeychainWrapper::setBool(true, Keys::recordLogs));
  runOnMain([] { TessarynManagerAccess::firstRunCleanup(); });
  EXPECT_FALSE(KeychainWrapper::getValue(Keys::password));
  // The log-recording switch survives a wipe.
  EXPECT_EQ(KeychainWrapper::getBool(Keys::recordLogs), true);
  EXPECT_EQ(tessaryn::platform::UserDefaults::standard()->getBool(TessarynManager::kHasRunBeforeKey), true);

  // Stored after the flag was set, so it can survive the second clean-up only if that call skips
  // the wipe.
  ASSERT_TRUE(KeychainWrapper::setValue("kept", Keys::password));
  runOnMain([] { TessarynManagerAccess::firstRunCleanup(); });
  EXPECT_EQ(KeychainWrapper::getValue(Keys::password), "kept");
}

TEST_F(EntryTest, StoredCasesAreMarkedInactiveAtEveryStart) {
  // An ASSERT returns only from the function it stands in, which has to return void. A failure in
  // this lambda is recorded but does not by itself end the test.
  const auto storeActiveCases = [] {
    for (const char* serial : {"VC-1", "VC-2"}) {
      tessaryn::VevezIrodRowValues values;
      values.serialNumber = serial;
      ASSERT_TRUE(tessaryn::MOVevezIrod::saveVevezIrod(values));
    }
    // Both rows must be active before the start under test, so that the empty list afterwards is
    // the work of the clean-up and not of a save that failed.
    ASSERT_EQ(tessaryn::VevezIrodOperations::getAllActiveVevezIrods()->size(), 2u);
  };
  // The first pass runs without the first-run flag and the second with it. Marking cases inactive
  // must therefore not depend on the branch that wipes the keychain.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    storeActiveCases();
    runOnMain([] { TessarynManagerAccess::firstRunCleanup(); });
    const auto active = tessaryn::VevezIrodOperations::getAllActiveVevezIrods();
    // Tells a missing result from an empty list before the pointer is used.
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->empty());
  }
}

TEST_F(EntryTest, LogRecordingStartsOnlyWhenItsKeychainFlagIsSet) {
  auto diagnostics = std::make_shared<RecordingDiagnostics>();
  ScopedSeam<tessaryn::DiagnosticTools> seam(diagnostics);
  struct Case {
    // Three states, because a key that was never stored has to act like false and is not the same
    // as a stored false.
    std::optional<bool> flag;
    int recordings;
  };
  for (const auto& c : {Case{std::nullopt, 0}, Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.flag ? (*c.flag ? "true" : "false") : "absent");
    if (c.flag) {
      ASSERT_TRUE(KeychainWrapper::setBool(*c.flag, Keys::recordLogs));
    } else {
      // Deletes the key again even though SetUp did so, which keeps this row of the table
      // independent of its place in the order.
      KeychainWrapper::deleteValue(Keys::recordLogs);
    }
    // The count runs on through the loop, so each case looks at the difference. For true it goes
    // from 0 to 1.
    const int before = diagnostics->recordings;
    // The first pass also wipes the keychain, since the first-run flag is not set yet. The later
    // ones find it set, and the recording switch would outlast a wipe anyway.
    build(false, nullptr);
    EXPECT_EQ(diagnostics->recordings - before, c.recordings);
  }
}

TEST_F(EntryTest, TheDiagnosticsOpenOnlyInTheCoreApp) {
  auto diagnostics = std::make_shared<RecordingDiagnostics>();
  ScopedSeam<tessaryn::DiagnosticTools> seam(diagnostics);
  test_support::CapturedLog log;

  // With a configuration that is not the core app the call is dropped without a launch, which is a
  // different case from having no configuration at all, tested at the end.
  configure(false);
  TessarynManager::launchDiagnosticOptions(BuildConfiguration::live);
  EXPECT_TRUE(diagnostics->launches.empty());

  configure(true);
  TessarynManager::launchDiagnosticOptions(BuildConfiguration::live);
  // The explicit integer type selects the overload for raw values. 0 becomes dev, while 2 matches
  // no configuration and takes the fallback.
  TessarynManager::launchDiagnosticOptions(std::int64_t{0});
  TessarynManager::launchDiagnosticOptions(std::int64_t{2});
  // An unknown configuration may be a release build: it opens as LIVE, never as DEV.
  EXPECT_EQ(diagnostics->launches,
            (std::vector<BuildConfiguration>{BuildConfiguration::live, BuildConfiguration::dev,
                                             BuildConfiguration::live}));
  EXPECT_EQ(log.linesWith("Unknown build configuration 2; treated as LIVE").size(), 1u);

  // Puts the entry back in the state before build(). The call must then log and return; the count
  // of launches stays at the 3 made above.
  tessaryn::TessarynManagerAccess::setTessarynConfig(nullptr);
  TessarynManager::launchDiagnosticOptions(BuildConfiguration::dev);
  EXPECT_EQ(diagnostics->launches.size(), 3u);
  EXPECT_EQ(log.linesWith("launchDiagnosticOptions called before build").size(), 1u);
}

TEST_F(EntryTest, PushTokenAndPayloadsAreHandedOnUnchanged) {
  // One object stands behind both seams, so a payload sent to the token service, or a token sent
  // to the payload handler, would show up in the wrong list.
  struct Recorder : tessaryn::PushPayloadHandler, tessaryn::PushTokenService {
    std::vector<nlohmann::json> payloads;
    std::vector<std::string> tokens;
    void validateResponse(const nlohmann::json& userInfo) override { payloads.push_back(userInfo); }
    void setAPNSToken(const std::string& token) override { tokens.push_back(token); }
  };
  auto recorder = std::make_shared<Recorder>();
  ScopedSeam<tessaryn::PushPayloadHandler> payloads(recorder);
  ScopedSeam<tessaryn::PushTokenService> tokens(recorder);
  test_support::CapturedLog log;

  // A string and a nested array, so that a change to either kind of value on the way would make
  // the comparison fail.
  const auto payload = nlohmann::json::parse(R"({"type":"Device_Enrolled","n":[1,2]})");
  TessarynManager::validatePushNotification(payload);
  TessarynManager::setAPNSToken("a1b2c3");
  EXPECT_EQ(recorder->payloads, std::vector<nlohmann::json>{payload});
  EXPECT_EQ(recorder->tokens, std::vector<std::string>{"a1b2c3"});
  // The arrival of a token is logged, but the token itself must not appear in any line, which the
  // next check makes sure of.
  EXPECT_EQ(log.linesWith("Receive APNS token").size(), 1u);
  EXPECT_TRUE(log.linesWith("a1b2c3").empty());
}

TEST_F(EntryTest, ThePartsThatReadTheConfigurationAndTheCaseAreWired) {
  EXPECT_EQ(tessaryn::TessarynFileManager::TessarynDirectory(),
            (processHome() / "AppGroups" / kGroup / "Tessaryn").string());
  // A value is stored first because the check that follows is on the file this write leaves
  // behind: the keychain must be the group's, under the shared root.
  ASSERT_TRUE(KeychainWrapper::setValue("4242", Keys::portNo));
  EXPECT_TRUE(
      fs::exists(processHome() / "Keychains" / "groups" / (std::string(kGroup) + ".keychain")));

  auto report = std::make_shared<ScriptedStartupReport>();
  ScopedSeam<tessaryn::CaseStartupReport> seam(report);
  // Before any report there is no case, and both accessors say so with an empty result rather than
  // a default object.
  EXPECT_FALSE(TessarynManager::connectedVevezIrod());
  EXPECT_FALSE(tessaryn::connectedSerialNumber());

  const auto details = caseDetails("VC-0042");
  // The scripted report hands this object to the connection manager when it is asked for the
  // details below. The connected case is expected to follow from that call alone.
  report->details = details;
  runOnMain([] { tessaryn::TessarynManagerAccess::connectionManager().getVevezIrodDetails(); });
  drainMain();
  // The same object is expected from the manager and from the free function, which shows that the
  // entry wired the function to the manager's case and not to a copy.
  EXPECT_EQ(TessarynManager::connectedVevezIrod(), details);
  EXPECT_EQ(tessaryn::connectedVevezIrod(), details);
  EXPECT_EQ(tessaryn::connectedSerialNumber(), "VC-0042");

  // A report that ends without details must clear the case from the step before, not leave it as
  // connected.
  report->details = nullptr;
  runOnMain([] { tessaryn::TessarynManagerAccess::connectionManager().getVevezIrodDetails(); });
  drainMain();
  EXPECT_FALSE(TessarynManager::connectedVevezIrod());
  EXPECT_FALSE(tessaryn::connectedSerialNumber());
}

// Each configuration the framework cannot start with: build() returns the first cause with
// the system's own text, one Error line says it, and nothing else starts or complains.
TEST_F(EntryTest, AConfigurationThatCannotWorkIsReportedToTheHostWithItsCause) {
  using tessaryn::ConfigurationErrorCode;
  // Used in two cases: as the parent of a home folder, where creating a folder fails with "Not a
  // directory", and as an accessory folder that is really a file.
  const fs::path notAFolder = processHome() / "plain-file";
  std::ofstream(notAFolder) << "x";
  const fs::path notPem = processHome() / "not-pem.crt";
  std::ofstream(notPem) << "MIIB not a certificate\n";
  const fs::path openFolder = processHome() / "shared-accessories";
  fs::create_directories(openFolder);
  // Set explicitly because the process's umask may take away group bits when a folder is created.
  // Owner and group rights together give the mode 0770 that the message must quote.
  fs::permissions(openFolder, fs::perms::owner_all | fs::perms::group_all);
  struct Case {
    const char* name;
    std::string identifier;
    // Empty means that the case keeps the TESSARYN_HOME set by the fixture.
    std::optional<std::string> home;
    ConfigurationErrorCode code;
    std::string cause;
    // A variable of the environment set for the case.
    std::optional<std::pair<const char*, std::string>> variable = std::nullopt;
  };
  // Each row breaks one thing and leaves the rest working, so the reported cause can only come
  // from that row. The name of 300 characters passes the identifier check and fails only when the
  // folder is made, so it gets a different code from "../outside".
  const Case cases[] = {
      {"an identifier that is a path", "../outside", std::nullopt,
       ConfigurationErrorCode::invalidAppGroupIdentifier, "\"../outside\" cannot name a container"},
      {"an identifier too long for a folder name", std::string(300, 'g'), std::nullopt,
       ConfigurationErrorCode::appGroupContainerUnavailable, "File name too long"},
      {"a TESSARYN_HOME that cannot be written", kGroup, (notAFolder / "home").string(),
       ConfigurationErrorCode::homeUnavailable, "(TESSARYN_HOME) cannot be used: Not a directory"},
      {"an accessory folder that is a file", kGroup, std::nullopt,
       ConfigurationErrorCode::accessoryFolderUnavailable,
       "The accessory folder " + notAFolder.string() + " (TESSARYN_ACCESSORY_DIR) is a file, not a folder",
       std::pair{"TESSARYN_ACCESSORY_DIR", notAFolder.string()}},
      {"an accessory folder open to others", kGroup, std::nullopt,
       ConfigurationErrorCode::accessoryFolderUnavailable,
       "The accessory folder " + openFolder.string() + " (TESSARYN_ACCESSORY_DIR) is open to others (mode 0770)",
       std::pair{"TESSARYN_ACCESSORY_DIR", openFolder.string()}},
      {"a server address that is not a URL", kGroup, std::nullopt,
       ConfigurationErrorCode::invalidServerUrl,
       "TESSARYN_SERVER_URL (\"org.example/tessaryn-web-sensor/\") is not an absolute https URL",
       std::pair{"TESSARYN_SERVER_URL", std::string("org.example/tessaryn-web-sensor/")}},
      {"plain http to a server elsewhere", kGroup, std::nullopt,
       ConfigurationErrorCode::invalidServerUrl, "TESSARYN_SERVER_URL (\"http://org.example/\") must use https",
       std::pair{"TESSARYN_SERVER_URL", std::string("http://org.example/")}},
      {"a CA file that is not there", kGroup, std::nullopt, ConfigurationErrorCode::unusableCaFile,
       "TESSARYN_CA_FILE (" + (processHome() / "missing.pem").string() + ") does not exist",
       std::pair{"TESSARYN_CA_FILE", (processHome() / "missing.pem").string()}},
      {"a CA file that is a folder", kGroup, std::nullopt, ConfigurationErrorCode::unusableCaFile,
       "TESSARYN_CA_FILE (" + processHome().string() + ") is a folder",
       std::pair{"TESSARYN_CA_FILE", processHome().string()}},
      {"a CA file without a PEM certificate", kGroup, std::nullopt,
       ConfigurationErrorCode::unusableCaFile,
       "TESSARYN_CA_FILE (" + notPem.string() + ") holds no PEM certificate",
       std::pair{"TESSARYN_CA_FILE", notPem.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the override ends with the case and the next one sees the
    // fixture's value again.
    std::optional<test_support::ScopedEnvironment> home;
    if (c.home) home.emplace("TESSARYN_HOME", *c.home);
    std::optional<test_support::ScopedEnvironment> variable;
    if (c.variable) variable.emplace(c.variable->first, c.variable->second);
    // Clears the address and the CA file that may have been set in code, so that the case's
    // environment variable is what build() has to judge.
    tessaryn::WebServiceSettings::setServerUrl(std::nullopt);
    tessaryn::WebServiceSettings::setCaFile(std::nullopt);
    // Created anew for each case, so the count below covers the lines of this one build().
    test_support::CapturedLog log;
    const auto error = runOnMain(
        [&] { return TessarynManager::build(TessarynConfig(false, c.identifier), nullptr); });
    drainMain();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, tessaryn::kConfigurationErrorDomain);
    EXPECT_EQ(error->code, static_cast<std::int64_t>(c.code));
    EXPECT_NE(error->localizedDescription.find(c.cause), std::string::npos)
        << error->localizedDescription;
    // All lines are counted, not just errors. A part that started in spite of the error, or
    // complained about it a second time, would raise the number.
    ASSERT_EQ(log.lines().size(), 1u) << "one line, no cascade";
    EXPECT_NE(log.errorLines().at(0).find("Tessaryn cannot start: " + error->localizedDescription),
              std::string::npos);
  }
  // Where "../outside" would have ended up if it had been joined to AppGroups: the second path
  // spells out the join and the first is its short form.
  EXPECT_FALSE(fs::exists(processHome() / "outside"));
  EXPECT_FALSE(fs::exists(processHome() / "AppGroups" / ".." / "outside"));
}

// While alive, no file of this process can grow: a write past the limit fails with EFBIG
// (SIGXFSZ ignored), as a write to a full disk fails, and folders can still be made.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    // Without the old limit there is nothing to go back to, so nothing is changed and active()
    // stays false.
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) return;
    // Done before the limit is lowered. By default SIGXFSZ ends the process, so a write between
    // the two steps could otherwise kill the test run.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit goes to zero. The hard limit is kept, because a process without
    // privileges may raise its soft limit again only up to the hard one.
    const rlimit none{0, previous_.rlim_max};
    active_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    // The limit was refused, so the signal handling is put back at once; lift() does nothing for
    // an inactive object.
    if (!active_) std::signal(SIGXFSZ, previousHandler_);
  }
  ~NoFileGrowth() { lift(); }
  bool active() const { return active_; }
  // Undoes the constructor in reverse order, limit first and handler second, so no write meets the
  // limit with the default action in place. Clearing active_ makes a second call harmless, such as
  // the one from the destructor after an explicit lift().
  void lift() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
    active_ = false;
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool active_ = false;
};

// A full disk at start-up: the folders are there, but the store cannot be written. build()
// says so with the system's cause and starts nothing; once space is back it starts.
TEST_F(EntryTest, AStoreThatCannotBeWrittenStopsTheStartWithItsCause) {
  // The configuration stored by SetUp. A start that fails must leave this very object in place,
  // which is checked by pointer at the end of the first half.
  const auto before = tessaryn::TessarynManagerAccess::tessarynConfig();
  std::optional<tessaryn::platform::NSError> error;
  test_support::CapturedLog log;
  {
    // Lives only for the block around build(), so the limit is gone before the expectations run
    // and the second start finds a disk it can write to.
    NoFileGrowth full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be set here";
    error =
        runOnMain([] { return TessarynManager::build(TessarynConfig(false, kGroup), nullptr); });
  }
  drainMain();
  ASSERT_TRUE(error) << "build() started on a store it cannot write";
  EXPECT_EQ(error->domain, tessaryn::kConfigurationErrorDomain);
  EXPECT_EQ(error->code,
            static_cast<std::int64_t>(tessaryn::ConfigurationErrorCode::homeUnavailable));
  EXPECT_THAT(error->localizedDescription, ::testing::HasSubstr("store"));
  // The text is taken from the system for EFBIG instead of being written out, so the check follows
  // the wording of the platform it runs on.
  EXPECT_THAT(error->localizedDescription,
              ::testing::HasSubstr(std::system_category().message(EFBIG)));
  ASSERT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_THAT(log.errorLines().at(0),
              ::testing::HasSubstr("Tessaryn cannot start: " + error->localizedDescription));
  EXPECT_EQ(tessaryn::TessarynManagerAccess::tessarynConfig(), before);

  // The same configuration in the same process: the failed attempt must not have left anything
  // behind that blocks a later start.
  const auto again =
      runOnMain([] { return TessarynManager::build(TessarynConfig(false, kGroup), nullptr); });
  drainMain();
  // The message is streamed only when the expectation fails, which is when an error is present, so
  // reading the optional here is sound.
  EXPECT_FALSE(again) << *again;
}

// A process killed while it wrote the MQTT client identity leaves the file's temporary (a
// client identity) in the certificate folder, one more for each such kill; one killed while it
// copied the store leaves the copy, its secrets not yet blanked. The next start removes them
// all, and nothing else.
TEST_F(EntryTest, TheStartRemovesWhatWritesThatWereKilledLeft) {
  const fs::path certificates = processHome() / "AppGroups" / kGroup / "Tessaryn" / "Certificate";
  const fs::path copies = processHome() / "Caches" / "DatabaseCopies";
  const std::string copy(tessaryn::DatabaseFileName);
  // The temporaries carry a random ending, most also a leading dot, and one is the journal of an
  // unfinished copy. Each form needs its own entry, as a pattern that fits one need not fit the
  // others.
  const std::vector<fs::path> stale = {certificates / ".mqttCertificate.p12.Ab12Cd",
                                       certificates / ".mqttCertificate.p12.tmp.Ef34Gh",
                                       copies / ("." + copy + ".Ij56Kl"), copies / ("." + copy + ".Ij56Kl-journal"),
                                       copies / (copy + ".Mn78Op")};
  // The finished files stay although the names to be removed are built from theirs: the plain copy
  // has to survive while the same name with ".Mn78Op" goes.
  const std::vector<fs::path> kept = {certificates / "mqttCertificate.p12", certificates / "notes.txt",
                                      copies / copy};
  for (const auto& file : stale) {
    // build() has not run in this test yet, so the folders may not exist. The files to keep go
    // into the same two folders and need no such step.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "half a file";
  }
  for (const auto& file : kept) std::ofstream(file, std::ios::binary) << "whole";

  build(false, nullptr);

  for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// The counterpart to the table of failures: the same group identifier without a broken variable
// must give no error and leave the group's container on disk.
TEST_F(EntryTest, AWorkingConfigurationReportsNoError) {
  const auto error =
      runOnMain([] { return TessarynManager::build(TessarynConfig(false, kGroup), nullptr); });
  drainMain();
  EXPECT_FALSE(error) << *error;
  EXPECT_TRUE(fs::is_directory(processHome() / "AppGroups" / kGroup));
}

}  // namespace
