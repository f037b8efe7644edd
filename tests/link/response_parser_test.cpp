// The payload decoders: the protocol's own examples for every kind of payload, and every
// decoder run over every prefix of a valid payload, each prefix in a buffer of its own so that
// the sanitizer build catches any read past its end.
#include "tessaryn/model/response_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaryn/link/byte_conversions.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The prefix is taken by value and returned, so calls can be nested to append several floats. Four
// header bytes and one float make an eight-byte alert record, as in the table tests below.
Bytes withFloat(Bytes prefix, float value) {
  const Bytes image = DataConvertible<float>::data(value);
  prefix.insert(prefix.end(), image.begin(), image.end());
  return prefix;
}

// The parts are joined in order with nothing between them, so the offset of a part is the sum of
// the sizes before it.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ResponseParser, IdentityTexts) {
  // The text is the Base32 form of the bytes in reverse order. 01 02 03 04 05 is read as 05 04 03
  // 02 01, whose 40 bits split into the five-bit groups 0, 20, 2, 0, 6, 0, 16, 1, giving
  // "AUCAGAQB". Two bytes give "AIAQ", without padding characters.
  EXPECT_EQ(ResponseParser::serialNumber(Bytes{0x01, 0x02, 0x03, 0x04, 0x05}), "AUCAGAQB");
  EXPECT_EQ(ResponseParser::serialNumber(Bytes{0x01, 0x02}), "AIAQ");
  EXPECT_EQ(ResponseParser::serialNumber(Bytes{}), "");
  // Each byte becomes a decimal number and the numbers are joined by dots, so 0x0A reads as 10 and
  // not as a hex digit. The number of bytes sets the number of parts.
  EXPECT_EQ(ResponseParser::firmwareVersion(Bytes{0x02, 0x05, 0x04}), "2.5.4");
  EXPECT_EQ(ResponseParser::firmwareVersion(Bytes{0x01, 0x0A}), "1.10");
  EXPECT_EQ(ResponseParser::firmwareVersion(Bytes{}), "");
  // Zero bytes are left out of the text. A byte such as 0x80, which can't stand alone in ASCII or
  // UTF-8, makes the whole text absent instead of being skipped.
  EXPECT_EQ(ResponseParser::modelNumber(Bytes{'K', 0x00, 0x00}), "K");
  EXPECT_EQ(ResponseParser::modelNumber(Bytes{'K', 0x80}), std::nullopt);
  // Zeros are dropped at the front and between characters too, not just at the end.
  EXPECT_EQ(ResponseParser::barcodeNumber(Bytes{0x00, '4', 0x00, '2'}), "42");
}

// A part number needs exactly two bytes, low byte first: 34 12 gives 0x1234, while one or three
// bytes give 0. The revision is simply the first byte of any payload that isn't empty, so 34 12 00
// still has revision 0x34.
TEST(ResponseParser, PartAndRevisionNumbers) {
  struct Case {
    Bytes payload;
    std::int64_t partNumber;
    std::optional<std::int64_t> revision;
  };
  const Case cases[] = {
      {{0x34, 0x12}, 0x1234, 0x34},  {{0x03, 0x09}, 0x0903, 3},   {{0x34}, 0, 0x34},
      {{0x34, 0x12, 0x00}, 0, 0x34}, {{0xFF, 0x01}, 0x01FF, 255}, {{}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexString(c.payload));
    EXPECT_EQ(ResponseParser::partNumber(c.payload), c.partNumber);
    EXPECT_EQ(ResponseParser::endcapPartNumber(c.payload), c.partNumber);
    EXPECT_EQ(ResponseParser::revisionNumber(c.payload), c.revision);
    EXPECT_EQ(ResponseParser::endcapRevision(c.payload), c.revision);
  }
}

TEST(ResponseParser, PollingRatesNeedExactlyEightBytes) {
  struct Case {
    Bytes payload;
    float rate;
  };
  // The eight bytes are a signed integer, low byte first, in tenths: 0x32 is 50 and gives 5.0, and
  // F6 followed by seven FF is -10 and gives -1.0. Any other length gives 0, which a caller can't
  // tell from a real rate of zero.
  const Case cases[] = {
      {{0x32, 0, 0, 0, 0, 0, 0, 0}, 5.0f},
      {{0x19, 0, 0, 0, 0, 0, 0, 0}, 2.5f},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, 0.1f},
      {{0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1.0f},
      {{0x32, 0x00}, 0.0f},
      {{0x32, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0f},
      {{}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexString(c.payload));
    // EXPECT_EQ compares floats exactly, so a raw value of 1 must give the very float written as
    // 0.1f and not a neighbour of it.
    EXPECT_EQ(ResponseParser::environmentPollingRate(c.payload), c.rate);
    EXPECT_EQ(ResponseParser::accelerationPollingRate(c.payload), c.rate);
    EXPECT_EQ(ResponseParser::imuPollingRate(c.payload), c.rate);
  }
}

TEST(ResponseParser, ShockAlertCondition) {
  // The layout is one flag byte, a four-byte float and a 16-bit fall time, both low byte first. 00
  // 00 C0 3F is 0x3FC00000, which is 1.5, and 10 00 is 16.
  const auto condition =
      ResponseParser::alertCondition(Bytes{0x01, 0x00, 0x00, 0xC0, 0x3F, 0x10, 0x00});
  ASSERT_TRUE(condition.has_value());
  EXPECT_TRUE(condition->isEnabled);
  EXPECT_EQ(condition->magnitude, 1.5f);
  EXPECT_EQ(condition->fallTime, 16);

  // A flag of 2 counts as enabled just as 1 does. The fall time is unsigned, so FF FF is 65535 and
  // not -1, and the eighth byte is ignored.
  const auto secondFlag =
      ResponseParser::alertCondition(Bytes{0x02, 0x00, 0x00, 0xC0, 0x3F, 0xFF, 0xFF, 0xAA});
  ASSERT_TRUE(secondFlag.has_value());
  EXPECT_TRUE(secondFlag->isEnabled);
  EXPECT_EQ(secondFlag->fallTime, 0xFFFF);

  // Six bytes cut the fall time in half, and the result is then absent as a whole instead of
  // partly filled.
  EXPECT_FALSE(
      ResponseParser::alertCondition(Bytes{0x01, 0x00, 0x00, 0xC0, 0x3F, 0x10}).has_value());
}

TEST(ResponseParser, EnvironmentAlertTables) {
  const Bytes zeroRecord(8, 0x00);
  // A record holds the enable byte, a 16-bit duration with its low byte first, the type byte and
  // the threshold. 3C 00 is a duration of 60.
  const Bytes aboveSixty = withFloat({0x01, 0x3C, 0x00, 0x01}, 30.5f);
  // The type byte 0x07 is neither zero nor one; the heat index check below expects it to read as
  // notifyBelowThreshold.
  const Bytes belowTen = withFloat({0x02, 0x0A, 0x00, 0x07}, -2.0f);

  const auto barometric = ResponseParser::barometricConditions(concat({zeroRecord, aboveSixty}));
  ASSERT_EQ(barometric.size(), 1u);
  // The index is the record's place in the table, not in the result: the all-zero record at place
  // 0 is skipped, yet the one after it keeps index 1.
  EXPECT_EQ(barometric[0].index, 1);
  EXPECT_TRUE(barometric[0].enable);
  EXPECT_EQ(barometric[0].duration, 60);
  EXPECT_EQ(barometric[0].type, AlertCondition::notifyAboveThreshold);
  EXPECT_EQ(barometric[0].threshold, 30.5f);

  // A longer reply yields at most its two records.
  EXPECT_EQ(ResponseParser::barometricConditions(concat({aboveSixty, belowTen, aboveSixty})).size(),
            2u);

  EXPECT_THAT(ResponseParser::heatIndexConditions(Bytes(48, 0x00)), IsEmpty());
  // With four empty records in the middle, the two results carry the indexes 0 and 5. Code that
  // writes a condition back must use the index, not the position in the list.
  const auto heat = ResponseParser::heatIndexConditions(
      concat({belowTen, zeroRecord, zeroRecord, zeroRecord, zeroRecord, aboveSixty}));
  ASSERT_EQ(heat.size(), 2u);
  EXPECT_EQ(heat[0].index, 0);
  EXPECT_EQ(heat[0].type, AlertCondition::notifyBelowThreshold);
  EXPECT_EQ(heat[0].duration, 10);
  EXPECT_EQ(heat[1].index, 5);

  // Too short for the table: an empty list, as for no payload at all.
  EXPECT_THAT(ResponseParser::barometricConditions(concat({aboveSixty, Bytes(7, 0x01)})),
              IsEmpty());
  EXPECT_THAT(ResponseParser::heatIndexConditions(Bytes(47, 0x01)), IsEmpty());
}

TEST(ResponseParser, BatteryRecord) {
  // The seven bytes are read in the order of the checks below, one field each: 0x57 is 87 percent,
  // then come the fraction, the charger, the case, the device and the two end caps.
  const auto battery =
      ResponseParser::batteryDetails(Bytes{0x57, 0x03, 0x04, 0x01, 0x01, 0x01, 0x00});
  ASSERT_TRUE(battery.has_value());
  EXPECT_EQ(battery->percentage(), 87);
  EXPECT_EQ(battery->fraction(), 3);
  EXPECT_EQ(battery->chargerStatus(), ChargerStatus::status4);
  EXPECT_EQ(battery->caseChargingStatus(), CaseChargingStatus::charging);
  EXPECT_EQ(battery->deviceChargingStatus(), DeviceChargingStatus::charging);
  EXPECT_EQ(battery->ec1CurrentPoweredStatus(), ECCurrentPoweredStatus::endCapPowered);
  EXPECT_EQ(battery->ec2CurrentPoweredStatus(), ECCurrentPoweredStatus::endCapNotPowered);

  // Codes without a case of their own fall back instead of making the record invalid: charger 3
  // and case 7 give status0, and 2 reads as not charging or not powered. The percentage isn't
  // limited to 100, and the eighth byte is ignored.
  const auto unknownCodes =
      ResponseParser::batteryDetails(Bytes{0xFF, 0xFF, 0x03, 0x07, 0x02, 0x02, 0x01, 0x01});
  ASSERT_TRUE(unknownCodes.has_value());
  EXPECT_EQ(unknownCodes->percentage(), 255);
  EXPECT_EQ(unknownCodes->chargerStatus(), ChargerStatus::status0);
  EXPECT_EQ(unknownCodes->caseChargingStatus(), CaseChargingStatus::status0);
  EXPECT_EQ(unknownCodes->deviceChargingStatus(), DeviceChargingStatus::notCharging);
  EXPECT_EQ(unknownCodes->ec1CurrentPoweredStatus(), ECCurrentPoweredStatus::endCapNotPowered);
  EXPECT_EQ(unknownCodes->ec2CurrentPoweredStatus(), ECCurrentPoweredStatus::endCapPowered);

  EXPECT_FALSE(
      ResponseParser::batteryDetails(Bytes{0x57, 0x03, 0x04, 0x01, 0x01, 0x01}).has_value());
}

// Every decoder over every prefix of a valid payload: nothing crashes, and each gives the
// documented result for a payload too short for its layout.
TEST(ResponseParser, EveryPrefixOfAValidPayloadIsDecodedWithoutOverreading) {
  struct Decoder {
    const char* name;
    // The full payload has to decode, and so must each shorter prefix down to minimumSize. For
    // decoders that want an exact length, such as partNumber with two bytes, it therefore can't be
    // longer than that length.
    Bytes valid;
    // Whether the decoder produced a value (or a non-fallback value).
    std::function<bool(ByteSpan)> decodes;
    // The shortest payload that gives a value; prefixes shorter than it give none.
    std::size_t minimumSize;
    // The sensor list reads no entries from an odd number of bytes.
    bool evenLengthsOnly = false;
  };

  // Eleven leading bytes and three floats make 11 + 12 = 23 bytes, the decoder's minimum size.
  const Bytes environment = concat({Bytes{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, withFloat({}, 25.0f),
                                    withFloat({}, 50.0f), withFloat({}, 1.01325f)});
  // Eight bytes and nine floats make 8 + 36 = 44 bytes.
  Bytes imu(8, 0x00);
  for (int i = 0; i < 9; ++i) imu = withFloat(imu, 1.0f + i);
  // Fourteen header bytes are followed by four floats, 30 bytes in all. The shockData row below
  // takes just the 16 bytes after the header.
  const Bytes shockPacket =
      concat({Bytes{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x01, 0xE8, 0x03}, withFloat({}, 3),
              withFloat({}, 4), withFloat({}, 0), withFloat({}, 5)});
  // The record must not be all zeros: empty records are skipped, and an empty list would look like
  // a payload that was too short.
  const Bytes record = withFloat({0x01, 0x3C, 0x00, 0x01}, 30.5f);

  // Where a decoder reports failure as 0 or an empty text, the sample is chosen to decode to
  // something else, hence the non-zero rates and part numbers.
  const Decoder decoders[] = {
      {"serialNumber",
       {1, 2, 3, 4, 5},
       [](ByteSpan d) { return !ResponseParser::serialNumber(d).empty(); },
       1},
      {"firmwareVersion",
       {2, 5, 4},
       [](ByteSpan d) { return !ResponseParser::firmwareVersion(d).empty(); },
       1},
      {"modelNumber",
       {'K', 'R', 'V', 0},
       [](ByteSpan d) { return ResponseParser::modelNumber(d).has_value(); },
       0},
      {"barcodeNumber",
       {'1', '2', 0},
       [](ByteSpan d) { return ResponseParser::barcodeNumber(d).has_value(); },
       0},
      {"partNumber",
       {0x34, 0x12},
       [](ByteSpan d) { return ResponseParser::partNumber(d) != 0; },
       2},
      {"endcapPartNumber",
       {0x21, 0x00},
       [](ByteSpan d) { return ResponseParser::endcapPartNumber(d) != 0; },
       2},
      {"revisionNumber",
       {3, 9},
       [](ByteSpan d) { return ResponseParser::revisionNumber(d).has_value(); },
       1},
      {"endcapRevision",
       {3},
       [](ByteSpan d) { return ResponseParser::endcapRevision(d).has_value(); },
       1},
      {"environmentPollingRate",
       {0x32, 0, 0, 0, 0, 0, 0, 0},
       [](ByteSpan d) { return ResponseParser::environmentPollingRate(d) != 0; },
       8},
      {"accelerationPollingRate",
       {0x32, 0, 0, 0, 0, 0, 0, 0},
       [](ByteSpan d) { return ResponseParser::accelerationPollingRate(d) != 0; },
       8},
      {"imuPollingRate",
       {0x32, 0, 0, 0, 0, 0, 0, 0},
       [](ByteSpan d) { return ResponseParser::imuPollingRate(d) != 0; },
       8},
      {"batteryDetails",
       {0x57, 0x03, 0x04, 0x01, 0x01, 0x01, 0x00},
       [](ByteSpan d) { return ResponseParser::batteryDetails(d).has_value(); },
       7},
      {"listOfSensors",
       {0x01, 0x05, 0x41, 0x02},
       [](ByteSpan d) { return !ResponseParser::listOfSensors(d, nullptr).empty(); },
       2,
       true},
      {"alertCondition",
       {0x01, 0x00, 0x00, 0xC0, 0x3F, 0x10, 0x00},
       [](ByteSpan d) { return ResponseParser::alertCondition(d).has_value(); },
       7},
      {"barometricConditions", concat({record, record}),
       [](ByteSpan d) { return !ResponseParser::barometricConditions(d).empty(); }, 16},
      {"heatIndexConditions", concat({record, record, record, record, record, record}),
       [](ByteSpan d) { return !ResponseParser::heatIndexConditions(d).empty(); }, 48},
      {"imuAlertCondition", withFloat(withFloat({0x01}, 1.5f), 2.5f),
       [](ByteSpan d) { return ResponseParser::imuAlertCondition(d).has_value(); }, 9},
      {"environmentDetails", environment,
       [](ByteSpan d) { return ResponseParser::environmentDetails(d).has_value(); }, 23},
      {"acceleration",
       concat({Bytes(9, 0x01), withFloat({}, 0), withFloat({}, 0), withFloat({}, 1)}),
       [](ByteSpan d) { return ResponseParser::acceleration(d).has_value(); }, 21},
      {"imu", imu, [](ByteSpan d) { return ResponseParser::imu(d).has_value(); }, 44},
      {"motion",
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4},
       [](ByteSpan d) { return ResponseParser::motion(d).has_value(); },
       11},
      {"shockEvent", shockPacket,
       [](ByteSpan d) {
         // The header alone is enough for an event, so prefixes of 14 to 29 bytes, whose floats
         // are missing or cut short, must still give a value.
         return ResponseParser::shockEvent(d, ShockEvent::ShockType::userDefined).has_value();
       },
       14},
      {"shockData", Bytes(shockPacket.begin() + 14, shockPacket.end()),
       [](ByteSpan d) { return ResponseParser::shockData(d).has_value(); }, 16},
  };

  for (const Decoder& decoder : decoders) {
    SCOPED_TRACE(decoder.name);
    // A sample shorter than its minimum would never reach a length that should decode, and a
    // decoder that always gives nothing would pass.
    ASSERT_GE(decoder.valid.size(), decoder.minimumSize);
    for (std::size_t length = 0; length <= decoder.valid.size(); ++length) {
      // A buffer of exactly `length` bytes on the heap: one byte more read is a sanitizer error.
      const auto buffer = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
      // The prefix is copied because a span over the full sample would have its remaining bytes
      // right behind it, and reading those would go unnoticed.
      std::copy_n(decoder.valid.begin(), length, buffer.get());
      const ByteSpan prefix(buffer.get(), length);
      // For the sensor list, with a minimum of 2 and a four-byte sample, lengths 2 and 4 must
      // decode while 0, 1 and 3 must not.
      const bool expected =
          length >= decoder.minimumSize && !(decoder.evenLengthsOnly && length % 2 == 1);
      EXPECT_EQ(decoder.decodes(prefix), expected) << "prefix of " << length << " bytes";
    }
  }
}

}  // namespace
}  // namespace tessaryn
