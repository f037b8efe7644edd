// KeychainService: the byte encodings of texts and Booleans, add-or-update writes, deletes that
// accept a missing item, and the error each failure is reported as.
#include "tessaryn/webservice/keychain_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace {

using tessaryn::KeychainService;
using Error = KeychainService::KeychainError;

// The group serves twice: as the access group of every query and as the stem of the file that the
// failure test cuts short, Keychains/groups/<group>.keychain under the temporary home.
constexpr const char* kServiceGroup = "group.com.example.cases";

// The service under test and the raw helpers work on one shared Keychain, so bytes put in by one
// side are seen by the other. That lets a test check the stored form without going through the
// service's own decoding.
class KeychainServiceTest : public ::testing::Test {
 protected:
  // Account and group must equal those given to service_ below; with either one different, the
  // helpers would look for another item than the service's.
  tessaryn::platform::KeychainQuery query(std::string key) const {
    return tessaryn::platform::KeychainQuery{std::move(key), "Tessaryn", kServiceGroup};
  }
  // Puts raw bytes under `key`, as another writer of the access group might.
  void storeRaw(const std::string& key, std::vector<std::uint8_t> data) {
    // An ASSERT ends only this helper, and only because it returns void; the calling test goes on
    // after a failure here.
    ASSERT_EQ(keychain_->add(query(key), data), tessaryn::platform::errSecSuccess);
  }
  std::vector<std::uint8_t> raw(const std::string& key) {
    tessaryn::platform::KeychainItem item;
    EXPECT_EQ(keychain_->copyMatching(query(key), item), tessaryn::platform::errSecSuccess);
    return item.data;
  }

  // The order of these members matters: the keychain's paths come from home_, and the service
  // takes keychain_, so each must be built after the one it uses.
  test_support::TempHome home_;
  std::shared_ptr<tessaryn::platform::Keychain> keychain_ = std::make_shared<tessaryn::platform::Keychain>(
      home_.path() / "Keychains", home_.path() / "KeychainKey" / "installation.key");
  KeychainService service_{"Tessaryn", kServiceGroup, keychain_};
};

TEST_F(KeychainServiceTest, TextsAreStoredAsTheirUtf8BytesAndRead) {
  // Writes and deletes return an optional error, so nullopt means success; reads return a result
  // that is asked with ok() first.
  ASSERT_EQ(service_.setValue("Grüße 1883", "text"), std::nullopt);
  // Ten characters become twelve bytes, since ü is C3 BC and ß is C3 9F. The exact comparison also
  // rules out a terminating zero or a length prefix.
  EXPECT_EQ(raw("text"), (std::vector<std::uint8_t>{'G', 'r', 0xc3, 0xbc, 0xc3, 0x9f, 'e', ' ', '1',
                                                    '8', '8', '3'}));
  auto value = service_.getValue("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "Grüße 1883");
}

TEST_F(KeychainServiceTest, BooleansAreOneByte) {
  ASSERT_EQ(service_.setBool(true, "on"), std::nullopt);
  ASSERT_EQ(service_.setBool(false, "off"), std::nullopt);
  EXPECT_EQ(raw("on"), std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(raw("off"), std::vector<std::uint8_t>{0x00});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    std::optional<bool> read;
  };
  // Only the first byte decides: FF reads as true, and 00 01 reads as false in spite of its second
  // byte. With no byte at all there is nothing to decide by, which is an error and not false.
  const Case cases[] = {
      {"one", {0x01}, true},
      {"zero", {0x00}, false},
      {"two", {0x02}, true},
      {"high", {0xff}, true},
      {"first byte", {0x00, 0x01}, false},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeRaw(c.name, c.stored);
    auto value = service_.getBool(c.name);
    if (c.read) {
      ASSERT_TRUE(value.ok());
      EXPECT_EQ(value.value(), *c.read);
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error(), Error::unexpectedItemData());
    }
  }
}

TEST_F(KeychainServiceTest, TextThatIsNotUtf8IsRefusedBothWays) {
  // FC is ü in Latin-1 but can begin no UTF-8 sequence, so the bytes exist and still cannot be
  // returned as text.
  storeRaw("latin1", {'G', 0xfc, 'e'});
  auto read = service_.getValue("latin1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), Error::unexpectedItemData());

  // FF and FE occur nowhere in UTF-8. The text is refused before it is stored, so the key must
  // still be missing afterwards.
  EXPECT_EQ(service_.setValue("\xff\xfe", "new"), Error::unexpectedItemData());
  tessaryn::platform::KeychainItem item;
  EXPECT_EQ(keychain_->copyMatching(query("new"), item), tessaryn::platform::errSecItemNotFound);
}

TEST_F(KeychainServiceTest, WritingTwiceLeavesOneItemWithTheSecondValue) {
  ASSERT_EQ(service_.setValue("first", "key"), std::nullopt);
  ASSERT_EQ(service_.setValue("second", "key"), std::nullopt);
  EXPECT_EQ(service_.getValue("key").value(), "second");
  // One delete removes it: there was no second item behind it.
  ASSERT_EQ(service_.deleteValue("key"), std::nullopt);
  EXPECT_EQ(service_.getValue("key").error(), Error::noItemFound());
}

// An item whose bytes are not text (a Boolean read as true from 0xFF) can still be
// overwritten: whether it exists is asked with a plain read.
TEST_F(KeychainServiceTest, AnItemThatIsNotTextCanBeOverwritten) {
  storeRaw("flag", {0xff});
  ASSERT_EQ(service_.setBool(false, "flag"), std::nullopt);
  EXPECT_EQ(raw("flag"), std::vector<std::uint8_t>{0x00});
}

TEST_F(KeychainServiceTest, DeletingAMissingItemCompletes) {
  EXPECT_EQ(service_.deleteValue("never written"), std::nullopt);
}

TEST_F(KeychainServiceTest, KeychainFailuresAreUnhandledErrorsWithTheirStatus) {
  ASSERT_EQ(service_.setValue("kept", "key"), std::nullopt);
  auto file = home_.path() / "Keychains" / "groups" / (std::string(kServiceGroup) + ".keychain");
  // Ten bytes are too few to be decoded, so every operation below reports errSecDecode instead of
  // taking the group for empty.
  std::filesystem::resize_file(file, 10);

  EXPECT_EQ(service_.getValue("key").error(), Error::unhandledError(tessaryn::platform::errSecDecode));
  EXPECT_EQ(service_.getBool("key").error(), Error::unhandledError(tessaryn::platform::errSecDecode));
  // The write stops at its existence check: nothing is written over the damaged file.
  EXPECT_EQ(service_.setValue("new", "key"), Error::unhandledError(tessaryn::platform::errSecDecode));
  EXPECT_EQ(service_.deleteValue("key"), Error::unhandledError(tessaryn::platform::errSecDecode));
  // The size is checked last, so it covers the failed write and the failed delete alike.
  EXPECT_EQ(std::filesystem::file_size(file), 10u);
}

TEST_F(KeychainServiceTest, ItemsCarryTheServicesAccountAndGroup) {
  ASSERT_EQ(service_.setValue("v", "key"), std::nullopt);
  // All three services share one Keychain and ask for the same key, so a miss can come only from
  // the differing account or the absent group.
  KeychainService otherAccount("Other", kServiceGroup, keychain_);
  KeychainService noGroup("Tessaryn", std::nullopt, keychain_);
  EXPECT_EQ(otherAccount.getValue("key").error(), Error::noItemFound());
  EXPECT_EQ(noGroup.getValue("key").error(), Error::noItemFound());
}

TEST(KeychainError, DescriptionsNameTheCase) {
  EXPECT_EQ(Error::noItemFound().description(), "noItemFound");
  EXPECT_EQ(Error::unexpectedItemData().description(), "unexpectedItemData");
  EXPECT_EQ(Error::unhandledError(-25291).description(), "unhandledError(status: -25291)");
}

}  // namespace
