// tessaryn-calibration-demo: the sensor calibration screens on the browser display, calibrating
// a simulated case over the real case link. The list shows the simulated case's sensors (its
// sensor list, with the rows the framework derives from it); every calibration command the case
// receives is printed as "calibration OPCODE PAYLOAD" (hexadecimal), and "screen closed" when a
// calibration screen goes away. Back on the list leaves it for the demo's own screen, whose button
// opens the list again. With --hold-status the case answers each calibration command but holds
// back its calibration status until the demo gets SIGUSR1, so that the screen waits under its
// busy overlay for as long as one likes.
//
//   tessaryn-calibration-demo [--port N] [--hold-status]     (default port 0: a free one)
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>


#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/hardware_communicator_access.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/screens/sensor_calibration_screens.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tools/case_sim/case_alerts.h"
#include "tools/case_sim/case_simulator.h"
#include "tessaryn/version.h"
#include "tools/cli_checks/cli_checks.h"
#include "tools/ui_display/ui_display.h"

namespace ui = tessaryn::platform::ui;

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char pair[3];
  for (auto byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// The sensors as the framework lists them: each listed sensor, then the rows it derives.
std::vector<tessaryn::Sensor> sensorsOf(const case_sim::CaseProfile& profile) {
  std::vector<tessaryn::Sensor> sensors;
  for (const auto& entry : profile.sensors) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(entry.id), entry.state};
    auto sensor = tessaryn::Sensor::fromResponse(bytes);
    if (!sensor) continue;
    sensors.push_back(*sensor);
    for (const auto& derived : {tessaryn::Sensor::magnetometerSensor(*sensor),
                                tessaryn::Sensor::barometricPressureSensor(*sensor),
                                tessaryn::Sensor::temperatureSensor(*sensor)}) {
      if (derived) sensors.push_back(*derived);
    }
  }
  return sensors;
}

// What Back on the list comes back to: a screen with the way to the list again.
class DemoScreen : public ui::ViewController {
 public:
  explicit DemoScreen(std::function<void(ui::ViewController&)> open) : open_(std::move(open)) {}
  void viewDidLoad() override {
    ViewController::viewDidLoad();
    auto root = view();
    root->setBackgroundColor(tessaryn::platform::UIColor(0.11, 0.12, 0.14, 1));
    auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(60, 300, 255, 44));
    button->setTitle("Sensor Calibration", ui::stateNormal);
    button->setTitleColor(ui::colors::black(), ui::stateNormal);
    button->setBackgroundColor(tessaryn::platform::UIColor(3.0 / 255, 216.0 / 255, 1, 1));
    button->setCornerRadius(8);
    button->setAccessibilityIdentifier("open-calibration");
    button->addTarget([this](ui::Control&) { open_(*this); }, ui::touchUpInside);
    root->addSubview(button);
  }

 private:
  std::function<void(ui::ViewController&)> open_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool holdStatus = false;
  tool_cli::App app{"The calibration screens on the browser display against the simulated case. Prints "
               "\"listening on URL\" once the display is up.",
               "tessaryn-calibration-demo"};
  app.set_version_flag("--version", "tessaryn-calibration-demo " + std::string(tessaryn::version()),
                       "print the SDK's version and exit");
  tool_cli::addDisplayPort(app, port);
  app.add_flag(
      "--hold-status", holdStatus,
      "the case holds back the status of each calibration command until the demo gets SIGUSR1");
  if (const auto status = tool_cli::parse(app, argc, argv)) return *status;
  std::string folderTemplate =
      (std::filesystem::temp_directory_path() / "tessaryn-calibration.XXXXXX").string();
  if (!mkdtemp(folderTemplate.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path home = folderTemplate;

  case_sim::SimulatorOptions options;
  options.folder = home / "Accessories";
  options.profile = case_sim::defaultCaseProfile();
  options.profile.batteryNotificationInterval = 0;
  const auto sensors = sensorsOf(options.profile);
  auto started = case_sim::CaseSimulator::start(std::move(options));
  if (!started) {
    std::cerr << "simulator: " << started.error() << std::endl;
    std::filesystem::remove_all(home);
    return 1;
  }
  std::unique_ptr<case_sim::CaseSimulator> simulator = std::move(started).value();
  if (holdStatus) {
    case_sim::CalibrationBehaviour held;
    held.sendStatus = false;
    simulator->setCalibrationBehaviour(held);
  }

  // The case link, as the framework wires it, with the calibration status handler.
  auto taskQueue = tessaryn::TessarynTaskQueue::create();
  auto handlers = std::make_shared<tessaryn::NotificationHandlerTable>();
  handlers->registerHandler<tessaryn::SensorCalibrationNotificationHandler>(
      tessaryn::OPCode::OPC_CALIBRATION_STATUS);
  auto requester = tessaryn::HardwareCommunicatorAccess::over(taskQueue);
  tessaryn::TSEASessionController::Dependencies dependencies;
  dependencies.makeResponseObserver = [taskQueue, handlers] {
    return tessaryn::makeSessionDataReceiver(
        tessaryn::CaseResponseObserver::create(taskQueue, handlers));
  };
  dependencies.endSession = [taskQueue](std::uint64_t session) { taskQueue->endSession(session); };
  auto controller = tessaryn::TSEASessionController::create(std::move(dependencies));
  taskQueue->setFrameSink(controller);
  controller->setupController(
      {simulator->accessory(), std::string(case_sim::kDefaultProtocolString)});

  auto record = std::make_shared<tessaryn::VevezIrodDetails>(
      "80", "2.5.4", "SIM-CALIBRATION", "Vintra, iOS", true, false, "MAIN", 4660, 1);
  record->setVevezirodSensorDetails(
      tessaryn::DeviceDetails(tessaryn::HostDevice{}, std::nullopt, record, sensors, {}));
  tessaryn::setConnectedVevezIrodSource([record] { return record; });

  auto& loop = tessaryn::platform::RunLoop::main();
  tessaryn::tools::UIDisplay display;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<tessaryn::SensorCalibrationListViewController> list;
  std::shared_ptr<tessaryn::platform::Timer> watch;
  // A new list over the demo's screen, as the home screen's menu opens one.
  std::function<void(ui::ViewController&)> openList = [&](ui::ViewController& root) {
    list = std::dynamic_pointer_cast<tessaryn::SensorCalibrationListViewController>(
        ui::Storyboard::named("Tessaryn")
            ->instantiateViewController(
                tessaryn::SensorCalibrationListViewController::kIdentifier));
    list->setReportFactory([requester] {
      return tessaryn::RequesterAccess::makeShared<tessaryn::SensorCalibrationReport>(requester);
    });
    root.present(list, false);
  };
  loop.async([&] {
    if (controller->openSession() != tessaryn::SessionStatus::open) {
      std::cerr << "the session to the simulated case did not open" << std::endl;
      loop.stop();
      return;
    }
    tessaryn::registerTessarynScenes();
    window = std::make_shared<ui::Window>();
    auto root = std::make_shared<DemoScreen>([&openList](ui::ViewController& screen) { openList(screen); });
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    openList(*root);

    watch = tessaryn::platform::Timer::scheduledTimer(
        0.1, true, [&, printed = std::size_t{0}, shown = false](auto&) mutable {
          const auto requests = simulator->receivedRequests();
          for (std::size_t i = 0; i < requests.size(); ++i) {
            if (!case_sim::isCalibrationOpCode(requests[i].opCode) || i < printed) continue;
            char opCode[5];
            std::snprintf(opCode, sizeof opCode, "%04x", requests[i].opCode);
            std::cout << "calibration " << opCode << " " << hex(requests[i].payload) << std::endl;
          }
          printed = requests.size();
          const bool nowShown = list->presentedViewController() != nullptr;
          if (shown && !nowShown) std::cout << "screen closed" << std::endl;
          shown = nowShown;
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
  // SIGUSR1 lets the statuses held back go: one for each calibration command the case has
  // answered since the last, as it would have sent them.
  asio::signal_set release(tessaryn::platform::detail::loopContext(loop), SIGUSR1);
  std::size_t released = 0;
  std::function<void(const std::error_code&, int)> releaseHeld = [&](const std::error_code& error,
                                                                     int) {
    if (error) return;
    const auto requests = simulator->receivedRequests();
    std::size_t calibrations = 0;
    for (const auto& request : requests) {
      if (!case_sim::isCalibrationOpCode(request.opCode) || ++calibrations <= released) continue;
      simulator->sendNotification(tessaryn::OPCode::OPC_CALIBRATION_STATUS,
                                  case_sim::calibrationStatusPayload(request.payload, {}));
    }
    released = calibrations;
    release.async_wait(releaseHeld);
  };
  if (holdStatus) release.async_wait(releaseHeld);
  loop.run();
  display.stop();
  controller->closeSession();
  tessaryn::setConnectedVevezIrodSource({});
  record->setVevezirodSensorDetails(std::nullopt);
  simulator.reset();
  std::filesystem::remove_all(home);
  return 0;
}
