// What the host app shows of the organisation's server: the registration code with its
// countdown, the enrolment (or why it failed), and each settings update. Also the host's side of push: a real
// app receives the server's pushes from the platform's push service; here the organisation
// simulator keeps them in a queue (GET <server>sim/push/<token>) that the app polls once a
// second and hands to the framework, as an app hands it every push it receives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/model/device_settings.h"
#include "tessaryn/webservice/http_client.h"
#include "tessaryn/webservice/web_service_url.h"

namespace host_app {

using EventPrinter =
    std::function<void(const std::string& name, const std::string& text, nlohmann::ordered_json fields)>;

// The status change is posted after an enrolment, an unenrolment and a disconnection alike:
// the credentials arrived only when the connected case is now enrolled, and a disconnection
// is told already.
inline void printRegistrationChange(const EventPrinter& print, bool caseConnected,
                                    bool caseEnrolled) {
  if (!caseConnected) return;
  if (caseEnrolled) {
    print("registrationChanged", "enrolment changed: the case's credentials arrived",
          {{"registered", true}});
  } else {
    print("registrationChanged", "enrolment changed: the case is not enrolled",
          {{"registered", false}});
  }
}

inline void watchServerEvents(const EventPrinter& print) {
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  center.addObserver(tessaryn::NotificationName::PresentRegistrationView,
                     [print](const tessaryn::platform::Notification& n) {
                       const auto* object = n.objectAs<nlohmann::json>();
                       if (!object) return;
                       const auto code = object->value("RegKey", std::string());
                       const auto validTill = object->value("validTill", std::int64_t{0});
                       const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                       const auto seconds = (validTill - now) / 1000;
                       print("registrationCode",
                             "not enrolled yet: enter code " + code + " on the server (valid " +
                                 std::to_string(seconds) + " s more)",
                             {{"code", code}, {"validTill", validTill}, {"secondsLeft", seconds}});
                     });
  center.addObserver(tessaryn::NotificationName::RegistrationStatusChanged,
                     [print](const tessaryn::platform::Notification&) {
                       const bool connected = tessaryn::TessarynManager::connectedVevezIrod() != nullptr;
                       printRegistrationChange(
                           print, connected,
                           connected && tessaryn::VevezIrodOperations::isVevezIrodRegistered());
                     });
  center.addObserver(tessaryn::NotificationName::RegistrationFailed,
                     [print](const tessaryn::platform::Notification& n) {
                       const auto* error = n.objectAs<tessaryn::platform::NSError>();
                       const std::string text = error ? error->localizedDescription : "unknown";
                       print("registrationFailed", "enrolment failed: " + text,
                             {{"error", text}, {"code", error ? error->code : 0}});
                     });
  center.addObserver(tessaryn::NotificationName::DeviceSettingsUpdated,
                     [print](const tessaryn::platform::Notification& n) {
                       const auto* settings = n.objectAs<tessaryn::DeviceSettings>();
                       print("settingsUpdated",
                             "settings from the server: " +
                                 std::string(settings ? "document received" : "(none)"),
                             nlohmann::ordered_json::object());
                     });
}

// Polls the simulator's push queue for `pushToken` every second on the main run loop.
inline std::shared_ptr<tessaryn::platform::Timer> pollSimulatedPushes(const std::string& pushToken) {
  const auto server = tessaryn::WebServiceSettings::serverUrl();
  if (!server) return nullptr;
  const std::string url = *server + "sim/push/" + tessaryn::percentEncode(pushToken);
  return tessaryn::platform::Timer::scheduledTimer(
      1.0, true,
      [url](tessaryn::platform::Timer&) {
        tessaryn::HttpRequest request;
        request.url = url;
        request.timeoutSeconds = 5;
        request.caFile = tessaryn::WebServiceSettings::caFile();
        tessaryn::HttpClient::shared().send(std::move(request), [](tessaryn::HttpResponse response) {
          if (!response.value || !response.value->is_array()) return;
          for (const auto& payload : *response.value) {
            tessaryn::TessarynManager::validatePushNotification(payload);
          }
        });
      },
      tessaryn::platform::RunLoop::main());
}

}  // namespace host_app
