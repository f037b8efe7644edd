/// @file
/// The case firmware images the framework carries among its resources, one per program
/// location: picks the image meant for a location, opens it and hands it out in slices for the
/// firmware updater to write and to verify.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/firmware/program_location.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// @{
/// The image files in the resource folder, by the location they are built for.
inline constexpr std::string_view kLocation1FirmwareImage = "FW_Ver_02_05_04_iOS_location1.bin";
inline constexpr std::string_view kLocation2FirmwareImage = "FW_Ver_02_05_04_iOS_location2.bin";
/// @}

/// Reads the firmware image meant for one program location, in slices, for the updater to
/// write and verify.
///
/// Holds its image open from construction until it is released; its one changing state is the
/// read position.
/// Thread safety: one caller at a time (the update sequence that made it); no callbacks.
class TESSARYN_EXPORT FirmwareReader {
 public:
  /// The version of the images the framework carries.
  static constexpr std::string_view LatestFirmwareVersionNumber = "02.05.04";

  /// Opens the image for `location`. Never fails: without a connected case, for a case whose
  /// board type is unknown, or when the image is missing or cannot be opened, the reader has no
  /// image (totalLength() 0, nothing to read).
  explicit FirmwareReader(ProgramLocation location);
  ~FirmwareReader();
  FirmwareReader(const FirmwareReader&) = delete;
  FirmwareReader& operator=(const FirmwareReader&) = delete;

  /// The image's resource name (the file name without ".bin") for `location`: the location-1
  /// image for `location1`, the location-2 image for any other. None without a connected case
  /// or when its board type is unknown.
  static std::optional<std::string> latestFirmware(ProgramLocation location);

  /// The extension of the images, "bin".
  const std::string& type() const { return type_; }
  /// Whether the image file could be opened.
  bool hasImage() const { return fileHandler_ != nullptr; }
  /// The image's size in bytes; 0 without an image.
  std::uint64_t totalLength() const { return totalLength_; }
  /// True while the read position is before the end of the image; false without one.
  bool hasNextBytes() const;
  /// Moves to `offset` and reads up to `size` bytes: fewer at the end of the image, none (an
  /// empty result) at or past it; the position is left after the bytes read. Nothing without
  /// an image, for a negative offset or size, or when the file cannot be read.
  std::optional<Bytes> readData(std::int64_t offset, std::int64_t size);
  /// Back to the start; does nothing without an image.
  void resetFileHandler();

 private:
  std::string type_ = "bin";
  std::unique_ptr<std::ifstream> fileHandler_;
  std::uint64_t totalLength_ = 0;
  std::uint64_t position_ = 0;
  /// Where the stream stands, when known.
  std::optional<std::uint64_t> streamAt_ = 0;
};

}  // namespace tessaryn
