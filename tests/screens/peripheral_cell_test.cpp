// The peripheral card: its picture, power-mode label and drop-down by kind, the picks it
// reports, and reuse for another kind.
#include "tessaryn/screens/peripheral_cell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::PeripheralCell;
using tessaryn::Peripherals;
using tessaryn::PowerCondition;
using tessaryn::SensorPeripheralMapper;

namespace {

// Stores the title and index of each pick, so a test can check which card reported as well as
// which row was chosen.
class Picks : public tessaryn::PeripheralCellDelegate {
 public:
  void dropSelectionChanged(const std::shared_ptr<Peripherals>& peripheral,
                            int selectedIndex) override {
    picks.emplace_back(peripheral->title, selectedIndex);
  }
  std::vector<std::pair<std::string, int>> picks;
};

using PeripheralCellTest = test_support::MainLoopFixture;

TEST_F(PeripheralCellTest, KindPowerStateAndBoardChooseWhatTheCardShows) {
  struct Case {
    SensorPeripheralMapper sensor;
    // The label has two texts for the three power values used here: on gives "On", while off and
    // noChange both give "Off".
    PowerCondition power;
    bool bcsmpos;
    std::string picture;
    std::string label;
    // True for the barcode scanner and the card reader alone. For the other kinds the label still
    // shows the power state, but the list must not open.
    bool opens;
  };
  const std::vector<Case> cases = {
      {SensorPeripheralMapper::zebraBCS, PowerCondition::on, false, "barcode", "On", true},
      {SensorPeripheralMapper::idTech4880, PowerCondition::off, false, "barcode", "Off", true},
      {SensorPeripheralMapper::idTech4880, PowerCondition::noChange, false, "barcode", "Off", true},
      {SensorPeripheralMapper::idTech4880, PowerCondition::on, true, "bcsmpos_cardreader", "On",
       true},
      {SensorPeripheralMapper::zebraBCS, PowerCondition::off, true, "bcsmpos_barcode", "Off", true},
      {SensorPeripheralMapper::enterpriseAppliance, PowerCondition::on, false, "enterprise", "On",
       false},
      {SensorPeripheralMapper::enterpriseAppliance, PowerCondition::off, true, "bcsmpos_enterprise",
       "Off", false},
      {SensorPeripheralMapper::environment, PowerCondition::on, false, "environmental", "On",
       false},
      {SensorPeripheralMapper::environment, PowerCondition::on, true, "bcsmpos_environmental", "On",
       false},
      {SensorPeripheralMapper::safeDriver, PowerCondition::off, false, "safeDriver", "Off", false},
      {SensorPeripheralMapper::safeDriver, PowerCondition::on, true, "bcsmpos_safeDriver", "On",
       false},
      {SensorPeripheralMapper::accelerometer, PowerCondition::on, false, "", "On", false},
      {SensorPeripheralMapper::location, PowerCondition::on, true, "", "On", false},
  };
  runOnMain([&] {
    // One cell reused for every row, as the collection view does.
    auto cell = PeripheralCell::make();
    for (const auto& c : cases) {
      SCOPED_TRACE(tessaryn::peripheralKindName(c.sensor) + (c.bcsmpos ? " bcsmpos" : ""));
      // Set before configureCell(), which picks the picture from both the kind and this flag. The
      // flag stays on the cell between rows, so every row has to set it again.
      cell->show_BCSMPOS_Peripheral = c.bcsmpos;
      cell->configureCell(
          std::make_shared<Peripherals>("Card", c.sensor, "Configure", false, c.power));
      EXPECT_EQ(cell->titleLabel->text(), "Card");
      if (c.picture.empty()) {
        // The row before the first one without a picture is a safeDriver card, so the reused cell
        // still holds that image. configureCell() has to clear it, or the accelerometer would show
        // the wrong picture.
        EXPECT_FALSE(cell->imageView->image());
      } else {
        ASSERT_TRUE(cell->imageView->image()) << c.picture << " is a resource";
        EXPECT_EQ(cell->imageView->image()->name(), c.picture);
      }
      EXPECT_EQ(cell->dropDownLabel->text(), c.label);
      EXPECT_EQ(cell->dropDownArrow->isHidden(), !c.opens);
      EXPECT_EQ(cell->dropDownButton->isUserInteractionEnabled(), c.opens);
      // A button that opens nothing is announced as unavailable.
      EXPECT_EQ(cell->dropDownButton->isEnabled(), c.opens);
      EXPECT_EQ(cell->dropDown().isUserInteractionEnabled(), c.opens);
      double r = 0, g = 0, b = 0, a = 0;
      cell->dropDownLabel->textColor().getRed(r, g, b, a);
      // The red component is enough to tell the two colours apart: 1.0 for white on a card that
      // opens, one third for dark grey on one that does not.
      EXPECT_EQ(r, c.opens ? 1.0 : 1.0 / 3) << "white or dark grey";
      if (c.opens) {
        EXPECT_EQ(cell->dropDown().dataSource(), PeripheralCell::powerModes());
        // The selected row must agree with the label: "On" is row 0 of the power modes and "Off"
        // is row 4.
        EXPECT_EQ(cell->dropDown().indexForSelectedRow(), c.label == "On" ? 0u : 4u);
      }
    }
  });
}

TEST_F(PeripheralCellTest, APickShowsItsTextAndReportsItsIndex) {
  runOnMain([&] {
    // This test opens the list, so the cell is placed in a visible window. The table test above
    // does not open it and works on a cell without one.
    auto window = std::make_shared<ui::Window>();
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto cell = PeripheralCell::make();
    root->view()->addSubview(cell);
    auto delegate = std::make_shared<Picks>();

    // Without a delegate a pick shows its text and reports nothing.
    cell->configureCell(std::make_shared<Peripherals>("Barcode Scanner",
                                                      SensorPeripheralMapper::zebraBCS, "Scan Now",
                                                      false, PowerCondition::on));
    // The button is announced with the mode the label draws, and as open while its list is.
    const auto& button = *cell->dropDownButton;
    EXPECT_EQ(button.accessibilityRole(), ui::AccessibilityRole::popUpButton);
    EXPECT_EQ(button.accessibilityValue(), "On");
    EXPECT_EQ(button.accessibilityExpanded(), std::optional<bool>(false));
    // The button already announces the mode as its value, so the label is hidden from assistive
    // technology to keep the same text from being read twice.
    EXPECT_TRUE(cell->dropDownLabel->accessibilityElementsHidden());
    cell->dropdownTapped();
    EXPECT_TRUE(cell->dropDown().isVisible());
    EXPECT_EQ(button.accessibilityExpanded(), std::optional<bool>(true));
    // One pick has three effects checked here: the label takes the text of row 1, the button's
    // announced value follows it, and the list closes.
    cell->dropDown().pick(1);
    EXPECT_EQ(cell->dropDownLabel->text(), "Off On Sleep");
    EXPECT_EQ(button.accessibilityValue(), "Off On Sleep");
    EXPECT_EQ(button.accessibilityExpanded(), std::optional<bool>(false));
    EXPECT_FALSE(cell->dropDown().isVisible());
    EXPECT_TRUE(delegate->picks.empty());
    // Closed beside its rows (a tap on the cover, Escape), the list says so too.
    cell->dropdownTapped();
    cell->dropDown().hide();
    EXPECT_EQ(button.accessibilityExpanded(), std::optional<bool>(false));

    // Attached after the first pick, so the one entry expected below belongs to the second pick.
    // The earlier choice of row 1 is not reported afterwards.
    cell->delegate = delegate;
    cell->dropdownTapped();
    cell->dropDown().pick(2);
    EXPECT_EQ(cell->dropDownLabel->text(), "Off On Sleep On Batt");
    EXPECT_EQ(delegate->picks, (std::vector<std::pair<std::string, int>>{{"Barcode Scanner", 2}}));
    // Configured again, it shows the model's state once more.
    cell->configureCell(cell->peripheral());
    EXPECT_EQ(cell->dropDownLabel->text(), "On");

    // Reused for the appliance: the list no longer opens.
    cell->configureCell(std::make_shared<Peripherals>("Enterprise Appliance",
                                                      SensorPeripheralMapper::enterpriseAppliance,
                                                      "Configure", false, PowerCondition::on));
    // Calls the tap handler directly, past the disabled button, so the handler itself must refuse
    // to open the list for this kind. The pick count stays at the one made earlier.
    cell->dropdownTapped();
    EXPECT_FALSE(cell->dropDown().isVisible());
    EXPECT_EQ(delegate->picks.size(), 1u);
  });
}

}  // namespace
