// The bootloader's program locations and the router over a stand-in for the request path: what
// each operation makes of a reply, a reply without payload and a failed request, and that it
// sends the caller's message unchanged.
#include <gtest/gtest.h>

#include "support/scripted_requester.h"
#include "tessaryn/firmware/firmware_updater_router.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/requester_access.h"

namespace tessaryn {
namespace {

using test_support::ScriptedRequester;

// The two errors come from different places. The tests feed kTimeout in through the requester and
// expect it back unchanged, while kInvalidResponse is made by the router itself when a reply
// arrives but holds nothing to decode.
const tessaryn::platform::NSError kTimeout = makeNSError(ErrorCode::requestTimeout);
const tessaryn::platform::NSError kInvalidResponse = makeNSError(HwCommunicationErrorCode::invalidResponse);

// programLocation() accepts any byte and folds those without a location of their own into unknown,
// so callers never have to handle a failed conversion.
TEST(ProgramLocation, EveryByteGivesALocation) {
  const std::vector<std::pair<std::uint8_t, ProgramLocation>> cases = {
      {0, ProgramLocation::bootLoader}, {1, ProgramLocation::location1},
      {2, ProgramLocation::location2},  {3, ProgramLocation::unknown},
      {7, ProgramLocation::unknown},    {0xFF, ProgramLocation::unknown},
  };
  for (const auto& [byte, location] : cases) {
    EXPECT_EQ(programLocation(byte), location) << int(byte);
  }
  // The generic conversion is strict where programLocation() is not: 7 gives nullopt here but
  // unknown above.
  EXPECT_EQ(fromRawValue<ProgramLocation>(7), std::nullopt);
  EXPECT_EQ(fromRawValue<ProgramLocation>(2), ProgramLocation::location2);
}

TEST(ProgramLocation, OnlyTheTwoFirmwareLocationsHaveAnAddressRange) {
  EXPECT_EQ(programLocationAddress(ProgramLocation::location1),
            (ProgramLocationAddress{0x08040200, 0x0807FFFF}));
  EXPECT_EQ(programLocationAddress(ProgramLocation::location2),
            (ProgramLocationAddress{0x08080200, 0x080FFFFF}));
  EXPECT_EQ(programLocationAddress(ProgramLocation::bootLoader), std::nullopt);
  EXPECT_EQ(programLocationAddress(ProgramLocation::unknown), std::nullopt);
  // Both ends of a range belong to it, so the size is end - start + 1: 0x0807FFFF - 0x08040200 + 1
  // = 0x3FE00 = 261,632 bytes. For location2 the same sum gives 0x7FE00 = 523,776.
  EXPECT_EQ(programLocationAddress(ProgramLocation::location1)->size(), 261'632u);
  EXPECT_EQ(programLocationAddress(ProgramLocation::location2)->size(), 523'776u);
}

class BootloaderRouterTest : public ::testing::Test {
 protected:
  // Leaving out the payload gives a message with nullopt, which is not the same as one with an
  // empty Bytes.
  std::shared_ptr<VintraMessage> request(OPCode opCode, std::optional<Bytes> payload = {}) {
    return std::make_shared<VintraMessage>(opCode, std::move(payload));
  }
  // Must stay declared before router_: members are initialized in declaration order, and router_
  // is built from this pointer. The test keeps its own share so that it can script replies and
  // look at what was sent.
  std::shared_ptr<ScriptedRequester> requester_ = std::make_shared<ScriptedRequester>();
  FirmwareUpdaterRouter router_ =
      tessaryn::RequesterAccess::make<FirmwareUpdaterRouter>(requester_);
};

TEST_F(BootloaderRouterTest, LocationReplyGivesTheFirstByteAndAnEmptyOneIsAnError) {
  struct Case {
    std::optional<Bytes> payload;
    std::optional<ProgramLocation> location;
    std::optional<tessaryn::platform::NSError> error;
  };
  // Only the first byte counts, so {2, 9, 9} is location2. The byte 7 is still a valid answer,
  // unknown without an error. A missing payload and an empty one both end in kInvalidResponse.
  const std::vector<Case> cases = {
      {Bytes{1}, ProgramLocation::location1, std::nullopt},
      {Bytes{2, 9, 9}, ProgramLocation::location2, std::nullopt},
      {Bytes{7}, ProgramLocation::unknown, std::nullopt},
      {std::nullopt, std::nullopt, kInvalidResponse},
      {Bytes{}, std::nullopt, kInvalidResponse},
  };
  for (const auto& c : cases) {
    int calls = 0;
    router_.getProgramLocation(
        request(OPCode::OPC_GET_PRGRM_LOCTN),
        [&](std::optional<ProgramLocation> location, std::optional<tessaryn::platform::NSError> error) {
          ++calls;
          EXPECT_EQ(location, c.location);
          EXPECT_EQ(error, c.error);
        });
    // The completion may only run once the requester answers, so this check has to stand before
    // reply(). The count of 1 afterwards also rules out a second call.
    EXPECT_EQ(calls, 0) << "never inside the call";
    requester_->reply(c.payload);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(BootloaderRouterTest, ReadingOperationsDecodeOrPassTheErrorOn) {
  std::optional<std::string> version;
  std::optional<tessaryn::platform::NSError> versionError;
  // Each call overwrites both variables, so every step below is checked against the values the
  // step before it left behind.
  auto recordVersion = [&](std::optional<std::string> text, std::optional<tessaryn::platform::NSError> e) {
    version = std::move(text);
    versionError = std::move(e);
  };
  router_.getFirmwareBootloaderVersion(request(OPCode::OPC_GET_BTLDR_VRSN), recordVersion);
  // The version text is the payload bytes in decimal joined by dots: 2, 5, 4 becomes "2.5.4".
  requester_->reply(Bytes{2, 5, 4});
  EXPECT_EQ(version, "2.5.4");
  EXPECT_EQ(versionError, std::nullopt);

  router_.getFirmwareBootloaderVersion(request(OPCode::OPC_GET_BTLDR_VRSN), recordVersion);
  // Unlike the location request, a reply without payload is no error here: the caller gets neither
  // a text nor an error. The "2.5.4" left from the first step shows that the completion really ran
  // and cleared it.
  requester_->reply(std::nullopt);
  EXPECT_EQ(version, std::nullopt);
  EXPECT_EQ(versionError, std::nullopt);

  router_.getFirmwareBootloaderVersion(request(OPCode::OPC_GET_BTLDR_VRSN), recordVersion);
  requester_->fail(kTimeout);
  EXPECT_EQ(versionError, kTimeout);

  std::optional<Bytes> block;
  std::optional<tessaryn::platform::NSError> blockError;
  auto recordBlock = [&](std::optional<Bytes> bytes, std::optional<tessaryn::platform::NSError> e) {
    block = std::move(bytes);
    blockError = std::move(e);
  };
  // One block of 32 equal bytes, which must come back whole and undecoded.
  const Bytes stored(32, 0xA5);
  router_.readMemoryAddressBlock(request(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK), recordBlock);
  requester_->reply(stored);
  EXPECT_EQ(block, stored);
  router_.readMemoryAddressBlock(request(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK), recordBlock);
  // Same rule as for the version: no payload gives no block and no error, so a caller must check
  // the block itself and not only the error.
  requester_->reply(std::nullopt);
  EXPECT_EQ(block, std::nullopt);
  EXPECT_EQ(blockError, std::nullopt);
  router_.readMemoryAddressBlock(request(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK), recordBlock);
  requester_->fail(kTimeout);
  EXPECT_EQ(blockError, kTimeout);
}

TEST_F(BootloaderRouterTest, CommandsSendTheMessageUnchangedAndGiveOnlyTheError) {
  using Command =
      void (FirmwareUpdaterRouter::*)(std::shared_ptr<VintraMessage>, BootloaderCommandCompletion);
  // All four share one signature, so a single loop over member pointers holds them to the same
  // behaviour. A new command of this kind belongs in this list.
  const std::vector<Command> commands = {
      &FirmwareUpdaterRouter::setProgramLocation,
      &FirmwareUpdaterRouter::eraseProgramLocation,
      &FirmwareUpdaterRouter::writeMemoryAddressBlock,
      &FirmwareUpdaterRouter::softwareReset,
  };
  const auto caseError = makeNSError(ErrorCode::invalidMemoryAddress);
  for (const auto command : commands) {
    // The router never looks at the opcode: any message goes out as it is.
    auto message = request(OPCode::OPC_RESET_CASE, Bytes{1, 2, 3});
    // Collects the outcome of both sends in order: first the answered one, then the failed one.
    std::vector<std::optional<tessaryn::platform::NSError>> results;
    (router_.*command)(message, [&](std::optional<tessaryn::platform::NSError> e) { results.push_back(e); });
    // Compares shared pointers, so the very same message object must go out, not a copy with equal
    // contents.
    EXPECT_EQ(requester_->sent.back(), message);
    // The payload byte 0xEE has nowhere to go, since the completion takes only an error. An
    // answered command therefore reports nullopt whatever the reply holds.
    requester_->reply(Bytes{0xEE});
    (router_.*command)(message, [&](std::optional<tessaryn::platform::NSError> e) { results.push_back(e); });
    requester_->fail(caseError);
    EXPECT_EQ(results, (std::vector<std::optional<tessaryn::platform::NSError>>{std::nullopt, caseError}));
  }
}

}  // namespace
}  // namespace tessaryn
