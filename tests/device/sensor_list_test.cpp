// Decoding the case's sensor list: identifier bytes then state bytes, the rows the framework
// derives after an inertial unit or a humidity sensor, and the thermistor that older cases do
// not list, across board types and firmware versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/sensor.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/model/response_parser.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Feeds hand-built payloads to the sensor decoding and compares the decoded rows in order. A
// payload holds n identifiers followed by n state bytes, so entry i pairs byte i with byte n + i.
// Which further rows appear depends on the case record passed beside the payload, through its
// board revision and firmware; nullptr stands for no case. The overload without that argument
// takes the record from the installed source, which outlives the test that sets it, so such a test
// has to clear it again.
struct Row {
  SensorId id;
  FunctionalState state;
  SensorStatus status;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this overload through argument-dependent lookup, so it has to stay in Row's
// namespace. Without it a mismatch would be printed as the struct's raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << caseName(row.id) << "/" << caseName(row.state) << "/" << caseName(row.status);
}

// Keeps the parser's order. The matchers compare by position, so a derived row in the wrong place
// fails just as a missing one does.
std::vector<Row> rowsOf(const std::vector<Sensor>& sensors) {
  std::vector<Row> rows;
  for (const Sensor& s : sensors) rows.push_back({s.sensorId(), s.state(), s.status()});
  return rows;
}

// Firmware and revision are the two values that decide the derived rows, so the rest is fixed.
// Tests that pass .get() on the returned temporary rely on it living to the end of the full
// expression, which is after listOfSensors has returned.
std::shared_ptr<VevezIrodDetails> caseRunning(std::string firmwareVersion, std::int64_t revision) {
  return std::make_shared<VevezIrodDetails>("80", std::move(firmwareVersion), "SERIAL",
                                            "Vintra, iOS, BCS", true, false, "MAIN", 2, revision);
}

// No state byte is read for the added thermistor, so it gets fixed values: the same state0 and
// status5 that the byte 0xFF decodes to.
constexpr Row kThermistor{SensorId::thermistor, FunctionalState::state0, SensorStatus::status5};

TEST(SensorList, InertialUnitIsFollowedByItsMagnetometerRow) {
  // Identifiers 01 and 05 pair with 0x41 and 0x02. 0x41 gives state1 and status1; 0x02 gives
  // state0 and status2, which the magnetometer row takes over from the inertial unit.
  const Bytes payload{0x01, 0x05, 0x41, 0x02};
  const std::vector<Row> expected{
      {SensorId::accelerometer, FunctionalState::state1, SensorStatus::status1},
      {SensorId::inertialMeasurementUnit, FunctionalState::state0, SensorStatus::status2},
      {SensorId::magnetometer, FunctionalState::state0, SensorStatus::status2},
  };
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(payload, nullptr)), ElementsAreArray(expected));
  // Neither case may add a thermistor: 2.4.0 is old enough but sits on a revision 2 board, and
  // 2.5.1 on revision 1 is already too new.
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(payload, caseRunning("2.4.0", 2).get())),
              ElementsAreArray(expected));
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(payload, caseRunning("2.5.1", 1).get())),
              ElementsAreArray(expected));

  const std::vector<Sensor> sensors = ResponseParser::listOfSensors(payload, nullptr);
  // The derived row has the magnetometer's type but specNumber 5, equal to the inertial unit's
  // identifier byte. It is not 0x33, the byte that decodes to a magnetometer when a case lists one
  // itself.
  EXPECT_EQ(sensors[2].type(), SensorIdentifier::magnetometer);
  EXPECT_EQ(sensors[2].specNumber(), 5);
  EXPECT_FALSE(sensors[2].values.has_value());
}

TEST(SensorList, UnknownAndZeroIdentifiersAreDroppedWithoutDerivedRows) {
  // Identifiers 08, 01, 00, 07; their state bytes follow in the same order.
  const Bytes payload{0x08, 0x01, 0x00, 0x07, 0x05, 0x41, 0x05, 0x83};
  // 01 pairs with 0x41 and 07 with 0x83, which is state2 and status3. Both 0x05 bytes belong to
  // the dropped identifiers 08 and 00. Filtering identifiers before pairing would shift the first
  // 0x05 onto the accelerometer.
  EXPECT_THAT(
      rowsOf(ResponseParser::listOfSensors(payload, nullptr)),
      ElementsAre(
          Row{SensorId::accelerometer, FunctionalState::state1, SensorStatus::status1},
          Row{SensorId::relativeHumidity_Bosch, FunctionalState::state2, SensorStatus::status3},
          Row{SensorId::barometer_Bosch, FunctionalState::state2, SensorStatus::status3}));
}

TEST(SensorList, StateBytesOutsideTheTablesFallBack) {
  // The two parts of a state byte fall back separately. 0xFF misses both tables and gives state0
  // and status5, while 0x86 keeps state2 and loses just its status.
  EXPECT_THAT(
      rowsOf(ResponseParser::listOfSensors(Bytes{0x01, 0x03, 0xFF, 0x86}, nullptr)),
      ElementsAre(Row{SensorId::accelerometer, FunctionalState::state0, SensorStatus::status5},
                  Row{SensorId::barometer_TE, FunctionalState::state2, SensorStatus::status5}));
}

TEST(SensorList, SiliconLabsTemperatureRowOnlyOnRevision2Boards) {
  const Bytes payload{0x02, 0x42};
  const Row humidity{SensorId::relativeHumidity_SiliconLabs, FunctionalState::state1,
                     SensorStatus::status2};
  const Row temperature{SensorId::temperature_SiliconLabs, FunctionalState::state1,
                        SensorStatus::status2};
  // Firmware 2.6 is too new for a thermistor row, so the two calls differ by the temperature row
  // alone.
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(payload, caseRunning("2.6", 1).get())),
              ElementsAre(humidity));
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(payload, caseRunning("2.6", 2).get())),
              ElementsAre(humidity, temperature));
  // Without a case record the board revision is not known, and the temperature row is left out as
  // on revision 1.
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(payload, nullptr)), ElementsAre(humidity));
}

TEST(SensorList, ThermistorRowFollowsBoardTypeAndNumericFirmwareOrder) {
  struct Case {
    std::string firmware;
    std::int64_t revision;
    bool thermistor;
  };
  const Case cases[] = {
      {"2.4.0", 1, true},    {"2.4.9", 1, true},    {"2.5.0", 3, true},  {"2.5.1", 1, false},
      {"2.6", 1, false},     {"2.10.0", 1, false},  {"2.4.0", 2, false}, {"2.4.0", 0, true},
      {"2.4.0", 9, true},    {"", 1, true},         {"3", 1, false},     {"2.5", 1, true},
      {"02.05.00", 1, true}, {"2.5.1.1", 1, false},
  };
  const Bytes payload{0x01, 0x00};
  for (const auto& c : cases) {
    SCOPED_TRACE("firmware \"" + c.firmware + "\", revision " + std::to_string(c.revision));
    const std::vector<Row> rows =
        rowsOf(ResponseParser::listOfSensors(payload, caseRunning(c.firmware, c.revision).get()));
    // One row is the accelerometer from the payload, the second the thermistor. ASSERT stops here
    // on a wrong size, before back() could be called on an empty vector.
    ASSERT_EQ(rows.size(), c.thermistor ? 2u : 1u);
    if (c.thermistor) {
      EXPECT_EQ(rows.back(), kThermistor);
    }
  }
}

TEST(SensorList, ThermistorIsNotAddedTwice) {
  const auto oldCase = caseRunning("2.4.0", 1);
  // Identifier 06 is the thermistor itself. The case's own reading, status1 from 0x01, has to
  // survive instead of the fixed status5.
  EXPECT_THAT(
      rowsOf(ResponseParser::listOfSensors(Bytes{0x06, 0x01}, oldCase.get())),
      ElementsAre(Row{SensorId::thermistor, FunctionalState::state0, SensorStatus::status1}));
}

TEST(SensorList, OddOrEmptyPayloadReadsNoEntriesButStillGetsTheThermistor) {
  const auto oldCase = caseRunning("2.4.0", 1);
  // Three bytes cannot be halved into identifiers and states, so nothing is decoded, not even the
  // leading 01. The thermistor depends on the case and not on the payload, and is still added.
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(Bytes{0x01, 0x05, 0x41}, oldCase.get())),
              ElementsAre(kThermistor));
  EXPECT_THAT(rowsOf(ResponseParser::listOfSensors(Bytes{}, oldCase.get())),
              ElementsAre(kThermistor));
  EXPECT_THAT(ResponseParser::listOfSensors(Bytes{0x01}, nullptr), IsEmpty());
}

TEST(SensorList, ReadsTheInstalledConnectedCase) {
  const auto oldCase = caseRunning("2.4.0", 1);
  // The lambda holds its own shared_ptr, so the record stays alive as long as the source is
  // installed.
  setConnectedVevezIrodSource([oldCase] { return oldCase; });
  const std::vector<Sensor> withCase = ResponseParser::listOfSensors(Bytes{0x01, 0x00});
  // Clearing the source gives the second call no case, and also keeps this record from reaching
  // tests that run later.
  setConnectedVevezIrodSource({});
  const std::vector<Sensor> withoutCase = ResponseParser::listOfSensors(Bytes{0x01, 0x00});

  EXPECT_EQ(withCase.size(), 2u);
  EXPECT_EQ(withoutCase.size(), 1u);
}

TEST(Sensor, EntryNeedsBothBytesAndAKnownIdentifier) {
  EXPECT_FALSE(Sensor::fromResponse(Bytes{0x01}).has_value());
  EXPECT_FALSE(Sensor::fromResponse(Bytes{}).has_value());
  EXPECT_FALSE(Sensor::fromResponse(Bytes{0x00, 0x41}).has_value());
  // A single entry is the identifier followed directly by its state byte; 0x44 splits into state1
  // and status4.
  const auto sensor = Sensor::fromResponse(Bytes{0x33, 0x44});
  ASSERT_TRUE(sensor.has_value());
  EXPECT_EQ(sensor->sensorId(), SensorId::magnetometer);
  EXPECT_EQ(sensor->state(), FunctionalState::state1);
  EXPECT_EQ(sensor->status(), SensorStatus::status4);
}

TEST(Sensor, DerivedRowsOnlyFromTheirOwnBaseSensor) {
  const Sensor accelerometer(FunctionalState::state1, SensorStatus::status1,
                             SensorId::accelerometer);
  // The parser can offer any sensor to these factories, because a base of the wrong kind gives an
  // empty optional and no row.
  EXPECT_FALSE(Sensor::magnetometerSensor(accelerometer).has_value());
  EXPECT_FALSE(Sensor::barometricPressureSensor(accelerometer).has_value());
  EXPECT_FALSE(Sensor::temperatureSensor(accelerometer).has_value());
  const Sensor bosch(FunctionalState::state2, SensorStatus::status3,
                     SensorId::relativeHumidity_Bosch);
  // The Bosch humidity sensor brings a barometer and no temperature row; that one belongs to the
  // Silicon Labs part.
  EXPECT_FALSE(Sensor::temperatureSensor(bosch).has_value());
  const auto barometer = Sensor::barometricPressureSensor(bosch);
  ASSERT_TRUE(barometer.has_value());
  EXPECT_EQ(barometer->state(), FunctionalState::state2);
  EXPECT_EQ(barometer->status(), SensorStatus::status3);
  EXPECT_EQ(barometer->type(), SensorIdentifier::barometer);
}

TEST(Peripheral, WithoutBarcodeNumberHasTheEmptyText) {
  const Peripheral appliance(PeripheralId::enterpriseAppliance, "NA", "NA", 0, 0,
                             PowerCondition::on, EndCapNumber::none);
  EXPECT_EQ(appliance.barcodeNumber(), "");
  // Type and specNumber follow from the peripheral id, here 65000, and not from the part number 0
  // given to the constructor.
  EXPECT_EQ(rawValue(appliance.type()), 65000);
  EXPECT_EQ(appliance.specNumber(), 65000);
  EXPECT_EQ(appliance.name(), "Enterprise Appliance");
  EXPECT_EQ(appliance.modelNumber(), "");
}

}  // namespace
}  // namespace tessaryn
