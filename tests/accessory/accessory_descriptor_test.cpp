// Accessory descriptors and the accessory folder: what a descriptor must hold, that no
// endpoint can lead a session outside the folder, and that the folder is owner-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::platform::AccessoryEndpoint;
using tessaryn::platform::AccessoryErrorCode;
using test_support::ScopedEnvironment;
using test_support::TempHome;

// Checks the accessory descriptor parser and writer and the lookup of the accessory folder.
// Descriptor tests parse text against a folder, compare the fields or the error code, and send
// written descriptors back through the parser. Folder tests run the lookup under a temporary home,
// with or without the setting, and compare the path, mode or error text. Results are tested for
// success before their value or error is read. The mode helper uses lstat, so a symbolic link is
// measured itself and not its target.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AccessoryDescriptor, ReadsEveryFieldOfASocketDescriptor) {
  const auto parsed = tessaryn::platform::parseAccessoryDescriptor(R"({
      "connectionID": 7, "name": "Vintra Case", "manufacturer": "Vintra",
      "modelNumber": "VX-2", "serialNumber": "S-1", "firmwareRevision": "2.5.4",
      "hardwareRevision": "B", "protocolStrings": ["com.vintra.case", "com.other"],
      "socket": "case.sock"})",
                                                         "/folder");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& accessory = parsed.value();
  EXPECT_EQ(accessory.connectionID, 7u);
  EXPECT_EQ(accessory.name, "Vintra Case");
  EXPECT_EQ(accessory.manufacturer, "Vintra");
  EXPECT_EQ(accessory.modelNumber, "VX-2");
  EXPECT_EQ(accessory.serialNumber, "S-1");
  EXPECT_EQ(accessory.firmwareRevision, "2.5.4");
  EXPECT_EQ(accessory.hardwareRevision, "B");
  EXPECT_EQ(accessory.protocolStrings, (std::vector<std::string>{"com.vintra.case", "com.other"}));
  EXPECT_EQ(accessory.endpoint.kind, AccessoryEndpoint::Kind::socket);
  EXPECT_EQ(accessory.endpoint.path, fs::path("/folder/case.sock"));
}

// The quotes in the name force the writer to escape text, and the fields left unset must survive
// the trip too. The folder "/x" has no part in the result because the device path is absolute.
TEST(AccessoryDescriptor, WrittenDescriptorReadsBackTheSame) {
  tessaryn::platform::EAAccessory accessory;
  accessory.connectionID = 12;
  accessory.name = "Case \"quoted\"";
  accessory.protocolStrings = {"com.vintra.case"};
  accessory.endpoint = {AccessoryEndpoint::Kind::device, "/dev/ttyUSB0", "/dev/ttyUSB0"};
  const auto parsed =
      tessaryn::platform::parseAccessoryDescriptor(tessaryn::platform::accessoryDescriptorJSON(accessory), "/x");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value(), accessory);
}

// One descriptor that must be refused: `what` labels a failure, `code` is the expected reason.
struct Refusal {
  const char* what;
  const char* json;
  AccessoryErrorCode code;
};

class AccessoryDescriptorRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(AccessoryDescriptorRefusal, IsRefusedWithItsReason) {
  const auto parsed = tessaryn::platform::parseAccessoryDescriptor(GetParam().json, "/folder");
  ASSERT_FALSE(parsed) << GetParam().what;
  EXPECT_EQ(parsed.error().domain, tessaryn::platform::kAccessoryErrorDomain);
  EXPECT_EQ(parsed.error().code, static_cast<int>(GetParam().code)) << parsed.error();
}

// For text that is no descriptor: bad JSON, missing or mistyped fields, or a number of endpoints
// other than one.
constexpr auto kInvalid = AccessoryErrorCode::invalidDescriptor;
// For a well-formed descriptor whose single endpoint points where it may not: a socket must be a
// plain name inside the folder, a device path absolute.
constexpr auto kUnsafe = AccessoryErrorCode::unsafeEndpoint;

// Rows are built around a single fault, so that the code can be traced to it. An empty protocol
// list is not one: the unsafe rows have it and are still not reported as invalid. In "two
// endpoints" the device path is absolute, leaving the count as the only error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessoryDescriptorRefusal,
    ::testing::Values(
        Refusal{"not JSON", "{connectionID", kInvalid}, Refusal{"a list", "[1]", kInvalid},
        Refusal{"no connectionID", R"({"protocolStrings": [], "socket": "a"})", kInvalid},
        Refusal{"negative connectionID",
                R"({"connectionID": -1, "protocolStrings": [], "socket": "a"})", kInvalid},
        Refusal{"fractional connectionID",
                R"({"connectionID": 1.5, "protocolStrings": [], "socket": "a"})", kInvalid},
        Refusal{"no protocol list", R"({"connectionID": 1, "socket": "a"})", kInvalid},
        Refusal{"a protocol that is no text",
                R"({"connectionID": 1, "protocolStrings": [3], "socket": "a"})", kInvalid},
        Refusal{"a name that is no text",
                R"({"connectionID": 1, "name": 5, "protocolStrings": [], "socket": "a"})",
                kInvalid},
        Refusal{"no endpoint", R"({"connectionID": 1, "protocolStrings": []})", kInvalid},
        Refusal{"two endpoints",
                R"({"connectionID": 1, "protocolStrings": [], "socket": "a", "device": "/d"})",
                kInvalid},
        Refusal{"a socket leaving the folder",
                R"({"connectionID": 1, "protocolStrings": [], "socket": "../x"})", kUnsafe},
        Refusal{"an absolute socket path",
                R"({"connectionID": 1, "protocolStrings": [], "socket": "/tmp/x.sock"})", kUnsafe},
        Refusal{"a socket in a subfolder",
                R"({"connectionID": 1, "protocolStrings": [], "socket": "sub/x.sock"})", kUnsafe},
        Refusal{"the folder itself",
                R"({"connectionID": 1, "protocolStrings": [], "socket": ".."})", kUnsafe},
        Refusal{"a relative device path",
                R"({"connectionID": 1, "protocolStrings": [], "device": "ttyUSB0"})", kUnsafe}));

TEST(AccessoryDirectory, DefaultsToAnOwnerOnlyFolderUnderTheHome) {
  TempHome home;
  // Without this, a value set in the environment running the tests would redirect the lookup.
  ScopedEnvironment noOverride("TESSARYN_ACCESSORY_DIR", std::nullopt);
  const auto folder = tessaryn::platform::accessoryDirectory();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder.value(), home.path() / "Accessories");
  EXPECT_EQ(modeOf(folder.value()), 0700u);
}

TEST(AccessoryDirectory, FollowsTheSetting) {
  TempHome home;
  // Nothing creates this folder beforehand, so the mode check below also shows that the lookup
  // makes it, closed to others.
  ScopedEnvironment setting("TESSARYN_ACCESSORY_DIR", (home.path() / "elsewhere").string());
  const auto folder = tessaryn::platform::accessoryDirectory();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder.value(), home.path() / "elsewhere");
  EXPECT_EQ(modeOf(folder.value()), 0700u);
}

// Something in the folder's place is refused and left as it is; the error says what it is and
// which setting named it.
TEST(AccessoryDirectory, SaysWhatIsWrongWithTheFolderAndWhichSettingNamedIt) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool bySetting;  // else the default place under the home
    const char* says;
  } cases[] = {
      {"a link to a folder",
       [](const fs::path& place) {
         // An empty result means success. The target is itself owner-only, so the refusal can only
         // come from the link.
         ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(place.parent_path() / "real"));
         fs::create_directory_symlink(place.parent_path() / "real", place);
       },
       true, "(TESSARYN_ACCESSORY_DIR) is a symbolic link; it must be a folder itself"},
      {"a file", [](const fs::path& place) { std::ofstream(place) << "x"; }, true,
       "(TESSARYN_ACCESSORY_DIR) is a file, not a folder."},
      {"a folder open to others",
       [](const fs::path& place) {
         // create_directory applies the umask, so chmod sets the exact mode that the expected text
         // quotes.
         fs::create_directory(place);
         ::chmod(place.c_str(), 0755);
       },
       true, "(TESSARYN_ACCESSORY_DIR) is open to others (mode 0755); it must be closed to everyone but this user"},
      {"a link in the default place",
       [](const fs::path& place) {
         ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(place.parent_path() / "real"));
         fs::create_directory_symlink(place.parent_path() / "real", place);
       },
       false, "(under TESSARYN_HOME) is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, since three of them use the same name "elsewhere".
    TempHome home;
    const auto place = home.path() / (c.bySetting ? "elsewhere" : "Accessories");
    c.make(place);
    struct stat before {};
    ASSERT_EQ(::lstat(place.c_str(), &before), 0);
    // The override must last until the end of the iteration, so it is declared outside the
    // branches and filled inside them.
    std::optional<ScopedEnvironment> setting;
    if (c.bySetting) {
      setting.emplace("TESSARYN_ACCESSORY_DIR", place.string());
    } else {
      setting.emplace("TESSARYN_ACCESSORY_DIR", std::nullopt);
    }
    const auto folder = tessaryn::platform::accessoryDirectory();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, static_cast<int>(AccessoryErrorCode::folderNotOwnerOnly));
    // For the file case this looks for the folder's path followed by "(TESSARYN_ACCESSORY_DIR) is
    // a file, not a folder."; find() leaves room for further text around it.
    EXPECT_NE(folder.error().localizedDescription.find("The accessory folder " + place.string() + " " + c.says),
              std::string::npos)
        << folder.error().localizedDescription;
    struct stat after {};
    ASSERT_EQ(::lstat(place.c_str(), &after), 0);
    // st_mode holds the file type as well as the permissions, so this would also notice a link
    // replaced by a folder or a mode tightened to 0700.
    EXPECT_EQ(after.st_mode, before.st_mode) << "a refused folder is left as it is";
  }
}

TEST(AccessoryDescriptor, IsWrittenAtomicallyAndOwnerOnly) {
  TempHome home;
  tessaryn::platform::EAAccessory accessory;
  accessory.connectionID = 3;
  accessory.protocolStrings = {"p"};
  // The parser joins the socket's name to the folder it is given, so this path must be the home
  // plus "c.sock" for the comparison at the end.
  accessory.endpoint = {AccessoryEndpoint::Kind::socket, "c.sock", home.path() / "c.sock"};
  ASSERT_FALSE(tessaryn::platform::writeAccessoryDescriptor(home.path(), "case", accessory));
  EXPECT_EQ(modeOf(home.path() / "case.json"), 0600u);
  EXPECT_TRUE(tessaryn::platform::writeAccessoryDescriptor(home.path(), "../case", accessory))
      << "a stem that leaves the folder is refused";
  std::error_code error;
  // Read after the refused write, so the comparison also shows that the first file is unharmed.
  const auto text = tessaryn::platform::readFile(home.path() / "case.json", error);
  ASSERT_TRUE(text);
  const auto parsed = tessaryn::platform::parseAccessoryDescriptor(*text, home.path());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value(), accessory);
}

}  // namespace
