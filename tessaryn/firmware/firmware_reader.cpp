// Choosing and reading a firmware image. The read position is kept beside the file handle so
// that hasNextBytes() need not touch the stream.
#include "tessaryn/firmware/firmware_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tessaryn/platform/resources.h"
#include "tessaryn/model/case_enums.h"
#include "tessaryn/model/connected_vevez_irod.h"

namespace tessaryn {
namespace {

constexpr std::string_view kImageExtension = ".bin";

}  // namespace

std::optional<std::string> FirmwareReader::latestFirmware(ProgramLocation location) {
  const auto connected = connectedVevezIrod();
  if (!connected || connected->boardType() == BoardType::unknown) return std::nullopt;
  std::string name(location == ProgramLocation::location1 ? kLocation1FirmwareImage
                                                          : kLocation2FirmwareImage);
  for (auto at = name.find(kImageExtension); at != std::string::npos;
       at = name.find(kImageExtension, at)) {
    name.erase(at, kImageExtension.size());
  }
  return name;
}

FirmwareReader::FirmwareReader(ProgramLocation location) {
  const auto name = latestFirmware(location);
  if (!name) return;
  const auto path = tessaryn::platform::pathForResource(*name, type_);
  if (!path) return;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*path, error)) return;
  auto file = std::make_unique<std::ifstream>(*path, std::ios::binary);
  if (!*file) return;
  file->seekg(0, std::ios::end);
  const auto end = file->tellg();
  file->seekg(0, std::ios::beg);
  if (end < 0 || !*file) return;
  totalLength_ = static_cast<std::uint64_t>(end);
  fileHandler_ = std::move(file);
}

// Out of line, where std::ifstream is complete: the header keeps <fstream> out of hosts.
FirmwareReader::~FirmwareReader() = default;

bool FirmwareReader::hasNextBytes() const {
  return fileHandler_ && position_ < totalLength_;
}

std::optional<Bytes> FirmwareReader::readData(std::int64_t offset, std::int64_t size) {
  if (!fileHandler_ || offset < 0 || size < 0) return std::nullopt;
  const auto start = static_cast<std::uint64_t>(offset);
  position_ = start;
  if (start >= totalLength_) return Bytes{};
  const auto count = std::min(static_cast<std::uint64_t>(size), totalLength_ - start);
  Bytes bytes(count);
  fileHandler_->clear();
  // The updater reads the image front to back in small blocks: a seek to where the stream
  // already is would still throw its buffer away and cost two system calls per block.
  if (streamAt_ != start) {
    fileHandler_->seekg(static_cast<std::streamoff>(start), std::ios::beg);
  }
  fileHandler_->read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  const auto got = fileHandler_->gcount();
  if (got <= 0 && count > 0) {
    streamAt_.reset();
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(got));
  position_ = start + bytes.size();
  // A short read leaves the stream failed at an end the file should not have.
  if (got == static_cast<std::streamsize>(count)) {
    streamAt_ = position_;
  } else {
    streamAt_.reset();
  }
  return bytes;
}

void FirmwareReader::resetFileHandler() {
  if (!fileHandler_) return;
  position_ = 0;
  fileHandler_->clear();
  fileHandler_->seekg(0, std::ios::beg);
  streamAt_ = 0;
}

}  // namespace tessaryn
