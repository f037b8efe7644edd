// The three alert-event handlers.
#include "tessaryn/sensors/alert_notification_handlers.h"

#include <string>
#include <string_view>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

namespace {

// Decodes, logs and posts one event. An event shorter than its layout is dropped with a
// line: reading past the payload would hand observers made-up values.
template <typename Model, typename Decode>
void deliver(std::string_view handler, const std::optional<Bytes>& data, Decode decode,
             TessarynNotificationCenter<Model>& observers) {
  // Absent data and an empty payload are different cases: an empty payload passes this check and
  // is left to the decoder, which judges the length.
  if (!data) {
    print(PrintCategory::Error, std::string(handler) + ": Notification without data");
    return;
  }
  auto event = decode(ByteSpan(*data));
  if (!event) {
    print(PrintCategory::Error, std::string(handler) + ": event of " +
                                    std::to_string(data->size()) +
                                    " bytes is too short; notification dropped");
    return;
  }
  // Logging has to come before posting, because the post moves the event out and its description
  // could no longer be relied on.
  print(PrintCategory::HwCommunication, event->description());
  NotificationPosting::post(observers, std::move(*event));
}

}  // namespace

TessarynNotificationCenter<IMU>& IMUIssueNotificationHandler::observers() {
  // Created on the first call, which C++ makes safe when several threads arrive together. It is
  // never deleted, so the reference stays valid for threads that still post or register while the
  // process shuts down.
  static auto* registry = new TessarynNotificationCenter<IMU>();
  return *registry;
}

void IMUIssueNotificationHandler::parseData(const std::optional<Bytes>& data) {
  // The registry passed last fixes the Model type of deliver, so the decoder given here must yield
  // an IMU for the post to compile.
  deliver("IMUIssueNotificationHandler", data,
          [](ByteSpan payload) { return IMU::fromResponse(payload); }, observers());
}

TessarynNotificationCenter<BarometricPressure>& BarometricAlertNotificationHandler::observers() {
  // Separate from the other two registries, so the same identifier can be registered in each
  // without one replacing the other. Never deleted, like the inertial one.
  static auto* registry = new TessarynNotificationCenter<BarometricPressure>();
  return *registry;
}

void BarometricAlertNotificationHandler::parseData(const std::optional<Bytes>& data) {
  // Decoder and registry have to be changed as a pair; both are bound to BarometricPressure.
  deliver("BarometricAlertNotificationHandler", data,
          [](ByteSpan payload) { return BarometricPressure::fromResponse(payload); }, observers());
}

TessarynNotificationCenter<HeatIndex>& HeatIndexAlertNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<HeatIndex>();
  return *registry;
}

void HeatIndexAlertNotificationHandler::parseData(const std::optional<Bytes>& data) {
  // A heat-index event that is too short ends inside deliver with a log line, and no observer
  // hears of it.
  deliver("HeatIndexAlertNotificationHandler", data,
          [](ByteSpan payload) { return HeatIndex::fromResponse(payload); }, observers());
}

}  // namespace tessaryn
