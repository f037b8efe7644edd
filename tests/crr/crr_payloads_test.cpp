// The records' two forms side by side: every kind's live payload from a sample and its stored
// row resent, key by key; the rows the store sink writes; the IMU record's children, which
// belong to the record alone; the sink choice and the usable intervals; and the live-feed
// payloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sample_fixture.h"
#include "sensors/sensor_test_support.h"
#include "tessaryn/crr/crr_containers.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/crr/live_feed_factory.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using namespace tessaryn;
using nlohmann::json;
using tessaryn::testing_support::payloadWithFloats;

constexpr const char* kToken = "tok-1";

// Goes through the response parser, as a sensor reading would, instead of filling the fields by
// hand. The three floats are x, y and z. The timestamp is not passed in, so the tests that compare
// the "time" key need the clock to read the same at their own platform::now() call.
Acceleration acceleration(float x, float y, float z) {
  return *Acceleration::fromResponse(payloadWithFloats({1, 0, 0, 0, 0, 0, 0, 0, 0}, {x, y, z}));
}

// The nine floats are acceleration, angular velocity and direction, three each. They are picked so
// that the totals come out whole: 3, 0, 4 gives 5 and 1, 2, 2 gives 3. All of them are exact in a
// float, which lets the tests compare the JSON numbers with plain equality.
IMU imu() {
  return *IMU::fromResponse(payloadWithFloats(
      {0, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 4, 1, 2, 2, 0.5f, -0.25f, 2}));
}

// 25 °C, 40 %, 1.01325 bar (sea level), heat index set to 30 °C.
Environment environment() {
  // With these inputs the derived values are round: 25 °C is 77 °F, 30 °C is 86 °F, and sea-level
  // pressure gives an altitude of 0 in feet and metres. Changing one here means changing the
  // expected payloads of two tests.
  Environment sample(25, 40, 1.01325f, platform::now());
  sample.setHeatIndexCelcius(30);
  return sample;
}

class CRRPayloads : public database_test::SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    caseRow_ = addCase("VX-CRR");
  }

  // The only row of `Row`, in a context that lives as long as the test.
  template <class Row>
  std::shared_ptr<Row> onlyRow() {
    // Made on the first call, so after the sink's writes have been flushed, and then shared by the
    // later calls.
    if (!reading_) reading_ = TSDatabaseManager::shared().memorySaveContext();
    auto rows = reading_->fetch(fetchRequest<Row>());
    // No row, several rows and a failed fetch all end here; a failed fetch is reported as 0 rows.
    // ADD_FAILURE does not leave the test, so the caller has to check for null before using the
    // row.
    if (!rows || rows.value().size() != 1) {
      ADD_FAILURE() << Row::entityName << " rows: " << (rows ? rows.value().size() : 0);
      return nullptr;
    }
    return std::dynamic_pointer_cast<Row>(rows.value().front());
  }

  std::shared_ptr<MOVevezIrod> caseRow_;
  std::shared_ptr<platform::store::ManagedObjectContext> reading_;
};

// Each kind is written through the store sink, read back and turned into its stored payload, while
// the live payload is built straight from the same sample. Both are then held against one expected
// object, so a key that drifts in either form shows up.
TEST_F(CRRPayloads, EveryKindLiveAndStored) {
  const auto now = platform::now();
  const auto ms = millisecondsSince1970(now);
  const auto accel = acceleration(1, 2, 2);  // total 3
  const auto env = environment();
  const auto inertial = imu();
  auto& sink = CRRCoreDataContainer::shared();
  sink.syncAcceleration(accel);
  sink.syncTemperature(env);
  sink.syncHumidity(env);
  sink.syncHeatIndex(env);
  sink.syncAltitude(env);
  // Location and distance come as bare numbers without a sample, so nothing in the arguments
  // carries a time. Their rows are still expected to have the same time as the others.
  sink.syncLocation(52.5, 13.25);
  sink.syncDistanceTravelled(2);
  sink.syncIMU(inertial);
  // The sink's writes are queued. Without this wait the fetches below could run before the rows
  // exist.
  flushDatabaseQueue();

  const json vector4 = {{"x", 1.0}, {"y", 2.0}, {"z", 2.0}, {"total", 3.0}};
  const json imuVectors = {
      {"acceleration_vector", json::array({{{"x", 3.0}, {"y", 0.0}, {"z", 4.0}, {"total", 5.0}}})},
      {"angular_velocity_vector", json::array({{{"x", 1.0}, {"y", 2.0}, {"z", 2.0}, {"total", 3.0}}})},
      {"direction_vector", json::array({{{"x", 0.5}, {"y", -0.25}, {"z", 2.0}}})}};
  // Takes the fields by value and adds the two keys shared by all the kinds, so the caller's
  // object stays as it was.
  const auto with = [&](json fields) {
    fields["time"] = ms;
    fields["token"] = kToken;
    return fields;
  };
  // Serves as the expected payload for both forms, since the IMU record has its vectors in arrays
  // live and stored alike.
  auto imuPayload = with(imuVectors);

  // The two payload fields play different parts: `live` is the actual output of the live builder,
  // while `stored` is the expected result. The actual stored payload is built from `row` inside
  // the loop.
  struct Case {
    CRRKind kind;
    CRRTopics topic;
    json live;
    json stored;
    std::shared_ptr<MOCRRRow> row;
  };
  // The rows are fetched while this table is being built, so it has to come after the flush. The
  // distance case expects 2 km × 0.62137 = 1.24274 miles.
  const Case cases[] = {
      {CRRKind::acceleration, CRRTopics::acceleration, crr_payload::acceleration(accel, kToken),
       with({{"acceleration_vector", vector4}}), onlyRow<MOAccelerationCRR>()},
      {CRRKind::temperature, CRRTopics::temperature, crr_payload::temperature(env, kToken),
       with({{"temp_c", 25.0}, {"temp_f", 77.0}}), onlyRow<MOTemperatureCRR>()},
      {CRRKind::humidity, CRRTopics::humidity, crr_payload::humidity(env, kToken),
       with({{"humidity", 40.0}}), onlyRow<MOHumidityCRR>()},
      {CRRKind::heatIndex, CRRTopics::heatIndex, crr_payload::heatIndex(env, kToken),
       with({{"heat_index_c", 30.0}, {"heat_index_f", 86.0}}), onlyRow<MOHeatIndexCRR>()},
      {CRRKind::altitude, CRRTopics::altitude, crr_payload::altitude(env, kToken),
       with({{"altitude_feet", 0.0}, {"altitude_meter", 0.0}}), onlyRow<MOAltitudeCRR>()},
      {CRRKind::location, CRRTopics::location, crr_payload::location(52.5, 13.25, now, kToken),
       with({{"latitude", 52.5}, {"longitude", 13.25}}), onlyRow<MOLocationCRR>()},
      {CRRKind::distanceTravelled, CRRTopics::distanceTravelled,
       crr_payload::distanceTravelled(2, now, kToken),
       with({{"distance_travelled_kms", 2.0}, {"distance_travelled_miles", 1.24274}}),
       onlyRow<MODistanceTravelledCRR>()},
      {CRRKind::imu, CRRTopics::imu, crr_payload::imu(inertial, kToken), imuPayload,
       onlyRow<MOIMUCRR>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.topic));
    EXPECT_EQ(topic(c.kind), c.topic);
    // A null row would crash the checks below, so this ends the whole test and not just the
    // current case.
    ASSERT_TRUE(c.row);
    EXPECT_FALSE(c.row->isSynced());
    ASSERT_TRUE(c.row->vevezIrod());
    EXPECT_EQ(c.row->vevezIrod()->serialNumber(), "VX-CRR");
    const auto stored = crr_payload::stored(c.kind, *c.row, kToken);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored) << stored->dump();
    // The live form differs from the stored one only where the two are meant to.
    auto live = c.stored;
    // Live acceleration wraps its vector in a one-element array, while the stored form has the
    // bare object. A receiver has to cope with both, and this line pins the difference.
    if (c.kind == CRRKind::acceleration) live["acceleration_vector"] = json::array({vector4});
    // The live location has one key more than the stored one; the other keys are the same.
    if (c.kind == CRRKind::location) live["location"] = "";
    EXPECT_EQ(c.live, live) << c.live.dump();
    // Another kind's row is not mistaken for this one.
    const auto other = c.kind == CRRKind::imu ? CRRKind::acceleration : CRRKind::imu;
    EXPECT_FALSE(crr_payload::stored(other, *c.row, kToken));
  }
}

TEST_F(CRRPayloads, WithoutACurrentCaseRowNothingIsStored) {
  TessarynSettingsAccess::setVevezIrodMO(nullptr);
  CRRCoreDataContainer::shared().syncAcceleration(acceleration(1, 1, 1));
  CRRCoreDataContainer::shared().syncLocation(1, 2);
  // The counts below would be 0 before any queued write ran, so without the flush the test could
  // pass for the wrong reason.
  flushDatabaseQueue();
  EXPECT_EQ(count("MOAccelerationCRR"), 0);
  EXPECT_EQ(count("MOLocationCRR"), 0);
}

TEST_F(CRRPayloads, AnIMURecordsChildrenAreItsOwn) {
  // A live acceleration sample of the case, and an inertial record.
  {
    // Supplies a context together with the case row as that context sees it, so the new sample and
    // its case belong to the same context.
    auto w = writing(caseRow_);
    MOAcceleration::insert(acceleration(1, 0, 0), w.vevezIrod, *w.context);
    // The save returns an error value that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(TSDatabaseManager::saveManagedObjectContext(*w.context));
  }
  CRRCoreDataContainer::shared().syncIMU(imu());
  flushDatabaseQueue();
  // One is the case's own sample, the other the child of the inertial record. Both share an
  // entity, so a plain count cannot tell them apart; the filtered fetch below does.
  EXPECT_EQ(count("MOAcceleration"), 2);
  EXPECT_EQ(count("MOAngularVelocity"), 1);
  EXPECT_EQ(count("MODirection"), 1);

  // The case's acceleration history holds its own sample only.
  auto history = TSDatabaseManager::shared().memorySaveContext()->fetch([] {
    auto request = fetchRequest<MOAcceleration>();
    request.predicate = caseFilter("VX-CRR");
    return request;
  }());
  ASSERT_TRUE(history);
  EXPECT_EQ(history.value().size(), 1u);

  // Deleting the record takes its three children with it.
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto rows = context->fetch(fetchRequest<MOIMUCRR>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows.value().size(), 1u);
  // The deletion is made in the context and reaches the counts below through the save that
  // follows.
  MOIMUCRR::deleteWithChildren(std::dynamic_pointer_cast<MOIMUCRR>(rows.value().front()), *context);
  ASSERT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  EXPECT_EQ(count("MOIMUCRR"), 0);
  // The case's own sample must survive: a delete that went by entity or by case would take it too
  // and leave 0.
  EXPECT_EQ(count("MOAcceleration"), 1);
  EXPECT_EQ(count("MOAngularVelocity"), 0);
  EXPECT_EQ(count("MODirection"), 0);
}

// A record whose children are absent still yields its full set of keys with zeros, so the payload
// keeps its shape. Direction has no "total" key, unlike acceleration. The row is read in its
// context and not saved.
TEST_F(CRRPayloads, AnIMURecordWithoutChildrenReadsZeros) {
  auto w = writing(caseRow_);
  auto row = w.context->insertNewObject<MOIMUCRR>();
  row->setObject("vevezIrod", w.vevezIrod);
  EXPECT_EQ(row->directionMQTTData(), (MQTTData{{{"x", 0}, {"y", 0}, {"z", 0}}}));
  EXPECT_EQ(row->accelerationMQTTData(), (MQTTData{{{"x", 0}, {"y", 0}, {"z", 0}, {"total", 0}}}));
}

// The live sink needs a publisher that can publish and a usable network: Wi-Fi whatever the
// cellular flag says, or cellular with the flag set. All other combinations fall back to the
// store, so a record is kept until it can be sent.
TEST(CRRSinkChoice, NetworkCellularFlagAndPublisher) {
  using platform::NetworkStatus;
  struct Case {
    NetworkStatus network;
    bool cellular;
    bool canPublish;
    bool live;
  };
  const Case cases[] = {
      {NetworkStatus::reachableViaWiFi, false, true, true},
      {NetworkStatus::reachableViaWiFi, true, true, true},
      {NetworkStatus::reachableViaWiFi, true, false, false},
      {NetworkStatus::reachableViaWWAN, true, true, true},
      {NetworkStatus::reachableViaWWAN, true, false, false},
      {NetworkStatus::reachableViaWWAN, false, true, false},
      {NetworkStatus::notReachable, true, true, false},
      {NetworkStatus::notReachable, false, false, false},
  };
  for (const auto& c : cases) {
    auto& sink = CRRFactorySetting::crrContainer(c.network, c.cellular, c.canPublish);
    // Both sides are compared as the base type, because the factory returns a base reference and
    // the two containers are singletons known by address.
    const bool live = &sink == &static_cast<CRRFactoryContainer&>(CRRMQTTContainer::shared());
    EXPECT_EQ(live, c.live) << description(c.network) << " cellular " << c.cellular
                            << " publisher " << c.canPublish;
    if (!c.live) {
      EXPECT_EQ(&sink, &static_cast<CRRFactoryContainer&>(CRRCoreDataContainer::shared()));
    }
  }
}

// The frequency is a count per unit, so the period is the unit's seconds divided by it: 4 per hour
// gives 3600 / 4 = 900. Without a unit each kind has its own default: 2 gives 60 / 2 = 30 for
// acceleration but 3600 / 2 = 1800 for humidity. Zero, negative or disabled gives no period, which
// also keeps a division by zero out.
TEST(CRRIntervals, AFrequencyOfZeroOrBelowTurnsTheKindOff) {
  struct Case {
    std::int64_t frequency;
    std::optional<FrequencyUnit> unit;
    bool enabled;
    std::optional<double> acceleration;
    std::optional<double> humidity;
  };
  const Case cases[] = {
      {4, FrequencyUnit::hour, true, 900, 900},
      {2, std::nullopt, true, 30, 1800},
      {1, FrequencyUnit::day, true, 86400, 86400},
      {0, std::nullopt, true, std::nullopt, std::nullopt},
      {-3, FrequencyUnit::minute, true, std::nullopt, std::nullopt},
      {4, FrequencyUnit::hour, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MobileDataTransferSetting settings{};
    settings.accelerationEnabled = settings.humidityEnabled = c.enabled;
    settings.accelerationFrequency = settings.humidityFrequency = c.frequency;
    settings.accelerationFrequencyUnit = settings.humidityFrequencyUnit = c.unit;
    EXPECT_EQ(CRRFactorySetting::period(settings, CRRKind::acceleration), c.acceleration)
        << c.frequency;
    EXPECT_EQ(CRRFactorySetting::period(settings, CRRKind::humidity), c.humidity) << c.frequency;
  }
}

TEST_F(CRRPayloads, LiveFeedPayloads) {
  const auto ms = millisecondsSince1970(platform::now());
  const auto env = environment();
  const auto accel = acceleration(1, 2, 2);
  const json vector4 = {{"x", 1.0}, {"y", 2.0}, {"z", 2.0}, {"total", 3.0}};
  EXPECT_EQ(live_feed_payload::acceleration(accel, kToken),
            (json{{"time", ms}, {"token", kToken}, {"livefeed", "mqtt"},
                  {"acceleration_vector", json::array({vector4})}}));
  // The pressure is expected as the float 1.01325f, since JSON widens the sample's float to a
  // double, and that differs from the double 1.01325.
  EXPECT_EQ(live_feed_payload::environment(env, kToken),
            (json{{"time", ms}, {"token", kToken}, {"livefeed", "mqtt"}, {"temp_c", 25.0},
                  {"temp_f", 77.0}, {"humidity", 40.0}, {"atm_pressure", 1.01325f}}));
  EXPECT_EQ(live_feed_payload::heatIndex(env, kToken),
            (json{{"time", ms}, {"token", kToken}, {"livefeed", "mqtt"}, {"heat_index_c", 30.0},
                  {"heat_index_f", 86.0}}));
  const auto pressure = live_feed_payload::barometricPressure(env, kToken);
  EXPECT_EQ(pressure["livefeed"], "mqtt");
  EXPECT_EQ(pressure["altitude_feet"], 0.0);
  // 1.01325 bar is 101.325 kPa or about 14.696 psi. The tolerance absorbs the rounding of the
  // float input.
  EXPECT_NEAR(pressure["barometric_pressure_kpa"].get<double>(), 101.325, 0.01);
  EXPECT_NEAR(pressure["barometric_pressure_psi"].get<double>(), 14.696, 0.01);
  const auto inertial = live_feed_payload::imu(imu(), kToken);
  // The IMU feed marks itself with a boolean, where the feeds above use the string "mqtt".
  EXPECT_EQ(inertial["livefeed"], true);
  EXPECT_EQ(inertial.size(), 6u);
  // The location feed has no "livefeed" key; its mark is "location" set to true, which also sets
  // it apart from the live location record checked earlier.
  EXPECT_EQ(live_feed_payload::location(1.5, -2.5, platform::now(), kToken),
            (json{{"time", ms}, {"token", kToken}, {"latitude", 1.5}, {"longitude", -2.5},
                  {"location", true}}));
}

}  // namespace
