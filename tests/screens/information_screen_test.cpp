// The information screen: the sections and rows a case gives, the cells' two halves, headers
// that open and close their sections, and the screen closing itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_screens_fixture.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/screens/information_screen.h"

namespace screens_test {
namespace {

namespace ui = tessaryn::platform::ui;
using tessaryn::IndentifiersViewController;
using tessaryn::PeripheralId;
using tessaryn::SensorId;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using InformationScreenTest = DeviceScreensTest;

// Keeps the order of the sections, so an ElementsAre on the result checks both which sections
// exist and where they stand.
std::vector<std::string> titles(const std::vector<std::shared_ptr<tessaryn::Menu>>& menus) {
  std::vector<std::string> out;
  for (const auto& menu : menus) out.push_back(menu->menu);
  return out;
}

TEST_F(InformationScreenTest, SectionsAndRowsOfACase) {
  using tessaryn::FunctionalState;
  using tessaryn::SensorStatus;
  // What the test leaves unset comes from the fixture: the firmware, bootloader and serial values
  // expected below are not set here.
  CaseSpec spec;
  // No interface board, SD card or battery record; one peripheral without a model number.
  spec.peripherals = {peripheral(PeripheralId::zebraBCS, "ZB-1", "1.2"),
                      peripheral(PeripheralId::enterpriseAppliance, "EA-7", "3.0")};
  spec.sensors = {tessaryn::Sensor(FunctionalState::state0, SensorStatus::status0, SensorId::accelerometer)};
  const auto record = makeCase(spec);
  const auto menus = tessaryn::informationMenus(*record);

  // An ASSERT, because the checks below index menus[0] to menus[5] and would read past the end of
  // a shorter list.
  ASSERT_THAT(titles(menus), ElementsAre("Model Name & Number", "Firmware", "Module", "Peripherals", "Sensors",
                                         "Host Device"));
  for (const auto& menu : menus) EXPECT_FALSE(menu->isExpanded) << menu->menu;
  const std::string model(record->modelNumber());
  EXPECT_THAT(menus[0]->options,
              ElementsAre("Model Name $&" + std::string(record->modelName()), "Model Number $&" + model));
  EXPECT_THAT(menus[1]->options, ElementsAre("Firmware Version $&2.5.4", "Bootloader Version $&1.0.7"));
  // A missing interface board, SD card or battery does not shorten this section: its rows stay and
  // show 0, so the Module section has ten rows either way.
  EXPECT_THAT(menus[2]->options,
              ElementsAre("Model Number $&" + model, "Serial Number $&CASE-SERIAL", "Main Board Part Number $&4660",
                          "Main Board Rev Level $&1", "Main Board Serial Number $&MB-SERIAL",
                          "Interface Board Part Number $&0", "Interface Board Rev Level $&0",
                          "SD Card Part Number $&0", "Battery Part Number: $&0", "Battery Rev Level $&0"));
  // Each peripheral gives five rows, four with data and one of dots, so two peripherals give ten.
  // The appliance has no model number and its part number reads NA.
  EXPECT_THAT(menus[3]->options,
              ElementsAre("Type $&Barcode Scanner", "Part Number $&Zebra SE4710", "Serial Number $&ZB-1",
                          "Firmware Version Number $&1.2", "....................$&......................",
                          "Type $&Enterprise Appliance", "Part Number $&NA", "Serial Number $&EA-7",
                          "Firmware Version Number $&3.0", "....................$&......................"));
  // A sensor gives three rows, and its closing row of dots is slightly longer than the one used
  // for peripherals.
  EXPECT_THAT(menus[4]->options, ElementsAre("Type $&Accelerometer, Low G", "Part Number $&BMA280",
                                             ".....................$&......................."));
  EXPECT_THAT(menus[5]->options,
              ElementsAre("Make $&Apple", "Model $&Pixel 9", "OS Type $&iOS", "OS Version $&17.4"));

  // The boards that are there give their numbers.
  spec.pcb = tessaryn::PCBBoard{77, 2};
  spec.sd = tessaryn::SDCard{88, ""};
  spec.battery = tessaryn::VevezIrodBattery{99, 3, ""};
  spec.peripherals.clear();
  spec.sensors.clear();
  const auto full = tessaryn::informationMenus(*makeCase(spec));
  // Without the Peripherals section the later ones move up by one: Sensors goes from index 4 to 3,
  // while Module stays at 2.
  ASSERT_THAT(titles(full), ElementsAre("Model Name & Number", "Firmware", "Module", "Sensors", "Host Device"))
      << "no peripherals: no section; no sensors: the section stays, empty";
  // Skips the first five rows, the model and serial numbers and the three main board rows, which
  // the new boards do not affect.
  EXPECT_THAT(std::vector(full[2]->options.begin() + 5, full[2]->options.end()),
              ElementsAre("Interface Board Part Number $&77", "Interface Board Rev Level $&2",
                          "SD Card Part Number $&88", "Battery Part Number: $&99", "Battery Rev Level $&3"));
  EXPECT_TRUE(full[3]->options.empty());
}

TEST_F(InformationScreenTest, ACellShowsTheLabelAndTheValueOfItsRowText) {
  struct Case {
    std::string row, name, value;
  };
  // The text splits at "$&", and the label keeps its trailing space or colon. With several
  // separators only the second piece is the value, so "Type $&a$&b$&c" gives "a"; nothing after
  // the separator gives an empty value.
  const Case cases[] = {
      {"Model Name $&Vintra", "Model Name ", "Vintra"},
      {"Battery Part Number: $&0", "Battery Part Number: ", "0"},
      {"OS Type $&iOS", "OS Type ", "iOS"},
      {"....................$&......................", "....................", "......................"},
      {"Type $&a$&b$&c", "Type ", "a"},
      {"Serial Number $&", "Serial Number ", ""},
  };
  for (const auto& c : cases) {
    const auto parts = tessaryn::splitIdentifierRow(c.row);
    EXPECT_EQ(parts.name, c.name) << c.row;
    EXPECT_EQ(parts.value, c.value) << c.row;
  }
}

// Takes one screen through its whole life: embedded, opened by taps, closed by OK, shown again,
// shown for a case without sensor details, and closed by a disconnection. Each step starts from
// the state the previous one left, so their order matters.
TEST_F(InformationScreenTest, HeadersOpenAndCloseTheirSectionsAndEachAppearanceCollapsesAll) {
  CaseSpec spec;
  spec.peripherals = {peripheral(PeripheralId::zebraBCS), peripheral(PeripheralId::idTech4880)};
  connect(makeCase(spec));
  runOnMain([this] {
    auto host = std::make_shared<ui::ViewController>();
    present(host);
    auto screen = make<IndentifiersViewController>("IndentifiersViewController");
    // The usual container order: the child controller is added first, then its view, and didMove
    // comes last.
    const auto embed = [&] {
      host->addChild(screen);
      host->view()->addSubview(screen->view());
      screen->didMove(host.get());
    };
    embed();
    EXPECT_FALSE(screen->tableView->allowsSelection());
    EXPECT_EQ(screen->tableView->separatorStyle(), ui::TableView::SeparatorStyle::none);
    // Two peripherals bring in the Peripherals section, so the indexes match the first test: 3 is
    // Peripherals and 5 is Host Device.
    EXPECT_EQ(screen->menuItems.size(), 6u);
  });
  drainMain();
  // The pointer made in the block above ended with that block; the screen lives on as the host's
  // first child and is fetched from there.
  auto screen = runOnMain([this] {
    return std::static_pointer_cast<IndentifiersViewController>(window_->rootViewController()->children().at(0));
  });
  // Goes to the main thread by itself, so it is called from the test body; blocks already running
  // there call viewForHeader directly.
  const auto header = [&](std::size_t section) {
    return runOnMain([&] { return screen->viewForHeader(*screen->tableView, section); });
  };
  runOnMain([&] {
    auto& table = *screen->tableView;
    EXPECT_EQ(table.numberOfSections(), 6u);
    for (std::size_t s = 0; s < 6; ++s) EXPECT_EQ(table.numberOfRows(s), 0u) << s;
  });
  // The headers: title, line and arrow in that order; the arrow points down while collapsed.
  const auto first = header(3);
  runOnMain([&] {
    // The tag equals the section index. handleTaps is given only a gesture recognizer, not a
    // section number.
    EXPECT_EQ(first->tag(), 3);
    EXPECT_EQ(first->frame(), ui::Rect(0, 0, screen->tableView->frame().width(), 50));
    // The casts below are unchecked and rely on the position of each subview, so the count has to
    // hold first. A failed ASSERT leaves only this lambda, not the whole test.
    ASSERT_EQ(first->subviews().size(), 3u);
    const auto title = std::static_pointer_cast<ui::Label>(first->subviews()[0]);
    EXPECT_EQ(title->text(), "Peripherals");
    EXPECT_EQ(title->font(), ui::Font::boldSystem(15));
    const auto arrow = std::static_pointer_cast<ui::ImageView>(first->subviews()[2]);
    ASSERT_TRUE(arrow->image());
    EXPECT_EQ(arrow->image()->name(), "down");
    EXPECT_EQ(arrow->contentMode(), ui::ContentMode::scaleAspectFit);
  });

  // A tap on the "Peripherals" header opens it: ten rows, each five ending with the dots.
  runOnMain([&] {
    // Hands the header's own recognizer straight to the handler, with no touch simulated.
    screen->handleTaps(*first->gestureRecognizers().at(0));
    EXPECT_EQ(screen->tableView->numberOfRows(3), 10u);
    // Row 4 is the first row of dots: rows 0 to 3 hold the first scanner's type, part number,
    // serial number and firmware.
    const auto cell = std::static_pointer_cast<tessaryn::IdentifierCell>(screen->tableView->cellForRow({3, 4}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->identifireName->text(), "....................");
    // Asks for the header again, since the one in first was built while the section was still
    // collapsed.
    EXPECT_EQ(std::static_pointer_cast<ui::ImageView>(screen->viewForHeader(*screen->tableView, 3)->subviews()[2])
                  ->image()
                  ->name(),
              "up");
    // A second section opens beside it; a second tap closes the first again.
    auto hostDevice = screen->viewForHeader(*screen->tableView, 5);
    screen->handleTaps(*hostDevice->gestureRecognizers().at(0));
    screen->handleTaps(*screen->viewForHeader(*screen->tableView, 3)->gestureRecognizers().at(0));
    EXPECT_EQ(screen->tableView->numberOfRows(3), 0u);
    // Closing section 3 leaves section 5 open with its four rows, so each section keeps its own
    // state.
    EXPECT_EQ(screen->tableView->numberOfRows(5), 4u);
    const auto os = std::static_pointer_cast<tessaryn::IdentifierCell>(screen->tableView->cellForRow({5, 2}));
    EXPECT_EQ(os->identifireName->text(), "OS Type ");
    EXPECT_EQ(os->identifireValue->text(), "iOS");
  });

  // OK takes the view off screen; embedding it again rebuilds the list, all collapsed.
  runOnMain([&] {
    // OK removes only the view. The controller remains a child of the host, so adding the view
    // back is enough to show the screen again.
    screen->Ok_Tapped();
    EXPECT_FALSE(screen->view()->superview());
    // Host Device was the section left open above, so its flag can show that closing the screen
    // does not reset the list.
    EXPECT_TRUE(screen->menuItems[5]->isExpanded) << "the list stays until the next appearance";
    window_->rootViewController()->view()->addSubview(screen->view());
    // Checked in the same block as addSubview, so the list must be collapsed by the time that call
    // returns.
    for (const auto& menu : screen->menuItems) EXPECT_FALSE(menu->isExpanded) << menu->menu;
  });

  // Without sensor details an appearance keeps the list it has, collapsed as every opening.
  runOnMain([&] {
    // Sets the flag directly, without a tap, so there is something for the next appearance to
    // collapse.
    screen->menuItems[0]->isExpanded = true;
    screen->view()->removeFromSuperview();
  });
  CaseSpec bare;
  bare.sensorDetails = false;
  connect(makeCase(bare));
  runOnMain([&] {
    window_->rootViewController()->view()->addSubview(screen->view());
    EXPECT_FALSE(screen->menuItems[0]->isExpanded);
    // This case has no peripherals, and a rebuilt list would have five sections; six shows that
    // the earlier list was kept.
    EXPECT_EQ(screen->menuItems.size(), 6u);
  });

  // The case's disconnection takes the view off screen at once.
  runOnMain([] {
    tessaryn::platform::NotificationCenter::defaultCenter().post(tessaryn::NotificationName::AccessoryDisconnected);
  });
  runOnMain([&] { EXPECT_FALSE(screen->view()->superview()); });
}

// The table itself, not only the list behind it: coming back on screen does not change the
// layout, so nothing but the appearance can bring the new list in.
TEST_F(InformationScreenTest, ReopeningShowsTheCurrentCaseCollapsedFromTheTop) {
  CaseSpec first;
  first.peripherals = {peripheral(PeripheralId::zebraBCS), peripheral(PeripheralId::idTech4880)};
  connect(makeCase(first));
  // Declared outside the blocks because the same host and screen are used again after the case
  // changes.
  std::shared_ptr<ui::ViewController> host;
  std::shared_ptr<IndentifiersViewController> screen;
  runOnMain([&] {
    host = std::make_shared<ui::ViewController>();
    present(host);
    screen = make<IndentifiersViewController>("IndentifiersViewController");
    host->addChild(screen);
    host->view()->addSubview(screen->view());
    screen->didMove(host.get());
  });
  drainMain();
  // A missing cell gives "(no cell)", so a failed check shows that text instead of dereferencing a
  // null pointer.
  const auto cellText = [&](ui::IndexPath path) {
    return runOnMain([&] {
      const auto cell = std::static_pointer_cast<tessaryn::IdentifierCell>(screen->tableView->cellForRow(path));
      return cell ? cell->identifireValue->text() : std::string("(no cell)");
    });
  };
  runOnMain([&] {
    // Opens Firmware and Peripherals, two and ten rows, so the table has open sections and a
    // scroll position to lose.
    for (std::size_t section : {1u, 3u}) {
      screen->handleTaps(*screen->viewForHeader(*screen->tableView, section)->gestureRecognizers().at(0));
    }
    screen->tableView->setContentOffset({0, 200}, false);
    screen->Ok_Tapped();
  });
  // Read after OK: the table still holds the first case's rows, which makes the later "3.0.1"
  // proof that they were replaced.
  EXPECT_EQ(cellText({1, 0}), "2.5.4");

  // Another case, without peripherals and with other firmware, then the screen again.
  CaseSpec second;
  second.firmware = "3.0.1";
  connect(makeCase(second));
  // Only the view is added back; the controller never left the host.
  runOnMain([&] { host->view()->addSubview(screen->view()); });
  drainMain();
  runOnMain([&] {
    auto& table = *screen->tableView;
    ASSERT_EQ(table.numberOfSections(), 5u) << "no Peripherals section for the new case";
    for (std::size_t s = 0; s < 5; ++s) EXPECT_EQ(table.numberOfRows(s), 0u) << "section " << s << " collapsed";
    EXPECT_EQ(table.contentOffset(), (ui::Point{0, 0})) << "from the top";
    // A collapsed section has no rows, so Firmware must be opened before its cell can be read.
    screen->handleTaps(*screen->viewForHeader(table, 1)->gestureRecognizers().at(0));
  });
  EXPECT_EQ(cellText({1, 0}), "3.0.1") << "the current case's firmware";
}

TEST_F(InformationScreenTest, HeaderTitlesAreLargerOnATablet) {
  connect(makeCase({}));
  // Set before the screen is shown and the header is built. The title then uses size 22, against
  // 15 in the header test above.
  tessaryn::platform::Device::current().setUserInterfaceIdiom(tessaryn::platform::UserInterfaceIdiom::pad);
  runOnMain([this] {
    auto screen = show<IndentifiersViewController>("IndentifiersViewController");
    const auto header = screen->viewForHeader(*screen->tableView, 0);
    EXPECT_EQ(std::static_pointer_cast<ui::Label>(header->subviews()[0])->font(), ui::Font::boldSystem(22));
  });
}

// No case is connected here, and the labels must hold empty text rather than a placeholder.
TEST_F(InformationScreenTest, TheSummaryScreenWithoutAStoredRecordShowsSevenEmptyLabels) {
  runOnMain([this] {
    auto screen = show<tessaryn::InformationViewController>("InformationViewController");
    for (const auto& label : {screen->makeLabel, screen->modelLabel, screen->serialNumberLabel, screen->hardwareLabel,
                              screen->firmwareLabel, screen->basecaseLabel, screen->backcapLabel}) {
      EXPECT_EQ(label->text(), "");
    }
  });
}

}  // namespace
}  // namespace screens_test
