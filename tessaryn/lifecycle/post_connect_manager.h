// Runs the post-connect steps one after another each time a case's session opens: it owns the
// one PostConnectQueue, starts the first due step and moves on whenever a step is reported
// finished. The registration step's outcome decides which later steps are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/lifecycle/post_connect_step.h"
#include "tessaryn/webservice/held_server_grants.h"

namespace tessaryn {

// Thread safety: every operation may be called from any thread. On the main thread it runs at
// once; from any other thread it is queued on the main queue, in call order, and returns at
// once. So the queue is only ever changed on the main thread, and every step handler and every
// owner call a step makes runs there. Owners' completions may come on any thread; they are
// brought to the main queue the same way. No lock of the manager is held while a step runs.
//
// A step finishes only once per start: a restart, a stop or a new session supersedes the step
// in flight, and the finish or completion of a superseded start is dropped (logged), so a
// restart while a step waits never runs the steps after it twice.
//
// The manager is also the queue's control for the parts below the lifecycle
// (core/post_connect_control.h): shared() hands it over there when it makes it.
class PostConnectManager final : public PostConnectControl {
 public:
  // A step handler, found by its name.
  using Handler = void (PostConnectManager::*)();

  // The one manager, created on first use and never destroyed.
  static PostConnectManager& shared();

  PostConnectManager(const PostConnectManager&) = delete;
  PostConnectManager& operator=(const PostConnectManager&) = delete;

  // True while there is no queue yet; otherwise whether every step is done. Any thread.
  bool isPostConnectionQueueFinished() const;
  // True when there is a queue and every step is done. Any thread.
  bool hasFinishedQueue() const override;
  // A copy of the current queue, if any. Any thread.
  std::optional<PostConnectQueue> postConnectQueue() const;

  // Replaces the queue with a newly built one; runs nothing.
  void startPostConnectQueue();
  // Starts the next due step, or logs "Finish with queue." when nothing is due.
  void processQueue();
  // Finishes `step`. While a step is in flight, a finish of any other step is a stale one (of a
  // start a restart or stop superseded) and is dropped.
  void markAsFinish(PostConnectStep step) override;
  void restartQueue(PostConnectStep fromStep) override;
  // Does not start anything: the next step starts with the next processQueue().
  void skipSteps(std::vector<PostConnectStep> steps);
  void stopQueue();
  // Restarts from `fromStep`, skips `skipping`, and only then starts the next due step, so a
  // restarted step that finishes at once cannot run a step that was meant to be skipped.
  void restartQueue(PostConnectStep fromStep, std::vector<PostConnectStep> skipping) override;
  // Starts the step that waits for the current case row, when one does and the row is there
  // now; does nothing otherwise (the queue then takes the row up as it goes).
  void caseRowBecameCurrent() override;

  // The handler called `name` ("stepPlayConnectionAudio", ...), or null.
  static Handler handlerNamed(std::string_view name);

  // The step handlers. Each starts its step's work; the step is finished by whoever the work
  // names (the handler itself for those that only start something).
  void stepPlayConnectionAudio();
  void stepGetVevezIrodDetails();
  void stepGetVevezIrodSensorDetails();
  void stepStartSensorNotifications();
  void stepPowerManagement();
  void stepRegistrationProcess();
  void stepDownloadMQTTCertificate();
  void stepGetDeviceSettings();
  void stepConfigurableRateRecords();
  void stepIssueReporting();
  void stepStandartDailySync();
  void stepCalculateDistanceTravel();
  void stepUpdateBatteryStatus();
  void stepUpdateLocation();
  void stepSyncOfflineDatabase();
  void stepStartSafeDriverJourney();
  void stepHistoricalDataCleanup();

  // How long after an enrolment run that timed out the registration step runs again.
  static constexpr double kRegistrationRetrySeconds = 60.0;

  // Forgets the queue, the registration flow and what the server gave, as at process start.
  // For tests.
  void resetForTesting();

 private:
  PostConnectManager() = default;

  // True when the call was queued on the main queue because the caller is not on it.
  static bool queuedOnMain(std::function<void()> operation);
  // Applies `change` to the stored queue; false when there is none.
  bool changeQueue(const std::function<void(PostConnectQueue&)>& change);
  // The step has no owner in this build: say so and let the queue go on.
  void finishUnavailable(PostConnectStep step, std::string_view owner);

  // The start of the step in flight, which its completion brings back.
  std::uint64_t runningTicket() const;
  // Ends the run in flight when it is `step`'s (or the start `ticket` names); false for a
  // finish that belongs to a start a restart or stop superseded.
  bool endRun(PostConnectStep step);
  bool endRun(std::uint64_t ticket);
  // A restart, a stop or a new queue: the step in flight no longer counts.
  void supersedeRun();
  // Marks the step finished and starts the next due one.
  void finish(PostConnectStep step);
  static void logDropped(PostConnectStep step);

  // `asked`: the case the server was asked for, whose answer is then held for it (none when
  // the answer held from before was used).
  void registrationFinished(std::uint64_t ticket, bool isRegistered,
                            std::optional<tessaryn::platform::NSError> error,
                            std::optional<CaseIdentity> asked);
  void certificateFinished(std::uint64_t ticket, std::optional<tessaryn::platform::NSError> error,
                           std::optional<CaseIdentity> asked);
  void deviceSettingsFinished(std::uint64_t ticket,
                              std::optional<tessaryn::platform::NSError> error,
                              std::optional<CaseIdentity> asked);
  // The case this session's web steps act for, when they may go on with what the server gave
  // it earlier in this launch; none when they ask the server.
  std::optional<CaseIdentity> caseWithHeldGrants() const;
  void stopReusingGrants(PostConnectStep fromStep);

  struct Run {
    PostConnectStep step;
    std::uint64_t ticket;
  };

  // Main thread only. Restarts the steps from the enrolment in `seconds` (a run that timed
  // out while the server answers the others, a login that failed without a refusal).
  void scheduleRegistrationRetry(double seconds = kRegistrationRetrySeconds);
  // The run was held back by the retry policy, met the server in trouble, or had its login
  // refused: it waits for the policy as every path does (retry_policy.h), and goes again when
  // the policy says a turn may go or the server is back, taking its turn then.
  void waitForPolicy();
  void cancelRegistrationRetry();
  // The policy's tell: an enrolment that waits for it goes now.
  void resumeRegistration();
  // The settings' fetch was held back by the retry policy or met the server in trouble: it
  // goes again once the policy says a turn may go or the server is back, whatever run of the
  // queue is under way then, since without them the scans have no leave to go.
  void settingsWaitForPolicy();
  void resumeSettings();
  // The policy's tells reach the manager (once for the process: the manager lives as long).
  void listenToPolicy();
  std::shared_ptr<tessaryn::platform::Timer> registrationRetry_;
  bool registrationWaitsForPolicy_ = false;
  bool settingsWaitForPolicy_ = false;

  mutable std::mutex mutex_;
  std::optional<PostConnectQueue> postConnectQueue_;
  // The step started last and not yet finished or superseded.
  std::optional<Run> running_;
  std::uint64_t lastTicket_ = 0;
  // The next step was due but waits for the current case row.
  bool waitsForCaseRow_ = false;
  // The queue is a new session's: its web steps go on with what the server gave the same case
  // earlier in this launch. A restart from the enrolment on asks the server again.
  bool reusesGrants_ = false;
  // The flow of the last registration step, kept until a later step replaces it.
  std::shared_ptr<RegistrationFlow> registrationFlowManager_;
};

}  // namespace tessaryn
