// Firmware updates over the whole case link to the simulated bootloader: the request sequence
// byte for byte, what ends up in the case's flash and which location runs afterwards, the
// progress shown, and every way an update stops early without switching the case to a
// half-written image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "simulated_case_link.h"
#include "support/case_link_fakes.h"
#include "support/firmware_resources.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/database/case_firmware_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/notification_center.h"

namespace {

using tessaryn::Bytes;
using tessaryn::ErrorCode;
using tessaryn::FirmwareUpdater;
using tessaryn::OPCode;
using tessaryn::ProgramLocation;
using test_support::firmwareImage;
using case_sim::ReplyFault;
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

// Whether the location the case starts at its next reset holds an image that starts.
bool pointedAtAWholeImage(case_sim::CaseState state) {
  return case_sim::startableImage(state.bootloader, state.bootloader.selected) !=
         case_sim::StartableImage::none;
}

// The set-location requests among `requests` that point the case at `location`.
std::size_t switchesTo(const std::vector<case_sim::RequestFrame>& requests,
                       ProgramLocation location) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const case_sim::RequestFrame& request) {
        return request.opCode == tessaryn::rawValue(OPCode::OPC_SET_PRGRM_LOCTN) &&
               !request.payload.empty() && request.payload.back() == tessaryn::rawValue(location);
      }));
}

class FirmwareUpdateOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    resources_.emplace();
    accessoryFolder_ = resources_->folder().parent_path() / "Accessories";
    openStore();
    ASSERT_TRUE(link_.open(harness(), accessoryFolder_, profile()));
    announce(simulator());
    // The accessories' comings and goings, as the connection manager hears them.
    accessories_.emplace(accessoryFolder_, center_, tessaryn::platform::RunLoop::main());
    runOnMain([&] { accessories_->registerForLocalNotifications(); });
    updater_ = makeUpdater();
  }
  void TearDown() override {
    updater_.reset();
    if (accessories_) runOnMain([&] { accessories_->unregisterForLocalNotifications(); });
    drainMain();
    accessories_.reset();
    link_.close();
    resources_.reset();
    MainLoopFixture::TearDown();
  }

  virtual case_sim::CaseProfile profile() const { return case_sim::defaultCaseProfile(); }

  // The framework's store over the test's database folder, opened as a launch opens it; one
  // over a folder of its own for a launch that lost its store.
  void openStore(const std::string& folder = "Database") {
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(
        std::make_shared<tessaryn::platform::store::PersistentContainer>(
            "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(),
            resources_->folder().parent_path() / folder));
  }

  // The session's case is announced connected, as the connection manager announces it once
  // it has read who the case is on that session.
  void announce(case_sim::CaseSimulator& to) {
    {
      std::lock_guard lock(identityMutex_);
      announcedConnection_ = to.accessory().connectionID;
      announcedSerial_ = to.state().profile.serialNumber;
    }
    runOnMain([&] { center_.post(tessaryn::NotificationName::AccessoryConnected); });
  }

  std::shared_ptr<FirmwareUpdater> makeUpdater() {
    tessaryn::FirmwareUpdaterDependencies dependencies;
    dependencies.requester = link_.requester();
    dependencies.cancelAllOperations = [queue = link_.taskQueue()] {
      queue->cancelAllOperations();
    };
    dependencies.caseConnection = [this]() -> std::optional<std::uint64_t> {
      const auto accessory = link_.controller().accessory();
      if (!accessory || !link_.controller().session()) return std::nullopt;
      return accessory->eaAccessory.connectionID;
    };
    dependencies.caseSession = [this] { return link_.controller().currentSession(); };
    dependencies.caseIdentity = [this]() -> std::optional<tessaryn::CaseIdentity> {
      const auto accessory = link_.controller().accessory();
      if (!accessory || !link_.controller().session()) return std::nullopt;
      std::lock_guard lock(identityMutex_);
      if (announcedConnection_ != accessory->eaAccessory.connectionID) return std::nullopt;
      return tessaryn::CaseIdentity{accessory->eaAccessory.serialNumber, announcedSerial_};
    };
    dependencies.awaitCase = [this](std::optional<tessaryn::CaseIdentity> awaited) {
      std::lock_guard lock(identityMutex_);
      awaited_ = std::move(awaited);
    };
    dependencies.notificationCenter = &center_;
    auto updater = tessaryn::RequesterAccess::create<FirmwareUpdater>(bar_, std::move(dependencies));
    updater->setProgressStepLabel(stepLabel_);
    updater->setEstimatedTimeLabel(timeLabel_);
    return updater;
  }

  case_sim::CaseSimulator& simulator() { return link_.simulator(); }

  // Opens a new session to `simulator` as the connection manager does once the case (again)
  // announces itself.
  void reconnect(case_sim::CaseSimulator& to) {
    const auto accepted = to.acceptedConnections();
    runOnMain([&] {
      link_.controller().closeSession();
      link_.controller().setupController(
          {to.accessory(), std::string(case_sim::kDefaultProtocolString)});
      return link_.controller().openSession();
    });
    ASSERT_TRUE(waitUntil([&] {
      return link_.controller().writeStreamStatus() == tessaryn::platform::StreamStatus::open &&
             to.acceptedConnections() > accepted;
    }));
    announce(to);
  }
  void reconnect() { reconnect(simulator()); }

  // Waits for a case that was asked to reset since it announced itself as `before` to reappear.
  void waitForRestart(const tessaryn::platform::EAAccessory& before, int resetsBefore) {
    if (simulator().state().resets == resetsBefore) return;
    ASSERT_TRUE(waitUntil(
        [&] { return simulator().accessory().connectionID != before.connectionID; }))
        << "the case did not reappear";
  }

  // The host dies: nothing more of its update is sent, its session ends, and the request in
  // flight ends with its time-out (a new process starts with an empty queue). The case then
  // notices the host is gone before anything else happens: a reset it has read is carried out,
  // one still on its way is lost with the connection. Otherwise whether the case restarts would
  // depend on how soon it reads a reset written just before the kill.
  //
  // A step the updater had begun when it was released still holds it and sends what that step
  // sends (a reset after the switch's answer, the blocks after the erase's). A killed process
  // would have sent it before dying or not at all, never after its session ended: so the
  // session ends only once no step of the released updater is left running.
  void killHost() {
    const std::weak_ptr<FirmwareUpdater> released = updater_;
    updater_.reset();
    EXPECT_TRUE(waitUntil([&] { return released.expired(); })) << "a step never ended";
    runOnMain([&] { link_.controller().closeSession(); });
    simulator().disconnect();
    settleRequests();
    // The next launch knows only what its store holds.
    {
      std::lock_guard lock(identityMutex_);
      announcedConnection_ = 0;
    }
    openStore();
    updater_ = makeUpdater();
  }

  // Starts an update; the outcome tells once it has completed.
  std::shared_ptr<UpdateOutcome> startUpdate() {
    auto outcome = std::make_shared<UpdateOutcome>();
    clearStep();
    updater_->updateTheFirmware([outcome](std::optional<tessaryn::platform::NSError> error) {
      outcome->error = std::move(error);
      outcome->calls.fetch_add(1);
    });
    return outcome;
  }

  // Starts an update and lets it run until the case has received `requests` requests in all,
  // the update shows `step` (whose pause is not passed), or the update has ended, letting each
  // other pause pass once the updater has entered it. `following`: a case that restarts on the
  // way is reconnected as the connection manager does, each time it does.
  std::shared_ptr<UpdateOutcome> startUntil(std::size_t requests, std::string_view step = {},
                                            bool following = false) {
    auto outcome = startUpdate();
    std::set<std::string> pausesPassed;
    const auto reached = [&] {
      if (simulator().receivedRequests().size() >= requests || outcome->calls.load() > 0) {
        return true;
      }
      const auto shown = stepLabel_->text();
      if (!step.empty() && shown == step) return true;
      if ((shown == tessaryn::kStepVerifying || shown == tessaryn::kStepSettingLocation) &&
          pausesPassed.insert(shown).second) {
        advance(FirmwareUpdater::kPauseBetweenPhases);
      }
      return false;
    };
    if (following) {
      followRestarts(reached);
    } else {
      EXPECT_TRUE(waitUntil(reached));
    }
    return outcome;
  }

  // The step an update killed earlier showed must not pass for this one's.
  void clearStep() {
    runOnMain([&] { stepLabel_->setText(""); });
  }

  // Runs one update to its end, letting the two pauses pass on the platform clock as soon as
  // the updater has entered them. A case that restarts is reconnected as the connection manager
  // does once it reappears, each time it does, and the updater's looks for it pass.
  std::shared_ptr<UpdateOutcome> update() { return runToTheEnd(startUpdate()); }

  // Runs the update started as `outcome` to its end, as update() does.
  std::shared_ptr<UpdateOutcome> runToTheEnd(std::shared_ptr<UpdateOutcome> outcome) {
    // A case found in its bootloader may be restarted before anything is written.
    for (auto step : {tessaryn::kStepVerifying, tessaryn::kStepSettingLocation}) {
      followRestarts([&] { return outcome->calls.load() > 0 || stepLabel_->text() == step; });
      if (outcome->calls.load() > 0) break;
      advance(FirmwareUpdater::kPauseBetweenPhases);
    }
    followRestarts([&] { return outcome->calls.load() > 0; });
    drainMain();
    EXPECT_EQ(outcome->calls.load(), 1);
    // A reset that pointed the case back may have lost its answer to the restart; it then waits
    // for its time-out, which only the test moves on.
    settleRequests();
    return outcome;
  }

  // Lets every request still out end with its time-out.
  void settleRequests() {
    EXPECT_TRUE(waitUntil([&] {
      if (link_.taskQueue()->waitingCallers().empty()) return true;
      advance(FirmwareUpdater::kEraseTimeout);
      return false;
    }));
  }

  // Until `done` holds: each time the case reappears under a new connection its session is
  // opened again and the case announced, as the connection manager does.
  void followRestarts(const std::function<bool()>& done) {
    EXPECT_TRUE(waitUntil([&] {
      const auto session = link_.controller().accessory();
      const bool dropped =
          link_.controller().writeStreamStatus() != tessaryn::platform::StreamStatus::open;
      if (!session || dropped ||
          simulator().accessory().connectionID != session->eaAccessory.connectionID) {
        // A reply sent before the restart is read first; one lost with the connection leaves
        // its request to its time-out.
        if (!waitUntil([&] { return link_.taskQueue()->waitingCallers().empty(); },
                       std::chrono::seconds(2))) {
          settleRequests();
        }
        reconnect();
        return false;
      }
      return done();
    })) << "stuck after the reset";
  }

  std::optional<test_support::FirmwareResources> resources_;
  std::filesystem::path accessoryFolder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessories_;
  e2e::SimulatedCaseLink link_;
  std::shared_ptr<FirmwareUpdater> updater_;
  std::shared_ptr<tessaryn::platform::ProgressView> bar_ = std::make_shared<tessaryn::platform::ProgressView>();
  std::shared_ptr<tessaryn::platform::Label> stepLabel_ = std::make_shared<tessaryn::platform::Label>();
  std::shared_ptr<tessaryn::platform::Label> timeLabel_ = std::make_shared<tessaryn::platform::Label>();
  // The connection of the case last announced, and that case's own serial number.
  std::mutex identityMutex_;
  std::uint64_t announcedConnection_ = 0;
  std::string announcedSerial_;
  // The case the update tells the connection manager it waits for.
  std::optional<tessaryn::CaseIdentity> awaited_;
  std::optional<tessaryn::CaseIdentity> awaited() {
    std::lock_guard lock(identityMutex_);
    return awaited_;
  }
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
  ASSERT_EQ(requests.size(), 3 + 2 * blocks + 3);
  const Bytes header(kTestSecurityHeader.begin(), kTestSecurityHeader.end());
  EXPECT_EQ(requests[0].bytes, (Bytes{0x00, 0x02, 0xFF, 0x00}));
  // The case is first pointed at the image it runs, so no reset can start location 2 while
  // it is being written.
  Bytes keep{0x00, 0x03, 0xFF, 0x05};
  keep.insert(keep.end(), header.begin(), header.end());
  keep.push_back(0x01);
  EXPECT_EQ(requests[1].bytes, keep);
  Bytes erase{0x00, 0x04, 0xFF, 0x05};
  erase.insert(erase.end(), header.begin(), header.end());
  erase.push_back(0x02);
  EXPECT_EQ(requests[2].bytes, erase);
  const Bytes expectedFlash = padded(image);
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto address = tessaryn::byteValue(static_cast<std::uint32_t>(0x08080200 + 32 * i));
    Bytes write{0x00, 0x06, 0xFF, 0x28};
    write.insert(write.end(), header.begin(), header.end());
    write.insert(write.end(), address.begin(), address.end());
    write.insert(write.end(), expectedFlash.begin() + static_cast<long>(32 * i),
                 expectedFlash.begin() + static_cast<long>(32 * i + 32));
    EXPECT_EQ(requests[3 + i].bytes, write) << "write " << i;
    Bytes read{0x00, 0x05, 0xFF, 0x04};
    read.insert(read.end(), address.begin(), address.end());
    EXPECT_EQ(requests[3 + blocks + i].bytes, read) << "read " << i;
  }
  Bytes set{0x00, 0x03, 0xFF, 0x05};
  set.insert(set.end(), header.begin(), header.end());
  set.push_back(0x02);
  EXPECT_EQ(requests[3 + 2 * blocks].bytes, set);
  EXPECT_EQ(requests[3 + 2 * blocks + 1].bytes, (Bytes{0x00, 0x09, 0x00, 0x00}));
  // Back after its restart, the case is asked what runs.
  EXPECT_EQ(requests.back().bytes, (Bytes{0x00, 0x02, 0xFF, 0x00}));

  auto state = simulator().state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
  const auto& flash = state.bootloader.flash(ProgramLocation::location2);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<long>(expectedFlash.size())),
            expectedFlash);
  EXPECT_EQ(flash[expectedFlash.size()], 0xFF) << "nothing written past the image";

  EXPECT_FLOAT_EQ(bar_->progress(), 1.0f);
  EXPECT_EQ(bar_->changes().size(), 2 * blocks);
  // At the last block's answer the pause, the switch and the reset are still ahead (each a
  // block write's share of the fixed estimate, the clock standing still).
  const auto perWrite = static_cast<float>(
      (65.0 - 1.0) / (static_cast<double>(blocks) * (1 + FirmwareUpdater::kReadBackPaceRatio) + 2));
  EXPECT_EQ(timeLabel_->text(), FirmwareUpdater::remainingTimeText(0, 2 * perWrite + 0.5f));
  EXPECT_NE(timeLabel_->text(), "About 0 seconds remaining.");
  EXPECT_EQ(stepLabel_->text(), tessaryn::kStepResetting);
  EXPECT_EQ(updater_->totalIterations(), 0);
}

INSTANTIATE_TEST_SUITE_P(ImageSizes, FullUpdate, ::testing::Values(64, 65, 6000));

TEST_F(FirmwareUpdateOverCaseLink, TheNextUpdateGoesToTheOtherLocation) {
  resources_->writeImage(ProgramLocation::location1, firmwareImage(100, 1));
  resources_->writeImage(ProgramLocation::location2, firmwareImage(100, 2));
  const auto before = simulator().accessory();
  ASSERT_EQ(update()->error, std::nullopt);
  waitForRestart(before, 0);
  reconnect();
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
  EXPECT_EQ(switchesTo(requests, ProgramLocation::location2), 0u);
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
  EXPECT_EQ(switchesTo(requests, ProgramLocation::location2), 0u);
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

// A case left pointed at its other location (a switch whose answer was lost, a host killed
// between the switch and the reset) and then updated again: a host killed while that location
// is written, and a reset after, must still find the case pointed at, and starting, a whole
// image; and the update after that goes through.
TEST_F(FirmwareUpdateOverCaseLink, AnInterruptedUpdateNeverLeavesTheCaseToStartAHalfWrittenImage) {
  constexpr std::size_t kBlocks = 40;
  resources_->writeImages(firmwareImage(kBlocks * 32));
  struct Way {
    const char* what;
    ReplyFault fault;
  };
  for (const auto& way : {Way{"the switch's answer lost to a disconnection", ReplyFault::disconnecting()},
                          Way{"the host killed between the switch and the reset", ReplyFault::dropped()}}) {
    SCOPED_TRACE(way.what);
    auto outcome = startUntil(SIZE_MAX, tessaryn::kStepSettingLocation);
    ASSERT_EQ(stepLabel_->text(), tessaryn::kStepSettingLocation)
        << "ended: " << outcome->calls.load() << " "
        << (outcome->error ? outcome->error->localizedDescription : "");
    // The switch comes next, after the pause.
    const auto beforeSwitch = simulator().receivedRequests().size();
    simulator().injectFault(OPCode::OPC_SET_PRGRM_LOCTN, way.fault);
    advance(FirmwareUpdater::kPauseBetweenPhases);
    ASSERT_TRUE(waitUntil([&] { return simulator().receivedRequests().size() > beforeSwitch; }));
    killHost();
    auto state = simulator().state();
    ASSERT_NE(state.bootloader.selected, state.bootloader.running) << "the switch reached the case";
    EXPECT_TRUE(pointedAtAWholeImage(state));

    // The next update, killed a third of the way through its writes.
    reconnect();
    const auto next = simulator().receivedRequests().size();
    startUntil(next + 3 + kBlocks / 3);
    killHost();
    EXPECT_TRUE(pointedAtAWholeImage(simulator().state())) << "while the other is half written";

    // A reset now starts a whole image.
    reconnect();
    const auto beforeReset = simulator().accessory();
    const int resets = simulator().state().resets;
    auto reset = std::make_shared<UpdateOutcome>();
    tessaryn::RequesterAccess::make<tessaryn::VevezIrodRouter>(link_.requester())
        .softwareReset(std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
                       [reset](std::optional<tessaryn::platform::NSError> error) {
                         reset->error = std::move(error);
                         reset->calls.fetch_add(1);
                       });
    ASSERT_TRUE(waitUntil([&] { return reset->calls.load() > 0; }));
    EXPECT_EQ(reset->error, std::nullopt);
    EXPECT_NE(simulator().state().bootloader.running, ProgramLocation::bootLoader);
    waitForRestart(beforeReset, resets);
    reconnect();
  }
  EXPECT_EQ(update()->error, std::nullopt);
  EXPECT_TRUE(pointedAtAWholeImage(simulator().state()));
}

// Hosts killed at scattered points of repeated updates, with a reset after each kill: the case
// is never pointed at, nor running, anything but a whole image.
TEST_F(FirmwareUpdateOverCaseLink, KillsAtAnyPointNeverLeaveTheCasePointedAtAnIncompleteImage) {
  constexpr std::size_t kBlocks = 12;
  resources_->writeImages(firmwareImage(kBlocks * 32));
  constexpr std::size_t kPerUpdate = 3 + 2 * kBlocks + 2;
  // Points spread over every phase: keep, erase, write, verify, switch, reset; and a kill in
  // the writes after each kill near the switch.
  for (std::size_t killAt : {2u, 3u, 9u, 20u, 27u, 9u, 28u, 9u, 29u, 16u}) {
    SCOPED_TRACE(killAt);
    ASSERT_LE(killAt, kPerUpdate);
    const auto before = simulator().accessory();
    const int resets = simulator().state().resets;
    startUntil(simulator().receivedRequests().size() + killAt);
    killHost();
    EXPECT_TRUE(pointedAtAWholeImage(simulator().state()));
    waitForRestart(before, resets);
    reconnect();
  }
  EXPECT_EQ(update()->error, std::nullopt);
  EXPECT_NE(simulator().state().bootloader.running, ProgramLocation::bootLoader);
}

// The case whose image was checked goes away in the pause before the switch and another takes
// its place at once: the host hears of it at once, and the new case receives no switch and no
// reset.
TEST_F(FirmwareUpdateOverCaseLink, ACaseSwappedAfterVerifyGetsNoSwitchAndNoReset) {
  constexpr std::size_t kBlocks = 10;
  resources_->writeImage(ProgramLocation::location2, firmwareImage(kBlocks * 32));
  auto outcome = startUntil(SIZE_MAX, tessaryn::kStepSettingLocation);
  ASSERT_EQ(stepLabel_->text(), tessaryn::kStepSettingLocation);

  simulator().stop();
  // No time passes on the platform clock: no request can time out meanwhile.
  ASSERT_TRUE(waitUntil([&] { return outcome->calls.load() > 0; }, std::chrono::seconds(5)))
      << "not told of the disconnection";
  EXPECT_EQ(outcome->error, tessaryn::makeNSError(tessaryn::HwCommunicationErrorCode::caseNotConnected));

  case_sim::SimulatorOptions options;
  options.folder = accessoryFolder_;
  options.profile.batteryNotificationInterval = 0;
  auto started = case_sim::CaseSimulator::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto other = std::move(started).value();
  reconnect(*other);
  advance(FirmwareUpdater::kPauseBetweenPhases);
  drainMain();
  ASSERT_TRUE(e2e::waitForEarlierRequests(*link_.requester()));
  const auto requests = other->receivedRequests();
  EXPECT_EQ(countOf(requests, OPCode::OPC_SET_PRGRM_LOCTN), 0u);
  EXPECT_EQ(countOf(requests, OPCode::OPC_RESET_CASE), 0u);
  EXPECT_EQ(outcome->calls.load(), 1);
  runOnMain([&] { link_.controller().closeSession(); });
}

// Hands frames to the session controller; while the first write block is being written (on
// the thread that queues the update's blocks), runs `swap` once.
class SwapAtTheFirstBlock : public tessaryn::FrameSink {
 public:
  SwapAtTheFirstBlock(tessaryn::TSEASessionController& controller, std::function<void()> swap)
      : controller_(controller), swap_(std::move(swap)) {}
  void writeDataToStream(Bytes data) override { controller_.writeDataToStream(std::move(data)); }
  std::uint64_t currentSession() const override { return controller_.currentSession(); }
  bool writeFrame(Bytes data, std::uint64_t session) override {
    const auto code = tessaryn::rawValue(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK);
    const bool block = data.size() > 2 && data[1] == (code & 0xFF) && data[2] == (code >> 8);
    const bool written = controller_.writeFrame(std::move(data), session);
    if (block && !swapped_.exchange(true)) swap_();
    return written;
  }

 private:
  tessaryn::TSEASessionController& controller_;
  std::function<void()> swap_;
  std::atomic<bool> swapped_{false};
};

// The case being updated goes away while the write phase is still queueing its blocks, and
// another case is connected at once: the host hears that the case is not connected, and the
// other case receives none of the update's requests.
TEST_F(FirmwareUpdateOverCaseLink, ACaseSwappedInTheWritePhaseGetsNoBlockOfTheEndedUpdate) {
  resources_->writeImage(ProgramLocation::location2, firmwareImage(200 * 32));
  case_sim::SimulatorOptions options;
  options.folder = accessoryFolder_;
  options.name = "other-case";
  options.profile.batteryNotificationInterval = 0;
  auto started = case_sim::CaseSimulator::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  const auto other = std::move(started).value();

  // The link's sink until the test ends.
  const auto sink = std::make_shared<SwapAtTheFirstBlock>(link_.controller(), [&] {
    // As the connection manager does when the case goes away and the other one is listed.
    runOnMain([&] {
      link_.controller().closeSession();
      link_.controller().setupController(
          {other->accessory(), std::string(case_sim::kDefaultProtocolString)});
      return link_.controller().openSession();
    });
    EXPECT_TRUE(waitUntil([&] {
      return link_.controller().writeStreamStatus() == tessaryn::platform::StreamStatus::open &&
             other->acceptedConnections() == 1;
    }));
  });
  link_.taskQueue()->setFrameSink(sink);

  auto outcome = startUntil(SIZE_MAX);
  ASSERT_EQ(outcome->calls.load(), 1);
  EXPECT_EQ(outcome->error,
            tessaryn::makeNSError(tessaryn::HwCommunicationErrorCode::caseNotConnected));
  ASSERT_TRUE(e2e::waitForEarlierRequests(*link_.requester()));
  drainMain();
  EXPECT_EQ(opCodes(other->receivedRequests()),
            std::vector<std::uint16_t>{tessaryn::rawValue(OPCode::OPC_CASE_FRMWRE_VRSN)})
      << countOf(other->receivedRequests(), OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK)
      << " write blocks reached the other case";
  EXPECT_EQ(countOf(simulator().receivedRequests(), OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK), 1u);
  runOnMain([&] { link_.controller().closeSession(); });
}

// A second case, listed beside the one being updated all along or plugged in while it
// restarts, is connected as soon as the updated case goes for its reset, as the connection
// manager connects the next listed case. It receives nothing of the update: the update waits
// for its own case, known by its accessory's serial number and its own, has the connection
// manager put it back in place of the other, and succeeds once it runs the new image.
TEST_F(FirmwareUpdateOverCaseLink, AnotherCaseConnectedWhileTheUpdatedOneRestartsGetsNothingOfIt) {
  resources_->writeImages(firmwareImage(20 * 32));
  const tessaryn::CaseIdentity updated{simulator().accessory().serialNumber,
                                      simulator().state().profile.serialNumber};
  for (const bool listedAllAlong : {true, false}) {
    SCOPED_TRACE(listedAllAlong ? "listed all along" : "plugged in during the wait");
    std::unique_ptr<case_sim::CaseSimulator> other;
    const auto plugInOther = [&] {
      case_sim::SimulatorOptions options;
      options.folder = accessoryFolder_;
      options.name = "other-case";
      options.profile.batteryNotificationInterval = 0;
      options.profile.accessorySerialNumber = "VX25OTHERACCESSORY";
      options.profile.serialNumber = "VX25OTHR";
      auto started = case_sim::CaseSimulator::start(std::move(options));
      ASSERT_TRUE(started) << started.error();
      other = std::move(started).value();
    };
    if (listedAllAlong) plugInOther();
    const auto written = simulator().state().bootloader.running == ProgramLocation::location1
                             ? ProgramLocation::location2
                             : ProgramLocation::location1;
    const auto before = simulator().accessory().connectionID;

    auto outcome = startUntil(SIZE_MAX, tessaryn::kStepSettingLocation);
    ASSERT_EQ(stepLabel_->text(), tessaryn::kStepSettingLocation);
    advance(FirmwareUpdater::kPauseBetweenPhases);
    bool otherConnected = false;
    bool putBack = false;
    ASSERT_TRUE(waitUntil([&] {
      if (outcome->calls.load() > 0) return true;
      if (!otherConnected && simulator().accessory().connectionID != before) {
        if (!other) plugInOther();
        reconnect(*other);
        otherConnected = true;
        // Time passes while the other case is connected.
        advance(0.5);
        return false;
      }
      // Once, as the connection manager puts the awaited case back: a second reconnect would
      // end the session the update's checks are under way on.
      if (otherConnected && !putBack && awaited() == updated) {
        reconnect();
        putBack = true;
      }
      return false;
    })) << "the update never ended";
    settleRequests();

    EXPECT_EQ(outcome->error, std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->receivedRequests().empty())
        << opCodes(other->receivedRequests()).size() << " requests reached the other case";
    EXPECT_EQ(simulator().state().bootloader.running, written);
    EXPECT_EQ(awaited(), std::nullopt) << "still awaited";
    runOnMain([&] { link_.controller().closeSession(); });
    other.reset();
    reconnect();
  }
}

// The case's link drops under a verify read: the case is gone, and the update says so (not
// that the image failed). The link dropping under the reset: the case is seen back as soon as
// its link is open again, not after the whole wait for a restart, and asked again to reset.
TEST_F(FirmwareUpdateOverCaseLink, ADropDuringVerifyOrAtTheResetEndsAsTheCaseGoneOrBack) {
  resources_->writeImages(firmwareImage(8 * 32));
  simulator().injectFault(OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, ReplyFault::disconnecting());
  auto dropped = update();
  EXPECT_EQ(dropped->error,
            tessaryn::makeNSError(tessaryn::HwCommunicationErrorCode::caseNotConnected));
  EXPECT_EQ(dropped->error->code, 1);
  EXPECT_EQ(switchesTo(simulator().receivedRequests(), ProgramLocation::location2), 0u);
  EXPECT_EQ(simulator().state().bootloader.running, ProgramLocation::location1);

  reconnect();
  const auto startedAt = tessaryn::platform::Clock::current().uptime();
  simulator().injectFault(OPCode::OPC_RESET_CASE, ReplyFault::disconnecting());
  const auto atReset = update();
  const auto waited = tessaryn::platform::toSeconds(tessaryn::platform::Clock::current().uptime() -
                                                    startedAt);
  EXPECT_LT(waited, FirmwareUpdater::kRestartTimeout) << "waited for the whole restart bound";
  // The case never took the reset, and is back on its old image under the same connection:
  // asked again, it starts the new one.
  EXPECT_EQ(atReset->error, std::nullopt);
  EXPECT_EQ(simulator().state().bootloader.running, ProgramLocation::location2);
  EXPECT_EQ(countOf(simulator().receivedRequests(), OPCode::OPC_RESET_CASE), 2u);
}

// A set-location whose request or answer is lost is asked again, wherever it comes (pointing
// the case at the image it runs before the erase, or the switch to the image written): the
// update succeeds, the case runs the image written, and the image it ran was never erased
// while the case was pointed at it.
TEST_F(FirmwareUpdateOverCaseLink, ALostSetLocationIsAskedAgain) {
  constexpr std::size_t kBlocks = 4;
  resources_->writeImages(firmwareImage(kBlocks * 32));
  struct Way {
    const char* what;
    ReplyFault fault;
    // Requests of the update up to the one lost.
    std::size_t lostAt;
  };
  const std::size_t keep = 2;
  const std::size_t theSwitch = 3 + 2 * kBlocks + 1;
  for (const auto& way : {Way{"the request before the erase", ReplyFault::lost(), keep},
                          Way{"the answer before the erase", ReplyFault::dropped(), keep},
                          Way{"the switch's request", ReplyFault::lost().after(1), theSwitch},
                          Way{"the switch's answer", ReplyFault::dropped().after(1), theSwitch}}) {
    SCOPED_TRACE(way.what);
    const auto sentBefore = simulator().receivedRequests().size();
    const int erasesBefore = simulator().state().bootloader.erases;
    const auto running = simulator().state().bootloader.running;
    simulator().injectFault(OPCode::OPC_SET_PRGRM_LOCTN, way.fault);
    auto outcome = startUntil(sentBefore + way.lostAt);
    ASSERT_EQ(outcome->calls.load(), 0);
    // Nothing answers it: it ends with its time-out. The clock moves only until it is asked
    // again, so that the second ask has all its time.
    const auto setsSent = [&] {
      const auto requests = simulator().receivedRequests();
      return countOf({requests.begin() + static_cast<long>(sentBefore), requests.end()},
                     OPCode::OPC_SET_PRGRM_LOCTN);
    };
    const auto lost = setsSent();
    ASSERT_TRUE(waitUntil([&] {
      if (setsSent() > lost || outcome->calls.load() > 0) return true;
      advance(0.05);
      return false;
    }));
    runToTheEnd(outcome);
    EXPECT_EQ(outcome->error, std::nullopt) << outcome->error->localizedDescription;
    const auto state = simulator().state();
    EXPECT_NE(state.bootloader.running, running);
    EXPECT_EQ(state.bootloader.erases, erasesBefore + 1);
    const auto requests = simulator().receivedRequests();
    const std::vector<case_sim::RequestFrame> sent(
        requests.begin() + static_cast<long>(sentBefore), requests.end());
    EXPECT_EQ(countOf(sent, OPCode::OPC_SET_PRGRM_LOCTN), 3u) << "asked once more";
    EXPECT_EQ(countOf(sent, OPCode::OPC_RESET_CASE), 1u);
    reconnect();
  }
}

class FirmwareUpdateOfAnOlderCase : public FirmwareUpdateOverCaseLink {
 protected:
  case_sim::CaseProfile profile() const override {
    auto older = case_sim::defaultCaseProfile();
    older.firmwareVersion = "2.4.9";
    return older;
  }

  // The case, running the other location, is updated with `bad` in `written`, which it cannot
  // start: it restarts into its bootloader, and the host is killed there, its update waiting.
  void killedInTheBootloaderAfter(ProgramLocation written, const Bytes& bad) {
    simulator().setBuiltImages(built1_, built2_);
    resources_->writeImage(ProgramLocation::location1,
                           written == ProgramLocation::location1 ? bad : built1_);
    resources_->writeImage(ProgramLocation::location2,
                           written == ProgramLocation::location2 ? bad : built2_);
    const auto before = simulator().accessory().connectionID;
    startUntil(SIZE_MAX, tessaryn::kStepSettingLocation);
    ASSERT_EQ(stepLabel_->text(), tessaryn::kStepSettingLocation);
    advance(FirmwareUpdater::kPauseBetweenPhases);
    ASSERT_TRUE(waitUntil([&] {
      return simulator().accessory().connectionID != before &&
             simulator().state().bootloader.running == ProgramLocation::bootLoader;
    })) << "the case did not restart into its bootloader";
    killHost();
  }

  // The images built for each location, the only ones the case starts there.
  const Bytes built1_ = firmwareImage(20 * 32, 1);
  const Bytes built2_ = firmwareImage(20 * 32 + 7, 2);
};

// The case restarts into the image written and reports its version: no update is offered
// any more.
TEST_F(FirmwareUpdateOfAnOlderCase, TheCaseRestartsWithTheNewVersionAndNoUpdateIsOffered) {
  resources_->writeImage(ProgramLocation::location2, firmwareImage(6000));
  test_support::FirmwareResources::connectCase(2, "2.4.9");
  EXPECT_TRUE(FirmwareUpdater::isNewFirmwareAvailable());
  const auto before = simulator().accessory();

  ASSERT_EQ(update()->error, std::nullopt);
  ASSERT_TRUE(waitUntil(
      [&] { return simulator().accessory().connectionID != before.connectionID; }))
      << "the case did not reappear";
  EXPECT_EQ(simulator().accessory().firmwareRevision, "2.5.4");

  reconnect();
  auto version = std::make_shared<std::optional<std::string>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  link_.requester()->send(
      std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_CASE_FRMWRE_VRSN, std::nullopt),
      [version, answered](std::shared_ptr<tessaryn::VintraMessage> reply,
                          std::optional<tessaryn::platform::NSError>) {
        if (reply && reply->data()) *version = tessaryn::ResponseParser::firmwareVersion(*reply->data());
        answered->store(true);
      });
  ASSERT_TRUE(waitUntil([&] { return answered->load(); }));
  ASSERT_EQ(*version, "2.5.4");
  test_support::FirmwareResources::connectCase(2, **version);
  EXPECT_FALSE(FirmwareUpdater::isNewFirmwareAvailable());
}

// Images the case cannot start, written whole and read back equal: each update fails saying
// so, and the case, pointed back at the image it ran and reset, runs it again with its version
// unchanged. The image it ran is never erased, and the good image goes through after them.
TEST_F(FirmwareUpdateOfAnOlderCase, AnImageTheCaseCannotStartFailsTheUpdateAndKeepsTheOldFirmware) {
  const Bytes& built1 = built1_;
  const Bytes& built2 = built2_;
  simulator().setBuiltImages(built1, built2);
  Bytes corrupt = built2;
  corrupt[100] ^= 0x01;
  const Bytes truncated(built2.begin(), built2.end() - 40);
  struct Bad {
    const char* what;
    Bytes image;
  };
  for (const auto& bad : {Bad{"corrupt", corrupt}, Bad{"truncated", truncated},
                          Bad{"built for the other location", built1}}) {
    SCOPED_TRACE(bad.what);
    resources_->writeImage(ProgramLocation::location2, bad.image);
    const auto outcome = update();
    EXPECT_EQ(outcome->error,
              tessaryn::makeNSError(tessaryn::FwUpdateErrorCode::newFirmwareDidNotStart));
    // Pointed back and reset, the case restarts into its own firmware.
    ASSERT_TRUE(waitUntil([&] {
      return simulator().state().bootloader.running == ProgramLocation::location1;
    })) << "the case did not restart into the image it ran";
    const auto state = simulator().state();
    EXPECT_EQ(state.bootloader.selected, ProgramLocation::location1);
    EXPECT_FALSE(state.bootloader.location1Erased);
    EXPECT_EQ(state.profile.firmwareVersion, "2.4.9");
    ASSERT_TRUE(waitUntil([&] { return simulator().accessory().firmwareRevision == "2.4.9"; }));
    reconnect();
  }

  resources_->writeImage(ProgramLocation::location2, built2);
  EXPECT_EQ(update()->error, std::nullopt);
  const auto state = simulator().state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
  EXPECT_EQ(state.profile.firmwareVersion, "2.5.4");
  EXPECT_FALSE(state.bootloader.location1Erased) << "the image it ran was kept";
}

// An image the case cannot start is written and the host is killed while the case sits in its
// bootloader. The next launch, with its store or having lost it (a reinstalled app, a wiped
// phone) and carrying another image the case cannot start, has the case show which image it
// starts before anything is erased: kept or not, no store and no image recognised decides it.
// Pointed at location 2 (when it reads back as the image carried) and reset, the case stays in
// its bootloader; pointed at its own firmware, it starts it. Location 2 is written, does not
// start, and the case is returned to its own firmware, as the error says. Its last whole image
// is never erased, and the good image then goes through.
class AKillInTheBootloader : public FirmwareUpdateOfAnOlderCase,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(AKillInTheBootloader, NeverCostsTheCaseItsLastWholeImage) {
  const bool storeLost = GetParam();
  Bytes corrupt = built2_;
  corrupt[100] ^= 0x01;
  ASSERT_NO_FATAL_FAILURE(killedInTheBootloaderAfter(ProgramLocation::location2, corrupt));
  if (storeLost) {
    openStore("Database of the next install");
    corrupt[200] ^= 0x01;
    resources_->writeImage(ProgramLocation::location2, corrupt);
  }
  reconnect();

  const auto sentBefore = simulator().receivedRequests().size();
  EXPECT_EQ(update()->error,
            tessaryn::makeNSError(tessaryn::FwUpdateErrorCode::newFirmwareDidNotStart));
  ASSERT_TRUE(waitUntil([&] {
    return simulator().state().bootloader.running == ProgramLocation::location1;
  })) << "the case is not back on its own firmware";
  auto state = simulator().state();
  EXPECT_FALSE(state.bootloader.location1Erased) << "the last whole image was erased";
  EXPECT_EQ(state.profile.firmwareVersion, "2.4.9");
  const auto requests = simulator().receivedRequests();
  const std::vector<case_sim::RequestFrame> sinceKill(
      requests.begin() + static_cast<long>(sentBefore), requests.end());
  // Location 2 is tried only when it reads back as the image carried.
  EXPECT_EQ(switchesTo(sinceKill, ProgramLocation::location2), storeLost ? 1u : 2u);
  EXPECT_EQ(switchesTo(sinceKill, ProgramLocation::location1), 3u)
      << "tried, pointed at before the erase, and after the failed start";
  reconnect();

  resources_->writeImage(ProgramLocation::location2, built2_);
  EXPECT_EQ(update()->error, std::nullopt);
  state = simulator().state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
  EXPECT_EQ(state.profile.firmwareVersion, "2.5.4");
  EXPECT_FALSE(state.bootloader.location1Erased);
  const auto kept = tessaryn::CaseFirmwareRecords::load(simulator().accessory().serialNumber,
                                                        state.profile.serialNumber);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->lastStarted, tessaryn::rawValue(ProgramLocation::location2));
}

INSTANTIATE_TEST_SUITE_P(StoreKeptOrLost, AKillInTheBootloader, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("StoreLost")
                                             : std::string("StoreKept");
                         });

// A case in its bootloader holds its own firmware in location 1, the image it last started, and
// in location 2 another app's image that it cannot start, which it is pointed at (that app was
// killed as the case restarted into it). A host updates it: the probe points the case at
// location 1 and asks it to reset, but the case drops its link instead of taking the reset and
// comes back under a new connection ID, as a reconnected accessory does, still in its
// bootloader. That shows nothing of location 1: the reset is asked again, the case starts its
// own firmware, and that image is never erased, whether the host's store knows the case or not
// and whether the image then written starts or not.
class AResetDroppedInTheProbe : public FirmwareUpdateOfAnOlderCase,
                                public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(AResetDroppedInTheProbe, NeverCostsTheCaseTheImageItLastStarted) {
  const auto [newHome, goodImage] = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      killedInTheBootloaderAfter(ProgramLocation::location2, firmwareImage(20 * 32, 9)));
  if (newHome) openStore("Database of a new home");
  // The images this host carries: those built for each location, or both corrupt.
  Bytes first = built1_;
  Bytes second = built2_;
  if (!goodImage) {
    first[100] ^= 0x01;
    second[100] ^= 0x01;
  }
  resources_->writeImage(ProgramLocation::location1, first);
  resources_->writeImage(ProgramLocation::location2, second);
  reconnect();
  ASSERT_EQ(simulator().state().bootloader.running, ProgramLocation::bootLoader);
  ASSERT_EQ(simulator().state().bootloader.selected, ProgramLocation::location2);
  // The probe's first reset: the link drops instead.
  simulator().injectFault(OPCode::OPC_RESET_CASE, ReplyFault::disconnecting());
  const auto connectionBefore = simulator().accessory().connectionID;
  const auto sentBefore = simulator().receivedRequests().size();

  const auto outcome = update();
  EXPECT_NE(simulator().accessory().connectionID, connectionBefore);
  auto state = simulator().state();
  EXPECT_FALSE(state.bootloader.location1Erased) << "the image the case last started was erased";
  const auto requests = simulator().receivedRequests();
  const std::vector<case_sim::RequestFrame> sinceKill(
      requests.begin() + static_cast<long>(sentBefore), requests.end());
  EXPECT_GE(countOf(sinceKill, OPCode::OPC_RESET_CASE), 2u)
      << "the dropped reset was not asked again";
  if (goodImage) {
    EXPECT_EQ(outcome->error, std::nullopt);
    EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
    EXPECT_EQ(state.profile.firmwareVersion, "2.5.4");
  } else {
    EXPECT_EQ(outcome->error,
              tessaryn::makeNSError(tessaryn::FwUpdateErrorCode::newFirmwareDidNotStart));
    ASSERT_TRUE(waitUntil([&] {
      return simulator().state().bootloader.running == ProgramLocation::location1;
    })) << "the case is not back on its own firmware";
    EXPECT_EQ(simulator().state().profile.firmwareVersion, "2.4.9");
  }
}

INSTANTIATE_TEST_SUITE_P(HomesAndImages, AResetDroppedInTheProbe,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "NewHome" : "StoreKept") +
                                  (std::get<1>(info.param) ? "GoodImage" : "BadImage");
                         });

// A case in its bootloader that restarts under the connection ID it had, its descriptor left in
// place: only the end of its session and its announcement on a new one show each restart. The
// store orders the tries with location 2 first, which holds another app's image and does not
// start: that shows, the probe goes on to location 1, which the case starts, and location 2 is
// written and started, all well within the wait for a case that does not come back.
TEST_F(FirmwareUpdateOfAnOlderCase, ACaseBackUnderItsConnectionIDShowsEachRestart) {
  ASSERT_NO_FATAL_FAILURE(
      killedInTheBootloaderAfter(ProgramLocation::location2, firmwareImage(20 * 32, 9)));
  ASSERT_TRUE(tessaryn::CaseFirmwareRecords::save(
      simulator().accessory().serialNumber, simulator().state().profile.serialNumber,
      tessaryn::CaseFirmwareRecord{tessaryn::rawValue(ProgramLocation::location2)}));
  resources_->writeImage(ProgramLocation::location2, built2_);
  simulator().setKeepConnectionID(true);
  reconnect();
  const auto connection = simulator().accessory().connectionID;
  const auto sentBefore = simulator().receivedRequests().size();
  const auto startedAt = tessaryn::platform::Clock::current().uptime();

  const auto outcome = update();
  EXPECT_EQ(outcome->error, std::nullopt) << outcome->error->localizedDescription;
  EXPECT_LT(tessaryn::platform::toSeconds(tessaryn::platform::Clock::current().uptime() - startedAt),
            10.0);
  const auto state = simulator().state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
  EXPECT_EQ(state.profile.firmwareVersion, "2.5.4");
  EXPECT_FALSE(state.bootloader.location1Erased);
  EXPECT_EQ(simulator().accessory().connectionID, connection);
  const auto requests = simulator().receivedRequests();
  const std::vector<case_sim::RequestFrame> sent(requests.begin() + static_cast<long>(sentBefore),
                                                 requests.end());
  EXPECT_EQ(countOf(sent, OPCode::OPC_RESET_CASE), 3u) << "location 2, location 1, the switch";
}

// A good update leaves the case running location 2, the image this framework carries. Another
// app (a home of its own) writes an image the case cannot start to location 1 and resets the case
// into it, and is killed at the disconnect: the case waits in its bootloader. A host with a new
// home then updates it, killed at points spread over its update, or run to the end. What the
// case shows decides: location 2 is never erased, the case always holds an image it starts, and
// the update run to the end succeeds.
TEST_F(FirmwareUpdateOfAnOlderCase, AnotherAppsImageInTheBootloaderNeverCostsTheImageCarried) {
  const Bytes anotherApps = firmwareImage(20 * 32, 9);
  const auto ours = [&] {
    resources_->writeImage(ProgramLocation::location1, built1_);
    resources_->writeImage(ProgramLocation::location2, built2_);
  };
  simulator().setBuiltImages(built1_, built2_);
  const auto erasesOf = [&](std::size_t from, ProgramLocation location) {
    const auto requests = simulator().receivedRequests();
    return std::count_if(requests.begin() + static_cast<long>(from), requests.end(),
                         [&](const case_sim::RequestFrame& request) {
                           return request.opCode ==
                                      tessaryn::rawValue(OPCode::OPC_ERASE_PRGRM_LOCTN) &&
                                  request.payload.back() == tessaryn::rawValue(location);
                         });
  };
  int homes = 0;
  // Requests of the new home's update before its kill; none: run to the end.
  const std::vector<std::optional<std::size_t>> kills = {std::nullopt, 2,  12, 24, 25,
                                                         26,           27, 30, 40, 55};
  for (const auto& killAt : kills) {
    SCOPED_TRACE(killAt ? "killed after " + std::to_string(*killAt) + " requests"
                        : std::string("run to the end"));
    ours();
    // Two updates at most bring the case to location 2, wherever the last round left it.
    for (int i = 0; i < 2 && simulator().state().bootloader.running != ProgramLocation::location2;
         ++i) {
      update();
    }
    ASSERT_EQ(simulator().state().bootloader.running, ProgramLocation::location2);
    openStore("Database of another app");
    ASSERT_NO_FATAL_FAILURE(killedInTheBootloaderAfter(ProgramLocation::location1, anotherApps));
    auto left = simulator().state();
    ASSERT_EQ(case_sim::startableImage(left.bootloader, ProgramLocation::location2),
              case_sim::StartableImage::bundledImage);
    openStore("Database of new home " + std::to_string(++homes));
    reconnect();
    ours();

    const auto sentBefore = simulator().receivedRequests().size();
    if (!killAt) {
      EXPECT_EQ(update()->error, std::nullopt);
      auto state = simulator().state();
      EXPECT_EQ(case_sim::startableImage(state.bootloader, state.bootloader.running),
                case_sim::StartableImage::bundledImage)
          << "the case runs " << tessaryn::caseName(state.bootloader.running);
      EXPECT_EQ(state.profile.firmwareVersion, "2.5.4");
      EXPECT_EQ(erasesOf(sentBefore, ProgramLocation::location2), 0);
      continue;
    }
    const auto before = simulator().accessory();
    const int resets = simulator().state().resets;
    startUntil(sentBefore + *killAt, {}, true);
    killHost();
    auto state = simulator().state();
    EXPECT_EQ(erasesOf(sentBefore, ProgramLocation::location2), 0) << "the image carried was erased";
    EXPECT_TRUE(case_sim::startableImage(state.bootloader, ProgramLocation::location1) !=
                    case_sim::StartableImage::none ||
                case_sim::startableImage(state.bootloader, ProgramLocation::location2) !=
                    case_sim::StartableImage::none)
        << "no image the case starts is left";
    waitForRestart(before, resets);
    reconnect();
  }
}

}  // namespace
