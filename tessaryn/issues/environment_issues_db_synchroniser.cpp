// Stored issue rows rebuilt into issue objects and sent again.
#include "tessaryn/issues/environment_issues_db_synchroniser.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "tessaryn/link/log_print.h"
#include "tessaryn/model/environment_helper.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

// Rebuilds stored issue rows into upload reports and sends them again. syncEnvironmentIssues
// queues a flush, syncKind fetches one kind's unsynced rows, storedIssueReport chooses the
// object's shape by the row's entity name, and AddIssueService sends the result. The small helpers
// read a missing figure as zero and put the row's own state text over the one a builder wrote. A
// row that yields no report is flagged as unsendable; one whose upload fails stays unmarked for a
// later flush.
float single(const MOIssueRow& row, std::string_view key) {
  return static_cast<float>(row.figure(key).value_or(0.0));
}

double wide(const MOIssueRow& row, std::string_view key) { return row.figure(key).value_or(0.0); }

// A figure stored as text, read whole as a finite number: "30" and "7.5" read, "abc", "30 min"
// and "nan" do not (a limit the server could not be sent as JSON).
std::optional<float> numberText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  float value = 0;
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // Each test catches something else: "1e50" overflows a float and sets ec, "30 min" stops before
  // the end, and "inf" parses without error but is not finite.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The live builders take the state as an enumeration; a stored row's state text goes out as
// the row holds it.
nlohmann::json withType(nlohmann::json object, const MOIssueRow& row) {
  object["type"] = row.type();
  return object;
}

// Only fills the builders' state parameter; withType overwrites the "type" it produces.
constexpr auto kAny = IssueReportState::normal;

// Serves both temperature and heat index, which differ only in the row keys passed in. The row
// holds Celsius, and the Fahrenheit figures are computed from it.
nlohmann::json temperatureObject(const MOIssueRow& row, std::string_view value,
                                 std::string_view minimum, std::string_view maximum) {
  const float v = single(row, value), lo = single(row, minimum), hi = single(row, maximum);
  return withType(temperatureIssueObject(lo, hi, celcius_to_fahrenheit(lo),
                                         celcius_to_fahrenheit(hi), v, celcius_to_fahrenheit(v),
                                         kAny),
                  row);
}

}  // namespace

std::optional<AddIssueService::ReportIssue> storedIssueReport(const MOIssueRow& row) {
  // A row without a creation time gets a default-constructed date and is still sent.
  const auto createdAt = row.createdAt().value_or(tessaryn::platform::Date{});
  const std::string_view entity = row.entity().name();
  const auto report = [&](IssueType type, IssueSubType subType, nlohmann::json object) {
    return AddIssueService::ReportIssue(type, subType, std::move(object), createdAt);
  };
  using enum IssueSubType;
  if (entity == MOTemperatureIssue::entityName) {
    return report(IssueType::environmental, temperature,
                  temperatureObject(row, "temperature", "minTemperature", "maxTemperature"));
  }
  if (entity == MOHumidityIssue::entityName) {
    return report(IssueType::environmental, humidity,
                  withType(humidityIssueObject(single(row, "humidity"), single(row, "minHumidity"),
                                               single(row, "maxHumidity"), kAny),
                           row));
  }
  if (entity == MOBarometricPressureIssue::entityName) {
    // The row holds kPa and psi is derived. The builder takes the psi reading before the kPa one,
    // hence kpa_to_psi(v) ahead of v below.
    const float v = single(row, "pressure"), lo = single(row, "minPressure"),
                hi = single(row, "maxPressure");
    return report(IssueType::environmental, barometricPressure,
                  withType(barometricPressureIssueObject(lo, hi, kpa_to_psi(lo), kpa_to_psi(hi),
                                                         kpa_to_psi(v), v, kAny),
                           row));
  }
  if (entity == MOHeatIndexIssue::entityName) {
    return report(IssueType::environmental, heatIndex,
                  temperatureObject(row, "heatIndex", "minHeatIndex", "maxHeatIndex"));
  }
  if (entity == MOAltitudeIssue::entityName) {
    // The reading is kept in the row's `temperature`.
    const float v = single(row, "temperature"), lo = single(row, "minAltitude"),
                hi = single(row, "maxAltitude");
    // Here the stored unit is the foot, so the metre figures are the computed ones.
    return report(IssueType::environmental, altitude,
                  withType(altitudeIssueObject(feet_to_meter(lo), feet_to_meter(hi), lo, hi,
                                               feet_to_meter(v), v, kAny),
                           row));
  }
  if (entity == MODistanceTravelledIssue::entityName) {
    // Double precision throughout, unlike the live object.
    const double v = wide(row, "totalDistance"), lo = wide(row, "minDistanceTravelled"),
                 hi = wide(row, "maxDistanceTravelled");
    // Built in place, since distanceTravelledIssueObject takes floats and would narrow the stored
    // doubles.
    return report(IssueType::operational, distanceTravelled,
                  {{"min_value_km", lo},
                   {"max_value_km", hi},
                   {"value_km", v},
                   {"min_value_mi", miles(lo)},
                   {"max_value_mi", miles(hi)},
                   {"value_mi", miles(v)},
                   {"type", row.type()}});
  }
  if (entity == MOIMUIssue::entityName) {
    return report(IssueType::operational, imu, {{"type", row.type()}});
  }
  if (entity == MOOperationTimeIssue::entityName) {
    const auto& timeRow = static_cast<const MOOperationTimeIssue&>(row);
    const auto minimum = numberText(timeRow.text("minOperationTime"));
    const auto maximum = numberText(timeRow.text("maxOperationTime"));
    // One missing or unreadable limit is enough to give up the row, which syncKind then flags. The
    // reading itself is not tested this way.
    if (!minimum || !maximum) return std::nullopt;
    // The 0 only fills the parameter; the stored text replaces it below, or an empty string when
    // the row has none.
    auto object = withType(operationTimeIssueObject(*minimum, *maximum, 0, kAny), row);
    // The value goes as the stored text, a JSON string.
    object["value"] = timeRow.text("operationTime").value_or("");
    return report(IssueType::operational, IssueSubType::operationTime, std::move(object));
  }
  return std::nullopt;
}

// The instance is never deleted, so the pointer captured by queued blocks and upload completions
// stays valid.
EnvironmentIssuesDBSynchroniser& EnvironmentIssuesDBSynchroniser::shared() {
  static auto* instance = new EnvironmentIssuesDBSynchroniser();
  return *instance;
}

void EnvironmentIssuesDBSynchroniser::syncEnvironmentIssues() {
  queue().async([this] {
    // Without a server address the upload sends nothing and never answers: nothing to do.
    if (!endpointUrl(WebServiceURL::addIssue)) return;
    syncKind<MOTemperatureIssue>();
    syncKind<MOHumidityIssue>();
    syncKind<MOBarometricPressureIssue>();
    syncKind<MOHeatIndexIssue>();
    syncKind<MOAltitudeIssue>();
    syncKind<MODistanceTravelledIssue>();
    syncKind<MOIMUIssue>();
    syncKind<MOOperationTimeIssue>();
  });
}

template <class Row>
void EnvironmentIssuesDBSynchroniser::syncKind() {
  auto fetched = fetchNotSynchedEntries<Row>();
  if (!fetched) return;
  for (const auto& row : fetched->rows) {
    // The completion can run after the fetched rows are gone, so it carries the row's identity and
    // not the row.
    const auto id = row->objectID();
    auto issue = storedIssueReport(*row);
    if (!issue) {
      print(PrintCategory::Error,
            std::string(Row::entityName) + " row with limits that are not numbers; never sent.");
      markAsUnsendable(id);
      continue;
    }
    // A refused row is skipped. Each accepted one has to reach endUpload, directly on failure and
    // after the marking on success.
    if (!beginUpload(id)) continue;
    AddIssueService::addIssue(std::move(*issue),
                              [this, id](std::optional<tessaryn::platform::NSError> error) {
                                if (error) return endUpload(id);
                                // The upload is ended from the marking's callback, not beside it;
                                // ended earlier, the row could still be fetched as unsynced and
                                // sent a second time.
                                markAsSynched(id, [this, id] { endUpload(id); });
                              });
  }
}

}  // namespace tessaryn
