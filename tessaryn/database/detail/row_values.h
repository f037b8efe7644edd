// Reading a stored row's attributes with the defaults the record types share: an absent or
// mistyped attribute reads as zero.
#pragma once

#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/managed_object.h"

namespace tessaryn::detail {

inline tessaryn::platform::Date dateOrZero(const tessaryn::platform::store::Value& value) {
  return value.dateValue().value_or(tessaryn::platform::Date{});
}

inline tessaryn::platform::Date dateOf(const tessaryn::platform::store::ManagedObject& row,
                                       std::string_view key) {
  return dateOrZero(row.value(key));
}

inline float floatOf(const tessaryn::platform::store::ManagedObject& row, std::string_view key) {
  return static_cast<float>(row.value(key).doubleValue().value_or(0));
}

}  // namespace tessaryn::detail
