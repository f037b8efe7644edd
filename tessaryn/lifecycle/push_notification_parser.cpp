// Reading a push payload's type and starting its action.
#include "tessaryn/lifecycle/push_notification_parser.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/lifecycle/logout_manager.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {

namespace {

using nlohmann::json;

// The value under `key` when `object` is an object holding one.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The live feed's duration: "message" -> "time", an integer number of milliseconds.
std::optional<std::int64_t> liveFeedMilliseconds(const json& data) {
  const json* message = member(data, "message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  const json* time = member(*message, "time");
  if (time == nullptr || !time->is_number_integer()) return std::nullopt;
  if (time->is_number_unsigned() &&
      time->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return time->get<std::int64_t>();
}

std::optional<std::string> storedCaseSerialNumber() {
  auto row = TessarynSettingsAccess::vevezIrodMO();
  if (!row) return std::nullopt;
  return row->serialNumber();
}

}  // namespace

PushNotificationParser& PushNotificationParser::shared() {
  static auto* instance = new PushNotificationParser();
  return *instance;
}

void PushNotificationParser::validateResponse(const json& data) {
  const json* aps = member(data, "aps");
  const json* inner = aps != nullptr ? member(*aps, "data") : nullptr;
  const auto typeText =
      inner != nullptr && inner->is_object() ? textMember(*inner, "type") : std::nullopt;
  if (typeText) {
    const auto type = fromRawValue<NotificationType>(*typeText);
    if (!type) return;
    switch (*type) {
      case NotificationType::unEnroll:
        unEnrollDevice(*inner);
        break;
      case NotificationType::enroll:
        enrollDevice(*inner);
        break;
      case NotificationType::sensorLiveFeed:
        startLiveFeedForSensors(*inner);
        break;
      case NotificationType::deviceSetting:
        if (auto owner = LifecycleServices::current().deviceSettings) {
          owner->getDeviceSettings(nullptr);
        } else {
          logNotAvailable("Device settings push: DeviceSettingService is");
        }
        break;
      case NotificationType::deviceLocationLiveFeed:
        startLiveFeedForLocation(*inner);
        break;
    }
  }
  // Text the server sent need not be valid UTF-8; it is logged with replacements, never thrown.
  print(PrintCategory::PublicRelease,
        "Receive push notification: " + data.dump(-1, ' ', false, json::error_handler_t::replace));
}

void PushNotificationParser::enrollDevice(const json& data) {
  const auto serialNumber = textMember(data, "serialNumber");
  const auto stored = storedCaseSerialNumber();
  // Each push is judged on its own: one for another case (or none stored) does not inherit
  // an earlier confirmation. The verdict travels with the notification.
  const bool confirmed = serialNumber && stored && *serialNumber == *stored;
  isValid_.store(confirmed);
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::EnrollDeviceNotification,
                                                               confirmed);
}

void PushNotificationParser::unEnrollDevice(const json& data) {
  // The server's unenrolment carries no serial number and is meant for this phone. Should a
  // payload name a case anyway, one other than this phone's (the connected case, or the stored
  // one between connections) is refused: unenrolment wipes the enrolment and every credential.
  if (const json* named = member(data, "serialNumber")) {
    auto ours = connectedSerialNumber();
    if (!ours) ours = storedCaseSerialNumber();
    const bool differs = !named->is_string() ||
                         (ours && !ours->empty() && named->get<std::string>() != *ours);
    if (differs) {
      print(PrintCategory::Error,
            "Unenrol push ignored: its serial number does not name the case on this phone.");
      return;
    }
  }
  auto service = registrationService();
  if (!service) {
    logNotAvailable("Unenrol push: RegistrationService is");
    return;
  }
  isValid_.store(false);
  service->unEnrollDevice([](std::optional<tessaryn::platform::NSError> error) {
    // A refusal or a failure in transit leaves the phone enrolled.
    if (error) return;
    LogoutManager::stopCloudSync(true);
    // The case stays on the link: its enrolment is asked for again now, not at its next
    // connection, so that its code is shown once the server asks for one and what it records
    // meanwhile goes once it is enrolled again.
    PostConnectManager::shared().restartQueue(PostConnectStep::registrationProcess);
  });
}

void PushNotificationParser::startLiveFeedForSensors(const json& data) {
  const auto milliseconds = liveFeedMilliseconds(data);
  if (!milliseconds) return;
  if (auto owner = LifecycleServices::current().liveFeed) {
    owner->startLiveFeedForSensors(*milliseconds);
  } else {
    logNotAvailable("Sensor live feed push: LiveFeedFactory is");
  }
}

void PushNotificationParser::startLiveFeedForLocation(const json& data) {
  const auto milliseconds = liveFeedMilliseconds(data);
  if (!milliseconds) return;
  if (auto owner = LifecycleServices::current().liveFeed) {
    owner->startLiveFeedForLocation(*milliseconds);
  } else {
    logNotAvailable("Location live feed push: LiveFeedFactory is");
  }
}

std::shared_ptr<RegistrationFlow> PushNotificationParser::registrationService() {
  {
    std::lock_guard lock(mutex_);
    if (registrationService_) return registrationService_;
  }
  // Made outside the lock: the factory is the owner's code.
  auto make = LifecycleServices::current().makeRegistrationFlow;
  auto made = make ? make() : nullptr;
  std::lock_guard lock(mutex_);
  if (!registrationService_) registrationService_ = std::move(made);
  return registrationService_;
}

void PushNotificationParser::forgetEnrolmentVerdict() { isValid_.store(false); }

void PushNotificationParser::resetForTesting() {
  std::shared_ptr<RegistrationFlow> previous;
  std::lock_guard lock(mutex_);
  isValid_.store(false);
  previous = std::exchange(registrationService_, nullptr);
}

}  // namespace tessaryn
