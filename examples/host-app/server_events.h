// What the host app shows of the organisation's server: the registration code with its
// countdown, the enrolment (or why it failed), and each settings update. Also the host's side of push: a real
// app receives the server's pushes from the platform's push service; here the organisation
// simulator keeps them in a queue (GET <server>sim/push/<token>) that the app polls (with
// libcurl, as a host makes its own requests: once a second while a case is connected, less and
// less often without one) and hands to the framework, as an app hands it every push it
// receives.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/model/device_settings.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/web_service_url.h"

namespace host_app {

using EventPrinter =
    std::function<void(const std::string& name, const std::string& text, nlohmann::ordered_json fields)>;

// What the enrolment status changes tell, as lines that are true when printed. The change is
// posted more often than the case's enrolment changes: when the server's enrolment push
// arrives, a moment before the credentials do (the case still not enrolled), when an enrolment
// push for another case arrives, and on a disconnection, which is told already. So a line is
// printed only when the connected case's state differs from the last one told: its credentials
// arrived, or an enrolled case was unenrolled. A disconnection starts the next case from "not
// enrolled". Main thread only.
class RegistrationChanges {
 public:
  void notified(const EventPrinter& print, bool caseConnected, bool caseEnrolled) {
    if (!caseConnected) {
      enrolled_ = false;
      return;
    }
    if (caseEnrolled == enrolled_) return;
    enrolled_ = caseEnrolled;
    if (caseEnrolled) {
      print("registrationChanged", "enrolment changed: the case's credentials arrived",
            {{"registered", true}});
    } else {
      print("registrationChanged", "enrolment changed: the case is no longer enrolled",
            {{"registered", false}});
    }
  }

 private:
  bool enrolled_ = false;
};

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
                     [print, changes = std::make_shared<RegistrationChanges>()](
                         const tessaryn::platform::Notification&) {
                       const bool connected = tessaryn::TessarynManager::connectedVevezIrod() != nullptr;
                       changes->notified(
                           print, connected,
                           connected && tessaryn::TessarynSettings::shared().isVevezIrodRegistered());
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

// One GET of `url` with libcurl (a blocking call, five seconds at most) on `curl`, whose
// connection stays open for the next one, trusting `caFile` when given: the body of a 200
// answer, else nothing.
inline std::optional<std::string> fetchText(CURL* curl, const std::string& url,
                                            const std::optional<std::string>& caFile) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t count, void* sink) -> size_t {
                     static_cast<std::string*>(sink)->append(data, size * count);
                     return size * count;
                   });
  long status = 0;
  const bool fetched = curl_easy_perform(curl) == CURLE_OK &&
                       curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                       status == 200;
  if (!fetched) return std::nullopt;
  return body;
}

// Polls the simulator's push queue for `pushToken`, one poll at a time on a worker queue, and
// hands each payload to the framework on the main run loop: every second while a case is
// connected (its enrolment push is awaited then), and without one after a wait that doubles
// after each empty poll, up to a minute, so that an idle host does not ask the server every
// second; a case connecting or a push arriving brings back the one-second pace. The queue keeps
// what comes meanwhile.
inline std::shared_ptr<tessaryn::platform::Timer> pollSimulatedPushes(const std::string& pushToken) {
  const auto server = tessaryn::WebServiceSettings::serverUrl();
  if (!server) return nullptr;
  const std::string url = *server + "sim/push/" + tessaryn::percentEncode(pushToken);
  const auto caFile = tessaryn::WebServiceSettings::caFile();
  const auto polling = std::make_shared<std::atomic<bool>>(false);
  // One handle for every poll (one poll runs at a time), so the TLS connection is made once,
  // not each second.
  const std::shared_ptr<CURL> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return nullptr;
  // Seconds between polls without a case, and seconds until the next one; main thread only.
  struct Pace {
    int idleWait = 1;
    int untilNext = 0;
  };
  const auto pace = std::make_shared<Pace>();
  return tessaryn::platform::Timer::scheduledTimer(
      1.0, true,
      [url, caFile, polling, curl, pace](tessaryn::platform::Timer&) {
        const bool withCase = tessaryn::TessarynManager::connectedVevezIrod() != nullptr;
        if (withCase) pace->idleWait = 1;
        if (!withCase && --pace->untilNext > 0) return;
        if (polling->exchange(true)) return;
        pace->untilNext = pace->idleWait;
        pace->idleWait = std::min(pace->idleWait * 2, 60);
        tessaryn::platform::DispatchQueue::global().async([url, caFile, polling, curl, pace] {
          const auto text = fetchText(curl.get(), url, caFile);
          polling->store(false);
          if (!text) return;
          auto payloads = nlohmann::json::parse(*text, nullptr, false);
          if (!payloads.is_array() || payloads.empty()) return;
          tessaryn::platform::RunLoop::main().async([payloads = std::move(payloads), pace] {
            pace->idleWait = 1;
            pace->untilNext = 0;
            for (const auto& payload : payloads) {
              tessaryn::TessarynManager::validatePushNotification(payload);
            }
          });
        });
      },
      tessaryn::platform::RunLoop::main());
}

}  // namespace host_app
