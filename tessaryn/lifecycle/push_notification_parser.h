// The push payloads the organisation's server sends through the host: unenrolment, enrolment
// confirmation, sensor and location live feeds, and new device settings. Each payload starts
// its action; nothing is returned to the host or answered to the server.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/core/lifecycle_services.h"

namespace tessaryn {

enum class NotificationType {
  unEnroll,
  enroll,
  sensorLiveFeed,
  deviceSetting,
  deviceLocationLiveFeed,
};

template <>
struct TextEnumCases<NotificationType> {
  static constexpr std::array all = {
      TESSARYN_TEXT_ENUM_CASE(NotificationType, unEnroll, "Unenroll_Device"),
      TESSARYN_TEXT_ENUM_CASE(NotificationType, enroll, "Device_Enrolled"),
      TESSARYN_TEXT_ENUM_CASE(NotificationType, sensorLiveFeed, "LiveFeed"),
      TESSARYN_TEXT_ENUM_CASE(NotificationType, deviceSetting, "Settings_Bulk_Notification"),
      TESSARYN_TEXT_ENUM_CASE(NotificationType, deviceLocationLiveFeed, "DeviceLocationLiveFeed"),
  };
};

// Thread safety: any thread; each payload is handled synchronously on the caller's thread
// (as a rule the host's main thread). The server calls started here complete later, on their
// own queues.
class PushNotificationParser {
 public:
  static PushNotificationParser& shared();

  PushNotificationParser(const PushNotificationParser&) = delete;
  PushNotificationParser& operator=(const PushNotificationParser&) = delete;

  // The whole payload as the host received it: {"aps": {"data": {"type": ..., ...}}}. A
  // payload of any other shape, or of an unknown type, starts nothing.
  void validateResponse(const nlohmann::json& data);

  // Whether the last enrolment payload named the stored case's serial number. Each payload
  // decides afresh and posts its verdict as the notification's object (a bool); unenrolment
  // and disconnection forget it.
  bool isValid() const { return isValid_.load(); }
  void forgetEnrolmentVerdict();

  // The actions; each takes the payload's inner "data" object.
  void enrollDevice(const nlohmann::json& data);
  // Acted on unless the payload names, in "serialNumber", a case other than this phone's. Once
  // the server has taken the unenrolment, the enrolment starts again from its check.
  void unEnrollDevice(const nlohmann::json& data);
  void startLiveFeedForSensors(const nlohmann::json& data);
  void startLiveFeedForLocation(const nlohmann::json& data);

  // The enrolment flow that serves unenrolments, made on first use; null while no enrolment
  // owner is in this build.
  std::shared_ptr<RegistrationFlow> registrationService();

  // Back to the state at process start. For tests.
  void resetForTesting();

 private:
  PushNotificationParser() = default;

  std::atomic<bool> isValid_{false};
  std::mutex mutex_;
  std::shared_ptr<RegistrationFlow> registrationService_;
};

}  // namespace tessaryn
