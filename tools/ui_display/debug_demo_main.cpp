// tessaryn-debug-demo: the framework's debug screens on the browser display, opened from the
// floating debug button over a small app screen. The caches folder of a fresh home holds three
// recorded log files (one with a line of markup, one of 300 lines), so the log list and the viewer
// have something to show. Prints "listening on URL" once the display is up, then one line per screen shown
// ("showing <class>").
//
//   tessaryn-debug-demo [--port N] [--home DIR]     (default port 0: a free port; default home:
//                                                    a new folder under $TMPDIR or /tmp)
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>


#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/debug_button.h"
#include "tessaryn/screens/debug_scenes.h"
#include "tessaryn/screens/debug_services.h"
#include "tessaryn/core/top_view_controller.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/version.h"
#include "tools/cli_checks/cli_checks.h"
#include "tools/ui_display/ui_display.h"

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;

namespace {

class AppScreen : public ui::ViewController {
 public:
  void viewDidLoad() override {
    ViewController::viewDidLoad();
    auto root = view();
    root->setBackgroundColor(tessaryn::platform::UIColor(0.11, 0.12, 0.14, 1));
    auto label = std::make_shared<ui::Label>(ui::Rect(20, 300, 335, 30));
    label->setText("The host app");
    label->setTextColor(ui::colors::white());
    label->setTextAlignment(ui::TextAlignment::center);
    label->setAccessibilityIdentifier("host-app");
    root->addSubview(label);
  }
};

std::string demangledName(const ui::ViewController& controller) {
  std::string name = typeid(controller).name();
  for (const char* known :
       {"TSDiagnosticsViewController", "TSDebugOptionsViewController", "TSSelectLogViewController",
        "TSViewLogViewController", "TSDebugOperationTimeViewController", "MailComposeViewController",
        "AlertController"}) {
    if (name.find(known) != std::string::npos) return known;
  }
  return "other";
}

void writeLogs(const fs::path& caches) {
  const auto logs = caches / std::string(tessaryn::kLogsFolderName);
  fs::create_directories(logs);
  std::ofstream(logs / "TessarynLogs_2026-01-01_09-00-00.log")
      << "GE| 2026-01-01 09:00:00: started\n";
  std::ofstream(logs / "TessarynLogs_2026-01-02_10-30-00.log")
      << "GE| 2026-01-02 10:30:00: connected\n"
      << "GE| 2026-01-02 10:30:01: <script>document.title='pwned'</script><b>not bold</b>\n";
  // A long one, which runs far past the viewer's frame.
  std::ofstream long_log(logs / "TessarynLogs_2025-12-31_08-00-00.log");
  for (int line = 0; line < 300; ++line) long_log << "GE| 2025-12-31 08:00:00: line " << line + 1 << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string home;
  tool_cli::App app{"The framework's debug screens on the browser display, opened from the floating debug "
               "button. Prints \"listening on URL\" once the display is up.",
               "tessaryn-debug-demo"};
  app.set_version_flag("--version", "tessaryn-debug-demo " + std::string(tessaryn::version()),
                       "print the SDK's version and exit");
  tool_cli::addDisplayPort(app, port);
  app.add_option("--home", home, "the home folder (default: a new folder under $TMPDIR or /tmp)");
  if (const auto status = tool_cli::parse(app, argc, argv)) return *status;
  if (home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string parent = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = parent + "/tessaryn-debug-demo.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::cerr << "tessaryn-debug-demo: cannot make a home folder in " << parent << ": "
                << std::strerror(errno) << "\n";
      return 1;
    }
    home = pattern;
  }
  ::setenv("TESSARYN_HOME", home.c_str(), 1);
  // No host configuration here: the keychain's group and the store's place are the demo's own.
  tessaryn::KeychainWrapper::setAccessGroupSource(
      [] { return std::string("group.com.example.debug-demo"); });
  tessaryn::TSDatabaseManager::shared().setPersistentContainer(
      std::make_shared<tessaryn::platform::store::PersistentContainer>(
          "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(),
          fs::path(home) / "Database" / std::string(tessaryn::DatabaseFileName)));

  // The version alert names the host app's version.
  tessaryn::platform::Bundle::main().setInfoValue(tessaryn::platform::kBundleShortVersionStringKey,
                                                  "1.0");
  tessaryn::platform::Bundle::main().setInfoValue(tessaryn::platform::kBundleVersionKey, "1");

  auto& loop = tessaryn::platform::RunLoop::main();
  tessaryn::tools::UIDisplay display;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<tessaryn::TSDebugButtonViewController> button;
  std::shared_ptr<tessaryn::platform::Timer> watcher;
  loop.async([&] {
    if (auto caches = tessaryn::DiagnosticsServices::current()->CachesDirectory())
      writeLogs(*caches);
    window = std::make_shared<ui::Window>();
    window->setRootViewController(std::make_shared<AppScreen>());
    window->makeKeyAndVisible();
    button = tessaryn::TSDebugButtonViewController::create();
    button->openDiagnosticsOnTap(tessaryn::BuildConfiguration::dev);
    // Tells the driver which screen is up, for its waits.
    watcher = tessaryn::platform::Timer::scheduledTimer(
        0.05, true, [last = std::string()](auto&) mutable {
          auto top = tessaryn::topViewController();
          const auto name = top ? demangledName(*top) : std::string("none");
          if (name != last) {
            last = name;
            std::cout << "showing " << name << std::endl;
          }
        });
  });
  try {
    display.start(port);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << "listening on " << display.url() << std::endl;
  asio::signal_set signals(tessaryn::platform::detail::loopContext(loop), SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    if (!error) loop.stop();
  });
  loop.run();
  display.stop();
  return 0;
}
