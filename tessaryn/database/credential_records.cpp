// The credential and settings rows of a case, on the view context.
#include "tessaryn/database/credential_records.h"

#include <sstream>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/sealed_text.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

using tessaryn::platform::store::Value;

namespace {

using detail::dateOrZero;

// This path runs through the row's link to its case, so a row without that link is not found by
// serial number.
constexpr std::string_view kCaseSerialNumber = "vevezIrod.serialNumber";

// The attribute's name goes into opening as it does into sealing, so the two must use the same
// name for a given value. Returns nothing when the attribute holds no text.
std::optional<std::string> openSecret(const tessaryn::platform::store::ManagedObject& row,
                                      std::string_view attribute) {
  const auto stored = row.value(attribute).stringValue();
  if (!stored) return std::nullopt;
  return SealedText::open(*stored, attribute);
}

// An absent value, or one that cannot be sealed, leaves the attribute empty: a secret never
// reaches the store as plain text.
void sealSecret(tessaryn::platform::store::ManagedObject& row, std::string_view attribute,
                const std::optional<std::string>& value) {
  std::optional<std::string> sealed;
  if (value) sealed = SealedText::seal(*value, attribute);
  row.setValue(attribute, Value(sealed));
}

}  // namespace

// The stored text is opened on each call; the object keeps no opened copy.
std::optional<std::string> MOAuthToken::accessToken() const {
  return openSecret(*this, "accessToken");
}
// Changes the row in its context but does not save it. The functions further down that write
// several attributes make one save at the end.
void MOAuthToken::setAccessToken(const std::optional<std::string>& value) {
  sealSecret(*this, "accessToken", value);
}
// The client id is stored as it stands, so it bypasses the sealing helpers that the four secrets
// use.
std::optional<std::string> MOAuthToken::clientId() const {
  return value("clientId").stringValue();
}
void MOAuthToken::setClientId(const std::optional<std::string>& value) {
  setValue("clientId", Value(value));
}
std::optional<std::string> MOAuthToken::clientSecret() const {
  return openSecret(*this, "clientSecret");
}
void MOAuthToken::setClientSecret(const std::optional<std::string>& value) {
  sealSecret(*this, "clientSecret", value);
}
std::optional<std::string> MOAuthToken::refreshToken() const {
  return openSecret(*this, "refreshToken");
}
void MOAuthToken::setRefreshToken(const std::optional<std::string>& value) {
  sealSecret(*this, "refreshToken", value);
}
std::optional<std::string> MOAuthToken::secretKey() const {
  return openSecret(*this, "secretKey");
}
void MOAuthToken::setSecretKey(const std::optional<std::string>& value) {
  sealSecret(*this, "secretKey", value);
}
tessaryn::platform::Date MOAuthToken::createdAt() const {
  return dateOrZero(value("createdAt"));
}
tessaryn::platform::Date MOAuthToken::updatedAt() const {
  return dateOrZero(value("updatedAt"));
}

// Lookups, inserts, deletions and saves of these rows all go through this context; a change made
// here has to be saved here too.
std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> MOAuthToken::saveContext() {
  return TSDatabaseManager::shared().databaseSaveContext();
}

// A lookup that may insert: when the current case has no row yet, an empty one is created. Returns
// null without a current case row or when the store gives no row.
std::shared_ptr<MOAuthToken> MOAuthToken::getAuthToken() {
  const auto vevezIrod = currentVevezIrodRow();
  if (!vevezIrod) return nullptr;
  auto row = TSDatabaseManager::createOrUpdateManagedObject<MOAuthToken>(
      *saveContext(), kCaseSerialNumber, vevezIrod->serialNumber());
  // The first test catches a store error, the second a successful call that yielded no row.
  if (!row || !row.value()) return nullptr;
  // Linked at once, so that the next lookup by serial number finds this row instead of
  // inserting another empty one.
  if (row.value()->isInserted()) row.value()->setObject("vevezIrod", vevezIrod);
  // A row inserted here has not been saved yet; it waits in the context until one of the functions
  // below saves.
  return row.value();
}

namespace {

// Enrolment's credentials on the row, linked to the current case, both dates stamped.
bool writeCredentials(MOAuthToken& row, const EnrolmentCredentials& details) {
  // The current row is read again because it can be changed from any thread after getAuthToken()
  // returned. Nothing has been written when this returns false.
  const auto vevezIrod = currentVevezIrodRow();
  if (!vevezIrod) return false;
  row.setClientId(details.clientId);
  row.setClientSecret(details.clientSecret);
  row.setSecretKey(details.secretKey);
  row.setObject("vevezIrod", vevezIrod);
  // Read once, so both dates are identical. Writing credentials over an existing row stamps
  // createdAt anew as well.
  const auto now = tessaryn::platform::now();
  row.setValue("createdAt", now);
  row.setValue("updatedAt", now);
  return true;
}

}  // namespace

// Stores the client id and the two enrolment secrets. Access and refresh tokens already on the row
// are left as they are.
std::shared_ptr<MOAuthToken> MOAuthToken::saveAuthToken(const EnrolmentCredentials& details) {
  auto row = getAuthToken();
  if (!row || !writeCredentials(*row, details)) return nullptr;
  TSDatabaseManager::saveManagedObjectContext(*saveContext());
  return row;
}

// With null credentials the stored ones stay and just the tokens change; otherwise both sets are
// written before a single save.
bool MOAuthToken::updateAuthToken(const SessionTokens& token,
                                  const EnrolmentCredentials* credentials) {
  auto row = getAuthToken();
  // The credentials are written inside this condition, so a failure there returns before either
  // token is touched.
  if (!row || (credentials && !writeCredentials(*row, *credentials))) return false;
  row->setAccessToken(token.accessToken);
  row->setRefreshToken(token.refreshToken);
  // The save returns an error when it fails, so true means that the tokens, and any credentials
  // given, were saved together.
  return !TSDatabaseManager::saveManagedObjectContext(*saveContext()).has_value();
}

void MOAuthToken::resetAuthToken() {
  auto row = getAuthToken();
  if (!row) return;
  // Clears the values but keeps the row, its dates and its link to the case, so the next lookup
  // finds this row again.
  for (const char* attribute :
       {"accessToken", "refreshToken", "clientId", "clientSecret", "secretKey"}) {
    // An empty value needs no sealing, so it is set directly; the getters then return nothing.
    row->setValue(attribute, Value());
  }
  TSDatabaseManager::saveManagedObjectContext(*saveContext());
}

std::string MODeviceSettings::settingObject() const {
  return value("settingObject").stringValue().value_or("");
}
tessaryn::platform::Date MODeviceSettings::createdAt() const {
  return dateOrZero(value("createdAt"));
}
tessaryn::platform::Date MODeviceSettings::updatedAt() const {
  return dateOrZero(value("updatedAt"));
}

std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> MODeviceSettings::saveContext() {
  return TSDatabaseManager::shared().databaseSaveContext();
}

void MODeviceSettings::saveDeviceSettings(const DeviceSettings& settings) {
  const std::string text = settings.encode();
  const auto vevezIrod = currentVevezIrodRow();
  // Without a current case there is nothing to link the settings to, so this returns before the
  // lookup below can insert a row.
  if (!vevezIrod) return;
  auto row = getDeviceSettings(vevezIrod->serialNumber());
  if (!row) return;
  row->setValue("settingObject", text);
  // A row the lookup has just inserted has no link yet; without this one, later searches by serial
  // number would miss it.
  row->setObject("vevezIrod", vevezIrod);
  row->setValue("updatedAt", tessaryn::platform::now());
  TSDatabaseManager::saveManagedObjectContext(*saveContext());
}

// Inserts a row when none matches and does not link it, so the caller has to do that, as
// saveDeviceSettings() does. For reading without inserting, use fetchDeviceSettings().
std::shared_ptr<MODeviceSettings> MODeviceSettings::getDeviceSettings(
    std::string_view serialNumber) {
  auto row = TSDatabaseManager::createOrUpdateManagedObject<MODeviceSettings>(
      *saveContext(), kCaseSerialNumber, serialNumber);
  return row ? row.value() : nullptr;
}

// Searches by the connected case's serial number, not through the current case row that
// saveDeviceSettings() uses. Null covers three cases: no connected serial number, a failed fetch
// (logged) and no settings row.
std::shared_ptr<MODeviceSettings> MODeviceSettings::fetchDeviceSettings() {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return nullptr;
  // The serial number is bound as a value, never written into the predicate's text.
  auto request = fetchRequest<MODeviceSettings>();
  request.predicate = caseFilter(*serialNumber);
  auto rows = saveContext()->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << "Error while fetching device settings: " << rows.error();
    print(PrintCategory::Error, text.str());
    return nullptr;
  }
  if (rows.value().empty()) return nullptr;
  // The cast gives null if the fetched object is not a MODeviceSettings.
  return std::dynamic_pointer_cast<MODeviceSettings>(rows.value().front());
}

// Returns nothing both when no row is found and when its text does not decode; the decoding
// failure is logged.
std::optional<DeviceSettings> MODeviceSettings::getDeviceSettings() {
  const auto row = fetchDeviceSettings();
  if (!row) return std::nullopt;
  auto decoded = DeviceSettings::decode(row->settingObject());
  if (!decoded) {
    print(PrintCategory::Error,
          "Error while decoding device settings: " + decoded.error().description());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// Deletes the whole row, where resetAuthToken() merely empties one. It looks the row up with the
// fetch that never inserts, so resetting a case without settings changes nothing.
void MODeviceSettings::resetDeviceSettings() {
  const auto row = fetchDeviceSettings();
  if (!row) return;
  saveContext()->deleteObject(row);
  // The deletion is pending in the context until this save.
  TSDatabaseManager::saveManagedObjectContext(*saveContext());
}

}  // namespace tessaryn
