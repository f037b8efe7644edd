// Firmware updates over the whole case link to the simulated bootloader: the request sequence
// byte for byte, what ends up in the case's flash and which location runs afterwards, the
// progress shown, and every way an update stops early without switching the case to a
// half-written image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "simulated_case_link.h"
#include "support/case_link_fakes.h"
#include "support/firmware_resources.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/requester_access.h"

namespace {

using tessaryn::Bytes;
using tessaryn::ErrorCode;
using tessaryn::FirmwareUpdater;
using tessaryn::OPCode;
using tessaryn::ProgramLocation;
using test_support::firmwareImage;
using test_support::kTestSecurityHeader;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct UpdateOutcome {
  std::atomic<int> calls{0};
  std::optional<tessaryn::platform::NSError> error;
};

Bytes padded(const Bytes& image) {
  Bytes blocks = image;
  blocks.resize((image.size() + 31) / 32 * 32, 0xFF);
  return blocks;
}

std::vector<std::uint16_t> opCodes(const std::vector<case_sim::RequestFrame>& requests) {
  std::vector<std::uint16_t> codes;
  for (const auto& request : requests) codes.push_back(request.opCode);
  return codes;
}

std::size_t countOf(const std::vector<case_sim::RequestFrame>& requests, OPCode opCode) {
  const auto codes = opCodes(requests);
  return static_cast<std::size_t>(
      std::count(codes.begin(), codes.end(), tessaryn::rawValue(opCode)));
}

class FirmwareUpdateOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    resources_.emplace();
    ASSERT_TRUE(link_.open(harness(), resources_->folder().parent_path() / "Accessories"));
    tessaryn::FirmwareUpdaterDependencies dependencies;
    dependencies.requester = link_.requester();
    dependencies.cancelAllOperations = [queue = link_.taskQueue()] {
      queue->cancelAllOperations();
    };
    updater_ = tessaryn::RequesterAccess::create<FirmwareUpdater>(bar_, std::move(dependencies));
    updater_->setProgressStepLabel(stepLabel_);
    updater_->setEstimatedTimeLabel(timeLabel_);
  }
  void TearDown() override {
    updater_.reset();
    link_.close();
    resources_.reset();
    MainLoopFixture::TearDown();
  }

  case_sim::CaseSimulator& simulator() { return link_.simulator(); }

  // Runs one update to its end, letting the two pauses pass on the platform clock as soon as
  // the updater has entered them.
  std::shared_ptr<UpdateOutcome> update() {
    auto outcome = std::make_shared<UpdateOutcome>();
    updater_->updateTheFirmware([outcome](std::optional<tessaryn::platform::NSError> error) {
      outcome->error = std::move(error);
      outcome->calls.fetch_add(1);
    });
    for (auto step : {tessaryn::kStepVerifying, tessaryn::kStepSettingLocation}) {
      const bool reached =
          waitUntil([&] { return outcome->calls.load() > 0 || stepLabel_->text() == step; });
      EXPECT_TRUE(reached) << "stuck before " << step;
      if (outcome->calls.load() > 0) break;
      advance(FirmwareUpdater::kPauseBetweenPhases);
    }
    EXPECT_TRUE(waitUntil([&] { return outcome->calls.load() > 0; })) << "no completion";
    drainMain();
    EXPECT_EQ(outcome->calls.load(), 1);
    return outcome;
  }

  std::optional<test_support::FirmwareResources> resources_;
  e2e::SimulatedCaseLink link_;
  std::shared_ptr<FirmwareUpdater> updater_;
  std::shared_ptr<tessaryn::platform::ProgressView> bar_ = std::make_shared<tessaryn::platform::ProgressView>();
  std::shared_ptr<tessaryn::platform::Label> stepLabel_ = std::make_shared<tessaryn::platform::Label>();
  std::shared_ptr<tessaryn::platform::Label> timeLabel_ = std::make_shared<tessaryn::platform::Label>();
};

class FullUpdate : public FirmwareUpdateOverCaseLink,
                   public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FullUpdate, WritesVerifiesSwitchesAndResetsTheCase) {
  const auto image = firmwareImage(GetParam());
  resources_->writeImage(ProgramLocation::location2, image);

  const auto outcome = update();
  ASSERT_EQ(outcome->error, std::nullopt) << *outcome->error;

  const auto requests = simulator().receivedRequests();
  const std::size_t blocks = (image.size() + 31) / 32;
  ASSERT_EQ(requests.size(), 2 + 2 * blocks + 2);
  const Bytes header(kTestSecurityHeader.begin(), kTestSecurityHeader.end());
  EXPECT_EQ(requests[0].bytes, (Bytes{0x00, 0x02, 0xFF, 0x00}));
  Bytes erase{0x00, 0x04, 0xFF, 0x05};
  erase.insert(erase.end(), header.begin(), header.end());
  erase.push_back(0x02);
  EXPECT_EQ(requests[1].bytes, erase);
  const Bytes expectedFlash = padded(image);
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto address = tessaryn::byteValue(static_cast<std::uint32_t>(0x08080200 + 32 * i));
    Bytes write{0x00, 0x06, 0xFF, 0x28};
    write.insert(write.end(), header.begin(), header.end());
    write.insert(write.end(), address.begin(), address.end());
    write.insert(write.end(), expectedFlash.begin() + static_cast<long>(32 * i),
                 expectedFlash.begin() + static_cast<long>(32 * i + 32));
    EXPECT_EQ(requests[2 + i].bytes, write) << "write " << i;
    Bytes read{0x00, 0x05, 0xFF, 0x04};
    read.insert(read.end(), address.begin(), address.end());
    EXPECT_EQ(requests[2 + blocks + i].bytes, read) << "read " << i;
  }
  Bytes set{0x00, 0x03, 0xFF, 0x05};
  set.insert(set.end(), header.begin(), header.end());
  set.push_back(0x02);
  EXPECT_EQ(requests[2 + 2 * blocks].bytes, set);
  EXPECT_EQ(requests.back().bytes, (Bytes{0x00, 0x09, 0x00, 0x00}));

  auto state = simulator().state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
  const auto& flash = state.bootloader.flash(ProgramLocation::location2);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<long>(expectedFlash.size())),
            expectedFlash);
  EXPECT_EQ(flash[expectedFlash.size()], 0xFF) << "nothing written past the image";

  EXPECT_FLOAT_EQ(bar_->progress(), 1.0f);
  EXPECT_EQ(bar_->changes().size(), 2 * blocks);
  EXPECT_EQ(timeLabel_->text(), "About 0 seconds remaining.");
  EXPECT_EQ(stepLabel_->text(), tessaryn::kStepResetting);
  EXPECT_EQ(updater_->totalIterations(), 0);
}

INSTANTIATE_TEST_SUITE_P(ImageSizes, FullUpdate, ::testing::Values(64, 65, 6000));

TEST_F(FirmwareUpdateOverCaseLink, TheNextUpdateGoesToTheOtherLocation) {
  resources_->writeImage(ProgramLocation::location1, firmwareImage(100, 1));
  resources_->writeImage(ProgramLocation::location2, firmwareImage(100, 2));
  ASSERT_EQ(update()->error, std::nullopt);
  ASSERT_EQ(update()->error, std::nullopt);
  auto state = simulator().state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location1);
  EXPECT_EQ(state.resets, 2);
  const auto& flash = state.bootloader.flash(ProgramLocation::location1);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 128), padded(firmwareImage(100, 1)));
}

TEST_F(FirmwareUpdateOverCaseLink, AFailedWriteCancelsTheQueuedBlocksAndKeepsTheOldFirmware) {
  resources_->writeImage(ProgramLocation::location2, firmwareImage(10 * 32));
  case_sim::BootloaderFaults faults;
  faults.failWriteAtBlock = 2;  // block 3 of 10
  simulator().setBootloaderFaults(faults);

  const auto outcome = update();
  EXPECT_EQ(outcome->error, tessaryn::makeNSError(ErrorCode::deviceIOError));
  const auto requests = simulator().receivedRequests();
  // The queue starts the next block as the failed one is answered, so that one still goes
  // out; every later block was cancelled in the queue and never reached the case.
  const auto writes = countOf(requests, OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK);
  EXPECT_GE(writes, 3u);
  EXPECT_LE(writes, 4u);
  EXPECT_EQ(countOf(requests, OPCode::OPC_READ_MMRY_ADDRESS_BLOCK), 0u);
  EXPECT_EQ(countOf(requests, OPCode::OPC_SET_PRGRM_LOCTN), 0u);
  EXPECT_EQ(countOf(requests, OPCode::OPC_RESET_CASE), 0u);
  EXPECT_EQ(simulator().state().bootloader.running, ProgramLocation::location1);
  EXPECT_FLOAT_EQ(bar_->progress(), 1.0f);
  EXPECT_EQ(stepLabel_->text(), tessaryn::kStepFailed);
  EXPECT_EQ(updater_->totalIterations(), 0);

  // Nothing was retried; once the fault is gone the next update goes through.
  simulator().setBootloaderFaults({});
  EXPECT_EQ(update()->error, std::nullopt);
  EXPECT_EQ(simulator().state().bootloader.running, ProgramLocation::location2);
}

TEST_F(FirmwareUpdateOverCaseLink, ABlockReadBackDifferentNeverSwitchesTheLocation) {
  resources_->writeImage(ProgramLocation::location2, firmwareImage(5 * 32));
  case_sim::BootloaderFaults faults;
  faults.differingReadAtBlock = 1;
  simulator().setBootloaderFaults(faults);

  EXPECT_EQ(update()->error, tessaryn::makeNSError(tessaryn::FwUpdateErrorCode::failed));
  const auto requests = simulator().receivedRequests();
  EXPECT_EQ(countOf(requests, OPCode::OPC_SET_PRGRM_LOCTN), 0u);
  EXPECT_EQ(countOf(requests, OPCode::OPC_RESET_CASE), 0u);
  EXPECT_EQ(simulator().state().bootloader.running, ProgramLocation::location1);
}

TEST_F(FirmwareUpdateOverCaseLink, AnImageThatCannotGoWholeIsRefusedBeforeTheErase) {
  const auto location2Size = tessaryn::programLocationAddress(ProgramLocation::location2)->size();
  for (const auto& image : {Bytes{}, firmwareImage(location2Size + 1)}) {
    resources_->writeImage(ProgramLocation::location2, image);
    EXPECT_EQ(update()->error, tessaryn::makeNSError(tessaryn::FwUpdateErrorCode::invalidParameter))
        << image.size() << " bytes";
  }
  const auto requests = simulator().receivedRequests();
  EXPECT_EQ(opCodes(requests), (std::vector<std::uint16_t>(2, 0xFF02)));
  EXPECT_EQ(simulator().state().bootloader.erases, 0);
}

TEST_F(FirmwareUpdateOverCaseLink, ALocationReplyWithoutPayloadStopsTheUpdate) {
  resources_->writeImages(firmwareImage(64));
  case_sim::BootloaderFaults faults;
  faults.locationWithoutPayload = true;
  simulator().setBootloaderFaults(faults);
  EXPECT_EQ(update()->error,
            tessaryn::makeNSError(tessaryn::HwCommunicationErrorCode::invalidResponse));
  EXPECT_EQ(opCodes(simulator().receivedRequests()), (std::vector<std::uint16_t>{0xFF02}));
}

TEST_F(FirmwareUpdateOverCaseLink, TheRequestLogNeverShowsTheSecurityHeader) {
  resources_->writeImage(ProgramLocation::location2, firmwareImage(64));
  test_support::CapturedLog log;
  ASSERT_EQ(update()->error, std::nullopt);
  const auto printed = tessaryn::hexString(kTestSecurityHeader);
  const auto header = printed.substr(1, printed.size() - 2);
  const auto requestLines = log.linesWith("Request: ");
  EXPECT_GE(requestLines.size(), 8u);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr(header))));
  EXPECT_THAT(requestLines, Contains(HasSubstr("[00, 06, ff, 28, ***, 00, 02, 08, 08,")));
}

}  // namespace
