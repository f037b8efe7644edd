// tessaryn-host: a small host application, doing what an app developer does first with the
// framework: build it with a configuration, run the main loop, and print each public
// notification and what it tells about the case as it arrives: its identity, its battery, its
// boards, sensors and peripherals. With --json it prints one JSON object per line, for
// scripts. With --appliance-demo it also drives the enterprise-appliance board once the case is
// connected (a colour and a flash pattern on LED 0, action LED 0 lit) and prints every button
// press. With --observe it prints the readings the case's sensors stream. With --server (and
// --ca-file) it enrols the case with the organisation's server once --push-token has handed
// over a push token, and prints the registration code, the enrolment and each settings
// update. With --ui PORT it serves the framework's screens (the core app's window) to a
// browser on 127.0.0.1:PORT (0: a free port).
// With --location it prints the position once a second and the distance the framework
// has stored for the connected case (gpsd is the source, or, with --location-track, a
// recorded NMEA track played one fix a second). The framework's own log lines go to
// standard error.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/cli_checks/cli_checks.h"

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/location/scripted_location_source.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/model/battery_info.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/location/location_update_notification_handler.h"
#include "tessaryn/location/stored_distance.h"
#include "tessaryn/version.h"
#include "tessaryn/webservice/web_service_url.h"
#include "server_events.h"
#ifdef TESSARYN_HOST_UI
#include "tools/ui_display/ui_display.h"
#endif

namespace {

using json = nlohmann::ordered_json;

// The framework would refuse a server it cannot reach at start-up; refusing it here names the
// flag, as every other bad value is.
tool_cli::Validator serverUrlCheck() {
  // The check borrows the framework's own rule: it sets the text as the server, asks whether that
  // poses a problem, then clears the setting. It therefore belongs in command-line parsing alone,
  // since it wipes whatever server was set before it. An empty result string means the value is
  // accepted; any other text is the reason it is refused.
  return tool_cli::Validator(
      [](std::string& text) -> std::string {
        // An empty value is no server to the framework: here it is a mistake, not a choice.
        tessaryn::WebServiceSettings::setServerUrl(text);
        const bool usable = !text.empty() && !tessaryn::WebServiceSettings::serverUrlProblem();
        // Cleared on both outcomes, so a probed address never stays behind as the configured one.
        // The accepted value is set again by main() once parsing is over.
        tessaryn::WebServiceSettings::setServerUrl(std::nullopt);
        if (usable) return {};
        return "must be an https URL with a host, e.g. https://127.0.0.1:8443/tessaryn-web-sensor/ "
               "(plain http only to a loopback host)";
      },
      "URL");
}

// Filled once by parse() and read as a constant afterwards. The optional members tell "flag not
// given" apart from any value a user may type: port 0, for instance, is a real request for a free
// port, so no number could stand for "no display".
struct Options {
  bool isCoreApp = false;
  std::string appGroup = "group.com.example.tessaryn";
  std::optional<std::string> bundleIdentifier;
  std::optional<double> seconds;
  bool json = false;
  bool applianceDemo = false;
  bool cardReaderDemo = false;
  bool scans = false;
  bool mqtt = false;
  bool observeAcceleration = false;
  bool observeIMU = false;
  bool observeEnvironment = false;
  // One interval serves all the observed sensors. 0 is accepted on the command line, unlike for
  // seconds, which has to be above 0.
  double observeInterval = 1.0;
  std::optional<std::string> server;
  std::optional<std::string> caFile;
  std::optional<std::string> pushToken;
  std::optional<std::string> identifierForVendor;
  std::optional<int> uiPort;
  bool location = false;
  std::optional<std::string> locationTrack;
};

// Prints events as text or as JSON lines, each with the seconds since start.
class Printer {
 public:
  // Times count from the construction of the printer, not from process start, so parsing and the
  // loading of a track are not included. The steady clock keeps the times from jumping when the
  // system clock is set.
  explicit Printer(bool asJson) : json_(asJson), start_(std::chrono::steady_clock::now()) {}

  // Each call carries the event twice, once as prose and once as fields, and only the form chosen
  // at start-up is printed. Anything a reader needs in both modes therefore has to be put into
  // both arguments. Callers that pass no fields still give a valid JSON line with the name and the
  // time.
  void event(const std::string& name, const std::string& text, json fields = json::object()) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (json_) {
      // Rounded to whole milliseconds: 1.23456 s becomes 1234.56, then 1235, and is written as
      // 1.235.
      json line = {{"event", name}, {"time", std::round(elapsed * 1000) / 1000}};
      // The fields are merged into the top level of the line, beside "event" and "time". A field
      // with one of those two names would replace the header's value, so callers must not use them
      // as keys.
      line.update(fields);
      // std::endl flushes, so a script reading through a pipe gets each event when it happens and
      // not when a buffer fills.
      std::cout << line.dump() << std::endl;
    } else {
      // The fixed format and the precision stay set on std::cout after the call. That does no harm
      // to the text, which arrives as a finished string, so only the elapsed time is formatted by
      // them: 1.23456 is shown as 1.23.
      std::cout << "[" << std::fixed;
      std::cout.precision(2);
      std::cout << elapsed << " s] " << text << std::endl;
    }
  }

 private:
  const bool json_;
  const std::chrono::steady_clock::time_point start_;
};

json accessoryFields(const tessaryn::platform::EAAccessory& accessory) {
  // Attaching and detaching share this record, so a script can match the two by connectionID or
  // serialNumber. The connection ID is left out of the text form.
  return {{"name", accessory.name},
          {"manufacturer", accessory.manufacturer},
          {"modelNumber", accessory.modelNumber},
          {"serialNumber", accessory.serialNumber},
          {"firmwareRevision", accessory.firmwareRevision},
          {"connectionID", accessory.connectionID}};
}

std::string accessoryText(const tessaryn::platform::EAAccessory& accessory) {
  return accessory.name + " by " + accessory.manufacturer + " (model " + accessory.modelNumber +
         ", serial " + accessory.serialNumber + ", firmware " + accessory.firmwareRevision + ")";
}

json batteryFields(const tessaryn::BatteryInfo& battery) {
  // Codes whose meaning the case firmware alone defines are given as the numbers hosts see;
  // the rest as plain truths.
  return {{"percentage", battery.percentage()},
          {"chargerStatus", tessaryn::rawValue(battery.chargerStatus())},
          {"caseCharging", battery.caseChargingStatus() == tessaryn::CaseChargingStatus::charging},
          {"phoneCharging",
           battery.deviceChargingStatus() == tessaryn::DeviceChargingStatus::charging}};
}

// Shorter than the JSON record: it gives the level and the phone's charging only, as in "87 %,
// phone charging". Every device charging state other than "charging" reads as "not charging".
std::string batteryText(const tessaryn::BatteryInfo& battery) {
  return std::to_string(battery.percentage()) + " %, phone " +
         std::string(battery.deviceChargingStatus() == tessaryn::DeviceChargingStatus::charging
                         ? "charging"
                         : "not charging");
}

// The boards, sensors and peripherals of the connected case, as far as they are known.
void printHardware(Printer& printer, const tessaryn::VevezIrodDetails& details) {
  // Three events come out of one call, in the order boards, sensors, peripherals. For each, the
  // text and the JSON are built side by side from the same details, so a new item has to be added
  // to both.
  const auto& main = details.mainBoard();
  std::string text = "boards: main " + std::to_string(main.partNumber()) + " rev " +
                     std::to_string(main.revision()) + " (serial " + main.serialNumber() + ")";
  json boards = {{"mainBoard",
                  {{"serialNumber", main.serialNumber()},
                   {"partNumber", main.partNumber()},
                   {"revision", main.revision()}}},
                 {"bootloaderFirmwareVersion", details.bootloaderFirmwareVersion()}};
  // The connector board, the SD card and the battery pack are optional. One that is not known adds
  // nothing to the text and no key to the JSON, so a script has to test for the key and will not
  // find a null there.
  if (const auto pcb = details.pcbBoard()) {
    text +=
        ", connector " + std::to_string(pcb->partNumber) + " rev " + std::to_string(pcb->revision);
    boards["connectorBoard"] = {{"partNumber", pcb->partNumber}, {"revision", pcb->revision}};
  }
  if (const auto sd = details.sdCard()) {
    text += ", SD card " + std::to_string(sd->partNumber) + " (" + sd->barcodeNumber + ")";
    boards["sdCard"] = {{"partNumber", sd->partNumber}, {"barcodeNumber", sd->barcodeNumber}};
  }
  if (const auto pack = details.battery()) {
    text += ", battery pack " + std::to_string(pack->partNumber) + " rev " +
            std::to_string(pack->revision) + " (" + pack->barcodeNumber + ")";
    boards["batteryPack"] = {{"partNumber", pack->partNumber},
                             {"revision", pack->revision},
                             {"barcodeNumber", pack->barcodeNumber}};
  }
  // Only the text skips an empty bootloader version; the JSON above always has the key, with an
  // empty string in that case.
  if (!details.bootloaderFirmwareVersion().empty()) {
    text += ", bootloader " + details.bootloaderFirmwareVersion();
  }
  printer.event("boards", text, {{"boards", boards}});

  // Started as an explicit array, so a case with no sensors prints [] and not null.
  json sensors = json::array();
  std::string names;
  for (const auto& sensor : details.connectedSensors()) {
    sensors.push_back({{"name", sensor.name()},
                       {"sensorId", tessaryn::caseName(sensor.sensorId())},
                       {"functionalState", tessaryn::rawValue(sensor.state())},
                       {"status", tessaryn::rawValue(sensor.status())}});
    // The separator is chosen before the name is appended, so the first name gets none: "A", then
    // "A, B".
    names += (names.empty() ? "" : ", ") + std::string(sensor.name());
  }
  printer.event("sensors", "sensors: " + (names.empty() ? std::string("none") : names),
                {{"sensors", sensors}});

  json peripherals = json::array();
  // The string is shared with the sensor list above. Without the clear, the peripherals line would
  // begin with the sensors' names.
  names.clear();
  for (const auto& peripheral : details.connectedPeripherals()) {
    const auto endCap = peripheral.connectedToEndcapNumber();
    peripherals.push_back({{"name", peripheral.name()},
                           {"partNumber", peripheral.partNumber()},
                           {"revision", peripheral.revision()},
                           {"endCap", tessaryn::caseName(endCap)},
                           {"powerState", tessaryn::caseName(peripheral.powerState())}});
    // The end cap is named in the text only when there is one, by its enum number. The JSON always
    // carries "endCap", with the case name for none included.
    names += (names.empty() ? "" : ", ") + std::string(peripheral.name()) +
             (endCap == tessaryn::EndCapNumber::none
                  ? std::string()
                  : " on end cap " + std::to_string(static_cast<int>(endCap)));
  }
  printer.event("peripherals", "peripherals: " + (names.empty() ? std::string("none") : names),
                {{"peripherals", peripherals}});
}

// An absent error means the step succeeded, hence "done". The appliance steps can append the
// result to their text without telling success from failure first.
std::string errorText(const std::optional<tessaryn::platform::NSError>& error) {
  return error ? error->localizedDescription : "done";
}

// The enterprise-appliance board, as a host drives it: each step prints what the case answered.
void runApplianceDemo(Printer& printer,
                      const std::shared_ptr<tessaryn::EnterpriseApplianceAPI>& appliance) {
  const tessaryn::platform::UIColor teal(0.0, 0.5, 0.5);
  // The two read-back requests are made inside this completion, so they ask for the LED's state
  // after the case has answered the command that sets it. Asked outside, they could report the
  // state from before. The lambda holds the shared appliance pointer, which keeps the object alive
  // until the answer comes.
  appliance->powerOnLed(
      tessaryn::LedNumber::led0, teal, 200, tessaryn::Pattern::BLINK_FAST(),
      [&printer, appliance](std::optional<tessaryn::platform::NSError> error) {
        printer.event("appliance", "LED 0 on, teal at brightness 200, fast blink: " +
                                       errorText(error),
                      {{"step", "powerOnLed"}, {"error", error ? error->code : 0}});
        // A failed command ends this branch here: with the LED not set, reading its duty cycles
        // and flash pattern back would tell nothing about the demo.
        if (error) return;
        appliance->getGPIOPWM([&printer](std::optional<tessaryn::GetGPIOPWMInfo> info,
                                         std::optional<tessaryn::platform::NSError> error) {
          if (!info) {
            printer.event("appliance", "PWM duty cycles unknown: " + errorText(error));
            return;
          }
          // Channels 0, 1 and 2 are reported as the red, green and blue of LED 0, in the same
          // order in the text and in the JSON array.
          printer.event("appliance",
                        "LED 0 duty cycles red " + std::to_string(info->dutyCycle(0)) +
                            ", green " + std::to_string(info->dutyCycle(1)) + ", blue " +
                            std::to_string(info->dutyCycle(2)),
                        {{"step", "getGPIOPWM"},
                         {"dutyCycles", {info->dutyCycle(0), info->dutyCycle(1),
                                         info->dutyCycle(2)}}});
        });
        appliance->getGPIOFlashPattern(
            0, [&printer](std::optional<tessaryn::GetGPIOFlashPatternInfo> info,
                          std::optional<tessaryn::platform::NSError> error) {
              if (!info) {
                printer.event("appliance", "flash pattern unknown: " + errorText(error));
                return;
              }
              printer.event("appliance", info->description(),
                            {{"step", "getGPIOFlashPattern"},
                             {"longFlashOnTime", info->longFlashOnTime},
                             {"shortFlashOnTime", info->shortFlashOnTime}});
            });
      });
  // Sent at once, without waiting for LED 0 and whether or not that step succeeds. Its line may
  // therefore appear before, between or after the lines of the other steps; the "step" field tells
  // them apart.
  appliance->setActionButtonLedOn(
      tessaryn::ActionLedNumber::actionLed0, [&printer](std::optional<tessaryn::platform::NSError> error) {
        printer.event("appliance", "action LED 0 on: " + errorText(error),
                      {{"step", "setActionButtonLedOn"}, {"error", error ? error->code : 0}});
      });
}
// A stand-in for a card reader maker's library: it sends one request through the bridge and
// prints how long the reader's reply is (never its bytes).
class DemoCardReader : public tessaryn::MPOSCardReaderHandler {
 public:
  explicit DemoCardReader(Printer& printer) : printer_(printer) {}

  // Only a weak reference is kept, so this reader does not prolong the life of the bridge. Until a
  // bridge has been assigned, the pointer is empty and sendRequest() does nothing.
  void assignBypassDelegate(std::weak_ptr<tessaryn::MPOSBypassManager> bridge) override {
    bridge_ = std::move(bridge);
  }
  void processBypassResponse(tessaryn::Bytes response) override {
    printer_.event("cardReaderReply",
                   "card reader replied: " + std::to_string(response.size()) + " bytes",
                   {{"length", response.size()}});
  }
  void sendRequest() {
    // A made-up poll command; the simulated reader answers any request.
    const tessaryn::Bytes request{0x56, 0x69, 0x56, 0x4F, 0x74, 0x65, 0x63, 0x68,
                                  0x32, 0x00, 0x18, 0x01, 0x00, 0x00, 0xB3, 0xCD};
    // Locking keeps the bridge alive for the length of the call. When there is no bridge, nothing
    // is sent and no request line is printed, so a printed request is one that was handed over.
    if (auto bridge = bridge_.lock()) {
      // Printed before the data is passed on, so the request line comes ahead of the reply line
      // even if the reply arrives during bypassData().
      printer_.event("cardReaderRequest",
                     "card reader request: " + std::to_string(request.size()) + " bytes",
                     {{"length", request.size()}});
      bridge->bypassData(request);
    }
  }

 private:
  // Refers to the printer that main() owns, which has to outlive each call made to this reader.
  Printer& printer_;
  std::weak_ptr<tessaryn::MPOSBypassManager> bridge_;
};

// A reading as JSON: four decimals are more than any of the case's sensors resolves.
double rounded(float value) {
  // Widened to double first, because a float printed as a double shows its binary remainder: 0.1f
  // would come out as 0.10000000149. With the rounding, 0.123456 becomes 1234.56, then 1235, and
  // is written as 0.1235.
  return std::round(static_cast<double>(value) * 1e4) / 1e4;
}

json axes(float x, float y, float z) {
  return {{"x", rounded(x)}, {"y", rounded(y)}, {"z", rounded(z)}};
}

std::string number(float value) {
  char text[32];
  // Three decimals for the text form, where the JSON has four: 0.98765 reads as 0.988. The size
  // argument bounds the write to the buffer and leaves the text terminated.
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(value));
  return text;
}

// The sensors' live readings, each on the main queue at most once per interval.
void observeSensors(Printer& printer, const Options& options) {
  // Each sensor is registered under the host's name, and main() takes the registrations back under
  // that same name once the loop has ended, so the two must be kept alike. The callbacks capture
  // the printer alone; the options are read only while registering.
  if (options.observeAcceleration) {
    tessaryn::AccelerometerReport::registerForNotification(
        "tessaryn-host", options.observeInterval, [&printer](const tessaryn::Acceleration& a) {
          json fields = axes(a.xPosition(), a.yPosition(), a.zPosition());
          // Added to the object that already holds x, y and z, so the total stands beside the axes
          // and not in a level of its own.
          fields["total"] = rounded(a.totalAcceleration());
          printer.event("acceleration",
                        "acceleration: x " + number(a.xPosition()) + " y " + number(a.yPosition()) +
                            " z " + number(a.zPosition()) + " g, total " +
                            number(a.totalAcceleration()),
                        fields);
        });
  }
  // This reading has three vectors, so each gets an object of its own in the JSON. Acceleration
  // and angular velocity carry a total as well, while the direction has only its axes. The text
  // gives the two totals and leaves their axes out.
  if (options.observeIMU) {
    tessaryn::IMUReport::registerForNotification(
        "tessaryn-host", options.observeInterval, [&printer](const tessaryn::IMU& imu) {
          const auto& a = imu.acceleration();
          const auto& w = imu.angularVelocity();
          const auto& d = imu.direction();
          json acceleration = axes(a.xPosition(), a.yPosition(), a.zPosition());
          acceleration["total"] = rounded(a.totalAcceleration());
          json angularVelocity = axes(w.x(), w.y(), w.z());
          angularVelocity["total"] = rounded(w.total());
          printer.event("imu",
                        "inertial unit: acceleration " + number(a.totalAcceleration()) +
                            " g, angular velocity " + number(w.total()) + " deg/s, direction " +
                            number(d.x()) + " " + number(d.y()) + " " + number(d.z()),
                        {{"acceleration", acceleration},
                         {"angularVelocity", angularVelocity},
                         {"direction", axes(d.x(), d.y(), d.z())}});
        });
  }
  if (options.observeEnvironment) {
    tessaryn::EnvironmentReport::registerForNotification(
        "tessaryn-host", options.observeInterval, [&printer](const tessaryn::Environment& e) {
          printer.event("environment",
                        "environment: " + number(e.temperature()) + " C, humidity " +
                            number(e.humidity()) + " %, pressure " +
                            number(e.barometricPressure()) + " bar, heat index " +
                            number(e.heatIndex()) + " C",
                        {{"temperature", rounded(e.temperature())},
                         {"humidity", rounded(e.humidity())},
                         {"pressure", rounded(e.barometricPressure())},
                         {"heatIndex", rounded(e.heatIndex())}});
        });
  }
}

// The host device as the framework may ask about it.
struct HostDevice : tessaryn::PeripheralDetailDataSource {
  std::string getSerialNumber() override { return "HOST-0001"; }
  std::string getFirmwareVersion() override { return "1.0"; }
};

// The command line; exits with 0 after --help or --version, with 2 (and the reason) on a bad
// flag or value.
Options parse(int argc, char** argv) {
  // The initial values in Options are the defaults: a flag that is not given leaves its member
  // untouched. capture_default_str() copies such a value into the help text, so a default changed
  // in the struct shows up there too.
  Options options;
  tool_cli::App app{"A small host application of the Tessaryn SDK: builds the framework, runs the main "
               "loop and prints what the framework tells its host.",
               "tessaryn-host"};
  app.set_version_flag("--version", "tessaryn-host " + std::string(tessaryn::version()),
                       "print the SDK's version and exit");
  app.add_flag("--core-app", options.isCoreApp,
               "act as the maker's core app (default: another app of the group)");
  app.add_option("--app-group", options.appGroup, "the app-group identifier")->capture_default_str();
  app.add_option("--bundle-id", options.bundleIdentifier,
                 "this app's bundle identifier (default tessaryn-host)");
  app.add_option("--seconds", options.seconds, "stop after N seconds (default: run until interrupted)")
      ->check(tool_cli::numberAbove0());
  app.add_flag("--json", options.json, "print one JSON object per line");
  app.add_flag("--appliance-demo", options.applianceDemo,
               "light LED 0 with a colour and a flash pattern once the case is connected, and print "
               "the button presses");
  app.add_flag("--card-reader-demo", options.cardReaderDemo,
               "once the case is there, send the card reader a request and print the length of its reply");
  app.add_flag("--scans", options.scans,
               "print each barcode the case's scanner reads and each user-defined shock event");
  app.add_flag("--mqtt", options.mqtt,
               "print the framework's broker connection as it comes and goes, and log each message "
               "it publishes (topic and size; the payload, which carries the access token, never)");
  // The names are gathered here and turned into the three observe flags after parsing. Names
  // outside the list are refused by the check, so the later loop needs no branch for them, and a
  // name given twice merely sets its flag twice.
  std::vector<std::string> observed;
  app.add_option("--observe", observed,
                 "print the readings of the sensors named (acceleration, imu, environment; separated "
                 "by commas)")
      ->delimiter(',')
      ->check(tool_cli::isMember({"acceleration", "imu", "environment"}));
  app.add_option("--interval", options.observeInterval,
                 "at most one reading per sensor every N seconds")
      ->check(tool_cli::numberFrom0())
      ->capture_default_str();
  // The check changes the framework's server setting while it runs and leaves it cleared, so
  // main() has to apply this option after parse() has returned.
  app.add_option("--server", options.server, "the organisation's server (default: TESSARYN_SERVER_URL)")
      ->check(serverUrlCheck());
  app.add_option("--ca-file", options.caFile,
                 "the CA that vouches for the server (default: TESSARYN_CA_FILE)");
  // The flag may be left out, but an empty value is refused. This keeps "no token" and "token
  // given" apart later, where only the presence of the option is tested.
  app.add_option("--push-token", options.pushToken,
                 "this app's push token; the enrolment sends nothing without one")
      ->check(tool_cli::Validator(
          [](std::string& value) { return value.empty() ? std::string("needs a text") : std::string(); },
          ""));
  app.add_option("--identifier-for-vendor", options.identifierForVendor,
                 "the phone's identifier the server knows it by (default: one made on first use "
                 "and kept in the app group)");
  // 0 passes the range check on purpose, and the member then holds 0 and is not empty. Code that
  // uses it must ask whether there is a value, not whether the value is non-zero.
  app.add_option("--ui", options.uiPort,
                 "show the framework's screens in a browser at 127.0.0.1:PORT (0: a free port; the "
                 "screens exist in the core app)")
      ->check(tool_cli::wholeNumber(0, 65535));
  app.add_flag("--location", options.location,
               "print the position once a second and the distance travelled");
  app.add_option("--location-track", options.locationTrack,
                 "take positions from an NMEA track, one fix a second, instead of gpsd (implies "
                 "--location)")
      ->check(tool_cli::existingFile());
  try {
    app.parse(argc, argv);
  } catch (const tool_cli::ParseError& error) {
    // Help and version requests also leave the parser as exceptions, with an exit code of 0.
    // exit() prints what belongs to the case, and every other code is folded into 2, the code
    // main() also uses for values it refuses itself.
    const int code = app.exit(error);
    std::exit(code == 0 ? 0 : 2);
  }
  for (const auto& name : observed) {
    if (name == "acceleration") options.observeAcceleration = true;
    if (name == "imu") options.observeIMU = true;
    if (name == "environment") options.observeEnvironment = true;
  }
  // Settled here so that main() can decide on the position output by looking at one flag. The
  // track only chooses where the positions come from.
  if (options.locationTrack) options.location = true;
  return options;
}

}  // namespace

// Ends the main loop at SIGINT or SIGTERM. Both are blocked in every thread (from the top of
// main(), before the framework starts any) and taken by one thread of the host's own. Every
// signal stops the loop again: the first one lets the uploads under way finish for a bounded
// while, a second one ends that wait at once.
class StopOnSignals {
 public:
  // A new thread inherits the signal mask of the one that creates it. Blocking here, before the
  // waiter and before any framework thread exists, therefore covers them all. A thread left with
  // these signals unblocked could take one with its default action, which ends the process without
  // the clean-up after the main loop.
  StopOnSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this] {
      while (true) {
        int signal = 0;
        // Takes one pending signal from the set and sleeps while there is none. Which of the two
        // arrived does not matter, as both ask for the same stop.
        sigwait(&signals_, &signal);
        // Tested after waking, since the destructor wakes this thread with a signal of its own.
        // That one means "leave" and must not stop the loop.
        if (done_) return;
        tessaryn::platform::RunLoop::main().stop();
      }
    });
  }
  ~StopOnSignals() {
    // Set before the signal is sent. In the other order the waiter could wake, still read false,
    // stop the loop and go back to waiting, and the join below would never return.
    done_ = true;
    // Sent to the waiter alone and not to the process. As the signal is blocked there, it stays
    // pending until sigwait() takes it, so the wake-up is not lost even if the thread is not
    // waiting at this moment.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  // The waiter's lambda holds a pointer to this object, so a copy would have no working thread of
  // its own to wake and join.
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  sigset_t signals_{};
  // Written by the thread that destroys the object and read by the waiter, hence atomic.
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

int main(int argc, char** argv) {
  // Comes before the signal thread because parse() may call std::exit(), which does not run the
  // destructors of main()'s locals. At this point there is no thread yet that would need joining.
  const Options options = parse(argc, argv);
  // As one of the first locals it is destroyed among the last, so the signals stay blocked and
  // handled while the objects declared below are torn down. The early returns further down pass
  // through its destructor too and join the waiter.
  const StopOnSignals stopOnSignals;
  if (options.bundleIdentifier &&
      !tessaryn::platform::Bundle::main().setBundleIdentifier(*options.bundleIdentifier)) {
    std::cerr << "tessaryn-host: unusable bundle identifier " << *options.bundleIdentifier << "\n";
    return 2;
  }
  // An app's bundle carries its version; this host states its own before the screens read it.
  tessaryn::platform::Bundle::main().setInfoValue(tessaryn::platform::kBundleShortVersionStringKey,
                                                  TESSARYN_HOST_VERSION);
  // Standard output carries the host's own lines alone: the framework's log goes to standard
  // error unless a host sets its own sink (tessaryn::setLogWriter).

  if (options.identifierForVendor) {
    // This setting, the server and the CA file are all applied before the framework is built on
    // the main loop. A flag that was not given makes no call, which leaves the framework's own
    // default in force.
    tessaryn::platform::Device::current().setIdentifierForVendor(*options.identifierForVendor);
  }
  if (options.server) tessaryn::WebServiceSettings::setServerUrl(*options.server);
  if (options.caFile) tessaryn::WebServiceSettings::setCaFile(*options.caFile);
  // A recorded track in place of gpsd: installed before the framework creates its location
  // manager, and played from the start.
  std::shared_ptr<tessaryn::platform::ScriptedLocationSource> trackSource;
  if (options.locationTrack) {
    std::ifstream in(*options.locationTrack);
    std::stringstream text;
    text << in.rdbuf();
    auto track = tessaryn::platform::parseNMEATrack(text.str());
    // A file that could not be opened leaves the stream in a failed state, and a readable one
    // without a usable fix gives an empty track. Both end the host here, before anything of the
    // framework has been built.
    if (!in || track.empty()) {
      std::cerr << "tessaryn-host: no fixes in " << *options.locationTrack << "\n";
      return 2;
    }
    trackSource = tessaryn::platform::ScriptedLocationSource::create();
    // The factory's lambda shares ownership of the source and hands out the same one on each call,
    // so whoever asks gets the track that is being played.
    tessaryn::platform::setLocationSourceFactory([trackSource] { return trackSource; });
    trackSource->play(std::move(track), 1.0);
  }

  // Nearly all the callbacks below hold this object by reference. It is declared ahead of them and
  // lives until main() returns, past the end of the loop.
  Printer printer(options.json);
  auto& loop = tessaryn::platform::RunLoop::main();
  host_app::watchServerEvents([&printer](const std::string& name, const std::string& text,
                                         json fields) { printer.event(name, text, std::move(fields)); });
  // Stays null unless the framework has been built and a push token was given. It is declared out
  // here because the start-up block that sets it ends long before the timer does.
  std::shared_ptr<tessaryn::platform::Timer> pushPoll;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  // This report object and the appliance object below are kept for the whole run, since the
  // connection observer uses them again at each new connection.
  const auto caseReport = std::make_shared<tessaryn::VevezIrodReport>();
  const auto appliance = tessaryn::EnterpriseApplianceAPI::create();
  if (options.applianceDemo) {
    tessaryn::EnterpriseApplianceAPI::registerForActionButtonNotification(
        "tessaryn-host", [&](const std::vector<tessaryn::ActionButtonResult>& results) {
          json buttons = json::array();
          std::string text = "action buttons:";
          for (const auto& result : results) {
            buttons.push_back({{"button", tessaryn::caseName(result.buttonNumber())},
                               {"pressed", result.isButtonPressed()}});
            text += ' ';
            text += result.description();
          }
          printer.event("actionButtons", text, {{"buttons", buttons}});
        });
    tessaryn::EnterpriseApplianceAPI::registerForEAButtonNotification(
        "tessaryn-host", [&](const std::vector<tessaryn::EActionButtonResult>& results) {
          json buttons = json::array();
          std::string text = "EA buttons:";
          for (const auto& result : results) {
            buttons.push_back({{"button", tessaryn::caseName(result.buttonNumber())},
                               {"pressed", result.isButtonPressed()}});
            text += ' ';
            text += result.description();
          }
          printer.event("eaButtons", text, {{"buttons", buttons}});
        });
  }

  // The public notifications, as a host observes them.
  center.addObserver(
      tessaryn::NotificationName::AccessoryConnected, [&](const tessaryn::platform::Notification&) {
        const auto details = tessaryn::TessarynManager::connectedVevezIrod();
        // The connection is reported even when no details can be had, but then without the "case"
        // object, and neither the appliance demo nor the battery request is started.
        if (!details) {
          printer.event("accessoryConnected", "case connected");
          return;
        }
        printer.event("accessoryConnected",
                      "case connected: " + std::string(details->modelName()) + ", serial " +
                          details->serialNumber() + ", firmware " + details->firmwareVersion() +
                          ", battery " + details->batteryStatus(),
                      {{"case",
                        {{"serialNumber", details->serialNumber()},
                         {"modelName", details->modelName()},
                         {"modelNumber", details->modelNumber()},
                         {"firmwareVersion", details->firmwareVersion()},
                         {"batteryStatus", details->batteryStatus()}}}});
        // Runs at each connection, not only the first, so the demo repeats when the case is taken
        // off and put back.
        if (options.applianceDemo) runApplianceDemo(printer, appliance);
        // The whole battery record, as a host asks for it.
        caseReport->getVevezIrodBatteryDetails([&](std::optional<tessaryn::BatteryInfo> battery,
                                                   std::optional<tessaryn::platform::NSError> error) {
          // Judged by the battery record and not by the error: with neither of them present the
          // text falls back to "no answer". Failures use the same event name without a "battery"
          // object, which is how a script can tell them apart.
          if (!battery) {
            printer.event("battery", "battery unknown: " +
                                         (error ? error->localizedDescription : "no answer"));
            return;
          }
          printer.event("battery", "case battery: " + batteryText(*battery),
                        {{"battery", batteryFields(*battery)}});
        });
      });
  center.addObserver(tessaryn::NotificationName::StoreUnavailable,
                     [&](const tessaryn::platform::Notification& n) {
                       // The event is printed even if the notification carries no such error
                       // object; the reason then reads "unknown".
                       const auto* error = n.objectAs<tessaryn::platform::NSError>();
                       const std::string text = error ? error->localizedDescription : "unknown";
                       printer.event("storeUnavailable", "the store cannot be written: " + text,
                                     {{"error", text}});
                     });
  center.addObserver(tessaryn::NotificationName::UnsavedRowsDropped,
                     [&](const tessaryn::platform::Notification& n) {
                       const auto* count = n.objectAs<std::int64_t>();
                       // Without a count in the notification the line is still printed, with 0.
                       const auto dropped = count ? *count : 0;
                       printer.event("rowsDropped",
                                     std::to_string(dropped) +
                                         " scans and shock events dropped without being stored",
                                     {{"count", dropped}});
                     });
  center.addObserver(tessaryn::NotificationName::AccessoryDisconnected,
                     [&](const tessaryn::platform::Notification&) {
                       printer.event("accessoryDisconnected", "case disconnected");
                     });
  // Posted on the thread that read the sensors; the host moves to its main loop, where the
  // board answers have landed by then.
  center.addObserver(
      tessaryn::NotificationName::UpdatePeripheralList, [&](const tessaryn::platform::Notification&) {
        loop.async([&] {
          // Asked for inside the queued block and not when the notification arrives. If the case
          // has gone in the meantime, the line shows a count of 0 and the hardware lines are left
          // out.
          const auto details = tessaryn::TessarynManager::connectedVevezIrod();
          const auto count = details ? details->connectedPeripherals().size() : 0;
          printer.event("updatePeripheralList", "peripheral list updated: " + std::to_string(count),
                        {{"peripherals", count}});
          if (details) printHardware(printer, *details);
        });
      });
  // The card reader's USB connection, as the case reports it.
  center.addObserver(
      tessaryn::NotificationName::MPOSDeviceConnectionEvent,
      [&](const tessaryn::platform::Notification& notification) {
        const auto* details = notification.objectAs<tessaryn::MPOSDeviceConnectionDetails>();
        if (!details) return;
        // The status and the back cap are copied out before the work is queued. The pointer
        // belongs to the notification, which may no longer exist when the main loop gets to the
        // block.
        const bool connected =
            details->connectionStatus() == tessaryn::MPOSDeviceConnection::connected;
        loop.async([&printer, connected, backCap = details->connectedToBackCap()] {
          printer.event("cardReaderConnection",
                        std::string("card reader ") + (connected ? "connected" : "disconnected") +
                            " on back cap " + std::to_string(backCap),
                        {{"connected", connected}, {"backCap", backCap}});
        });
      });
  // Scans as they arrive, on the main queue.
  if (options.scans) {
    // The one flag switches on two registrations, scans and shock events, which print under
    // separate event names.
    tessaryn::BarcodeScanReport::registerForBarcodeScanNotification(
        "tessaryn-host", [&](const tessaryn::Barcode& barcode) {
          const std::string type(tessaryn::caseName(barcode.barcodeType()));
          const std::string mode(tessaryn::caseName(barcode.scanMode()));
          printer.event(
              "scan", "scan: " + barcode.barcode() + " (" + type + ", " + mode + ")",
              {{"barcode", barcode.barcode()}, {"barcodeType", type}, {"scanMode", mode}});
        });
    tessaryn::ShockEventReport::registerForNotification(
        "tessaryn-host", [&](const tessaryn::ShockEvent& event) {
          printer.event("shockEvent",
                        "shock event: fall time " + std::to_string(event.fallTime()) + " s, " +
                            std::to_string(event.shocks.size()) + " samples",
                        {{"fallTime", event.fallTime()}, {"samples", event.shocks.size()}});
        });
  }
  // The broker connection, which the framework makes after each case connection once the
  // organisation has handed out the broker's address and the client certificate.
  if (options.mqtt) {
    // Combined with the categories already switched on, so the flag adds log output and takes none
    // away.
    tessaryn::setPrintCategory(tessaryn::printCategory.load() | tessaryn::PrintCategory::CRR |
                               tessaryn::PrintCategory::PublicRelease);
    center.addObserver(tessaryn::NotificationName::MQTTConnected,
                       [&](const tessaryn::platform::Notification&) {
                         // Printing is moved to the main loop, so this line takes its turn with
                         // the other events queued there.
                         loop.async([&] {
                           printer.event("mqtt", "MQTT broker connected", {{"connected", true}});
                         });
                       });
    center.addObserver(tessaryn::NotificationName::MQTTDisconnected,
                       [&](const tessaryn::platform::Notification&) {
                         loop.async([&] {
                           printer.event("mqtt", "MQTT broker disconnected", {{"connected", false}});
                         });
                       });
  }
  observeSensors(printer, options);
  std::shared_ptr<DemoCardReader> demoReader;
  if (options.cardReaderDemo) {
    // Created here but connected to the framework only after a successful build, in the start-up
    // block. The observer captures the pointer by reference and queues the request, so it is sent
    // from the main loop and not from within the notification.
    demoReader = std::make_shared<DemoCardReader>(printer);
    center.addObserver(
        tessaryn::NotificationName::AccessoryConnected,
        [&](const tessaryn::platform::Notification&) { loop.async([&] { demoReader->sendRequest(); }); });
  }
  // The battery status the case sends by itself.
  tessaryn::VevezIrodReport::registerForBatteryStatusNotification(
      "tessaryn-host", [&](const tessaryn::BatteryInfo& battery) {
        // Named "batteryStatus" to set it apart from "battery", the answer to the host's own
        // request after a connection. The record inside has the same form in both.
        printer.event("batteryStatus", "case battery now: " + batteryText(battery),
                      {{"battery", batteryFields(battery)}});
      });
  // Accessories coming and going, as the platform reports them.
  center.addObserver(
      tessaryn::platform::EAAccessoryDidConnectNotification, [&](const tessaryn::platform::Notification& notification) {
        if (!notification.userInfo) return;
        const auto entry = notification.userInfo->find(tessaryn::platform::EAAccessoryKey);
        if (entry == notification.userInfo->end()) return;
        // The pointer form of any_cast gives null for another type where the value form would
        // throw. An entry that does not hold an accessory is thus passed over, like a notification
        // without user info or without this key.
        if (const auto* a = std::any_cast<tessaryn::platform::EAAccessory>(&entry->second)) {
          printer.event("accessoryAttached", "accessory attached: " + accessoryText(*a),
                        {{"accessory", accessoryFields(*a)}});
        }
      });
  center.addObserver(tessaryn::platform::EAAccessoryDidDisconnectNotification,
                     [&](const tessaryn::platform::Notification& notification) {
                       // The same three steps as for attaching: the user info, the key and the
                       // stored type each have to be there, or nothing is printed.
                       if (!notification.userInfo) return;
                       const auto entry = notification.userInfo->find(tessaryn::platform::EAAccessoryKey);
                       if (entry == notification.userInfo->end()) return;
                       if (const auto* a = std::any_cast<tessaryn::platform::EAAccessory>(&entry->second)) {
                         printer.event("accessoryDetached",
                                       "accessory detached: " + accessoryText(*a),
                                       {{"accessory", accessoryFields(*a)}});
                       }
                     });

  // The position once a second, and the distance stored so far for the connected case (read on
  // a worker: it is a database query).
  const auto startedAt = tessaryn::platform::now();
  if (options.location) {
    tessaryn::LocationUpdateManager::registerForNotification(
        "tessaryn-host", 1, [&printer, startedAt](double latitude, double longitude) {
          // The work goes through two queues: the database query runs on a worker so that it does
          // not hold up the main loop, and the result is then sent to the main loop to be printed.
          // The coordinates and the start time travel by value, as this callback has returned by
          // then.
          tessaryn::platform::DispatchQueue::global().async([&printer, startedAt, latitude,
                                                             longitude] {
            // The time window is a second wider than the run at both ends, so entries stamped
            // right at its edges are counted. For a start at 100 s and a query at 130 s it spans
            // 99 s to 131 s.
            const auto stored = tessaryn::storedDistanceTravelled(startedAt + -1.0,
                                                                  tessaryn::platform::now() + 1.0);
            // Stored in kilometres and shown in metres: 0.0123 becomes 12.3. Without a stored
            // distance the line still gives the position, with 0 m in 0 hops.
            const double metres = stored ? stored->kilometres * 1000.0 : 0.0;
            const auto hops = stored ? stored->hops : 0;
            std::ostringstream text;
            text.setf(std::ios::fixed);
            text.precision(6);
            text << "location " << latitude << ", " << longitude;
            // Six decimals are kept for the coordinates written above; one is enough for metres,
            // so the precision changes halfway through the line.
            text.precision(1);
            text << "; distance travelled " << metres << " m in " << hops << " hops";
            tessaryn::platform::RunLoop::main().async([&printer, text = text.str(), latitude,
                                                       longitude, metres, hops] {
              printer.event("location", text,
                            {{"latitude", latitude},
                             {"longitude", longitude},
                             {"distanceTravelledMetres", std::round(metres * 10) / 10},
                             {"hops", hops}});
            });
          });
        });
  }

  // The delayed stop has the same effect as a signal: run() returns and the clean-up below it
  // follows.
  if (options.seconds) loop.asyncAfter(*options.seconds, [&] { loop.stop(); });

  const auto hostDevice = std::make_shared<HostDevice>();
  // Declared outside the queued block because that block runs inside run(), while the value is
  // returned by main() afterwards.
  int exitCode = 0;
  // Only queued here, and carried out once run() turns the loop. By then the observers above are
  // in place, so notifications posted during the build find them, and the display, if asked for,
  // has been started.
  loop.async([&] {
    const auto bundle = tessaryn::platform::Bundle::main().bundleIdentifier().value_or("");
    printer.event("started",
                  std::string(options.isCoreApp ? "core app" : "app") + " " + bundle +
                      " in group " + options.appGroup,
                  {{"isCoreApp", options.isCoreApp},
                   {"appGroup", options.appGroup},
                   {"bundleIdentifier", bundle}});
    // A configuration the framework cannot start with is the host's to report.
    if (const auto error = tessaryn::TessarynManager::build(
            tessaryn::TessarynConfig(options.isCoreApp, options.appGroup), hostDevice)) {
      // build() returns an error only when it fails. The loop is stopped and not left by an exit,
      // so a failed start goes through the same clean-up and prints "stopped" as well, and the
      // process ends with 1.
      printer.event("startFailed", "cannot start: " + error->localizedDescription,
                    {{"error", error->localizedDescription}});
      exitCode = 1;
      loop.stop();
    } else {
      // Reached only after a successful build. The reader exists only with the demo flag, hence
      // the test of the pointer.
      if (demoReader) tessaryn::MPOSBypassManager::initWithHandler(demoReader);
      if (options.pushToken) {
        // The token is handed to the framework before the polling for pushes to that same token
        // begins.
        tessaryn::TessarynManager::setAPNSToken(*options.pushToken);
        pushPoll = host_app::pollSimulatedPushes(*options.pushToken);
      }
    }
  });
#ifdef TESSARYN_HOST_UI
  tessaryn::tools::UIDisplay display;
  if (options.uiPort) {
    try {
      // A failure, such as a port that cannot be used, is thrown. The host then leaves with 1
      // before the loop has run, so the framework has not been built at that point.
      display.start(*options.uiPort);
    } catch (const std::exception& error) {
      std::cerr << "tessaryn-host: " << error.what() << "\n";
      return 1;
    }
    // Announced only after the start, because with port 0 the address is not settled until a free
    // port has been found.
    printer.event("display", "screens at " + display.url(), {{"url", display.url()}});
  }
#else
  // A build without the display refuses the flag outright with exit code 2; otherwise the host
  // would run on with the user waiting for a page that never appears.
  if (options.uiPort) {
    std::cerr << "tessaryn-host: this build has no browser display (build the tools too)\n";
    return 2;
  }
#endif
  // Blocks until stop() is called by a signal, the time limit or a failed start. What stands above
  // is preparation; what follows is the way down.
  loop.run();
#ifdef TESSARYN_HOST_UI
  display.stop();
#endif

  // The registered callbacks refer to locals of main(), the printer above all, so these are taken
  // back before the function returns. Most of the calls are made whether or not their flag was
  // given; only the location one depends on its option. The name has to match the one used when
  // registering.
  tessaryn::VevezIrodReport::deRegisterForBatteryStatusNotification("tessaryn-host");
  tessaryn::EnterpriseApplianceAPI::deRegisterForActionButtonNotification("tessaryn-host");
  tessaryn::EnterpriseApplianceAPI::deRegisterForEAButtonNotification("tessaryn-host");
  tessaryn::BarcodeScanReport::deRegisterForNotification("tessaryn-host");
  tessaryn::AccelerometerReport::deRegisterForNotification("tessaryn-host");
  tessaryn::IMUReport::deRegisterForNotification("tessaryn-host");
  tessaryn::EnvironmentReport::deRegisterForNotification("tessaryn-host");
  if (options.location) tessaryn::LocationUpdateManager::deRegisterForNotification("tessaryn-host");
  // The timer exists only when a token was given and the build succeeded, so the pointer is tested
  // first.
  if (pushPoll) pushPoll->invalidate();
  // Marks an orderly end for a script reading the output. It is printed after a failed start as
  // well, so success has to be read from the exit code or from the absence of "startFailed".
  printer.event("stopped", "stopped");
  return exitCode;
}
