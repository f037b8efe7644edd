// The cards of the home screen's peripheral pages: what is attached to the connected case, one
// card per environmental sensor group, end-cap peripheral or appliance board, and the optional
// safe-driver card; and the paging arithmetic of the collection view that shows them.
//
// Thread safety: the functions are pure; a `Peripherals` card is changed on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessaryn/model/power_condition.h"
#include "tessaryn/platform/ui/geometry.h"

namespace tessaryn {

class VevezIrodDetails;

// The kind of a card; the home screen makes only environment, the two end caps, the appliance
// and the safe driver.
enum class SensorPeripheralMapper {
  accelerometer,
  shockEvent,
  inertialMeasurementUnit,
  environment,
  zebraBCS,
  idTech4880,
  enterpriseAppliance,
  motion,
  location,
  safeDriver,
};

// One card. Shared so that the card in the list can be changed in place (its power state).
class Peripherals {
 public:
  Peripherals(std::string title, SensorPeripheralMapper sensor, std::string actionButtonTitle,
              bool selected, PowerCondition powerState = PowerCondition::off)
      : title(std::move(title)),
        actionButtonTitle(std::move(actionButtonTitle)),
        selected(selected),
        powerState(powerState),
        sensor(sensor) {}

  const std::string title;
  const std::string actionButtonTitle;
  bool selected;
  PowerCondition powerState;
  const SensorPeripheralMapper sensor;
};

struct PeripheralCardList {
  std::vector<std::shared_ptr<Peripherals>> cards;
  // The case is a BCS/MPOS unit: board type raw 1 with both a scanner and a card reader.
  bool showBCSMPOSPeripheral = false;
};

// The safe-driver card with its power state.
std::shared_ptr<Peripherals> makeSafeDriverCard(bool safeDriverEnabled);

// The cards for `vevezIrod` (none without a case): the environmental card first, then one per
// listed peripheral in the case's order, then the safe-driver card when it is to be shown.
PeripheralCardList buildPeripheralCards(const VevezIrodDetails* vevezIrod, bool showSafeDriver,
                                        bool safeDriverEnabled);

// Removes the safe-driver card wherever it stands and gives whether there was one. Other cards
// stay as they are.
bool removeSafeDriverCard(std::vector<std::shared_ptr<Peripherals>>& cards);

// The picture of a card's kind; empty for the kinds without one. The second set is used for a
// BCS/MPOS unit.
std::string peripheralPictureName(SensorPeripheralMapper sensor, bool showBCSMPOSPeripheral);

// The kind's name in element identifiers of the display ("zebraBCS", "idTech4880", ...).
std::string peripheralKindName(SensorPeripheralMapper sensor);

// The paging layout of the cards: two to a page when the home view is taller than wide, four
// otherwise; the last page is filled with blank items.
struct PeripheralPageLayout {
  // Cards plus blank items.
  std::size_t itemCount = 0;
  int pages = 1;
  tessaryn::platform::ui::EdgeInsets insets;
  tessaryn::platform::ui::Size itemSize;
};

// `homeView` is the home screen's view size; `collection` the collection view's.
PeripheralPageLayout peripheralPageLayout(std::size_t cards, tessaryn::platform::ui::Size homeView,
                                          tessaryn::platform::ui::Size collection);

// The page shown once the scroll view rests at `offsetX` with pages `pageWidth` wide.
int peripheralPageAt(double offsetX, double pageWidth);

}  // namespace tessaryn
