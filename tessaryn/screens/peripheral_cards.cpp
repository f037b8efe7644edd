// The home screen's cards and their paging arithmetic.
#include "tessaryn/screens/peripheral_cards.h"

#include <algorithm>
#include <cmath>

#include "tessaryn/model/vevez_irod_details.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

namespace {

// Decides which cards the home screen offers and how they are spread over pages.
// buildPeripheralCards turns a device's sensors and peripherals into an ordered list and a flag;
// peripheralPictureName takes such a flag to choose between two sets of pictures.
// peripheralPageLayout turns a card count and two sizes into item size, insets and pages, and
// peripheralPageAt turns a scroll offset into a page index. These are free functions without
// shared state, so the caller keeps the results.
bool makesEnvironmentalCard(SensorIdentifier type) {
  switch (type) {
    case SensorIdentifier::relativeHumidity:
    case SensorIdentifier::barometer:
    case SensorIdentifier::temperature:
    // The motion sensors count here too, so a device with just an accelerometer also gets the
    // environmental card.
    case SensorIdentifier::accelerometer:
    case SensorIdentifier::shockEvent:
    case SensorIdentifier::inertialMeasurementUnit:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<Peripherals> makeSafeDriverCard(bool safeDriverEnabled) {
  return std::make_shared<Peripherals>(
      "Safe Driver", SensorPeripheralMapper::safeDriver, "Configure", false,
      safeDriverEnabled ? PowerCondition::on : PowerCondition::off);
}

PeripheralCardList buildPeripheralCards(const VevezIrodDetails* vevezIrod, bool showSafeDriver,
                                        bool safeDriverEnabled) {
  PeripheralCardList list;
  // Without a device the list has no cards at all, not even the Safe Driver card that
  // showSafeDriver asks for.
  if (!vevezIrod) return list;
  const auto sensors = vevezIrod->connectedSensors();
  // any_of yields one shared card, however many of the sensors match.
  if (std::any_of(sensors.begin(), sensors.end(),
                  [](const Sensor& sensor) { return makesEnvironmentalCard(sensor.type()); })) {
    list.cards.push_back(std::make_shared<Peripherals>("Environmental Sensors",
                                                       SensorPeripheralMapper::environment,
                                                       "Configure", false, PowerCondition::on));
  }
  bool scanner = false;
  bool cardReader = false;
  // Cards follow the order in which the device reports its peripherals, and two of the same type
  // give two cards. Unlisted types give none.
  for (const auto& peripheral : vevezIrod->connectedPeripherals()) {
    switch (peripheral.type()) {
      case PeripheralIdentifier::enterpriseAppliance:
        list.cards.push_back(std::make_shared<Peripherals>(
            "Enterprise Appliance", SensorPeripheralMapper::enterpriseAppliance, "Configure", false,
            PowerCondition::on));
        break;
      case PeripheralIdentifier::zebraBCS:
        scanner = true;
        list.cards.push_back(
            std::make_shared<Peripherals>("Barcode Scanner", SensorPeripheralMapper::zebraBCS,
                                          "Scan Now", false, peripheral.powerState()));
        // The scanner and the card reader show the power state their peripheral reports; the
        // environmental and appliance cards are fixed to on.
        break;
      case PeripheralIdentifier::idTech4880:
        cardReader = true;
        list.cards.push_back(
            std::make_shared<Peripherals>("MPOS", SensorPeripheralMapper::idTech4880, "Scan Now",
                                          false, peripheral.powerState()));
        break;
      default:
        break;
    }
  }
  // Added after the loop, so the Safe Driver card comes last in the list.
  if (showSafeDriver) list.cards.push_back(makeSafeDriverCard(safeDriverEnabled));
  // Needs all three conditions: a revision1 board with a scanner but no card reader leaves the
  // flag false.
  list.showBCSMPOSPeripheral =
      vevezIrod->boardType() == BoardType::revision1 && scanner && cardReader;
  return list;
}

bool removeSafeDriverCard(std::vector<std::shared_ptr<Peripherals>>& cards) {
  // Finds the first match, and one card at most is removed per call. The entries are dereferenced,
  // so the list must not hold null pointers.
  const auto found = std::find_if(cards.begin(), cards.end(), [](const auto& card) {
    return card->sensor == SensorPeripheralMapper::safeDriver;
  });
  if (found == cards.end()) return false;
  cards.erase(found);
  return true;
}

std::string peripheralPictureName(SensorPeripheralMapper sensor, bool showBCSMPOSPeripheral) {
  switch (sensor) {
    case SensorPeripheralMapper::environment:
      return showBCSMPOSPeripheral ? "bcsmpos_environmental" : "environmental";
    case SensorPeripheralMapper::zebraBCS:
      return showBCSMPOSPeripheral ? "bcsmpos_barcode" : "barcode";
    case SensorPeripheralMapper::idTech4880:
      return showBCSMPOSPeripheral ? "bcsmpos_cardreader" : "barcode";
    case SensorPeripheralMapper::enterpriseAppliance:
      return showBCSMPOSPeripheral ? "bcsmpos_enterprise" : "enterprise";
    case SensorPeripheralMapper::safeDriver:
      return showBCSMPOSPeripheral ? "bcsmpos_safeDriver" : "safeDriver";
    default:
      return {};
  }
}

std::string peripheralKindName(SensorPeripheralMapper sensor) {
  switch (sensor) {
    case SensorPeripheralMapper::accelerometer:
      return "accelerometer";
    case SensorPeripheralMapper::shockEvent:
      return "shockEvent";
    case SensorPeripheralMapper::inertialMeasurementUnit:
      return "inertialMeasurementUnit";
    case SensorPeripheralMapper::environment:
      return "environment";
    case SensorPeripheralMapper::zebraBCS:
      return "zebraBCS";
    case SensorPeripheralMapper::idTech4880:
      return "idTech4880";
    case SensorPeripheralMapper::enterpriseAppliance:
      return "enterpriseAppliance";
    case SensorPeripheralMapper::motion:
      return "motion";
    case SensorPeripheralMapper::location:
      return "location";
    case SensorPeripheralMapper::safeDriver:
      return "safeDriver";
  }
  // The switch has no default, which lets a compiler warn when a new enumerator lacks a name. This
  // line catches a value outside the enumerators.
  return "unknown";
}

PeripheralPageLayout peripheralPageLayout(std::size_t cards, ui::Size homeView,
                                          ui::Size collection) {
  PeripheralPageLayout layout;
  // A square home view counts as landscape and gets four cards to a page.
  const bool portrait = homeView.height > homeView.width;
  const std::size_t perPage = portrait ? 2 : 4;
  const std::size_t remainder = cards % perPage;
  // Rounded up to whole pages: 5 cards in landscape leave a remainder of 1 and give 5 + 3 = 8
  // items. The count can thus exceed the number of cards, and the caller must not index its cards
  // by every item.
  layout.itemCount = remainder == 0 ? cards : cards + (perPage - remainder);
  const double width = collection.width;
  const auto pagesFor = [&](std::size_t n) {
    // Integer division rounded up: 5 cards at 4 to a page give (5 + 3) / 4 = 2 pages.
    return static_cast<int>((n + perPage - 1) / perPage);
  };
  if (portrait) {
    layout.itemSize = {width / 2 - 30, width / 2 + 30};
    const double w = width / 2 + 30;
    if (cards > 1) {
      layout.pages = pagesFor(cards);
      layout.insets = {20, 20, 20, 20};
    } else {
      // Leaves room for exactly one item: at width 320, w is 190, the side insets are 95 each and
      // the remaining 130 equals the item width.
      layout.insets = {20, w / 2, 20, w / 2};
    }
  } else {
    layout.itemSize = {width / 4 - 30, collection.height};
    const double w = width / 4 + 30;
    if (cards > 3) {
      layout.pages = pagesFor(cards);
      layout.insets = {20, 20, 20, 20};
    } else if (cards == 3) {
      // At width 800 the items are 170 wide and w is 230, so insets of 115 leave 570 for three
      // items, 60 more than the 510 they take up.
      layout.insets = {20, w / 2, 20, w / 2};
    } else if (cards == 2) {
      // At width 800 insets of 230 leave 340, exactly two items of 170.
      layout.insets = {20, w, 20, w};
    } else {
      layout.insets = {20, 1.5 * w, 20, 1.5 * w};
    }
  }
  return layout;
}

int peripheralPageAt(double offsetX, double pageWidth) {
  // Written as a negated comparison so that a NaN width is caught along with zero and negative
  // ones, before the division.
  if (!(pageWidth > 0)) return 0;
  // The page changes halfway: at width 300, offset 149 gives floor(-0.003) + 1 = 0 and offset 150
  // gives 0 + 1 = 1. floor matters, because a plain cast would round -0.5 to 0 and report page 1
  // at offset 0. The result is not clamped: offset -200 gives -1.
  return static_cast<int>(std::floor((offsetX - pageWidth / 2) / pageWidth)) + 1;
}

}  // namespace tessaryn
