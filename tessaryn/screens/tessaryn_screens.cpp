// The storyboard "Tessaryn" and the core app's window.
#include "tessaryn/screens/tessaryn_screens.h"

#include <utility>

#include "tessaryn/lifecycle/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/screens/sensor_calibration_screens.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::RunLoop;
using tessaryn::platform::UIColor;

namespace {
constexpr const char* kStoryboard = "Tessaryn";
}

void registerTessarynScenes() {
  ui::requireMainThread("registerTessarynScenes");
  static bool registered = false;
  if (registered) return;
  registered = true;
  ui::Storyboard::registerScene(kStoryboard, "ViewController",
                                [] { return std::make_shared<HomeScreenPlaceholder>(); });
  ui::Storyboard::registerScene(
      kStoryboard, std::string(TessarynManager::kRootViewControllerIdentifier),
      [] {
        auto home = ui::Storyboard::named(kStoryboard)->instantiateViewController("ViewController");
        return std::make_shared<RootViewController>(std::move(home));
      },
      true);
  registerCalibrationScenes();
}

HomeScreenPlaceholder::~HomeScreenPlaceholder() {
  for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

void HomeScreenPlaceholder::viewDidLoad() {
  ViewController::viewDidLoad();
  navigationItem().setTitle("Tessaryn");
  auto root = view();
  root->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  const double width = root->bounds().width();
  auto title = std::make_shared<ui::Label>(ui::Rect(20, 60, width - 40, 34));
  title->setText("Tessaryn");
  title->setFont(ui::Font::boldSystem(28));
  title->setTextColor(ui::colors::white());
  title->setTextAlignment(ui::TextAlignment::center);
  root->addSubview(title);
  connectionStatus_ = std::make_shared<ui::Label>(ui::Rect(20, 110, width - 40, 24));
  connectionStatus_->setTextColor(UIColor(3.0 / 255, 216.0 / 255, 1, 1));
  connectionStatus_->setTextAlignment(ui::TextAlignment::center);
  connectionStatus_->setAccessibilityIdentifier("connection-status");
  root->addSubview(connectionStatus_);
  auto note = std::make_shared<ui::Label>(ui::Rect(20, 150, width - 40, 40));
  note->setText("The home screen arrives in a later build.");
  note->setFont(ui::Font::system(13));
  note->setTextColor(ui::colors::lightGray());
  note->setTextAlignment(ui::TextAlignment::center);
  root->addSubview(note);
  showConnection(TessarynManager::connectedVevezIrod() != nullptr);

  // The connection's notifications may come from any thread; the label changes on the main one.
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  const auto follow = [weakSelf](bool connected) {
    return [weakSelf, connected](const tessaryn::platform::Notification&) {
      RunLoop::main().async([weakSelf, connected] {
        if (auto self = std::static_pointer_cast<HomeScreenPlaceholder>(weakSelf.lock())) {
          self->showConnection(connected);
        }
      });
    };
  };
  auto& center = NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(NotificationName::AccessoryConnected, follow(true)));
  observers_.push_back(center.addObserver(NotificationName::AccessoryDisconnected, follow(false)));
}

void HomeScreenPlaceholder::showConnection(bool connected) {
  connectionStatus_->setText(connected ? "Connected" : "Disconnected");
}

std::string HomeScreenPlaceholder::connectionText() const {
  return connectionStatus_ ? connectionStatus_->text() : std::string();
}

bool TessarynRootWindowScreens::presentRootWindow(TessarynWindow& window) {
  ui::requireMainThread("presentRootWindow");
  registerTessarynScenes();
  const auto storyboard = ui::Storyboard::named(window.storyboardName);
  auto root = storyboard ? storyboard->instantiateViewController(window.rootViewControllerIdentifier)
                         : nullptr;
  if (!root) {
    print(PrintCategory::Error, "TS: No scene \"" + window.rootViewControllerIdentifier +
                                    "\" in the storyboard \"" + window.storyboardName +
                                    "\"; the framework's window is not shown.");
    return false;
  }
  auto shown = std::make_shared<ui::Window>(ui::mainScreenBounds());
  shown->setWindowLevel(window.windowLevel);
  shown->setRootViewController(root);
  if (!window.isHidden) {
    if (window.isKeyWindow) {
      shown->makeKeyAndVisible();
    } else {
      shown->setHidden(false);
    }
  }
  window.window = std::move(shown);
  return true;
}

}  // namespace tessaryn
