// The safe driver: speed conversion and the settings built from the operation limits; the
// validator's transition table on a driven clock with a scripted location source and a scripted
// server; the countdown ticks; stopping a journey; and the manager's operations by limits,
// override right, validator and location authorisation.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "location/location_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/view.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/location/safe_driver_server.h"

namespace {

using namespace location_test;
using tessaryn::KeychainWrapper;
using tessaryn::OperationLimits;
using tessaryn::SafeDriverManager;
using tessaryn::SafeDriverModel;
using tessaryn::SafeDriverSettings;
using tessaryn::SafeDriverState;
using tessaryn::platform::NSError;

// The harness clock's start, in seconds since the reference date. Test times are written as small
// offsets from it: a fix at 1 is stamped t0 + 1, and a countdown which that fix starts is expected
// to report t0 + 1 as its start time.
constexpr double t0 = test_support::MainLoopHarness::kStartDate.sinceReferenceDate;
constexpr CLLocationCoordinate2D kRoad{48.1167, 11.5167};
// Every refusal of the scripted server is this one error, so a refused call shows up in a recorded
// report as error code 500.
const NSError kRefused{"com.tessaryn.webservice", 500, "Internal Server Error"};

// Answers each call at once, as the request path does without a network, with the next
// scripted outcome (success when none is left); while holding, keeps the calls in flight until
// the test answers them, oldest first.
class ScriptedServer final : public tessaryn::SafeDriverServer {
 public:
  // The two overrides differ only in the label they log, "block" or "release", which is what the
  // tests compare against calls().
  void blackListUserDevice(tessaryn::SafeDriverErrorCompletion completion) override {
    answer("block", std::move(completion));
  }
  void whiteListUserDevice(tessaryn::SafeDriverErrorCompletion completion) override {
    answer("release", std::move(completion));
  }
  // Replaces whatever outcomes are left. They are used up from the front, one for each call
  // answered at once: {false, true} refuses the first call, accepts the second, and a third would
  // succeed because the list is empty.
  void script(std::vector<bool> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_ = std::move(outcomes);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Nothing switches holding off again; a test that needs immediate answers after this takes a new
  // server, which renew() provides through SetUp().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Answers the oldest call in flight; false when none is.
  bool answerHeld(bool ok) {
    tessaryn::SafeDriverErrorCompletion completion;
    {
      // The lock covers only taking the completion out of the queue. The completion runs after the
      // scope ends, because it may lead to another server call, and answer() would then lock the
      // same non-recursive mutex on the same thread.
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      completion = std::move(held_.front());
      held_.erase(held_.begin());
    }
    completion(ok ? std::nullopt : std::optional<NSError>(kRefused));
    return true;
  }

 private:
  // The call is logged before the choice between holding and answering, so calls() already lists a
  // request that is still in flight.
  void answer(std::string what, tessaryn::SafeDriverErrorCompletion completion) {
    bool ok = true;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(what));
      // A held call returns without touching outcomes_; its result comes from the argument of
      // answerHeld() instead of the script.
      if (holding_) {
        held_.push_back(std::move(completion));
        return;
      }
      if (!outcomes_.empty()) {
        ok = outcomes_.front();
        outcomes_.erase(outcomes_.begin());
      }
    }
    // Runs on the caller's thread, inside the validator's own request and outside the lock, so a
    // test sees the result of a call without waiting for a network.
    completion(ok ? std::nullopt : std::optional<NSError>(kRefused));
  }
  std::mutex mutex_;
  std::vector<bool> outcomes_;
  std::vector<std::string> calls_;
  bool holding_ = false;
  std::vector<tessaryn::SafeDriverErrorCompletion> held_;
};

// One invocation of the journey callback, flattened for comparison. The defaulted equality
// compares every field exactly, floats and times included, so expected values must be computed
// with the same arithmetic as the reported ones.
struct Report {
  SafeDriverModel model;
  std::int64_t errorCode = 0;  // 0: none
  bool operator==(const Report&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable reports when a comparison
// fails. std::fixed is set before the times because the default six significant digits would blur
// a large start time; it stays set on the stream afterwards.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  const auto& m = r.model;
  return out << "{v " << m.currentSpeed << ", state " << static_cast<int>(m.currentState)
             << ", white " << std::fixed << m.whiteListStartTime << "/" << m.whiteListTimeRemaining
             << ", black " << m.blackListStartTime << "/" << m.blackListTimeRemaining << ", error "
             << r.errorCode << "}";
}

// b and tb become the block speed and its hold time, w and tw the release speed and its hold time,
// speeds in the selected unit and times in seconds. Tests fill it by position, so {80, 20, 3, 5}
// means block after 3 seconds above 80 and release after 5 below 20.
struct Thresholds {
  float b = 80;
  float w = 20;
  double tb = 10;
  double tw = 5;
};

// Builds the limits the way the device settings would deliver them. The hold times are narrowed to
// float here, so a test that compares them exactly must pick values a float holds exactly, such as
// 90.5 or 30.25.
OperationLimits limitsOf(Thresholds t, bool override = true, bool kilometres = true) {
  OperationLimits limits;
  limits.speedUnit.unit = kilometres ? tessaryn::MeasurementUnit::safeDriverKilometerPerHour
                                     : tessaryn::MeasurementUnit::safeDriverMilePerHour;
  limits.blackListSpeedThreshold = t.b;
  limits.blacklistAboveThresholdSpeedTimeDuration = static_cast<float>(t.tb);
  limits.whiteListSpeedThreshold = t.w;
  limits.whitelistBelowThresholdSpeedTimeDuration = static_cast<float>(t.tw);
  limits.endUserManualOverriden = override;
  return limits;
}

// Speeds in metres per second and what they are in km/h against B 80 and W 20.
constexpr float kHigh = 25;    // 90 km/h
// Lies between the two default thresholds, 20 < 36 < 80, so it is neither high nor low and serves
// to cancel a running countdown.
constexpr float kMiddle = 10;  // 36 km/h
constexpr float kLow = 2;      // 7.2 km/h
// Must stay a single-precision multiplication: the reports are compared bit for bit, and a double
// factor could differ from the validator's result in the last digit.
float kmh(float metresPerSecond) {
  return metresPerSecond * 3.6f;
}

// Joins the base fixture's location stack and driven clock with a scripted server, changeable
// limits and a list of recorded reports. The limits and the reports each have their own mutex,
// since the callbacks that use them need not run on the test's thread.
class SafeDriverTest : public LocationFixture {
 protected:
  void SetUp() override {
    LocationFixture::SetUp();
    home_.emplace();
    KeychainWrapper::resetForTesting();
    KeychainWrapper::setAccessGroupSource([] { return std::string("group.com.example.sd"); });
    // A new server for every SetUp() brings an empty call log, no scripted outcomes and holding
    // switched off. The alert count and the reports are cleared by hand because renew() runs
    // SetUp() again on the same fixture object, whose members keep their values.
    server = std::make_shared<ScriptedServer>();
    alerts = 0;
    takeReports();
    createStack(fixAt(kRoad));
  }

  void TearDown() override {
    // Tests that only look at settings never make a manager, and a manager without limits has no
    // validator, so both are checked. Deregistering and dropping the manager happen on the main
    // queue, before the location stack beneath them is taken down.
    if (safeDriver) {
      runOnMain([&] {
        if (auto validator = safeDriver->safeDriverValidator()) {
          validator->deRegisterForSafeDriverJourneyNotifications();
        }
        safeDriver.reset();
      });
    }
    // The application object is shared by the whole process, so it is reset here to keep one
    // test's traces, such as opened URLs, out of the next.
    tessaryn::platform::Application::shared().reset();
    KeychainWrapper::resetForTesting();
    LocationFixture::TearDown();
    home_.reset();
  }

  // Only changes what the manager reads when it next asks. To make an existing manager take the
  // new limits, a test follows this with deviceSettingsUpdated() or the DeviceSettingsUpdated
  // notification.
  void setLimits(std::optional<OperationLimits> limits) {
    std::lock_guard lock(limitsMutex_);
    limits_ = std::move(limits);
  }

  // A manager over the fixture's location stack, the scripted server and the given limits.
  void makeManager(std::optional<OperationLimits> limits) {
    // The limits are stored before the manager is created, so its first question already gets the
    // right answer. The manager's callbacks capture the fixture, which is why TearDown() must drop
    // it while the fixture still stands.
    setLimits(std::move(limits));
    safeDriver = SafeDriverManager::create({
        [this] {
          std::lock_guard lock(limitsMutex_);
          return limits_;
        },
        [this] { return manager; },
        server,
        [this] { ++alerts; },
    });
  }

  // A journey with the feature on and every report recorded.
  void startJourney(Thresholds t, bool blockedAtStart = false) {
    // Both keychain flags are written before the manager exists: the blocked flag decides the
    // state the validator begins in, and the enabled switch decides whether
    // startSafeDriverJourneyInitially() starts a journey at all. A failed ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(
        KeychainWrapper::setBool(blockedAtStart, KeychainWrapper::Keys::safeDriverDeviceBlocked));
    ASSERT_TRUE(KeychainWrapper::setBool(true, KeychainWrapper::Keys::safeDriverEnabled));
    makeManager(limitsOf(t));
    runOnMain([&] {
      safeDriver->registerForSafeDriverJourneyNotifications(
          [this](std::optional<SafeDriverModel> model, std::optional<NSError> error) {
            std::lock_guard lock(reportsMutex_);
            // A callback without a model is recorded as a default model, and one without an error
            // as code 0, so every invocation leaves exactly one entry.
            reports_.push_back({model.value_or(SafeDriverModel{}), error ? error->code : 0});
          });
      safeDriver->startSafeDriverJourneyInitially();
    });
    drainMain();
  }

  // The phone moves at `metresPerSecond` from `at` seconds after the start of the test.
  void fixAtTime(double at, float metresPerSecond) {
    // `at` counts from t0, not from the previous fix. With the clock at t0 + 5, a fix at 12
    // advances it by 7 seconds, and any countdown ticks due in between fire during that advance,
    // before the fix arrives.
    const double now = tessaryn::platform::now().sinceReferenceDate;
    ASSERT_GT(at + t0, now) << "fixes go forward in time";
    advance(at + t0 - now);
    moveAtSpeed(metresPerSecond);
  }
  void moveAtSpeed(float metresPerSecond) {
    // Every fix has the same coordinate, so the speeds the validator acts on come from the fix's
    // own speed field and not from distance travelled. The clock does not move here; the fix is
    // stamped with the time already reached.
    source->move(CLLocation(kRoad, tessaryn::platform::now(), metresPerSecond));
    drainMain();
  }
  // A fresh fixture for the next row of a table.
  void renew() {
    // Repeats by hand what GoogleTest does around a test. Loops call it from their second row on,
    // because the first row uses the normal SetUp(), and the last row is cleaned up by the normal
    // TearDown().
    TearDown();
    SetUp();
  }

  // Returns the reports and empties the list in one step under the lock, so a call whose result is
  // ignored serves to discard what has been recorded so far.
  std::vector<Report> takeReports() {
    std::lock_guard lock(reportsMutex_);
    return std::exchange(reports_, {});
  }

  // Needs a manager that has limits: safeDriverValidator() is null without them, and this
  // dereferences it unchecked.
  tessaryn::SafeDriverValidator& validator() { return *safeDriver->safeDriverValidator(); }
  SafeDriverState state() {
    return runOnMain([&] { return validator().safeDriverState(); });
  }
  bool countdownRunning() {
    return runOnMain([&] { return validator().isCountdownRunning(); });
  }
  // The keychain's view of the block, which can differ from state(): while a request is in flight
  // the validator's state has already changed but this flag has not. A missing key counts as not
  // blocked.
  static bool blockedFlag() {
    return KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverDeviceBlocked).value_or(false);
  }

  std::shared_ptr<ScriptedServer> server;
  std::shared_ptr<SafeDriverManager> safeDriver;
  std::atomic<int> alerts{0};

 private:
  std::optional<test_support::TempHome> home_;
  std::mutex limitsMutex_;
  std::optional<OperationLimits> limits_;
  std::mutex reportsMutex_;
  std::vector<Report> reports_;
};

TEST_F(SafeDriverTest, SpeedsConvertInSinglePrecisionByTheExactUnitText) {
  struct Case {
    const char* unit;
    float metresPerSecond;
    float expected;
  };
  // Only the exact text "km/hr" selects the factor 3.6. Anything else, even "KM/HR" or an empty
  // text, converts to miles per hour, so 10 m/s gives 22.3694 instead of 36.
  const Case cases[] = {
      {"km/hr", 10, 36.0f},  {"km/hr", 1, 3.5999999f}, {"mph", 10, 22.3694f},
      {"MPH", 10, 22.3694f}, {"", 10, 22.3694f},       {"KM/HR", 10, 22.3694f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    const SafeDriverSettings settings(c.unit, "s", 80, 10, 20, 5, false, false);
    EXPECT_EQ(settings.speedInSelectedUnit(c.metresPerSecond), c.expected);
  }
  // The product is about two float steps above 3.6f. It shows that the comparisons above are exact
  // and would notice a deviation that small.
  EXPECT_NE(SafeDriverSettings("km/hr", "s", 80, 10, 20, 5, false, false).speedInSelectedUnit(1),
            3.6f * 1.0000001f);
}

TEST_F(SafeDriverTest, SettingsComeFromTheOperationLimitsAndTheKeychainSwitch) {
  auto limits = limitsOf({80, 20, 90.5, 30.25}, true, true);
  auto settings = SafeDriverSettings::fromOperationLimits(limits);
  EXPECT_EQ(settings.speedUnit(), "km/hr");
  EXPECT_EQ(settings.timeThresholdUnit(), "s");
  EXPECT_EQ(settings.blackListAboveTimeThreshold(), 90.5);
  EXPECT_EQ(settings.whiteListAboveTimeThreshold(), 30.25);
  EXPECT_TRUE(settings.shouldAllowUserToOverrideSettings());
  EXPECT_FALSE(settings.isSafeDriverEnabled());  // nothing in the keychain

  ASSERT_TRUE(KeychainWrapper::setBool(true, KeychainWrapper::Keys::safeDriverEnabled));
  limits.speedUnit.unit = tessaryn::MeasurementUnit::safeDriverMilePerHour;
  EXPECT_EQ(SafeDriverSettings::fromOperationLimits(limits).speedUnit(), "mph");
  EXPECT_TRUE(SafeDriverSettings::fromOperationLimits(limits).isSafeDriverEnabled());
  // An absent unit falls back to miles per hour. The override right follows the limits, while the
  // enabled switch comes from the keychain, which is why it turned true above without any change
  // to the limits.
  limits.speedUnit.unit.reset();
  limits.endUserManualOverriden = false;
  EXPECT_EQ(SafeDriverSettings::fromOperationLimits(limits).speedUnit(), "mph");
  EXPECT_FALSE(SafeDriverSettings::fromOperationLimits(limits).shouldAllowUserToOverrideSettings());

  EXPECT_EQ(tessaryn::safeDriverStateFromRawValue(0), SafeDriverState::notBlocked);
  EXPECT_EQ(tessaryn::safeDriverStateFromRawValue(1), SafeDriverState::blocked);
  EXPECT_EQ(tessaryn::safeDriverStateFromRawValue(2), std::nullopt);
}

struct Fix {
  double at;
  float metresPerSecond;
};

// The fixes in `before` bring the validator into the situation under test and `last` is the step
// being judged. Outcomes and calls span the whole row, so a request made by an earlier fix uses up
// an outcome and must be listed in `calls`.
struct Row {
  const char* name;
  Thresholds thresholds;
  bool blockedAtStart;
  std::vector<Fix> before;
  Fix last;
  std::vector<bool> serverOutcomes;
  // After the last fix:
  SafeDriverState state;
  bool flag;
  bool countdown;
  std::vector<Report> reports;     // those of the last fix
  std::vector<std::string> calls;  // every server call of the row
};

SafeDriverModel plain(float v, SafeDriverState s) {
  return {v, s};
}
// The two zeros fill the model's release countdown fields, so a report expected from here also
// proves that no release countdown is running. releaseCountdown() below mirrors this.
SafeDriverModel blockCountdown(float v, SafeDriverState s, double start, double left) {
  return {v, s, 0, 0, start, left};
}
SafeDriverModel releaseCountdown(float v, SafeDriverState s, double start, double left) {
  return {v, s, start, left, 0, 0};
}

constexpr auto kFree = SafeDriverState::notBlocked;
constexpr auto kBlocked = SafeDriverState::blocked;

// A change of state gives two reports: one as soon as the request goes out, already showing the
// new state, and one with the server's answer. A refusal makes the second return to the old state
// with code 500; its countdown then carries the hold time itself as start, 10 or 5, with 0 left.
TEST_F(SafeDriverTest, TransitionTable) {
  const Thresholds normal;
  // The hold time counts from the first fix of an unbroken run. High fixes at 1, 6 and 11 block at
  // 11, since 11 - 1 reaches 10. High at 1, middle at 5 and high at 12 do not, although 11 seconds
  // have passed: the middle fix cancelled the countdown and a new one starts at 12.
  const Row rows[] = {
      {"a high fix starts the block countdown",
       normal,
       false,
       {},
       {1, kHigh},
       {},
       kFree,
       false,
       true,
       {{blockCountdown(kmh(kHigh), kFree, t0 + 1, 10)}},
       {}},
      {"the whole hold time of high speed blocks",
       normal,
       false,
       {{1, kHigh}, {6, kHigh}},
       {11, kHigh},
       {},
       kBlocked,
       true,
       false,
       {{plain(kmh(kHigh), kBlocked)}, {plain(kmh(kHigh), kBlocked)}},
       {"block"}},
      {"a refused block goes back with the error",
       normal,
       false,
       {{1, kHigh}},
       {11, kHigh},
       {false},
       kFree,
       false,
       false,
       {{plain(kmh(kHigh), kBlocked)}, {blockCountdown(kmh(kHigh), kFree, 10, 0), 500}},
       {"block"}},
      {"after a refusal the next high fix blocks at once",
       normal,
       false,
       {{1, kHigh}, {11, kHigh}},
       {12, kHigh},
       {false, true},
       kBlocked,
       true,
       false,
       {{plain(kmh(kHigh), kBlocked)}, {plain(kmh(kHigh), kBlocked)}},
       {"block", "block"}},
      {"a device found blocked is released by the first slow fix",
       normal,
       true,
       {},
       {1, kLow},
       {},
       kFree,
       false,
       false,
       {{plain(kmh(kLow), kFree)}, {plain(kmh(kLow), kFree)}},
       {"release"}},
      {"a parked phone is released",
       normal,
       true,
       {},
       {1, 0},
       {},
       kFree,
       false,
       false,
       {{plain(0, kFree)}, {plain(0, kFree)}},
       {"release"}},
      {"a slow fix after the middle band starts the release countdown",
       normal,
       true,
       {{1, kMiddle}},
       {2, kLow},
       {},
       kBlocked,
       true,
       true,
       {{releaseCountdown(kmh(kLow), kBlocked, t0 + 2, 5)}},
       {}},
      {"the whole release hold time releases",
       normal,
       true,
       {{1, kMiddle}, {2, kLow}},
       {7, kLow},
       {},
       kFree,
       false,
       false,
       {{plain(kmh(kLow), kFree)}, {plain(kmh(kLow), kFree)}},
       {"release"}},
      {"a refused release stays blocked and carries the error",
       normal,
       true,
       {{1, kMiddle}, {2, kLow}},
       {7, kLow},
       {false},
       kBlocked,
       true,
       false,
       {{plain(kmh(kLow), kFree)}, {releaseCountdown(kmh(kLow), kBlocked, 5, 0), 500}},
       {"release"}},
      {"a middle fix cancels the block countdown",
       normal,
       false,
       {{1, kHigh}},
       {5, kMiddle},
       {},
       kFree,
       false,
       false,
       {{plain(kmh(kMiddle), kFree)}},
       {}},
      {"after a middle cancel a block needs the full hold time again",
       normal,
       false,
       {{1, kHigh}, {5, kMiddle}},
       {12, kHigh},
       {},
       kFree,
       false,
       true,
       {{blockCountdown(kmh(kHigh), kFree, t0 + 12, 10)}},
       {}},
      {"a low fix cancels the block countdown",
       normal,
       false,
       {{1, kHigh}},
       {5, kLow},
       {},
       kFree,
       false,
       false,
       {{plain(kmh(kLow), kFree)}},
       {}},
      {"after a low cancel a block needs the full hold time again",
       normal,
       false,
       {{1, kHigh}, {5, kLow}},
       {12, kHigh},
       {},
       kFree,
       false,
       true,
       {{blockCountdown(kmh(kHigh), kFree, t0 + 12, 10)}},
       {}},
      {"a middle fix cancels the release countdown",
       normal,
       true,
       {{1, kMiddle}, {2, kLow}},
       {4, kMiddle},
       {},
       kBlocked,
       true,
       false,
       {{plain(kmh(kMiddle), kBlocked)}},
       {}},
      {"a high fix while blocked sends nothing",
       normal,
       true,
       {},
       {1, kHigh},
       {},
       kBlocked,
       true,
       true,
       {{plain(kmh(kHigh), kBlocked)}},
       {}},
      {"a zero hold time blocks at the first high fix",
       {80, 20, 0, 5},
       false,
       {},
       {1, kHigh},
       {},
       kBlocked,
       true,
       false,
       {{plain(kmh(kHigh), kBlocked)}, {plain(kmh(kHigh), kBlocked)}},
       {"block"}},
      {"a block speed of zero never blocks",
       {0, 20, 10, 5},
       false,
       {{1, kHigh}},
       {20, kHigh},
       {},
       kFree,
       false,
       false,
       {{plain(kmh(kHigh), kFree)}},
       {}},
      {"thresholds in the wrong order leave no middle band",
       {80, 100, 10, 5},
       true,
       {},
       {1, kMiddle},
       {},
       kFree,
       false,
       false,
       {{plain(kmh(kMiddle), kFree)}, {plain(kmh(kMiddle), kFree)}},
       {"release"}},
      {"a fix without a valid speed does nothing",
       normal,
       false,
       {{1, kHigh}},
       {2, -1},
       {},
       kFree,
       false,
       true,
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (&row != &rows[0]) renew();
    startJourney(row.thresholds, row.blockedAtStart);
    server->script(row.serverOutcomes);
    for (const auto& fix : row.before) fixAtTime(fix.at, fix.metresPerSecond);
    // Only the last fix's reports: the ticks up to its time are not counted.
    advance(row.last.at + t0 - tessaryn::platform::now().sinceReferenceDate);
    takeReports();
    // Moves without advancing, since the clock already stands at the last fix's time. In the row
    // that blocks at 11, the ticks from 6 to 11 were thrown away just above, which leaves exactly
    // the two reports of the transition.
    moveAtSpeed(row.last.metresPerSecond);
    EXPECT_EQ(takeReports(), row.reports);
    EXPECT_EQ(state(), row.state);
    EXPECT_EQ(blockedFlag(), row.flag);
    EXPECT_EQ(countdownRunning(), row.countdown);
    EXPECT_EQ(server->calls(), row.calls);
  }
}

TEST_F(SafeDriverTest, TicksCountTheBlockCountdownDownAndStopAtZero) {
  startJourney({80, 20, 3, 5});
  fixAtTime(1, kHigh);
  takeReports();
  // The hold time is 3 seconds, so the ticks at 2, 3 and 4 report 2, 1 and 0 seconds left. Two
  // more seconds pass to show that nothing is reported after zero.
  for (int second = 0; second < 5; ++second) advance(1);
  const auto ticks = takeReports();
  ASSERT_EQ(ticks.size(), 3u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].model,
              blockCountdown(kmh(kHigh), kFree, t0 + 1, 2.0 - static_cast<double>(i)));
  }
  EXPECT_FALSE(countdownRunning());
  EXPECT_TRUE(server->calls().empty());  // a tick never blocks
  fixAtTime(7, kHigh);                   // the next high fix does, at once
  EXPECT_EQ(server->calls(), std::vector<std::string>{"block"});
}

TEST_F(SafeDriverTest, AStoppedJourneyReportsNothingMore) {
  startJourney(Thresholds{});
  fixAtTime(1, kHigh);
  takeReports();
  // The outer optional tells whether the stop was answered at all, the inner one whether the
  // answer was an error. A plain optional error could not tell success from silence.
  std::optional<std::optional<NSError>> stopped;
  runOnMain([&] {
    safeDriver->stopSafeDriverJourney([&](std::optional<NSError> error) { stopped = error; });
  });
  drainMain();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(countdownRunning());
  // Goes past the 10-second hold time of the countdown that was running at the stop, and the high
  // fix that follows would start or finish a block if the validator still listened.
  advance(15);
  fixAtTime(20, kHigh);
  EXPECT_TRUE(takeReports().empty());
  EXPECT_TRUE(server->calls().empty());
  // value_or(true) makes a missing key fail the check: the stop has to write false explicitly.
  EXPECT_FALSE(KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverEnabled).value_or(true));
}

TEST_F(SafeDriverTest, StoppingABlockedDeviceReleasesItOrKeepsItBlockedWithTheError) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    if (!accepted) renew();
    startJourney({80, 20, 0, 5});
    fixAtTime(1, kHigh);  // blocked at once
    ASSERT_EQ(state(), kBlocked);
    // Scripted only after the block has gone through on the default success, so the outcome
    // applies to the release that the stop sends.
    server->script({accepted});
    std::optional<std::optional<NSError>> stopped;
    runOnMain([&] {
      safeDriver->stopSafeDriverJourney([&](std::optional<NSError> error) { stopped = error; });
    });
    drainMain();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(server->calls(), (std::vector<std::string>{"block", "release"}));
    EXPECT_EQ(stopped->has_value(), !accepted);
    EXPECT_EQ(state(), accepted ? kFree : kBlocked);
    EXPECT_EQ(blockedFlag(), !accepted);
    // After a refused release the device is still blocked, so the journey goes on running and the
    // blocked flag stays set; only an accepted release ends it.
    EXPECT_EQ(runOnMain([&] { return validator().isJourneyRunning(); }), !accepted);
  }
}

// A stop while a release request is still in flight: the device is blocked at the server until
// it agrees, so the stop releases it itself and answers with the server's word, and the refusal
// of the first request still reaches the host.
TEST_F(SafeDriverTest, AStopDuringAReleaseInFlightWaitsForTheServer) {
  for (const bool stopAccepted : {true, false}) {
    SCOPED_TRACE(stopAccepted);
    if (!stopAccepted) renew();
    startJourney(Thresholds{}, /*blockedAtStart=*/true);
    // Holding starts before the first fix, so both release requests, the fix's and the stop's,
    // stay open until the test answers them in that order.
    server->hold();
    fixAtTime(1, kLow);  // released at once: its countdown counts as expired
    ASSERT_EQ(server->calls(), std::vector<std::string>{"release"});
    EXPECT_EQ(state(), kFree);
    EXPECT_TRUE(blockedFlag()) << "the server has not agreed yet";

    std::optional<std::optional<NSError>> stopped;
    runOnMain([&] {
      safeDriver->stopSafeDriverJourney([&](std::optional<NSError> error) { stopped = error; });
    });
    drainMain();
    EXPECT_FALSE(stopped.has_value()) << "answered before the server said anything";
    // The state already reads as free, yet the stop sends a release of its own instead of relying
    // on the one in flight.
    EXPECT_EQ(server->calls(), (std::vector<std::string>{"release", "release"}));

    takeReports();
    // Answered on the main queue, because answerHeld() runs the completion on the calling thread.
    // The refusal puts the state back to blocked and reaches the journey callback as a single
    // report, while the stop stays open.
    ASSERT_TRUE(runOnMain([&] { return server->answerHeld(false); }));  // the first: refused
    drainMain();
    EXPECT_EQ(state(), kBlocked);
    EXPECT_TRUE(blockedFlag());
    const auto refused = takeReports();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].model.currentState, kBlocked);
    EXPECT_EQ(refused[0].errorCode, kRefused.code);

    ASSERT_TRUE(runOnMain([&] { return server->answerHeld(stopAccepted); }));  // the stop's
    drainMain();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->has_value(), !stopAccepted);
    EXPECT_EQ(state(), stopAccepted ? kFree : kBlocked);
    EXPECT_EQ(blockedFlag(), !stopAccepted);
    EXPECT_EQ(runOnMain([&] { return validator().isJourneyRunning(); }), !stopAccepted);
  }
}

TEST_F(SafeDriverTest, ThresholdsThatChangeReachARunningJourney) {
  startJourney(Thresholds{});
  std::optional<SafeDriverSettings> announced;
  safeDriver->registerForSettingsUpdateNotification(
      [&](const SafeDriverSettings& settings) { announced = settings; });
  fixAtTime(1, kMiddle);
  EXPECT_EQ(takeReports(), (std::vector<Report>{{plain(kmh(kMiddle), kFree)}}));
  // The speed stays at 36 km/h while the thresholds move around it: between 20 and 80 it was in
  // the middle band, above 30 it is high. The limits must be replaced before the notification is
  // posted, as that is what prompts the manager to read them.
  setLimits(limitsOf({30, 10, 10, 5}));
  tessaryn::platform::NotificationCenter::defaultCenter().post(
      tessaryn::NotificationName::DeviceSettingsUpdated);
  drainMain();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->blackListSpeedThreshold(), 30);
  EXPECT_TRUE(announced->isSafeDriverEnabled());  // the switch survives in the keychain
  fixAtTime(2, kMiddle);                          // 36 km/h is now above the block speed
  EXPECT_EQ(takeReports(),
            (std::vector<Report>{{blockCountdown(kmh(kMiddle), kFree, t0 + 2, 10)}}));
}

// One row per situation the host may call the manager in.
TEST_F(SafeDriverTest, ManagerOperations) {
  using tessaryn::platform::CLAuthorizationStatus;
  // In these rows 419 answers a call the limits do not permit, either because there are none or
  // because they give no override right. 418 comes with denied or restricted location access, but
  // there the switch is still set and the journey still starts.
  struct Case {
    const char* name;
    bool limits;
    bool override;
    bool limitsAfterFirstUse;  // none at the first use, present from the operations on
    CLAuthorizationStatus authorisation;
    std::int64_t start;    // 0: no error
    std::int64_t reports;  // what registering for reports answers (0: nothing)
    std::int64_t stop;
    bool switchAfterStart;
    bool journeyAfterStart;
  };
  const Case cases[] = {
      {"no operation limits", false, true, false, CLAuthorizationStatus::authorizedWhenInUse, 419,
       419, 419, false, false},
      {"no override right", true, false, false, CLAuthorizationStatus::authorizedWhenInUse, 419, 0,
       419, false, false},
      {"override, authorised", true, true, false, CLAuthorizationStatus::authorizedWhenInUse, 0, 0,
       0, true, true},
      {"override, access denied", true, true, false, CLAuthorizationStatus::denied, 418, 0, 0, true,
       true},
      {"override, access restricted", true, true, false, CLAuthorizationStatus::restricted, 418, 0,
       0, true, true},
      {"limits that arrive after the first use", true, true, true,
       CLAuthorizationStatus::authorizedWhenInUse, 0, 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) renew();
    CLLocationManager::setAuthorizationStatus(c.authorisation);
    makeManager(c.limits && !c.limitsAfterFirstUse ? std::optional(limitsOf({}, c.override))
                                                   : std::nullopt);
    if (c.limitsAfterFirstUse) {
      // With no limits at the first use there is no validator. The manager must not settle on that
      // result: once the limits arrive and deviceSettingsUpdated() is called, this row expects the
      // same answers as the one with limits from the beginning.
      EXPECT_FALSE(safeDriver->safeDriverValidator());
      setLimits(limitsOf({}, c.override));
      safeDriver->deviceSettingsUpdated();
    }
    std::int64_t reportsAnswer = 0;
    safeDriver->registerForSafeDriverJourneyNotifications(
        [&](std::optional<SafeDriverModel>, std::optional<NSError> error) {
          // An error-free report would be stored as -1, which no row expects, so it cannot be
          // mistaken for 0, meaning that nothing was called.
          reportsAnswer = error ? error->code : -1;
        });
    std::optional<std::int64_t> start;
    runOnMain([&] {
      safeDriver->startSafeDriverJourney(
          [&](std::optional<NSError> error) { start = error ? error->code : 0; });
      // The block occupies the main queue, so an answer queued there cannot run until it returns.
      // An answer seen here would mean the completion was called directly, from within the host's
      // own call.
      EXPECT_FALSE(start) << "answered inside the call";
    });
    drainMain();
    ASSERT_TRUE(start);  // answered on the main queue
    EXPECT_EQ(*start, c.start);
    EXPECT_EQ(reportsAnswer, c.reports);
    EXPECT_EQ(KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverEnabled).value_or(false),
              c.switchAfterStart);
    const auto validator = safeDriver->safeDriverValidator();
    // The null check comes first because the row without limits has no validator to ask.
    EXPECT_EQ(validator && runOnMain([&] { return validator->isJourneyRunning(); }),
              c.journeyAfterStart);
    std::optional<std::int64_t> stop;
    runOnMain([&] {
      safeDriver->stopSafeDriverJourney(
          [&](std::optional<NSError> error) { stop = error ? error->code : 0; });
      EXPECT_FALSE(stop) << "answered inside the call";
    });
    drainMain();
    ASSERT_TRUE(stop);  // every stop is answered
    EXPECT_EQ(*stop, c.stop);
    // Only with limits and the override right does a stop write the switch. In the other rows the
    // key may never have been written, and value_or(true) would then report a failure.
    if (c.override && c.limits) {
      EXPECT_FALSE(
          KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverEnabled).value_or(true));
    }
    EXPECT_EQ(alerts.load(), 0);  // only the connection's start shows the alert
  }
}

TEST_F(SafeDriverTest, TheConnectionsStartFollowsTheKeychainSwitchAndShowsTheAlertWhenRefused) {
  using tessaryn::platform::CLAuthorizationStatus;
  struct Case {
    bool switchOn;
    CLAuthorizationStatus authorisation;
    int alerts;
    bool journey;
  };
  const Case cases[] = {
      {false, CLAuthorizationStatus::authorizedWhenInUse, 0, false},
      {true, CLAuthorizationStatus::authorizedWhenInUse, 0, true},
      {true, CLAuthorizationStatus::notDetermined, 0, true},
      {true, CLAuthorizationStatus::denied, 1, true},
      {true, CLAuthorizationStatus::restricted, 1, true},
  };
  for (const auto& c : cases) {
    // Packs both inputs into one number that differs for every row, the last digit being the
    // switch and the rest the authorisation status.
    SCOPED_TRACE(static_cast<int>(c.authorisation) * 10 + c.switchOn);
    if (&c != &cases[0]) renew();
    ASSERT_TRUE(KeychainWrapper::setBool(c.switchOn, KeychainWrapper::Keys::safeDriverEnabled));
    CLLocationManager::setAuthorizationStatus(c.authorisation);
    makeManager(limitsOf({}, false));  // the connection's start needs no override right
    runOnMain([&] { safeDriver->startSafeDriverJourneyInitially(); });
    drainMain();
    // Denied or restricted access shows the alert once without holding back the journey, and an
    // undetermined status shows none. With the switch off neither happens.
    EXPECT_EQ(alerts.load(), c.alerts);
    EXPECT_EQ(runOnMain([&] { return validator().isJourneyRunning(); }), c.journey);
  }
}

TEST_F(SafeDriverTest, TheLocationAlertOffersTheSettingsPageAndOK) {
  namespace ui = tessaryn::platform::ui;
  // The alert needs a visible key window with a root controller to be presented on, so one is
  // built first. The ASSERTs return from this lambda only, which is enough because the whole test
  // body lies inside it.
  runOnMain([] {
    auto window = std::make_shared<ui::Window>();
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    tessaryn::showSafeDriverLocationAlert();
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(root->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Attention!!!");
    EXPECT_EQ(alert->message(),
              "GPS access is restricted. In order to use tracking, please enable GPS in the "
              "Settigs app under Privacy, Location Services.");
    ASSERT_EQ(alert->actions().size(), 2u);
    EXPECT_EQ(alert->actions()[0]->title(), "Settings");
    EXPECT_EQ(alert->actions()[0]->style(), ui::AlertActionStyle::defaultStyle);
    EXPECT_EQ(alert->actions()[1]->title(), "OK");
    EXPECT_EQ(alert->actions()[1]->style(), ui::AlertActionStyle::cancel);
    // Index 0 is the Settings button checked above. Tapping it opens the settings address, which
    // the application object records instead of leaving the test.
    alert->tapAction(0);
    EXPECT_EQ(tessaryn::platform::Application::shared().openedURLs(),
              std::vector<std::string>{"app-settings:"});
    window->setHidden(true);
  });
}

}  // namespace
