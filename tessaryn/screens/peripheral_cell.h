// One card of the home screen's peripheral pages: the peripheral's title, a picture of its kind
// and its power mode, with a drop-down of five power modes for the two end caps.
//
// Thread safety: main thread only.
#pragma once

#include <memory>

#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/screens/peripheral_cards.h"

namespace tessaryn {

class PeripheralCellDelegate {
 public:
  virtual ~PeripheralCellDelegate() = default;
  // The user picked the drop-down row `selectedIndex` (0 is "On") on the card `peripheral`.
  virtual void dropSelectionChanged(const std::shared_ptr<Peripherals>& peripheral,
                                    int selectedIndex) = 0;
};

class PeripheralCell : public tessaryn::platform::ui::CollectionViewCell {
 public:
  static constexpr const char* kReuseIdentifier = "PeripheralCell";
  // The drop-down's rows, in order; row 0 switches the end cap on, every other row off.
  static const std::vector<std::string>& powerModes();

  // A cell with its views, as the nib "PeripheralCell" lays it out.
  static std::shared_ptr<PeripheralCell> make();
  // Registers the nib "PeripheralCell" once.
  static void registerNib();

  // Use make(): the cell's parts are added after construction.
  PeripheralCell();

  // Shows `peripheral`. Set `delegate` and `show_BCSMPOS_Peripheral` first.
  void configureCell(const std::shared_ptr<Peripherals>& peripheral);
  // The button's action: opens the list.
  void dropdownTapped();

  std::weak_ptr<PeripheralCellDelegate> delegate;
  bool show_BCSMPOS_Peripheral = false;

  const std::shared_ptr<Peripherals>& peripheral() const { return peripheral_; }
  tessaryn::platform::ui::DropDown& dropDown() { return dropDown_; }
  std::shared_ptr<tessaryn::platform::ui::ImageView> imageView;
  std::shared_ptr<tessaryn::platform::ui::Label> titleLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> dropDownLabel;
  std::shared_ptr<tessaryn::platform::ui::Button> dropDownButton;
  std::shared_ptr<tessaryn::platform::ui::ImageView> dropDownArrow;

 private:
  void setupDropDown(const std::shared_ptr<Peripherals>& peripheral);
  // Draws the power mode on the label and gives it to the button as its value.
  void showMode(const std::string& mode);
  void buildViews();

  std::shared_ptr<Peripherals> peripheral_;
  tessaryn::platform::ui::DropDown dropDown_;
};

}  // namespace tessaryn
