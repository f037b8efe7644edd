// The home screen: status, enrolment, peripheral pages, menu and firmware update.
#include "tessaryn/screens/home_view_controller.h"

#include <string>
#include <utility>
#include <vector>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/user_defaults.h"
#include "tessaryn/screens/battery_status_view_controller.h"
#include "tessaryn/screens/detail/screen_style.h"
#include "tessaryn/screens/registration_view_controller.h"
#include "tessaryn/screens/screen_services.h"
#include "tessaryn/sensors/sensor_polling_reports.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::RunLoop;
using tessaryn::platform::UIColor;

namespace {

using detail::kStoryboard;
// Runs the home screen: it follows the connected case through notifications, shows its state and
// peripherals as paged cards, offers a menu, and leads the user through a firmware update.
// loadView builds the controls, viewDidLoad wires them, and from then on notifications, taps and
// service callbacks change the shared state, chiefly peripherals_ and isNewFirmwareAvailable_.
// Most callbacks hold the screen weakly and pass through the main run loop, so one that arrives
// after the screen is gone does nothing. The card list drives both the collection view and the
// label over it, so a change to it is followed by a reload.
constexpr const char* kAccelerationObserver = "RefreshConnectionStatus";
using detail::kBackground;
using detail::kAccent;

std::shared_ptr<ui::Label> makeLabel(ui::Rect frame, double size, UIColor color,
                                     bool bold = false) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setFont(bold ? ui::Font::boldSystem(size) : ui::Font::system(size));
  label->setTextColor(color);
  return label;
}

// Decides whether the menu offers more than Cancel. A connected case is not enough: its sensor
// details must have arrived too.
bool caseWithSensorDetails() {
  const auto vevezIrod = connectedVevezIrod();
  return vevezIrod && vevezIrod->vevezirodSensorDetails().has_value();
}

}  // namespace

// The handlers hold the screen weakly and would do nothing by now, but the notification center
// would go on calling them until their tokens are removed.
HomeViewController::~HomeViewController() {
  for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
}

// Queues the block even when called on the main thread, so it has not run yet when onMain returns;
// a caller must not count on its effects. The weak pointer is locked when the block runs, which
// drops the block if the screen has gone meanwhile. The screen must be owned by a shared_ptr,
// otherwise weak_from_this is empty and no block ever runs.
void HomeViewController::onMain(std::function<void(HomeViewController&)> block) {
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  RunLoop::main().async([weakSelf, block = std::move(block)] {
    if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock())) block(*self);
  });
}

// Builds the whole hierarchy in code from the screen's bounds; the autoresizing masks adapt it
// afterwards. The upper part has fixed positions: the cards take y 76 to 376, their dots 378 to
// 398, and the lower pages start at 404. The parts below are placed from the bottom edge.
void HomeViewController::loadView() {
  auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
  root->setBackgroundColor(kBackground);
  const double width = root->bounds().width();
  const double height = root->bounds().height();

  connectionStatusIcon =
      std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(11, 15, 44, 44));
  connectionStatusIcon->setAccessibilityIdentifier("connection-icon");
  connectionStatusIcon->setAccessibilityLabel("Connection status");
  // A tap on the icon does nothing: it is read as the picture it is, not as a button.
  connectionStatusIcon->setAccessibilityRole(ui::AccessibilityRole::image);
  root->addSubview(connectionStatusIcon);
  connectionStatus = makeLabel({58, 18, 180, 24}, 18, ui::colors::white(), true);
  // The starting text, which holds until the block queued at the end of viewDidLoad finds a case
  // or a connect notification comes.
  connectionStatus->setText("Disconnected");
  connectionStatus->setAccessibilityIdentifier("connection-status");
  root->addSubview(connectionStatus);
  registrationStatusLabel = makeLabel({58, 42, 180, 18}, 13, kAccent);
  registrationStatusLabel->setAccessibilityIdentifier("registration-state");
  root->addSubview(registrationStatusLabel);
  menuButton = std::make_shared<ui::Button>(ui::Button::ButtonType::system,
                                            ui::Rect(width - 76, 15, 60, 44));
  menuButton->setTitle("Menu", ui::stateNormal);
  menuButton->setTitleColor(kAccent, ui::stateNormal);
  menuButton->setAutoresizingMask(ui::flexibleLeftMargin);
  menuButton->setAccessibilityIdentifier("menu");
  root->addSubview(menuButton);

  ui::FlowLayout layout;
  layout.scrollDirection = ui::FlowLayout::ScrollDirection::horizontal;
  layout.minimumLineSpacing = 20;
  layout.minimumInteritemSpacing = 10;
  collectionView = std::make_shared<ui::CollectionView>(ui::Rect(0, 76, width, 300), layout);
  collectionView->setPagingEnabled(true);
  collectionView->setClipsToBounds(true);
  collectionView->setAutoresizingMask(ui::flexibleWidth);
  collectionView->setAccessibilityIdentifier("peripherals");
  // Named as a whole: the cards inside are read on their own.
  collectionView->setAccessibilityLabel("Peripherals");
  root->addSubview(collectionView);
  // Added after the collection view and within its area, so its messages show over the empty cards
  // region. updatePeripheralListLabel empties the text once there are cards.
  peripheralListLabel = makeLabel({20, 200, width - 40, 24}, 15, ui::colors::lightGray());
  peripheralListLabel->setTextAlignment(ui::TextAlignment::center);
  peripheralListLabel->setAutoresizingMask(ui::flexibleWidth);
  peripheralListLabel->setAccessibilityIdentifier("peripheral-list-label");
  root->addSubview(peripheralListLabel);
  // Shows the page but takes no touches: the count comes from insetForSection and the current page
  // from the end of a scroll.
  upperPageControl = std::make_shared<ui::PageControl>(ui::Rect(0, 378, width, 20));
  upperPageControl->setUserInteractionEnabled(false);
  upperPageControl->setAutoresizingMask(ui::flexibleWidth);
  upperPageControl->setAccessibilityIdentifier("upper-pages");
  root->addSubview(upperPageControl);

  // Where the lower page container is embedded; the page control below chooses its page.
  auto lowerContainer = std::make_shared<ui::View>(ui::Rect(0, 404, width, height - 404 - 64));
  // The tag is how the container can be found again in the view tree, since no member keeps it.
  lowerContainer->setTag(kLowerPageContainerTag);
  lowerContainer->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  root->addSubview(lowerContainer);
  lowerPageControl = std::make_shared<ui::PageControl>(ui::Rect(0, height - 62, width, 20));
  // A starting value; the lower page container reports its real count through
  // lowerPageViewControllerDidUpdatePageCount.
  lowerPageControl->setNumberOfPages(2);
  lowerPageControl->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin);
  root->addSubview(lowerPageControl);
  appVersionTextLabel = makeLabel({20, height - 34, 110, 20}, 13, ui::colors::lightGray());
  appVersionTextLabel->setText("App Version");
  appVersionTextLabel->setAutoresizingMask(ui::flexibleTopMargin);
  appVersionTextLabel->setAccessibilityIdentifier("app-version-caption");
  root->addSubview(appVersionTextLabel);
  appVersionLabel = makeLabel({130, height - 34, width - 150, 20}, 13, ui::colors::white());
  // Stays on screen if the bundle carries no version string.
  appVersionLabel->setText("-");
  appVersionLabel->setAutoresizingMask(ui::flexibleTopMargin | ui::flexibleWidth);
  appVersionLabel->setAccessibilityIdentifier("app-version");
  root->addSubview(appVersionLabel);

  // The firmware overlay stays out of the hierarchy until an update starts. While it is there it
  // is all that can be seen, reached or heard of the home screen: nothing beneath may send the
  // case a request in the middle of its update. It is named by its heading, which a screen
  // reader so hears once.
  firmwareUpdaterView = std::make_shared<ui::View>(root->bounds());
  firmwareUpdaterView->setBackgroundColor(UIColor(0, 0, 0, 1));
  firmwareUpdaterView->setAccessibilityIdentifier("firmware-overlay");
  firmwareUpdaterView->setAccessibilityViewIsModal(true);
  firmwareUpdaterView->setAccessibilityLabel("Updating Firmware");
  auto heading = makeLabel({20, height / 2 - 90, width - 40, 28}, 20, ui::colors::white(), true);
  heading->setText("Updating Firmware");
  heading->setAccessibilityElementsHidden(true);
  heading->setTextAlignment(ui::TextAlignment::center);
  heading->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin |
                               ui::flexibleBottomMargin);
  firmwareUpdaterView->addSubview(heading);
  firmwareUpdaterInfoLabel = makeLabel({20, height / 2 - 50, width - 40, 22}, 15, kAccent);
  firmwareUpdaterInfoLabel->setTextAlignment(ui::TextAlignment::center);
  firmwareUpdaterInfoLabel->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin |
                                                ui::flexibleBottomMargin);
  firmwareUpdaterInfoLabel->setAccessibilityIdentifier("firmware-step");
  // Each step is read out as it comes; the percentage is the bar's value, read when asked.
  firmwareUpdaterInfoLabel->setAccessibilityRole(ui::AccessibilityRole::status);
  firmwareUpdaterView->addSubview(firmwareUpdaterInfoLabel);
  firmwareUpdaterProgressView =
      std::make_shared<ui::ProgressView>(ui::Rect(30, height / 2 - 10, width - 60, 4));
  firmwareUpdaterProgressView->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin |
                                                   ui::flexibleBottomMargin);
  firmwareUpdaterProgressView->setAccessibilityIdentifier("firmware-progress");
  firmwareUpdaterProgressView->setAccessibilityLabel("Update progress");
  firmwareUpdaterView->addSubview(firmwareUpdaterProgressView);
  firmwareUpdaterEstimatedTimeLabel =
      makeLabel({20, height / 2 + 10, width - 40, 22}, 14, ui::colors::lightGray());
  firmwareUpdaterEstimatedTimeLabel->setTextAlignment(ui::TextAlignment::center);
  firmwareUpdaterEstimatedTimeLabel->setText(kAboutOneMinute);
  firmwareUpdaterEstimatedTimeLabel->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin |
                                                         ui::flexibleBottomMargin);
  firmwareUpdaterEstimatedTimeLabel->setAccessibilityIdentifier("firmware-time");
  firmwareUpdaterView->addSubview(firmwareUpdaterEstimatedTimeLabel);
  setView(root);
}

// Wires the controls loadView made. Cells are registered before the data source is set, so that a
// cell can be made as soon as the list asks for one. Observers and gesture recognizers are added
// here without a check for earlier ones, so this must run once per screen.
void HomeViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  // Gives the screen or null. The control handlers below copy this lambda rather than a strong
  // pointer: the screen owns the controls, so a strong pointer in their handlers would form a
  // cycle and the screen would never be freed.
  const auto self = [weakSelf] {
    return std::static_pointer_cast<HomeViewController>(weakSelf.lock());
  };
  lowerPageControl->addTarget(
      [self](ui::Control&) {
        if (auto s = self()) s->didChangeLowerPageControlValue();
      },
      ui::valueChanged);
  PeripheralCell::registerNib();
  // The cell comes from its nib, whose first view must be the cell. An empty nib, or a first view
  // of another type, gives null instead of a wrong cell.
  collectionView->registerCell(PeripheralCell::kReuseIdentifier, [] {
    auto views = ui::Nib::instantiate(PeripheralCell::kReuseIdentifier);
    return views.empty() ? nullptr
                         : std::dynamic_pointer_cast<ui::CollectionViewCell>(views.front());
  });
  collectionView->registerCell(kEmptyCell,
                               [] { return std::make_shared<ui::CollectionViewCell>(kEmptyCell); });
  auto me = std::static_pointer_cast<HomeViewController>(shared_from_this());
  collectionView->setDataSource(std::weak_ptr<ui::CollectionViewDataSource>(me));
  collectionView->setDelegate(std::weak_ptr<ui::CollectionViewDelegate>(me));
  registerForNotification();

  // Each label gets a recognizer of its own, so five taps on either the caption or the number
  // reach tapHandler. Interaction is turned on so that the labels receive the taps at all.
  for (const auto& label : {appVersionLabel, appVersionTextLabel}) {
    auto taps = std::make_shared<ui::TapGestureRecognizer>([self](ui::GestureRecognizer&) {
      if (auto s = self()) s->tapHandler();
    });
    taps->setNumberOfTapsRequired(5);
    label->addGestureRecognizer(taps);
    label->setUserInteractionEnabled(true);
  }
  // Display of the current page is deferred from here on, so the dots are brought up to date once
  // by hand.
  lowerPageControl->setDefersCurrentPageDisplay(true);
  lowerPageControl->updateCurrentPageDisplay();
  // The two pictures hang on the button's selected state, so the rest of the code switches between
  // them with setSelected alone.
  connectionStatusIcon->setImage(ui::Image::named("disconnected"), ui::stateNormal);
  connectionStatusIcon->setImage(ui::Image::named("connected"), ui::stateSelected);
  if (auto* navigation = navigationController()) navigation->setNavigationBarHidden(false, false);
  navigationItem().setTitle("Tessaryn");
  if (auto version = tessaryn::platform::Bundle::main().infoValue(
          tessaryn::platform::kBundleShortVersionStringKey)) {
    appVersionLabel->setText(*version);
  }
  menuButton->addTarget(
      [self](ui::Control& button) {
        if (auto s = self()) s->registerStatusAction(button.shared_from_this());
      },
      ui::touchUpInside);
  // Called when the safe-driver settings change. The old card is removed before the new one is
  // appended, so there is one such card and it is the last. While the card is switched off in the
  // preferences there is nothing to replace and the callback ends early.
  ScreenServices::current().registerForSafeDriverSettingsUpdate([self] {
    auto s = self();
    if (!s) return;
    auto card = s->safeDriverPeripheralOption();
    if (!card) return;
    removeSafeDriverCard(s->peripherals_);
    s->peripherals_.push_back(card);
    s->onMain([](HomeViewController& screen) {
      // The list may have been cleared between queuing and running. With no cards, size() - 1
      // would wrap round to a huge unsigned index; with three cards it gives item 2, the
      // safe-driver card at the end.
      if (screen.peripherals_.empty()) return;
      screen.collectionView->reloadItems({ui::IndexPath{0, screen.peripherals_.size() - 1}});
    });
  });
  showBCSMPOS_ = false;
  // Queued, so the first state is shown after viewDidLoad has finished. The registration label is
  // hidden first, and accessoryDidConnect shows it again if a case is there.
  onMain([](HomeViewController& screen) {
    screen.registrationStatusLabel->setHidden(true);
    // The window may come up with a case already connected.
    if (connectedVevezIrod()) {
      screen.accessoryDidConnect();
      screen.updatePeripheralList();
    } else {
      screen.updatePeripheralListLabel();
    }
  });
}

void HomeViewController::registerForNotification() {
  // Registers one observer and keeps its token for the destructor. A notification may be posted on
  // another thread, so the handler is queued on the main run loop. The notification's object is
  // copied into the queued block because the notification itself is passed by reference and may be
  // gone by then. Capturing this is fine here, as handle is used only within this method; the
  // stored handlers carry the weak pointer.
  const auto handle = [this](std::string_view name,
                             std::function<void(HomeViewController&, const std::any&)> handler) {
    std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, [weakSelf, handler](const tessaryn::platform::Notification& note) {
          RunLoop::main().async([weakSelf, handler, object = note.object] {
            if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock()))
              handler(*self, object);
          });
        }));
  };
  // Item sizes and insets are computed from the view's size, so a turn of the device needs a new
  // layout even though the cards are the same.
  handle(DeviceOrientationDidChangeNotification,
         [](HomeViewController& s, const std::any&) { s.reloadData(); });
  handle(NotificationName::PresentRegistrationView,
         [](HomeViewController& s, const std::any& object) { s.presentRegistrationFlow(object); });
  handle(NotificationName::RegistrationStatusChanged,
         [](HomeViewController& s, const std::any&) { s.registrationStatusChanged(); });
  handle(NotificationName::AccessoryConnected,
         [](HomeViewController& s, const std::any&) { s.accessoryDidConnect(); });
  handle(NotificationName::AccessoryDisconnected,
         [](HomeViewController& s, const std::any&) { s.accessoryDidDisconnect(); });
  handle(NotificationName::UpdatePeripheralList,
         [](HomeViewController& s, const std::any&) { s.updatePeripheralList(); });
  // The peripherals may have changed while the application was in the background, so the cards are
  // built again from the case's present state.
  handle(tessaryn::platform::ApplicationWillEnterForegroundNotification,
         [](HomeViewController& s, const std::any&) { s.updatePeripheralList(); });

  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  // Each acceleration sample flips the icon, which makes it blink while samples come. Unselected
  // becomes selected, the next sample makes it unselected again, and so on. With reduced motion
  // the wanted state is always selected, so the first sample sets it and later ones change
  // nothing. When samples stop, the icon keeps its last state until accessoryDidDisconnect clears
  // it.
  AccelerometerReport::registerForNotification(
      kAccelerationObserver, 0.5, [weakSelf](const Acceleration&) {
        if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock())) {
          // The blinking is a sign of the samples coming; for a person who asked for less
          // motion the icon holds the connected picture while they come.
          auto& icon = *self->connectionStatusIcon;
          const bool connectedPicture = ui::isReduceMotionEnabled() || !icon.isSelected();
          if (connectedPicture != icon.isSelected()) icon.setSelected(connectedPicture);
        }
      });
}

// Shows the connected state. The icon is left alone, because the acceleration handler switches it
// when samples arrive. The cards are not built here either: they come from updatePeripheralList,
// and until then the list label says they are being fetched.
void HomeViewController::accessoryDidConnect() {
  connectionStatus->setText("Connected");
  registrationStatusLabel->setText(
      ScreenServices::current().isVevezIrodRegistered() ? "Registered" : "Unregistered");
  registrationStatusLabel->setHidden(false);
  updatePeripheralListLabel();
  updateBatteryLevel();
}

// Takes back everything that belonged to the case that left. The firmware flag goes as well, since
// it describes that case and the next one must be checked anew. An open menu is closed because its
// actions were chosen for the connected case.
void HomeViewController::accessoryDidDisconnect() {
  isNewFirmwareAvailable_ = false;
  if (menuActionSheet_) menuActionSheet_->dismiss(true);
  connectionStatus->setText("Disconnected");
  registrationStatusLabel->setHidden(true);
  // The blinking may have stopped on the connected picture, so the icon is set back explicitly.
  connectionStatusIcon->setSelected(false);
  updateBatteryLevel();
  resetPeripheralList();
  updatePeripheralListLabel();
  // Whatever is still presented over the home screen, such as the calibration list or an alert,
  // goes with the case.
  if (presentedViewController()) dismiss(true);
}

// The lower page container arrives as the destination of a segue. It is recognised by its type
// rather than by the segue's name; other destinations pass through untouched.
void HomeViewController::prepare(const ui::StoryboardSegue& segue, const std::any& sender) {
  ui::ViewController::prepare(segue, sender);
  if (auto container = std::dynamic_pointer_cast<LowerPageViewController>(segue.destination)) {
    setLowerPageViewController(std::move(container));
  }
}

// Makes the home screen the container's page delegate, which is how the lower dots learn the page
// count and the current page. A null container is accepted and leaves the lower page features
// idle. The screen must already be owned by a shared_ptr, or shared_from_this throws.
void HomeViewController::setLowerPageViewController(std::shared_ptr<LowerPageViewController> container) {
  lowerPageViewController_ = std::move(container);
  if (lowerPageViewController_) {
    lowerPageViewController_->pageDelegate = std::static_pointer_cast<HomeViewController>(shared_from_this());
  }
}

// The names are collected in the order of the container's pages, so that name and dot with the
// same index belong together.
void HomeViewController::lowerPageViewControllerDidUpdatePageCount(LowerPageViewController& controller, int count) {
  lowerPageControl->setNumberOfPages(count);
  // Each dot is announced as the page it brings.
  std::vector<std::string> names;
  for (const auto& page : controller.orderedViewControllers) names.push_back(page->title());
  lowerPageControl->setPageNames(std::move(names));
}

void HomeViewController::lowerPageViewControllerDidUpdatePageIndex(LowerPageViewController&, int index) {
  lowerPageControl->setCurrentPage(index);
}

// The way from dots to pages: a changed dot scrolls the container. The way back is
// lowerPageViewControllerDidUpdatePageIndex, which sets the dot when the container reports its
// page.
void HomeViewController::didChangeLowerPageControlValue() {
  if (lowerPageViewController_) {
    lowerPageViewController_->scrollToViewController(lowerPageControl->currentPage());
  }
}

void HomeViewController::updateBatteryLevel() {
  // The battery page is the second page; the first needs no refresh.
  if (!lowerPageViewController_ || !lowerPageViewController_->batteryStatusViewController) return;
  // Pages count from zero, so 1 is the battery page. While another page is in front the call does
  // nothing.
  if (lowerPageControl->currentPage() == 1) {
    lowerPageViewController_->batteryStatusViewController->updateBatteryLevel();
  }
}

// Does nothing without a case, so the registration label stays hidden while disconnected. Once the
// case is registered, the registration screen's view is taken off, but its controller stays a
// child and stays cached; presentRegistrationFlow can give it a new key and show it again.
void HomeViewController::registrationStatusChanged() {
  if (!connectedVevezIrod()) return;
  registrationStatusLabel->setHidden(false);
  if (ScreenServices::current().isVevezIrodRegistered()) {
    registrationStatusLabel->setText("Registered");
    for (const auto& child : children()) {
      // Asking isViewLoaded first matters because view() would otherwise load a view just to have
      // it removed.
      if (std::dynamic_pointer_cast<RegistrationViewController>(child) && child->isViewLoaded()) {
        child->view()->removeFromSuperview();
      }
    }
  } else {
    registrationStatusLabel->setText("Unregistered");
  }
}

// Expects a JSON object with a string "RegKey" and an integer "validTill" in milliseconds since
// 1970. The pointer form of any_cast gives null for another type instead of throwing, and anything
// missing or of the wrong type ends the call before the screen's state changes.
void HomeViewController::presentRegistrationFlow(const std::any& object) {
  const auto* details = std::any_cast<nlohmann::json>(&object);
  if (!details || !details->is_object()) return;
  const auto key = details->find("RegKey");
  const auto validTill = details->find("validTill");
  if (key == details->end() || !key->is_string() || validTill == details->end() ||
      !validTill->is_number_integer()) {
    return;
  }
  registrationStatusLabel->setText("Unregistered");
  regKey_ = key->get<std::string>();
  const std::int64_t now = millisecondsSince1970(tessaryn::platform::Clock::current().now());
  // Turns the expiry moment into remaining whole seconds, cutting off the fraction: a key valid
  // for another 90,500 ms gives 90. An expiry in the past gives zero or a negative number.
  seconds_ = (validTill->get<std::int64_t>() - now) / 1000;
  // A registration screen that is already a child gets the new key here, because
  // registrationViewController hands the values over only when it makes the screen. On the first
  // call no such child exists and the new screen takes them from there.
  for (const auto& child : children()) {
    if (auto registration = std::dynamic_pointer_cast<RegistrationViewController>(child)) {
      registration->updateRegKey(regKey_, seconds_);
    }
  }
  add(registrationViewController());
}

// Made on first use and then kept. The storyboard's scene is preferred; without the storyboard, or
// with a scene of another type, the controller is constructed directly, so the result is never
// null.
std::shared_ptr<RegistrationViewController> HomeViewController::registrationViewController() {
  if (registrationViewController_) return registrationViewController_;
  const auto storyboard = ui::Storyboard::named(kStoryboard);
  auto made = storyboard ? std::dynamic_pointer_cast<RegistrationViewController>(
                               storyboard->instantiateViewController(
                                   RegistrationViewController::kStoryboardIdentifier))
                         : nullptr;
  if (!made) made = std::make_shared<RegistrationViewController>();
  made->setRegistration(regKey_, seconds_);
  registrationViewController_ = made;
  return made;
}

// Embeds a child over the whole home screen. The order is the usual one for containment: addChild
// first, then the view into the hierarchy, then didMove to tell the child it has arrived. Null is
// ignored, which lets callers pass on the result of childScreen unchecked.
void HomeViewController::add(const std::shared_ptr<ui::ViewController>& child) {
  if (!child) return;
  addChild(child);
  auto childView = child->view();
  childView->setFrame(view()->bounds());
  childView->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  view()->addSubview(childView);
  child->didMove(this);
}

// Keeps each screen under its identifier, so opening it again brings back the same object with its
// state. A failed lookup is logged but not stored, so the next call tries again.
std::shared_ptr<ui::ViewController> HomeViewController::childScreen(const std::string& identifier) {
  if (auto found = childScreens_.find(identifier); found != childScreens_.end())
    return found->second;
  const auto storyboard = ui::Storyboard::named(kStoryboard);
  auto made = storyboard ? storyboard->instantiateViewController(identifier) : nullptr;
  if (!made) {
    print(PrintCategory::General, identifier + " is not available in this build.");
    return nullptr;
  }
  childScreens_[identifier] = made;
  return made;
}

// Builds the menu afresh at each tap, so its entries match the case's state at that moment.
// Without sensor details it holds Cancel alone. The sender anchors the popover; with no sender the
// sheet gets no anchor.
void HomeViewController::registerStatusAction(const std::shared_ptr<ui::View>& sender) {
  auto sheet = std::make_shared<ui::AlertController>(std::nullopt, std::nullopt,
                                                     ui::AlertStyle::actionSheet);
  sheet->setModalPresentationStyle(ui::ModalPresentationStyle::popover);
  if (sender) sheet->setPopoverSource(sender, sender->bounds());
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  // Wraps an effect so that the sheet's actions do not own the screen. The screen keeps the sheet
  // in menuActionSheet_, so a strong pointer here would tie the two together for good.
  const auto action = [weakSelf](std::function<void(HomeViewController&)> effect) {
    return [weakSelf, effect](ui::AlertAction&) {
      if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock())) effect(*self);
    };
  };
  if (caseWithSensorDetails()) {
    const auto services = ScreenServices::current();
    sheet->addAction(std::make_shared<ui::AlertAction>(
        "Information", ui::AlertActionStyle::defaultStyle,
        action([](HomeViewController& s) { s.add(s.childScreen("IndentifiersViewController")); })));
    if (!services.isVevezIrodRegistered()) {
      sheet->addAction(std::make_shared<ui::AlertAction>(
          "Register Device", ui::AlertActionStyle::defaultStyle,
          action([](HomeViewController&) { ScreenServices::current().restartRegistrationStep(); })));
    }
    // One entry in two forms. The flag is set by an earlier check, so once an update was found and
    // put off with Later, the menu goes straight to the update instead of checking again.
    if (isNewFirmwareAvailable_) {
      sheet->addAction(std::make_shared<ui::AlertAction>(
          "Firmware Update Available", ui::AlertActionStyle::defaultStyle,
          action([](HomeViewController& s) { s.updateFirmware(); })));
    } else {
      sheet->addAction(std::make_shared<ui::AlertAction>(
          "Check for Firmware Updates", ui::AlertActionStyle::defaultStyle,
          action([](HomeViewController& s) { s.checkIfFirmwareUpdateAvailable(); })));
    }
    sheet->addAction(std::make_shared<ui::AlertAction>(
        "Power Management", ui::AlertActionStyle::defaultStyle,
        action([](HomeViewController& s) { s.add(s.childScreen("PowerManagementViewController")); })));
    sheet->addAction(std::make_shared<ui::AlertAction>(
        "Sensor Calibration", ui::AlertActionStyle::defaultStyle, action([](HomeViewController& s) {
          // A new list each time.
          const auto storyboard = ui::Storyboard::named(kStoryboard);
          auto list =
              storyboard
                  ? storyboard->instantiateViewController("SensorCalibrationListViewController")
                  : nullptr;
          if (!list) {
            print(PrintCategory::General,
                  "SensorCalibrationListViewController is not available in this build.");
            return;
          }
          s.present(list, true);
        })));
  }
  sheet->addAction(std::make_shared<ui::AlertAction>("Cancel", ui::AlertActionStyle::cancel));
  // Kept so that accessoryDidDisconnect can close the menu if the case goes while it is open.
  menuActionSheet_ = sheet;
  present(sheet, false);
}

// --- Peripheral pages.

bool HomeViewController::showSafeDriverInPeripheralList() const {
  return tessaryn::platform::UserDefaults::standard()->getBool(kShowSafeDriverKey).value_or(false);
}

// The value is written to the user defaults and synchronized at once, so the choice outlasts this
// screen.
void HomeViewController::setShowSafeDriverInPeripheralList(bool show) {
  auto defaults = tessaryn::platform::UserDefaults::standard();
  defaults->set(kShowSafeDriverKey, show);
  defaults->synchronize();
}

// Null means the card is switched off in the preferences, which is different from the safe driver
// itself being off: then there is a card, showing the off state. An unknown enabled state is shown
// as off.
std::shared_ptr<Peripherals> HomeViewController::safeDriverPeripheralOption() const {
  if (!showSafeDriverInPeripheralList()) return nullptr;
  return makeSafeDriverCard(ScreenServices::current().safeDriverEnabled().value_or(false));
}

// Replaces the whole card list from the connected case. The safe-driver option serves only to tell
// the builder whether to include that card and whether it is on; the builder makes the cards that
// are shown. Without a case the list is emptied. Either way the reload updates the label too.
void HomeViewController::updatePeripheralList() {
  const auto vevezIrod = connectedVevezIrod();
  if (vevezIrod) {
    const auto option = safeDriverPeripheralOption();
    auto list = buildPeripheralCards(vevezIrod.get(), option != nullptr,
                                     option && option->powerState == PowerCondition::on);
    peripherals_ = std::move(list.cards);
    showBCSMPOS_ = list.showBCSMPOSPeripheral;
  } else {
    peripherals_.clear();
  }
  reloadData();
}

// Queues the redraw, so callers change peripherals_ first and several changes made in one go are
// all seen when the block runs. The label is refreshed in the same block to keep text and cards in
// step.
void HomeViewController::reloadData() {
  onMain([](HomeViewController& screen) {
    screen.collectionView->reloadData();
    screen.updatePeripheralListLabel();
  });
}

// Picks the text from two facts: no case, or a case whose cards are not there yet, or cards to
// show. The first two empty the list through forceResetPeripheralList. resetPeripheralList must
// not be used here: it calls reloadData, whose block calls this method again, and the two would
// keep queuing each other without end.
void HomeViewController::updatePeripheralListLabel() {
  if (!connectedVevezIrod()) {
    forceResetPeripheralList();
    peripheralListLabel->setText("No peripheral attached");
  } else if (peripherals_.empty()) {
    forceResetPeripheralList();
    peripheralListLabel->setText("Fetching attached peripherals list");
  } else {
    peripheralListLabel->setText("");
  }
}

void HomeViewController::resetPeripheralList() {
  peripherals_.clear();
  reloadData();
}

// Unlike resetPeripheralList, it reloads the collection view directly and leaves the label alone,
// which is what lets updatePeripheralListLabel call it.
void HomeViewController::forceResetPeripheralList() {
  peripherals_.clear();
  collectionView->reloadData();
}

// Brings the list in line with the preference after tapHandler has flipped it. It appends without
// looking for an existing card, so it relies on being called once for each change of the
// preference.
void HomeViewController::showSafeDriverMenu() {
  if (auto card = safeDriverPeripheralOption()) {
    peripherals_.push_back(card);
  } else {
    // Only a safe-driver card goes; an empty list or the peripherals' own cards stay as they are.
    removeSafeDriverCard(peripherals_);
  }
  reloadData();
}

// Five taps on the version line switch the safe-driver card on or off, and without a case they do
// nothing. With the preference unset, the first five taps store true and append the card; the next
// five store false and remove it. The preference must change before showSafeDriverMenu, which
// reads it.
void HomeViewController::tapHandler() {
  if (!connectedVevezIrod()) return;
  setShowSafeDriverInPeripheralList(!showSafeDriverInPeripheralList());
  showSafeDriverMenu();
}

// Sends a card's new selection to the matching device by the card's sensor. Selections on other
// peripherals, and a null card, are ignored.
void HomeViewController::dropSelectionChanged(const std::shared_ptr<Peripherals>& peripheral,
                                          int selectedIndex) {
  if (!peripheral) return;
  if (peripheral->sensor == SensorPeripheralMapper::zebraBCS) {
    changeBarcodeStatus(selectedIndex);
  } else if (peripheral->sensor == SensorPeripheralMapper::idTech4880) {
    changeIDTechStatus(selectedIndex);
  }
}

void HomeViewController::changeBarcodeStatus(int index) {
  if (!barcodeScanReport_) barcodeScanReport_ = std::make_shared<BarcodeScanReport>();
  // The first entry of the drop-down means on; any other index means off.
  const auto condition = index == 0 ? PowerCondition::on : PowerCondition::off;
  // The outcome is logged and nothing more: the card's power state is not changed here, unlike in
  // changeIDTechStatus.
  barcodeScanReport_->setBarcodeScannerStatus(
      condition, [](std::optional<tessaryn::platform::NSError> error) {
        if (error) {
          print(PrintCategory::General, error->localizedDescription);
        } else {
          print(PrintCategory::General, "Success");
        }
      });
}

// Asks the reader for the new power state and updates the card after the answer. On an error the
// card keeps its old state, so the screen does not show a change that was refused.
void HomeViewController::changeIDTechStatus(int index) {
  if (!mposReport_) mposReport_ = std::make_shared<MPOSReport>();
  const auto condition = index == 0 ? PowerCondition::on : PowerCondition::off;
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  mposReport_->setMPOSStatus(
      condition, [weakSelf, condition](std::optional<tessaryn::platform::NSError> error) {
        if (error) return;
        RunLoop::main().async([weakSelf, condition] {
          auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock());
          if (!self) return;
          // The card is looked up when the answer arrives rather than remembered from the tap,
          // because the list may have been rebuilt in between and its indexes moved. The first
          // match is updated and redrawn alone; if the card has gone, nothing happens.
          for (std::size_t i = 0; i < self->peripherals_.size(); ++i) {
            if (self->peripherals_[i]->sensor == SensorPeripheralMapper::idTech4880) {
              self->peripherals_[i]->powerState = condition;
              self->collectionView->reloadItems({ui::IndexPath{0, i}});
              break;
            }
          }
        });
      });
}

// The count comes from the page layout, not straight from the number of cards. numberOfItems,
// sizeForItem and insetForSection must all ask peripheralPageLayout with the same card count and
// sizes, or the pages would not fit together.
std::size_t HomeViewController::numberOfItems(ui::CollectionView&, std::size_t) {
  return peripheralPageLayout(peripherals_.size(), view()->frame().size,
                              collectionView->frame().size)
      .itemCount;
}

std::shared_ptr<ui::CollectionViewCell> HomeViewController::cellForItem(ui::CollectionView& list,
                                                                    ui::IndexPath indexPath) {
  // Rows past the last card get an empty cell. This covers items the layout counts beyond the
  // cards, and keeps the index below within the list.
  if (indexPath.row >= peripherals_.size()) return list.dequeueReusableCell(kEmptyCell, indexPath);
  auto cell = std::dynamic_pointer_cast<PeripheralCell>(
      list.dequeueReusableCell(PeripheralCell::kReuseIdentifier, indexPath));
  if (!cell) return list.dequeueReusableCell(kEmptyCell, indexPath);
  cell->delegate = std::static_pointer_cast<HomeViewController>(shared_from_this());
  // Set before configureCell, so the flag is already in place when the cell is filled.
  cell->show_BCSMPOS_Peripheral = showBCSMPOS_;
  cell->configureCell(peripherals_[indexPath.row]);
  return cell;
}

std::optional<ui::Size> HomeViewController::sizeForItem(ui::CollectionView& list, const ui::FlowLayout&,
                                                    ui::IndexPath) {
  return peripheralPageLayout(peripherals_.size(), view()->frame().size, list.frame().size)
      .itemSize;
}

// The list asks for the insets while laying out, and the page count for the upper dots is set
// along the way, so the dots follow each new layout.
std::optional<ui::EdgeInsets> HomeViewController::insetForSection(ui::CollectionView& list,
                                                              const ui::FlowLayout&, std::size_t) {
  const auto layout =
      peripheralPageLayout(peripherals_.size(), view()->frame().size, list.frame().size);
  upperPageControl->setNumberOfPages(layout.pages);
  return layout.insets;
}

// The dot changes when the scroll has come to rest, not during the swipe, using the offset and the
// width of one page.
void HomeViewController::scrollViewDidEndDecelerating(ui::ScrollView& scroll) {
  upperPageControl->setCurrentPage(
      peripheralPageAt(scroll.contentOffset().x, scroll.frame().width()));
}

// --- Firmware update.

std::shared_ptr<FirmwareUpdater> HomeViewController::firmwareUpdater() {
  if (!firmwareUpdater_) firmwareUpdater_ = ScreenServices::current().makeFirmwareUpdater();
  return firmwareUpdater_;
}

// Shows one alert with the given buttons, in the given order. Without a message the alert has its
// title alone.
void HomeViewController::presentAlert(const std::string& title, std::optional<std::string> message,
                                  std::vector<std::shared_ptr<ui::AlertAction>> actions) {
  auto alert =
      std::make_shared<ui::AlertController>(title, std::move(message), ui::AlertStyle::alert);
  for (auto& action : actions) alert->addAction(std::move(action));
  present(alert, true);
}

// The result is kept in isNewFirmwareAvailable_ besides being shown, since the menu words its
// firmware entry by it. Choosing Later leaves the flag set.
void HomeViewController::checkIfFirmwareUpdateAvailable() {
  isNewFirmwareAvailable_ = ScreenServices::current().isNewFirmwareAvailable();
  if (isNewFirmwareAvailable_) {
    std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
    presentAlert("Firmware Update is available", std::string("Do you want to update?"),
                 {std::make_shared<ui::AlertAction>(
                      "Update Now", ui::AlertActionStyle::defaultStyle,
                      [weakSelf](ui::AlertAction&) {
                        if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock())) {
                          self->updateFirmware();
                        }
                      }),
                  std::make_shared<ui::AlertAction>("Later", ui::AlertActionStyle::cancel)});
  } else {
    presentAlert("Firmware is up to date", std::nullopt,
                 {std::make_shared<ui::AlertAction>("Dismiss", ui::AlertActionStyle::cancel)});
  }
}

// The overlay goes up and the update starts in the same block, in that order, so the controls
// beneath are covered before the first request of the update. Its frame is taken anew from the
// view, whose size may have changed since loadView.
void HomeViewController::updateFirmware() {
  onMain([](HomeViewController& screen) {
    auto overlay = screen.firmwareUpdaterView;
    overlay->setFrame(screen.view()->bounds());
    overlay->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
    screen.view()->addSubview(overlay);
    screen.startFirmwareUpdateProcess();
  });
}

void HomeViewController::startFirmwareUpdateProcess() {
  // The device must not go to sleep in the middle of an update; firmwareUpdateFinished allows it
  // again.
  tessaryn::platform::Application::shared().setIdleTimerDisabled(true);
  firmwareUpdaterEstimatedTimeLabel->setText(kAboutOneMinute);
  firmwareUpdaterProgressView->setProgress(0, false);
  auto updater = firmwareUpdater();
  if (!updater) return;
  // The updater writes into controls of its own; the overlay shows them on the main queue.
  if (!updaterEstimatedTime_) {
    std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
    // Takes a pointer to a label member, so one handler serves both the time and the step label.
    // The text is copied into the queued block, because the reference the handler receives may not
    // live until the block runs. The label is looked up through the screen once the weak pointer
    // has been locked.
    const auto mirrorText = [weakSelf](std::shared_ptr<ui::Label> HomeViewController::*label) {
      return [weakSelf, label](const std::string& text) {
        RunLoop::main().async([weakSelf, label, text] {
          if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock()))
            ((*self).*label)->setText(text);
        });
      };
    };
    updaterEstimatedTime_ = std::make_shared<tessaryn::platform::Label>();
    updaterEstimatedTime_->setChangeHandler(
        mirrorText(&HomeViewController::firmwareUpdaterEstimatedTimeLabel));
    updaterStep_ = std::make_shared<tessaryn::platform::Label>();
    updaterStep_->setChangeHandler(mirrorText(&HomeViewController::firmwareUpdaterInfoLabel));
    updaterProgress_ = std::make_shared<tessaryn::platform::ProgressView>();
    updaterProgress_->setChangeHandler([weakSelf](float progress) {
      RunLoop::main().async([weakSelf, progress] {
        if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock())) {
          self->firmwareUpdaterProgressView->setProgress(progress, true);
        }
      });
    });
  }
  updater->setEstimatedTimeLabel(updaterEstimatedTime_);
  updater->setProgressView(updaterProgress_);
  updater->setProgressStepLabel(updaterStep_);
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  // The completion is moved to the main run loop before it touches any view. The error is copied
  // along, and an empty one means success.
  ScreenServices::current().updateTheFirmware(
      *updater, [weakSelf](std::optional<tessaryn::platform::NSError> error) {
        RunLoop::main().async([weakSelf, error] {
          if (auto self = std::static_pointer_cast<HomeViewController>(weakSelf.lock()))
            self->firmwareUpdateFinished(error);
        });
      });
}

// Undoes what updateFirmware and startFirmwareUpdateProcess set up, whatever the outcome: sleep is
// allowed again, the overlay comes off, and time and progress go back to their starting values for
// the next run.
void HomeViewController::firmwareUpdateFinished(std::optional<tessaryn::platform::NSError> error) {
  tessaryn::platform::Application::shared().setIdleTimerDisabled(false);
  firmwareUpdaterView->removeFromSuperview();
  firmwareUpdaterEstimatedTimeLabel->setText(kAboutOneMinute);
  firmwareUpdaterProgressView->setProgress(0, false);
  // After an error the flag keeps its value, so the menu can still offer the update. After a
  // success it is cleared, and the menu goes back to offering a check.
  if (error) {
    presentAlert("Error while updating firmware", error->localizedDescription,
                 {std::make_shared<ui::AlertAction>("Dismiss", ui::AlertActionStyle::cancel)});
  } else {
    isNewFirmwareAvailable_ = false;
    presentAlert("Firmware update successful!", std::nullopt,
                 {std::make_shared<ui::AlertAction>("Dismiss", ui::AlertActionStyle::cancel)});
  }
}

}  // namespace tessaryn
