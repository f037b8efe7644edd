// The debug options screen over the framework's own diagnostics, database copy, defect report
// and outbox, as a person uses them: the database buttons without an app group, a copy that
// says where it went, and a defect e-mail the person addresses and comments.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/diagnostics/tessaryn_logger.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/mail_composer.h"
#include "tessaryn/platform/ui/mail_outbox.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/debug_options_screen.h"
#include "tessaryn/screens/debug_scenes.h"
#include "tessaryn/screens/debug_services.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;
using tessaryn::KeychainWrapper;

// Drives the debug options screen with taps on the main loop and checks what the person is told
// and what lands on disk. The fixture sets up an app group, resets the framework state that
// depends on it, then presents the debugger scene over a bare root controller. Tests press screen
// buttons through tapButton and alert choices through tapAction; both drain the main loop, so the
// next look at the topmost controller finds what the tap led to. Configuration, keychain and file
// manager state outlives a test, so it is reset on the way out.
class DebugToolsOnTheFramework : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // The framework's own diagnostics, not a stand-in.
    tessaryn::DiagnosticsServices::install(nullptr);
    KeychainWrapper::resetForTesting();
    // The host's configuration decides the app group, as in an app.
    tessaryn::TessarynManagerAccess::setTessarynConfig(
        std::make_shared<const tessaryn::TessarynConfig>(false, appGroup_));
    // The app-group folders are worked out again for this configuration and home, not taken
    // from an earlier test of the same process.
    tessaryn::TessarynFileManager::resetForTesting();
    // The returned manager is dropped. The call has to follow setTessarynConfig, so that a manager
    // first made here finds this test's app group.
    runOnMain([] { tessaryn::TessarynManager::shared(); });
    // The group is captured by value, so the source does not depend on the fixture staying alive.
    // An empty name is reported as no group at all, which is the case the derived fixture needs.
    KeychainWrapper::setAccessGroupSource([group = appGroup_]() -> std::optional<std::string> {
      if (group.empty()) return std::nullopt;
      return group;
    });
    ui::MailComposeViewController::installTransport(std::make_shared<ui::OutboxMailTransport>());
    runOnMain([this] {
      tessaryn::registerDebugScenes();
      window_ = std::make_shared<ui::Window>();
      root_ = std::make_shared<ui::ViewController>();
      window_->setRootViewController(root_);
      window_->makeKeyAndVisible();
      root_->present(ui::Storyboard::named("DebugStoryboard")
                         ->instantiateViewController("TSDebuggerViewController"),
                     false);
    });
  }
  // The screen goes first, on the main loop and while the configuration it was built with still
  // holds; the base class comes last because runOnMain needs its loop.
  void TearDown() override {
    runOnMain([this] {
      if (root_->presentedViewController()) root_->dismiss(false);
      window_->setHidden(true);
      window_.reset();
      root_.reset();
    });
    KeychainWrapper::resetForTesting();
    tessaryn::TessarynManagerAccess::setTessarynConfig(nullptr);
    tessaryn::TessarynFileManager::resetForTesting();
    MainLoopFixture::TearDown();
  }

  // The controller on top of everything presented.
  std::shared_ptr<ui::ViewController> topmost() {
    // Follows the chain of presentations from the root: with an alert over the debug screen it
    // yields the alert, and with nothing presented the root itself, so the result is not null.
    return runOnMain([this] {
      std::shared_ptr<ui::ViewController> top = root_;
      while (top->presentedViewController()) top = top->presentedViewController();
      return top;
    });
  }
  // Null when something other than an alert is on top, so callers check it before use.
  std::shared_ptr<ui::AlertController> alert() {
    return std::dynamic_pointer_cast<ui::AlertController>(topmost());
  }
  // Searches only the direct subviews of the screen's top controller. The assertion and the return
  // inside the lambda leave just the lambda; the main loop is drained either way.
  void tapButton(const std::string& identifier) {
    runOnMain([&] {
      auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(root_->presentedViewController());
      ASSERT_TRUE(navigation);
      for (const auto& sub : navigation->topViewController()->view()->subviews()) {
        if (sub->accessibilityIdentifier() == identifier) {
          ui::UIEvents::tap(sub->convert(sub->bounds().center(), nullptr));
          return;
        }
      }
      ADD_FAILURE() << "no " << identifier;
    });
    drainMain();
  }
  void tapAction(const std::string& title) {
    // Holding the alert here keeps it alive while its own action dismisses it.
    auto shown = alert();
    ASSERT_TRUE(shown) << "no alert for " << title;
    runOnMain([&] {
      for (std::size_t i = 0; i < shown->actions().size(); ++i) {
        if (shown->actions()[i]->title() == title) return shown->tapAction(i);
      }
      ADD_FAILURE() << "no action " << title;
    });
    drainMain();
  }

  test_support::TempHome home_;
  std::string appGroup_ = "group.com.example.tools";
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
};

class DebugToolsWithoutAnAppGroup : public DebugToolsOnTheFramework {
 protected:
  // The constructor runs before SetUp, which reads the name for both the configuration and the
  // keychain source.
  DebugToolsWithoutAnAppGroup() { appGroup_.clear(); }
};

TEST_F(DebugToolsWithoutAnAppGroup, TheDatabaseButtonsSayWhyNothingHappens) {
  ASSERT_FALSE(tessaryn::TessarynCoreDataHelper::getSQLFilePath());
  for (const char* button : {"copy-db", "share-db"}) {
    SCOPED_TRACE(button);
    tapButton(button);
    const auto told = alert();
    ASSERT_TRUE(told);
    EXPECT_NE(told->message().value_or("").find("no database"), std::string::npos);
    // Closes this alert, so that the one found in the next round comes from the second button.
    tapAction("OK");
  }
  EXPECT_FALSE(fs::exists(home_.path() / "Caches" / "DatabaseCopies" / "Tessaryn_1.2.sqlite"));
  EXPECT_FALSE(fs::exists(home_.path() / "Outbox"));
}

TEST_F(DebugToolsOnTheFramework, TheCopySaysWhereItWentAndTheDefectMailCarriesRecipientAndComment) {
  const auto store = tessaryn::TessarynCoreDataHelper::getSQLFilePath();
  ASSERT_TRUE(store);
  // sqlite3_open creates a missing database file but not the folders above it.
  fs::create_directories(store->parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store->c_str(), &db), SQLITE_OK);
    // SQLite writes no content until the first change, so a table with a row gives the copy a real
    // database file.
    sqlite3_exec(db, "CREATE TABLE \"MOEnvironment\" (temperature REAL); INSERT INTO \"MOEnvironment\" VALUES (21.5);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  tapButton("copy-db");
  tapAction("Copy");
  auto told = alert();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->alertTitle(), "Database copied");
  const auto copy = home_.path() / "Caches" / "DatabaseCopies" / "Tessaryn_1.2.sqlite";
  EXPECT_NE(told->message().value_or("").find(copy.string()), std::string::npos) << told->message().value_or("");
  EXPECT_TRUE(fs::is_regular_file(copy));
  // Clears the result alert so that sharing starts from the debug screen again.
  tapAction("OK");

  tapButton("share-db");
  tapAction("Send");
  tapAction("Attach");
  auto composer = std::dynamic_pointer_cast<ui::MailComposeViewController>(topmost());
  ASSERT_TRUE(composer);
  runOnMain([&] {
    // typeText names no target: the text goes to the first responder, so each field takes focus
    // before its text is typed.
    ASSERT_TRUE(composer->toField()->becomeFirstResponder());
    ui::UIEvents::typeText("qa@example.com");
    ASSERT_TRUE(composer->bodyView()->becomeFirstResponder());
    ui::UIEvents::typeText("Copied after the sensor froze.");
    for (const auto& sub : composer->view()->subviews()) {
      if (sub->accessibilityIdentifier() == "mail-send") ui::UIEvents::tap(sub->convert(sub->bounds().center(), nullptr));
    }
  });
  drainMain();
  EXPECT_FALSE(std::dynamic_pointer_cast<ui::MailComposeViewController>(topmost())) << "sent and dismissed";

  const auto outbox = home_.path() / "Outbox";
  ASSERT_TRUE(fs::is_directory(outbox));
  fs::path eml;
  // Keeps the last entry in an unspecified order, which relies on the one mail sent here being all
  // the folder holds.
  for (const auto& entry : fs::directory_iterator(outbox)) eml = entry.path();
  // Binary mode keeps the CRLF line ends that the header check below looks for.
  std::ifstream in(eml, std::ios::binary);
  const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line ends on both sides pin the whole header, so a second recipient or extra text would
  // not match.
  EXPECT_NE(message.find("\r\nTo: qa@example.com\r\n"), std::string::npos);
  EXPECT_NE(message.find("filename=\"Tessaryn_1.2.sqlite\""), std::string::npos);
  // The composer is already dismissed, but the pointer taken earlier still owns it and its
  // message.
  const auto body = composer->message().body;
  EXPECT_NE(body.find("database file. \n\nCopied after the sensor froze.\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("<Please enter your comment here>"), std::string::npos);
}

}  // namespace
