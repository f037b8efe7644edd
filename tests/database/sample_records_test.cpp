// Sample rows and the day aggregates built on them: environment minimum, maximum and average
// with their unit conversions, operation time per day and grouped by day, distance per day;
// rows at the very end of a day and at midnight counted once; days of a zone with daylight
// saving; shock events stored, rebuilt and listed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <vector>

#include "database/sample_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/database/day_bounds.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/model/environment_helper.h"
#include "tessaryn/location/stored_distance.h"

namespace {

using database_test::SampleFixture;
using tessaryn::platform::Date;
using tessaryn::platform::TimeZone;
using tessaryn::dayBounds;
using tessaryn::MODistanceTravelled;
using tessaryn::MOEnvironment;
using tessaryn::MOMotionDetails;
using tessaryn::MOShockEvent;

// Rows are written at chosen times for two cases, and the day aggregates are then read for the
// connected one. Each helper saves through its own background context, so the reads work on stored
// rows.
class SampleRecordsTest : public SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    caseA = addCase("CASE-A");
    // Added without becoming current, so case A stays the connected case and rows of case B serve
    // to show that they are left out.
    caseB = addCase("CASE-B", false);
  }

  // The reading's own time stamp dates the row, so no field has to be overwritten after the
  // insert.
  void environmentAt(const std::shared_ptr<tessaryn::MOVevezIrod>& caseRow, Date at,
                     float temperature, float humidity, float pressure) {
    auto w = writing(caseRow);
    MOEnvironment::insert(tessaryn::Environment(temperature, humidity, pressure, at), w.vevezIrod,
                          *w.context);
    ASSERT_FALSE(w.context->save());
  }
  void motionAt(Date at, double seconds) {
    auto w = writing(caseA);
    auto row = MOMotionDetails::insert(at, at + seconds, w.vevezIrod, *w.context);
    // Sets the date and the duration directly, so the aggregates work on exact figures whatever
    // the insert derived from the start and end times.
    row->setValue("createdAt", at);
    row->setValue("motionTime", seconds);
    ASSERT_FALSE(w.context->save());
  }
  void distanceAt(Date at, double kilometres) {
    auto w = writing(caseA);
    // The coordinates are placeholders. The distance is passed separately and is not worked out
    // from them.
    auto row = MODistanceTravelled::insert({1, 2}, {3, 4}, kilometres, w.vevezIrod, *w.context);
    row->setValue("createdAt", at);
    ASSERT_FALSE(w.context->save());
  }

  std::shared_ptr<tessaryn::MOVevezIrod> caseA;
  std::shared_ptr<tessaryn::MOVevezIrod> caseB;
};

// 2024-05-01 UTC, with rows at its midnight, at noon and half a second before its end, and
// one each at the ends of the neighbouring days.
TEST_F(SampleRecordsTest, EnvironmentDayAggregateCountsEachRowOnceWithUnits) {
  const Date day = utc(2024, 5, 1);
  // The rows of the neighbouring days hold extreme values, -50 and 99 degrees, so either one
  // slipping into 1 May would shift the minimum or maximum as well as the count.
  environmentAt(caseA, utc(2024, 4, 30, 23, 59, 59, 0.5), -50, 5, 0.5f);
  environmentAt(caseA, day, 10, 40, 1.0f);
  environmentAt(caseA, utc(2024, 5, 1, 12), 30, 60, 0.9f);
  environmentAt(caseA, utc(2024, 5, 1, 23, 59, 59, 0.5), 20, 50, 1.01325f);
  environmentAt(caseA, utc(2024, 5, 2), 99, 99, 1.1f);
  // Same day but the other case: 1000 degrees would show at once in the maximum and the average.
  environmentAt(caseB, utc(2024, 5, 1, 12), 1000, 0, 5.0f);

  // The end is the next day's midnight. A row at the start counts and a row at the end does not,
  // which puts each midnight row in exactly one day.
  const auto bounds = dayBounds(day, TimeZone::utc());
  EXPECT_EQ(bounds.start, day);
  EXPECT_EQ(bounds.end, utc(2024, 5, 2));
  const auto details = MOEnvironment::getEnvironmentalDetails(bounds.start, bounds.end);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->entriesCount, 3);
  EXPECT_FLOAT_EQ(details->maxTemp, 30);
  EXPECT_FLOAT_EQ(details->minTemp, 10);
  // (10 + 30 + 20) / 3 = 20. The humidity average is (40 + 60 + 50) / 3 = 50.
  EXPECT_FLOAT_EQ(details->avgTemp, 20);
  EXPECT_FLOAT_EQ(details->maxHum, 60);
  EXPECT_FLOAT_EQ(details->minHum, 40);
  EXPECT_FLOAT_EQ(details->avgHum, 50);
  EXPECT_FLOAT_EQ(details->maxPressure, 1.01325f);
  EXPECT_FLOAT_EQ(details->minPressure, 0.9f);
  // The aggregate carries the time of its newest row, not the day's start or end.
  EXPECT_EQ(details->createdDate, utc(2024, 5, 1, 23, 59, 59, 0.5));

  // 20 × 9 / 5 + 32 = 68, and the minimum of 10 degrees gives 50.
  EXPECT_FLOAT_EQ(details->avgTempInFahrenheit(), 68);
  EXPECT_FLOAT_EQ(details->minTempInFahrenheit(), 50);
  // Pressure is stored in bar, so kilopascals are 100 times the figure and 0.9 gives about 13.05
  // psi.
  EXPECT_FLOAT_EQ(details->maxPressureInKPA(), 101.325f);
  EXPECT_NEAR(details->minPressureInPSI(), 0.9 * 14.5038, 1e-4);
  // The highest altitude is that of the lowest pressure.
  EXPECT_NEAR(details->maxAltitudeInFeet(), 3242, 1.0);
  // 3242 feet × 0.3048 is about 988 metres.
  EXPECT_NEAR(details->maxAltitudeInMeter(), 988, 1.0);
  // The highest pressure, 1.01325 bar, is standard sea-level pressure, hence an altitude of about
  // zero.
  EXPECT_NEAR(details->minAltitudeInFeet(), 0, 0.5);
  // The average pressure, about 0.971 bar, lies between the two extremes, so its altitude must
  // too.
  EXPECT_GT(details->maxAltitudeInFeet(), details->avgAltitudeInFeet());
  EXPECT_GT(details->avgAltitudeInFeet(), details->minAltitudeInFeet());

  // The heat index is aggregated as stored.
  std::vector<float> heat;
  for (auto [t, h] : {std::pair{10.f, 40.f}, {30.f, 60.f}, {20.f, 50.f}}) {
    // Worked out again from the three temperature and humidity pairs. The pressure is 1 throughout
    // although the rows differ, so the match relies on the heat index not depending on pressure.
    heat.push_back(tessaryn::Environment(t, h, 1, day).heatIndex());
  }
  EXPECT_FLOAT_EQ(details->maxHeatIndex, *std::max_element(heat.begin(), heat.end()));
  EXPECT_FLOAT_EQ(details->minHeatIndexFahrenheit(),
                  tessaryn::celcius_to_fahrenheit(*std::min_element(heat.begin(), heat.end())));

  // The neighbouring days hold one row each: no row is in two days, none in no day.
  std::int64_t total = 0;
  // Any time within a day selects that whole day, so 08:00 serves for the neighbours. The counts
  // are 1 + 3 + 1 = 5, and the row of case B is in none of them.
  for (Date inDay : {utc(2024, 4, 30, 8), day, utc(2024, 5, 2, 8)}) {
    const auto b = dayBounds(inDay, TimeZone::utc());
    const auto d = MOEnvironment::getEnvironmentalDetails(b.start, b.end);
    ASSERT_TRUE(d);
    total += d->entriesCount;
  }
  EXPECT_EQ(total, 5);
  // A day without rows has no aggregate.
  const auto empty = dayBounds(utc(2024, 5, 5), TimeZone::utc());
  EXPECT_FALSE(MOEnvironment::getEnvironmentalDetails(empty.start, empty.end));
}

TEST_F(SampleRecordsTest, NewestEnvironmentRowSeedsTheCache) {
  // Without rows: the fallback reading.
  auto seed = tessaryn::environmentCacheSeed();
  // With no stored row the seed still holds a usable reading: 25 degrees, with humidity and
  // pressure at 0.
  EXPECT_FLOAT_EQ(seed.temperature(), 25);
  EXPECT_FLOAT_EQ(seed.humidity(), 0);
  EXPECT_FLOAT_EQ(seed.barometricPressure(), 0);

  // The newer row is written first, so picking the last one inserted would give the wrong reading.
  environmentAt(caseA, utc(2024, 5, 3), 21, 31, 0.95f);
  environmentAt(caseA, utc(2024, 5, 1), 11, 41, 0.99f);
  // Newer than both rows of case A, but of the other case, so it must not be chosen.
  environmentAt(caseB, utc(2024, 6, 1), 99, 99, 2.0f);
  const auto newest = MOEnvironment::fetchLastSavedEnvironments();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->createdAt(), utc(2024, 5, 3));
  seed = tessaryn::environmentCacheSeed();
  EXPECT_FLOAT_EQ(seed.temperature(), 21);
  EXPECT_FLOAT_EQ(seed.humidity(), 31);
  EXPECT_FLOAT_EQ(seed.barometricPressure(), 0.95f);
  EXPECT_TRUE(seed.isTemperatureValid() && seed.isHumidityValid() && seed.isPressureValid());
  // The seed is stamped with the current time and not with the row's 3 May. The exact comparison
  // needs a clock that stands still between the two calls.
  EXPECT_EQ(seed.timeStamp(), tessaryn::platform::now());

  connect(std::nullopt);
  EXPECT_FALSE(MOEnvironment::fetchLastSavedEnvironments());
}

TEST_F(SampleRecordsTest, OperationTimePerDayAndGroupedByDay) {
  const Date day = utc(2024, 5, 1);
  motionAt(utc(2024, 5, 1, 8), 100);
  // Starts half a second before midnight and lasts 50 seconds. The whole duration counts for the
  // day of its creation date and is not split at midnight.
  motionAt(utc(2024, 5, 1, 23, 59, 59, 0.5), 50);
  motionAt(utc(2024, 5, 2), 25);

  const auto first = dayBounds(day, TimeZone::utc());
  const auto details = MOMotionDetails::getOperationTimeDetails(first.start, first.end);
  ASSERT_TRUE(details);
  // 100 + 50. The period stored exactly at midnight belongs to 2 May.
  EXPECT_DOUBLE_EQ(details->totalOperationTime, 150);
  EXPECT_EQ(details->entriesCount, 2);
  const auto second = dayBounds(utc(2024, 5, 2), TimeZone::utc());
  const auto next = MOMotionDetails::getOperationTimeDetails(second.start, second.end);
  ASSERT_TRUE(next);
  EXPECT_DOUBLE_EQ(next->totalOperationTime, 25);
  EXPECT_EQ(next->entriesCount, 1);
  const auto none = dayBounds(utc(2024, 5, 9), TimeZone::utc());
  EXPECT_FALSE(MOMotionDetails::getOperationTimeDetails(none.start, none.end));
  const auto dummy = MOMotionDetails::getDummyOperationTimeDetails(none.end);
  EXPECT_EQ(dummy.totalOperationTime, 0);
  EXPECT_EQ(dummy.entriesCount, 0);
  EXPECT_EQ(dummy.createdDate, none.end);

  // The answer arrives through a callback, so a promise carries it back and get waits until the
  // callback has run.
  const auto history = [&](std::optional<TimeZone> zone, Date from, Date to) {
    std::promise<std::optional<MOMotionDetails::HistoryByDay>> answer;
    MOMotionDetails::getHistoricalData(from, to, zone,
                                       [&](auto byDay) { answer.set_value(std::move(byDay)); });
    return answer.get_future().get();
  };
  // In UTC the last-second period stays on its day, and the whole of the last day counts.
  auto byDay = history(std::nullopt, utc(2024, 5, 1, 10), utc(2024, 5, 2, 10));
  ASSERT_TRUE(byDay);
  ASSERT_EQ(byDay->size(), 2u);
  // The 08:00 period lies before the requested start of 10:00 and is still included: the range is
  // widened to whole days at both ends.
  ASSERT_EQ(byDay->at(day).size(), 2u);
  EXPECT_DOUBLE_EQ(byDay->at(day)[0].motionTime, 100);
  EXPECT_DOUBLE_EQ(byDay->at(day)[1].motionTime, 50);
  EXPECT_EQ(byDay->at(utc(2024, 5, 2)).size(), 1u);
  EXPECT_EQ(byDay->at(day)[0].motionId.size(), 36u);

  // East of UTC (+05:30) the two late periods fall on 2 May there.
  const auto india = TimeZone::fixed(19800);
  byDay = history(india, utc(2024, 5, 1, 10), utc(2024, 5, 2, 10));
  ASSERT_TRUE(byDay);
  ASSERT_EQ(byDay->size(), 2u);
  // The keys are local midnights as absolute times: 1 May 00:00 at +05:30 is 30 April 18:30 UTC.
  // The 08:00 UTC period is 13:30 there and stays on 1 May.
  EXPECT_EQ(byDay->at(utc(2024, 4, 30, 18, 30)).size(), 1u);
  // 23:59:59.5 UTC is 05:29:59.5 on 2 May there, and UTC midnight is 05:30, so both join that day.
  EXPECT_EQ(byDay->at(utc(2024, 5, 1, 18, 30)).size(), 2u);

  // Without a connected case there is no answer at all; a range without rows is empty.
  EXPECT_TRUE(history(std::nullopt, utc(2024, 6, 1), utc(2024, 6, 2))->empty());
  connect(std::nullopt);
  // An absent answer means no connected case, while an empty map means no rows. Callers can tell
  // the two apart.
  EXPECT_FALSE(history(std::nullopt, utc(2024, 5, 1), utc(2024, 5, 2)));
}

TEST_F(SampleRecordsTest, DistancePerDay) {
  distanceAt(utc(2024, 5, 1, 6), 0.5);
  distanceAt(utc(2024, 5, 1, 23, 59, 59, 0.5), 0.25);
  distanceAt(utc(2024, 5, 2), 1.0);
  // This row is never saved, so it serves the rounding check without entering the daily sums
  // below.
  auto w = writing(caseA);
  auto rounded = MODistanceTravelled::insert({1, 2}, {3, 4}, 0.0123456789012345, w.vevezIrod,
                                             *w.context);
  // The distance is rounded to ten decimals when inserted: 0.0123456789012345 becomes
  // 0.0123456789.
  EXPECT_DOUBLE_EQ(rounded->distance(), 0.0123456789);
  // The first pair is the current position and the second the previous one, latitude before
  // longitude in both.
  EXPECT_DOUBLE_EQ(rounded->latitude(), 1);
  EXPECT_DOUBLE_EQ(rounded->longitudePrevious(), 4);

  const auto day = dayBounds(utc(2024, 5, 1, 12), TimeZone::utc());
  const auto details = MODistanceTravelled::getDistanceTravelledDetails(day.start, day.end);
  ASSERT_TRUE(details);
  // 0.5 + 0.25. The 1.0 stored at the next midnight is left out.
  EXPECT_FLOAT_EQ(details->totalDistance, 0.75f);
  EXPECT_EQ(details->entriesCount, 2);
  EXPECT_EQ(details->createdDate, utc(2024, 5, 1, 23, 59, 59, 0.5));
  const auto empty = dayBounds(utc(2024, 5, 4), TimeZone::utc());
  EXPECT_FALSE(MODistanceTravelled::getDistanceTravelledDetails(empty.start, empty.end));
  EXPECT_EQ(MODistanceTravelled::getDummyDistanceTravelledDetails(empty.end).entriesCount, 0);

  // What a host reads through the public header: the same figures, and nothing for no rows.
  const auto stored = tessaryn::storedDistanceTravelled(day.start, day.end);
  ASSERT_TRUE(stored);
  EXPECT_DOUBLE_EQ(stored->kilometres, 0.75);
  // The hops are the number of stored rows, the same figure as entriesCount above.
  EXPECT_EQ(stored->hops, 2);
  EXPECT_FALSE(tessaryn::storedDistanceTravelled(empty.start, empty.end));
}

// New York's zone: 10 March 2024 is 23 hours long, 3 November 25 hours.
TEST_F(SampleRecordsTest, DaysOfAZoneWithDaylightSaving) {
  // Declared first, so the zone is read again once TZ is put back.
  struct RereadZone {
    ~RereadZone() { tzset(); }
  } reread;
  // A POSIX zone rule: five hours behind UTC, with daylight time from the second Sunday in March
  // to the first Sunday in November. It needs no zone files on the machine.
  test_support::ScopedEnvironment zone("TZ", "EST5EDT,M3.2.0,M11.1.0");
  // The C library keeps the zone it has read, so it must read TZ again before local() is called.
  tzset();
  const auto local = TimeZone::local();

  const auto spring = dayBounds(utc(2024, 3, 10, 12), local);
  // Midnight is 05:00 UTC in standard time, but the next one is 04:00 UTC in daylight time, 23
  // hours later. Adding a fixed 24 hours would take in an hour of 11 March.
  EXPECT_EQ(spring.start, utc(2024, 3, 10, 5));
  EXPECT_EQ(spring.end, utc(2024, 3, 11, 4));
  const auto autumn = dayBounds(utc(2024, 11, 3, 12), local);
  EXPECT_EQ(autumn.end - autumn.start, 25 * 3600);

  // The last half second of 9 March, its midnight, the last half second of 10 March and
  // its midnight, all in local time.
  environmentAt(caseA, utc(2024, 3, 10, 4, 59, 59, 0.5), 1, 0, 1);
  // The temperatures 1 to 4 number the rows, so the minimum of 2 and maximum of 3 below prove
  // which two rows were counted.
  environmentAt(caseA, utc(2024, 3, 10, 5), 2, 0, 1);
  environmentAt(caseA, utc(2024, 3, 11, 3, 59, 59, 0.5), 3, 0, 1);
  environmentAt(caseA, utc(2024, 3, 11, 4), 4, 0, 1);
  motionAt(utc(2024, 3, 10, 5), 60);
  motionAt(utc(2024, 3, 11, 3, 59, 59, 0.5), 30);

  const auto details = MOEnvironment::getEnvironmentalDetails(spring.start, spring.end);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->entriesCount, 2);
  EXPECT_FLOAT_EQ(details->minTemp, 2);
  EXPECT_FLOAT_EQ(details->maxTemp, 3);
  const auto before = dayBounds(utc(2024, 3, 9, 12), local);
  // Adjacent days share their boundary, so no instant falls between them or in both.
  EXPECT_EQ(before.end, spring.start);
  EXPECT_FLOAT_EQ(MOEnvironment::getEnvironmentalDetails(before.start, before.end)->maxTemp, 1);
  const auto operation = MOMotionDetails::getOperationTimeDetails(spring.start, spring.end);
  ASSERT_TRUE(operation);
  // 60 + 30: the periods at both ends of the short day count.
  EXPECT_DOUBLE_EQ(operation->totalOperationTime, 90);

  std::promise<std::optional<MOMotionDetails::HistoryByDay>> answer;
  // The same instant is given as start and end, and it still stands for the whole local day around
  // it.
  MOMotionDetails::getHistoricalData(utc(2024, 3, 10, 12), utc(2024, 3, 10, 12), local,
                                     [&](auto byDay) { answer.set_value(std::move(byDay)); });
  const auto byDay = answer.get_future().get();
  ASSERT_TRUE(byDay);
  ASSERT_EQ(byDay->size(), 1u);
  // The key is the local midnight, 05:00 UTC, and not the UTC one.
  EXPECT_EQ(byDay->begin()->first, spring.start);
  EXPECT_EQ(byDay->begin()->second.size(), 2u);
}

TEST_F(SampleRecordsTest, ShockEventsAreStoredRebuiltAndListed) {
  using tessaryn::ShockData;
  using tessaryn::ShockEvent;
  auto w = writing(caseA);
  // Includes negative values, so a sign lost in storage would show when the samples are compared.
  const std::vector<ShockData> samples = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {-1, -2, -3, 0, 3}};
  auto stored = MOShockEvent::insert(
      ShockEvent("id-1", "first", 1600, 0.2f, samples, utc(2024, 5, 1), ShockEvent::ShockType::userDefined),
      w.vevezIrod, *w.context);
  MOShockEvent::insert(ShockEvent("id-2", "maker", 800, 0.1f, {}, utc(2024, 5, 3),
                                  ShockEvent::ShockType::tessarynDefined),
                       w.vevezIrod, *w.context);
  MOShockEvent::insert(ShockEvent("id-3", "empty", 800, 0.1f, {}, utc(2024, 5, 2),
                                  ShockEvent::ShockType::userDefined),
                       w.vevezIrod, *w.context);
  // Newer than the events of case A but of the other case, written through a context of its own.
  auto other = writing(caseB);
  MOShockEvent::insert(ShockEvent("id-4", "other", 800, 0.1f, {}, utc(2024, 6, 1),
                                  ShockEvent::ShockType::userDefined),
                       other.vevezIrod, *other.context);
  // Both contexts are saved before anything is counted or listed, since those reads use the store.
  ASSERT_FALSE(w.context->save());
  ASSERT_FALSE(other.context->save());
  // Height of free fall in centimetres: 9.81 × 0.2² / 2 = 0.1962 metres.
  EXPECT_NEAR(stored->height(), 19.62f, 1e-4);
  // One row per sample of the first event. The other three events have no samples and add none.
  EXPECT_EQ(count("MOShockEventAcceleration"), 3);

  const auto list = [](std::size_t limit) {
    std::promise<std::optional<std::vector<ShockEvent>>> answer;
    MOShockEvent::getHistoricalData(limit, [&](auto events) { answer.set_value(std::move(events)); });
    return answer.get_future().get();
  };
  auto events = list(0);
  ASSERT_TRUE(events);
  // Fatal on a wrong size, as the entries are indexed next. The event of 3 May would come first by
  // date but is not user-defined.
  ASSERT_EQ(events->size(), 2u);  // user-defined events of this case, newest first
  EXPECT_EQ((*events)[0].eventName(), "empty");
  EXPECT_TRUE((*events)[0].shocks.empty());
  const auto& first = (*events)[1];
  EXPECT_EQ(first.eventName(), "first");
  EXPECT_EQ(first.samplingRate(), 1600);
  EXPECT_FLOAT_EQ(first.fallTime(), 0.2f);
  EXPECT_EQ(first.timeStamp(), utc(2024, 5, 1));
  ASSERT_EQ(first.shocks.size(), 3u);
  // The samples must return in the order they were given, so they are compared by position.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_FLOAT_EQ(first.shocks[i].xValue(), samples[i].xValue());
    EXPECT_FLOAT_EQ(first.shocks[i].total(), samples[i].total());
  }
  // The identifier passed in is not the one the rebuilt event carries, so callers cannot use it to
  // find the event again.
  EXPECT_NE(first.eventId(), "id-1");
  events = list(1);
  // The limit counts events that pass the type filter: the newer event of the other type does not
  // use up the single place.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].eventName(), "empty");

  // Any stored type but 0 reads as the maker's.
  stored->setValue("type", 7);
  ASSERT_FALSE(w.context->save());
  EXPECT_EQ(tessaryn::shockEventFromManagedObject(*stored)->shockType(),
            ShockEvent::ShockType::tessarynDefined);
  // A row of another entity gives no event.
  EXPECT_FALSE(tessaryn::shockEventFromManagedObject(*caseA));
}

}  // namespace
