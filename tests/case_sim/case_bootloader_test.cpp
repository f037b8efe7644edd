// The simulated bootloader: what each command does to the two locations' flash, which
// requests it refuses and with which status, the faults a test can set, and the switch of the
// running location at a reset, and what a reset starts.
#include "tools/case_sim/case_bootloader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/firmware_resources.h"
#include "tessaryn/link/byte_conversions.h"
#include "tools/case_sim/case_operations.h"

namespace {

using case_sim::Bytes;
using tessaryn::ErrorCode;
using tessaryn::OPCode;
using tessaryn::ProgramLocation;

constexpr tessaryn::SecurityHeader kHeader{0x11, 0x22, 0x33, 0x44};
// Blocks are 32 bytes long, and addresses must fall on that grid. Location 2 ends where 0x08100000
// begins, so its last block starts at 0x080FFFE0.
constexpr std::uint32_t kLocation2 = 0x08080200;
constexpr std::uint32_t kLocation1 = 0x08040200;

Bytes address(std::uint32_t value) {
  const auto bytes = tessaryn::byteValue(value);
  return Bytes(bytes.begin(), bytes.end());
}

// Builds the payload of a protected request, with the security header in front and the command's
// own bytes behind it. Erase, select and write need this form, while reads and the plain queries
// are sent without a header.
Bytes secured(Bytes rest, const tessaryn::SecurityHeader& header = kHeader) {
  // Made at its size: g++ 12 misreads growing the header's copy (-Warray-bounds).
  Bytes payload(header.size() + rest.size());
  // The inner copy returns the position just past the header, which is where the outer copy starts
  // writing the rest.
  std::copy(rest.begin(), rest.end(), std::copy(header.begin(), header.end(), payload.begin()));
  return payload;
}

// Makes a write request for one block: the address, then 32 bytes of the same value, all behind
// the header. A uniform fill lets a later read be compared with a single repeated byte.
Bytes writePayload(std::uint32_t at, std::uint8_t fill,
                   const tessaryn::SecurityHeader& header = kHeader) {
  Bytes rest = address(at);
  rest.insert(rest.end(), 32, fill);
  return secured(rest, header);
}

// Requests go straight into answerRequest and act on state_, so a test can check the replies and
// then look at the flash counters and the selection. GoogleTest builds a new fixture for each
// test, so erases, writes and faults do not carry over.
class CaseBootloader : public ::testing::Test {
 protected:
  // Setting the header here ties the simulated case to the same bytes that secured() uses by
  // default.
  CaseBootloader() { state_.bootloader.securityHeader = kHeader; }

  case_sim::CaseReply send(OPCode opCode, const Bytes& payload = {}) {
    return case_sim::answerRequest(state_, tessaryn::rawValue(opCode), payload);
  }
  ErrorCode status(OPCode opCode, const Bytes& payload = {}) {
    return send(opCode, payload).status;
  }

  case_sim::CaseState state_;
};

TEST_F(CaseBootloader, AnErasedLocationTakesBlocksAndGivesThemBack) {
  EXPECT_EQ(send(OPCode::OPC_GET_BTLDR_VRSN).payload, (Bytes{1, 0, 3}));
  EXPECT_EQ(send(OPCode::OPC_GET_PRGRM_LOCTN).payload, (Bytes{1}));

  // Before the erase the location holds the old firmware: no write lands on it.
  EXPECT_EQ(status(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, writePayload(kLocation2, 0xAB)),
            ErrorCode::memoryLocationUsed);
  // The byte after the header is the number of the location to erase.
  EXPECT_EQ(status(OPCode::OPC_ERASE_PRGRM_LOCTN, secured({2})), ErrorCode::none);
  // Erased flash reads back as 0xFF throughout.
  EXPECT_EQ(send(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation2)).payload,
            Bytes(32, 0xFF));

  EXPECT_EQ(status(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, writePayload(kLocation2 + 32, 0xAB)),
            ErrorCode::none);
  EXPECT_EQ(send(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation2 + 32)).payload,
            Bytes(32, 0xAB));
  // A block is written once per erase.
  EXPECT_EQ(status(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, writePayload(kLocation2 + 32, 0xAB)),
            ErrorCode::memoryLocationUsed);
  // The last block of location 2 is still a block.
  EXPECT_EQ(status(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, writePayload(0x080FFFE0, 0x01)),
            ErrorCode::none);
  // Four writes were sent but two were refused, and refused writes are not counted.
  EXPECT_EQ(state_.bootloader.writes, 2);
  EXPECT_EQ(state_.bootloader.erases, 1);
}

TEST_F(CaseBootloader, RequestsItCannotCarryOutAreRefused) {
  // Location 2 is erased first so that the refused writes below fail for their header, length or
  // address, and not because the block is already in use.
  EXPECT_EQ(status(OPCode::OPC_ERASE_PRGRM_LOCTN, secured({2})), ErrorCode::none);
  // It differs from the right header in the last byte only, so a comparison that stops early would
  // accept it.
  const tessaryn::SecurityHeader wrong{0x11, 0x22, 0x33, 0x45};
  struct Case {
    const char* what;
    OPCode opCode;
    Bytes payload;
    ErrorCode status;
  };
  // All rows run against the same state. That works because a refused request changes nothing, so
  // no row depends on the ones before it.
  const std::vector<Case> cases = {
      {"version with payload", OPCode::OPC_GET_BTLDR_VRSN, {0}, ErrorCode::invalidPayloadLength},
      {"erase too short", OPCode::OPC_ERASE_PRGRM_LOCTN, secured({}),
       ErrorCode::invalidPayloadLength},
      {"erase wrong header", OPCode::OPC_ERASE_PRGRM_LOCTN, secured({2}, wrong),
       ErrorCode::invalidParameter},
      {"erase the bootloader", OPCode::OPC_ERASE_PRGRM_LOCTN, secured({0}),
       ErrorCode::invalidParameter},
      {"erase the running location", OPCode::OPC_ERASE_PRGRM_LOCTN, secured({1}),
       ErrorCode::memoryLocationUsed},
      {"set unknown location", OPCode::OPC_SET_PRGRM_LOCTN, secured({3}),
       ErrorCode::invalidParameter},
      {"set wrong header", OPCode::OPC_SET_PRGRM_LOCTN, secured({2}, wrong),
       ErrorCode::invalidParameter},
      {"write wrong header", OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK,
       writePayload(kLocation2, 0, wrong), ErrorCode::invalidParameter},
      {"write short", OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK,
       [] {
         // Dropping the last byte leaves 31 data bytes, one short of a block, behind a valid
         // header and address.
         auto payload = writePayload(kLocation2, 0);
         payload.pop_back();
         return payload;
       }(),
       ErrorCode::invalidPayloadLength},
      {"write off the block grid", OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK,
       writePayload(kLocation2 + 1, 0), ErrorCode::invalidMemoryAddress},
      {"write below location 1", OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK,
       writePayload(kLocation1 - 32, 0), ErrorCode::invalidMemoryAddress},
      {"write past location 2", OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, writePayload(0x08100000, 0),
       ErrorCode::invalidMemoryAddress},
      {"write the running location", OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK,
       writePayload(kLocation1, 0), ErrorCode::memoryLocationUsed},
      {"read off the grid", OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation2 + 16),
       ErrorCode::invalidMemoryAddress},
      {"read long", OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, secured(address(kLocation2)),
       ErrorCode::invalidPayloadLength},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.opCode, c.payload);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_TRUE(reply.payload.empty()) << c.what;
  }
  // The counter and the selection show that the refusals had no side effect, the two refused
  // requests to select a location included.
  EXPECT_EQ(state_.bootloader.writes, 0);
  EXPECT_EQ(state_.bootloader.selected, ProgramLocation::location1);
  // The running location can always be read.
  EXPECT_EQ(send(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation1)).payload,
            Bytes(32, case_sim::kOldFirmwareByte));
}

TEST_F(CaseBootloader, FaultsFailAWriteChangeAReadOrEmptyTheLocationReply) {
  // Blocks are counted from 0 within the location, so 2 means the third block, at kLocation2 + 64.
  state_.bootloader.faults.failWriteAtBlock = 2;
  state_.bootloader.faults.writeStatus = ErrorCode::busy;
  state_.bootloader.faults.differingReadAtBlock = 1;
  // The location reply keeps its success status and only loses its payload, so a client that looks
  // at the status alone would not notice.
  state_.bootloader.faults.locationWithoutPayload = true;
  // Without this erase the writes would be answered with memoryLocationUsed, and the set fault
  // could not be told apart.
  ASSERT_EQ(status(OPCode::OPC_ERASE_PRGRM_LOCTN, secured({2})), ErrorCode::none);

  const auto location = send(OPCode::OPC_GET_PRGRM_LOCTN);
  EXPECT_EQ(location.status, ErrorCode::none);
  EXPECT_TRUE(location.payload.empty());

  // The statuses are gathered and compared at once, which shows that the fault hits block 2 alone
  // and that block 3 is written normally after it.
  std::vector<ErrorCode> writes;
  for (std::uint32_t block = 0; block < 4; ++block) {
    writes.push_back(
        status(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, writePayload(kLocation2 + 32 * block, 0x40)));
  }
  EXPECT_EQ(writes, (std::vector<ErrorCode>{ErrorCode::none, ErrorCode::none, ErrorCode::busy,
                                            ErrorCode::none}));
  EXPECT_EQ(send(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation2 + 64)).payload,
            Bytes(32, 0xFF))
      << "the failed block was not stored";
  // The faulty read differs in the lowest bit of its first byte, 0x41 in place of 0x40, which is
  // the smallest change that a verification has to catch.
  auto differing = Bytes(32, 0x40);
  differing[0] ^= 0x01;
  EXPECT_EQ(send(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation2 + 32)).payload, differing);
  EXPECT_EQ(send(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, address(kLocation2)).payload,
            Bytes(32, 0x40));
}

TEST_F(CaseBootloader, TheSelectedLocationRunsAfterTheReset) {
  // Selecting a location only records the choice. The running location changes in restartCase, so
  // the query still answers 1 even after the reset request has been accepted.
  ASSERT_EQ(status(OPCode::OPC_SET_PRGRM_LOCTN, secured({2})), ErrorCode::none);
  EXPECT_EQ(send(OPCode::OPC_GET_PRGRM_LOCTN).payload, (Bytes{1}));
  ASSERT_EQ(status(OPCode::OPC_RESET_CASE), ErrorCode::none);
  EXPECT_EQ(send(OPCode::OPC_GET_PRGRM_LOCTN).payload, (Bytes{1})) << "not before it restarts";
  case_sim::restartCase(state_);
  EXPECT_EQ(send(OPCode::OPC_GET_PRGRM_LOCTN).payload, (Bytes{2}));
  EXPECT_EQ(state_.resets, 1);
  // Location 1 is now the idle one.
  EXPECT_EQ(status(OPCode::OPC_ERASE_PRGRM_LOCTN, secured({1})), ErrorCode::none);
  // The protection follows the running location: 2 is now refused, while 1, refused before the
  // switch, can be erased.
  EXPECT_EQ(status(OPCode::OPC_ERASE_PRGRM_LOCTN, secured({2})), ErrorCode::memoryLocationUsed);
}

// What a restart starts, and the version the case then reports: its own firmware in a location
// never erased, the image built for the location only when written whole, else nothing (the
// case stays in its bootloader and its version does not change).
TEST(CaseBootloaderReset, TheCaseStartsOnlyAWholeImageAndReportsItsVersion) {
  test_support::FirmwareResources resources;
  // An image of 3 * 32 + 5 = 101 bytes takes four blocks, the last with 5 image bytes and 27 of
  // padding. Three written blocks therefore leave it incomplete.
  const Bytes image = test_support::firmwareImage(3 * 32 + 5);
  resources.writeImage(ProgramLocation::location2, image);
  struct Case {
    const char* what;
    // Blocks of location 2 written after its erase; none: never erased.
    std::optional<std::size_t> erasedThenWritten;
    ProgramLocation runs;
    std::string version;
    // The image built for location 2; none: the resource folder's.
    std::optional<Bytes> built = std::nullopt;
  };
  Bytes corrupt = image;
  // Byte 40 lies in the second block. The flash still gets the unchanged image, so it differs from
  // the built one in one bit although all four blocks are written.
  corrupt[40] ^= 0x01;
  Bytes longer = image;
  // The built image is now one byte longer than the written one. Both need four blocks, so the
  // block count cannot tell them apart: the difference is at byte 101, where the flash holds the
  // padding 0xFF and the built image has 0x42.
  longer.push_back(0x42);
  const std::vector<Case> cases = {
      {"never erased", std::nullopt, ProgramLocation::location2, "2.4.9"},
      {"written whole", 4, ProgramLocation::location2, "2.5.4"},
      {"written in part", 3, ProgramLocation::bootLoader, "2.4.9"},
      {"erased only", 0, ProgramLocation::bootLoader, "2.4.9"},
      {"the image built for it", 4, ProgramLocation::location2, "2.5.4", image},
      {"a corrupt image written whole", 4, ProgramLocation::bootLoader, "2.4.9", corrupt},
      {"a truncated image written whole", 4, ProgramLocation::bootLoader, "2.4.9", longer},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh state, because the erase, the running location and the version of one
    // row would otherwise leak into the next.
    case_sim::CaseState state;
    state.profile.firmwareVersion = "2.4.9";
    state.bootloader.builtImage2 = c.built;
    // These states are not given kHeader as in the fixture, so requests must carry the header that
    // the test's resource folder supplies.
    const auto header = test_support::kTestSecurityHeader;
    const auto send = [&](OPCode opCode, const Bytes& payload) {
      return case_sim::answerRequest(state, tessaryn::rawValue(opCode), payload).status;
    };
    // No value and 0 are different cases: without a value the old firmware stays in place and can
    // start, while 0 erases it and writes nothing back.
    if (c.erasedThenWritten) {
      ASSERT_EQ(send(OPCode::OPC_ERASE_PRGRM_LOCTN, secured({2}, header)), ErrorCode::none);
      Bytes padded = image;
      // Padding with 0xFF gives the unused tail the same value as erased flash.
      padded.resize(4 * 32, 0xFF);
      for (std::size_t block = 0; block < *c.erasedThenWritten; ++block) {
        Bytes rest = address(kLocation2 + static_cast<std::uint32_t>(32 * block));
        rest.insert(rest.end(), padded.begin() + static_cast<long>(32 * block),
                    padded.begin() + static_cast<long>(32 * block + 32));
        ASSERT_EQ(send(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, secured(rest, header)),
                  ErrorCode::none);
      }
    }
    ASSERT_EQ(send(OPCode::OPC_SET_PRGRM_LOCTN, secured({2}, header)), ErrorCode::none);
    ASSERT_EQ(send(OPCode::OPC_RESET_CASE, {}), ErrorCode::none);
    case_sim::restartCase(state);
    // A location that does not start leaves the bootloader running, and the version must then
    // still be 2.4.9, although location 2 was selected.
    EXPECT_EQ(state.bootloader.running, c.runs) << c.what;
    EXPECT_EQ(state.profile.firmwareVersion, c.version) << c.what;
  }
}

TEST(CaseBootloaderSettings, TheHeaderComesFromTheResourceFolderAsThePhonesDoes) {
  test_support::FirmwareResources resources;
  case_sim::CaseState configured;
  EXPECT_EQ(case_sim::answerRequest(configured, tessaryn::rawValue(OPCode::OPC_SET_PRGRM_LOCTN),
                                    secured({2}, test_support::kTestSecurityHeader))
                .status,
            ErrorCode::none);

  // The settings are removed and a new state is made, so nothing taken from the earlier settings
  // can let the request through. The header accepted above is now refused with the same status as
  // a wrong one.
  resources.writeSettings(std::nullopt);
  case_sim::CaseState unconfigured;
  EXPECT_EQ(case_sim::answerRequest(unconfigured, tessaryn::rawValue(OPCode::OPC_SET_PRGRM_LOCTN),
                                    secured({2}, test_support::kTestSecurityHeader))
                .status,
            ErrorCode::invalidParameter);
}

}  // namespace
