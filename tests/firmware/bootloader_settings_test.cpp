// The bootloader settings of the resource folder: which texts make a security header, what a
// missing or broken file gives, and that a header once read never shows in a log line.
#include "tessaryn/firmware/bootloader_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/case_link_fakes.h"
#include "support/firmware_resources.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {
namespace {

using ::testing::HasSubstr;

TEST(BootloaderSettings, OnlyEightHexDigitsMakeAHeader) {
  // Digits are read in pairs, in either letter case: "a1b2c3d4" gives A1, B2, C3, D4. The number
  // 2712847316 equals 0xA1B2C3D4 but is refused because it is not a string, and "0xa1b2c3" has
  // eight characters but x is no hex digit. Member names are case-sensitive, and the text must be
  // one complete JSON object.
  const std::vector<std::pair<std::string, std::optional<SecurityHeader>>> cases = {
      {R"({"securityHeader": "a1b2c3d4"})", SecurityHeader{0xA1, 0xB2, 0xC3, 0xD4}},
      {R"({"securityHeader": "00FF10eE", "comment": "other members are ignored"})",
       SecurityHeader{0x00, 0xFF, 0x10, 0xEE}},
      {R"({"securityHeader": "a1b2c3"})", std::nullopt},
      {R"({"securityHeader": "a1b2c3d4e5"})", std::nullopt},
      {R"({"securityHeader": "a1b2c3dg"})", std::nullopt},
      {R"({"securityHeader": "0xa1b2c3"})", std::nullopt},
      {R"({"securityHeader": 2712847316})", std::nullopt},
      {R"({"securityheader": "a1b2c3d4"})", std::nullopt},
      {R"(["a1b2c3d4"])", std::nullopt},
      {R"({"securityHeader": "a1b2c3d4")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [json, header] : cases) {
    const auto result = parseBootloaderSettings(json);
    // Either settings or problem is filled, never both. The ASSERT stops the test before the
    // dereference below it.
    if (header) {
      ASSERT_TRUE(result.settings) << json << ": " << result.problem;
      EXPECT_EQ(result.settings->securityHeader, *header) << json;
      EXPECT_TRUE(result.problem.empty());
    } else {
      EXPECT_FALSE(result.settings) << json;
      EXPECT_FALSE(result.problem.empty()) << json;
    }
  }
}

TEST(BootloaderSettings, ComeFromTheResourceFolder) {
  test_support::FirmwareResources resources;
  auto loaded = loadBootloaderSettings();
  ASSERT_TRUE(loaded.settings) << loaded.problem;
  EXPECT_EQ(loaded.settings->securityHeader, test_support::kTestSecurityHeader);

  // With no settings to read, the problem text has to name the file so that the message is of use
  // to whoever sets up the folder.
  resources.writeSettings(std::nullopt);
  loaded = loadBootloaderSettings();
  EXPECT_FALSE(loaded.settings);
  EXPECT_THAT(loaded.problem, HasSubstr("bootloader.json"));

  // Well-formed JSON whose header is 70,000 digits long still gives no settings.
  resources.writeSettings("{\"securityHeader\": \"" + std::string(70'000, '0') + "\"}");
  EXPECT_FALSE(loadBootloaderSettings().settings);
}

TEST(BootloaderSettings, AHeaderReadIsMaskedInEveryLogLine) {
  test_support::FirmwareResources resources;
  // The load has to come before the prints, because masking applies to a header that has been
  // read.
  ASSERT_TRUE(loadBootloaderSettings().settings);
  test_support::CapturedLog log;
  // A write request as the session's request line shows it: type, opcode, count, header,
  // address, data.
  Bytes frame{0x00, 0x06, 0xFF, 0x28};
  frame.insert(frame.end(), test_support::kTestSecurityHeader.begin(),
               test_support::kTestSecurityHeader.end());
  // The address is little-endian: 00 02 08 08 is 0x08080200, the start of location2.
  frame.insert(frame.end(), {0x00, 0x02, 0x08, 0x08});
  print(PrintCategory::CaseResponse, "Request: " + hexString(frame));
  // Masking must not depend on letter case: hexString() writes lower-case digits, this text has
  // upper-case ones.
  print(PrintCategory::CaseResponse, "Request: " + std::string("[5A, C3, 17, E9]"));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The four header bytes shrink to a single ***, and the bytes around them stay readable.
  EXPECT_THAT(lines[0], HasSubstr("Request: [00, 06, ff, 28, ***, 00, 02, 08, 08]"));
  EXPECT_THAT(lines[1], HasSubstr("Request: [***]"));
}

}  // namespace
}  // namespace tessaryn
