// The peripheral card's views and its power drop-down.
#include "tessaryn/screens/peripheral_cell.h"

#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

const std::vector<std::string>& PeripheralCell::powerModes() {
  // Never destroyed: a host may exit while the main thread still fills a card.
  static const auto* modes = new std::vector<std::string>{
      "On", "Off On Sleep", "Off On Sleep On Batt", "Off On Sleep On AC", "Off"};
  return *modes;
}

PeripheralCell::PeripheralCell() : CollectionViewCell(kReuseIdentifier) {}

std::shared_ptr<PeripheralCell> PeripheralCell::make() {
  // The parts are added once the cell is owned: a view links its subviews to itself by a
  // weak reference, which does not exist inside the constructor.
  auto cell = std::make_shared<PeripheralCell>();
  cell->buildViews();
  return cell;
}

void PeripheralCell::registerNib() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  ui::Nib::registerNib(kReuseIdentifier, [](const std::any&) {
    return std::vector<std::shared_ptr<ui::View>>{PeripheralCell::make()};
  });
}

void PeripheralCell::buildViews() {
  // The card's own size is given by the layout; the parts follow it.
  setFrame({0, 0, 150, 210});
  setBackgroundColor(UIColor(0.17, 0.18, 0.21, 1));
  setCornerRadius(10);
  setClipsToBounds(true);
  imageView = std::make_shared<ui::ImageView>(ui::Rect(15, 12, 120, 110));
  imageView->setContentMode(ui::ContentMode::scaleAspectFit);
  imageView->setAutoresizingMask(ui::flexibleWidth | ui::flexibleBottomMargin);
  addSubview(imageView);
  titleLabel = std::make_shared<ui::Label>(ui::Rect(8, 128, 134, 22));
  titleLabel->setFont(ui::Font::boldSystem(15));
  titleLabel->setTextColor(ui::colors::white());
  titleLabel->setTextAlignment(ui::TextAlignment::center);
  titleLabel->setAdjustsFontSizeToFitWidth(true);
  titleLabel->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin);
  addSubview(titleLabel);
  dropDownLabel = std::make_shared<ui::Label>(ui::Rect(10, 162, 110, 30));
  dropDownLabel->setFont(ui::Font::system(14));
  dropDownLabel->setTextAlignment(ui::TextAlignment::center);
  dropDownLabel->setCornerRadius(6);
  dropDownLabel->setClipsToBounds(true);
  dropDownLabel->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin);
  dropDownLabel->setAccessibilityIdentifier("power-mode");
  // The mode it draws is the button's value: heard once, with the button that changes it.
  dropDownLabel->setAccessibilityElementsHidden(true);
  addSubview(dropDownLabel);
  dropDownArrow = std::make_shared<ui::ImageView>(ui::Rect(122, 170, 16, 14));
  dropDownArrow->setImage(ui::Image::named("dropdown_arrow"));
  dropDownArrow->setAutoresizingMask(ui::flexibleLeftMargin | ui::flexibleTopMargin);
  addSubview(dropDownArrow);
  dropDownButton =
      std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(10, 155, 130, 44));
  dropDownButton->setAutoresizingMask(ui::flexibleWidth | ui::flexibleTopMargin);
  dropDownButton->setAccessibilityIdentifier("power-mode-button");
  dropDownButton->setAccessibilityLabel("Power mode");
  dropDownButton->setAccessibilityRole(ui::AccessibilityRole::popUpButton);
  addSubview(dropDownButton);
  dropDownButton->addTarget([this](ui::Control&) { dropdownTapped(); }, ui::touchUpInside);
}

void PeripheralCell::configureCell(const std::shared_ptr<Peripherals>& peripheral) {
  peripheral_ = peripheral;
  // Identifiers by kind, so the display's page can tell the cards apart.
  const auto kind = peripheral ? peripheralKindName(peripheral->sensor) : std::string("none");
  setAccessibilityIdentifier("card-" + kind);
  dropDownLabel->setAccessibilityIdentifier("power-mode-" + kind);
  dropDownButton->setAccessibilityIdentifier("power-button-" + kind);
  setupDropDown(peripheral);
  titleLabel->setText(peripheral ? peripheral->title : std::string());
  // Each card's button is named after its card: four buttons all called "Power mode" cannot be
  // told apart by ear.
  dropDownButton->setAccessibilityLabel(peripheral && !peripheral->title.empty()
                                            ? "Power mode: " + peripheral->title
                                            : std::string("Power mode"));
  // The open list is named after its anchor, the label.
  dropDownLabel->setAccessibilityLabel(dropDownButton->accessibilityLabel());
  const auto name = peripheral ? peripheralPictureName(peripheral->sensor, show_BCSMPOS_Peripheral)
                               : std::string();
  imageView->setImage(name.empty() ? nullptr : ui::Image::named(name));
}

void PeripheralCell::setupDropDown(const std::shared_ptr<Peripherals>& peripheral) {
  dropDown_.setAnchorView(dropDownLabel);
  dropDown_.setOpener(dropDownButton);
  // Below the label, clear of it: the list must not hide what it is the list of.
  dropDown_.setBottomOffset({0, dropDownLabel->bounds().height() + 2});
  dropDown_.setBackgroundColor(ui::colors::black());
  dropDown_.setTextColor(ui::colors::white());
  dropDown_.setTextFont(ui::Font::system(14));
  dropDown_.setCellHeight(44);
  const bool opens = peripheral && (peripheral->sensor == SensorPeripheralMapper::zebraBCS ||
                                    peripheral->sensor == SensorPeripheralMapper::idTech4880);
  dropDown_.setUserInteractionEnabled(opens);
  dropDownButton->setUserInteractionEnabled(opens);
  // A screen reader announces a button that opens nothing as unavailable.
  dropDownButton->setEnabled(opens);
  const std::size_t current = peripheral && peripheral->powerState == PowerCondition::on ? 0 : 4;
  if (opens) {
    dropDown_.setDataSource(powerModes());
    dropDown_.selectRow(current);
    dropDownLabel->setTextColor(ui::colors::white());
    dropDownLabel->setBackgroundColor(ui::colors::black());
    dropDownArrow->setHidden(false);
  } else {
    dropDownArrow->setHidden(true);
    dropDownLabel->setTextColor(ui::colors::darkGray());
    // Dark grey reads as fixed only on a light chip; on the dark card it could not be read.
    dropDownLabel->setBackgroundColor(UIColor(0.86, 0.86, 0.88, 1));
  }
  showMode(powerModes()[current]);
  // The power mode in force stands out from the others.
  dropDown_.setSelectionBackgroundColor(UIColor(0.0, 0.4, 0.8, 1));
  std::weak_ptr<ui::View> weakSelf = weak_from_this();
  dropDown_.setSelectionAction([weakSelf](std::size_t index, const std::string& text) {
    auto self = std::static_pointer_cast<PeripheralCell>(weakSelf.lock());
    if (!self) return;
    self->showMode(text);
    self->dropDown_.hide();
    auto delegate = self->delegate.lock();
    if (delegate && self->peripheral_) {
      delegate->dropSelectionChanged(self->peripheral_, static_cast<int>(index));
    }
  });
}

void PeripheralCell::showMode(const std::string& mode) {
  dropDownLabel->setText(mode);
  dropDownButton->setAccessibilityValue(mode);
}

void PeripheralCell::dropdownTapped() {
  dropDown_.show();
}

}  // namespace tessaryn
