// What the simulated server keeps of the daily sync: one record per case, kind and day, each
// checked against the shape the phone must send (an array of exactly one object with the
// kind's keys, "time" at 23:59:59 UTC of a day in milliseconds since 1970).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace org_sim {

// Thread safety: a value.
struct DailyUpload {
  std::string path;        // the endpoint behind the prefix, e.g. "rest/heatIndex/add/daily"
  std::string serial;      // the case whose token sent it
  std::int64_t time = 0;   // the day's 23:59:59 UTC, milliseconds since 1970
  nlohmann::json record;   // the one object of the body
};

// The six daily endpoints and the keys a record of each carries, "time" included.
const std::map<std::string, std::vector<std::string>>& dailyRecordKeys();
bool isDailyPath(const std::string& path);

// Why `body` is not one day's record for `path`; nothing when it is.
std::optional<std::string> dailyBodyProblem(const std::string& path, const nlohmann::json& body);

}  // namespace org_sim
