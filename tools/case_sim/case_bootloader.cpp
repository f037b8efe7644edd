// The bootloader's commands over two flash arrays. Addresses are checked against the ranges of
// the two firmware locations and the block grid; nothing is ever written outside them.
#include "tools/case_sim/case_bootloader.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/platform/resources.h"

namespace case_sim {
namespace {

using tessaryn::ErrorCode;
using tessaryn::OPCode;
using tessaryn::ProgramLocation;

// Set, erase and write requests start with this header; a read request carries only the address.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kAddressSize = 4;

BootloaderReply failure(ErrorCode status) {
  return {status, {}};
}

// Least significant byte first: 00 10 00 08 gives 0x08001000. Each byte is widened to unsigned
// before the shift, since a promoted int could overflow into its sign bit at 24. The caller must
// supply four bytes.
std::uint32_t addressAt(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// A block of a firmware location.
struct Block {
  ProgramLocation location;
  std::size_t index;
  std::size_t offset;
};

// Maps an address to a block only if it is the exact start of a whole block inside one location.
// The end index is inclusive, and the index counts from the start of that location, so both
// locations have a block 0.
std::optional<Block> blockAt(std::uint32_t address) {
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    const auto range = *tessaryn::programLocationAddress(location);
    if (address < range.startIndex || address > range.endIndex) continue;
    const std::size_t offset = address - range.startIndex;
    // The second test refuses a tail shorter than a block, which keeps reads and writes of a full
    // block inside the flash array.
    if (offset % kBootloaderBlockSize != 0 || offset + kBootloaderBlockSize > range.size()) {
      return std::nullopt;
    }
    return Block{location, offset / kBootloaderBlockSize, offset};
  }
  return std::nullopt;
}

// Loads the expected header on first use and keeps it in the state. If loading fails nothing is
// cached, so the command is refused and the next one tries again. Callers check the payload length
// first, as the comparison reads from its start without a bound.
bool headerMatches(BootloaderState& state, std::span<const std::uint8_t> payload) {
  if (!state.securityHeader) {
    auto loaded = tessaryn::loadBootloaderSettings();
    if (!loaded.settings) return false;
    state.securityHeader = loaded.settings->securityHeader;
  }
  return std::equal(state.securityHeader->begin(), state.securityHeader->end(), payload.begin());
}

// Refuses a location without an address range, because flash() dereferences that range unchecked.
std::optional<ProgramLocation> firmwareLocation(std::uint8_t byte) {
  const auto location = tessaryn::programLocation(byte);
  if (!tessaryn::programLocationAddress(location)) return std::nullopt;
  return location;
}

}  // namespace

Bytes& BootloaderState::flash(ProgramLocation location) {
  Bytes& memory = location == ProgramLocation::location1 ? location1 : location2;
  // The array is filled on first use only; afterwards it is not empty, so erased or written
  // contents survive later calls. Any location other than location1 lands in the second array, so
  // callers filter beforehand.
  if (memory.empty()) {
    memory.assign(tessaryn::programLocationAddress(location)->size(), kOldFirmwareByte);
  }
  return memory;
}

// Erasing sets this flag and writing leaves it set, so it says that the original contents are
// gone, not that the flash is blank.
bool& BootloaderState::erased(ProgramLocation location) {
  return location == ProgramLocation::location1 ? location1Erased : location2Erased;
}

namespace {

// The image the framework carries for `location`, as the phone's firmware reader finds it in
// the resource folder; none when there is no such file.
std::optional<Bytes> bundledImage(ProgramLocation location) {
  std::string name(location == ProgramLocation::location1 ? tessaryn::kLocation1FirmwareImage
                                                          : tessaryn::kLocation2FirmwareImage);
  constexpr std::string_view kExtension = ".bin";
  // The extension is passed to the lookup separately, so it must come off the name first.
  if (name.ends_with(kExtension)) name.resize(name.size() - kExtension.size());
  const auto path = tessaryn::platform::pathForResource(name, "bin");
  if (!path) return std::nullopt;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// Decides what a location could start. Flash that was not erased still holds its own firmware;
// after an erase the contents must match the expected image, so a partly written update gives
// none.
StartableImage startableImage(BootloaderState& state, ProgramLocation location) {
  if (!tessaryn::programLocationAddress(location)) return StartableImage::none;
  if (!state.erased(location)) return StartableImage::ownFirmware;
  // An image set in the state takes precedence over the one in the resource folder.
  const auto& built =
      location == ProgramLocation::location1 ? state.builtImage1 : state.builtImage2;
  const auto image = built ? built : bundledImage(location);
  if (!image || image->empty()) return StartableImage::none;
  const auto& memory = state.flash(location);
  // Rounds the image up to whole blocks, since writes come in whole blocks. Were a block 256
  // bytes, an image of 600 would give (600 + 255) / 256 * 256 = 768.
  const std::size_t padded =
      (image->size() + kBootloaderBlockSize - 1) / kBootloaderBlockSize * kBootloaderBlockSize;
  // Must come before the comparison, which would otherwise run past the end of the flash.
  if (padded > memory.size()) return StartableImage::none;
  // The rest of the last block has to be 0xFF; bytes beyond that block are not compared.
  const bool whole =
      std::equal(image->begin(), image->end(), memory.begin()) &&
      std::all_of(memory.begin() + static_cast<long>(image->size()),
                  memory.begin() + static_cast<long>(padded),
                  [](std::uint8_t byte) { return byte == 0xFF; });
  return whole ? StartableImage::bundledImage : StartableImage::none;
}

bool isBootloaderOpCode(std::uint16_t opCode) {
  // Relies on the bootloader opcodes having consecutive raw values between these two.
  return opCode >= tessaryn::rawValue(OPCode::OPC_GET_BTLDR_VRSN) &&
         opCode <= tessaryn::rawValue(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK);
}

// Checks the length before anything indexes into the payload, and makes every other check before
// changing flash, so a refused erase or write leaves it as it was.
BootloaderReply answerBootloaderRequest(BootloaderState& state, std::uint16_t opCode,
                                        std::span<const std::uint8_t> payload) {
  const auto code = tessaryn::fromRawValue<OPCode>(opCode);
  if (!code || !isBootloaderOpCode(opCode)) return failure(ErrorCode::unrecognisedOpCode);

  switch (*code) {
    case OPCode::OPC_GET_BTLDR_VRSN:
      if (!payload.empty()) return failure(ErrorCode::invalidPayloadLength);
      return {ErrorCode::none, state.version};

    case OPCode::OPC_GET_PRGRM_LOCTN:
      if (!payload.empty()) return failure(ErrorCode::invalidPayloadLength);
      if (state.faults.locationWithoutPayload) return {ErrorCode::none, {}};
      return {ErrorCode::none, {tessaryn::rawValue(state.running)}};

    case OPCode::OPC_SET_PRGRM_LOCTN:
    case OPCode::OPC_ERASE_PRGRM_LOCTN: {
      if (payload.size() != kHeaderSize + 1) return failure(ErrorCode::invalidPayloadLength);
      const auto location = firmwareLocation(payload[kHeaderSize]);
      if (!headerMatches(state, payload) || !location) return failure(ErrorCode::invalidParameter);
      if (*code == OPCode::OPC_SET_PRGRM_LOCTN) {
        // Only records the choice; `running` changes in resetBootloader. The location need not
        // hold a startable image yet.
        state.selected = *location;
        return {};
      }
      if (*location == state.running) return failure(ErrorCode::memoryLocationUsed);
      auto& memory = state.flash(*location);
      // Leaves every byte at 0xFF, the value the write command requires of its target block.
      std::fill(memory.begin(), memory.end(), 0xFF);
      state.erased(*location) = true;
      ++state.erases;
      return {};
    }

    case OPCode::OPC_READ_MMRY_ADDRESS_BLOCK: {
      if (payload.size() != kAddressSize) return failure(ErrorCode::invalidPayloadLength);
      const auto block = blockAt(addressAt(payload));
      if (!block) return failure(ErrorCode::invalidMemoryAddress);
      ++state.reads;
      const auto& memory = state.flash(block->location);
      const auto start = memory.begin() + static_cast<long>(block->offset);
      Bytes bytes(start, start + kBootloaderBlockSize);
      // Flips a bit in the reply's copy, so the stored flash stays intact. The index is relative
      // to the location, so the fault applies to that block in either one.
      if (state.faults.differingReadAtBlock == block->index) bytes[0] ^= 0x01;
      return {ErrorCode::none, std::move(bytes)};
    }

    case OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK: {
      if (payload.size() != kHeaderSize + kAddressSize + kBootloaderBlockSize) {
        return failure(ErrorCode::invalidPayloadLength);
      }
      if (!headerMatches(state, payload)) return failure(ErrorCode::invalidParameter);
      const auto block = blockAt(addressAt(payload.subspan(kHeaderSize)));
      if (!block) return failure(ErrorCode::invalidMemoryAddress);
      if (block->location == state.running) return failure(ErrorCode::memoryLocationUsed);
      // Fails before flash is touched, so the block stays erased and the write is not counted.
      if (state.faults.failWriteAtBlock == block->index) return failure(state.faults.writeStatus);
      auto& memory = state.flash(block->location);
      const auto target = memory.begin() + static_cast<long>(block->offset);
      // Flash takes a write only where it was erased.
      if (!std::all_of(target, target + kBootloaderBlockSize,
                       [](std::uint8_t byte) { return byte == 0xFF; })) {
        // A block therefore cannot be rewritten without another erase, unless what it holds is all
        // 0xFF.
        return failure(ErrorCode::memoryLocationUsed);
      }
      const auto data = payload.subspan(kHeaderSize + kAddressSize);
      std::copy(data.begin(), data.end(), target);
      ++state.writes;
      return {};
    }

    default:
      return failure(ErrorCode::unrecognisedOpCode);
  }
}

// Starts the selected location, or stays in the bootloader if nothing there can start. The
// selection is kept, so a later reset can succeed once the image is complete. The result also
// decides which location erase and write refuse from then on.
StartableImage resetBootloader(BootloaderState& state) {
  const auto image = startableImage(state, state.selected);
  state.running = image == StartableImage::none ? ProgramLocation::bootLoader : state.selected;
  return image;
}

}  // namespace case_sim
