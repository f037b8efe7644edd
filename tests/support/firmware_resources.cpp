// The firmware test resources of firmware_resources.h.
#include "support/firmware_resources.h"

#include <cctype>
#include <fstream>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/link/byte_conversions.h"

namespace test_support {
namespace {

// Sets up on disk and in the process what code under test looks up for a firmware update. The
// constructor makes the folder, names it in the environment, writes the settings and connects a
// case; later calls replace single files or the case. The connected-case source is global to the
// process, so the destructor clears it.
void writeFile(const std::filesystem::path& path, const tessaryn::Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

tessaryn::Bytes firmwareImage(std::size_t size, std::uint8_t seed) {
  tessaryn::Bytes image(size);
  // With seed 1, byte 0 is 1, byte 31 is 32 and byte 32 is 1 + 7 + 0 = 8. Blocks repeat only after
  // 255 of them, 8160 bytes.
  for (std::size_t i = 0; i < size; ++i) {
    // Block number in the high bits, position in the block in the low ones; never 0xFF.
    image[i] = static_cast<std::uint8_t>((seed + (i / 32) * 7 + (i % 32)) % 0xFF);
  }
  return image;
}

FirmwareResources::FirmwareResources() : folder_(home_.path() / "resources") {
  std::filesystem::create_directories(folder_);
  environment_.emplace("TESSARYN_RESOURCES", folder_.string());
  const auto printed = tessaryn::hexString(kTestSecurityHeader);
  std::string digits;
  // Keeps the hex digits alone, whatever separators hexString prints. The cast matters because
  // isxdigit is undefined for negative char values.
  for (char c : printed) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  writeSettings("{\"securityHeader\": \"" + digits + "\"}");
  connectCase(2);
}

FirmwareResources::~FirmwareResources() {
  tessaryn::setConnectedVevezIrodSource({});
  environment_.reset();
}

void FirmwareResources::writeImage(tessaryn::ProgramLocation location,
                                   const tessaryn::Bytes& image) const {
  // Any location other than location1 gets the second file name.
  const auto name = location == tessaryn::ProgramLocation::location1
                        ? tessaryn::kLocation1FirmwareImage
                        : tessaryn::kLocation2FirmwareImage;
  writeFile(folder_ / std::string(name), image);
}

void FirmwareResources::writeImages(const tessaryn::Bytes& image) const {
  writeImage(tessaryn::ProgramLocation::location1, image);
  writeImage(tessaryn::ProgramLocation::location2, image);
}

void FirmwareResources::writeSettings(const std::optional<std::string>& json) const {
  const auto path = folder_ / "bootloader.json";
  if (!json) {
    // Removing a file that is already absent is no error.
    std::filesystem::remove(path);
    return;
  }
  writeFile(path, tessaryn::Bytes(json->begin(), json->end()));
}

void FirmwareResources::connectCase(std::optional<int> boardRevision, const std::string& firmware) {
  if (!boardRevision) {
    tessaryn::setConnectedVevezIrodSource({});
    return;
  }
  auto details =
      std::make_shared<tessaryn::VevezIrodDetails>("87", firmware, "VX25CASE", "Vintra, iOS, BCS",
                                                   true, false, "MB25CASE", 4660, *boardRevision);
  // The lambda shares ownership, so every call returns the same details object until the source is
  // replaced.
  tessaryn::setConnectedVevezIrodSource([details] { return details; });
}

}  // namespace test_support
