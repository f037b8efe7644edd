// Raw values of the aggregate functions.
#include "tessaryn/database/db_query.h"

#include <array>
#include <utility>

namespace tessaryn {

namespace {
// Both lookups scan this one table, so the two directions cannot disagree. A new function needs
// its own row here and a larger array size.
constexpr std::array<std::pair<DBQuery::Function, std::string_view>, 9> kRawValues{{
    {DBQuery::Function::sum, "sum"},
    {DBQuery::Function::count, "count"},
    {DBQuery::Function::min, "min"},
    {DBQuery::Function::max, "max"},
    {DBQuery::Function::average, "average"},
    {DBQuery::Function::median, "median"},
    {DBQuery::Function::ceiling, "ceiling"},
    {DBQuery::Function::floor, "floor"},
    {DBQuery::Function::abs, "abs"},
}};
}  // namespace

std::string_view DBQuery::rawValue(Function function) {
  for (const auto& [value, raw] : kRawValues) {
    if (value == function) return raw;
  }
  // Reached for a value outside the table; the caller gets an empty view.
  return {};
}

// Matching is exact, so "sum" gives Function::sum while "Sum" gives nothing.
std::optional<DBQuery::Function> DBQuery::functionFromRawValue(std::string_view rawValue) {
  for (const auto& [value, raw] : kRawValues) {
    if (raw == rawValue) return value;
  }
  return std::nullopt;
}

}  // namespace tessaryn
