// The safe-driver settings, report values and server calls.
#include "tessaryn/location/safe_driver_settings.h"

#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tessaryn/location/safe_driver_server.h"

namespace tessaryn {
namespace {

// An unset keychain switch counts as off. The six-argument constructor and fromOperationLimits
// both read it here, so rebuilt settings take the last stored switch, not one that was set only on
// an earlier settings object.
bool storedSafeDriverEnabled() {
  return KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverEnabled).value_or(false);
}

enum class UserDeviceStatus { blackList, whiteList };

// Both server calls go through here and differ only in their endpoint. The completion is handed on
// exactly once: to answerOnMain when no URL can be built, otherwise into the request's callback.
void updateUserDeviceStatus(UserDeviceStatus status, SafeDriverErrorCompletion completion) {
  const auto endpoint = status == UserDeviceStatus::blackList ? WebServiceURL::blackListApp
                                                              : WebServiceURL::whiteListApp;
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(endpoint, {}, &urlError);
  if (!url) {
    // Without a usable address nothing can be sent; the caller still learns that it failed.
    detail::answerOnMain(std::move(completion), urlError);
    return;
  }
  SecureWebService::sendRequest(
      RequestModel{*url, std::nullopt, std::nullopt, HTTPMethod::get},
      [completion = std::move(completion)](std::optional<nlohmann::json>,
                                           std::optional<tessaryn::platform::NSError> error) {
        // The reply's JSON is dropped, so a missing error is the only sign of success. The check
        // is needed because calling an empty std::function throws.
        if (completion) completion(std::move(error));
      });
}

// Holds no state, so separate instances are interchangeable and organisationServer can make a new
// one at each call.
struct OrganisationServer final : SafeDriverServer {
  void blackListUserDevice(SafeDriverErrorCompletion completion) override {
    SafeDriverServices::blackListUserDevice(std::move(completion));
  }
  void whiteListUserDevice(SafeDriverErrorCompletion completion) override {
    SafeDriverServices::whiteListUserDevice(std::move(completion));
  }
};

}  // namespace

// Maps by comparison instead of a cast: a cast of 2 would give a state without a name, which later
// comparisons with blocked would silently take as not blocked. Here 2 or -1 gives none.
std::optional<SafeDriverState> safeDriverStateFromRawValue(std::int64_t raw) {
  if (raw == 0) return SafeDriverState::notBlocked;
  if (raw == 1) return SafeDriverState::blocked;
  return std::nullopt;
}

SafeDriverSettings::SafeDriverSettings(std::string speedUnit, std::string timeThresholdUnit,
                                       float blackListSpeedThreshold,
                                       double blackListAboveTimeThreshold,
                                       float whiteListSpeedThreshold,
                                       double whiteListAboveTimeThreshold)
    : SafeDriverSettings(
          std::move(speedUnit), std::move(timeThresholdUnit), blackListSpeedThreshold,
          blackListAboveTimeThreshold, whiteListSpeedThreshold, whiteListAboveTimeThreshold,
          [] {
            // The limits are fetched once and tested before they are read, so a hub without limits
            // yields false instead of a read through an empty optional.
            const auto limits = TessarynSettings::shared().operationalLimits();
            return limits && limits->endUserManualOverriden;
          }(),
          storedSafeDriverEnabled()) {}

// Stores the thresholds as given, without a range check. Code that compares speeds must therefore
// cope with zero or negative values, as the validator does for the block threshold.
SafeDriverSettings::SafeDriverSettings(std::string speedUnit, std::string timeThresholdUnit,
                                       float blackListSpeedThreshold,
                                       double blackListAboveTimeThreshold,
                                       float whiteListSpeedThreshold,
                                       double whiteListAboveTimeThreshold,
                                       bool shouldAllowUserToOverrideSettings,
                                       bool isSafeDriverEnabled)
    : shouldAllowUserToOverrideSettings_(shouldAllowUserToOverrideSettings),
      isSafeDriverEnabled_(isSafeDriverEnabled),
      blackListSpeedThreshold_(blackListSpeedThreshold),
      blackListAboveTimeThreshold_(blackListAboveTimeThreshold),
      whiteListSpeedThreshold_(whiteListSpeedThreshold),
      whiteListAboveTimeThreshold_(whiteListAboveTimeThreshold),
      speedUnit_(std::move(speedUnit)),
      timeThresholdUnit_(std::move(timeThresholdUnit)) {}

// Uses the constructor that takes every field, so the override right comes from the same limits as
// the thresholds. The shorter constructor would ask the settings hub, which may hold other limits
// than the ones passed in.
SafeDriverSettings SafeDriverSettings::fromOperationLimits(const OperationLimits& limits) {
  // Only the kilometre unit is tested, so every other unit value ends up as miles per hour.
  const bool kilometres = limits.speedUnit.unit == MeasurementUnit::safeDriverKilometerPerHour;
  return SafeDriverSettings(std::string(kilometres ? SpeedUnitKMPH : SpeedUnitMLPH), "s",
                            limits.blackListSpeedThreshold,
                            static_cast<double>(limits.blacklistAboveThresholdSpeedTimeDuration),
                            limits.whiteListSpeedThreshold,
                            static_cast<double>(limits.whitelistBelowThresholdSpeedTimeDuration),
                            limits.endUserManualOverriden, storedSafeDriverEnabled());
}

// The result is comparable with the two speed thresholds, which are in the same unit. For example,
// 10 m/s becomes 36 for "km/hr" and about 22.37 for "mph".
float SafeDriverSettings::speedInSelectedUnit(float metresPerSecond) const {
  constexpr float kKilometresPerHour = 3.6f;
  constexpr float kMilesPerHour = 2.23694f;
  // The unit is matched as exact text: "km/h" without the final r would be converted to miles per
  // hour. The float factors keep the product in single precision, like the thresholds it is
  // compared with.
  return metresPerSecond * (speedUnit_ == SpeedUnitKMPH ? kKilometresPerHour : kMilesPerHour);
}

void SafeDriverServices::blackListUserDevice(SafeDriverErrorCompletion completion) {
  updateUserDeviceStatus(UserDeviceStatus::blackList, std::move(completion));
}

void SafeDriverServices::whiteListUserDevice(SafeDriverErrorCompletion completion) {
  updateUserDeviceStatus(UserDeviceStatus::whiteList, std::move(completion));
}

std::shared_ptr<SafeDriverServer> SafeDriverServer::organisationServer() {
  return std::make_shared<OrganisationServer>();
}

}  // namespace tessaryn
