// The post-connect manager driving the steps through fake owners: which steps run and which are
// skipped for each host, enrolment outcome and safe-driver setting; the restart of the
// case-details step; that every step starts on the main thread whatever thread finished the
// one before; the diagnostic verdicts; and the steps whose owners are not in this build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lifecycle_fixture.h"
#include "support/host_guide.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/platform/audio.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/audio_players.h"
#include "tessaryn/offline/tessaryn_notification_observer.h"
#include "tessaryn/screens/screen_services.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using lifecycle_test::LifecycleFixture;
using tessaryn::DiagnoseResult;
using tessaryn::HealthCheckupStatus;
using tessaryn::PostConnectManager;
using tessaryn::PostConnectStep;
using tessaryn::TSDiagnoseSDK;
using Steps = std::vector<std::string>;

enum class Enrolment { registered, notRegistered, loginFails };

const tessaryn::platform::NSError kServerError{"com.tessaryn.webservice", 500, "Server unavailable"};

// What runs after the first four steps (the connection sound is not a fake's call).
const Steps kCaseSteps = {"vevezIrodDetails", "vevezIrodSensorDetails", "turnOnSensorNotifications",
                          "powerManagement"};

Steps expectedRun(bool isCoreApp, Enrolment enrolment, bool safeDriver) {
  Steps steps = kCaseSteps;
  Steps rest;
  if (!isCoreApp || enrolment == Enrolment::registered) {
    if (isCoreApp) rest = {"registrationProcess", "downloadMQTTCertificate"};
    for (const char* s : {"getDeviceSettings", "configurableRateRecords", "issueReporting",
                          "standartDailySync", "calculateDistanceTravel", "updateBatteryStatus",
                          "updateLocation", "syncOfflineDatabase"}) {
      rest.push_back(s);
    }
  } else if (enrolment == Enrolment::notRegistered) {
    rest = {"registrationProcess", "calculateDistanceTravel", "updateLocation"};
  } else {
    rest = {"registrationProcess", "configurableRateRecords", "issueReporting",
            "calculateDistanceTravel", "updateLocation"};
  }
  steps.insert(steps.end(), rest.begin(), rest.end());
  if (safeDriver) steps.push_back("startSafeDriverJourney");
  steps.push_back("historicalDataCleanup");
  return steps;
}

class PostConnectTable : public LifecycleFixture,
                         public ::testing::WithParamInterface<std::tuple<bool, Enrolment, bool>> {};

TEST_P(PostConnectTable, RunsAndSkipsTheStepsTheOutcomeCallsFor) {
  const auto [isCoreApp, enrolment, safeDriver] = GetParam();
  setCoreApp(isCoreApp);
  setSafeDriver(safeDriver);
  fakes->isRegistered = enrolment != Enrolment::notRegistered;
  if (enrolment == Enrolment::loginFails) fakes->registrationError = kServerError;

  runSession();

  EXPECT_EQ(stepsRun(), expectedRun(isCoreApp, enrolment, safeDriver));
  EXPECT_TRUE(fakes->callsOffMain().empty()) << "steps must start on the main thread";
  const auto queue = PostConnectManager::shared().postConnectQueue();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->finishedSteps());
  EXPECT_EQ(queue->contains(PostConnectStep::registrationProcess), isCoreApp);
  EXPECT_EQ(queue->contains(PostConnectStep::startSafeDriverJourney), safeDriver);
  if (isCoreApp && enrolment == Enrolment::notRegistered) {
    EXPECT_EQ(logged("Steps skipped : [registrationProcess, downloadMQTTCertificate, "
                     "getDeviceSettings, configurableRateRecords, issueReporting, "
                     "standartDailySync, updateBatteryStatus, syncOfflineDatabase]"),
              1u);
  }
  if (isCoreApp && enrolment == Enrolment::loginFails) {
    EXPECT_EQ(logged("Steps skipped : [registrationProcess, downloadMQTTCertificate, "
                     "getDeviceSettings, standartDailySync, updateBatteryStatus, "
                     "syncOfflineDatabase]"),
              1u);
  }
  EXPECT_EQ(logged("Finish with queue."), 1u);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<bool, Enrolment, bool>>& info) {
  const auto& [isCoreApp, enrolment, safeDriver] = info.param;
  std::string name = isCoreApp ? "CoreApp" : "OtherApp";
  name += enrolment == Enrolment::registered      ? "Registered"
          : enrolment == Enrolment::notRegistered ? "NotRegistered"
                                                  : "LoginFails";
  name += safeDriver ? "SafeDriverOn" : "SafeDriverOff";
  return name;
}

INSTANTIATE_TEST_SUITE_P(HostsEnrolmentsAndSafeDriver, PostConnectTable,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Enrolment::registered,
                                                              Enrolment::notRegistered,
                                                              Enrolment::loginFails),
                                            ::testing::Bool()),
                         caseName);

using PostConnectManagerTest = LifecycleFixture;

// Reads the sensor details and never reports back.
struct SilentSensorDetails : tessaryn::SensorDetailsOwner {
  explicit SilentSensorDetails(std::shared_ptr<lifecycle_test::FakeOwners> f)
      : fakes(std::move(f)) {}
  void getVevezIrodSensorDetails() override { fakes->record("vevezIrodSensorDetails"); }
  std::shared_ptr<lifecycle_test::FakeOwners> fakes;
};

TEST_F(PostConnectManagerTest, TheSessionOpensWithTheConnectionSound) {
  tessaryn::platform::SystemSounds::shared().reset();
  tessaryn::platform::AudioSession::shared().setOutputVolume(0.5f);
  runSession();
  EXPECT_EQ(
      tessaryn::platform::SystemSounds::shared().played(),
      std::vector<tessaryn::platform::SystemSoundID>{tessaryn::ConnectionAudioManager::kDefaultSoundID});
  tessaryn::platform::SystemSounds::shared().reset();
}

TEST_F(PostConnectManagerTest, CaseDetailsWithoutSerialNumberRestartFromThatStep) {
  setCoreApp(true);
  // What the start-up report does when the serial-number query gives nothing, once; the
  // second run delivers.
  int runs = 0;
  fakes->onCaseDetails = [&runs] {
    tessaryn::platform::DispatchQueue::main().async([run = ++runs] {
      auto& manager = PostConnectManager::shared();
      if (run == 1) {
        manager.stopQueue();
        manager.restartQueue(PostConnectStep::vevezIrodDetails);
      } else {
        manager.markAsFinish(PostConnectStep::vevezIrodDetails);
      }
    });
  };
  runSession();

  Steps expected = {"vevezIrodDetails"};
  const auto once = expectedRun(true, Enrolment::registered, false);
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(stepsRun(), expected);
  EXPECT_EQ(runs, 2);
  // The stop finds nothing due, then the restart makes the step and everything after it due.
  const auto general = linesTagged("GN");
  auto stop = std::ranges::find(general, "Stopped all next steps.");
  ASSERT_NE(stop, general.end());
  ASSERT_NE(stop + 1, general.end());
  EXPECT_EQ(*(stop + 1), "Finish with queue.");
  ASSERT_NE(stop + 2, general.end());
  EXPECT_TRUE((stop + 2)->starts_with(
      "Steps after restart : [(step: connectionAudio, isProcessed: true, selector: "
      "stepPlayConnectionAudio), (step: vevezIrodDetails, isProcessed: false"));
}

// The case went (its row cleared, the steps stopped by the teardown), then the enrolment
// push, the network's return or the timed retry restarts the steps: they must not speak for
// no case. They wait, and the next case's identity, saved by its details step, runs them.
TEST_F(PostConnectManagerTest, StepsRestartedWithoutACaseWaitForItsIdentity) {
  setCoreApp(true);
  runSession();
  for (const auto from : {PostConnectStep::registrationProcess, PostConnectStep::getDeviceSettings}) {
    fakes->clear();
    runOnMain([from] {
      tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
      PostConnectManager::shared().stopQueue();
      PostConnectManager::shared().restartQueue(from);
    });
    drainMain();
    EXPECT_EQ(stepsRun(), Steps{}) << caseName(from);
    EXPECT_FALSE(PostConnectManager::shared().isPostConnectionQueueFinished());
    EXPECT_EQ(logged("Step " + std::string(caseName(from)) +
                     " waits for the case's identity: no current case row."),
              1u);
  }

  fakes->clear();
  fakes->onCaseDetails = [] {
    tessaryn::platform::DispatchQueue::main().async([] {
      tessaryn::TessarynSettingsAccess::setVevezIrodMO(
          tessaryn::MOVevezIrod::saveVevezIrod({"SN-NEXT", "2.5.4", "VX-1", true, false}));
      PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodDetails);
    });
  };
  runSession();
  EXPECT_EQ(stepsRun(), expectedRun(true, Enrolment::registered, false));
}

// A connection whose case row the store could not take (a full disk): the case's own steps
// run, the server steps wait; once the row is stored and current they run in this session, in
// their order, once, however often the row is announced.
TEST_F(PostConnectManagerTest, StepsWaitingForAnUnstoredCaseRowRunOnceItIsCurrent) {
  for (const bool isCoreApp : {true, false}) {
    SCOPED_TRACE(isCoreApp);
    setCoreApp(isCoreApp);
    fakes->clear();
    clearLog();
    fakes->onCaseDetails = [] {
      tessaryn::platform::DispatchQueue::main().async([] {
        tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
        PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodDetails);
      });
    };
    runOnMain([] {
      PostConnectManager::shared().startPostConnectQueue();
      PostConnectManager::shared().processQueue();
    });
    const auto firstWaiting = isCoreApp ? "registrationProcess" : "getDeviceSettings";
    ASSERT_TRUE(waitUntil([&] {
      return logged(std::string("Step ") + firstWaiting +
                    " waits for the case's identity: no current case row.") == 1u;
    }));
    drainMain();
    EXPECT_EQ(stepsRun(), kCaseSteps);
    EXPECT_FALSE(PostConnectManager::shared().isPostConnectionQueueFinished());

    // Announced before the row is there: nothing yet.
    runOnMain([] { PostConnectManager::shared().caseRowBecameCurrent(); });
    drainMain();
    EXPECT_EQ(stepsRun(), kCaseSteps);

    runOnMain([] {
      tessaryn::TessarynSettingsAccess::setVevezIrodMO(
          tessaryn::MOVevezIrod::saveVevezIrod({"SN-LATE", "2.5.4", "VX-1", true, false}));
    });
    // From another thread, and twice: the steps run once.
    PostConnectManager::shared().caseRowBecameCurrent();
    PostConnectManager::shared().caseRowBecameCurrent();
    waitForQueueToFinish();
    runOnMain([] { PostConnectManager::shared().caseRowBecameCurrent(); });
    drainMain();
    EXPECT_EQ(stepsRun(), expectedRun(isCoreApp, Enrolment::registered, false));
    fakes->onCaseDetails = nullptr;
  }
}

TEST_F(PostConnectManagerTest, BackgroundCallsAreBroughtToTheMainThreadInOrder) {
  // From a thread that is not the main one, operations are queued on the main queue.
  runOnMain([] { PostConnectManager::shared().startPostConnectQueue(); });
  auto& manager = PostConnectManager::shared();
  manager.skipSteps({PostConnectStep::connectionAudio, PostConnectStep::vevezIrodDetails});
  manager.stopQueue();
  manager.restartQueue(PostConnectStep::historicalDataCleanup);
  waitForQueueToFinish();
  EXPECT_EQ(stepsRun(), Steps{"historicalDataCleanup"});
  EXPECT_TRUE(fakes->callsOffMain().empty());
}

TEST_F(PostConnectManagerTest, NothingHappensBeforeTheFirstSession) {
  clearLog();
  auto& manager = PostConnectManager::shared();
  EXPECT_TRUE(manager.isPostConnectionQueueFinished());
  runOnMain([&manager] {
    manager.markAsFinish(PostConnectStep::connectionAudio);
    manager.restartQueue(PostConnectStep::registrationProcess);
    manager.skipSteps({PostConnectStep::historicalDataCleanup});
    manager.stopQueue();
    manager.processQueue();
  });
  EXPECT_FALSE(manager.postConnectQueue());
  EXPECT_TRUE(fakes->events().empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(PostConnectManagerTest, SkipAloneStartsNothingAndStopEndsTheQueue) {
  runOnMain([] {
    auto& manager = PostConnectManager::shared();
    manager.startPostConnectQueue();
    manager.skipSteps({PostConnectStep::connectionAudio});
    manager.stopQueue();
  });
  EXPECT_TRUE(fakes->events().empty());
  const auto general = linesTagged("GN");
  ASSERT_GE(general.size(), 2u);
  EXPECT_EQ(general[general.size() - 2], "Stopped all next steps.");
  EXPECT_EQ(general.back(), "Finish with queue.");
}

TEST_F(PostConnectManagerTest, ARestartWhileAStepWaitsRunsThatStepAgain) {
  // The sensor details never finish: a restart from a later step starts them again, since
  // the next step is always the first due one.
  auto silent = std::make_shared<SilentSensorDetails>(fakes);
  tessaryn::LifecycleServices::update(
      [&silent](auto& services) { services.sensorDetails = silent; });
  runOnMain([] {
    PostConnectManager::shared().startPostConnectQueue();
    PostConnectManager::shared().processQueue();
  });
  ASSERT_TRUE(waitUntil([this] { return fakes->count("vevezIrodSensorDetails") == 1; }));
  runOnMain([] { PostConnectManager::shared().restartQueue(PostConnectStep::getDeviceSettings); });
  drainMain();
  EXPECT_EQ(stepsRun(),
            (Steps{"vevezIrodDetails", "vevezIrodSensorDetails", "vevezIrodSensorDetails"}));
  EXPECT_FALSE(PostConnectManager::shared().isPostConnectionQueueFinished());
}

// Two restarts from the registration step while its first run waits (the enrolment push seen by
// two parties): both runs answer, but only the later one counts, so every step after it runs
// once.
TEST_F(PostConnectManagerTest, TheAnswerOfASupersededRunIsDropped) {
  setCoreApp(true);
  fakes->holdServerAnswers();
  runOnMain([] {
    PostConnectManager::shared().startPostConnectQueue();
    PostConnectManager::shared().processQueue();
  });
  ASSERT_TRUE(waitUntil([this] { return fakes->heldCount("registrationProcess") == 1; }));
  runOnMain([] { PostConnectManager::shared().restartQueue(PostConnectStep::registrationProcess); });
  ASSERT_EQ(fakes->heldCount("registrationProcess"), 2u);

  ASSERT_TRUE(fakes->releaseHeld("registrationProcess"));  // the superseded run
  ASSERT_TRUE(fakes->releaseHeld("registrationProcess"));
  ASSERT_TRUE(waitUntil([this] {
    return logged("Step registrationProcess was not running") == 1 &&
           fakes->heldCount("downloadMQTTCertificate") >= 1;
  }));
  drainMain();
  EXPECT_EQ(fakes->heldCount("downloadMQTTCertificate"), 1u);
  ASSERT_TRUE(fakes->releaseHeld("downloadMQTTCertificate"));
  ASSERT_TRUE(waitUntil([this] { return fakes->heldCount("getDeviceSettings") == 1; }));
  ASSERT_TRUE(fakes->releaseHeld("getDeviceSettings"));
  waitForQueueToFinish();

  Steps expected = kCaseSteps;
  expected.push_back("registrationProcess");
  const auto once = expectedRun(true, Enrolment::registered, false);
  expected.insert(expected.end(), once.begin() + static_cast<std::ptrdiff_t>(kCaseSteps.size()),
                  once.end());
  EXPECT_EQ(stepsRun(), expected);
  EXPECT_EQ(logged("Finish with queue."), 1u);
}

TEST_F(PostConnectManagerTest, ServerCallsLeaveTheirVerdicts) {
  setCoreApp(true);
  fakes->certificateError = kServerError;
  runSession();
  EXPECT_EQ(TSDiagnoseSDK::authenticationAPIDone(),
            (DiagnoseResult{"API call successful.",
                            "All authentication calls successful. Vevezirod registration "
                            "status: true",
                            HealthCheckupStatus::success}));
  EXPECT_EQ(TSDiagnoseSDK::crrDetailsAPIDone(),
            (DiagnoseResult{"CRR details API call failed.",
                            "CRR details API call failed with an error:\nServer unavailable",
                            HealthCheckupStatus::failed}));
  EXPECT_EQ(TSDiagnoseSDK::settingsAPIDone(),
            (DiagnoseResult{"Settings recevied successfully.", "Settings recevied successfully.",
                            HealthCheckupStatus::success}));
}

TEST_F(PostConnectManagerTest, EnrolmentVerdictsForTheOtherOutcomes) {
  setCoreApp(true);
  fakes->isRegistered = false;
  runSession();
  // Not registered but no error: a success that says so.
  EXPECT_EQ(TSDiagnoseSDK::authenticationAPIDone().detailedDescription,
            "All authentication calls successful. Vevezirod registration status: false");
  EXPECT_EQ(TSDiagnoseSDK::authenticationAPIDone().status, HealthCheckupStatus::success);
  // The skipped calls keep the default verdict.
  EXPECT_EQ(TSDiagnoseSDK::settingsAPIDone(), TSDiagnoseSDK::DefaultDiagnoseResultForAPI());

  fakes->isRegistered = true;
  fakes->registrationError = kServerError;
  fakes->settingsError = kServerError;
  runSession();
  EXPECT_EQ(TSDiagnoseSDK::authenticationAPIDone(),
            (DiagnoseResult{"Intial authentication API call failed.",
                            "API call failed with an error:\nServer unavailable",
                            HealthCheckupStatus::failed}));
}

TEST_F(PostConnectManagerTest, EveryStepHasItsHandlerByName) {
  for (const auto& c : tessaryn::EnumCases<PostConnectStep>::all) {
    EXPECT_NE(PostConnectManager::handlerNamed(tessaryn::stepHandlerName(c.value)), nullptr)
        << c.name;
  }
  EXPECT_EQ(PostConnectManager::handlerNamed("stepUnknown"), nullptr);
  EXPECT_EQ(PostConnectManager::handlerNamed("stepPowerManagement"),
            &PostConnectManager::stepPowerManagement);
}

// The steps whose owners later work brings. Each one that arrives takes its line out of this
// list; the queue must go on past every one that is still missing.
TEST_F(PostConnectManagerTest, EveryStepHasItsOwnerInThisBuild) {
  auto services = tessaryn::builtInOwners();
  // The connection manager reads the case details, the start-up report the sensors, the
  // default sensor settings go to the case and power management asks for the case battery:
  // they are in this build, but need a session, so a fake stands in for them here.
  ASSERT_TRUE(services.caseDetails);
  ASSERT_TRUE(services.sensorDetails);
  ASSERT_TRUE(services.sensorNotifications);
  ASSERT_TRUE(services.powerManagement);
  // The clean-up of old samples and the distance calculation are in this build and run as
  // they are.
  ASSERT_TRUE(services.historicalCleanup);
  // So is issue detection; without a connected case it starts nothing.
  ASSERT_TRUE(services.issueReporting);
  // The enrolment, the certificate download and the settings fetch are in this build and need
  // the organisation's server: fakes stand in for them here (the e2e tests run the real ones).
  ASSERT_TRUE(services.makeRegistrationFlow);
  ASSERT_TRUE(services.mqttCertificate);
  ASSERT_TRUE(services.deviceSettings);
  // The daily sync is in this build; without a connected case it starts nothing.
  ASSERT_TRUE(services.dailySync);
  // So is the distance travelled.
  ASSERT_TRUE(services.distanceTravelled);
  // So are the battery reports and the offline flush; without a server they send nothing, and
  // offline the flush finishes its step at once.
  ASSERT_TRUE(services.serverReports);
  ASSERT_TRUE(services.offlineSync);
  // And the safe driver; without operation limits its journey does not start.
  ASSERT_TRUE(services.safeDriver);
  services.caseDetails = fakes;
  services.sensorDetails = fakes;
  services.sensorNotifications = fakes;
  services.powerManagement = fakes;
  services.makeRegistrationFlow = [f = fakes]() -> std::shared_ptr<tessaryn::RegistrationFlow> {
    return f;
  };
  services.mqttCertificate = fakes;
  services.deviceSettings = fakes;
  fakes->isRegistered = true;
  tessaryn::LifecycleServices::install(services);
  setCoreApp(true);
  setSafeDriver(true);
  runSession();
  Steps missing;
  for (const auto& line : linesTagged("GN")) {
    // No server is configured here: the reports and the flush find no address to send to.
    if (line.find("(WebServiceURL.baseUrl)") != std::string::npos) continue;
    if (line.ends_with(" not available in this build")) missing.push_back(line);
  }
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_TRUE(PostConnectManager::shared().postConnectQueue()->finishedSteps());
  tessaryn::TessarynNotificationObserver::stopBatteryStatusObserver();
}

// The parts below the lifecycle run the steps again from the enrolment through the queue's
// control, which the manager hands over when it is made: the enrolment screen, and in the core
// app (whose queue has that step) a new push token once every step is done.
TEST_F(PostConnectManagerTest, PartsBelowTheLifecycleRestartFromTheEnrolment) {
  const auto fullRun = expectedRun(true, Enrolment::registered, false);
  const Steps fromEnrolment(fullRun.begin() + static_cast<std::ptrdiff_t>(kCaseSteps.size()),
                            fullRun.end());
  struct Case {
    const char* name;
    bool isCoreApp;
    std::function<void()> restart;
    bool restarts;
  };
  const auto enrolmentScreen = [] {
    tessaryn::ScreenServices::setCurrent({});
    tessaryn::ScreenServices::current().restartRegistrationStep();
  };
  const auto newPushToken = [] { tessaryn::SetAPNSTokenService::setAPNSToken("push-token"); };
  for (const auto& c : {Case{"enrolment screen", true, enrolmentScreen, true},
                        Case{"push token, core app", true, newPushToken, true},
                        Case{"push token, other app", false, newPushToken, false}}) {
    SCOPED_TRACE(c.name);
    setCoreApp(c.isCoreApp);
    fakes->isRegistered = true;
    runSession();
    fakes->clear();
    runOnMain(c.restart);
    waitForQueueToFinish();
    EXPECT_EQ(stepsRun(), c.restarts ? fromEnrolment : Steps{});
  }
}

// A failed enrolment is told to the host with its error. One that timed out (the server did not
// answer) runs again a minute later; a refusal waits for the usual restarts, and a
// disconnection cancels the pending retry.
TEST_F(PostConnectManagerTest, AFailedEnrolmentIsToldAndOneThatTimedOutIsTriedAgain) {
  const tessaryn::platform::NSError timedOut{"com.tessaryn.webservice", 418, "The request timed out."};
  std::vector<tessaryn::platform::NSError> told;
  std::set<std::string> threads;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(tessaryn::NotificationName::RegistrationFailed,
                                        [&](const tessaryn::platform::Notification& n) {
                                          threads.insert(test_support::observedThread(
                                              tessaryn::platform::RunLoop::isMainThread()));
                                          if (const auto* e = n.objectAs<tessaryn::platform::NSError>()) {
                                            told.push_back(*e);
                                          }
                                        });
  const auto registrations = [&] {
    const auto steps = stepsRun();
    return std::count(steps.begin(), steps.end(), "registrationProcess");
  };
  setCoreApp(true);
  fakes->isRegistered = false;
  fakes->registrationError = timedOut;
  runSession();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], timedOut);
  EXPECT_EQ(threads, std::set<std::string>{test_support::documentedThread(
                         tessaryn::NotificationName::RegistrationFailed)});
  EXPECT_EQ(registrations(), 1);

  // The server answers the second run.
  fakes->isRegistered = true;
  fakes->registrationError.reset();
  advance(PostConnectManager::kRegistrationRetrySeconds - 1);
  drainMain();
  EXPECT_EQ(registrations(), 1);
  advance(1);
  waitForQueueToFinish();
  EXPECT_EQ(registrations(), 2);
  const auto steps = stepsRun();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "downloadMQTTCertificate"), 1);
  EXPECT_EQ(told.size(), 1u);

  // A refusal of the enrolment check is told, and not tried again by itself.
  fakes->isRegistered = false;
  fakes->registrationError = kServerError;
  runSession();
  EXPECT_EQ(told.size(), 2u);
  advance(2 * PostConnectManager::kRegistrationRetrySeconds);
  drainMain();
  EXPECT_EQ(registrations(), 3);

  // A time-out followed by a disconnection: nothing runs any more.
  fakes->isRegistered = false;
  fakes->registrationError = timedOut;
  runSession();
  EXPECT_EQ(registrations(), 4);
  runOnMain([] { PostConnectManager::shared().stopQueue(); });
  drainMain();
  advance(2 * PostConnectManager::kRegistrationRetrySeconds);
  drainMain();
  EXPECT_EQ(registrations(), 4);
  center.removeObserver(token);
}

// A case the server knows whose login it refused is logged in again when the renewals' wait is
// over, and again later while the server refuses, so that the stored rows go in this launch:
// once the login is taken, the offline flush runs.
TEST_F(PostConnectManagerTest, ALoginRefusedAfterTheEnrolmentCheckIsTriedAgainAndTheFlushRuns) {
  const auto count = [&](const std::string& step) {
    const auto steps = stepsRun();
    return std::count(steps.begin(), steps.end(), step);
  };
  setCoreApp(true);
  fakes->isRegistered = true;
  fakes->registrationError = kServerError;
  runSession();
  EXPECT_EQ(count("registrationProcess"), 1);
  EXPECT_EQ(count("syncOfflineDatabase"), 0);

  advance(tessaryn::RenewalBackoff::kFirstSeconds);
  waitForQueueToFinish();
  EXPECT_EQ(count("registrationProcess"), 2);
  EXPECT_EQ(count("syncOfflineDatabase"), 0);

  // The server takes the login again.
  fakes->registrationError.reset();
  advance(tessaryn::RenewalBackoff::kFirstSeconds);
  waitForQueueToFinish();
  EXPECT_EQ(count("registrationProcess"), 3);
  EXPECT_EQ(count("syncOfflineDatabase"), 1);
  advance(10 * tessaryn::RenewalBackoff::kFirstSeconds);
  drainMain();
  EXPECT_EQ(count("registrationProcess"), 3);
}

}  // namespace
