// The home screen: its cards and paging, the safe-driver card, the menu, the registration hooks
// and the firmware update's completion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/device_details.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/user_defaults.h"
#include "tessaryn/screens/battery_status_view_controller.h"
#include "tessaryn/screens/button_press_view_controller.h"
#include "tessaryn/screens/home_view_controller.h"
#include "tessaryn/screens/peripheral_cards.h"
#include "tessaryn/screens/peripheral_cell.h"
#include "tessaryn/screens/registration_view_controller.h"
#include "tessaryn/screens/screen_services.h"
#include "tessaryn/screens/tessaryn_screens.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::BoardType;
using tessaryn::PeripheralId;
using tessaryn::Peripherals;
using tessaryn::PowerCondition;
using tessaryn::SensorId;
using tessaryn::SensorPeripheralMapper;

namespace {

using Peripheral = std::pair<PeripheralId, PowerCondition>;

// A case record with the given sensors and peripherals (board revision = board type).
std::shared_ptr<tessaryn::VevezIrodDetails> makeCase(std::vector<SensorId> sensors,
                                                     std::vector<Peripheral> peripherals,
                                                     std::int64_t revision = 2,
                                                     bool withDetails = true) {
  using namespace tessaryn;
  // The charge of 80 matters to the lower pages test, which reads it back as 80.0 on the battery
  // page.
  auto record = std::make_shared<VevezIrodDetails>("80", "2.5.4", "VZ-0001", "Vintra, iOS, BCS",
                                                   true, false, "MAIN", 4660, revision);
  // A record without details stands for a case that is connected but has not yet told what it
  // carries; the menu test relies on it.
  if (!withDetails) return record;
  std::vector<Sensor> sensorList;
  // State and status are the same for each sensor, so only the id can decide which cards appear.
  for (auto id : sensors)
    sensorList.emplace_back(FunctionalState::state1, SensorStatus::status0, id);
  std::vector<tessaryn::Peripheral> list;
  for (const auto& [id, power] : peripherals) {
    // The peripheral's numeric id also serves as the fourth argument; serial and firmware stay
    // "NA".
    list.emplace_back(id, "NA", "NA", static_cast<std::int64_t>(id), 1, power,
                      EndCapNumber::endCapOne);
  }
  record->setVevezirodSensorDetails(
      DeviceDetails(HostDevice{}, std::nullopt, record, std::move(sensorList), std::move(list)));
  return record;
}

// The part of a card that the tests compare by value. Cards are held by shared pointer, and
// comparing those would compare identity instead.
struct CardRow {
  std::string title;
  SensorPeripheralMapper sensor;
  std::string action;
  PowerCondition power;
  bool operator==(const CardRow&) const = default;
};

// Keeps the order of the cards, so comparing two lists of rows checks the order as well as the
// content.
std::vector<CardRow> rows(const std::vector<std::shared_ptr<Peripherals>>& cards) {
  std::vector<CardRow> out;
  for (const auto& card : cards)
    out.push_back({card->title, card->sensor, card->actionButtonTitle, card->powerState});
  return out;
}

// Each row of the table builds a record, turns it into cards and compares them with the expected
// list in order. The safe-driver card depends on two flags: the first decides whether it is there,
// the second its power.
TEST(PeripheralCards, BuiltFromSensorsPeripheralsBoardTypeAndTheSafeDriverSetting) {
  const CardRow environment{"Environmental Sensors", SensorPeripheralMapper::environment,
                            "Configure", PowerCondition::on};
  // Expected on even in the row where the appliance peripheral itself is reported off, unlike the
  // scanner and reader cards, which carry the peripheral's power.
  const CardRow appliance{"Enterprise Appliance", SensorPeripheralMapper::enterpriseAppliance,
                          "Configure", PowerCondition::on};
  const CardRow scannerOff{"Barcode Scanner", SensorPeripheralMapper::zebraBCS, "Scan Now",
                           PowerCondition::off};
  const CardRow readerOn{"MPOS", SensorPeripheralMapper::idTech4880, "Scan Now",
                         PowerCondition::on};
  const CardRow safeOn{"Safe Driver", SensorPeripheralMapper::safeDriver, "Configure",
                       PowerCondition::on};
  const CardRow safeOff{"Safe Driver", SensorPeripheralMapper::safeDriver, "Configure",
                        PowerCondition::off};
  // The board number is passed to makeCase as the revision. The last field is the expected
  // BCS/MPOS flag, which is true in just one row: board 1 with both a scanner and a reader. The
  // last two rows each lack one half of that condition.
  struct Case {
    const char* name;
    std::vector<SensorId> sensors;
    std::vector<Peripheral> peripherals;
    std::int64_t board;
    bool showSafeDriver;
    bool safeDriverEnabled;
    std::vector<CardRow> cards;
    bool bcsmpos;
  };
  // In the third row five cards come from one sensor and four peripherals: the sensor gives the
  // environment card, the RFID reader gives none, the other three follow in the order listed, and
  // the safe-driver card is added at the end.
  const std::vector<Case> cases = {
      {"magnetometer only", {SensorId::magnetometer}, {}, 2, false, false, {}, false},
      {"one card for many environmental sensors",
       {SensorId::accelerometer, SensorId::thermistor, SensorId::barometer_TE,
        SensorId::shockEvent},
       {},
       2,
       false,
       false,
       {environment},
       false},
      {"BCS/MPOS unit, peripherals in the case's order, unknown ones skipped",
       {SensorId::inertialMeasurementUnit},
       {{PeripheralId::idTech4880, PowerCondition::on},
        {PeripheralId::rfidReader, PowerCondition::on},
        {PeripheralId::zebraBCS, PowerCondition::off},
        {PeripheralId::enterpriseAppliance, PowerCondition::off}},
       1,
       true,
       true,
       {environment, readerOn, scannerOff, appliance, safeOn},
       true},
      {"board 1 with a scanner only",
       {},
       {{PeripheralId::zebraBCS, PowerCondition::off}},
       1,
       true,
       false,
       {scannerOff, safeOff},
       false},
      {"board 2 with both end caps",
       {},
       {{PeripheralId::zebraBCS, PowerCondition::off},
        {PeripheralId::idTech4880, PowerCondition::on}},
       2,
       false,
       false,
       {scannerOff, readerOn},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is held here for the whole round because the card builder receives only a raw
    // pointer.
    const auto record = makeCase(c.sensors, c.peripherals, c.board);
    const auto list =
        tessaryn::buildPeripheralCards(record.get(), c.showSafeDriver, c.safeDriverEnabled);
    EXPECT_EQ(rows(list.cards), c.cards);
    EXPECT_EQ(list.showBCSMPOSPeripheral, c.bcsmpos);
    for (const auto& card : list.cards) EXPECT_FALSE(card->selected);
    // The details were built with a pointer to this record, so they are cleared before the record
    // goes out of scope.
    record->setVevezirodSensorDetails(std::nullopt);
  }
  // Both safe-driver flags are true here, so the empty result shows that a missing case wins over
  // them.
  EXPECT_TRUE(tessaryn::buildPeripheralCards(nullptr, true, true).cards.empty())
      << "no case, no cards";
}

// The return value tells whether a card was removed. The steps go from an empty list, to a list
// without the safe-driver card, to a list that has it.
TEST(PeripheralCards, TurningTheSafeDriverCardOffRemovesOnlyThatCard) {
  std::vector<std::shared_ptr<Peripherals>> cards;
  EXPECT_FALSE(tessaryn::removeSafeDriverCard(cards)) << "an empty list stays empty";
  const auto record = makeCase({}, {{PeripheralId::zebraBCS, PowerCondition::on}});
  // Built with the safe-driver card switched off, which leaves the scanner card alone.
  cards = tessaryn::buildPeripheralCards(record.get(), false, false).cards;
  EXPECT_FALSE(tessaryn::removeSafeDriverCard(cards));
  ASSERT_EQ(cards.size(), 1u) << "a peripheral card is never taken for the safe-driver card";
  // Put in front, although the builder puts it last, so the removal has to find the card by what
  // it is and not by its position.
  cards.insert(cards.begin(), tessaryn::makeSafeDriverCard(true));
  EXPECT_TRUE(tessaryn::removeSafeDriverCard(cards));
  EXPECT_EQ(rows(cards).front().sensor, SensorPeripheralMapper::zebraBCS);
  record->setVevezirodSensorDetails(std::nullopt);
}

// A portrait page holds two items and a landscape page four. The item count is rounded up to whole
// pages with blank items, so 3 cards in portrait give 4 items on 2 pages and 5 in landscape give 8
// items on 2 pages. No cards give no items but still one page.
TEST(PeripheralCards, PagingLayoutByOrientationAndCount) {
  struct Case {
    std::size_t cards;
    bool portrait;
    std::size_t items;
    int pages;
    ui::EdgeInsets insets;
    ui::Size itemSize;
  };
  // The home view is 375 x 667 (portrait) or 667 x 375; the collection view is the home view's
  // width and 300 points high.
  const double wp = 375 / 2.0 + 30;
  // 196.75. The landscape side insets count in halves of it: 295.125 for none or one card, 196.75
  // for two, 98.375 for three, and the plain 20 once a page is full.
  const double wl = 667 / 4.0 + 30;
  // 157.5 by 217.5, from the width alone.
  const ui::Size portraitItem{375 / 2.0 - 30, 375 / 2.0 + 30};
  // 136.75 wide and as high as the collection view.
  const ui::Size landscapeItem{667 / 4.0 - 30, 300};
  const std::vector<Case> cases = {
      {0, true, 0, 1, {20, wp / 2, 20, wp / 2}, portraitItem},
      {1, true, 2, 1, {20, wp / 2, 20, wp / 2}, portraitItem},
      {3, true, 4, 2, {20, 20, 20, 20}, portraitItem},
      {4, true, 4, 2, {20, 20, 20, 20}, portraitItem},
      {0, false, 0, 1, {20, 1.5 * wl, 20, 1.5 * wl}, landscapeItem},
      {1, false, 4, 1, {20, 1.5 * wl, 20, 1.5 * wl}, landscapeItem},
      {2, false, 4, 1, {20, wl, 20, wl}, landscapeItem},
      {3, false, 4, 1, {20, wl / 2, 20, wl / 2}, landscapeItem},
      {5, false, 8, 2, {20, 20, 20, 20}, landscapeItem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cards) + (c.portrait ? " portrait" : " landscape"));
    // Turning the device swaps the two sides; the collection view takes its width from the result
    // and keeps its height of 300.
    const ui::Size home = c.portrait ? ui::Size{375, 667} : ui::Size{667, 375};
    const auto layout = tessaryn::peripheralPageLayout(c.cards, home, {home.width, 300});
    EXPECT_EQ(layout.itemCount, c.items);
    EXPECT_EQ(layout.pages, c.pages);
    EXPECT_EQ(layout.insets, c.insets);
    EXPECT_EQ(layout.itemSize, c.itemSize);
  }
  // The page under the resting offset: floor((x - w/2) / w) + 1.
  EXPECT_EQ(tessaryn::peripheralPageAt(0, 375), 0);
  // (375 - 187.5) / 375 is 0.5, whose floor is 0, so the page is 1. At offset 0 the quotient is
  // -0.5, its floor -1, and the page 0.
  EXPECT_EQ(tessaryn::peripheralPageAt(375, 375), 1);
  // (560 - 187.5) / 375 is about 0.99, so the page is still 1; it turns to 2 from offset 562.5 on.
  EXPECT_EQ(tessaryn::peripheralPageAt(560, 375), 1);
  EXPECT_EQ(tessaryn::peripheralPageAt(750, 375), 2);
  // A width of zero cannot be divided by, and gives the first page.
  EXPECT_EQ(tessaryn::peripheralPageAt(100, 0), 0);
}

// Shows the real home screen in a window with its services replaced by lambdas over this fixture's
// members. A test changes a member or posts a notification, lets the main queue drain, and reads
// the screen's controls on the main thread.
class HomeScreenTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // The lambdas capture this fixture, which is why TearDown installs empty services before the
    // fixture goes away.
    tessaryn::ScreenServices services;
    services.restartRegistrationStep = [this] { ++restarts; };
    services.currentCaseSerialNumber = [] { return std::optional<std::string>("VZ-0001"); };
    // Reads the member at each call, so a test can change the enrolment at any time; the screen
    // shows it when it next asks.
    services.isVevezIrodRegistered = [this] { return registered; };
    services.isNewFirmwareAvailable = [this] { return newFirmware; };
    services.makeFirmwareUpdater = [] { return tessaryn::FirmwareUpdater::create(); };
    // Instead of updating anything, writes recognisable values to the updater's controls and keeps
    // the completion. The update therefore stays running until the test calls finishUpdate itself.
    services.updateTheFirmware = [this](tessaryn::FirmwareUpdater& updater, auto completion) {
      updater.progressStepLabel()->setText("Writing firmware");
      updater.progressView()->setProgress(0.5f, true);
      updater.estimatedTimeLabel()->setText("About 30 seconds remaining");
      finishUpdate = std::move(completion);
    };
    services.safeDriverEnabled = [] { return std::optional<bool>(true); };
    // Keeps the screen's handler so that a test can announce changed settings by calling it.
    services.registerForSafeDriverSettingsUpdate = [this](std::function<void()> handler) {
      safeDriverSettingsChanged = std::move(handler);
    };
    // Installed before the screen is created, so that whatever it asks for while loading is
    // answered from here.
    tessaryn::ScreenServices::setCurrent(services);
    // User defaults outlive a single test, so the setting is put back to hidden both here and in
    // TearDown.
    tessaryn::platform::UserDefaults::standard()->set(tessaryn::HomeViewController::kShowSafeDriverKey,
                                                      false);
    runOnMain([this] {
      // Also starts the list of idle timer requests afresh, which the firmware test compares as a
      // whole.
      tessaryn::platform::Application::shared().reset();
      // The scene has to be registered before the storyboard is asked for it below.
      tessaryn::registerTessarynScenes();
      window = std::make_shared<ui::Window>();
      home = std::dynamic_pointer_cast<tessaryn::HomeViewController>(
          ui::Storyboard::named("Tessaryn")->instantiateViewController("ViewController"));
      window->setRootViewController(home);
      window->makeKeyAndVisible();
    });
    // Runs what the screen queued while it was loading, so a test starts from a settled screen.
    drainMain();
  }
  void TearDown() override {
    // The source goes first, so that nothing can ask for the record while it is taken apart.
    tessaryn::setConnectedVevezIrodSource({});
    runOnMain([this] {
      if (record) record->setVevezirodSensorDetails(std::nullopt);
      // Controllers and windows are released on the main thread, before the base fixture ends the
      // loop.
      home.reset();
      window.reset();
    });
    tessaryn::ScreenServices::setCurrent({});
    tessaryn::platform::UserDefaults::standard()->set(tessaryn::HomeViewController::kShowSafeDriverKey,
                                                      false);
    MainLoopFixture::TearDown();
  }

  // Makes the record the connected case and announces it the way the screen expects: first the
  // connection, then the list of peripherals. The source is set before either post because the
  // handlers look the case up there.
  void connect(std::shared_ptr<tessaryn::VevezIrodDetails> vevezIrod) {
    record = std::move(vevezIrod);
    tessaryn::setConnectedVevezIrodSource([r = record] { return r; });
    post(tessaryn::NotificationName::AccessoryConnected);
    post(tessaryn::NotificationName::UpdatePeripheralList);
  }
  // Empties the source before the post, so the handlers already find no case. The member keeps the
  // record, which lets TearDown clear its details afterwards.
  void disconnect() {
    tessaryn::setConnectedVevezIrodSource({});
    post(tessaryn::NotificationName::AccessoryDisconnected);
  }
  // From the test's thread, as the connection manager and background queues post.
  void post(std::string_view name, std::any object = {}) {
    tessaryn::platform::NotificationCenter::defaultCenter().post(name, std::move(object));
    // The second drain gives work that was queued during the first one its turn as well.
    drainMain();
    drainMain();
  }
  // Opens the menu, collects its titles in order and closes it again without animation. All of it
  // happens in one block on the main thread, so no queued update can change the menu in between.
  std::vector<std::string> menu() {
    return runOnMain([this] {
      home->registerStatusAction(home->menuButton);
      std::vector<std::string> titles;
      for (const auto& action : home->menuActionSheet()->actions())
        titles.push_back(action->title());
      home->dismiss(false);
      return titles;
    });
  }
  // Null when nothing is presented, or when what is presented is not an alert controller.
  std::shared_ptr<ui::AlertController> alert() {
    return runOnMain([this] {
      return std::dynamic_pointer_cast<ui::AlertController>(home->presentedViewController());
    });
  }

  std::shared_ptr<ui::Window> window;
  std::shared_ptr<tessaryn::HomeViewController> home;
  std::shared_ptr<tessaryn::VevezIrodDetails> record;
  // Counts the requests to run the registration step again.
  int restarts = 0;
  bool registered = false;
  bool newFirmware = false;
  // Empty until an update has been started through the services.
  std::function<void(std::optional<tessaryn::platform::NSError>)> finishUpdate;
  std::function<void()> safeDriverSettingsChanged;
};

// The labels are refreshed by notifications, so each change of state here is followed by a post
// before anything is read.
TEST_F(HomeScreenTest, StatusFollowsTheConnectionAndTheEnrolment) {
  EXPECT_EQ(runOnMain([&] { return home->connectionStatus->text(); }), "Disconnected");
  EXPECT_TRUE(runOnMain([&] { return home->registrationStatusLabel->isHidden(); }));
  EXPECT_EQ(runOnMain([&] { return home->peripheralListLabel->text(); }), "No peripheral attached");

  // Without a case an enrolment change shows nothing.
  post(tessaryn::NotificationName::RegistrationStatusChanged);
  EXPECT_TRUE(runOnMain([&] { return home->registrationStatusLabel->isHidden(); }));

  // A magnetometer produces no card, so the list stays empty and the label keeps the fetching text
  // instead of being cleared.
  connect(makeCase({SensorId::magnetometer}, {}));
  EXPECT_EQ(runOnMain([&] { return home->connectionStatus->text(); }), "Connected");
  EXPECT_EQ(runOnMain([&] { return home->registrationStatusLabel->text(); }), "Unregistered");
  EXPECT_FALSE(runOnMain([&] { return home->registrationStatusLabel->isHidden(); }));
  EXPECT_EQ(runOnMain([&] { return home->peripheralListLabel->text(); }),
            "Fetching attached peripherals list");
  // Changing the member alone does not touch the label; the notification below makes the screen
  // ask again.
  registered = true;
  post(tessaryn::NotificationName::RegistrationStatusChanged);
  EXPECT_EQ(runOnMain([&] { return home->registrationStatusLabel->text(); }), "Registered");

  disconnect();
  EXPECT_EQ(runOnMain([&] { return home->connectionStatus->text(); }), "Disconnected");
  EXPECT_TRUE(runOnMain([&] { return home->registrationStatusLabel->isHidden(); }));
  EXPECT_FALSE(runOnMain([&] { return home->connectionStatusIcon->isSelected(); }));
}

// Follows the card list from a connection through adding and removing the safe-driver card to a
// disconnection.
TEST_F(HomeScreenTest, CardsPagesAndTheSafeDriverCard) {
  connect(makeCase({SensorId::relativeHumidity_Bosch},
                   {{PeripheralId::zebraBCS, PowerCondition::on},
                    {PeripheralId::idTech4880, PowerCondition::off}},
                   1));
  // One environment card, one scanner and one reader. Board 1 with both end caps also sets the
  // BCS/MPOS flag checked on the cell below.
  EXPECT_EQ(runOnMain([&] { return home->peripherals().size(); }), 3u);
  EXPECT_EQ(runOnMain([&] { return home->peripheralListLabel->text(); }), "");
  EXPECT_EQ(runOnMain([&] { return home->collectionView->numberOfItems(0); }), 4u)
      << "one blank item";
  // Two items to a portrait page, so the four items fill two pages.
  EXPECT_EQ(runOnMain([&] { return home->upperPageControl->numberOfPages(); }), 2);
  runOnMain([&] {
    // Item 0 is the environment card, which puts the scanner at 1 and the reader at 2; item 3 is
    // the blank one that fills the last page.
    auto scanner = std::dynamic_pointer_cast<tessaryn::PeripheralCell>(
        home->collectionView->cellForItem({0, 1}));
    // Inside the block a failed assertion leaves only the block, not the whole test.
    ASSERT_TRUE(scanner);
    EXPECT_TRUE(scanner->show_BCSMPOS_Peripheral);
    EXPECT_EQ(scanner->titleLabel->text(), "Barcode Scanner");
    EXPECT_EQ(home->collectionView->cellForItem({0, 3})->reuseIdentifier(), "EmptyCell");
  });

  // Five taps on a version label add the safe-driver card last; five more remove it.
  const auto fiveTaps = [&] {
    // The label's centre is converted to window coordinates, where taps are delivered. The five
    // taps follow each other in one block, with nothing else running between them.
    runOnMain([&] {
      const auto where =
          home->appVersionLabel->convert(home->appVersionLabel->bounds().center(), nullptr);
      for (int i = 0; i < 5; ++i) ui::UIEvents::tap(where);
    });
    drainMain();
  };
  fiveTaps();
  auto cards = runOnMain([&] { return rows(home->peripherals()); });
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards.back().sensor, SensorPeripheralMapper::safeDriver);
  // On, because the services report the safe-driver setting as enabled.
  EXPECT_EQ(cards.back().power, PowerCondition::on);
  // New safe-driver settings replace the card.
  runOnMain([&] { safeDriverSettingsChanged(); });
  drainMain();
  EXPECT_EQ(runOnMain([&] { return home->peripherals().size(); }), 4u);
  fiveTaps();
  cards = runOnMain([&] { return rows(home->peripherals()); });
  EXPECT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards.back().sensor, SensorPeripheralMapper::idTech4880) << "the peripheral cards stay";

  // Without a case five taps change nothing.
  disconnect();
  EXPECT_TRUE(runOnMain([&] { return home->peripherals().empty(); }));
  fiveTaps();
  EXPECT_TRUE(runOnMain([&] { return home->peripherals().empty(); }));
  EXPECT_FALSE(tessaryn::platform::UserDefaults::standard()
                   ->getBool(tessaryn::HomeViewController::kShowSafeDriverKey)
                   .value_or(false));
}

// The menu is built anew whenever it is opened, so helper calls to menu() between the steps show
// the state of that moment.
TEST_F(HomeScreenTest, TheMenuFollowsTheCaseTheEnrolmentAndTheFirmwareCheck) {
  const std::vector<std::string> cancel{"Cancel"};
  EXPECT_EQ(menu(), cancel) << "no case";
  // Connected, but without sensor details, which leaves Cancel as the only entry.
  connect(makeCase({}, {}, 2, false));
  EXPECT_EQ(menu(), cancel) << "sensor details not known yet";
  connect(makeCase({SensorId::accelerometer}, {}));
  EXPECT_EQ(menu(), (std::vector<std::string>{"Information", "Register Device",
                                              "Check for Firmware Updates", "Power Management",
                                              "Sensor Calibration", "Cancel"}));
  // Enrolment takes "Register Device" out of the menu. The newer firmware has no effect until the
  // check below asks for it.
  registered = true;
  newFirmware = true;
  runOnMain([&] { home->checkIfFirmwareUpdateAvailable(); });
  auto shown = alert();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->alertTitle(), "Firmware Update is available");
  EXPECT_EQ(shown->message(), "Do you want to update?");
  // Putting the update off closes the alert but keeps the finding, so the menu now offers the
  // update in place of the check.
  runOnMain([&] { shown->tapAction(1); });  // "Later"
  drainMain();
  EXPECT_EQ(menu(), (std::vector<std::string>{"Information", "Firmware Update Available",
                                              "Power Management", "Sensor Calibration", "Cancel"}));
  // A disconnection forgets the newer firmware and closes an open menu.
  runOnMain([&] { home->registerStatusAction(home->menuButton); });
  disconnect();
  EXPECT_FALSE(alert());
  connect(makeCase({SensorId::accelerometer}, {}));
  // The service would still answer that newer firmware exists, so the entry shows that the screen
  // forgot its own finding and does not ask again on connecting. The index is 1 because an
  // enrolled case has no "Register Device" entry.
  EXPECT_EQ(menu()[1], "Check for Firmware Updates");
  newFirmware = false;
  runOnMain([&] { home->checkIfFirmwareUpdateAvailable(); });
  ASSERT_TRUE(alert());
  EXPECT_EQ(alert()->alertTitle(), "Firmware is up to date");
  // This alert has a title but no message at all.
  EXPECT_FALSE(alert()->message());
  EXPECT_EQ(alert()->actions().at(0)->title(), "Dismiss");
  shown = alert();
  runOnMain([&] { shown->tapAction(0); });

  // "Register Device" runs the post-connect steps from the enrolment step.
  registered = false;
  runOnMain([&] {
    home->registerStatusAction(home->menuButton);
    home->menuActionSheet()->tapAction(1);
  });
  drainMain();
  EXPECT_EQ(restarts, 1);
}

// Runs the whole update twice on the same screen, first failing and then succeeding, so the second
// round also shows that the first one left nothing behind.
TEST_F(HomeScreenTest, TheFirmwareUpdateCompletion) {
  connect(makeCase({SensorId::accelerometer}, {}));
  // A failure keeps the update on offer and shows the error's text as the message; a success
  // withdraws the offer and has no message.
  struct Case {
    std::optional<tessaryn::platform::NSError> error;
    std::string title;
    std::optional<std::string> message;
    bool newFirmwareAfter;
  };
  const std::vector<Case> cases = {
      {tessaryn::platform::NSError{"com.tessaryn.firmware", 5, "Verification failed"},
       "Error while updating firmware", "Verification failed", true},
      {std::nullopt, "Firmware update successful!", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    newFirmware = true;
    // Each round needs its own check, because the offer to update appears as its result.
    runOnMain([&] { home->checkIfFirmwareUpdateAvailable(); });
    auto offer = alert();
    ASSERT_TRUE(offer);
    runOnMain([&] { offer->tapAction(0); });  // "Update Now"
    // Starting the update takes more than one turn of the main queue, hence two drains before the
    // overlay is examined.
    drainMain();
    drainMain();
    // The overlay covers the home screen, the screen stays awake, the updater's controls show.
    // Nothing beneath shows through or is reached: Menu, used by the keys or a tap, opens no
    // menu over the running update.
    runOnMain([&] {
      EXPECT_EQ(home->firmwareUpdaterView->superview(), home->view());
      // Covering the exact bounds and being fully opaque, as the alpha of 1 below shows, together
      // keep the home screen out of sight.
      EXPECT_EQ(home->firmwareUpdaterView->frame(), home->view()->bounds());
      double r = 0, g = 0, b = 0, alpha = 0;
      ASSERT_TRUE(home->firmwareUpdaterView->backgroundColor());
      home->firmwareUpdaterView->backgroundColor()->getRed(r, g, b, alpha);
      EXPECT_EQ(alpha, 1.0);
      EXPECT_TRUE(home->menuButton->isBeneathModalView());
      // Activation reports that it was refused, and the tap goes to the button's place in the
      // window; after both, nothing may be presented.
      EXPECT_FALSE(ui::UIEvents::activate(home->menuButton));
      ui::UIEvents::tap(home->menuButton->convert(home->menuButton->bounds().center(), nullptr));
      EXPECT_FALSE(home->presentedViewController());
      EXPECT_EQ(home->firmwareUpdaterInfoLabel->text(), "Writing firmware");
      EXPECT_FLOAT_EQ(home->firmwareUpdaterProgressView->progress(), 0.5f);
      EXPECT_EQ(home->firmwareUpdaterEstimatedTimeLabel->text(), "About 30 seconds remaining");
    });
    EXPECT_TRUE(tessaryn::platform::Application::shared().isIdleTimerDisabled());
    // Without a kept completion the call below would throw, so the test stops here if the update
    // never started.
    ASSERT_TRUE(finishUpdate);
    // The updater completes on a queue of its own.
    std::thread([&] { finishUpdate(c.error); }).join();
    drainMain();
    EXPECT_FALSE(tessaryn::platform::Application::shared().isIdleTimerDisabled());
    runOnMain([&] {
      EXPECT_FALSE(home->firmwareUpdaterView->superview());
      // Time and progress go back to their starting values for the next update, while the step
      // label is left alone.
      EXPECT_EQ(home->firmwareUpdaterEstimatedTimeLabel->text(), "About 1 minute remaining");
      EXPECT_EQ(home->firmwareUpdaterProgressView->progress(), 0.0f);
      EXPECT_EQ(home->firmwareUpdaterInfoLabel->text(), "Writing firmware")
          << "the step keeps its last text";
      // The service still answers true in both rounds, so the false after a success comes from the
      // screen clearing its own finding.
      EXPECT_EQ(home->isNewFirmwareAvailable(), c.newFirmwareAfter);
    });
    auto shown = alert();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->alertTitle(), c.title);
    EXPECT_EQ(shown->message(), c.message);
    runOnMain([&] { shown->tapAction(0); });
    drainMain();
    // Activation succeeds once the overlay and the alert are gone. It also opens the menu, which
    // has to be dismissed before the next round can present its offer.
    EXPECT_TRUE(runOnMain([&] { return ui::UIEvents::activate(home->menuButton); }))
        << "Menu is reached again";
    runOnMain([&] { home->dismiss(false); });
    // Emptied so that the next round's assertion proves a new completion was handed over.
    finishUpdate = nullptr;
  }
  // One pair for each round: the screen is kept awake when the update starts and released when it
  // ends, also after a failure.
  EXPECT_EQ(tessaryn::platform::Application::shared().idleTimerRequests(),
            (std::vector<bool>{true, false, true, false}));
}

// The code arrives as a JSON object with a text key and a whole number of milliseconds for its
// validity. The screen turns the validity into seconds left by the app's own clock, which the test
// can move.
TEST_F(HomeScreenTest, ARegistrationCodeShowsTheEnrolmentScreenAndEnrolmentClosesIt) {
  connect(makeCase({SensorId::accelerometer}, {}));
  const auto nowMs = tessaryn::millisecondsSince1970(tessaryn::platform::Clock::current().now());
  // Malformed objects are ignored.
  post(tessaryn::NotificationName::PresentRegistrationView,
       nlohmann::json{{"RegKey", 5}, {"validTill", nowMs}});
  post(tessaryn::NotificationName::PresentRegistrationView,
       nlohmann::json{{"RegKey", "K"}, {"validTill", 1.5}});
  post(tessaryn::NotificationName::PresentRegistrationView, std::string("RegKey"));
  EXPECT_EQ(runOnMain([&] { return home->children().size(); }), 1u) << "the lower pages only";

  // 900,999 ms ahead is 900.999 s, and the part of a second is dropped, giving 900.
  post(tessaryn::NotificationName::PresentRegistrationView,
       nlohmann::json{{"RegKey", "ABC-123"}, {"validTill", nowMs + 900'999}});
  auto screen = runOnMain([&] { return home->registrationViewController(); });
  EXPECT_EQ(runOnMain([&] { return home->seconds(); }), 900);
  EXPECT_EQ(runOnMain([&] { return screen->view()->superview(); }),
            runOnMain([&] { return home->view(); }));
  EXPECT_EQ(runOnMain([&] { return screen->registrationNumber->text(); }), "ABC-123");
  // One second later 899 remain: 14 minutes are 840, which leaves 59.
  advance(1);
  EXPECT_EQ(runOnMain([&] { return screen->retryButton->title(ui::stateNormal); }), "00:14:59");

  // A second code while it is shown: handed over and attached again on top; a past validity
  // passes on as a negative number.
  runOnMain([&] { home->view()->addSubview(std::make_shared<ui::View>()); });
  post(tessaryn::NotificationName::PresentRegistrationView,
       nlohmann::json{{"RegKey", "LATE"}, {"validTill", nowMs - 3'000}});
  // The validity is 3 s before the first reading of the clock, and the clock has moved on 1 s
  // since, which makes -4.
  EXPECT_EQ(runOnMain([&] { return home->seconds(); }), -4);
  EXPECT_EQ(runOnMain([&] { return screen->regKey(); }), "LATE");
  EXPECT_EQ(runOnMain([&] { return home->view()->subviews().back(); }),
            runOnMain([&] { return screen->view(); }));
  EXPECT_EQ(runOnMain([&] { return home->registrationStatusLabel->text(); }), "Unregistered");

  // "Unregistered" leaves it; "Registered" removes it.
  post(tessaryn::NotificationName::RegistrationStatusChanged);
  EXPECT_TRUE(runOnMain([&] { return screen->view()->superview() != nullptr; }));
  registered = true;
  post(tessaryn::NotificationName::RegistrationStatusChanged);
  // Taken out of the view hierarchy, while the test's own pointer still keeps the controller alive
  // for this check.
  EXPECT_FALSE(runOnMain([&] { return screen->view()->superview() != nullptr; }));
  EXPECT_EQ(runOnMain([&] { return home->registrationStatusLabel->text(); }), "Registered");
}

// Page 0 is the button presses and page 1 the battery status. The page control and the container
// have to agree after each change.
TEST_F(HomeScreenTest, TheLowerPagesAreEmbeddedAndFollowThePageControl) {
  auto pages = runOnMain([&] { return home->lowerPageViewController(); });
  ASSERT_TRUE(pages);
  runOnMain([&] {
    // The page container is the only child controller, which is also what the enrolment test
    // counts on when it expects one child.
    EXPECT_EQ(home->children(), (std::vector<std::shared_ptr<ui::ViewController>>{pages}));
    EXPECT_EQ(pages->view()->superview(),
              home->view()->viewWithTag(tessaryn::HomeViewController::kLowerPageContainerTag));
    EXPECT_EQ(pages->viewControllers().front().get(), pages->buttonPressViewController.get());
    EXPECT_EQ(home->lowerPageControl->numberOfPages(), 2);
    EXPECT_EQ(home->lowerPageControl->currentPage(), 0);
  });
  auto battery = runOnMain([&] { return pages->batteryStatusViewController; });

  // The control's choice scrolls the container, and the container's report keeps the control.
  const auto choose = [&](int page) {
    // Setting the page only changes the control; sending the value-changed action is what tells
    // the screen, as a touch would.
    runOnMain([&] {
      home->lowerPageControl->setCurrentPage(page);
      home->lowerPageControl->sendActions(ui::valueChanged);
    });
    drainMain();
  };
  choose(1);
  runOnMain([&] {
    EXPECT_EQ(pages->viewControllers().front().get(), battery.get());
    EXPECT_EQ(home->lowerPageControl->currentPage(), 1);
  });

  // While the battery page shows, a connection refreshes the case's level on it; while the
  // button presses show, it does not.
  EXPECT_EQ(runOnMain([&] { return battery->caseBatteryStatus; }), 0.0);
  connect(makeCase({SensorId::accelerometer}, {}));
  EXPECT_EQ(runOnMain([&] { return battery->caseBatteryStatus; }), 80.0);
  choose(0);
  // Changes the level on the record that is already connected, so only a refresh of the page could
  // bring the 55 onto it.
  runOnMain([&] { record->setBatteryStatus("55"); });
  post(tessaryn::NotificationName::AccessoryConnected);
  // Still the 80 of the earlier connection, because the battery page is not the one showing.
  EXPECT_EQ(runOnMain([&] { return battery->caseBatteryStatus; }), 80.0);
  // The connection does not switch pages either.
  EXPECT_EQ(runOnMain([&] { return pages->viewControllers().front().get(); }),
            runOnMain([&] { return pages->buttonPressViewController.get(); }));
}

}  // namespace
