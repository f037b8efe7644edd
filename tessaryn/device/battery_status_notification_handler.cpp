// The battery-status handler: battery text, background power-management check, observers.
#include "tessaryn/device/battery_status_notification_handler.h"

#include <string>

#include "tessaryn/platform/application.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

// Decodes one battery notification and passes it on three ways: as percentage text to the
// connected case's details, as a check queued on the main queue, and as a post to the observers. A
// missing or undecodable payload ends the handling before any of them. The observer registry is
// built on first use and never destroyed, so it stays valid during process exit.
TessarynNotificationCenter<BatteryInfo>& BatteryStatusNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<BatteryInfo>();
  return *registry;
}

void BatteryStatusNotificationHandler::parseData(const std::optional<Bytes>& data) {
  if (!data) {
    print(PrintCategory::Error, "BatteryStatusNotificationHandler: Notification without data");
    return;
  }
  auto battery = BatteryInfo::fromResponse(*data);
  if (!battery) {
    // Made-up levels would let power management charge or stop on nothing.
    print(PrintCategory::Error, "BatteryStatusNotificationHandler: battery record of " +
                                    std::to_string(data->size()) +
                                    " bytes is too short; notification dropped");
    return;
  }
  // With no case connected only the text is skipped; the check and the observers still follow.
  if (auto details = connectedVevezIrod()) {
    details->setBatteryStatus(std::to_string(battery->percentage()));
  }
  print(PrintCategory::HwCommunication, battery->description());

  // Queued before the observers' deliveries, so the check runs first.
  tessaryn::platform::DispatchQueue::main().async([] {
    // The state is read when the block runs, not when the notification came.
    if (tessaryn::platform::Application::shared().applicationState() ==
        tessaryn::platform::ApplicationState::background) {
      PowerManagement::shared().checkBatteryStatus();
    }
  });
  NotificationPosting::post(observers(), *battery);
}

void registerDeviceNotificationHandlers(NotificationHandlerTable& table) {
  table.registerHandler<BatteryStatusNotificationHandler>(OPCode::OPC_CASE_BATT_STATUS);
}

}  // namespace tessaryn
