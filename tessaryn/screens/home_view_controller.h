// The home screen of the core app's window ("ViewController" of the storyboard "Tessaryn"): the
// case link ("Connected" or "Disconnected", with an icon that blinks while acceleration data
// arrives), the enrolment status, the host app's version, the attached peripherals as cards in
// pages with the end caps' power control, a menu, and the firmware update with its overlay. It
// is the parent of the enrolment screen and of the information and power-management screens,
// which cover it as child screens and close themselves by removing their views, and of the
// lower page container (button presses and battery), which its storyboard embeds below the
// peripheral pages.
//
// Thread safety: main thread only. Notifications from other threads are handled on the main
// queue.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/controls.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/lower_page_view_controller.h"
#include "tessaryn/screens/peripheral_cards.h"
#include "tessaryn/screens/peripheral_cell.h"

namespace tessaryn {

class BarcodeScanReport;
class FirmwareUpdater;
class MPOSReport;
class RegistrationViewController;

// Posted by the host's display when the screen turns.
inline constexpr std::string_view DeviceOrientationDidChangeNotification =
    "DeviceOrientationDidChangeNotification";

class HomeViewController : public tessaryn::platform::ui::ViewController,
                       public LowerPageViewControllerDelegate,
                       public PeripheralCellDelegate,
                       public tessaryn::platform::ui::CollectionViewDataSource,
                       public tessaryn::platform::ui::CollectionViewDelegate {
 public:
  static constexpr const char* kStoryboardIdentifier = "ViewController";
  // The user-defaults key of the safe-driver card.
  static constexpr std::string_view kShowSafeDriverKey = "showSafeDriverInPeripheralList";
  static constexpr const char* kEmptyCell = "EmptyCell";
  static constexpr const char* kAboutOneMinute = "About 1 minute remaining";
  // The subview the storyboard embeds the lower page container in.
  static constexpr int kLowerPageContainerTag = 100;
  static constexpr const char* kLowerPageSegue = "EmbedLowerPages";

  ~HomeViewController() override;

  void loadView() override;
  void viewDidLoad() override;
  bool prefersStatusBarHidden() const override { return true; }

  // --- The screen's own handlers (run on the main thread).
  void accessoryDidConnect();
  void accessoryDidDisconnect();
  void registrationStatusChanged();
  // The enrolment service's object: {"RegKey": text, "validTill": milliseconds since 1970}.
  void presentRegistrationFlow(const std::any& object);
  // The menu, anchored on `sender`.
  void registerStatusAction(const std::shared_ptr<tessaryn::platform::ui::View>& sender);
  void add(const std::shared_ptr<tessaryn::platform::ui::ViewController>& child);

  // --- The lower page container.
  // Keeps the container the storyboard embeds.
  void prepare(const tessaryn::platform::ui::StoryboardSegue& segue, const std::any& sender) override;
  std::shared_ptr<LowerPageViewController> lowerPageViewController() const {
    return lowerPageViewController_;
  }
  // Also makes this screen the container's page delegate.
  void setLowerPageViewController(std::shared_ptr<LowerPageViewController> container);
  void lowerPageViewControllerDidUpdatePageCount(LowerPageViewController& controller,
                                                 int count) override;
  void lowerPageViewControllerDidUpdatePageIndex(LowerPageViewController& controller,
                                                 int index) override;
  void didChangeLowerPageControlValue();

  // --- Peripheral pages.
  void updatePeripheralList();
  void reloadData();
  void updatePeripheralListLabel();
  void resetPeripheralList();
  void forceResetPeripheralList();
  std::shared_ptr<Peripherals> safeDriverPeripheralOption() const;
  void showSafeDriverMenu();
  void tapHandler();
  bool showSafeDriverInPeripheralList() const;
  void setShowSafeDriverInPeripheralList(bool show);
  void dropSelectionChanged(const std::shared_ptr<Peripherals>& peripheral,
                            int selectedIndex) override;
  void changeBarcodeStatus(int index);
  void changeIDTechStatus(int index);

  std::size_t numberOfItems(tessaryn::platform::ui::CollectionView& view,
                            std::size_t section) override;
  std::shared_ptr<tessaryn::platform::ui::CollectionViewCell> cellForItem(
      tessaryn::platform::ui::CollectionView& view,
      tessaryn::platform::ui::IndexPath indexPath) override;
  std::optional<tessaryn::platform::ui::Size> sizeForItem(
      tessaryn::platform::ui::CollectionView& view,
      const tessaryn::platform::ui::FlowLayout& layout,
      tessaryn::platform::ui::IndexPath indexPath) override;
  std::optional<tessaryn::platform::ui::EdgeInsets> insetForSection(
      tessaryn::platform::ui::CollectionView& view,
      const tessaryn::platform::ui::FlowLayout& layout, std::size_t section) override;
  void scrollViewDidEndDecelerating(tessaryn::platform::ui::ScrollView& view) override;

  // --- Firmware update.
  void checkIfFirmwareUpdateAvailable();
  void updateFirmware();
  void startFirmwareUpdateProcess();

  // --- State, for the display and tests.
  const std::vector<std::shared_ptr<Peripherals>>& peripherals() const { return peripherals_; }
  bool show_BCSMPOS_Peripheral() const { return showBCSMPOS_; }
  bool isNewFirmwareAvailable() const { return isNewFirmwareAvailable_; }
  const std::string& regKey() const { return regKey_; }
  std::int64_t seconds() const { return seconds_; }
  std::shared_ptr<tessaryn::platform::ui::AlertController> menuActionSheet() const {
    return menuActionSheet_;
  }
  std::shared_ptr<RegistrationViewController> registrationViewController();
  std::shared_ptr<FirmwareUpdater> firmwareUpdater();

  std::shared_ptr<tessaryn::platform::ui::PageControl> upperPageControl;
  std::shared_ptr<tessaryn::platform::ui::PageControl> lowerPageControl;
  std::shared_ptr<tessaryn::platform::ui::CollectionView> collectionView;
  std::shared_ptr<tessaryn::platform::ui::Label> registrationStatusLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> peripheralListLabel;
  std::shared_ptr<tessaryn::platform::ui::Button> connectionStatusIcon;
  std::shared_ptr<tessaryn::platform::ui::Label> connectionStatus;
  std::shared_ptr<tessaryn::platform::ui::Label> appVersionLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> appVersionTextLabel;
  std::shared_ptr<tessaryn::platform::ui::Button> menuButton;
  std::shared_ptr<tessaryn::platform::ui::View> firmwareUpdaterView;
  std::shared_ptr<tessaryn::platform::ui::Label> firmwareUpdaterEstimatedTimeLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> firmwareUpdaterInfoLabel;
  std::shared_ptr<tessaryn::platform::ui::ProgressView> firmwareUpdaterProgressView;

 private:
  void registerForNotification();
  // Refreshes the battery page while it is the visible lower page.
  void updateBatteryLevel();
  // A child screen of the storyboard, made once; null (logged) when this build has no such scene.
  std::shared_ptr<tessaryn::platform::ui::ViewController> childScreen(
      const std::string& identifier);
  void presentAlert(const std::string& title, std::optional<std::string> message,
                    std::vector<std::shared_ptr<tessaryn::platform::ui::AlertAction>> actions);
  void firmwareUpdateFinished(std::optional<tessaryn::platform::NSError> error);
  // Runs `block` on the main queue with the screen, if it still exists.
  void onMain(std::function<void(HomeViewController&)> block);

  std::vector<std::shared_ptr<Peripherals>> peripherals_;
  bool isNewFirmwareAvailable_ = false;
  std::string regKey_;
  std::int64_t seconds_ = 0;
  std::shared_ptr<tessaryn::platform::ui::AlertController> menuActionSheet_;
  bool showBCSMPOS_ = false;
  std::shared_ptr<BarcodeScanReport> barcodeScanReport_;
  std::shared_ptr<MPOSReport> mposReport_;
  std::shared_ptr<FirmwareUpdater> firmwareUpdater_;
  std::shared_ptr<RegistrationViewController> registrationViewController_;
  std::shared_ptr<LowerPageViewController> lowerPageViewController_;
  std::map<std::string, std::shared_ptr<tessaryn::platform::ui::ViewController>> childScreens_;
  // What the firmware updater writes; mirrored into the overlay's elements on the main queue.
  std::shared_ptr<tessaryn::platform::Label> updaterEstimatedTime_;
  std::shared_ptr<tessaryn::platform::Label> updaterStep_;
  std::shared_ptr<tessaryn::platform::ProgressView> updaterProgress_;
  std::vector<tessaryn::platform::NotificationCenter::Token> observers_;
};

}  // namespace tessaryn
