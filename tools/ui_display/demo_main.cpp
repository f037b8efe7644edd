// tessaryn-ui-demo: one small screen on the browser display, for trying the display and for its
// smoke test. A label counts the taps on a button; a text field echoes into a second label.
// Prints "listening on URL" once the display is up and "tap count N" for each tap.
//
//   tessaryn-ui-demo [--port N]     (default 0: a free port)
#include <csignal>
#include <iostream>
#include <memory>
#include <string>


#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tools/cli_checks/cli_checks.h"
#include "tools/ui_display/ui_display.h"
#include "tessaryn_build_version.h"

namespace ui = tessaryn::platform::ui;

namespace {

// Builds a screen of a button, a text field and two labels, and serves it to a browser until
// SIGINT or SIGTERM. main queues the window's creation on the main run loop, starts the display,
// prints its URL and then runs the loop. The queued task makes a DemoScreen the window's root;
// viewDidLoad adds the controls and the handlers that answer taps and typing. The signal handler
// stops the loop, after which the display is stopped.
class DemoScreen : public ui::ViewController {
 public:
  void viewDidLoad() override {
    ViewController::viewDidLoad();
    auto root = view();
    root->setBackgroundColor(ui::colors::white());
    auto count = std::make_shared<ui::Label>(ui::Rect(20, 80, 335, 30));
    count->setText("Taps: 0");
    count->setAccessibilityIdentifier("tap-count");
    count->setFont(ui::Font::boldSystem(20));
    root->addSubview(count);
    auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(20, 130, 160, 44));
    button->setTitle("Tap me", ui::stateNormal);
    button->setBackgroundColor(tessaryn::platform::UIColor(0, 0.38, 0.8, 1));
    button->setCornerRadius(8);
    button->setAccessibilityIdentifier("tap-button");
    // The handler holds a share of the label but only a bare pointer to the screen, so the screen
    // must outlive the taps it handles.
    button->addTarget(
        [this, count](ui::Control&) {
          ++taps_;
          count->setText("Taps: " + std::to_string(taps_));
          // endl flushes each line, so a program reading through a pipe sees the tap at once.
          std::cout << "tap count " << taps_ << std::endl;
        },
        ui::touchUpInside);
    root->addSubview(button);
    auto field = std::make_shared<ui::TextField>(ui::Rect(20, 192, 335, 44));
    field->setPlaceholder("Type here");
    field->setAccessibilityIdentifier("name-field");
    root->addSubview(field);
    auto echo = std::make_shared<ui::Label>(ui::Rect(20, 246, 335, 24));
    echo->setText("Typed: ");
    echo->setAccessibilityIdentifier("typed");
    root->addSubview(echo);
    field->addTarget(
        [echo](ui::Control& control) {
          // The downcast holds because this handler is added to a TextField alone.
          echo->setText("Typed: " + static_cast<ui::TextField&>(control).text());
          std::cout << "typed " << static_cast<ui::TextField&>(control).text() << std::endl;
        },
        ui::editingChanged);
  }

 private:
  int taps_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  tool_cli::App app{"One small screen on the browser display: a button that counts taps and a text field "
               "that echoes. Prints \"listening on URL\" once the display is up.",
               "tessaryn-ui-demo"};
  app.set_version_flag("--version", "tessaryn-ui-demo " TESSARYN_BUILD_VERSION, "print the SDK's version and exit");
  tool_cli::addDisplayPort(app, port);
  if (const auto status = tool_cli::parse(app, argc, argv)) return *status;
  auto& loop = tessaryn::platform::RunLoop::main();
  tessaryn::tools::UIDisplay display;
  // Held in main, outside the task, so the window lives on after the task that makes it returns.
  std::shared_ptr<ui::Window> window;
  loop.async([&] {
    window = std::make_shared<ui::Window>();
    window->setRootViewController(std::make_shared<DemoScreen>());
    window->makeKeyAndVisible();
  });
  try {
    display.start(port);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << "listening on " << display.url() << std::endl;
  // The signals are waited for on the loop's own context, so the handler runs inside loop.run().
  asio::signal_set signals(tessaryn::platform::detail::loopContext(loop), SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    // A cancelled wait also calls the handler, with an error set; only a real signal stops the
    // loop.
    if (!error) loop.stop();
  });
  loop.run();
  display.stop();
  return 0;
}
