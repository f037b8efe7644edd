// The decisions of issue detection, apart from when they are made: each check takes the limits
// of the settings document and one figure (a window's aggregate of environment samples, or a
// day's distance or operation time), decides where the figure stands, and, for a reading
// outside its band, gives what is sent (the issue object) and what is stored should sending
// fail (the record). Both carry the limits and the figure in the same units.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "tessaryn/database/environment_records.h"
#include "tessaryn/issues/add_issue_service.h"
#include "tessaryn/model/issue_records.h"
#include "tessaryn/model/device_settings.h"

namespace tessaryn {

using IssueRecord = std::variant<TemperatureIssue, HumidityIssue, BarometricPessureIssue,
                                 HeatIndexIssue, AltitudeIssue, DistanceTravelledIssue,
                                 OperationTimeIssue>;

struct DetectedIssue {
  IssueType type;
  IssueSubType subType;
  IssueReportState state;  // below or above, never normal
  nlohmann::json object;
  IssueRecord record;
};

// The environmental checks. Limits are read in the unit their unit record names (Celsius,
// pounds per square inch, feet) and otherwise in the kind's other unit, compared with the
// window's average in that unit, and converted for the other; a unit record without a unit
// switches its kind off. Humidity has no unit and always runs. Records hold Celsius,
// kilopascal and feet whatever the limits' unit.
std::optional<DetectedIssue> temperatureIssue(const EnvironmentalLimits& limits,
                                              const EnvironmentalDetails& details);
std::optional<DetectedIssue> humidityIssue(const EnvironmentalLimits& limits,
                                           const EnvironmentalDetails& details);
std::optional<DetectedIssue> barometricPressureIssue(const EnvironmentalLimits& limits,
                                                     const EnvironmentalDetails& details);
std::optional<DetectedIssue> heatIndexIssue(const EnvironmentalLimits& limits,
                                            const EnvironmentalDetails& details);
std::optional<DetectedIssue> altitudeIssue(const EnvironmentalLimits& limits,
                                           const EnvironmentalDetails& details);

// A day's distance in kilometres, against limits in kilometres when the distance unit says
// so, else in miles; nothing without a distance unit. The record holds kilometres.
std::optional<DetectedIssue> distanceTravelledIssue(const OperationLimits& limits, float distance);
// A day's operation time in minutes against the two "hours:minutes" limits; nothing when
// either limit is not such a text.
std::optional<DetectedIssue> operationTimeIssue(const OperationLimits& limits, float operatingTime);

// "8:30" and "8.5:0" are 510 minutes; a text without exactly one colon, or with a piece that
// is not wholly a decimal number, gives nothing.
std::optional<float> operationTimeMinutes(std::string_view text);

}  // namespace tessaryn
