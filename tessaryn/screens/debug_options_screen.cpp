// The debug options screen.
#include "tessaryn/screens/debug_options_screen.h"

#include <sstream>
#include <utility>

#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/screens/debug_scenes.h"
#include "tessaryn/screens/debug_services.h"
#include "tessaryn/screens/log_screens.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

namespace {

// Builds the debug options screen and carries out its actions. loadView creates the label, the
// switch and a column of buttons; viewDidLoad then adds the bar items and fills in the stored
// values, so it needs those views to exist. Handlers reach the screen through weak references and
// do nothing once it is gone. Sending or copying the database and resetting the case pass through
// confirm, whose second button starts the work. The work itself goes to
// DiagnosticsServices::current() or to the replaceable caseReset_ function.
std::shared_ptr<ui::Button> actionButton(double y, double width, const std::string& title,
                                         const char* identifier, std::function<void()> action) {
  auto button =
      std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(20, y, width - 40, 44));
  button->setTitle(title, ui::stateNormal);
  button->setTitleColor(ui::colors::white(), ui::stateNormal);
  // Dark enough for its white title to be read.
  button->setBackgroundColor(UIColor(0, 0.38, 0.8, 1));
  button->setCornerRadius(8);
  button->setAccessibilityIdentifier(identifier);
  button->addTarget([action = std::move(action)](ui::Control&) { action(); }, ui::touchUpInside);
  return button;
}

}  // namespace

// Both functions start with working defaults, so the screen can be used as constructed;
// setCaseReset and setVersionSource replace them.
TSDebugOptionsViewController::TSDebugOptionsViewController()
    : caseReset_([](std::function<void(std::optional<tessaryn::platform::NSError>)> completion) {
        VevezIrodReport().softwareReset(std::move(completion));
      }),
      versionSource_([]() -> std::optional<std::pair<std::string, std::string>> {
        auto& bundle = tessaryn::platform::Bundle::main();
        auto version = bundle.infoValue(tessaryn::platform::kBundleShortVersionStringKey);
        auto build = bundle.infoValue(tessaryn::platform::kBundleVersionKey);
        // Both values or none: with one of them missing, the label keeps the dashes that loadView
        // gave it.
        if (!version || !build) return std::nullopt;
        return std::pair{*version, *build};
      }) {}

// Reads the keychain on each call and not the switch, so the answer is the stored choice even
// before the view is loaded.
bool TSDebugOptionsViewController::isRecordLogsEnable() const {
  return KeychainWrapper::getBool(KeychainWrapper::Keys::recordLogs).value_or(false);
}

void TSDebugOptionsViewController::loadView() {
  auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
  root->setBackgroundColor(ui::colors::white());
  const double width = root->bounds().width();
  // The screen holds its view, the view its controls, and the controls their handlers. A strong
  // reference in a handler would close that ring and keep the screen alive for good.
  // shared_from_this needs the screen to be owned by a shared_ptr already, so it must be made with
  // make_shared or the like.
  std::weak_ptr<TSDebugOptionsViewController> weak =
      std::static_pointer_cast<TSDebugOptionsViewController>(shared_from_this());
  // Turns a pointer to a method without arguments into a handler that can be stored, holding the
  // screen only while the method runs.
  const auto call = [weak](void (TSDebugOptionsViewController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };
  // The handler keeps the string_view and not a copy of its characters, so pass only identifiers
  // that live as long as the button, as the constants from debug_scenes.h do.
  const auto segue = [weak](std::string_view identifier) {
    return [weak, identifier] {
      if (auto self = weak.lock()) self->performSegue(std::string(identifier));
    };
  };

  buildNoLabel = std::make_shared<ui::Label>(ui::Rect(20, 60, width - 40, 44));
  buildNoLabel->setNumberOfLines(2);
  buildNoLabel->setText("Version: -\nBuild no: -");
  buildNoLabel->setAccessibilityIdentifier("build-number");
  root->addSubview(buildNoLabel);

  auto recordLabel = std::make_shared<ui::Label>(ui::Rect(20, 118, width - 100, 31));
  recordLabel->setText("Record logs");
  root->addSubview(recordLabel);
  // The right edge falls at width - 71 + 51 = width - 20, in line with the buttons below: on a
  // view 320 wide the switch spans 249 to 300, and the buttons 20 to 300.
  recordLogsSwitch = std::make_shared<ui::Switch>(ui::Rect(width - 71, 112, 51, 44));
  recordLogsSwitch->setAccessibilityIdentifier("record-logs");
  recordLogsSwitch->setAccessibilityLabel("Record logs");
  recordLogsSwitch->addTarget(
      [f = call(&TSDebugOptionsViewController::recordLogsSwitchChanged)](ui::Control&) { f(); },
      ui::valueChanged);
  root->addSubview(recordLogsSwitch);

  // Top of the next button; add() captures it by reference and moves it on. Each step of 52 is the
  // button's height of 44 and a gap of 8, so the five buttons start at 166, 218, 270, 322 and 374.
  // The order of the calls is the order on the screen.
  double y = 166;
  const auto add = [&](const std::string& title, const char* identifier,
                       std::function<void()> action) {
    root->addSubview(actionButton(y, width, title, identifier, std::move(action)));
    y += 52;
  };
  add("Current log", "current-log", segue(kCurrentLogSegue));
  add("Log files", "log-list", segue(kLogListSegue));
  add("Operation time", "operation-time", segue(kOperationTimeSegue));
  add("E-mail database", "share-db", call(&TSDebugOptionsViewController::shareDBFile));
  add("Copy database", "copy-db", call(&TSDebugOptionsViewController::moveDBFile));
  setView(root);
}

void TSDebugOptionsViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  navigationItem().setTitle("Debug options");
  std::weak_ptr<TSDebugOptionsViewController> weak =
      std::static_pointer_cast<TSDebugOptionsViewController>(shared_from_this());
  auto close = std::make_shared<ui::BarButtonItem>("Close", [weak](ui::BarButtonItem&) {
    if (auto self = weak.lock()) self->closeButtonClicked();
  });
  close->setAccessibilityIdentifier("debug-close");
  auto reset = std::make_shared<ui::BarButtonItem>("Reset", [weak](ui::BarButtonItem&) {
    if (auto self = weak.lock()) self->resetButtonClicked();
  });
  reset->setAccessibilityIdentifier("debug-reset");
  navigationItem().setLeftBarButtonItems({close});
  navigationItem().setRightBarButtonItems({reset});

  // Shows the stored choice, which need not tell whether a recording is running at this moment.
  recordLogsSwitch->setOn(isRecordLogsEnable(), false);
  // setVersionSource accepts an empty function, and calling one would throw, hence the test before
  // the call.
  if (auto version = versionSource_ ? versionSource_() : std::nullopt) {
    buildNoLabel->setText("Version: " + version->first + "\nBuild no: " + version->second);
  }
}

// Only the destructive action carries a handler, so Cancel leaves everything as it was. confirmed
// must not be empty, since it is called without a test.
void TSDebugOptionsViewController::confirm(const std::string& title, const std::string& message,
                                           const std::string& action,
                                           std::function<void()> confirmed) {
  auto alert = std::make_shared<ui::AlertController>(title, message, ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>("Cancel", ui::AlertActionStyle::cancel));
  alert->addAction(std::make_shared<ui::AlertAction>(
      action, ui::AlertActionStyle::destructive,
      [confirmed = std::move(confirmed)](ui::AlertAction&) { confirmed(); }));
  present(alert, true);
}

void TSDebugOptionsViewController::tell(const std::string& title, const std::string& message) {
  auto alert = std::make_shared<ui::AlertController>(title, message, ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>("OK", ui::AlertActionStyle::cancel));
  present(alert, true);
}

// Asked before confirm, so that nobody is asked to approve sending or copying a database that does
// not exist. A false answer has already put up its own alert; the caller just returns.
bool TSDebugOptionsViewController::hasDatabase(const std::string& title) {
  if (DiagnosticsServices::current()->getSQLFilePath()) return true;
  // Without an app group the framework keeps no database: say so rather than do nothing.
  tell(title, "There is no database on this phone: the app has no app group, where the "
              "framework keeps it.");
  return false;
}

void TSDebugOptionsViewController::shareDBFile() {
  if (!hasDatabase("E-mail database")) return;
  confirm("E-mail database", "The database holds this phone's stored case data. Send it by e-mail?",
          "Send", [] {
            auto services = DiagnosticsServices::current();
            // The path is looked up again after the answer, not carried over from hasDatabase: if
            // the file has gone while the alert was up, nothing is sent.
            if (auto file = services->getSQLFilePath()) services->sendDBFile(*file);
          });
}

void TSDebugOptionsViewController::moveDBFile() {
  if (!hasDatabase("Copy database")) return;
  std::weak_ptr<TSDebugOptionsViewController> weak =
      std::static_pointer_cast<TSDebugOptionsViewController>(shared_from_this());
  confirm("Copy database",
          "Copy the database, without its credentials, into the app's caches folder "
          "(Caches/DatabaseCopies)?",
          "Copy", [weak] {
            // The copy is made before the screen is looked for, so it goes ahead even when the
            // screen has closed meanwhile; only the report of the outcome is then dropped.
            const auto result = DiagnosticsServices::current()->moveSQLFile();
            auto self = weak.lock();
            if (!self) return;
            // The confirmation is still going away; the outcome follows it.
            tessaryn::platform::RunLoop::main().async([weak, result] {
              // Locked a second time because the screen may close before this queued block runs;
              // capturing self instead would prolong its life.
              auto screen = weak.lock();
              if (!screen) return;
              if (result.copy) {
                screen->tell("Database copied", "The copy is at " + result.copy->string() + ".");
              } else {
                screen->tell("Database not copied", "The database was not copied: " + result.failure + ".");
              }
            });
          });
}

void TSDebugOptionsViewController::resetButtonClicked() {
  std::weak_ptr<TSDebugOptionsViewController> weak =
      std::static_pointer_cast<TSDebugOptionsViewController>(shared_from_this());
  confirm("Reset case", "The case restarts and drops its connection. Reset it?", "Reset", [weak] {
    if (auto self = weak.lock()) self->resetVevezIrod();
  });
}

// The completion captures nothing of the screen, so it may arrive after the screen has closed.
// Success prints "Reset error : nil".
void TSDebugOptionsViewController::resetVevezIrod() {
  caseReset_([](std::optional<tessaryn::platform::NSError> error) {
    std::ostringstream text;
    text << "Reset error : ";
    if (error) {
      text << *error;
    } else {
      text << "nil";
    }
    print(PrintCategory::General, text.str());
  });
}

void TSDebugOptionsViewController::closeButtonClicked() {
  // The mark lives in the services and outlasts this screen, so it is cleared on the way out; left
  // set, it would go on reporting an alert as displayed after the screen is gone.
  DiagnosticsServices::current()->setAlertDisplayed(false);
  dismiss(true);
}

void TSDebugOptionsViewController::recordLogsSwitchChanged() {
  const bool on = recordLogsSwitch->isOn();
  // Off ends the recording: a new file for "off" would keep recording against the user's choice.
  if (on) {
    DiagnosticsServices::current()->recordLogs();
  } else {
    DiagnosticsServices::current()->stopRecordingLogs();
  }
  // Written under the key that isRecordLogsEnable reads, so the switch comes up in the same
  // position the next time the screen loads.
  KeychainWrapper::setBool(on, KeychainWrapper::Keys::recordLogs);
}

// Only the way to the live log needs setting up here; the other segues return at once. Returning
// early skips the setup and does not stop the segue, so without a log file the viewer is simply
// not told to show the current one.
void TSDebugOptionsViewController::prepare(const ui::StoryboardSegue& segue, const std::any&) {
  if (segue.identifier != kCurrentLogSegue) return;
  if (!DiagnosticsServices::current()->URLForLogFile()) return;
  auto viewer = std::dynamic_pointer_cast<TSViewLogViewController>(segue.destination);
  if (!viewer) return;
  viewer->showCurrentLog();
}

}  // namespace tessaryn
