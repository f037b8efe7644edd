// The MQTT identity files and the default settings document of the simulated server.
#include "tools/org_sim/mqtt_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

namespace org_sim {

// The certificate and key come from the CA as raw OpenSSL objects that this function has to free.
// PKCS12_create builds the container in memory, then i2d_PKCS12 turns it into DER bytes. Each
// object is released as soon as the next step can do without it and before a throw, so a refusal
// by OpenSSL leaks none of them.
std::vector<std::uint8_t> makeClientPkcs12(const TestCa& ca, const std::string& commonName,
                                           const std::string& password, bool legacyCiphers) {
  // OpenSSL 3 keeps RC2 in its legacy provider, which is not loaded by itself. The default
  // provider is loaded beside it because loading one explicitly turns off the automatic loading of
  // the default, and AES and SHA would then be missing for the whole process.
  if (legacyCiphers) {
    // Concurrent calls load the providers once. They are not unloaded, so later calls without
    // `legacyCiphers` run with them present too.
    static std::once_flag once;
    std::call_once(once, [] {
      OSSL_PROVIDER_load(nullptr, "default");
      OSSL_PROVIDER_load(nullptr, "legacy");
    });
  }
  auto [certificate, key] = ca.issueClientCertificate(commonName);
  // A cipher of 0 leaves the choice to PKCS12_create, which takes its own current default.
  const int certificateCipher = legacyCiphers ? NID_pbe_WithSHA1And40BitRC2_CBC : 0;
  const int keyCipher = legacyCiphers ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
  // The key's cipher comes before the certificate's in this call. The common name doubles as the
  // friendly name in the file, and the null pointer means that no further CA certificates are
  // packed. The last three zeros keep the default iteration counts for encryption and MAC and set
  // no key usage type.
  PKCS12* p12 = PKCS12_create(password.c_str(), commonName.c_str(), key, certificate, nullptr,
                              keyCipher, certificateCipher, 0, 0, 0);
  // PKCS12_create does not take over the certificate and key, so both are freed here whether it
  // succeeded or not.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!p12) {
    // OpenSSL's error queue belongs to the thread. An entry left here could be taken for the
    // failure of a later, unrelated OpenSSL or TLS call on the same thread.
    ERR_clear_error();
    throw std::runtime_error("could not make the PKCS#12 file");
  }
  // With a null pointer i2d_PKCS12 allocates the buffer itself. It comes from OpenSSL's allocator,
  // so it goes back through OPENSSL_free once the vector holds a copy.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (length <= 0) throw std::runtime_error("could not encode the PKCS#12 file");
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// Parses the text anew on each call, so a caller may change the document it gets without touching
// anyone else's.
nlohmann::json defaultDeviceSettings() {
  static const char* const kDocument = R"json({"displayPreference":{"dateFormat":{"formatSpecifier":"dd/MM/yyyy","id":6,"resultingFormattedNumber":"31/12/2025"},"detectCurrentTimezone":false,"distanceUnit":{"abbreviation":"km","id":4,"unit":"kilometer"},"id":3,"timeFormat":{"format":"24 hours","formatSpecifier":"HH:mm","id":5},"timeZoneNameByDefaultTimeZone":{"id":1,"name":"UTC","relativeToGmt":"+00:00"},"timeZoneNameByViewingTimeZone":{"id":2,"name":"Europe/Berlin","relativeToGmt":"+01:00"}},"settingMapping":{"deviceId":901,"environmentalLimits":{"altitudeUnit":{"id":13,"unit":"meter"},"barometricPressureMax":110.75,"barometricPressureMin":80,"barometricPressureUnit":{"abbreviation":"psi","id":14,"unit":"per square inch"},"heatIndexMax":41,"heatIndexMin":1.2,"id":11,"maximumAltitude":3000,"minAltitude":-100,"operatingHumidityMax":95.5,"operatingHumidityMin":5,"operatingTemperatureMax":45.25,"operatingTemperatureMin":-10.5,"temperatureUnit":{"abbreviation":"\u00b0C","id":12,"unit":"Celsius"}},"id":10,"mobileDataTransferSetting":{"accelerationCellularOrWifi":true,"accelerationEnabled":false,"accelerationFrequency":4,"accelerationFrequencyUnit":"per min","altitudeCellularOrWiFi":true,"altitudeEnabled":false,"altitudeFrequency":8,"altitudeStandardDailyRecords":true,"barcodeTransactionCellularOrWifi":true,"barcodeTransactionRecords":false,"dataUsageStandardDailyRecords":true,"distanceTravelled24hrEnabled":false,"distanceTravelledCellularOrWiFi":true,"distanceTravelledEnabled":false,"distanceTravelledFrequency":9,"environmentalLimitExceedanceEnabled":true,"environmentalLimitFrequency":1,"hardwareIssuesEnabled":true,"hardwareIssuesFrequency":3,"heatIndexCellularOrWiFi":true,"heatIndexEnabled":false,"heatIndexFrequency":7,"heatIndexStandardDailyRecords":false,"humidityCellularOrWiFi":true,"humidityEnabled":false,"humidityFrequency":6,"id":31,"imuCellularOrWifi":false,"imuEnabled":true,"imuFrequency":11,"inventoryBarcode24hrEnabled":false,"inventoryRfid24hrEnabled":true,"locationUpdateCellularOrWiFi":true,"locationUpdateEnabled":false,"locationUpdateFrequency":10,"mobilePos24hrEnabled":true,"operationTime24hrEnabled":false,"operationalLimitExceedanceEnabled":false,"operationalLimitFrequency":2,"pointOfCellularOrWiFi":true,"pointOfSaleEnabled":false,"settingCheckCellularOrWiFi":true,"settingCheckEnabled":false,"settingCheckFrequency":12,"settingCheckFrequencyUnit":"per day","shockEventsSystemAdminEnabled":false,"shockEventsTessarynEnabled":true,"smartcardReaderCellularOrWifi":true,"smartcardReaderStandardDailyRecords":false,"smartcardReaderTransactionRecords":false,"temperatureCellularOrWiFi":true,"temperatureEnabled":false,"temperatureFrequency":5,"temperatureFrequencyUnit":"per hour","workingEnvironment24hrEnabled":true},"operationalLimits":{"adminShockLimits":3.5,"blackListSpeedThreshold":20,"blacklistAboveThresholdSpeedTimeDuration":10,"distanceUnit":{"abbreviation":"mi","id":42,"unit":"mile"},"endUserManualOverriden":true,"id":41,"maximumDistanceTravelled":250,"maximumOperationTime":"8:30","minimumDistanceTravelled":0.5,"minimumOperationTime":"1:30","speedUnit":{"abbreviation":"km/h","id":43,"unit":"kilometerperhour"},"tessarynShockLimits":15,"whiteListSpeedThreshold":5,"whitelistBelowThresholdSpeedTimeDuration":30,"wsWeekdaysList":[{"code":"MON","id":2,"value":"Monday"},{"id":6,"value":"Friday"}]},"user":{"code":"DF","id":21,"value":"Dana Field"}}})json";
  auto document = nlohmann::json::parse(kDocument);
  // Scans go up as they happen, so a newcomer sees them arrive.
  document["settingMapping"]["mobileDataTransferSetting"]["barcodeTransactionRecords"] = true;
  return document;
}

}  // namespace org_sim
