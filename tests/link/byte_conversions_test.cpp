// Byte conversions: integer widths, text forms of bytes, the reversed Base32 serial number, the
// end-cap checksum, and fixed-size values to bytes and back.
#include "tessaryn/link/byte_conversions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/case_link_fakes.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Values wider than 16 bits lose their upper part: 0x12345 keeps 0x2345 and splits into 0x45 and
// 0x23, and -1 gives two bytes of 0xFF. For byteValue the argument's type sets the number of
// bytes, which is why the widths are spelled out.
TEST(ByteConversions, IntegersSplitLittleEndianAtTheirWidth) {
  struct Case {
    std::int64_t value;
    std::array<std::uint8_t, 2> bytes;
  };
  const Case cases[] = {
      {0x1234, {0x34, 0x12}}, {-1, {0xFF, 0xFF}}, {0x12345, {0x45, 0x23}}, {0, {0, 0}}};
  for (const auto& c : cases) {
    EXPECT_EQ(twoBytes(c.value), c.bytes) << c.value;
    EXPECT_EQ(firstByte(c.value), c.bytes[0]);
    EXPECT_EQ(secondByte(c.value), c.bytes[1]);
  }
  EXPECT_THAT(byteValue(std::uint32_t{0x08040200}), ElementsAre(0x00, 0x02, 0x04, 0x08));
  EXPECT_THAT(byteValue(std::uint16_t{0xFFFF}), ElementsAre(0xFF, 0xFF));
  EXPECT_THAT(byteValue(std::uint16_t{0x0102}), ElementsAre(0x02, 0x01));
}

TEST(ByteConversions, UInt16ValueReadsTwoBytesAndWarnsWhenGivenMore) {
  test_support::CapturedLog log;
  EXPECT_EQ(uint16Value(std::vector<std::uint8_t>{0x34, 0x12}), 0x1234);
  EXPECT_TRUE(log.lines().empty());
  // The third byte is ignored and the value stays 0x1234, but the loss is logged once. Input of
  // exactly two bytes logs nothing.
  EXPECT_EQ(uint16Value(std::vector<std::uint8_t>{0x34, 0x12, 0x56}), 0x1234);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              HasSubstr("Data will be lost during conversion of UInt8 array to UInt16"));
  // Fewer than two bytes: never read past them.
  EXPECT_EQ(uint16Value(std::vector<std::uint8_t>{0x34}), 0x34);
  EXPECT_EQ(uint16Value({}), 0);
}

TEST(ByteConversions, TextFormsOfBytes) {
  struct Case {
    Bytes bytes;
    std::string hex;
    std::string dotted;
  };
  // The hexadecimal form pads to two lower-case digits and the joined form is plain decimal, so
  // the bytes 0 and 10 give "[00, 0a]" and "0.10".
  const Case cases[] = {
      {{0x0A, 0xFF}, "[0a, ff]", "10.255"}, {{0x00}, "[00]", "0"},         {{}, "[]", ""},
      {{2, 5, 4}, "[02, 05, 04]", "2.5.4"}, {{0, 10}, "[00, 0a]", "0.10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexString(c.bytes), c.hex);
    EXPECT_EQ(joined(c.bytes, "."), c.dotted);
  }
}

TEST(ByteConversions, AsciiTextKeepsOrDropsNulsAndRefusesHighBytes) {
  const Bytes withNuls{'A', 0x00, 'B', 0x00};
  // The length is given because a string built from the literal alone would end at the first NUL
  // and hold just "A".
  EXPECT_EQ(asciiString(withNuls), std::string("A\0B\0", 4));
  EXPECT_EQ(asciiStringByRemovingNullChar(withNuls), "AB");
  const Bytes high{'A', 0x80};
  // One byte of 0x80 or above refuses the whole text; it is not skipped as a NUL is.
  EXPECT_EQ(asciiString(high), std::nullopt);
  EXPECT_EQ(asciiStringByRemovingNullChar(high), std::nullopt);
  EXPECT_EQ(asciiString(Bytes{}), "");
}

TEST(ByteConversions, FirstByteAndIntArray) {
  // Bytes are unsigned here: 0xFF is 255 and not -1. An empty input gives no value, which a caller
  // can tell from a first byte of 0.
  EXPECT_EQ(intValueOfFirstByte(Bytes{0xFF, 0x01}), 255);
  EXPECT_EQ(intValueOfFirstByte(Bytes{}), std::nullopt);
  EXPECT_THAT(intArray(Bytes{0xFF, 0x01}), ElementsAre(255, 1));
}

// The serial number comes least significant byte first; Base32 of the reversed bytes.
TEST(ByteConversions, Base32OfReversedBytes) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // For 01 02 the reversed bytes 02 01 give the five-bit groups 0, 8, 0 and 16, hence "AIAQ",
  // padded with "=" to eight characters.
  const Case cases[] = {
      {{0x01, 0x02}, "AIAQ===="},
      {{}, ""},
      // RFC 4648 test vectors, given here reversed: "f", "fo", "foo", "foob", "fooba", "foobar".
      {{'f'}, "MY======"},
      {{'o', 'f'}, "MZXQ===="},
      {{'o', 'o', 'f'}, "MZXW6==="},
      {{'b', 'o', 'o', 'f'}, "MZXW6YQ="},
      {{'a', 'b', 'o', 'o', 'f'}, "MZXW6YTB"},
      {{'r', 'a', 'b', 'o', 'o', 'f'}, "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) EXPECT_EQ(base32EncodedString(c.bytes), c.text);
}

TEST(ByteConversions, EndCapChecksumIsTheTwosComplementOfTheSum) {
  struct Case {
    Bytes bytes;
    std::uint16_t checksum;
  };
  // The first sum is 0xEC, and 0x10000 less 0xEC is 0xFF14. The second sum, 0x100, shows that the
  // carry out of the low byte is kept. In the last row 257 times 255 is 0xFFFF, which leaves a
  // checksum of 1.
  const Case cases[] = {
      {{0x04, 0xE4, 0x04, 0x00}, 0xFF14},
      {{0x80, 0x80}, 0xFF00},
      {{}, 0x0000},
      {Bytes(257, 0xFF), static_cast<std::uint16_t>(0x10000 - (257 * 0xFF) % 0x10000)},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumForEndCap(c.bytes), c.checksum);
}

// A size that does not match is refused in both directions, with no padding and no cutting, unlike
// uint16Value(), which accepts one byte or three.
TEST(DataConvertible, ValuesTakeExactlyTheirSizeLittleEndian) {
  EXPECT_EQ(DataConvertible<std::uint16_t>::init(Bytes{0x01}), std::nullopt);
  EXPECT_EQ(DataConvertible<std::uint16_t>::init(Bytes{0x01, 0x02}), 0x0201);
  EXPECT_EQ(DataConvertible<std::uint16_t>::init(Bytes{0x01, 0x02, 0x03}), std::nullopt);
  EXPECT_EQ(DataConvertible<std::int64_t>::init(Bytes{0x01, 0x02}), std::nullopt);
  EXPECT_EQ(DataConvertible<std::int64_t>::init(Bytes(8, 0xFF)), -1);
  // Low byte first, these bytes are 0x3FC00000, the IEEE 754 single-precision form of 1.5.
  EXPECT_EQ(DataConvertible<float>::init(Bytes{0x00, 0x00, 0xC0, 0x3F}), 1.5f);
  EXPECT_EQ(DataConvertible<float>::init(Bytes{0x00, 0x00, 0xC0}), std::nullopt);
  EXPECT_EQ(DataConvertible<double>::init(Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), 1.5);
  EXPECT_EQ(DataConvertible<bool>::init(Bytes{0x01}), true);
  EXPECT_EQ(DataConvertible<bool>::init(Bytes{0x00}), false);
  EXPECT_EQ(DataConvertible<bool>::init(Bytes{}), std::nullopt);

  EXPECT_THAT(DataConvertible<float>::data(1.5f), ElementsAre(0x00, 0x00, 0xC0, 0x3F));
  EXPECT_THAT(DataConvertible<std::uint16_t>::data(0x0201), ElementsAre(0x01, 0x02));
  EXPECT_THAT(DataConvertible<std::int64_t>::data(0x0102),
              ElementsAre(0x02, 0x01, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(DataConvertible<bool>::data(true), ElementsAre(0x01));
}

TEST(DataConvertible, RoundTripsEveryFixedSizeType) {
  const auto roundTrip = [](auto value) {
    using T = decltype(value);
    // An empty optional never equals a value, so a refused conversion counts as a failure even for
    // false.
    return DataConvertible<T>::init(DataConvertible<T>::data(value)) == value;
  };
  EXPECT_TRUE(roundTrip(std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(roundTrip(std::uint16_t{0xBEEF}));
  EXPECT_TRUE(roundTrip(-273.15f));
  EXPECT_TRUE(roundTrip(6.02214076e23));
  EXPECT_TRUE(roundTrip(false));
}

TEST(DataConvertible, TextIsUtf8AndInvalidBytesGiveNoText) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC";  // "Grüße €"
  EXPECT_EQ(DataConvertible<std::string>::init(DataConvertible<std::string>::data(text)), text);
  // In order: a continuation byte alone, a sequence cut short, an overlong form of NUL, a
  // surrogate, a value above U+10FFFF, and a valid letter followed by an incomplete sequence. The
  // last shows that no valid beginning is returned.
  for (const Bytes& invalid : {Bytes{0x80}, Bytes{0xC3}, Bytes{0xC0, 0x80}, Bytes{0xED, 0xA0, 0x80},
                               Bytes{0xF5, 0x80, 0x80, 0x80}, Bytes{'a', 0xE2, 0x82}}) {
    EXPECT_EQ(DataConvertible<std::string>::init(invalid), std::nullopt) << hexString(invalid);
  }
  // No bytes are valid text of length zero, which is kept apart from the refusal above.
  EXPECT_EQ(DataConvertible<std::string>::init(Bytes{}), "");
}

}  // namespace
}  // namespace tessaryn
