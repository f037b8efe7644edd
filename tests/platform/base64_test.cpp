// The base64 coder every caller shares: the RFC 4648 vectors both ways, what the strict decoder
// refuses and why, and what the lenient one skips.
#include "tessaryn/platform/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::platform {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, KnownVectorsEncodeAndDecodeBothWays) {
  struct Case {
    std::string_view plain;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA=="},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.text) << c.plain;
    EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.text) << c.plain;
    EXPECT_EQ(base64Decode(c.text), bytesOf(c.plain)) << c.text;
    EXPECT_EQ(base64DecodeSkippingForeign(c.text), bytesOf(c.plain)) << c.text;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  const auto text = base64Encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
  EXPECT_EQ(base64Decode(text), bytes);
}

// The block decoder underneath reads "=" anywhere as zero bits and trims line breaks at the
// end: each of these must be refused with an error saying why, not decoded into other bytes.
TEST(Base64, StrictDecodingRefusesWhatIsNotBase64) {
  struct Case {
    std::string_view text;
    std::string_view problem;
  };
  const Case cases[] = {
      {"Zm9", "3 characters long, not a multiple of 4"},
      {"Zm9vY", "5 characters long"},
      {"Zm9v\n", "5 characters long"},
      {"Zm9v\n\n\n\n", "0x0A at offset 4, outside the alphabet"},
      {"Zg==\n\n\n\n", "\"=\" at offset 2, padding before its end"},
      {"Zm8=Zg==", "\"=\" at offset 3, padding before its end"},
      {"Zm 9", "0x20 at offset 2, outside the alphabet"},
      {"Zm\t9", "0x09 at offset 2"},
      {"Zg=A", "\"=\" at offset 2, padding before its end"},
      {"Z===", "padding before its end"},
      {"====", "padding before its end"},
      {"Zm9v-_==", "\"-\" at offset 4, outside the alphabet"},
      {std::string_view("Zm\0v", 4), "0x00 at offset 2"},
      {"Zm9v\xC3\xA9==", "0xC3"},
  };
  for (const auto& c : cases) {
    NSError error;
    EXPECT_EQ(base64Decode(c.text, &error), std::nullopt) << c.text;
    EXPECT_EQ(error.domain, kBase64ErrorDomain);
    EXPECT_NE(error.localizedDescription.find(c.problem), std::string::npos)
        << c.text << ": " << error.localizedDescription;
  }
}

TEST(Base64, LenientDecodingSkipsEveryForeignCharacterAndImpliesThePadding) {
  struct Case {
    std::string_view text;
    std::string_view plain;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {" Zm9v YmE= ", "fooba"},
      {"Zm9vYg", "foob"},         // padding left off
      {"Zm=9vY=g==", "foob"},     // "=" inside is skipped like any other foreign character
      {"Zm9vY", "foo"},           // a lone last character carries no whole byte
      {"-_.\xC3\xA9\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64DecodeSkippingForeign(c.text), bytesOf(c.plain)) << c.text;
  }
}

}  // namespace
}  // namespace tessaryn::platform
