// The bundle defaults, read with libplist, and the push of the sensor settings to the case.
#include "tessaryn/sensors/vevez_irod_settings.h"

#include <plist/plist.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "tessaryn/platform/resources.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"

namespace tessaryn {

namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// Reads typed values out of one dictionary; the first missing or mistyped key spoils the read.
class PlistReader {
 public:
  // `ok` is shared by reference with each reader made from this one, and is only ever set to
  // false. A failure in a nested dictionary therefore spoils the whole read, and one test at the
  // end is enough.
  PlistReader(plist_t dictionary, bool& ok) : dictionary_(dictionary), ok_(ok) {
    if (!dictionary_ || plist_get_node_type(dictionary_) != PLIST_DICT) ok_ = false;
  }

  // On a missing or mistyped key the nested reader holds null. Its reads then return 0 or false,
  // so callers can go on without testing each level.
  PlistReader dictionary(const char* key) { return PlistReader(item(key, PLIST_DICT), ok_); }

  std::int64_t integer(const char* key) {
    std::uint64_t value = 0;
    if (plist_t node = item(key, PLIST_UINT)) plist_get_uint_val(node, &value);
    // The unsigned value is reinterpreted as signed: a node holding 2^64 - 1 comes out as -1.
    return static_cast<std::int64_t>(value);
  }

  bool boolean(const char* key) {
    std::uint8_t value = 0;
    if (plist_t node = item(key, PLIST_BOOLEAN)) plist_get_bool_val(node, &value);
    return value != 0;
  }

  // A real, or an integer, held as the nearest float; beyond the float range is an error.
  float real(const char* key) {
    // Repeats the guard of item() because that helper accepts exactly one node type, while a real
    // may also be written as an integer.
    if (!ok_ || !dictionary_) return 0;
    plist_t node = plist_dict_get_item(dictionary_, key);
    double value = 0;
    if (node && plist_get_node_type(node) == PLIST_REAL) {
      plist_get_real_val(node, &value);
    } else if (node && plist_get_node_type(node) == PLIST_UINT) {
      std::uint64_t number = 0;
      plist_get_uint_val(node, &number);
      // Going through int64 first keeps negative integers negative. Converted straight from
      // unsigned, -1 would become about 1.8e19.
      value = static_cast<double>(static_cast<std::int64_t>(number));
    } else {
      ok_ = false;
      return 0;
    }
    // Written as a negated comparison so that NaN fails too, since each comparison with NaN is
    // false. Infinity and values such as 1e39, above the float maximum of about 3.4e38, are
    // refused the same way.
    if (!(std::abs(value) <= std::numeric_limits<float>::max())) ok_ = false;
    return static_cast<float>(value);
  }

 private:
  // Once the read is spoiled nothing more is looked up. The node returned is borrowed from the
  // tree and must not be freed by the reader.
  plist_t item(const char* key, plist_type type) {
    if (!ok_ || !dictionary_) return nullptr;
    plist_t node = plist_dict_get_item(dictionary_, key);
    if (!node || plist_get_node_type(node) != type) {
      ok_ = false;
      return nullptr;
    }
    return node;
  }

  // Not owned: the tree must outlive the reader. fromPropertyList() ensures this by declaring the
  // owner of the root first.
  plist_t dictionary_;
  bool& ok_;
};

// The reader is taken by value, but its copy still refers to the same flag. All three keys are
// required; one missing key makes fromPropertyList() give nothing.
ShockDefaultSettings shockDefaults(PlistReader reader) {
  ShockDefaultSettings shock;
  shock.enable = reader.boolean("enable");
  shock.magnitude = reader.real("magnitude");
  shock.freeFallTime = reader.integer("freeFallTime");
  return shock;
}

std::string describe(const std::optional<tessaryn::platform::NSError>& error) {
  if (!error) return "nil";
  std::ostringstream text;
  text << *error;
  return text.str();
}

// Builds a completion that only logs. A success is printed too, ending in "nil", so the line
// appearing does not mean the request failed.
PollingRateCompletion logged(std::string text) {
  return [text = std::move(text)](std::optional<tessaryn::platform::NSError> error) {
    print(PrintCategory::General, text + describe(error));
  };
}

}  // namespace

std::optional<TessarynDefaultSettings> TessarynDefaultSettings::fromPropertyList(
    const std::string& bytes) {
  // libplist takes a 32-bit length, so larger input is refused before the cast below could cut its
  // size.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  // The root was set to null before parsing, so a root still null means that no tree was built.
  if (!root) return std::nullopt;
  // Frees the tree on each return below. The defaults hold plain copies of the values and do not
  // depend on it.
  const PlistPtr owner(root, plist_free);
  bool ok = true;
  PlistReader top(root, ok);
  TessarynDefaultSettings defaults;
  PlistReader sensor = top.dictionary("sensor");
  defaults.sensor.acceleration = sensor.integer("acceleration");
  defaults.sensor.environment = sensor.integer("environment");
  defaults.sensor.imu = sensor.integer("imu");
  defaults.sensor.userDefinedShockEvent = shockDefaults(sensor.dictionary("userDefinedShockEvent"));
  defaults.sensor.tessarynDefinedShockEvent =
      shockDefaults(sensor.dictionary("tessarynDefinedShockEvent"));
  PlistReader distance = top.dictionary("distanceTravelled");
  defaults.distanceTravelled.timeInterval = distance.integer("timeInterval");
  defaults.distanceTravelled.minDistance = distance.integer("minDistance");
  // Until this test `defaults` may mix real values with zeros from failed reads, so it must not be
  // used earlier.
  if (!ok) return std::nullopt;
  return defaults;
}

// No file, an unreadable one and an invalid one all give the same default-constructed settings, so
// a caller cannot tell them apart.
TessarynDefaultSettings TessarynDefaultSettings::load(const std::optional<std::string>& file) {
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A partly valid resource contributes nothing.
  return fromPropertyList(bytes).value_or(TessarynDefaultSettings{});
}

TessarynDefaultSettings TessarynDefaultSettings::fromResources() {
  const auto bytes = tessaryn::platform::resourceData("TessarynSettings", "plist");
  if (!bytes) return {};
  return fromPropertyList(*bytes).value_or(TessarynDefaultSettings{});
}

// Built on first use, once even when threads race for it. The object is never deleted, so its
// destructor does not run at exit and its observer stays registered.
VevezIrodSettings& VevezIrodSettings::shared() {
  static auto* settings = new VevezIrodSettings(
      TessarynDefaultSettings::fromResources(),
      std::make_shared<HardwareCommunicator>());
  return *settings;
}

// The four reports share one requester, which is why it is copied into each and not moved.
VevezIrodSettings::VevezIrodSettings(TessarynDefaultSettings defaults,
                                     std::shared_ptr<HardwareRequester> requester)
    : shockEventReport_(RequesterAccess::make<ShockEventReport>(requester)),
      accelerometerReport_(RequesterAccess::make<AccelerometerReport>(requester)),
      environmentReport_(RequesterAccess::make<EnvironmentReport>(requester)),
      imuReport_(RequesterAccess::make<IMUReport>(requester)),
      defaultSettings_(std::move(defaults)) {
  // The callback holds a raw `this`, so the object has to stay at its address until the destructor
  // removes the observer.
  observer_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      NotificationName::DeviceSettingsUpdated,
      [this](const tessaryn::platform::Notification&) { deviceSettingsUpdated(); });
}

VevezIrodSettings::~VevezIrodSettings() {
  tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

// The cast to float comes before the division, so a fraction of a second is kept and not
// truncated.
float VevezIrodSettings::accelerometerDefaultRate() const {
  return static_cast<float>(defaultSettings_.sensor.acceleration) / millisecondToSecond;
}
float VevezIrodSettings::environmentalDefaultRate() const {
  return static_cast<float>(defaultSettings_.sensor.environment) / millisecondToSecond;
}
double VevezIrodSettings::distanceTravelledTimeInterval() const {
  return static_cast<double>(static_cast<float>(defaultSettings_.distanceTravelled.timeInterval) /
                             millisecondToSecond);
}
// Unlike the time interval, the distance is handed out unscaled.
double VevezIrodSettings::distanceTravelledMinDistance() const {
  return static_cast<double>(defaultSettings_.distanceTravelled.minDistance);
}
float VevezIrodSettings::imuDefaultRate() const {
  return static_cast<float>(defaultSettings_.sensor.imu) / millisecondToSecond;
}
// Magnitudes are divided by the same constant as the times, here to turn stored thousandths into
// the case's unit.
float VevezIrodSettings::userDefinedDefaultMagnitude() const {
  return defaultSettings_.sensor.userDefinedShockEvent.magnitude / millisecondToSecond;
}
float VevezIrodSettings::tessarynDefinedDefaultMagnitude() const {
  return defaultSettings_.sensor.tessarynDefinedShockEvent.magnitude / millisecondToSecond;
}

// Issues the three rates first, then the shock conditions, without waiting for one answer before
// the next request. `shockConditionsSent` follows the answer to the last condition only and says
// nothing about the rates.
void VevezIrodSettings::startSensorNotifications(std::function<void()> shockConditionsSent) {
  accelerometerReport_.setAccelerometerMeterPollingRate(
      accelerometerDefaultRate(), logged("Acceleration polling rate set to default with error: "));
  environmentReport_.setEnvironmentalPollingRate(
      environmentalDefaultRate(), logged("Environment polling rate set to default with error: "));
  imuReport_.setIMUPollingRate(imuDefaultRate(),
                               logged("IMU polling rate set to default with error: "));
  setShockAlertConditions(std::move(shockConditionsSent));
}

// Pushes only the shock conditions again; the polling rates are left as they are. The empty
// function means that nobody is told when it is done.
void VevezIrodSettings::deviceSettingsUpdated() {
  setShockAlertConditions({});
}

void VevezIrodSettings::setShockAlertConditions(std::function<void()> completionHandler) {
  struct Condition {
    bool enabled;
    float magnitude;
    std::int64_t freeFallTime;
  };
  // Neither struct has initial values, so both branches below must fill every field.
  Condition user;
  Condition product;
  // The server's magnitudes are already in the case's unit; the defaults are thousandths.
  if (const auto limits = TessarynSettings::shared().operationalLimits()) {
    // With server limits both conditions are switched on with a free-fall time of 0, whatever the
    // bundle defaults say. Only the magnitudes come from the server.
    user = {true, limits->adminShockLimits, 0};
    product = {true, limits->tessarynShockLimits, 0};
  } else {
    const auto& sensor = defaultSettings_.sensor;
    // Defaults are used as a set: enable flag, scaled magnitude and free-fall time. If the
    // resource could not be read, they are those of a default-constructed TessarynDefaultSettings.
    user = {sensor.userDefinedShockEvent.enable, userDefinedDefaultMagnitude(),
            sensor.userDefinedShockEvent.freeFallTime};
    product = {sensor.tessarynDefinedShockEvent.enable, tessarynDefinedDefaultMagnitude(),
               sensor.tessarynDefinedShockEvent.freeFallTime};
  }
  shockEventReport_.setShockAlertCondition(
      user.enabled, user.magnitude, user.freeFallTime,
      logged("User defined magnitude set to default with error: "));
  // Sent second, and its answer carries the caller's completion. The answer to the user-defined
  // condition is only logged.
  shockEventReport_.setPermanentShockAlertCondition(
      product.enabled, product.magnitude, product.freeFallTime,
      [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        print(PrintCategory::General,
              "Tessaryn defined magnitude set to default with error: " + describe(error));
        // Runs after a failure as well, and takes no error, so it means that the request was
        // answered or given up, not that the case accepted it. It runs on the queue where the case
        // link answers, not necessarily the main one.
        if (completion) completion();
      });
}

}  // namespace tessaryn
