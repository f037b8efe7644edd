// A host that enrols the case with the organisation's server and prints a setting the server
// sent. The server is named by TESSARYN_SERVER_URL (and TESSARYN_CA_FILE), as tessaryn-org-sim
// prints them. A phone app hands the framework each push the platform delivers; here the
// simulator's queue of pushes stands in for the platform and is fetched once a second.
// Exits 0 once a setting has arrived, 1 when the SDK cannot start or after 60 seconds.
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string>
#include <string_view>

namespace {

const std::string kPushToken = "enrol-host-push-token";

// GET url with libcurl; the body of a 200 answer, else an empty text.
std::string fetch(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (const auto caFile = tessaryn::WebServiceSettings::caFile()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  long status = 0;
  if (curl_easy_perform(curl) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    body.clear();
  }
  curl_easy_cleanup(curl);
  return body;
}

// Fetches the pushes queued for this app off the main thread, and hands each to the framework
// on the main thread, as a phone app does with every push it receives.
void fetchPushes() {
  const auto server = tessaryn::WebServiceSettings::serverUrl();
  if (!server) return;
  const std::string url = *server + "sim/push/" + tessaryn::percentEncode(kPushToken);
  tessaryn::platform::DispatchQueue::global().async([url] {
    auto pushes = nlohmann::json::parse(fetch(url), nullptr, /*allow_exceptions=*/false);
    if (!pushes.is_array()) return;
    tessaryn::platform::DispatchQueue::main().async([pushes] {
      for (const auto& push : pushes) tessaryn::TessarynManager::validatePushNotification(push);
    });
  });
}

void everySecond(tessaryn::platform::RunLoop& loop) {
  fetchPushes();
  loop.asyncAfter(1, [&loop] { everySecond(loop); });
}

}  // namespace

int main(int argc, char** argv) {
  // --help or --version answers without starting the SDK, one of them at a time, each by its
  // whole name; every other argument is refused by name, all of them in the order given, as
  // every program of the SDK refuses them: "--" too, and what follows it, which is no option.
  bool help = false;
  bool version = false;
  bool afterDashes = false;
  std::string refused;
  int refusedCount = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    afterDashes = afterDashes || argument == "--";
    if (!afterDashes && (argument == "--help" || argument == "--version")) {
      help = help || argument == "--help";
      version = version || argument == "--version";
    } else {
      refused += (refusedCount++ == 0 ? "" : " ") + std::string(argument);
    }
  }
  if (refusedCount > 0) {
    std::cerr << "tessaryn-enrol-host: The following argument" << (refusedCount == 1 ? " was" : "s were")
              << " not expected: " << refused << "\nRun with --help for more information.\n";
    return 2;
  }
  if (help && version) {
    std::cerr << "tessaryn-enrol-host: takes one of --help and --version at a time\n"
                 "Run with --help for more information.\n";
    return 2;
  }
  if (help) {
    std::cout << "Enrols the case with the server TESSARYN_SERVER_URL names and prints a setting\n"
                 "the server sent, within 60 seconds.\n"
                 "Usage: tessaryn-enrol-host [--help | --version]\n";
    return 0;
  }
  if (version) {
    std::cout << "tessaryn-enrol-host " << tessaryn::version() << "\n";
    return 0;
  }
  auto& loop = tessaryn::platform::RunLoop::main();
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  int status = 1;
  center.addObserver(tessaryn::NotificationName::PresentRegistrationView,
                     [](const tessaryn::platform::Notification& n) {
                       if (const auto* code = n.objectAs<nlohmann::json>()) {
                         std::cout << "registration code " << code->value("RegKey", "") << "\n";
                       }
                     });
  center.addObserver(tessaryn::NotificationName::RegistrationStatusChanged,
                     [](const tessaryn::platform::Notification&) {
                       if (tessaryn::TessarynSettings::shared().isVevezIrodRegistered()) {
                         std::cout << "enrolled\n";
                       }
                     });
  center.addObserver(tessaryn::NotificationName::DeviceSettingsUpdated,
                     [&](const tessaryn::platform::Notification& n) {
                       if (const auto* settings = n.objectAs<tessaryn::DeviceSettings>()) {
                         std::cout << "settings: check every "
                                   << settings->settingMapping.mobileDataTransferSetting
                                          .settingCheckTimeInterval()
                                   << " s\n";
                         status = 0;
                         loop.stop();
                       }
                     });
  loop.async([&] {
    // Only the core app enrols the case, and only once it has the app's push token.
    const tessaryn::TessarynConfig config(/*isCoreApp=*/true, "group.com.example.enrol");
    if (const auto error = tessaryn::TessarynManager::build(config, nullptr)) {
      std::cerr << "cannot start: " << error->localizedDescription << "\n";
      loop.stop();
      return;
    }
    tessaryn::TessarynManager::setAPNSToken(kPushToken);
    everySecond(loop);
  });
  loop.asyncAfter(60, [&] { loop.stop(); });
  loop.run();
  return status;
}
