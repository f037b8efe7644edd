// The case's model, board and status enumerations, and the sensor and peripheral identifier
// tables: raw values hosts depend on, strict and tolerant lookups, and the derived texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tessaryn/model/case_enums.h"
#include "tessaryn/model/sensor_identifiers.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;

// The expected product names are compared character by character, so the commas and the platform
// suffix are part of the contract.
constexpr std::string_view kFieldServiceName = "Korvane - Field Service, Apple iOS";
// One constant serves the two models that must read alike, so their expectations cannot drift
// apart.
constexpr std::string_view kPointOfSaleWithScannerName =
    "Korvane - Mobile Point-of-Sale + Barcode Scanner, Apple iOS";

// The strict lookup compares the whole text. That matters because "Vintra, iOS, BCS" is also the
// start of "Vintra, iOS, BCS/MPOS" and of the text for BCS with MPOS added: a prefix match could
// return bcsOnly for either. Different letter case, a leading or trailing space, or missing commas
// all give no model.
TEST(VevezIrodModelNumber, MatchesOnlyTheWholeReportedTextExactly) {
  struct Case {
    std::string text;
    std::optional<VevezIrodModelNumber> model;
  };
  // The battery-only text names iOS twice, and the lookup takes it literally, so the repeated
  // ending must stay in the table.
  const Case cases[] = {
      {"Vintra, iOS, BCS", VevezIrodModelNumber::bcsOnly},
      {"Vintra, iOS, Batt-Only, iOS", VevezIrodModelNumber::batteryOnly},
      {"Vintra, iOS, MPOS", VevezIrodModelNumber::mposOnly},
      {"Vintra, iOS, BCS/MPOS", VevezIrodModelNumber::mposAndBCS},
      {"Vintra, iOS, BCS with MPOS added", VevezIrodModelNumber::bcsWithMPOSAdded},
      {"vintra, ios, bcs", std::nullopt},
      {"Vintra, iOS, BCS ", std::nullopt},
      {" Vintra, iOS, BCS", std::nullopt},
      {"", std::nullopt},
      {"Vintra iOS BCS", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing space visible in a failure message, since some rows
    // differ from a valid text by nothing else.
    EXPECT_EQ(fromRawValue<VevezIrodModelNumber>(c.text), c.model) << '"' << c.text << '"';
  }
}

// Two separate cases share one name and one model number, so neither derived text can be turned
// back into a single case.
TEST(VevezIrodModelNumber, BcsWithMposAddedReadsLikeMposAndBcs) {
  EXPECT_EQ(modelName(VevezIrodModelNumber::bcsWithMPOSAdded), kPointOfSaleWithScannerName);
  EXPECT_EQ(modelNumber(VevezIrodModelNumber::bcsWithMPOSAdded), "KRV-TB4000XAPQ");
  EXPECT_EQ(modelName(VevezIrodModelNumber::mposAndBCS), kPointOfSaleWithScannerName);
  EXPECT_EQ(modelNumber(VevezIrodModelNumber::mposAndBCS), "KRV-TB4000XAPQ");
  // The raw text is what still tells the two cases apart; merging them would lose what the device
  // reported.
  EXPECT_EQ(rawValue(VevezIrodModelNumber::bcsWithMPOSAdded), "Vintra, iOS, BCS with MPOS added");
}

// The tolerant lookup turns a part number into a configuration and the model number is derived
// from that. Part number 3 has no case, becomes unknown and reads as KRV-TB1000XA, the same model
// number as batteryOnly, so a caller that must notice unknown boards has to look at the
// configuration and not at the derived text.
TEST(BoardConfiguration, PartNumbersMapBothWaysAndUnknownReadsAsFieldService) {
  struct Case {
    // The type is signed, so a negative number such as -1 can be tried as well.
    std::int64_t partNumber;
    BoardConfiguration configuration;
    std::string_view modelNumber;
  };
  const Case cases[] = {
      {5, BoardConfiguration::batteryOnly, "KRV-TB1000XA"},
      {2, BoardConfiguration::bcsOnly, "KRV-TB2000XA"},
      {11, BoardConfiguration::mposOnly, "KRV-TB3000XAPQ"},
      {8, BoardConfiguration::mposAndBCS, "KRV-TB4000XAPQ"},
      {0, BoardConfiguration::unknown, "KRV-TB1000XA"},
      {1, BoardConfiguration::unknown, "KRV-TB1000XA"},
      {3, BoardConfiguration::unknown, "KRV-TB1000XA"},
      {-1, BoardConfiguration::unknown, "KRV-TB1000XA"},
  };
  for (const auto& c : cases) {
    // The tolerant form returns a plain configuration, not an optional, so its result can go
    // straight into modelNumber.
    const auto configuration = fromRawValueOrFallback<BoardConfiguration>(c.partNumber);
    EXPECT_EQ(configuration, c.configuration) << c.partNumber;
    EXPECT_EQ(modelNumber(configuration), c.modelNumber) << c.partNumber;
  }
  // The round trip covers the four known boards; unknown is what other numbers fall back to, so it
  // is left out.
  for (auto known : {BoardConfiguration::bcsOnly, BoardConfiguration::mposOnly,
                     BoardConfiguration::mposAndBCS, BoardConfiguration::batteryOnly}) {
    // The strict form is used here because a missing table row then shows up as an empty result.
    EXPECT_EQ(fromRawValue<BoardConfiguration>(rawValue(known)), known);
  }
  // Literal numbers are needed beside the round trip, which would still pass if a number changed
  // in both directions at once.
  EXPECT_EQ(rawValue(BoardConfiguration::bcsOnly), 2);
  EXPECT_EQ(rawValue(BoardConfiguration::mposOnly), 11);
  EXPECT_EQ(rawValue(BoardConfiguration::mposAndBCS), 8);
  // The same 1 that became unknown through the tolerant form gives nothing through the strict one.
  EXPECT_EQ(fromRawValue<BoardConfiguration>(1), std::nullopt);
  EXPECT_EQ(modelName(BoardConfiguration::unknown), kFieldServiceName);
  EXPECT_EQ(modelName(BoardConfiguration::batteryOnly), kFieldServiceName);
}

// The tolerant constructors the decoders call, each with its own fallback.
TEST(CaseEnumerations, TolerantConstructorsFallBackToTheirOwnCase) {
  // 2 is a known revision, while 4 and -1 lie on either side of the known numbers and give
  // unknown.
  EXPECT_EQ(fromRawValueOrFallback<BoardType>(2), BoardType::revision2);
  EXPECT_EQ(fromRawValueOrFallback<BoardType>(4), BoardType::unknown);
  EXPECT_EQ(fromRawValueOrFallback<BoardType>(-1), BoardType::unknown);

  // The value is matched as a whole and not bit by bit: 0xC0 combines the bits of 0x40 (state1)
  // and 0x80 (state2), yet it is neither and falls back to state0.
  EXPECT_EQ(fromRawValueOrFallback<FunctionalState>(0x40), FunctionalState::state1);
  EXPECT_EQ(fromRawValueOrFallback<FunctionalState>(0xC0), FunctionalState::state0);
  // The strict lookup confirms that state0 above came from the fallback and not from a case with
  // the value 0xC0.
  EXPECT_EQ(fromRawValue<FunctionalState>(0xC0), std::nullopt);

  // The fallback here is status5 and not the zero case, so 6 and 0x3F (63) both end there. Code
  // that takes 0 as the usual default would be wrong for this type.
  EXPECT_EQ(fromRawValueOrFallback<SensorStatus>(0), SensorStatus::status0);
  EXPECT_EQ(fromRawValueOrFallback<SensorStatus>(6), SensorStatus::status5);
  EXPECT_EQ(fromRawValueOrFallback<SensorStatus>(0x3F), SensorStatus::status5);

  // 3 falls back while 4 is matched, so the valid numbers have a gap; a mere upper bound check
  // would let 3 through.
  EXPECT_EQ(fromRawValueOrFallback<ChargerStatus>(3), ChargerStatus::status0);
  EXPECT_EQ(fromRawValueOrFallback<ChargerStatus>(4), ChargerStatus::status4);
  EXPECT_EQ(fromRawValueOrFallback<CaseChargingStatus>(9), CaseChargingStatus::status0);
  // An unrecognised number reads as not charging, so charging is reported just for its own value.
  EXPECT_EQ(fromRawValueOrFallback<DeviceChargingStatus>(2), DeviceChargingStatus::notCharging);
  // The same choice applies to power: an unrecognised reading counts as not powered.
  EXPECT_EQ(fromRawValueOrFallback<ECCurrentPoweredStatus>(2),
            ECCurrentPoweredStatus::endCapNotPowered);
}

// Hosts see these as plain integers, so the values are the interface.
TEST(CaseEnumerations, HostVisibleRawValuesAreFixed) {
  EXPECT_EQ(rawValue(BoardType::revision3), 3);
  // 0x80 is 128 to a host that reads plain integers.
  EXPECT_EQ(rawValue(FunctionalState::state2), 0x80);
  EXPECT_EQ(rawValue(SensorStatus::status5), 5);
  EXPECT_EQ(rawValue(ChargerStatus::status4), 4);
  EXPECT_EQ(rawValue(CaseChargingStatus::charging), 1);
  EXPECT_EQ(rawValue(DeviceChargingStatus::charging), 1);
  EXPECT_EQ(rawValue(SensorIdentifier::magnetometer), 51);
  // 65000 is above 32767, so the identifier needs an unsigned 16-bit or a wider type.
  EXPECT_EQ(rawValue(PeripheralIdentifier::enterpriseAppliance), 65000);
}

TEST(SensorId, UnknownIdentifiersReadAsNone) {
  struct Case {
    std::uint16_t identifier;
    SensorId id;
  };
  // The rows mix notations: 0x47 is 71 and 0x30 is 48. 0xFFFF is the largest identifier the 16-bit
  // field can carry, and it too gives none.
  const Case cases[] = {
      {8, SensorId::none},
      {0x30, SensorId::none},
      {0xFFFF, SensorId::none},
      {21, SensorId::temperature_SiliconLabs},
      {0x47, SensorId::barometer_Bosch},
      {51, SensorId::magnetometer},
      {6, SensorId::thermistor},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromRawValueOrFallback<SensorId>(c.identifier), c.id) << c.identifier;
  }
  // The strict form keeps an unlisted identifier apart from none, which the tolerant form cannot
  // do.
  EXPECT_EQ(fromRawValue<SensorId>(8), std::nullopt);
}

// Readings that come from one part share its model, maker and spec number: the Bosch barometer and
// the Bosch humidity sensor both give BME280 and 7. A spec number alone does not identify a row,
// since 5 belongs to both the magnetometer and the inertial unit.
TEST(SensorId, DerivedRowsCarryTheirBaseSensorsSpecNumber) {
  struct Case {
    SensorId id;
    std::string_view name;
    std::string_view model;
    std::string_view maker;
    std::int64_t spec;
    // Several identifiers can share one kind, as the Silicon Labs temperature sensor and the
    // thermistor do.
    SensorIdentifier kind;
  };
  const Case cases[] = {
      {SensorId::none, "NA", "NA", "NA", 0, SensorIdentifier::none},
      {SensorId::magnetometer, "Magnetometer", "AK8975", "AsahiKASEI", 5,
       SensorIdentifier::magnetometer},
      {SensorId::barometer_Bosch, "Barometric Pressure Sensor", "BME280", "Bosch", 7,
       SensorIdentifier::barometer},
      {SensorId::temperature_SiliconLabs, "Temperature Sensor", "Si7021-A20", "Silicon Labs", 2,
       SensorIdentifier::temperature},
      {SensorId::thermistor, "Temperature Sensor", "NTCG063JF103FTB", "TDK", 6,
       SensorIdentifier::temperature},
      {SensorId::relativeHumidity_Bosch, "Relative Humidity Sensor", "BME280", "Bosch", 7,
       SensorIdentifier::relativeHumidity},
      {SensorId::relativeHumidity_SiliconLabs, "Relative Humidity Sensor", "Si7021-A20",
       "Silicon Labs", 2, SensorIdentifier::relativeHumidity},
      {SensorId::barometer_TE, "Barometric Pressure Sensor", "MS5637-02BA03", "TE", 3,
       SensorIdentifier::barometer},
      {SensorId::accelerometer, "Accelerometer, Low G", "BMA280", "Bosch", 1,
       SensorIdentifier::accelerometer},
      {SensorId::shockEvent, "Accelerometer, High G", "H3LIS331DL", "ST", 4,
       SensorIdentifier::shockEvent},
      {SensorId::inertialMeasurementUnit, "Inertial Measurement Unit", "FIS1100", "ON", 5,
       SensorIdentifier::inertialMeasurementUnit},
  };
  for (const auto& c : cases) {
    // The trace names the sensor in a failure of any of the five comparisons below.
    SCOPED_TRACE(std::string(caseName(c.id)));
    EXPECT_EQ(sensorName(c.id), c.name);
    EXPECT_EQ(modelNumber(c.id), c.model);
    EXPECT_EQ(manufacturer(c.id), c.maker);
    EXPECT_EQ(specNumber(c.id), c.spec);
    EXPECT_EQ(sensorIdentifier(c.id), c.kind);
  }
  EXPECT_EQ(rawValue(SensorId::magnetometer), 51);
  // 71 is the 0x47 looked up in the test above, so this identifier is fixed in both directions.
  EXPECT_EQ(rawValue(SensorId::barometer_Bosch), 71);
}

TEST(SensorId, OnlyNoneLacksTheFullCalibrationList) {
  // ElementsAre checks order and length too, so reordering the list fails even when its members
  // stay the same.
  EXPECT_THAT(supportedCalibrationTypes(SensorId::none),
              ElementsAre(SupportedCalibrationType::autoDefault));
  // The accelerometer is the sample for the full list, which also starts with autoDefault.
  EXPECT_THAT(
      supportedCalibrationTypes(SensorId::accelerometer),
      ElementsAre(SupportedCalibrationType::autoDefault,
                  SupportedCalibrationType::autoReferenceTarget,
                  SupportedCalibrationType::autoHardwareDefault, SupportedCalibrationType::manual));
}

TEST(SensorIdentifier, RawValueConstructorAcceptsExactlyTheEightKinds) {
  // The counter is 16 bits wide; an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (std::uint16_t raw = 0; raw < 256; ++raw) {
    // The seven values 0 to 6 plus 51 make the eight kinds; 7, 50 and 52 must be refused.
    const bool member = raw <= 6 || raw == 51;
    EXPECT_EQ(fromRawValue<SensorIdentifier>(raw).has_value(), member) << raw;
  }
}

TEST(PeripheralId, TableAndPublicKinds) {
  struct Case {
    std::uint16_t identifier;
    PeripheralId id;
    std::string_view name;
    std::string_view model;
    std::string_view maker;
  };
  const Case cases[] = {
      {65000, PeripheralId::enterpriseAppliance, "Enterprise Appliance", "", "Tessaryn"},
      {0x22, PeripheralId::none, "NA", "NA", "NA"},
      {0x20, PeripheralId::intermecBCS, "Barcode Scanner", "EA30/ED40", "Intermec"},
      {0x21, PeripheralId::zebraBCS, "Barcode Scanner", "Zebra SE4710", "Zebra"},
      {0x40, PeripheralId::minismartII, "MiniSmart II EMV Reader", "MiniSmart II", "IDT Tech"},
      {0x50, PeripheralId::idTech4880, "3-in-1 MPOS Terminal", "IDTech VP3300", "ID Tech"},
      {0x31, PeripheralId::buttonPadEA, "EA 4-button RGB", "BP-RK-52904", "Tessaryn"},
  };
  for (const auto& c : cases) {
    // The looked-up identifier, not the expected one, feeds the checks below, so each row tests
    // the lookup together with its texts.
    const PeripheralId id = fromRawValueOrFallback<PeripheralId>(c.identifier);
    EXPECT_EQ(id, c.id) << c.identifier;
    EXPECT_EQ(peripheralName(id), c.name);
    EXPECT_EQ(modelNumber(id), c.model);
    EXPECT_EQ(manufacturer(id), c.maker);
    // For peripherals the spec number is the raw value itself, unlike sensors, where
    // barometer_Bosch has the raw value 71 and the spec number 7.
    EXPECT_EQ(specNumber(id), rawValue(id));
    // The identifier and its public kind are separate types, so they are compared as numbers; the
    // row 0x20 must give 32 for both.
    EXPECT_EQ(rawValue(peripheralIdentifier(id)), rawValue(id));
  }
}

TEST(SensorRangeUnit, TextsMatchByExactCodePoints) {
  // This unit is written with U+00BA, the masculine ordinal indicator, while celcius below uses
  // U+00B0, the degree sign. The two look nearly alike, and the escapes keep them distinct for
  // whoever edits the table.
  EXPECT_EQ(fromRawValue<SensorRangeUnit>("\u00BA/s"), SensorRangeUnit::degreePerSecond);
  EXPECT_EQ(fromRawValue<SensorRangeUnit>("\u00B0/s"), std::nullopt);
  EXPECT_EQ(fromRawValue<SensorRangeUnit>("\u00B0C"), SensorRangeUnit::celcius);
  // The accepted prefix is the Greek letter mu, U+03BC; the micro sign U+00B5 on the next line
  // looks the same and is refused. Text from elsewhere is not normalised before the lookup.
  EXPECT_EQ(fromRawValue<SensorRangeUnit>("\u03BCT"), SensorRangeUnit::microtesla);
  EXPECT_EQ(fromRawValue<SensorRangeUnit>("\u00B5T"), std::nullopt);
  EXPECT_EQ(fromRawValue<SensorRangeUnit>(""), SensorRangeUnit::unknown);
  // This text is the bare letter, with no degree sign, unlike the one for celcius.
  EXPECT_EQ(rawValue(SensorRangeUnit::farenheit), "F");
}

TEST(SupportedCalibrationType, FirstKindIsSpeltAutoDafault) {
  EXPECT_EQ(fromRawValue<SupportedCalibrationType>("autoDafault"),
            SupportedCalibrationType::autoDefault);
  // The lookup goes by the raw text and not by the enumerator's name, so the usual spelling is
  // refused.
  EXPECT_EQ(fromRawValue<SupportedCalibrationType>("autoDefault"), std::nullopt);
  EXPECT_EQ(rawValue(SupportedCalibrationType::manual), "manual");
}

}  // namespace
}  // namespace tessaryn
