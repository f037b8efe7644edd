// The pieces around the connection: the topic table, the PKCS#12 import (legacy files too),
// the certificate file, the payload's JSON and the broker host as the client gets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "crr/mqtt_fixture.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/security/pkcs12.h"

namespace {

using tessaryn::CRRTopics;
using tessaryn::MQTTPublisher;
namespace platform = tessaryn::platform;

TEST(CRRTopics, EveryCaseHasItsTopicString) {
  const std::pair<CRRTopics, const char*> table[] = {
      {CRRTopics::acceleration, "crr_acceleration"},
      {CRRTopics::temperature, "crr_temperature"},
      {CRRTopics::heatIndex, "crr_heat_index"},
      {CRRTopics::humidity, "crr_humidity"},
      {CRRTopics::altitude, "crr_altitude"},
      {CRRTopics::barometricPressure, "crr_barometric_pressure"},
      {CRRTopics::distanceTravelled, "crr_distance_travelled"},
      {CRRTopics::location, "device_location_update"},
      {CRRTopics::imu, "crr_imu"},
      {CRRTopics::barcode, "barcode_transaction_details"},
      {CRRTopics::acceleration_livefeed, "shock_event_real_time_topic"},
      {CRRTopics::temperature_livefeed, "working_env_event_real_time_topic"},
      {CRRTopics::heatIndex_livefeed, "heat_index_real_time_topic"},
      {CRRTopics::barometricPressure_livefeed, "barometric_pressure_real_time_topic"},
      {CRRTopics::imu_livefeed, "imu_real_time"},
  };
  // Ties the table to the enum: a topic added to CRRTopics without a row here fails on the count,
  // because the loop below only looks at the rows it is given.
  EXPECT_EQ(std::size(table), tessaryn::TextEnumCases<CRRTopics>::all.size());
  for (const auto& [topic, text] : table) {
    EXPECT_EQ(tessaryn::rawValue(topic), text);
    EXPECT_EQ(tessaryn::fromRawValue<CRRTopics>(text), topic);
  }
  // The lookup is exact. A name that merely resembles a topic gives nothing, and so does
  // "CRR_IMU", although "crr_imu" is found in the table above.
  EXPECT_FALSE(tessaryn::fromRawValue<CRRTopics>("crr_pressure"));
  EXPECT_FALSE(tessaryn::fromRawValue<CRRTopics>("CRR_IMU"));
}

// Gives the whole file as bytes. A file that cannot be opened gives an empty vector and no error,
// so callers that depend on the content have to check for that themselves.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PKCS12Import, StatusAndIdentityPerFile) {
  const auto ca = test_broker::CertificateAuthority::generate();
  const auto modern = ca->issueClientPkcs12("tessaryn-VX-1", "right");
  // Made with `openssl pkcs12 -export -legacy`: RC2-40 certificate bag, triple-DES key, SHA-1
  // MAC. Only the legacy provider opens it.
  const auto legacy = readBytes(std::filesystem::path(TESSARYN_CRR_TEST_DATA) / "legacy-identity.p12");
  // Without this stop, a fixture that could not be read would turn both legacy rows into the "no
  // bytes" case and fail with a status that hides the real cause.
  ASSERT_FALSE(legacy.empty());
  const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* passphrase;
    platform::OSStatus status;
    // Also selects the branch in the loop: empty means the import must fail and deliver no items,
    // anything else means exactly one identity with this name.
    std::string commonName;  // of the identity, when one is expected
  };
  const Case cases[] = {
      {"AES file, right pass phrase", modern, "right", platform::errSecSuccess, "tessaryn-VX-1"},
      {"legacy file, right pass phrase", legacy, "legacy-pass", platform::errSecSuccess, "legacy-fixture"},
      {"wrong pass phrase", modern, "wrong", platform::errSecAuthFailed, ""},
      {"legacy file, wrong pass phrase", legacy, "", platform::errSecAuthFailed, ""},
      {"not PKCS#12", garbage, "right", platform::errSecDecode, ""},
      {"no bytes", {}, "right", platform::errSecParam, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so an item from an earlier import cannot be mistaken for one of this
    // import.
    std::vector<platform::PKCS12ImportItem> items;
    EXPECT_EQ(platform::SecPKCS12Import(c.data, c.passphrase, items), c.status);
    if (c.commonName.empty()) {
      EXPECT_TRUE(items.empty());
    } else {
      // The size and the identity are asserted, not just expected, because the next lines index
      // the vector and follow the pointer.
      ASSERT_EQ(items.size(), 1u);
      ASSERT_TRUE(items[0].identity);
      EXPECT_EQ(items[0].identity->commonName(), c.commonName);
    }
  }
}

class CertificateFileTest : public crr_test::MQTTFixture {};

TEST_F(CertificateFileTest, WrittenOwnerOnlyAndReplacedWhole) {
  const std::vector<std::uint8_t> first = {1, 2, 3}, second = {4, 5};
  const auto path = MQTTPublisher::saveCertificate(first, home());
  // Stops here when nothing was written, since the path is dereferenced from here on.
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home() / "mqttCertificate.p12");
  EXPECT_EQ(readBytes(*path), first);
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // st_mode also carries the file type, so the mask keeps only the nine permission bits. 0600 is
  // read and write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The second content is shorter than the first on purpose of the check: bytes written over the
  // old file without cutting it would read back as 4, 5, 3 instead of 4, 5.
  EXPECT_EQ(MQTTPublisher::saveCertificate(second, home()), path);
  EXPECT_EQ(readBytes(*path), second);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mqttCertificate")) << entry.path();
  }
}

// Writes of the certificate beside the clean-up of writes cut off, each from threads of its own
// as from processes of their own: the clean-up never takes a temporary being written, so every
// write lands whole and none leaves its temporary.
TEST_F(CertificateFileTest, TheCleanUpOfCutOffWritesNeverTakesOneUnderWay) {
  std::atomic<bool> done{false};
  // Counted across the writer threads and judged once after they have all been joined.
  std::atomic<int> failed{0};
  std::atomic<int> sweeps{0};
  std::thread sweeper([&] {
    while (!done) {
      // Held for one pass only: the lock is released at the end of each turn of the loop and taken
      // again in the next, so the sweeps do not keep the folder locked throughout.
      const tessaryn::platform::FolderLock lock(home());
      tessaryn::platform::removeStaleTemporaries(home() / MQTTPublisher::kCertificateFileName);
      ++sweeps;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      // Each writer fills its 64 KiB with its own index, and all of them write to the same path: 3
      // writers with 30 writes each make 90 replacements of one file.
      const std::vector<std::uint8_t> identity(64 * 1024, static_cast<std::uint8_t>(w));
      for (int i = 0; i < 30; ++i) {
        if (!MQTTPublisher::saveCertificate(identity, home())) ++failed;
      }
    });
  }
  // The order matters. The writers finish first, so the sweeper runs beside all of their writes;
  // then the flag is set, without which the sweeper's join would never return. The checks below
  // start only when no thread touches the folder any more.
  for (auto& writer : writers) writer.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(failed, 0) << "after " << sweeps << " clean-ups";
  // Which writer came last is left open, so the length is compared and not the bytes. A file cut
  // short would show here.
  EXPECT_EQ(readBytes(home() / "mqttCertificate.p12").size(), 64u * 1024);
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mqttCertificate")) << entry.path();
  }
}

TEST_F(CertificateFileTest, AFailedWriteKeepsTheEarlierFile) {
  ASSERT_TRUE(MQTTPublisher::saveCertificate(std::vector<std::uint8_t>{7}, home()));
  // The target is a folder this test never creates, so the write has nowhere to go.
  EXPECT_FALSE(MQTTPublisher::saveCertificate(std::vector<std::uint8_t>{8}, home() / "missing"));
  // Counted before the next call, so the single line belongs to the missing folder alone.
  EXPECT_THAT(log().linesWith("Error while storing certificate .p12"), testing::SizeIs(1));
  EXPECT_FALSE(MQTTPublisher::saveCertificate(std::vector<std::uint8_t>{8}, std::nullopt));
  // Neither failed call, the one with a missing folder or the one without any folder, may have
  // touched the stored byte 7.
  EXPECT_EQ(readBytes(home() / "mqttCertificate.p12"), std::vector<std::uint8_t>{7});
}

TEST(MQTTPayload, CompactJsonWithEveryCharacterOutsideAsciiEscaped) {
  // The keys come out sorted, not in the order given: "token" is listed last here but is written
  // before "x". 1.5f is exact in binary and keeps its short form.
  EXPECT_EQ(MQTTPublisher::createJsonString({{"time", 1700000000123}, {"x", 1.5f}, {"token", "t"}}),
            R"({"time":1700000000123,"token":"t","x":1.5})");
  // The two UTF-8 bytes of the "ü" become one escape for the character, not one per byte.
  EXPECT_EQ(MQTTPublisher::createJsonString({{"name", "Zürich"}}), R"({"name":"Z\u00fcrich"})");
  // The bytes 0xff and 0xfe never occur in UTF-8, so there is no text to write and the result is
  // empty.
  EXPECT_FALSE(MQTTPublisher::createJsonString({{"name", std::string("\xff\xfe")}}));
}

TEST(MQTTPublisher, TheClientGetsTheHostWithoutAnyTlsScheme) {
  const std::pair<const char*, const char*> table[] = {
      {"ssl://broker.example.com", "broker.example.com"},
      {"tls://broker.example.com", "broker.example.com"},
      {"mqtts://broker.example.com", "broker.example.com"},
      {"broker.example.com", "broker.example.com"},
      {"ssl://ssl://broker.example.com", "broker.example.com"},
      {"broker.ssl://example.com", "broker.example.com"},
  };
  // The last two rows show that a scheme is removed wherever it stands and however often: twice at
  // the front, or between "broker." and "example.com".
  for (const auto& [stored, host] : table) {
    // The host is read from the client as built; no connection is opened for this.
    EXPECT_EQ(MQTTPublisher::make({"id", stored, 8883})->mqtt().host(), host) << stored;
  }
}

}  // namespace
