// The daily endpoints' record shapes.
#include "tools/org_sim/daily_uploads.h"

#include <algorithm>

namespace org_sim {

// Holds one table from endpoint path to the keys its record must carry, and checks uploaded bodies
// against it. The path test and the body check both look the path up here by exact match, so a
// trailing slash counts. The body check returns the first problem it meets as text, or nothing
// when the record fits.
const std::map<std::string, std::vector<std::string>>& dailyRecordKeys() {
  static const std::map<std::string, std::vector<std::string>> keys = {
      {"rest/workingEnvironment/add/daily",
       {"time", "temp_c", "temp_c_min", "temp_c_max", "temp_f", "temp_f_min", "temp_f_max",
        "humidity", "humidity_min", "humidity_max", "atm_pressure", "atm_pressure_min",
        "atm_pressure_max"}},
      {"rest/heatIndex/add/daily",
       {"time", "heat_index_c", "heat_index_c_max", "heat_index_c_min", "heat_index_f",
        "heat_index_f_max", "heat_index_f_min"}},
      {"rest/barometricPressureNAltitude/add/daily",
       {"time", "barometric_pressure_kpa", "barometric_pressure_min_kpa",
        "barometric_pressure_max_kpa", "barometric_pressure_psi", "barometric_pressure_min_psi",
        "barometric_pressure_max_psi", "altitude_feet", "altitude_feet_min", "altitude_feet_max",
        "altitude_meter", "altitude_meter_min", "altitude_meter_max"}},
      {"rest/distanceTravelled/add/",
       {"time", "distance_travelled_kms", "distance_travelled_miles"}},
      {"rest/barcodeScan/add", {"time", "barcode_scan_count"}},
      {"rest/operationTime/add/", {"time", "operation_time"}},
  };
  return keys;
}

bool isDailyPath(const std::string& path) { return dailyRecordKeys().contains(path); }

std::optional<std::string> dailyBodyProblem(const std::string& path, const nlohmann::json& body) {
  const auto rule = dailyRecordKeys().find(path);
  if (rule == dailyRecordKeys().end()) return "not a daily endpoint";
  // The size is tested before body[0] is read, since indexing an empty const array is undefined.
  if (!body.is_array() || body.size() != 1 || !body[0].is_object()) {
    return "the body must be an array of exactly one object";
  }
  const auto& record = body[0];
  for (const auto& [key, value] : record.items()) {
    if (std::find(rule->second.begin(), rule->second.end(), key) == rule->second.end()) {
      return "unexpected key " + key;
    }
  }
  // The loop above refused extra keys; this one refuses missing ones, so the key set must match
  // exactly. A null value fails as not a number.
  for (const auto& key : rule->second) {
    const auto value = record.find(key);
    if (value == record.end()) return "missing key " + key;
    // A value written as 3.0 is parsed as floating point and refused here.
    if (key == "time" || key == "barcode_scan_count") {
      if (!value->is_number_integer()) return key + " must be an integer";
    } else if (!value->is_number()) {
      return key + " must be a number";
    }
  }
  // Safe to index a const object: every list names "time", and the loop has proved it present and
  // an integer.
  const auto time = record["time"].get<std::int64_t>();
  constexpr std::int64_t kDay = 86'400'000;
  // Adding kDay lifts the negative remainder of a time before 1970: -1000 gives 86399000, which
  // passes. 86399999 fails, as the milliseconds must be zero.
  if (((time % kDay) + kDay) % kDay != kDay - 1000) return "time must be 23:59:59 UTC of a day";
  return std::nullopt;
}

}  // namespace org_sim
