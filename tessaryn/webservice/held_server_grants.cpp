// The grants held per case, and the checks that they are still in the store before a step
// goes on without asking the server again.
#include "tessaryn/webservice/held_server_grants.h"

#include <nlohmann/json.hpp>

#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/model/device_settings.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/update_device_service.h"

namespace tessaryn {

namespace {

// The device report as it identifies the installation: the battery levels change between any
// two reports and are sent on their own, so they alone make no new report.
std::optional<std::string> reportKey() {
  auto report = UpdateDeviceService::prepareUpdateDeviceRequest();
  if (!report) return std::nullopt;
  for (const char* block : {"baseCase", "hostDevice"}) {
    if (report->contains(block) && (*report)[block].is_object()) {
      (*report)[block].erase("batteryStatus");
    }
  }
  // Texts that are not UTF-8 are told apart by their replacement characters' places only;
  // the report the server took is sent again when they change.
  return report->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

HeldServerGrants::HeldServerGrants()
    : pushToken_(
          "The push token", [] { return TessarynSettings::shared().apnsToken(); },
          [](bool turnTaken, CallEnded ended) {
            SetAPNSTokenService::updateAPNSToken(turnTaken, std::move(ended));
          }),
      report_(
          "The device report", [] { return reportKey(); },
          [](bool turnTaken, CallEnded ended) {
            UpdateDeviceService::updateDevice({}, turnTaken, std::move(ended));
          }) {}

HeldServerGrants& HeldServerGrants::shared() {
  static auto* instance = new HeldServerGrants();
  return *instance;
}

std::optional<CaseIdentity> HeldServerGrants::currentCase() {
  const auto row = TessarynSettingsAccess::vevezIrodMO();
  if (!row) return std::nullopt;
  auto serial = row->serialNumber();
  if (serial.empty()) return std::nullopt;
  return CaseIdentity{UnsavedLiveRows::shared().sessionAccessory(), std::move(serial)};
}

void HeldServerGrants::enrolled(const CaseIdentity& identity) {
  std::lock_guard lock(mutex_);
  // Another case's identity and settings went with its credentials.
  if (enrolled_ != identity) {
    certificate_.reset();
    settings_.reset();
  }
  enrolled_ = identity;
}

void HeldServerGrants::sendTokenAndReport() {
  const auto identity = currentCase();
  if (!identity) {
    // No case to keep them for: they go once, as the run asked.
    SetAPNSTokenService::updateAPNSToken(/*turnTaken=*/true);
    UpdateDeviceService::updateDevice({}, /*turnTaken=*/true);
    return;
  }
  pushToken_.send(*identity, /*turnTaken=*/true);
  report_.send(*identity, /*turnTaken=*/true);
}

void HeldServerGrants::certificateStored(const CaseIdentity& identity) {
  std::lock_guard lock(mutex_);
  certificate_ = identity;
}

void HeldServerGrants::settingsFetched(const CaseIdentity& identity) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  settings_ = identity;
  settingsFetchedAt_ = now;
}

bool HeldServerGrants::holdsEnrolment(const CaseIdentity& identity) const {
  {
    std::lock_guard lock(mutex_);
    if (enrolled_ != identity) return false;
  }
  const auto store = authTokenStore();
  const auto row = store ? store->authToken() : std::nullopt;
  return row && row->accessToken && !row->accessToken->empty() && row->secretKey;
}

bool HeldServerGrants::holdsCertificate(const CaseIdentity& identity) const {
  {
    std::lock_guard lock(mutex_);
    if (certificate_ != identity) return false;
  }
  for (const auto key : {KeychainWrapper::Keys::mqttCerP12, KeychainWrapper::Keys::portNo}) {
    if (!KeychainWrapper::getValue(key)) return false;
  }
  return true;
}

bool HeldServerGrants::holdsSettings(const CaseIdentity& identity) const {
  tessaryn::platform::Clock::Duration fetchedAt{};
  {
    std::lock_guard lock(mutex_);
    if (settings_ != identity) return false;
    fetchedAt = settingsFetchedAt_;
  }
  const auto transfer = TessarynSettings::shared().mobileDataTransferSettings();
  if (!transfer) return false;
  // Due as the periodic check would fetch them: once its period has passed since the fetch.
  // A period the settings do not give (a frequency of zero or below) is no check at all.
  const auto period = timerPeriod(transfer->settingCheckTimeInterval());
  if (!period) return true;
  const auto now = tessaryn::platform::Clock::current().uptime();
  return now - fetchedAt < tessaryn::platform::toDuration(*period);
}

void HeldServerGrants::sendChangesSinceEnrolment(const CaseIdentity& identity) {
  {
    std::lock_guard lock(mutex_);
    if (enrolled_ != identity) return;
  }
  pushToken_.sendUnlessTaken(identity);
  report_.sendUnlessTaken(identity);
}

void HeldServerGrants::loginWithdrawn() {
  {
    std::lock_guard lock(mutex_);
    // Once: the refusals of the requests in flight with it say the same.
    if (!enrolled_) return;
    forgetLocked();
  }
  print(PrintCategory::WebService | PrintCategory::PublicRelease,
        "The server no longer takes the case's login: its enrolment is asked for again.");
  if (auto* steps = postConnectControl()) {
    using enum PostConnectStep;
    // As when the network comes back: the distance and the clean-up have nothing to redo.
    steps->restartQueue(registrationProcess, {calculateDistanceTravel, historicalDataCleanup});
  }
}

void HeldServerGrants::forgetEnrolment() {
  std::lock_guard lock(mutex_);
  enrolled_.reset();
  pushToken_.forget();
  report_.forget();
}

void HeldServerGrants::forgetCertificate() {
  std::lock_guard lock(mutex_);
  certificate_.reset();
}

void HeldServerGrants::forgetSettings() {
  std::lock_guard lock(mutex_);
  settings_.reset();
}

void HeldServerGrants::forget() {
  std::lock_guard lock(mutex_);
  forgetLocked();
}

void HeldServerGrants::forgetLocked() {
  enrolled_.reset();
  pushToken_.forget();
  report_.forget();
  certificate_.reset();
  settings_.reset();
}

}  // namespace tessaryn
