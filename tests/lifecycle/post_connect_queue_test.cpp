// The post-connect queue as a value: which steps a configuration gets, that the next step is
// always the first due one, and what finishing, restarting, skipping and stopping change and log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tessaryn/lifecycle/post_connect_step.h"
#include "tessaryn/link/log_print.h"

namespace {

using tessaryn::PostConnectQueue;
using tessaryn::PostConnectStep;
using enum PostConnectStep;

std::vector<PostConnectStep> stepsOf(const PostConnectQueue& queue) {
  std::vector<PostConnectStep> steps;
  for (const auto& entry : queue.steps()) steps.push_back(entry.step);
  return steps;
}

std::vector<PostConnectStep> dueSteps(const PostConnectQueue& queue) {
  std::vector<PostConnectStep> steps;
  for (const auto& entry : queue.steps()) {
    if (!entry.isProcessed) steps.push_back(entry.step);
  }
  return steps;
}

class PostConnectQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = tessaryn::printCategory.load();
    tessaryn::printCategory = tessaryn::PrintCategory::all;
    tessaryn::setLogWriter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    tessaryn::setLogWriter(nullptr);
    tessaryn::printCategory = previous_;
  }
  // The captured lines without their time stamps: "GN| Steps skipped : []".
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      const auto bar = line.find("| ");
      const auto text = line.find(": ", bar);
      out.push_back(line.substr(0, bar + 2) + line.substr(text + 2));
    }
    return out;
  }
  void clearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  tessaryn::PrintCategory previous_;
};

TEST_F(PostConnectQueueTest, ConfigurationDecidesTheList) {
  const std::vector<PostConnectStep> always = {
      connectionAudio,           vevezIrodDetails,     vevezIrodSensorDetails,
      turnOnSensorNotifications, powerManagement,      getDeviceSettings,
      configurableRateRecords,   issueReporting,       standartDailySync,
      calculateDistanceTravel,   updateBatteryStatus,  updateLocation,
      syncOfflineDatabase,       historicalDataCleanup};
  struct Case {
    bool isCoreApp;
    bool safeDriver;
    std::size_t size;
  };
  for (const Case& c : {Case{false, false, 14}, Case{true, false, 16}, Case{false, true, 15},
                        Case{true, true, 17}}) {
    SCOPED_TRACE(::testing::Message() << "core " << c.isCoreApp << " safe " << c.safeDriver);
    const PostConnectQueue queue(c.isCoreApp, c.safeDriver);
    const auto steps = stepsOf(queue);
    ASSERT_EQ(steps.size(), c.size);
    EXPECT_TRUE(std::ranges::is_sorted(steps));  // list order is declaration order
    for (auto step : always) EXPECT_TRUE(queue.contains(step)) << caseName(step);
    EXPECT_EQ(queue.contains(registrationProcess), c.isCoreApp);
    EXPECT_EQ(queue.contains(downloadMQTTCertificate), c.isCoreApp);
    EXPECT_EQ(queue.contains(startSafeDriverJourney), c.safeDriver);
    EXPECT_EQ(dueSteps(queue), steps);
    for (const auto& entry : queue.steps()) {
      EXPECT_EQ(entry.selector, tessaryn::stepHandlerName(entry.step));
    }
  }
  EXPECT_EQ(tessaryn::stepHandlerName(connectionAudio), "stepPlayConnectionAudio");
  EXPECT_EQ(tessaryn::stepHandlerName(standartDailySync), "stepStandartDailySync");
  EXPECT_EQ(tessaryn::stepHandlerName(historicalDataCleanup), "stepHistoricalDataCleanup");
}

TEST_F(PostConnectQueueTest, NextStepIsTheFirstDueOneNotTheOneAfterTheLastDone) {
  PostConnectQueue queue(true, false);
  queue.stopQueue();
  EXPECT_FALSE(queue.nextStep());
  EXPECT_TRUE(queue.finishedSteps());
  queue.restartQueue(vevezIrodDetails);
  queue.skipSteps({vevezIrodSensorDetails, turnOnSensorNotifications, powerManagement,
                   registrationProcess, downloadMQTTCertificate, getDeviceSettings,
                   configurableRateRecords, issueReporting, standartDailySync,
                   calculateDistanceTravel, updateBatteryStatus, updateLocation,
                   syncOfflineDatabase, historicalDataCleanup});
  ASSERT_TRUE(queue.nextStep());
  EXPECT_EQ(queue.nextStep()->step, vevezIrodDetails);
  EXPECT_EQ(queue.nextStep()->selector, "stepGetVevezIrodDetails");
  EXPECT_FALSE(queue.finishedSteps());
  queue.markAsFinished(vevezIrodDetails);
  EXPECT_TRUE(queue.finishedSteps());
}

TEST_F(PostConnectQueueTest, RestartMakesSkippedStepsDueAgainAndLeavesEarlierOnesDone) {
  PostConnectQueue queue(true, true);
  queue.skipSteps({calculateDistanceTravel, historicalDataCleanup});
  queue.stopQueue();
  queue.restartQueue(registrationProcess);
  EXPECT_EQ(
      dueSteps(queue),
      (std::vector<PostConnectStep>{
          registrationProcess, downloadMQTTCertificate, getDeviceSettings, configurableRateRecords,
          issueReporting, standartDailySync, calculateDistanceTravel, updateBatteryStatus,
          updateLocation, syncOfflineDatabase, startSafeDriverJourney, historicalDataCleanup}));
}

TEST_F(PostConnectQueueTest, StepsNotInTheListChangeNothing) {
  PostConnectQueue queue(false, false);
  queue.markAsFinished(connectionAudio);
  const auto before = queue.steps();
  clearLines();

  queue.markAsFinished(registrationProcess);
  queue.restartQueue(startSafeDriverJourney);
  queue.skipSteps({downloadMQTTCertificate, startSafeDriverJourney});
  EXPECT_EQ(queue.steps(), before);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0], "ER| Step not found. This shouldn't have happened.");
  EXPECT_EQ(logged[1], "GN| Steps status : " + queue.description());
  EXPECT_EQ(logged[2], "ER| Step not found. Couldn't restart the queue.");
  EXPECT_EQ(logged[3], "GN| Steps after restart : " + queue.description());
  EXPECT_EQ(logged[4], "GN| Steps skipped : [downloadMQTTCertificate, startSafeDriverJourney]");
}

TEST_F(PostConnectQueueTest, EachOperationLogsWhatItDid) {
  PostConnectQueue queue(false, false);
  queue.skipSteps({});
  queue.markAsFinished(connectionAudio);
  queue.markAsFinished(connectionAudio);  // twice: still done, logged twice
  queue.stopQueue();
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "GN| Steps skipped : []");
  EXPECT_EQ(logged[1], logged[2]);
  EXPECT_TRUE(logged[1].starts_with(
      "GN| Steps status : [(step: connectionAudio, isProcessed: true, selector: "
      "stepPlayConnectionAudio), (step: vevezIrodDetails, isProcessed: false, selector: "
      "stepGetVevezIrodDetails), "));
  EXPECT_EQ(logged[3], "GN| Stopped all next steps.");
}

}  // namespace
