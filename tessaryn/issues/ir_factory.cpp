// The issue-detection singleton: the gate, the environment observer, the settings-update
// handling, and the send-or-store of every issue found.
#include "tessaryn/issues/ir_factory.h"

#include <cstdint>
#include <string>
#include <utility>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/issues/add_issue_service.h"
#include "tessaryn/issues/ir_core_data_container.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/sensors/vevez_irod_settings.h"

namespace tessaryn {

namespace {

// Watches environmental readings, checks them against the configured limits and uploads each issue
// found, storing its record when the upload fails. startIssueReporting creates the gate and
// registers the observer; an observation that passes the gate gathers the details of a look-back
// window and runs five checks on them, whose findings go to reportIssue. The distance and
// operation-time checks take a figure directly and use neither gate nor window. mutex_ guards the
// gate. Overloaded joins lambdas into the one visitor that picks the storing call for a record.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void storeRecord(const IssueRecord& record) {
  auto& container = IRCoreDataContainer::shared();
  // std::visit must find a call for each alternative, so a record kind that no lambda here accepts
  // does not compile.
  std::visit(Overloaded{
                 [&](const TemperatureIssue& r) { container.reportTemperatureIssue(r); },
                 [&](const HumidityIssue& r) { container.reportHumidityIssue(r); },
                 [&](const BarometricPessureIssue& r) { container.reportBarometricPressureIssue(r); },
                 [&](const HeatIndexIssue& r) { container.reportHeatIndexIssue(r); },
                 [&](const AltitudeIssue& r) { container.reportAltitudeIssue(r); },
                 [&](const DistanceTravelledIssue& r) { container.reportDistanceTravelledIssue(r); },
                 [&](const OperationTimeIssue& r) { container.reportOperationTimeIssue(r); },
             },
             record);
}

// The platform's plain description of a date: UTC with its offset.
std::string dateDescription(tessaryn::platform::Date date) {
  // The offset is quoted literal text, right only because the zone is fixed to UTC.
  return tessaryn::platform::formatDate(date, "yyyy-MM-dd HH:mm:ss '+0000'",
                                        tessaryn::platform::TimeZone::utc());
}

// The look-back window in whole seconds: nothing for an interval that is no usable period
// (a frequency of zero or below) or too long to count in seconds, never a conversion of a
// value that is not finite.
std::optional<std::int64_t> windowSeconds(const MobileDataTransferSetting& settings) {
  const auto period = timerPeriod(settings.environmentalLimitTimeInterval());
  // The bound sits just under the largest signed 64-bit integer, about 9.22e18, as converting a
  // larger double is undefined. Below it, fractions are cut: 90.7 gives 90.
  if (!period || *period >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(*period);
}

using Check = std::optional<DetectedIssue> (*)(const EnvironmentalLimits&,
                                               const EnvironmentalDetails&);

// Limits are read afresh for each check. An issue is stamped with the time of detection, not the
// time of a reading.
void runEnvironmentalCheck(Check check, const EnvironmentalDetails& details) {
  const auto limits = TessarynSettings::shared().environmentalLimits();
  if (!limits) return;
  if (auto issue = check(*limits, details)) reportIssue(*issue, tessaryn::platform::now());
}

}  // namespace

// The object is sent while the record waits in the completion, copied because that can run after
// the issue is gone. An error, a URL that could not be built included, stores the record; success
// stores nothing.
void reportIssue(const DetectedIssue& issue, tessaryn::platform::Date createdAt) {
  AddIssueService::addIssue(
      AddIssueService::ReportIssue(issue.type, issue.subType, issue.object, createdAt),
      [record = issue.record](std::optional<tessaryn::platform::NSError> error) {
        if (error) storeRecord(record);
      });
}

IRFactory& IRFactory::shared() {
  static auto* factory = new IRFactory();
  return *factory;
}

IRFactory::IRFactory() {
  // The callback captures this, so the token is kept for the destructor to remove the observer
  // with.
  settingsObserver_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      NotificationName::DeviceSettingsUpdated, tessaryn::platform::DispatchQueue::main(),
      [this](const tessaryn::platform::Notification&) { deviceSettingsUpdated(); });
}

IRFactory::~IRFactory() {
  tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(settingsObserver_);
}

// Leaving early for want of a connection, settings or the enabled flag keeps reporting that
// already runs as it is; an unusable period stops it.
void IRFactory::startIssueReporting() {
  if (!connectedVevezIrod()) return;
  const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
  if (!settings || !settings->environmentalLimitExceedanceEnabled) return;
  const auto period = timerPeriod(settings->environmentalLimitTimeInterval());
  if (!period) {
    // A gate of such a period would never open, or open at every reading: no check at all.
    stopIssueReporting();
    return;
  }
  {
    // The lock covers just the swap. A second start replaces the gate with a fresh one.
    std::lock_guard lock(mutex_);
    issueReportManager_ = std::make_unique<IssueReportManager>(*period);
  }
  setupObservers();
}

// The observer goes first. A reading already on its way may then find no gate, in which case
// environmentObserved returns.
void IRFactory::stopIssueReporting() {
  deregisterObservers();
  std::lock_guard lock(mutex_);
  issueReportManager_.reset();
}

// The observer carries a copy of the settings, so it has to be registered again to see new ones.
// If reporting was never started there is no gate, and the renewed observer does nothing with a
// reading.
void IRFactory::deviceSettingsUpdated() {
  deregisterObservers();
  setupObservers();
}

bool IRFactory::isReporting() const {
  // Tells whether the gate exists, not whether an observer is registered.
  std::lock_guard lock(mutex_);
  return issueReportManager_ != nullptr;
}

void IRFactory::setupObservers() {
  setupEnvironmentObserver();
}

void IRFactory::deregisterObservers() {
  EnvironmentReport::deRegisterForNotification(std::string(TessarynIssueReportObserverForEnvironment));
}

void IRFactory::setupEnvironmentObserver() {
  const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
  if (!settings || !settings->environmentalLimitExceedanceEnabled) return;
  if (!windowSeconds(*settings)) return;
  const double interval = VevezIrodSettings::shared().environmentalDefaultRate();
  EnvironmentReport::registerForNotification(
      std::string(TessarynIssueReportObserverForEnvironment), interval,
      [this, settings = *settings](const Environment&) { environmentObserved(settings); });
}

void IRFactory::environmentObserved(const MobileDataTransferSetting& settings) {
  {
    // Released before the database query and the checks, so that starting, stopping and
    // isReporting need not wait for them.
    std::lock_guard lock(mutex_);
    if (!issueReportManager_ || !issueReportManager_->canSendReport()) return;
  }
  const auto window = windowSeconds(settings);
  if (!window) return;
  const auto now = tessaryn::platform::now();
  // With a window of 900 seconds, an observation at 12:00:00 gathers the details from 11:45:00 to
  // 12:00:00. The reading handed to the observer is not used itself.
  const auto from = dateBeforeSeconds(now, *window);
  if (!from) return;
  const auto details = MOEnvironment::getEnvironmentalDetails(*from, now);
  if (!details) return;
  print(PrintCategory::PublicRelease,
        "Issue reporting for Environment: Number of entries considered: " +
            std::to_string(details->entriesCount) + " fromTime: " + dateDescription(*from) +
            " toTime: " + dateDescription(tessaryn::platform::now()));
  // The five checks share one set of details and each can report its own issue, so a single
  // observation can start up to five uploads.
  checkForTemperatureIssue(*details);
  checkForHumidityIssue(*details);
  checkForBarometricPressureIssue(*details);
  checkForHeatIndexIssue(*details);
  checkForAltitudeIssue(*details);
}

void IRFactory::checkForTemperatureIssue(const EnvironmentalDetails& details) {
  runEnvironmentalCheck(temperatureIssue, details);
}

void IRFactory::checkForHumidityIssue(const EnvironmentalDetails& details) {
  runEnvironmentalCheck(humidityIssue, details);
}

void IRFactory::checkForBarometricPressureIssue(const EnvironmentalDetails& details) {
  runEnvironmentalCheck(barometricPressureIssue, details);
}

void IRFactory::checkForHeatIndexIssue(const EnvironmentalDetails& details) {
  runEnvironmentalCheck(heatIndexIssue, details);
}

void IRFactory::checkForAltitudeIssue(const EnvironmentalDetails& details) {
  runEnvironmentalCheck(altitudeIssue, details);
}

// No gate stands before this check, so each call that finds an issue uploads it. The issue carries
// the caller's date, not the current time.
void IRFactory::checkForDistanceTravelledIssue(float distance,
                                               tessaryn::platform::Date distanceTravelledDate) {
  const auto limits = TessarynSettings::shared().operationalLimits();
  if (!limits) return;
  if (auto issue = distanceTravelledIssue(*limits, distance)) {
    reportIssue(*issue, distanceTravelledDate);
  }
}

// Works like the distance check, with the same operational limits and the caller's date; without
// limits nothing is reported.
void IRFactory::checkForOperationTimeIssue(float operatingTime,
                                           tessaryn::platform::Date operationTimeDate) {
  const auto limits = TessarynSettings::shared().operationalLimits();
  if (!limits) return;
  if (auto issue = operationTimeIssue(*limits, operatingTime)) {
    reportIssue(*issue, operationTimeDate);
  }
}

}  // namespace tessaryn
