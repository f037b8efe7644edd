// Button decoding, the two button notification handlers and the action-LED request entries.
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/appliance/action_button_scan_seam.h"

#include <mutex>
#include <utility>

#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {
namespace {

// Decodes the two button notifications into result lists and builds the six-entry LED requests.
// Both parseData methods follow one path: turn away missing data, decode, log, then post to the
// handler's own registry. The action-button handler goes one step further and, after posting, asks
// the current starter for a scan if a button is down. That starter is shared, replaceable state
// behind a mutex. The registration function at the end ties each handler to its opcode.
constexpr auto kOn = rawValue(ActionLedState::ON);
constexpr auto kOff = rawValue(ActionLedState::OFF);
constexpr auto kKeep = rawValue(ActionLedState::DO_NOT_CHANGE);

std::array<std::int64_t, 6> actionLedConfig(ActionLedNumber actionLedNumber, std::int64_t state) {
  std::array<std::int64_t, 6> entries{kKeep, kKeep, kKeep, kKeep, kKeep, kKeep};
  // With kOn, actionLed0 gives {1, 2, 2, 2, 2, 2} and any other number gives {2, 1, 2, 2, 2, 2}.
  entries[actionLedNumber == ActionLedNumber::actionLed0 ? 0 : 1] = state;
  return entries;
}

// The case's barcode scanner: a press starts a scan session when the scanner is in HID mode.
class BarcodeScannerStarter : public ActionButtonScanStarter {
 public:
  void startScanForHID() override {
    // The completion captures nothing, so it stays valid even if this starter has been replaced
    // and destroyed by the time it runs. A failure is only logged.
    BarcodeScanReport().startScanForHID([](std::optional<tessaryn::platform::NSError> error) {
      if (error) {
        print(PrintCategory::General,
              "Action button scan: " + error->localizedDescription);
      }
    });
  }
};

std::mutex starterMutex;
// Callers must hold starterMutex. The slot is never deleted, so it stays usable while other
// statics are destroyed at exit.
std::shared_ptr<ActionButtonScanStarter>& starterSlot() {
  static auto* slot = new std::shared_ptr<ActionButtonScanStarter>();
  return *slot;
}

// Needs only description() from the elements, so it serves both result types. An empty list gives
// just the name and a colon.
template <typename Results>
std::string describe(const std::string& name, const Results& results) {
  std::string text = name + ":";
  // Appended piece by piece: g++ 12 misreads `" " + std::string&&` as an overlapping copy.
  for (const auto& result : results) {
    text += ' ';
    text += result.description();
  }
  return text;
}

}  // namespace

std::array<std::int64_t, 6> ActionLed::getPowerOnConfig(ActionLedNumber actionLedNumber) {
  return actionLedConfig(actionLedNumber, kOn);
}

std::array<std::int64_t, 6> ActionLed::getPowerOffConfig(ActionLedNumber actionLedNumber) {
  return actionLedConfig(actionLedNumber, kOff);
}

std::string ActionButtonResult::description() const {
  return std::string(caseName(buttonNumber_)) + (isButtonPressed_ ? " pressed" : " released");
}

std::string EActionButtonResult::description() const {
  return std::string(caseName(buttonNumber_)) + (isButtonPressed_ ? " pressed" : " released");
}

std::vector<ActionButtonResult> ActionButtonStateReport::getActionButtonsReports(
    ByteSpan responseData) {
  std::vector<ActionButtonResult> results;
  // Each byte has its own size check: {0x01} gives only actionButton1 pressed, while {0x00, 0x01}
  // gives actionButton1 released, then actionButton0 pressed.
  if (responseData.size() > 0) {
    results.emplace_back(ActionButtonNumber::actionButton1, (responseData[0] & 0x01) != 0);
  }
  if (responseData.size() > 1) {
    results.emplace_back(ActionButtonNumber::actionButton0, (responseData[1] & 0x01) != 0);
  }
  return results;
}

std::vector<EActionButtonResult> ButtonStateReport::getEAButtonsReports(ByteSpan responseData) {
  std::vector<EActionButtonResult> results;
  // Both buttons share one byte, so the list holds two entries or none: 0x80 reads as right
  // pressed and left released, 0x88 as both pressed.
  if (!responseData.empty()) {
    results.emplace_back(ButtonNumber::right, (responseData[0] & 0x80) != 0);
    results.emplace_back(ButtonNumber::left, (responseData[0] & 0x08) != 0);
  }
  return results;
}

// Returns a shared owner, so the caller can use the starter after the lock is gone, even if
// another thread replaces it meanwhile. The default is made on demand, when the slot is empty.
std::shared_ptr<ActionButtonScanStarter> actionButtonScanStarter() {
  std::lock_guard lock(starterMutex);
  auto& slot = starterSlot();
  if (!slot) slot = std::make_shared<BarcodeScannerStarter>();
  return slot;
}

void setActionButtonScanStarter(std::shared_ptr<ActionButtonScanStarter> starter) {
  // Declared before the lock because locals are destroyed in reverse order. A starter whose
  // destructor called back into these functions would otherwise deadlock on the mutex.
  std::shared_ptr<ActionButtonScanStarter> replaced;  // released outside the lock
  std::lock_guard lock(starterMutex);
  replaced = std::exchange(starterSlot(), std::move(starter));
}

TessarynNotificationCenter<std::vector<ActionButtonResult>>&
ActionButtonNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<std::vector<ActionButtonResult>>();
  return *registry;
}

void ActionButtonNotificationHandler::parseData(const std::optional<Bytes>& data) {
  // Missing data is not the same as an empty payload, which goes on to post an empty list and
  // starts no scan.
  if (!data) {
    print(PrintCategory::Error, "ActionButtonNotificationHandler : Notification without data");
    return;
  }
  auto results = ActionButtonStateReport::getActionButtonsReports(*data);
  print(PrintCategory::HwCommunication, describe("ActionButtonNotificationHandler", results));
  // Worked out before the post, because the list is moved away there.
  bool anyPressed = false;
  for (const auto& result : results) anyPressed = anyPressed || result.isButtonPressed();
  NotificationPosting::post(observers(), std::move(results));
  // Every notification with a button down asks again, also while the button is held.
  if (anyPressed) actionButtonScanStarter()->startScanForHID();
}

TessarynNotificationCenter<std::vector<EActionButtonResult>>&
EAButtonPressUnpressNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<std::vector<EActionButtonResult>>();
  return *registry;
}

void EAButtonPressUnpressNotificationHandler::parseData(const std::optional<Bytes>& data) {
  if (!data) {
    print(PrintCategory::Error,
          "EAButtonPressUnpressNotificationHandler : Notification without data");
    return;
  }
  auto results = ButtonStateReport::getEAButtonsReports(*data);
  print(PrintCategory::HwCommunication,
        describe("EAButtonPressUnpressNotificationHandler", results));
  NotificationPosting::post(observers(), std::move(results));
}

// The handlers are passed as types and never instantiated; their constructors are deleted and
// parseData is static.
void registerApplianceNotificationHandlers(NotificationHandlerTable& table) {
  table.registerHandler<EAButtonPressUnpressNotificationHandler>(OPCode::OPC_GET_GPIO_STATES);
  table.registerHandler<ActionButtonNotificationHandler>(OPCode::OPC_GET_ACTION_BUTTON_STATUS);
}

}  // namespace tessaryn
