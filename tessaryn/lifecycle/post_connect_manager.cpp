// The post-connect manager: its queue operations, the table of step handlers by name, and
// what each step starts.
#include "tessaryn/lifecycle/post_connect_manager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "tessaryn/core/audio_players.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/http_client.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

struct NamedHandler {
  std::string_view name;
  PostConnectManager::Handler handler;
};

// Every step's handler, by the name its queue entry carries.
const std::array<NamedHandler, kPostConnectStepCount>& handlerTable() {
  using M = PostConnectManager;
  static const std::array<NamedHandler, kPostConnectStepCount> table = {{
      {"stepPlayConnectionAudio", &M::stepPlayConnectionAudio},
      {"stepGetVevezIrodDetails", &M::stepGetVevezIrodDetails},
      {"stepGetVevezIrodSensorDetails", &M::stepGetVevezIrodSensorDetails},
      {"stepStartSensorNotifications", &M::stepStartSensorNotifications},
      {"stepPowerManagement", &M::stepPowerManagement},
      {"stepRegistrationProcess", &M::stepRegistrationProcess},
      {"stepDownloadMQTTCertificate", &M::stepDownloadMQTTCertificate},
      {"stepGetDeviceSettings", &M::stepGetDeviceSettings},
      {"stepConfigurableRateRecords", &M::stepConfigurableRateRecords},
      {"stepIssueReporting", &M::stepIssueReporting},
      {"stepStandartDailySync", &M::stepStandartDailySync},
      {"stepCalculateDistanceTravel", &M::stepCalculateDistanceTravel},
      {"stepUpdateBatteryStatus", &M::stepUpdateBatteryStatus},
      {"stepUpdateLocation", &M::stepUpdateLocation},
      {"stepSyncOfflineDatabase", &M::stepSyncOfflineDatabase},
      {"stepStartSafeDriverJourney", &M::stepStartSafeDriverJourney},
      {"stepHistoricalDataCleanup", &M::stepHistoricalDataCleanup},
  }};
  return table;
}

// The steps from the enrolment on reach the server, the broker or the stored rows in the
// current case's name: without its row they have no case to act for.
bool needsCaseRow(PostConnectStep step) {
  return static_cast<int>(step) >= static_cast<int>(PostConnectStep::registrationProcess);
}

std::string errorText(const tessaryn::platform::NSError& error) {
  return error.localizedDescription;
}

}  // namespace

PostConnectManager& PostConnectManager::shared() {
  static auto* instance = [] {
    auto* made = new PostConnectManager();
    // From now on the parts below the lifecycle reach the queue through this one.
    setPostConnectControl(made);
    return made;
  }();
  return *instance;
}

bool PostConnectManager::queuedOnMain(std::function<void()> operation) {
  if (tessaryn::platform::RunLoop::isMainThread()) return false;
  tessaryn::platform::DispatchQueue::main().async(std::move(operation));
  return true;
}

bool PostConnectManager::changeQueue(const std::function<void(PostConnectQueue&)>& change) {
  // Only the main thread changes the queue, so the copy cannot go stale between the two
  // locked sections; the lock is for readers on other threads.
  std::optional<PostConnectQueue> copy;
  {
    std::lock_guard lock(mutex_);
    copy = postConnectQueue_;
  }
  if (!copy) return false;
  change(*copy);
  std::lock_guard lock(mutex_);
  postConnectQueue_ = std::move(copy);
  return true;
}

bool PostConnectManager::isPostConnectionQueueFinished() const {
  std::lock_guard lock(mutex_);
  return !postConnectQueue_ || postConnectQueue_->finishedSteps();
}

bool PostConnectManager::hasFinishedQueue() const {
  std::lock_guard lock(mutex_);
  return postConnectQueue_ && postConnectQueue_->finishedSteps();
}

std::optional<PostConnectQueue> PostConnectManager::postConnectQueue() const {
  std::lock_guard lock(mutex_);
  return postConnectQueue_;
}

void PostConnectManager::startPostConnectQueue() {
  if (queuedOnMain([this] { startPostConnectQueue(); })) return;
  cancelRegistrationRetry();
  PostConnectQueue fresh;
  std::lock_guard lock(mutex_);
  postConnectQueue_ = std::move(fresh);
  running_.reset();
  waitsForCaseRow_ = false;
  reusesGrants_ = true;
}

void PostConnectManager::processQueue() {
  if (queuedOnMain([this] { processQueue(); })) return;
  std::optional<PostConnectQueue::Entry> next;
  {
    std::lock_guard lock(mutex_);
    if (!postConnectQueue_) return;
    next = postConnectQueue_->nextStep();
  }
  {
    std::lock_guard lock(mutex_);
    waitsForCaseRow_ = false;
  }
  if (!next) {
    print(PrintCategory::General, "Finish with queue.");
    return;
  }
  if (needsCaseRow(next->step) && !TessarynSettingsAccess::vevezIrodMO()) {
    // A restart after the case went, or a step reached before the case's row was current
    // (a full store could not take it): run now, the step would act for no case. It stays
    // due; the row becoming current (caseRowBecameCurrent()), the finish of the case-details
    // step or the next session's new queue takes it up.
    {
      std::lock_guard lock(mutex_);
      waitsForCaseRow_ = true;
    }
    print(PrintCategory::General | PrintCategory::PublicRelease,
          "Step " + std::string(caseName(next->step)) +
              " waits for the case's identity: no current case row.");
    return;
  }
  if (auto handler = handlerNamed(next->selector)) {
    {
      std::lock_guard lock(mutex_);
      // A step still in flight here is superseded: this start is the one that counts.
      running_ = Run{next->step, ++lastTicket_};
    }
    (this->*handler)();
  } else {
    // Cannot happen with the table above; never leave the queue stuck on it silently.
    print(PrintCategory::Error,
          "No handler for post-connect step " + std::string(caseName(next->step)) + ".");
  }
}

void PostConnectManager::markAsFinish(PostConnectStep step) {
  if (queuedOnMain([this, step] { markAsFinish(step); })) return;
  if (!postConnectQueue()) return;
  if (!endRun(step)) return logDropped(step);
  finish(step);
}

void PostConnectManager::finish(PostConnectStep step) {
  if (changeQueue([step](PostConnectQueue& queue) { queue.markAsFinished(step); })) {
    processQueue();
  }
}

std::uint64_t PostConnectManager::runningTicket() const {
  std::lock_guard lock(mutex_);
  return running_ ? running_->ticket : 0;
}

bool PostConnectManager::endRun(PostConnectStep step) {
  std::lock_guard lock(mutex_);
  // With nothing in flight a finish cannot cut into a run: it counts, as an owner called
  // outside the steps may finish its step.
  if (!running_) return true;
  if (running_->step != step) return false;
  running_.reset();
  return true;
}

bool PostConnectManager::endRun(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (!running_ || running_->ticket != ticket) return false;
  running_.reset();
  return true;
}

void PostConnectManager::supersedeRun() {
  std::lock_guard lock(mutex_);
  running_.reset();
}

void PostConnectManager::logDropped(PostConnectStep step) {
  print(PrintCategory::General, "Step " + std::string(caseName(step)) +
                                    " was not running (restarted or stopped since); its finish "
                                    "is ignored.");
}

void PostConnectManager::restartQueue(PostConnectStep fromStep) {
  if (queuedOnMain([this, fromStep] { restartQueue(fromStep); })) return;
  if (changeQueue([fromStep](PostConnectQueue& queue) { queue.restartQueue(fromStep); })) {
    stopReusingGrants(fromStep);
    supersedeRun();
    processQueue();
  }
}

void PostConnectManager::skipSteps(std::vector<PostConnectStep> steps) {
  if (queuedOnMain([this, steps] { skipSteps(steps); })) return;
  changeQueue([&steps](PostConnectQueue& queue) { queue.skipSteps(steps); });
}

void PostConnectManager::stopQueue() {
  if (queuedOnMain([this] { stopQueue(); })) return;
  cancelRegistrationRetry();
  if (changeQueue([](PostConnectQueue& queue) { queue.stopQueue(); })) {
    supersedeRun();
    processQueue();
  }
}

void PostConnectManager::restartQueue(PostConnectStep fromStep,
                                      std::vector<PostConnectStep> skipping) {
  if (queuedOnMain([this, fromStep, skipping] { restartQueue(fromStep, skipping); })) return;
  if (changeQueue([&](PostConnectQueue& queue) {
        queue.restartQueue(fromStep);
        queue.skipSteps(skipping);
      })) {
    stopReusingGrants(fromStep);
    supersedeRun();
    processQueue();
  }
}

void PostConnectManager::stopReusingGrants(PostConnectStep fromStep) {
  // A restart from a step before the enrolment (the serial number read again) is the same
  // session's; one from the enrolment on is asked for because the server's answer may differ.
  if (static_cast<int>(fromStep) < static_cast<int>(PostConnectStep::registrationProcess)) return;
  std::lock_guard lock(mutex_);
  reusesGrants_ = false;
}

std::optional<CaseIdentity> PostConnectManager::caseWithHeldGrants() const {
  {
    std::lock_guard lock(mutex_);
    if (!reusesGrants_) return std::nullopt;
  }
  return HeldServerGrants::currentCase();
}

void PostConnectManager::caseRowBecameCurrent() {
  if (queuedOnMain([this] { caseRowBecameCurrent(); })) return;
  {
    std::lock_guard lock(mutex_);
    // Only a queue stopped at the row goes on: anything else is running or done, and a second
    // start would run its step twice.
    if (!waitsForCaseRow_ || running_) return;
  }
  if (!TessarynSettingsAccess::vevezIrodMO()) return;
  print(PrintCategory::General | PrintCategory::PublicRelease,
        "The case's row is current now; the post-connect steps go on.");
  processQueue();
}

PostConnectManager::Handler PostConnectManager::handlerNamed(std::string_view name) {
  for (const auto& entry : handlerTable()) {
    if (entry.name == name) return entry.handler;
  }
  return nullptr;
}

void PostConnectManager::resetForTesting() {
  if (registrationRetry_) registrationRetry_->invalidate();
  registrationRetry_.reset();
  registrationWaitsForPolicy_ = false;
  settingsWaitForPolicy_ = false;
  std::shared_ptr<RegistrationFlow> flow;
  std::lock_guard lock(mutex_);
  postConnectQueue_.reset();
  running_.reset();
  waitsForCaseRow_ = false;
  reusesGrants_ = false;
  flow = std::exchange(registrationFlowManager_, nullptr);
  HeldServerGrants::shared().forget();
}

void PostConnectManager::finishUnavailable(PostConnectStep step, std::string_view owner) {
  logNotAvailable("Post-connect step " + std::string(caseName(step)) + ": " + std::string(owner) +
                  " is");
  markAsFinish(step);
}

// ---- The steps ----

void PostConnectManager::stepPlayConnectionAudio() {
  ConnectionAudioManager().playAudio();
  markAsFinish(PostConnectStep::connectionAudio);
}

void PostConnectManager::stepGetVevezIrodDetails() {
  // The connection manager finishes this step once the details carry a serial number.
  auto owner = LifecycleServices::current().caseDetails;
  if (!owner) return finishUnavailable(PostConnectStep::vevezIrodDetails, "ConnectionManager");
  owner->getVevezIrodDetails();
}

void PostConnectManager::stepGetVevezIrodSensorDetails() {
  auto owner = LifecycleServices::current().sensorDetails;
  if (!owner) {
    return finishUnavailable(PostConnectStep::vevezIrodSensorDetails, "VevezirodStartupReport");
  }
  owner->getVevezIrodSensorDetails();
}

void PostConnectManager::stepStartSensorNotifications() {
  auto owner = LifecycleServices::current().sensorNotifications;
  if (!owner) {
    return finishUnavailable(PostConnectStep::turnOnSensorNotifications, "VevezIrodSettings");
  }
  owner->startSensorNotifications();
}

void PostConnectManager::stepPowerManagement() {
  auto owner = LifecycleServices::current().powerManagement;
  if (!owner) return finishUnavailable(PostConnectStep::powerManagement, "PowerManagement");
  owner->applyDefaultAlgorithm();
  markAsFinish(PostConnectStep::powerManagement);
}

void PostConnectManager::stepRegistrationProcess() {
  auto& grants = HeldServerGrants::shared();
  // The same case again in this launch, its login and MQTT identity still held: nothing is
  // asked again, only what changed since is sent. Without the identity the flow runs whole,
  // since the identity's download decrypts with the key exchange's pair.
  if (const auto held = caseWithHeldGrants();
      held && grants.holdsEnrolment(*held) && grants.holdsCertificate(*held)) {
    print(PrintCategory::General | PrintCategory::PublicRelease,
          "Case " + held->serialNumber +
              " is enrolled and logged in since its last connection; the server is not asked "
              "again.");
    grants.sendChangesSinceEnrolment(*held);
    VevezIrodOperations::setVevezIrodRegistered(true);
    tessaryn::platform::NotificationCenter::defaultCenter().post(
        NotificationName::RegistrationStatusChanged);
    return registrationFinished(runningTicket(), true, std::nullopt, std::nullopt);
  }
  auto make = LifecycleServices::current().makeRegistrationFlow;
  auto flow = make ? make() : nullptr;
  if (!flow) return finishUnavailable(PostConnectStep::registrationProcess, "RegistrationService");
  {
    std::lock_guard lock(mutex_);
    registrationFlowManager_ = flow;
  }
  // The flow is also held by its own completion, so a restart that replaces it above does not
  // drop a call still on its way.
  flow->startRegistrationFlow([this, keepAlive = flow, ticket = runningTicket(),
                               asked = HeldServerGrants::currentCase()](
                                  bool isRegistered,
                                  std::optional<tessaryn::platform::NSError> error) {
    registrationFinished(ticket, isRegistered, std::move(error), asked);
  });
}

void PostConnectManager::registrationFinished(std::uint64_t ticket, bool isRegistered,
                                              std::optional<tessaryn::platform::NSError> error,
                                              std::optional<CaseIdentity> asked) {
  if (queuedOnMain([this, ticket, isRegistered, error, asked] {
        registrationFinished(ticket, isRegistered, error, asked);
      })) {
    return;
  }
  using enum PostConnectStep;
  // A restart started the step again: only that later start's outcome decides what follows.
  if (!endRun(ticket)) return logDropped(registrationProcess);
  cancelRegistrationRetry();
  if (asked) {
    // The server's answer for that case, whichever case is current now.
    if (isRegistered && !error) {
      HeldServerGrants::shared().enrolled(*asked);
    } else {
      HeldServerGrants::shared().forget();
    }
  }
  // A run the retry policy held back, or that met the server in trouble (a 5xx, no answer),
  // or whose login the server refused, waits for the policy with every other path: it goes
  // again when the policy says a turn may go, or as soon as the server is back.
  auto& policy = RetryPolicy::shared();
  const bool waitsForPolicy = error && (isHeldBack(*error) || enrolmentRunInTrouble(policy) ||
                                        (isRegistered && policy.loginRefused()));
  const bool timedOut = error && error->domain == kWebServiceErrorDomain &&
                        error->localizedDescription == kRequestTimedOutDescription;
  // The server knows the case (its credentials are there), or handed it a code to be
  // enrolled with: what needs the case's login goes, or waits for the enrolment.
  if (isRegistered) {
    policy.caseEnrolled();
  } else if (!error) {
    policy.caseNotEnrolled();
  }
  if (error) {
    tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::RegistrationFailed,
                                                                  *error);
    // A server that did not answer in time may well answer later; other failures (a refusal,
    // a bad reply) wait for the usual restarts.
    if (waitsForPolicy) {
      waitForPolicy();
    } else if (timedOut) {
      scheduleRegistrationRetry();
    }
  }
  if (isRegistered && !error) {
    finish(registrationProcess);
  } else if (!isRegistered) {
    skipSteps({registrationProcess, downloadMQTTCertificate, getDeviceSettings,
               configurableRateRecords, issueReporting, standartDailySync, updateBatteryStatus,
               syncOfflineDatabase});
    processQueue();
  } else {
    // Registered, but the login that follows the registration check failed. A refused login is
    // asked again when the policy's wait for it is over (growing with each refusal), so that
    // what waits for the server goes in this launch once the server takes it.
    skipSteps({registrationProcess, downloadMQTTCertificate, getDeviceSettings, standartDailySync,
               updateBatteryStatus, syncOfflineDatabase});
    processQueue();
    if (!waitsForPolicy && !timedOut) scheduleRegistrationRetry(RenewalBackoff::kFirstSeconds);
  }
  if (ShouldEnableDebugOption) {
    if (!error) {
      TSDiagnoseSDKAccess::setAuthenticationAPIDone(
          {"API call successful.",
           std::string("All authentication calls successful. Vevezirod registration status: ") +
               (isRegistered ? "true" : "false"),
           HealthCheckupStatus::success});
    } else {
      TSDiagnoseSDKAccess::setAuthenticationAPIDone(
          {"Intial authentication API call failed.",
           "API call failed with an error:\n" + errorText(*error), HealthCheckupStatus::failed});
    }
  }
}

void PostConnectManager::scheduleRegistrationRetry(double seconds) {
  cancelRegistrationRetry();
  print(
      PrintCategory::General | PrintCategory::PublicRelease,
      "The enrolment is tried again in " + std::to_string(static_cast<int>(seconds + 0.5)) + " s.");
  registrationRetry_ = tessaryn::platform::Timer::scheduledTimer(
      seconds, false,
      [this](tessaryn::platform::Timer&) {
        registrationRetry_.reset();
        restartQueue(PostConnectStep::registrationProcess);
      },
      tessaryn::platform::RunLoop::main());
}

void PostConnectManager::listenToPolicy() {
  static std::once_flag listening;
  std::call_once(listening, [this] {
    const auto tell = [this] {
      resumeRegistration();
      resumeSettings();
    };
    RetryPolicy::shared().onResume(tell);
    RetryPolicy::shared().onRetryDue(tell);
  });
}

void PostConnectManager::settingsWaitForPolicy() {
  listenToPolicy();
  settingsWaitForPolicy_ = true;
  RetryPolicy::shared().tellWhenRetryDue(RetryPolicy::Work::firstTry, RetryPolicy::Needs::login);
}

void PostConnectManager::resumeSettings() {
  if (!settingsWaitForPolicy_) return;
  settingsWaitForPolicy_ = false;
  auto owner = LifecycleServices::current().deviceSettings;
  if (!owner || !TessarynSettingsAccess::vevezIrodMO()) return;
  owner->getDeviceSettings([this, asked = HeldServerGrants::currentCase()](
                               std::optional<tessaryn::platform::NSError> error) {
    tessaryn::platform::DispatchQueue::main().async([this, error, asked] {
      if (!error) {
        if (asked) HeldServerGrants::shared().settingsFetched(*asked);
        return;
      }
      if (isHeldBack(*error) || RetryPolicy::shared().serverInTrouble()) settingsWaitForPolicy();
    });
  });
}

void PostConnectManager::waitForPolicy() {
  cancelRegistrationRetry();
  auto& policy = RetryPolicy::shared();
  listenToPolicy();
  registrationWaitsForPolicy_ = true;
  const double seconds = policy.secondsUntilRetry(RetryPolicy::Needs::enrolment);
  print(PrintCategory::General | PrintCategory::PublicRelease,
        "The enrolment is tried again in " +
            std::to_string(static_cast<int>(std::ceil(std::min(seconds, 86400.0)))) + " s" +
            (enrolmentRunInTrouble(policy) ? ", or as soon as the server answers again." : "."));
  // Told when its turn may go, whether or not another path asks before.
  policy.tellWhenRetryDue(RetryPolicy::Work::firstTry, RetryPolicy::Needs::enrolment);
}

void PostConnectManager::resumeRegistration() {
  if (!registrationWaitsForPolicy_) return;
  // Another path's probe may have gone first: the run asks for its own turn, and waits again
  // when the policy holds it back.
  registrationWaitsForPolicy_ = false;
  restartQueue(PostConnectStep::registrationProcess);
}

void PostConnectManager::cancelRegistrationRetry() {
  registrationWaitsForPolicy_ = false;
  if (!registrationRetry_) return;
  registrationRetry_->invalidate();
  registrationRetry_.reset();
}

void PostConnectManager::stepDownloadMQTTCertificate() {
  if (const auto held = caseWithHeldGrants();
      held && HeldServerGrants::shared().holdsCertificate(*held)) {
    print(PrintCategory::General, "Case " + held->serialNumber +
                                      " keeps its MQTT identity of its last connection.");
    return certificateFinished(runningTicket(), std::nullopt, std::nullopt);
  }
  auto owner = LifecycleServices::current().mqttCertificate;
  if (!owner) {
    return finishUnavailable(PostConnectStep::downloadMQTTCertificate, "GetSLLCertificateService");
  }
  owner->getSSLCerificate([this, ticket = runningTicket(), asked = HeldServerGrants::currentCase()](
                              std::optional<tessaryn::platform::NSError> error) {
    certificateFinished(ticket, std::move(error), asked);
  });
}

void PostConnectManager::certificateFinished(std::uint64_t ticket,
                                             std::optional<tessaryn::platform::NSError> error,
                                             std::optional<CaseIdentity> asked) {
  if (queuedOnMain([this, ticket, error, asked] { certificateFinished(ticket, error, asked); })) {
    return;
  }
  if (!endRun(ticket)) return logDropped(PostConnectStep::downloadMQTTCertificate);
  if (asked) {
    if (error) {
      HeldServerGrants::shared().forgetCertificate();
    } else {
      HeldServerGrants::shared().certificateStored(*asked);
    }
  }
  finish(PostConnectStep::downloadMQTTCertificate);
  if (ShouldEnableDebugOption) {
    if (!error) {
      TSDiagnoseSDKAccess::setCrrDetailsAPIDone({"CRR details call successful.",
                                                 "CRR connection details and certificate received "
                                                 "successful.",
                                                 HealthCheckupStatus::success});
    } else {
      TSDiagnoseSDKAccess::setCrrDetailsAPIDone(
          {"CRR details API call failed.",
           "CRR details API call failed with an error:\n" + errorText(*error),
           HealthCheckupStatus::failed});
    }
  }
}

void PostConnectManager::stepGetDeviceSettings() {
  if (const auto held = caseWithHeldGrants();
      held && HeldServerGrants::shared().holdsSettings(*held)) {
    print(PrintCategory::General, "Case " + held->serialNumber +
                                      " keeps its settings until their next check is due.");
    return deviceSettingsFinished(runningTicket(), std::nullopt, std::nullopt);
  }
  auto owner = LifecycleServices::current().deviceSettings;
  if (!owner) return finishUnavailable(PostConnectStep::getDeviceSettings, "DeviceSettingService");
  owner->getDeviceSettings([this, ticket = runningTicket(), asked = HeldServerGrants::currentCase()](
                               std::optional<tessaryn::platform::NSError> error) {
    deviceSettingsFinished(ticket, std::move(error), asked);
  });
}

void PostConnectManager::deviceSettingsFinished(std::uint64_t ticket,
                                                std::optional<tessaryn::platform::NSError> error,
                                                std::optional<CaseIdentity> asked) {
  if (queuedOnMain([this, ticket, error, asked] { deviceSettingsFinished(ticket, error, asked); })) {
    return;
  }
  if (!endRun(ticket)) return logDropped(PostConnectStep::getDeviceSettings);
  if (asked) {
    if (error) {
      HeldServerGrants::shared().forgetSettings();
    } else {
      HeldServerGrants::shared().settingsFetched(*asked);
    }
  }
  finish(PostConnectStep::getDeviceSettings);
  if (error && (isHeldBack(*error) || RetryPolicy::shared().serverInTrouble())) {
    settingsWaitForPolicy();
  }
  if (ShouldEnableDebugOption) {
    if (!error) {
      TSDiagnoseSDKAccess::setSettingsAPIDone({"Settings recevied successfully.",
                                               "Settings recevied successfully.",
                                               HealthCheckupStatus::success});
    } else {
      TSDiagnoseSDKAccess::setSettingsAPIDone(
          {"Settings API call failed.",
           "Settings API call failed with an error:\n" + errorText(*error),
           HealthCheckupStatus::failed});
    }
  }
}

void PostConnectManager::stepConfigurableRateRecords() {
  auto owner = LifecycleServices::current().configurableRateRecords;
  if (!owner) {
    return finishUnavailable(PostConnectStep::configurableRateRecords, "CRRFactorySetting");
  }
  owner->startCRRObservers();
  markAsFinish(PostConnectStep::configurableRateRecords);
}

void PostConnectManager::stepIssueReporting() {
  auto owner = LifecycleServices::current().issueReporting;
  if (!owner) return finishUnavailable(PostConnectStep::issueReporting, "IRFactory");
  owner->startIssueReporting();
  markAsFinish(PostConnectStep::issueReporting);
}

void PostConnectManager::stepStandartDailySync() {
  auto owner = LifecycleServices::current().dailySync;
  if (!owner) return finishUnavailable(PostConnectStep::standartDailySync, "DailySyncOperations");
  owner->startStandardDataDailySync();
  markAsFinish(PostConnectStep::standartDailySync);
}

void PostConnectManager::stepCalculateDistanceTravel() {
  auto owner = LifecycleServices::current().distanceTravelled;
  if (!owner) {
    return finishUnavailable(PostConnectStep::calculateDistanceTravel, "DistanceTravelledManager");
  }
  owner->startCalculatingDistanceTravelled();
  markAsFinish(PostConnectStep::calculateDistanceTravel);
}

void PostConnectManager::stepUpdateBatteryStatus() {
  auto owner = LifecycleServices::current().serverReports;
  if (!owner) {
    return finishUnavailable(PostConnectStep::updateBatteryStatus, "TessarynNotificationObserver");
  }
  owner->setupBatteryStatusObserver();
  markAsFinish(PostConnectStep::updateBatteryStatus);
}

void PostConnectManager::stepUpdateLocation() {
  auto owner = LifecycleServices::current().serverReports;
  if (!owner) {
    return finishUnavailable(PostConnectStep::updateLocation, "TessarynNotificationObserver");
  }
  owner->setupLocationUpdateObserver();
  markAsFinish(PostConnectStep::updateLocation);
}

void PostConnectManager::stepSyncOfflineDatabase() {
  // The offline manager finishes this step: at once when offline, else after its upload.
  auto owner = LifecycleServices::current().offlineSync;
  if (!owner) {
    return finishUnavailable(PostConnectStep::syncOfflineDatabase, "TessarynOfflineManager");
  }
  owner->syncOfflineDatabase();
}

void PostConnectManager::stepStartSafeDriverJourney() {
  auto owner = LifecycleServices::current().safeDriver;
  if (!owner) {
    return finishUnavailable(PostConnectStep::startSafeDriverJourney, "SafeDriverManager");
  }
  owner->startSafeDriverJourneyInitially();
  markAsFinish(PostConnectStep::startSafeDriverJourney);
}

void PostConnectManager::stepHistoricalDataCleanup() {
  auto owner = LifecycleServices::current().historicalCleanup;
  if (!owner) {
    return finishUnavailable(PostConnectStep::historicalDataCleanup, "DatabaseCleanupManager");
  }
  owner->cleanHistoricalDatabase();
  markAsFinish(PostConnectStep::historicalDataCleanup);
}

}  // namespace tessaryn
