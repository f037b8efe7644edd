// What a firmware update needs around it in tests: a resource folder of its own (set as
// TESSARYN_RESOURCES) holding the bootloader settings and generated firmware images, and a
// connected case with a board type that has images.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"
#include "tessaryn/firmware/bootloader_settings.h"
#include "tessaryn/firmware/program_location.h"
#include "tessaryn/link/bytes.h"

namespace test_support {

// The header the tests configure; any 4 bytes would do.
inline constexpr tessaryn::SecurityHeader kTestSecurityHeader{0x5A, 0xC3, 0x17, 0xE9};

// `size` bytes that differ from block to block and hold no run of 0xFF, so that a wrong
// address, a lost block or padding in the wrong place shows.
tessaryn::Bytes firmwareImage(std::size_t size, std::uint8_t seed = 1);

// Thread safety: set up and torn down on the test's thread, while no other thread reads the
// environment.
class FirmwareResources {
 public:
  // An empty resource folder with the bootloader settings (kTestSecurityHeader) and a
  // connected case of board type revision 2 running firmware "2.5.1".
  FirmwareResources();
  // Forgets the connected case and removes the folder.
  ~FirmwareResources();
  FirmwareResources(const FirmwareResources&) = delete;
  FirmwareResources& operator=(const FirmwareResources&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Writes the image meant for `location` (location1 or location2).
  void writeImage(tessaryn::ProgramLocation location, const tessaryn::Bytes& image) const;
  // The same image for both locations.
  void writeImages(const tessaryn::Bytes& image) const;
  // Replaces bootloader.json with `json`; none removes it.
  void writeSettings(const std::optional<std::string>& json) const;

  // A connected case with this main-board revision (0: board type unknown) and firmware text;
  // none: no case connected.
  static void connectCase(std::optional<int> boardRevision, const std::string& firmware = "2.5.1");

 private:
  TempHome home_;
  std::filesystem::path folder_;
  std::optional<ScopedEnvironment> environment_;
};

}  // namespace test_support
