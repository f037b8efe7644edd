// The simulated case's bootloader: two program locations with flash memory over the address
// ranges the phone writes, erase, 32-byte block writes and reads, the choice of the location to
// run after the next reset, what a reset starts (the case's own firmware, a whole image of
// those the framework carries, or nothing: the case stays in its bootloader), and faults a test
// can set (a failed write at a given block, a read-back that differs, a location reply without
// payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessaryn/firmware/bootloader_settings.h"
#include "tessaryn/firmware/program_location.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tools/case_sim/case_framing.h"

namespace case_sim {

inline constexpr std::size_t kBootloaderBlockSize = 32;
// What both locations hold before their first erase: a firmware that is not all 0xFF, so a
// write to a location that was not erased shows.
inline constexpr std::uint8_t kOldFirmwareByte = 0x5C;

// Blocks are counted from 0 at the start of the location they lie in.
struct BootloaderFaults {
  // A write to this block is answered with `writeStatus` and not stored.
  std::optional<std::size_t> failWriteAtBlock;
  tessaryn::ErrorCode writeStatus = tessaryn::ErrorCode::deviceIOError;
  // Reads of this block come back with their first byte changed.
  std::optional<std::size_t> differingReadAtBlock;
  // The running-location reply carries no payload.
  bool locationWithoutPayload = false;

  bool operator==(const BootloaderFaults&) const = default;
};

// A plain value inside the case's state.
struct BootloaderState {
  // The bootloader's own version, one byte per part.
  Bytes version{1, 0, 3};
  tessaryn::ProgramLocation running = tessaryn::ProgramLocation::location1;
  // Runs after the next reset.
  tessaryn::ProgramLocation selected = tessaryn::ProgramLocation::location1;
  // The header the set-location, erase and write commands must carry. None: read from the
  // resource folder's bootloader.json (as the phone reads it) on the first command that needs
  // it; without that file every such command is refused.
  std::optional<tessaryn::SecurityHeader> securityHeader;
  BootloaderFaults faults;

  // Flash of each location, from its start address; empty until first touched (then it holds
  // kOldFirmwareByte until erased).
  Bytes location1;
  Bytes location2;

  // Whether each location has been erased since the case started; until then it holds the
  // firmware the case came with.
  bool location1Erased = false;
  bool location2Erased = false;
  // The version of the firmware the case came with, kept at its first restart (the profile's
  // version changes to what runs).
  std::optional<std::string> ownFirmwareVersion;
  // The images built for each location, the only ones besides its own firmware that the case
  // starts there; none: the image the framework's resource folder holds for the location. An
  // image the phone writes that differs (corrupt, cut short, built for the other location) does
  // not start.
  std::optional<Bytes> builtImage1;
  std::optional<Bytes> builtImage2;

  int erases = 0;
  int writes = 0;
  int reads = 0;

  // The flash of a firmware location (location1 or location2), materialised on first use.
  Bytes& flash(tessaryn::ProgramLocation location);
  bool& erased(tessaryn::ProgramLocation location);
};

// What a firmware location (location1 or location2) holds that the case can start.
enum class StartableImage {
  // Nothing: erased, part written, or bytes of no known image.
  none,
  // The firmware the case came with: the location was never erased.
  ownFirmware,
  // The whole image built for the location (BootloaderState::builtImage1 and 2, by default
  // the framework's resource image for it), padded with 0xFF to the block.
  bundledImage,
};
StartableImage startableImage(BootloaderState& state, tessaryn::ProgramLocation location);

// True for the bootloader's opcodes, 0xFF01 to 0xFF06.
bool isBootloaderOpCode(std::uint16_t opCode);

struct BootloaderReply {
  tessaryn::ErrorCode status = tessaryn::ErrorCode::none;
  Bytes payload;
};

// The bootloader's answer to one of its requests: invalidPayloadLength for a payload of the
// wrong length, invalidParameter for a wrong security header or a location that is not a
// firmware location, invalidMemoryAddress for a block outside both locations or not on a block
// boundary, memoryLocationUsed for an erase or write of the running location or a write to a
// block not erased.
BootloaderReply answerBootloaderRequest(BootloaderState& state, std::uint16_t opCode,
                                        std::span<const std::uint8_t> payload);

// What a restart does to the bootloader: the selected location runs when it holds an image
// that starts, which is returned; otherwise the case stays in its bootloader (running
// bootLoader) and none is returned.
StartableImage resetBootloader(BootloaderState& state);

}  // namespace case_sim
