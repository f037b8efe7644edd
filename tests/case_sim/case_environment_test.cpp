// The simulated case's environment readings: the payload the framework decodes, a series
// played on the driven clock, and the script's environment action.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/model/environment.h"
#include "tools/case_sim/case_environment.h"
#include "tools/case_sim/case_script.h"

namespace {

using case_sim::EnvironmentReading;

TEST(CaseEnvironment, PayloadDecodesToTheReadingWithItsFlags) {
  // The values come first, in the order temperature, humidity, pressure, and then their three
  // validity flags. Humidity is marked invalid while its value is still sent, so the check on
  // 55.25 shows that the flag does not blank the number.
  const EnvironmentReading reading{31.5f, 55.25f, 0.98f, true, false, true};
  const auto payload = case_sim::environmentPayload(reading);
  ASSERT_EQ(payload.size(), tessaryn::Environment::kResponseSize);
  const auto decoded = tessaryn::Environment::fromResponse(payload);
  ASSERT_TRUE(decoded);
  EXPECT_FLOAT_EQ(decoded->temperature(), 31.5f);
  EXPECT_FLOAT_EQ(decoded->humidity(), 55.25f);
  EXPECT_FLOAT_EQ(decoded->barometricPressure(), 0.98f);
  EXPECT_TRUE(decoded->isTemperatureValid());
  EXPECT_FALSE(decoded->isHumidityValid());
  EXPECT_TRUE(decoded->isPressureValid());
}

class EnvironmentSeries : public test_support::MainLoopFixture {
 protected:
  // Returns a copy made under the lock, so the comparisons in a test run on a stable list.
  std::vector<float> sentTemperatures() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The callback captures this, so a player must not send after its fixture is gone. It records
  // only the temperature, which is enough to identify each reading.
  case_sim::EnvironmentPlayer::Send recorder() {
    return [this](const case_sim::Bytes& payload) {
      std::lock_guard lock(mutex_);
      sent_.push_back(tessaryn::Environment::fromResponse(payload)->temperature());
    };
  }

 private:
  std::mutex mutex_;
  std::vector<float> sent_;
};

TEST_F(EnvironmentSeries, FirstReadingAtOnceThenOneEveryIntervalUntilTheEnd) {
  auto player = std::make_shared<case_sim::EnvironmentPlayer>(recorder());
  player->play({{20}, {30}, {40}}, 10);
  // The first reading goes out inside play() itself, before the clock moves.
  EXPECT_EQ(sentTemperatures(), (std::vector<float>{20}));
  // The second reading is due at 10 s. It must be absent at 9.9 s and is sent by the next step of
  // 0.1 s.
  advance(9.9);
  EXPECT_EQ(sentTemperatures().size(), 1u);
  advance(0.1);
  advance(10);
  // The third reading went out at 20 s and ended the series, so another 100 s add nothing.
  advance(100);
  EXPECT_EQ(sentTemperatures(), (std::vector<float>{20, 30, 40}));
  EXPECT_EQ(player->sent(), 3u);
}

TEST_F(EnvironmentSeries, RepeatsWhenAskedAndANewSeriesReplacesTheOldOne) {
  auto player = std::make_shared<case_sim::EnvironmentPlayer>(recorder());
  player->play({{1}, {2}}, 5, true);
  advance(5);
  advance(5);
  // At 0 s and 5 s the two readings go out, and at 10 s the series starts again with 1.
  EXPECT_EQ(sentTemperatures(), (std::vector<float>{1, 2, 1}));
  player->play({{9}}, 5);
  // Ten intervals pass here. If the repeating series were still scheduled, its readings would
  // follow the 9.
  advance(50);
  EXPECT_EQ(sentTemperatures(), (std::vector<float>{1, 2, 1, 9}));
  player->play({{7}, {8}}, 5);
  // The 7 was already sent by play(), so stop() can only hold back the 8.
  player->stop();
  advance(50);
  EXPECT_EQ(sentTemperatures(), (std::vector<float>{1, 2, 1, 9, 7}));
}

TEST(CaseScriptEnvironment, ReadingAndSeriesParseAndMistakesAreNamed) {
  const auto good = case_sim::parseCaseScript(R"({"actions": [
      {"at": 1, "do": "environment", "reading": {"temperature": 30, "pressureValid": false}},
      {"at": 2, "do": "environment", "every": 60, "repeat": true,
       "series": [{"temperature": 20}, {"temperature": 50, "humidity": 80}]}]})");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good.value().actions.size(), 2u);
  EXPECT_EQ(good.value().actions[1].description, "environment series of 2");

  // Problems are named by their path with indices from 0. The last row's empty reading is accepted
  // with its defaults, so the missing interval is what gets reported.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"actions": [{"at": 1, "do": "environment"}]})", "actions[0].series"},
      {R"({"actions": [{"at": 1, "do": "environment", "reading": {"temperature": "hot"}}]})",
       "actions[0].reading temperature must be a number"},
      {R"({"actions": [{"at": 1, "do": "environment", "series": [{"wind": 3}], "every": 1}]})",
       "actions[0].series[0] unknown field wind"},
      {R"({"actions": [{"at": 1, "do": "environment", "series": [{}]}]})", "actions[0].every"},
  };
  for (const auto& [script, problem] : bad) {
    const auto parsed = case_sim::parseCaseScript(script);
    ASSERT_FALSE(parsed) << script;
    // Only a part of the message is matched, so the text around the named problem may change.
    EXPECT_NE(parsed.error().localizedDescription.find(problem), std::string::npos)
        << parsed.error().localizedDescription;
  }
}

}  // namespace
