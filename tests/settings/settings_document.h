// A complete settings document as the server sends it, every required key and some optional
// ones, with values that survive a float round trip; tests change one value to make it bad.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tessaryn/model/device_settings.h"

namespace settings_test {

// Builds a settings document as JSON and, on request, runs it through the real decoder, so a test
// can start from valid input and alter only the part it is about. Units of measure share one small
// builder, while the transfer section is filled by loops and then nested in the whole. Nothing is
// shared between calls: each gets its own document, so a change made in one test cannot leak into
// another. A test edits the JSON first and decodes afterwards, because decoding works on the text
// of the document it is given.
inline nlohmann::json unit(int id, const char* name, const char* abbreviation) {
  return {{"id", id}, {"unit", name}, {"abbreviation", abbreviation}};
}

inline nlohmann::json fullDocument() {
  // The double braces matter: a list of string-keyed pairs becomes a JSON object, whereas {"id",
  // 31} alone would become an array, and the string-keyed assignments below would then throw.
  nlohmann::json transfer = {{"id", 31}};
  // The order decides the values, since the loop below alternates them. The spelling varies
  // between Wifi and WiFi, and JSON keys are case-sensitive, so evening it out would produce
  // different keys.
  const char* flags[] = {"shockEventsTessarynEnabled",
                         "shockEventsSystemAdminEnabled",
                         "environmentalLimitExceedanceEnabled",
                         "operationalLimitExceedanceEnabled",
                         "hardwareIssuesEnabled",
                         "operationTime24hrEnabled",
                         "workingEnvironment24hrEnabled",
                         "distanceTravelled24hrEnabled",
                         "mobilePos24hrEnabled",
                         "inventoryBarcode24hrEnabled",
                         "inventoryRfid24hrEnabled",
                         "heatIndexStandardDailyRecords",
                         "altitudeStandardDailyRecords",
                         "smartcardReaderStandardDailyRecords",
                         "dataUsageStandardDailyRecords",
                         "accelerationEnabled",
                         "accelerationCellularOrWifi",
                         "temperatureEnabled",
                         "temperatureCellularOrWiFi",
                         "humidityEnabled",
                         "humidityCellularOrWiFi",
                         "heatIndexEnabled",
                         "heatIndexCellularOrWiFi",
                         "altitudeEnabled",
                         "altitudeCellularOrWiFi",
                         "distanceTravelledEnabled",
                         "distanceTravelledCellularOrWiFi",
                         "locationUpdateEnabled",
                         "locationUpdateCellularOrWiFi",
                         "imuCellularOrWifi",
                         "imuEnabled",
                         "barcodeTransactionRecords",
                         "barcodeTransactionCellularOrWifi",
                         "settingCheckEnabled",
                         "settingCheckCellularOrWiFi",
                         "pointOfSaleEnabled",
                         "pointOfCellularOrWiFi",
                         "smartcardReaderTransactionRecords",
                         "smartcardReaderCellularOrWifi"};
  // Even positions, counted from zero, get true and odd ones false: shockEventsTessarynEnabled is
  // true, shockEventsSystemAdminEnabled false. Neighbouring flags therefore differ, which exposes
  // a decoder that swaps two of them. Inserting a key flips every flag after it.
  bool on = true;
  for (const char* flag : flags) {
    transfer[flag] = on;
    on = !on;
  }
  // Order matters here too, as each name gets its position counted from one.
  const char* frequencies[] = {"environmentalLimitFrequency",
                               "operationalLimitFrequency",
                               "hardwareIssuesFrequency",
                               "accelerationFrequency",
                               "temperatureFrequency",
                               "humidityFrequency",
                               "heatIndexFrequency",
                               "altitudeFrequency",
                               "distanceTravelledFrequency",
                               "locationUpdateFrequency",
                               "imuFrequency",
                               "settingCheckFrequency"};
  // Distinct numbers make a mixed-up field visible: environmentalLimitFrequency is 1,
  // temperatureFrequency 5 and settingCheckFrequency, the last, 12.
  int frequency = 1;
  for (const char* name : frequencies) transfer[name] = frequency++;
  // Only three of the frequencies get a unit; the others go without one.
  transfer["temperatureFrequencyUnit"] = "per hour";
  transfer["accelerationFrequencyUnit"] = "per min";
  // With the frequency of 12 from the loop this means a check every 86400 / 12 = 7200 seconds. The
  // hub's timer test that changes only the frequency to 4 relies on this unit for its 21600.
  transfer["settingCheckFrequencyUnit"] = "per day";
  // The loop already leaves this true, at position 34, but only by its place in the list. Setting
  // it here keeps it true when flags are added, which the hub's test of a refresh over cellular
  // needs.
  transfer["settingCheckCellularOrWiFi"] = true;

  return {
      {"displayPreference",
       {{"id", 3},
        {"timeZoneNameByDefaultTimeZone",
         {{"id", 1}, {"name", "UTC"}, {"relativeToGmt", "+00:00"}}},
        {"distanceUnit", unit(4, "kilometer", "km")},
        {"timeZoneNameByViewingTimeZone",
         {{"id", 2}, {"name", "Europe/Berlin"}, {"relativeToGmt", "+01:00"}}},
        {"timeFormat", {{"id", 5}, {"format", "24 hours"}, {"formatSpecifier", "HH:mm"}}},
        {"dateFormat",
         {{"id", 6},
          {"resultingFormattedNumber", "31/12/2025"},
          {"formatSpecifier", "dd/MM/yyyy"}}},
        {"detectCurrentTimezone", false}}},
      {"settingMapping",
       {{"id", 10},
        {"environmentalLimits",
         {{"id", 11},
          {"operatingTemperatureMin", -10.5},
          {"operatingTemperatureMax", 45.25},
          {"operatingHumidityMin", 5},
          {"operatingHumidityMax", 95.5},
          {"temperatureUnit", unit(12, "Celsius", "°C")},
          {"heatIndexMax", 41},
          {"heatIndexMin", 1.2},
          {"maximumAltitude", 3000},
          {"minAltitude", -100},
          {"altitudeUnit", {{"id", 13}, {"unit", "meter"}}},
          {"barometricPressureMax", 110.75},
          {"barometricPressureMin", 80},
          {"barometricPressureUnit", unit(14, "per square inch", "psi")}}},
        {"user", {{"id", 21}, {"value", "Dana Field"}, {"code", "DF"}}},
        {"deviceId", 901},
        {"mobileDataTransferSetting", transfer},
        {"operationalLimits",
         {{"id", 41},
          {"distanceUnit", unit(42, "mile", "mi")},
          {"minimumOperationTime", "1:30"},
          {"maximumOperationTime", "8:30"},
          {"minimumDistanceTravelled", 0.5},
          {"maximumDistanceTravelled", 250},
          {"tessarynShockLimits", 15},
          {"adminShockLimits", 3.5},
          {"wsWeekdaysList",
           {{{"id", 2}, {"value", "Monday"}, {"code", "MON"}}, {{"id", 6}, {"value", "Friday"}}}},
          {"speedUnit", unit(43, "kilometerperhour", "km/h")},
          {"blackListSpeedThreshold", 20},
          {"blacklistAboveThresholdSpeedTimeDuration", 10},
          {"whiteListSpeedThreshold", 5},
          {"whitelistBelowThresholdSpeedTimeDuration", 30},
          {"endUserManualOverriden", true}}}}},
  };
}

// The document above, decoded.
inline tessaryn::DeviceSettings decodedDocument(const nlohmann::json& json = fullDocument()) {
  // Goes through text because the decoder takes a string. The result is unwrapped without a check,
  // so this suits only documents that should decode; a test of a bad one has to call decode itself
  // and inspect the outcome. dump() throws on invalid UTF-8, so the degree sign above needs this
  // source saved as UTF-8.
  return tessaryn::DeviceSettings::decode(json.dump()).value();
}

}  // namespace settings_test
