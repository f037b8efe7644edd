// Pieces of the record payloads that the stored records and the live feeds send alike.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/model/acceleration.h"

namespace tessaryn::detail {

inline nlohmann::json vector(const std::map<std::string, float>& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return object;
}

inline nlohmann::json vectors(const MQTTData& data) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& values : data) array.push_back(vector(values));
  return array;
}

inline nlohmann::json stamped(tessaryn::platform::Date time, const std::string& token) {
  return nlohmann::json{{"time", millisecondsSince1970(time)}, {"token", token}};
}

}  // namespace tessaryn::detail
