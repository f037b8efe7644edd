// The vocabulary of issue reporting: where a reading stands against its limits, one plain
// record per kind of issue (what a failed upload leaves behind as a database row), and the
// time gate that paces the periodic environmental checks. Nothing here talks to the case,
// the server or the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/clock.h"

namespace tessaryn {

// The raw text is what the server receives as "type" and what an issue row keeps in `type`.
enum class IssueReportState { below, normal, above };

// "Precedence", "" or "Exceedance".
std::string_view rawValue(IssueReportState state);
// Exactly one of the three texts, compared case-sensitively; nothing for any other text.
std::optional<IssueReportState> issueReportStateFromRawValue(std::string_view rawValue);

// Where `value` stands against [minimum, maximum]: above when the maximum is less than it,
// else below when it is less than the minimum, else normal. A value equal to a limit is
// normal, a value that is not a number is normal, and with the limits crossed a value above
// the maximum counts as above first.
IssueReportState issueReportState(float value, float minimum, float maximum);

// The records, in the field order of their memberwise initialisers (which differs from kind
// to kind). Figures are single precision. Thread safety: plain values; any thread.

// Degrees Celsius; `unit` is the raw text of the temperature unit of the limits.
struct TemperatureIssue {
  float temperature = 0;
  float minTemperature = 0;
  float maxTemperature = 0;
  std::string unit;
  std::string unitAbbreviation;
  IssueReportState state = IssueReportState::normal;
};

// Relative humidity in percent.
struct HumidityIssue {
  float humidity = 0;
  float maxHumidity = 0;
  float minHumidity = 0;
  IssueReportState state = IssueReportState::normal;
};

// Kilopascal; the unit texts name the pressure unit of the limits. (The spelling is the
// vocabulary's own.)
struct BarometricPessureIssue {
  float pressure = 0;
  float maxPressure = 0;
  float minPressure = 0;
  std::string unit;
  std::string unitAbbreviation;
  IssueReportState state = IssueReportState::normal;
};

// Heat index and temperature in degrees Celsius, humidity in percent.
struct HeatIndexIssue {
  float heatIndex = 0;
  float humidity = 0;
  float maxHeatIndex = 0;
  float minHeatIndex = 0;
  float temperature = 0;
  IssueReportState state = IssueReportState::normal;
};

// Feet; the unit texts name the altitude unit of the limits.
struct AltitudeIssue {
  float maxAltitude = 0;
  float minAltitude = 0;
  float altitude = 0;
  std::string unit;
  std::string unitAbbreviation;
  IssueReportState state = IssueReportState::normal;
};

// Kilometres, as the stored-issue upload reads them back; the unit texts name the distance
// unit of the limits.
struct DistanceTravelledIssue {
  float maxDistanceTravelled = 0;
  float minDistanceTravelled = 0;
  float totalDistance = 0;
  std::string unit;
  std::string unitAbbreviation;
  IssueReportState state = IssueReportState::normal;
};

// Minutes.
struct OperationTimeIssue {
  float operationTime = 0;
  float maxOperationTime = 0;
  float minOperationTime = 0;
  IssueReportState state = IssueReportState::normal;
};

// Two declarations of the vocabulary that detection and delivery do not use.
enum class IssueReportType { temperature, humidity, heatIndex, barometricPressure, altitude, distanceTravelled };

class IssueReporting {
 public:
  explicit IssueReporting(tessaryn::platform::TimeInterval lastSyncedTime)
      : lastSyncedTime(lastSyncedTime) {}
  tessaryn::platform::TimeInterval lastSyncedTime;
};

// The gate: opens (answers true) only when more than one period has passed since it was made
// or last opened, and then starts the next period. Reaching the reopening time exactly is
// not enough. A period that is not a number, or infinite, keeps it closed for good.
// Thread safety: one thread at a time (the issue detection uses it under its own lock); the
// clock is the platform's.
class IssueReportManager {
 public:
  // Closed for one period from now.
  explicit IssueReportManager(tessaryn::platform::TimeInterval frequency);

  bool canSendReport();

  tessaryn::platform::TimeInterval frequency() const { return frequency_; }

 private:
  tessaryn::platform::TimeInterval lastSyncedTime_;
  tessaryn::platform::TimeInterval frequency_;
};

}  // namespace tessaryn
