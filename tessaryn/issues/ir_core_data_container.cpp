// Storing issue records as rows of the current case.
#include "tessaryn/issues/ir_core_data_container.h"

#include "tessaryn/database/issue_entities.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {

namespace {

// The block runs on its context's queue and touches only rows of that context; the current
// case row of the hub lends it nothing but its identity.
template <class Row, class Record>
void store(const Record& record) {
  TSDatabaseManager::performBlock([record](const TSDatabaseManager::ContextPtr& context) {
    const auto current = TessarynSettingsAccess::vevezIrodMO();
    if (!current) return;
    auto caseRow = getObject<MOVevezIrod>(*current, *context);
    if (!caseRow) return;
    if (!Row::insert(record, caseRow, *context)) return;
    TSDatabaseManager::saveManagedObjectContext(*context);
  });
}

}  // namespace

IRCoreDataContainer& IRCoreDataContainer::shared() {
  static auto* container = new IRCoreDataContainer();
  return *container;
}

void IRCoreDataContainer::reportTemperatureIssue(const TemperatureIssue& issue) {
  store<MOTemperatureIssue>(issue);
}

void IRCoreDataContainer::reportHumidityIssue(const HumidityIssue& issue) {
  store<MOHumidityIssue>(issue);
}

void IRCoreDataContainer::reportBarometricPressureIssue(const BarometricPessureIssue& issue) {
  store<MOBarometricPressureIssue>(issue);
}

void IRCoreDataContainer::reportHeatIndexIssue(const HeatIndexIssue& issue) {
  store<MOHeatIndexIssue>(issue);
}

void IRCoreDataContainer::reportAltitudeIssue(const AltitudeIssue& issue) {
  store<MOAltitudeIssue>(issue);
}

void IRCoreDataContainer::reportShockEventIssue(const std::shared_ptr<MOShockEvent>&) {}

void IRCoreDataContainer::reportDistanceTravelledIssue(const DistanceTravelledIssue& issue) {
  store<MODistanceTravelledIssue>(issue);
}

void IRCoreDataContainer::reportOperationTimeIssue(const OperationTimeIssue& issue) {
  store<MOOperationTimeIssue>(issue);
}

}  // namespace tessaryn
