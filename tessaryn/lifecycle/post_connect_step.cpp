// The post-connect steps' handler names and the queue's list operations.
#include "tessaryn/lifecycle/post_connect_step.h"

#include <algorithm>
#include <sstream>

#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace tessaryn {

namespace {

// By position, as the steps are declared.
constexpr std::array<std::string_view, kPostConnectStepCount> kHandlerNames = {
    "stepPlayConnectionAudio",      "stepGetVevezIrodDetails",   "stepGetVevezIrodSensorDetails",
    "stepStartSensorNotifications", "stepPowerManagement",       "stepRegistrationProcess",
    "stepDownloadMQTTCertificate",  "stepGetDeviceSettings",     "stepConfigurableRateRecords",
    "stepIssueReporting",           "stepStandartDailySync",     "stepCalculateDistanceTravel",
    "stepUpdateBatteryStatus",      "stepUpdateLocation",        "stepSyncOfflineDatabase",
    "stepStartSafeDriverJourney",   "stepHistoricalDataCleanup",
};

std::string stepList(const std::vector<PostConnectStep>& steps) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out << ", ";
    out << caseName(steps[i]);
  }
  out << ']';
  return out.str();
}

}  // namespace

// The step's numeric value indexes the table with no range check, so the argument must be a
// declared enumerator. The returned view points at a string literal, so copies of it stay valid
// for the whole run.
std::string_view stepHandlerName(PostConnectStep step) {
  return kHandlerNames[static_cast<std::size_t>(step)];
}

// A keychain switch that was never stored counts as off, which leaves the safe-driver step out of
// the list.
PostConnectQueue::PostConnectQueue()
    : PostConnectQueue(
          hostIsCoreApp(),
          KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverEnabled).value_or(false)) {}

// The order built here is the order the steps come due, because nextStep() takes the first
// unprocessed entry. With both flags false the list has 5 + 8 + 1 = 14 entries; with both true it
// has 17.
PostConnectQueue::PostConnectQueue(bool isCoreApp, bool safeDriverEnabled) {
  using enum PostConnectStep;
  std::vector<PostConnectStep> list = {connectionAudio, vevezIrodDetails, vevezIrodSensorDetails,
                                       turnOnSensorNotifications, powerManagement};
  // Without the core app these two steps are absent, so restarting from either finds no entry and
  // leaves every flag as it was.
  if (isCoreApp) {
    list.push_back(registrationProcess);
    list.push_back(downloadMQTTCertificate);
  }
  list.insert(list.end(),
              {getDeviceSettings, configurableRateRecords, issueReporting, standartDailySync,
               calculateDistanceTravel, updateBatteryStatus, updateLocation, syncOfflineDatabase});
  if (safeDriverEnabled) list.push_back(startSafeDriverJourney);
  list.push_back(historicalDataCleanup);

  steps_.reserve(list.size());
  for (auto step : list) steps_.push_back({step, false, stepHandlerName(step)});
}

bool PostConnectQueue::finishedSteps() const {
  return std::ranges::all_of(steps_, &Entry::isProcessed);
}

// Returns a copy, so changing it does not touch the queue. The same entry comes back on each call
// until its flag is set.
std::optional<PostConnectQueue::Entry> PostConnectQueue::nextStep() const {
  auto it = std::ranges::find(steps_, false, &Entry::isProcessed);
  if (it == steps_.end()) return std::nullopt;
  return *it;
}

bool PostConnectQueue::contains(PostConnectStep step) const {
  return std::ranges::find(steps_, step, &Entry::step) != steps_.end();
}

// Marking a step that is already done changes nothing. The list holds each step once, so the first
// match is enough.
void PostConnectQueue::markAsFinished(PostConnectStep step) {
  auto it = std::ranges::find(steps_, step, &Entry::step);
  if (it == steps_.end()) {
    print(PrintCategory::Error, "Step not found. This shouldn't have happened.");
  } else {
    it->isProcessed = true;
  }
  print(PrintCategory::General, "Steps status : " + description());
}

void PostConnectQueue::restartQueue(PostConnectStep fromStep) {
  auto it = std::ranges::find(steps_, fromStep, &Entry::step);
  if (it == steps_.end()) {
    print(PrintCategory::Error, "Step not found. Couldn't restart the queue.");
  } else {
    // In the 14-entry list, a restart from getDeviceSettings at index 5 clears 5 to 13 and leaves
    // 0 to 4 alone. Earlier skips in that range are cleared too, so skips meant to hold must be
    // applied after the restart.
    for (; it != steps_.end(); ++it) it->isProcessed = false;
  }
  print(PrintCategory::General, "Steps after restart : " + description());
}

// A skip sets the same flag as a finish, so finishedSteps() and description() cannot tell the two
// apart.
void PostConnectQueue::skipSteps(const std::vector<PostConnectStep>& steps) {
  for (auto& entry : steps_) {
    if (std::ranges::find(steps, entry.step) != steps.end()) entry.isProcessed = true;
  }
  // Logs the steps as requested, including those the list does not contain.
  print(PrintCategory::General, "Steps skipped : " + stepList(steps));
}

// The entries stay in the list, so a later restartQueue() can make them due again.
void PostConnectQueue::stopQueue() {
  for (auto& entry : steps_) entry.isProcessed = true;
  print(PrintCategory::General, "Stopped all next steps.");
}

std::string PostConnectQueue::description() const {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (i > 0) out << ", ";
    out << "(step: " << caseName(steps_[i].step)
        << ", isProcessed: " << (steps_[i].isProcessed ? "true" : "false")
        << ", selector: " << steps_[i].selector << ')';
  }
  out << ']';
  return out.str();
}

}  // namespace tessaryn
