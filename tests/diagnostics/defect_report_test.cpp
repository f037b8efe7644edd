// The defect report: what the e-mail says and carries, the consent before a file is attached,
// and the message the composer's Send leaves in the outbox, read back by Python's email package.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/diagnostics/tessaryn_error_reporter.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/mail_outbox.h"
#include "tessaryn/platform/ui/view.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;
using tessaryn::KeychainWrapper;
using tessaryn::TessarynErrorReporter;

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// The exit status is dropped, so a caller sees a failing command only through its text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  // fread gives 0 at the end of the output, which ends the loop; a short last block is appended
  // with its true length.
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Subject, recipients, then per attachment its file name, type and size, as Python's email package reads
// the message; then the body.
std::string parsedByPython(const fs::path& eml) {
  // The default policy makes Python decode encoded headers and file names, so the tests can
  // compare them with the plain text that was typed. A parser complaint about the top-level
  // message raises the defects count.
  const std::string script =
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "print('subject=' + str(m['subject']))\n"
      "print('to=' + str(m['to']))\n"
      "print('defects=' + str(len(m.defects)))\n"
      "for part in m.iter_attachments():\n"
      "    print('attachment=%s|%s|%d' % (part.get_filename(), part.get_content_type(), "
      "len(part.get_content())))\n"
      "print('body=' + m.get_body(('plain',)).get_content())\n";
  // The script lands in the same folder as the message, so a test has to pick the message out of
  // the outbox before it calls this.
  const auto scriptFile = eml.parent_path() / "read_eml.py";
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the
  // script before Python opens it.
  std::ofstream(scriptFile) << script;
  // Standard error is joined to the output so that a Python traceback appears in the text the
  // failed expectations print.
  return run("python3 " + scriptFile.string() + " " + eml.string() + " 2>&1");
}

// Gives each case a visible window whose root controller can present the alert and the composer. A
// case calls the reporter, drains the main loop so that queued work is done, and then looks at
// what the root controller presents.
class DefectReport : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // The record-logs flag lives in the keychain and changes the body, so a value from an earlier
    // case must not remain.
    KeychainWrapper::resetForTesting();
    // The walk to the visible controller makes the manager, which points the keychain at the
    // configured app group.
    tessaryn::TessarynManagerAccess::setTessarynConfig(
        std::make_shared<const tessaryn::TessarynConfig>(false, "group.com.example.report"));
    runOnMain([] { tessaryn::TessarynManager::shared(); });
    KeychainWrapper::setAccessGroupSource(
        [] { return std::optional<std::string>("group.com.example.report"); });
    auto& bundle = tessaryn::platform::Bundle::main();
    bundle.reset();
    // These values and the system version below are the ones the expected body text repeats.
    bundle.setInfoValue("CFBundleName", "Field Host");
    bundle.setInfoValue("CFBundleShortVersionString", "3.1");
    bundle.setInfoValue("CFBundleVersion", "310");
    tessaryn::platform::Device::current().setSystemVersion("6.1.0");
    runOnMain([this] {
      window_ = std::make_shared<ui::Window>();
      root_ = std::make_shared<ui::ViewController>();
      window_->setRootViewController(root_);
      window_->makeKeyAndVisible();
    });
  }
  // Closes what is still presented and lets go of the window on the main loop, then undoes the
  // process-wide settings, and leaves the base fixture to the end because runOnMain is used before
  // that.
  void TearDown() override {
    runOnMain([this] {
      if (root_->presentedViewController()) root_->dismiss(false);
      window_.reset();
      root_.reset();
    });
    // One case installs no transport at all; putting the outbox transport back keeps that from
    // reaching the cases after it.
    ui::MailComposeViewController::installTransport(std::make_shared<ui::OutboxMailTransport>());
    tessaryn::platform::Bundle::main().reset();
    tessaryn::platform::Device::current().reset();
    KeychainWrapper::resetForTesting();
    tessaryn::TessarynManagerAccess::setTessarynConfig(nullptr);
    MainLoopFixture::TearDown();
  }

  std::shared_ptr<ui::ViewController> presented() {
    return runOnMain([this] { return root_->presentedViewController(); });
  }
  // Null both when nothing is presented and when something other than an alert is, so one
  // ASSERT_TRUE on the result covers the two. presentedComposer works the same way.
  std::shared_ptr<ui::AlertController> presentedAlert() {
    return std::dynamic_pointer_cast<ui::AlertController>(presented());
  }
  std::shared_ptr<ui::MailComposeViewController> presentedComposer() {
    return std::dynamic_pointer_cast<ui::MailComposeViewController>(presented());
  }
  // Finds the action by its title, so a case does not depend on the order of the buttons; a title
  // that is not there is a test failure. The main loop is drained afterwards so that whatever the
  // action queues, such as the composer after "Attach", is in place on return.
  void tap(const std::shared_ptr<ui::AlertController>& alert, const std::string& title) {
    runOnMain([&] {
      for (std::size_t i = 0; i < alert->actions().size(); ++i) {
        if (alert->actions()[i]->title() == title) return alert->tapAction(i);
      }
      ADD_FAILURE() << "no action " << title;
    });
    drainMain();
  }

  test_support::TempHome home_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
};

TEST_F(DefectReport, WithoutARecordingTheBodyAdvisesRecordingUnlessTheFlagIsOn) {
  // The spacing is part of what is compared: one space follows the colons after the app name and
  // two follow them in the other fields. The model lines are asked from the device, since they
  // depend on the machine that runs the test.
  const std::string expectedBody =
      "Hey!\nPlease find attached attached log file. \n\n<Please enter your comment here>\n"
      "\n\n ----- Do not write below this line -----\n"
      "    App name                :: Field Host"
      "\n    App Version             ::  3.1"
      "\n    Build no                ::  310"
      "\n    Model                   ::  " +
      tessaryn::platform::Device::current().model() +
      "\n    Model details           ::  " + tessaryn::modelName() +
      "\n    System Version          ::  6.1.0"
      "\n    Framework version       ::  1.2";

  TessarynErrorReporter::sendConsoleLogs("Report Defect!!!");
  drainMain();
  auto composer = presentedComposer();
  ASSERT_TRUE(composer) << "no confirmation without a file";
  EXPECT_EQ(composer->message().subject, "Report Defect!!!");
  EXPECT_EQ(composer->message().body,
            expectedBody + std::string(TessarynErrorReporter::kRecordLogsAdvice));
  EXPECT_TRUE(composer->message().attachments.empty());
  EXPECT_TRUE(composer->message().toRecipients.empty());
  runOnMain([&] { composer->cancel(); });
  EXPECT_FALSE(presented());

  // With the flag on, the advice must be gone although there is again no file to attach.
  ASSERT_TRUE(KeychainWrapper::setBool(true, KeychainWrapper::Keys::recordLogs));
  // Drops the version set in SetUp, so the body has to fall back to its "not found" text.
  tessaryn::platform::Bundle::main().reset();
  // The path names a file that does not exist. It is handled like no file: the composer comes up
  // at once, without the question about attaching.
  TessarynErrorReporter::sendLogs(home_.path() / "deleted.log");
  drainMain();
  composer = presentedComposer();
  ASSERT_TRUE(composer);
  EXPECT_EQ(composer->message().subject, "Tessaryn debugger!");
  EXPECT_NE(composer->message().body.find("App Version             ::  Sorry! Not found."),
            std::string::npos);
  // The advice would follow the framework version, so ending on that line shows that it was left
  // out.
  EXPECT_TRUE(composer->message().body.ends_with("Framework version       ::  1.2"));
}

TEST_F(DefectReport, AFileIsAttachedOnlyAfterConsentAndTheSentMessageParses) {
  // The name holds spaces and a letter outside ASCII, which a mail header cannot carry as they
  // are; the Python check below expects the same name back.
  const auto log = home_.path() / "Caches" / "Logs" / "journal é 2023.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "ER| 2023-03-07 09:46:40.0000: something broke\n";

  // Declining sends nothing.
  TessarynErrorReporter::sendLogs(log);
  drainMain();
  auto confirm = presentedAlert();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->alertTitle(), "Attach file?");
  tap(confirm, "Cancel");
  EXPECT_FALSE(presented());

  TessarynErrorReporter::sendLogs(log);
  drainMain();
  tap(presentedAlert(), "Attach");
  auto composer = presentedComposer();
  ASSERT_TRUE(composer);
  ASSERT_EQ(composer->message().attachments.size(), 1u);
  EXPECT_EQ(composer->message().attachments[0].fileName, "journal é 2023.log");
  // The person addresses it and writes their comment where the body asks for it.
  runOnMain([&] {
    // Accented letters, a symbol and quotation marks test the encoding of the subject; Python must
    // decode it to exactly this text.
    composer->setSubject("Défaut: capteur ✓ \"quoted\"");
    ASSERT_TRUE(composer->toField()->becomeFirstResponder());
    ui::UIEvents::typeText("qa@example.com");
    // Focusing the body is enough for typing to replace the placeholder: the body expected below
    // has the sentence where "<Please enter your comment here>" stood.
    ASSERT_TRUE(composer->bodyView()->becomeFirstResponder());
    ui::UIEvents::typeText("The humidity reads 0.");
    composer->send();
  });
  EXPECT_FALSE(presented()) << "the composer is dismissed after sending";

  const auto outbox = home_.path() / "Outbox";
  ASSERT_TRUE(fs::is_directory(outbox));
  fs::path eml;
  // Keeps the last entry seen, which is the message because nothing else has been put in the
  // folder yet.
  for (const auto& entry : fs::directory_iterator(outbox)) eml = entry.path();
  ASSERT_EQ(eml.extension(), ".eml");
  EXPECT_EQ(fs::status(eml).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto parsed = parsedByPython(eml);
  EXPECT_NE(parsed.find("subject=Défaut: capteur ✓ \"quoted\"\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("defects=0\n"), std::string::npos) << parsed;
  // The pattern stops at the bar before the size, so the length of the attachment is left open
  // here.
  EXPECT_NE(parsed.find("attachment=journal é 2023.log|text/plain|"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("to=qa@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("body=Hey!\nPlease find attached attached log file. \n\nThe humidity reads 0.\n"
                        "\n\n ----- Do not write below this line -----\n"),
            std::string::npos)
      << parsed;
  EXPECT_EQ(parsed.find("Unable to add logs"), std::string::npos) << parsed;
}

TEST_F(DefectReport, HeaderFieldsWithControlCharactersAreRefused) {
  ui::MailMessage message;
  // A line break inside a header value would end the subject and turn the rest into a header of
  // its own, here a hidden recipient.
  message.subject = "Defect\r\nBcc: someone@example.com";
  tessaryn::platform::NSError error;
  EXPECT_FALSE(ui::mimeMessage(message, tessaryn::platform::Date{0.0}, "b", &error));
  EXPECT_NE(error.localizedDescription.find("control character"), std::string::npos);
  message.subject = "Defect";
  // The file name is written into a header of the attachment's part, so the same rule holds for it
  // as for the subject.
  message.attachments.push_back({"data", "text/plain", "a\nContent-Type: text/html.log"});
  EXPECT_FALSE(ui::mimeMessage(message, tessaryn::platform::Date{0.0}, "b"));

  // Sending such a message fails and writes nothing.
  TessarynErrorReporter::sendConsoleLogs("Defect\nBcc: x@example.com");
  drainMain();
  auto composer = presentedComposer();
  ASSERT_TRUE(composer);
  runOnMain([&] {
    composer->setToRecipients({"qa@example.com"});
    composer->send();
  });
  // Holds both when the folder was never made and when it exists but is empty.
  EXPECT_FALSE(fs::exists(home_.path() / "Outbox") && !fs::is_empty(home_.path() / "Outbox"));
}

TEST_F(DefectReport, SendingNeedsRecipientsThatAreAddressesAndSaysWhy) {
  // One line typed in the recipient field, the title of the refusal it leads to, and the
  // recipients the message then lists. The list is checked for refused input too.
  struct Case {
    std::string typed;
    const char* title;  // of the refusal; none: sent
    std::vector<std::string> recipients;
  };
  const std::vector<Case> cases = {
      {"", "No recipient", {}},
      {" , ;", "No recipient", {}},
      {"qa@", "Check the recipient", {"qa@"}},
      {"qa example.com", "Check the recipient", {"qa example.com"}},
      {"a@b@example.com", "Check the recipient", {"a@b@example.com"}},
      {"qa@example.com, dev", "Check the recipient", {"qa@example.com", "dev"}},
      {"qa@example..com", "Check the recipient", {"qa@example..com"}},
      {"qa@example.com; dev@example.org", nullptr, {"qa@example.com", "dev@example.org"}},
  };
  // The folder may not exist before the first message is sent, which counts as no files.
  const auto outboxFiles = [this] {
    const auto outbox = home_.path() / "Outbox";
    std::size_t count = 0;
    if (fs::is_directory(outbox)) {
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outbox)) ++count;
    }
    return count;
  };
  // The cases share one outbox, and the counts of 0 and 1 rely on their order: the single case
  // that sends comes last. A sending case placed earlier would upset the zero expected after it.
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.typed + "\"");
    TessarynErrorReporter::sendConsoleLogs();
    drainMain();
    auto composer = presentedComposer();
    ASSERT_TRUE(composer);
    runOnMain([&] {
      ASSERT_TRUE(composer->toField()->becomeFirstResponder());
      ui::UIEvents::typeText(c.typed);
      // Read before the tap, so it shows how the typed text was split whether or not sending
      // succeeds.
      EXPECT_EQ(composer->message().toRecipients, c.recipients);
      const auto& send = composer->view()->subviews();
      // Finds the Send button by its identifier and taps its centre as an event, so the button's
      // own wiring is tested and not just the send method.
      for (const auto& view : send) {
        if (view->accessibilityIdentifier() == "mail-send") {
          ui::UIEvents::tap(view->convert(view->bounds().center(), nullptr));
        }
      }
    });
    drainMain();
    if (c.title) {
      EXPECT_EQ(presented(), composer) << "the composer stays";
      // The refusal is presented by the composer and not by the root controller, so presentedAlert
      // would not find it.
      auto refusal = runOnMain([&] {
        return std::dynamic_pointer_cast<ui::AlertController>(composer->presentedViewController());
      });
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->alertTitle(), c.title);
      EXPECT_FALSE(refusal->message().value_or("").empty());
      EXPECT_EQ(outboxFiles(), 0u);
      // Closes the refusal first and then the composer, so that the next case starts with nothing
      // presented.
      runOnMain([&] {
        refusal->tapAction(0);
        composer->cancel();
      });
      drainMain();
    } else {
      EXPECT_FALSE(presented());
      EXPECT_EQ(outboxFiles(), 1u);
    }
  }
}

TEST_F(DefectReport, TheDatabaseGoesAsACopyWithoutItsCredentials) {
  const auto store = home_.path() / "AppGroups" / "Tessaryn_1.2.sqlite";
  fs::create_directories(store.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE \"MOAuthToken\" (accessToken TEXT);"
                 "INSERT INTO \"MOAuthToken\" VALUES ('access-SECRET-9');"
                 "CREATE TABLE \"MOShockEvent\" (magnitude REAL); INSERT INTO \"MOShockEvent\" "
                 "VALUES (4.5);",
                 nullptr, nullptr, nullptr);
    // The connection is closed before the report is asked for, so the reporter works on a store
    // that no one else has open.
    sqlite3_close(db);
  }
  TessarynErrorReporter::sendDBFile(store);
  drainMain();
  auto confirm = presentedAlert();
  ASSERT_TRUE(confirm);
  EXPECT_NE(confirm->message()->find("without its credentials"), std::string::npos);
  tap(confirm, "Attach");
  auto composer = presentedComposer();
  ASSERT_TRUE(composer);
  EXPECT_TRUE(
      composer->message().body.starts_with("Hey!\nPlease find attached attached database file. "));
  ASSERT_EQ(composer->message().attachments.size(), 1u);
  const auto& attachment = composer->message().attachments[0];
  EXPECT_EQ(attachment.fileName, "Tessaryn_1.2.sqlite");
  EXPECT_TRUE(attachment.data.starts_with("SQLite format 3"));
  // Looks through all the bytes of the attachment, so a credential left in unused space of the
  // copy would be found as well as one in a row.
  EXPECT_EQ(attachment.data.find("access-SECRET-9"), std::string::npos);
  // The attachment already holds the bytes in memory, so the file it was read from is not needed
  // once the composer is up.
  EXPECT_TRUE(fs::is_empty(home_.path() / "Caches" / "DatabaseCopies"))
      << "the temporary copy is gone";
}

TEST_F(DefectReport, WithoutMailOrAPlaceToPresentNothingIsComposed) {
  // Having no transport stands for a device on which mail is not set up.
  ui::MailComposeViewController::installTransport(nullptr);
  TessarynErrorReporter::sendConsoleLogs();
  drainMain();
  auto alert = presentedAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Email not configured.");
  EXPECT_EQ(alert->message(), "Please setup email.");
  ASSERT_EQ(alert->actions().size(), 1u);
  tap(alert, "OK");
  EXPECT_FALSE(presented());

  // Starts capturing before the call, so the one line it logs is seen.
  test_support::CapturedLog log;
  // Without the window there is no visible root controller to present from, even though the
  // fixture still holds root_ itself.
  runOnMain([this] { window_.reset(); });
  TessarynErrorReporter::sendConsoleLogs();
  drainMain();
  EXPECT_EQ(log.linesWith("RootViewController not found can not present email composer!").size(),
            1u);
}

}  // namespace
