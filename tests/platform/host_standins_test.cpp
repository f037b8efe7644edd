// The small host stand-ins: screen brightness, sounds and the audio session, the main bundle's
// identifier, the resource folder lookup, the phone's battery-level announcements and its
// identifier for vendor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tessaryn/platform/audio.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/detail/embedded_resources.h"
#include "tessaryn/platform/detail/resource_places.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/resources.h"
#include "tessaryn/platform/screen.h"
#include "tessaryn/platform/user_defaults.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A level change is announced only while monitoring is on and only when the level changed.
TEST(Device, BatteryLevelChangesAreAnnouncedWhileMonitoringIsOn) {
  auto& device = tessaryn::platform::Device::current();
  device.reset();
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  std::vector<float> heard;
  const auto token = center.addObserver(
      tessaryn::platform::DeviceBatteryLevelDidChangeNotification,
      [&](const tessaryn::platform::Notification&) { heard.push_back(device.batteryLevel()); });
  device.setBatteryLevel(0.3F);  // monitoring off: not announced
  device.setBatteryMonitoringEnabled(true);
  device.setBatteryLevel(0.5F);
  device.setBatteryLevel(0.5F);  // unchanged
  device.setBatteryLevel(1.5F);  // clamped to full
  device.setBatteryLevel(std::nullopt);  // unknown again
  center.removeObserver(token);
  device.reset();
  EXPECT_EQ(heard, (std::vector<float>{0.5F, 1.0F, -1.0F}));
}

// The phone's identifier: made once and kept owner-only in the app group's defaults, so a new
// launch (a reset) with the same home reads the same one back; a value there that is no UUID is
// replaced; the host's own wins, in upper case, and is not stored.
TEST(Device, IdentifierForVendorIsMadeOnceKeptInTheAppGroupAndTheHostsOwnWins) {
  test_support::TempHome home;
  auto& device = tessaryn::platform::Device::current();
  device.reset();
  const std::string group = "group.com.example.vendor";
  device.setVendorGroupSource([group] { return std::optional<std::string>(group); });
  const auto made = device.identifierForVendor();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 36u);
  EXPECT_EQ(*made, upperCase(*made));

  const auto defaults = tessaryn::platform::UserDefaults::suite(group);
  ASSERT_TRUE(defaults && defaults->file());
  EXPECT_EQ(defaults->getString(tessaryn::platform::Device::kIdentifierForVendorKey), made);
  const auto mode = std::filesystem::status(*defaults->file()).permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  device.reset();  // the next launch
  device.setVendorGroupSource([group] { return std::optional<std::string>(group); });
  EXPECT_EQ(device.identifierForVendor(), made);

  device.setIdentifierForVendor("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  EXPECT_EQ(device.identifierForVendor(), "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
  EXPECT_EQ(defaults->getString(tessaryn::platform::Device::kIdentifierForVendorKey), made);
  device.setIdentifierForVendor(std::nullopt);
  EXPECT_EQ(device.identifierForVendor(), made);

  defaults->set(tessaryn::platform::Device::kIdentifierForVendorKey, "not an identifier");
  device.reset();
  device.setVendorGroupSource([group] { return std::optional<std::string>(group); });
  const auto replaced = device.identifierForVendor();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, made);
  EXPECT_EQ(replaced->size(), 36u);
  EXPECT_EQ(defaults->getString(tessaryn::platform::Device::kIdentifierForVendorKey), replaced);
  device.reset();
  device.setVendorGroupSource(nullptr);
}

TEST(Screen, BrightnessIsClampedAndEveryLevelIsRecorded) {
  auto& screen = tessaryn::platform::Screen::main();
  screen.reset(0.51);
  EXPECT_DOUBLE_EQ(screen.brightness(), 0.51);
  for (double level : {0.3, -1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
    screen.setBrightness(level);
  }
  EXPECT_EQ(screen.brightnessRequests(), (std::vector<double>{0.3, 0.0, 1.0}));
  EXPECT_DOUBLE_EQ(screen.brightness(), 1.0);
  screen.reset();
  EXPECT_DOUBLE_EQ(screen.brightness(), tessaryn::platform::Screen::kInitialBrightness);
  EXPECT_TRUE(screen.brightnessRequests().empty());
}

TEST(AudioSession, AFailingActivationChangesNothingButIsRecorded) {
  auto& session = tessaryn::platform::AudioSession::shared();
  session.reset();
  EXPECT_EQ(session.setActive(true), std::nullopt);
  EXPECT_TRUE(session.isActive());

  tessaryn::platform::NSError refused{"test", 1, "refused"};
  session.failActivation(refused);
  EXPECT_EQ(session.setActive(false), refused);
  EXPECT_TRUE(session.isActive());
  EXPECT_EQ(session.activationRequests(), (std::vector<bool>{true, false}));

  session.setOutputVolume(-0.5f);
  EXPECT_EQ(session.outputVolume(), 0.0f);
  session.setOutputVolume(std::nanf(""));
  EXPECT_EQ(session.outputVolume(), 0.0f);
  session.reset();
  EXPECT_FALSE(session.isActive());
  EXPECT_EQ(session.outputVolume(), tessaryn::platform::AudioSession::kInitialOutputVolume);
}

TEST(SystemSounds, RecordsEverySoundInOrder) {
  auto& sounds = tessaryn::platform::SystemSounds::shared();
  sounds.reset();
  sounds.play(1052);
  sounds.play(tessaryn::platform::kSystemSoundIDVibrate);
  sounds.play(1052);
  EXPECT_EQ(sounds.played(), (std::vector<tessaryn::platform::SystemSoundID>{1052, 4095, 1052}));
}

TEST(Bundle, IdentifierComesFromTheHostThenTheEnvironmentThenTheProgram) {
  auto& bundle = tessaryn::platform::Bundle::main();
  bundle.reset();
  {
    test_support::ScopedEnvironment unset("TESSARYN_BUNDLE_IDENTIFIER", std::nullopt);
    EXPECT_EQ(bundle.bundleIdentifier(), std::string(program_invocation_short_name));
  }
  test_support::ScopedEnvironment fromEnvironment("TESSARYN_BUNDLE_IDENTIFIER", "com.example.env");
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.env");

  EXPECT_TRUE(bundle.setBundleIdentifier("com.example.host"));
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.host");
  // Identifiers are compared as whole words with what other apps write: no blanks or line
  // ends, nothing empty.
  const std::string tooLong(256, 'a');
  for (std::string_view unusable :
       {std::string_view(""), std::string_view("two words"), std::string_view("line\n"),
        std::string_view("nul\0", 4), std::string_view(tooLong)}) {
    EXPECT_FALSE(bundle.setBundleIdentifier(unusable)) << unusable;
  }
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.host");

  bundle.setInfoValue(tessaryn::platform::kBundleShortVersionStringKey, "2.1");
  EXPECT_EQ(bundle.infoValue(tessaryn::platform::kBundleShortVersionStringKey), "2.1");
  EXPECT_EQ(bundle.infoValue(tessaryn::platform::kBundleVersionKey), std::nullopt);
  bundle.setInfoValue(tessaryn::platform::kBundleShortVersionStringKey, "");
  EXPECT_EQ(bundle.infoValue(tessaryn::platform::kBundleShortVersionStringKey), std::nullopt);
  bundle.reset();
}

TEST(Resources, FoundInTheChosenFolderWithoutLeavingIt) {
  test_support::TempHome home;
  fs::path folder = home.path() / "resources";
  fs::create_directories(folder / "Firmware");
  std::ofstream(folder / "Firmware" / "case.bin") << "image";
  std::ofstream(home.path() / "outside.plist") << "secret";
  test_support::ScopedEnvironment chosen("TESSARYN_RESOURCES", folder.string());

  EXPECT_EQ(tessaryn::platform::resourceDirectory(), folder);
  EXPECT_EQ(tessaryn::platform::pathForResource("Firmware/case", "bin"), folder / "Firmware" / "case.bin");
  EXPECT_EQ(tessaryn::platform::pathForResource("Firmware/case.bin"), folder / "Firmware" / "case.bin");
  EXPECT_EQ(tessaryn::platform::pathForResource("Firmware/missing.bin"), std::nullopt);

  for (std::string_view name : {"../outside.plist", "/etc/passwd", "Firmware/../../outside.plist",
                                "Firmware//case.bin", "./Firmware/case.bin", ""}) {
    EXPECT_FALSE(tessaryn::platform::isResourceName(name)) << name;
    EXPECT_EQ(tessaryn::platform::pathForResource(name), std::nullopt) << name;
  }
  EXPECT_EQ(tessaryn::platform::pathForResource("..", "/outside.plist"), std::nullopt);
}

TEST(Resources, WithoutTheEnvironmentTheBuildsFolderIsUsed) {
  test_support::ScopedEnvironment unset("TESSARYN_RESOURCES", std::nullopt);
  auto folder = tessaryn::platform::resourceDirectory();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
  EXPECT_TRUE(fs::exists(*folder / "TessarynSettings.plist")) << *folder;
}

// An installed library (or a host program installed beside it) finds the folder installed
// with it wherever the prefix went; only binaries of this build tree may fall back to the
// source tree's folder.
TEST(Resources, FolderIsFoundRelativeToTheLoadedBinary) {
  using tessaryn::platform::detail::resourceCandidates;
  const fs::path moved = "/opt/moved/prefix";
  const fs::path installed = moved / "share/tessaryn/resources";
  const auto fromLibrary = resourceCandidates(moved / "lib/libtessaryn_platform.so.0.1.0");
  ASSERT_FALSE(fromLibrary.empty());
  EXPECT_EQ(fromLibrary.front(), installed);
  const auto fromProgram = resourceCandidates(moved / "bin/host");
  EXPECT_NE(std::find(fromProgram.begin(), fromProgram.end(), installed), fromProgram.end());

  // This file is tests/platform/ of the source tree.
  const fs::path sourceTree =
      (fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources").lexically_normal();
  const auto outside = resourceCandidates("/home/someone/host/build/host");
  EXPECT_EQ(std::find(outside.begin(), outside.end(), sourceTree), outside.end());
  const auto inTree = resourceCandidates(tessaryn::platform::detail::loadedBinary());
  EXPECT_NE(std::find(inTree.begin(), inTree.end(), sourceTree), inTree.end());
}

// A setting that names no folder is an error line, once, naming it; the copy built into the
// library stands in, and gives no paths.
TEST(Resources, MissingFolderIsReportedByNameAndTheBuiltInCopyIsUsed) {
  test_support::TempHome home;
  const fs::path missing = home.path() / "no-resources-here";
  {
    // A folder first, so that the change of source is said whatever ran before.
    test_support::ScopedEnvironment chosen("TESSARYN_RESOURCES", home.path().string());
    EXPECT_EQ(tessaryn::platform::resourceDirectory(), home.path());
  }
  std::vector<std::string> lines;
  tessaryn::platform::setNSLogWriter([&](std::string_view line) { lines.emplace_back(line); });
  {
    test_support::ScopedEnvironment chosen("TESSARYN_RESOURCES", missing.string());
    EXPECT_EQ(tessaryn::platform::resourceDirectory(), std::nullopt);
    EXPECT_EQ(tessaryn::platform::pathForResource("TessarynSettings", "plist"), std::nullopt);
    EXPECT_EQ(tessaryn::platform::pathForResource("Images/up", "png"), std::nullopt);
    EXPECT_TRUE(tessaryn::platform::resourceData("TessarynSettings", "plist").has_value());
    EXPECT_TRUE(tessaryn::platform::resourceData("Images/up.png").has_value());
    EXPECT_EQ(tessaryn::platform::resourceData("Images/nothing", "png"), std::nullopt);
    EXPECT_EQ(tessaryn::platform::resourceData("../resources/TessarynSettings.plist"), std::nullopt);
  }
  tessaryn::platform::setNSLogWriter({});
  std::vector<std::string> errors;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors),
               [](const std::string& line) { return line.find("Error") != std::string::npos; });
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(errors[0].find(missing.string()), std::string::npos) << errors[0];
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Resources: the copy built into the library"), 1)
      << ::testing::PrintToString(lines);
}

// The built-in copy is the shipped folder, file for file and byte for byte (its documentation
// aside), so a host without the folder runs on the same values.
TEST(Resources, BuiltInCopyHoldsEveryShippedFile) {
  test_support::ScopedEnvironment unset("TESSARYN_RESOURCES", std::nullopt);
  const auto folder = tessaryn::platform::resourceDirectory();
  ASSERT_TRUE(folder.has_value());
  std::vector<std::string> shipped;
  for (const auto& entry : fs::recursive_directory_iterator(*folder)) {
    if (!entry.is_regular_file()) continue;
    const auto name = entry.path().lexically_relative(*folder).generic_string();
    if (name != "README.md") shipped.push_back(name);
  }
  std::sort(shipped.begin(), shipped.end());
  std::vector<std::string> embedded;
  for (const auto& resource : tessaryn::platform::detail::embeddedResources()) {
    embedded.emplace_back(resource.name);
    std::ifstream in(*folder / resource.name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, resource.bytes) << resource.name;
    // Read from the folder in use, the same bytes.
    EXPECT_EQ(tessaryn::platform::resourceData(resource.name), bytes) << resource.name;
  }
  EXPECT_EQ(embedded, shipped);
}

}  // namespace
