// The firmware update over a stand-in for the request path: the request sequence, byte for
// byte; the target location; progress and remaining-time texts; and each way an update ends
// early, with what it leaves on the case.
#include "tessaryn/firmware/firmware_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "fake_bootloader.h"
#include "support/case_link_fakes.h"
#include "support/firmware_resources.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/platform/notification_center.h"

namespace tessaryn {
namespace {

using firmware_test::FakeBootloader;
using test_support::firmwareImage;
using test_support::FirmwareResources;
using test_support::kTestSecurityHeader;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const tessaryn::platform::NSError kInvalidParameter = makeNSError(FwUpdateErrorCode::invalidParameter);
const tessaryn::platform::NSError kFailed = makeNSError(FwUpdateErrorCode::failed);

struct Outcome {
  std::atomic<int> calls{0};
  std::optional<tessaryn::platform::NSError> error;
  bool done() const { return calls.load() > 0; }
};

// The request the updater must send, as it must send it.
struct Expected {
  OPCode opCode;
  Bytes payload;
  double timeout = 2.0;
};

Bytes withHeader(Bytes rest) {
  // Made at its size: g++ 12 misreads growing the header's copy (-Warray-bounds).
  Bytes payload(kTestSecurityHeader.size() + rest.size());
  std::copy(rest.begin(), rest.end(),
            std::copy(kTestSecurityHeader.begin(), kTestSecurityHeader.end(), payload.begin()));
  return payload;
}

Bytes addressBytes(std::uint32_t address) {
  const auto bytes = byteValue(address);
  return Bytes(bytes.begin(), bytes.end());
}

// The read requests of `blocks` blocks of `location`, from its start.
std::vector<Expected> readsOf(ProgramLocation location, std::size_t blocks) {
  const auto start = programLocationAddress(location)->startIndex;
  std::vector<Expected> reads;
  for (std::size_t i = 0; i < blocks; ++i) {
    reads.push_back({OPCode::OPC_READ_MMRY_ADDRESS_BLOCK,
                     addressBytes(start + static_cast<std::uint32_t>(32 * i))});
  }
  return reads;
}

// The whole sequence for `image` written to `target` of a case running `running`; `probed`
// are the read requests sent before anything is erased, when the case runs no image.
std::vector<Expected> fullSequence(const Bytes& image, ProgramLocation target,
                                   ProgramLocation running = ProgramLocation::location1,
                                   const std::vector<Expected>& probed = {}) {
  const auto start = programLocationAddress(target)->startIndex;
  std::vector<Expected> sequence{{OPCode::OPC_GET_PRGRM_LOCTN, {}}};
  sequence.insert(sequence.end(), probed.begin(), probed.end());
  if (programLocationAddress(running)) {
    sequence.push_back({OPCode::OPC_SET_PRGRM_LOCTN, withHeader({rawValue(running)})});
  }
  sequence.push_back({OPCode::OPC_ERASE_PRGRM_LOCTN, withHeader({rawValue(target)}), 5.0});
  std::vector<Bytes> blocks;
  for (std::size_t offset = 0; offset < image.size(); offset += 32) {
    Bytes block(image.begin() + static_cast<long>(offset),
                image.begin() + static_cast<long>(std::min(image.size(), offset + 32)));
    block.resize(32, 0xFF);
    blocks.push_back(block);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    Bytes rest = addressBytes(start + static_cast<std::uint32_t>(32 * i));
    rest.insert(rest.end(), blocks[i].begin(), blocks[i].end());
    sequence.push_back({OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK, withHeader(rest)});
  }
  const auto verify = readsOf(target, blocks.size());
  sequence.insert(sequence.end(), verify.begin(), verify.end());
  sequence.push_back({OPCode::OPC_SET_PRGRM_LOCTN, withHeader({rawValue(target)})});
  sequence.push_back({OPCode::OPC_RESET_CASE, {}});
  // Back after its restart: what runs now?
  sequence.push_back({OPCode::OPC_GET_PRGRM_LOCTN, {}});
  return sequence;
}

class FirmwareUpdaterTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    resources_.emplace();
    updater_ = makeUpdater();
  }
  void TearDown() override {
    updater_.reset();
    resources_.reset();
    MainLoopFixture::TearDown();
  }

  std::shared_ptr<FirmwareUpdater> makeUpdater(
      std::optional<SecurityHeader> header = std::nullopt) {
    tessaryn::FirmwareUpdaterDependencies dependencies;
    dependencies.requester = bootloader_;
    dependencies.cancelAllOperations = [bootloader = bootloader_] { bootloader->cancelAll(); };
    dependencies.securityHeader = header;
    dependencies.caseConnection = [this]() -> std::optional<std::uint64_t> {
      const auto id = caseConnection_.load();
      if (id == 0) return std::nullopt;
      return id;
    };
    dependencies.notificationCenter = &center_;
    dependencies.caseIdentity = [this]() -> std::optional<CaseIdentity> {
      if (caseConnection_.load() == 0) return std::nullopt;
      std::lock_guard lock(identityMutex_);
      return identity_;
    };
    dependencies.loadCaseImages = [this](const CaseIdentity& identity) {
      std::lock_guard lock(identityMutex_);
      const auto found = store_.find(identity.serialNumber);
      return found == store_.end() ? std::optional<CaseImages>() : found->second;
    };
    dependencies.saveCaseImages = [this](const CaseIdentity& identity, const CaseImages& images) {
      std::lock_guard lock(identityMutex_);
      store_[identity.serialNumber] = images;
      return true;
    };
    dependencies.awaitCase = [](std::optional<CaseIdentity>) {};
    // A case that restarts comes back under a new connection.
    bootloader_->restarted = [this] { caseBack(); };
    return tessaryn::RequesterAccess::create<FirmwareUpdater>(nullptr, std::move(dependencies));
  }

  // Bar and both labels, as the home screen sets them.
  void attachControls() {
    updater_->setProgressView(bar_);
    updater_->setProgressStepLabel(stepLabel_);
    updater_->setEstimatedTimeLabel(timeLabel_);
  }

  std::shared_ptr<Outcome> start() {
    auto outcome = std::make_shared<Outcome>();
    updater_->updateTheFirmware([outcome](std::optional<tessaryn::platform::NSError> error) {
      outcome->error = std::move(error);
      if (outcome->calls.fetch_add(1) > 0) ADD_FAILURE() << "completion called twice";
    });
    return outcome;
  }

  // Answers every request and lets the pauses pass (`idle` seconds at a time whenever nothing
  // waits for an answer) until the update completes.
  void driveToEnd(const std::shared_ptr<Outcome>& outcome,
                  double idle = FirmwareUpdater::kPauseBetweenPhases) {
    for (int round = 0; round < 100 && !outcome->done(); ++round) {
      bootloader_->answerAll();
      drainMain();
      if (bootloader_->pending() == 0 && !outcome->done()) advance(idle);
    }
    ASSERT_TRUE(waitUntil([&] { return outcome->done(); })) << "the update never completed";
    drainMain();
  }

  std::shared_ptr<Outcome> update() {
    auto outcome = start();
    driveToEnd(outcome);
    return outcome;
  }

  void expectSent(const std::vector<Expected>& expected) {
    const auto sent = bootloader_->sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]->opCode, expected[i].opCode) << "request " << i;
      EXPECT_EQ(sent[i]->data().value_or(Bytes{}), expected[i].payload) << "request " << i;
      EXPECT_EQ(sent[i]->timeout, expected[i].timeout) << "request " << i;
    }
  }

  // The case comes back under a new connection, and is announced connected once its identity
  // was read, as the connection manager does.
  void caseBack() {
    caseConnection_.fetch_add(1);
    announceCase();
  }
  void announceCase() {
    runOnMain([&] { center_.post(NotificationName::AccessoryConnected); });
  }

  // The accessory of the case the request path reaches goes away.
  void postDisconnection(std::uint64_t connectionID) {
    tessaryn::platform::EAAccessory accessory;
    accessory.connectionID = connectionID;
    tessaryn::platform::Notification notification;
    notification.name = std::string(tessaryn::platform::EAAccessoryDidDisconnectNotification);
    notification.userInfo = tessaryn::platform::Notification::UserInfo{};
    notification.userInfo->emplace(std::string(tessaryn::platform::EAAccessoryKey), accessory);
    runOnMain([&] { center_.post(notification); });
  }

  // The connection ID of the accessory the request path reaches; 0: none.
  std::atomic<std::uint64_t> caseConnection_{7};
  // Who that case is, and what the store keeps of each case's images.
  std::mutex identityMutex_;
  std::optional<CaseIdentity> identity_ = CaseIdentity{"VX25ACC", "CASEA"};
  std::map<std::string, CaseImages> store_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<FirmwareResources> resources_;
  std::shared_ptr<FakeBootloader> bootloader_ = std::make_shared<FakeBootloader>();
  std::shared_ptr<FirmwareUpdater> updater_;
  std::shared_ptr<tessaryn::platform::ProgressView> bar_ = std::make_shared<tessaryn::platform::ProgressView>();
  std::shared_ptr<tessaryn::platform::Label> stepLabel_ = std::make_shared<tessaryn::platform::Label>();
  std::shared_ptr<tessaryn::platform::Label> timeLabel_ = std::make_shared<tessaryn::platform::Label>();
};

TEST_F(FirmwareUpdaterTest, AFullUpdateWritesVerifiesSwitchesAndResets) {
  for (std::size_t size : {64u, 65u, 4000u}) {
    SCOPED_TRACE(size);
    bootloader_ = std::make_shared<FakeBootloader>();
    updater_ = makeUpdater();
    const auto image = firmwareImage(size);
    resources_->writeImage(ProgramLocation::location2, image);

    const auto outcome = update();
    EXPECT_EQ(outcome->error, std::nullopt);
    expectSent(fullSequence(image, ProgramLocation::location2));
    EXPECT_EQ(bootloader_->running, ProgramLocation::location2);
    EXPECT_EQ(updater_->totalIterations(), 0);
    EXPECT_EQ(bootloader_->cancelCalls(), 0);
  }
  // 4000 bytes: 125 blocks, the last one padded.
  EXPECT_EQ(bootloader_->flash().size(), 125u);
}

TEST_F(FirmwareUpdaterTest, TheLastBlockIsPaddedAndTheFirstWriteGoesToTheTargetsStart) {
  const auto image = firmwareImage(65);
  resources_->writeImage(ProgramLocation::location2, image);
  EXPECT_EQ(update()->error, std::nullopt);

  const auto sent = bootloader_->sent();
  // get location, set location, erase, then the writes
  EXPECT_THAT(Bytes(sent[3]->data()->begin() + 4, sent[3]->data()->begin() + 8),
              ElementsAre(0x00, 0x02, 0x08, 0x08));
  EXPECT_THAT(Bytes(sent[4]->data()->begin() + 4, sent[4]->data()->begin() + 8),
              ElementsAre(0x20, 0x02, 0x08, 0x08));
  // Made at its size: g++ 12 misreads growing a one-byte vector (-Warray-bounds).
  Bytes lastBlock(32, 0xFF);
  lastBlock[0] = image.back();
  EXPECT_EQ(bootloader_->flash().at(0x08080240), lastBlock);
}

// A case in its bootloader or at an unknown location, known to no store, with both locations
// erased: both are read back (each read queued at once, the first erased block ending it), the
// case is pointed at each location and reset, and, starting neither, has location 1 written.
TEST_F(FirmwareUpdaterTest, TheTargetIsTheLocationTheCaseDoesNotRun) {
  resources_->writeImage(ProgramLocation::location1, firmwareImage(64, 1));
  resources_->writeImage(ProgramLocation::location2, firmwareImage(64, 2));
  const std::vector<std::pair<ProgramLocation, ProgramLocation>> cases = {
      {ProgramLocation::location1, ProgramLocation::location2},
      {ProgramLocation::location2, ProgramLocation::location1},
      {ProgramLocation::bootLoader, ProgramLocation::location1},
      {ProgramLocation::unknown, ProgramLocation::location1},
  };
  for (const auto& [running, target] : cases) {
    bootloader_ = std::make_shared<FakeBootloader>();
    bootloader_->running = running;
    store_.clear();  // a case the store knows nothing of
    updater_ = makeUpdater();
    std::vector<Expected> probed;
    if (!programLocationAddress(running)) {
      bootloader_->startsNothing = {ProgramLocation::location1, ProgramLocation::location2};
      probed = readsOf(ProgramLocation::location1, 2);
      const auto two = readsOf(ProgramLocation::location2, 2);
      probed.insert(probed.end(), two.begin(), two.end());
      for (auto tried : {ProgramLocation::location1, ProgramLocation::location2}) {
        probed.push_back({OPCode::OPC_SET_PRGRM_LOCTN, withHeader({rawValue(tried)})});
        probed.push_back({OPCode::OPC_RESET_CASE, {}});
        probed.push_back({OPCode::OPC_GET_PRGRM_LOCTN, {}});
      }
    }
    EXPECT_EQ(update()->error, std::nullopt) << caseName(running);
    expectSent(fullSequence(firmwareImage(64, target == ProgramLocation::location1 ? 1 : 2),
                            target, running, probed));
    EXPECT_EQ(bootloader_->running, target) << caseName(running);
  }
}

// A case left in its bootloader, known to no store (a store lost, another app's update): before
// anything is erased, both locations are read back and the case is pointed at each in turn and
// reset, one holding the image carried first, until it starts one. What it starts is never
// erased; running the image carried, it needs nothing more. Recognising an image decides
// nothing: the image carried that does not start is found by the case refusing it.
TEST_F(FirmwareUpdaterTest, ACaseInItsBootloaderShowsWhatItStartsBeforeAnythingIsErased) {
  const Bytes carried1 = firmwareImage(3 * 32, 1);
  const Bytes carried2 = firmwareImage(3 * 32, 2);
  const Bytes itsOwn = firmwareImage(5 * 32, 7);
  const Bytes anotherApps = firmwareImage(5 * 32, 9);
  resources_->writeImage(ProgramLocation::location1, carried1);
  resources_->writeImage(ProgramLocation::location2, carried2);
  constexpr auto one = ProgramLocation::location1;
  constexpr auto two = ProgramLocation::location2;
  struct Case {
    const char* what;
    Bytes holds1;
    Bytes holds2;
    std::set<ProgramLocation> startsNothing;
    std::optional<ProgramLocation> doesNotStart;  // not even once written again
    std::vector<ProgramLocation> tried;           // pointed at and reset, in order
    std::vector<ProgramLocation> erased;
    std::optional<tessaryn::platform::NSError> error;
    ProgramLocation runs;
  };
  const std::vector<Case> cases = {
      {"the image carried in 2, another app's it cannot start in 1", anotherApps, carried2, {one},
       std::nullopt, {two}, {}, std::nullopt, two},
      {"its own in 1, another app's it cannot start in 2", itsOwn, anotherApps, {two},
       std::nullopt, {one}, {two}, std::nullopt, two},
      {"another app's it cannot start in 1, its own in 2", anotherApps, itsOwn, {one},
       std::nullopt, {one, two}, {one}, std::nullopt, one},
      {"the image carried in 2, which it cannot start, its own in 1", itsOwn, carried2, {},
       two, {two, one}, {two}, makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart), one},
      {"neither starts", anotherApps, anotherApps, {one, two}, std::nullopt, {one, two}, {one},
       std::nullopt, one},
      {"both hold the image carried", carried1, carried2, {}, std::nullopt, {one}, {},
       std::nullopt, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bootloader_ = std::make_shared<FakeBootloader>();
    bootloader_->running = ProgramLocation::bootLoader;
    bootloader_->holds(one, c.holds1);
    bootloader_->holds(two, c.holds2);
    bootloader_->startsNothing = c.startsNothing;
    bootloader_->doesNotStart = c.doesNotStart;
    store_.clear();
    updater_ = makeUpdater();
    EXPECT_EQ(update()->error, c.error);

    std::vector<ProgramLocation> tried;
    std::vector<ProgramLocation> erased;
    const auto sent = bootloader_->sent();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto location = [&] { return programLocation(sent[i]->data()->back()); };
      if (sent[i]->opCode == OPCode::OPC_ERASE_PRGRM_LOCTN) erased.push_back(location());
      const bool thenReset = i + 1 < sent.size() && sent[i + 1]->opCode == OPCode::OPC_RESET_CASE;
      if (sent[i]->opCode == OPCode::OPC_SET_PRGRM_LOCTN && thenReset && erased.empty()) {
        tried.push_back(location());
      }
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(erased, c.erased);
    EXPECT_EQ(bootloader_->running, c.runs);
  }
}

// A case in its bootloader that shows nothing (a read-back that fails, a location or reset it
// refuses, a reset it never takes, whether its link stays or drops and comes back under a new
// connection) has nothing erased, and neither has one whose two images are not both there: the
// update ends with the error that says why. A reset not seen taken is asked three times.
TEST_F(FirmwareUpdaterTest, ACaseInItsBootloaderThatShowsNothingHasNothingErased) {
  const auto busy = makeNSError(ErrorCode::busy);
  const auto notShown = makeNSError(FwUpdateErrorCode::imageNotShown);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    tessaryn::platform::NSError error;
    std::optional<std::size_t> resets = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a read-back fails",
       [&] { bootloader_->failOpCode[OPCode::OPC_READ_MMRY_ADDRESS_BLOCK] = busy; }, busy},
      {"the location is refused",
       [&] { bootloader_->failOpCode[OPCode::OPC_SET_PRGRM_LOCTN] = busy; }, busy},
      {"the reset is refused", [&] { bootloader_->failOpCode[OPCode::OPC_RESET_CASE] = busy; },
       busy, 1},
      {"it never takes the reset", [&] { bootloader_->resetsNotTaken = 100; }, notShown, 3},
      {"its link drops at every reset, and it comes back under a new connection",
       [&] {
         bootloader_->resetsNotTaken = 100;
         bootloader_->loseAnswer =
             [this](OPCode opCode, const Bytes&) -> std::optional<tessaryn::platform::NSError> {
           if (opCode != OPCode::OPC_RESET_CASE) return std::nullopt;
           caseBack();
           return makeNSError(HwCommunicationErrorCode::caseNotConnected);
         };
       },
       notShown, 3},
      {"no image for location 1", [&] { resources_->writeImage(ProgramLocation::location1, {}); },
       kInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resources_->writeImages(firmwareImage(3 * 32));
    bootloader_ = std::make_shared<FakeBootloader>();
    bootloader_->running = ProgramLocation::bootLoader;
    bootloader_->startsNothing = {ProgramLocation::location2};
    updater_ = makeUpdater();
    c.arrange();
    auto outcome = start();
    for (int round = 0; round < 20 && !outcome->done(); ++round) {
      bootloader_->answerAll();
      drainMain();
      // Waited for once asked to reset, the case is waited for no longer than the bound.
      if (bootloader_->pending() == 0 && !outcome->done()) advance(FirmwareUpdater::kRestartTimeout);
    }
    ASSERT_TRUE(waitUntil([&] { return outcome->done(); }));
    EXPECT_EQ(outcome->error, c.error);
    const auto codes = bootloader_->sentOpCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), OPCode::OPC_ERASE_PRGRM_LOCTN), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK), 0);
    if (c.resets) {
      EXPECT_EQ(
          static_cast<std::size_t>(std::count(codes.begin(), codes.end(), OPCode::OPC_RESET_CASE)),
          *c.resets);
    }
  }
}

TEST_F(FirmwareUpdaterTest, ProgressStepsAndRemainingTimeFollowTheBlocks) {
  attachControls();
  resources_->writeImage(ProgramLocation::location2, firmwareImage(64));
  EXPECT_EQ(update()->error, std::nullopt);

  std::vector<float> values;
  for (const auto& change : bar_->changes()) {
    values.push_back(change.progress);
    EXPECT_TRUE(change.animated);
  }
  EXPECT_THAT(values, ElementsAre(0.25f, 0.5f, 0.75f, 1.0f));
  // The 65 s of a whole update: the two pauses, and 64 s over its 2 block writes, the switch and
  // the reset (a write's time each: 64 / 9 s) and its 2 block reads (2.5 writes' time each);
  // what is left of it, rounded up.
  EXPECT_THAT(timeLabel_->texts(),
              ElementsAre("About 58 seconds remaining.", "About 51 seconds remaining.",
                          "About 33 seconds remaining.", "About 15 seconds remaining."));
  EXPECT_THAT(stepLabel_->texts(),
              ElementsAre("Getting current configuration", "Erasing previous firmware",
                          "Installing new firmware", "Verifying firmware installation",
                          "Resetting address to new firmware", "Resetting Tessaryn vevezirod"));
  EXPECT_EQ(updater_->processedCount(), 4);
}

// A case found in its bootloader has both locations read back before anything else (3 blocks
// and 1 here, the first read-back ended at its first block by an erased location): the bar
// follows those reads from the first answer to 1.0 under the first step's text, and a
// remaining time shows with each value; then it follows the write and the check as usual.
TEST_F(FirmwareUpdaterTest, TheBarFollowsTheReadBackOfACaseInItsBootloader) {
  attachControls();
  resources_->writeImage(ProgramLocation::location1, firmwareImage(3 * 32, 1));
  resources_->writeImage(ProgramLocation::location2, firmwareImage(32, 2));
  bootloader_->running = ProgramLocation::bootLoader;
  bootloader_->startsNothing = {ProgramLocation::location1, ProgramLocation::location2};
  const auto outcome = start();
  // Until the case is first pointed at a location to try: the read-backs are over.
  const auto pointed = [&] {
    const auto codes = bootloader_->sentOpCodes();
    return std::find(codes.begin(), codes.end(), OPCode::OPC_SET_PRGRM_LOCTN) != codes.end();
  };
  for (int step = 0; step < 100 && !pointed(); ++step) {
    if (!bootloader_->answerNext()) drainMain();
  }
  ASSERT_TRUE(pointed());
  drainMain();
  const auto values = [&] {
    std::vector<float> shown;
    for (const auto& change : bar_->changes()) shown.push_back(change.progress);
    return shown;
  };
  EXPECT_THAT(values(), ElementsAre(0.25f, 0.5f, 0.75f, 1.0f));
  EXPECT_EQ(timeLabel_->texts().size(), 4u);
  EXPECT_EQ(stepLabel_->text(), kStepGettingConfiguration);
  EXPECT_EQ(updater_->totalIterations(), 0) << "the probe counts as no block phase";

  driveToEnd(outcome);
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_EQ(bootloader_->running, ProgramLocation::location1);
  const auto all = values();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_FLOAT_EQ(all[4], 1.0f / 6);
  EXPECT_FLOAT_EQ(all.back(), 1.0f);
}

TEST_F(FirmwareUpdaterTest, ALongUpdateShowsEveryVisibleStepWithoutAMainQueueBlockPerBlock) {
  attachControls();
  constexpr int kBlocks = 3000;
  resources_->writeImage(ProgramLocation::location2, firmwareImage(kBlocks * 32));
  EXPECT_EQ(update()->error, std::nullopt);

  // What showing every answer's value would show: each thousandth of the bar, each text.
  const auto withoutRepeats = [](const std::vector<std::string>& texts) {
    std::vector<std::string> steps;
    for (const auto& text : texts)
      if (steps.empty() || steps.back() != text) steps.push_back(text);
    return steps;
  };
  std::set<int> everyThousandth;
  std::vector<std::string> everyText;
  // The fixed estimate over every request (the block answers, the switch and the reset) and the
  // pauses still ahead.
  const double perRequest =
      (updater_->estimatedTime() - 2 * FirmwareUpdater::kPauseBetweenPhases) / (2 * kBlocks + 2);
  for (int answered = 1; answered <= 2 * kBlocks; ++answered) {
    const float progress = static_cast<float>(answered) / static_cast<float>(2 * kBlocks);
    everyThousandth.insert(static_cast<int>(progress * 1000));
    const double left = (2 * kBlocks - answered + 2) * perRequest +
                        (answered <= kBlocks ? 2 : 1) * FirmwareUpdater::kPauseBetweenPhases;
    everyText.push_back(FirmwareUpdater::remainingTimeText(0, static_cast<float>(left)));
  }

  std::set<int> shownThousandths;
  float previous = 0;
  for (const auto& change : bar_->changes()) {
    EXPECT_GT(change.progress, previous) << "shown in order";
    previous = change.progress;
    shownThousandths.insert(static_cast<int>(change.progress * 1000));
  }
  EXPECT_EQ(shownThousandths, everyThousandth);
  EXPECT_EQ(withoutRepeats(timeLabel_->texts()), withoutRepeats(everyText));
  EXPECT_FLOAT_EQ(bar_->progress(), 1.0f);
  EXPECT_LE(bar_->changes().size(), everyThousandth.size() + 100) << "not one per answer";
  EXPECT_EQ(updater_->processedCount(), 2 * kBlocks);
}

// Seconds left are rounded up: no time left shows as none, and one second is "1 second".
TEST_F(FirmwareUpdaterTest, RemainingTimeTexts) {
  const std::vector<std::tuple<float, float, std::string>> cases = {
      {0.0f, 65.0f, "About 1 minute remaining."},   {0.5f, 65.0f, "About 33 seconds remaining."},
      {0.07f, 65.0f, "About 1 minute remaining."},  {0.08f, 65.0f, "About 1 minute remaining."},
      {0.1f, 65.0f, "About 59 seconds remaining."}, {0.0f, 2.3f, "About 3 seconds remaining."},
      {0.0f, 1.5f, "About 2 seconds remaining."},   {0.0f, 1.0f, "About 1 second remaining."},
      {0.99f, 65.0f, "About 1 second remaining."},  {0.0f, 0.01f, "About 1 second remaining."},
      {1.0f, 65.0f, "About 0 seconds remaining."},  {0.0f, 185.0f, "About 3 minutes remaining."},
      {0.5f, 185.0f, "About 1 minute remaining."},  {0.0f, 120.0f, "About 2 minutes remaining."},
      {0.0f, 119.0f, "About 1 minute remaining."},  {0.0f, 119.5f, "About 2 minutes remaining."},
  };
  for (const auto& [progress, estimate, text] : cases) {
    EXPECT_EQ(FirmwareUpdater::remainingTimeText(progress, estimate), text)
        << progress << " of " << estimate;
  }
}

TEST_F(FirmwareUpdaterTest, WithoutABarNothingIsCountedButStepsStillShow) {
  updater_->setProgressStepLabel(stepLabel_);
  updater_->setEstimatedTimeLabel(timeLabel_);
  resources_->writeImage(ProgramLocation::location2, firmwareImage(64));
  EXPECT_EQ(update()->error, std::nullopt);
  EXPECT_EQ(updater_->processedCount(), 0);
  EXPECT_TRUE(timeLabel_->texts().empty());
  EXPECT_EQ(stepLabel_->texts().size(), 6u);
}

TEST_F(FirmwareUpdaterTest, AFailedWriteCancelsTheRestAndNeverSwitches) {
  attachControls();
  resources_->writeImage(ProgramLocation::location2, firmwareImage(10 * 32));
  const auto caseError = makeNSError(ErrorCode::deviceIOError);
  bootloader_->failWrite = {3, caseError};

  auto outcome = start();
  // Every block is queued before the first answer: location, set location, erase, then ten
  // writes.
  for (std::size_t expected : {1u, 1u, 1u, 10u}) {
    ASSERT_TRUE(bootloader_->waitForPending(expected));
    if (expected == 10u) break;
    bootloader_->answerNext();
    drainMain();
  }
  EXPECT_EQ(updater_->totalIterations(), 20);
  driveToEnd(outcome);

  EXPECT_EQ(outcome->error, caseError);
  EXPECT_EQ(bootloader_->cancelCalls(), 1);
  EXPECT_EQ(updater_->totalIterations(), 0);
  const auto codes = bootloader_->sentOpCodes();
  EXPECT_EQ(codes.size(), 13u) << "no read-back, switch or reset";
  EXPECT_EQ(bootloader_->flash().size(), 2u);
  EXPECT_EQ(bootloader_->running, ProgramLocation::location1);

  std::vector<float> values;
  for (const auto& change : bar_->changes()) values.push_back(change.progress);
  EXPECT_THAT(values, ElementsAre(0.05f, 0.1f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f));
  EXPECT_THAT(stepLabel_->texts(),
              ElementsAre("Getting current configuration", "Erasing previous firmware",
                          "Installing new firmware", std::string(kStepFailed)));

  // The updater is idle again: a new update may start and succeed.
  bootloader_->failWrite.reset();
  EXPECT_EQ(update()->error, std::nullopt);
}

TEST_F(FirmwareUpdaterTest, ABlockReadBackDifferentEndsAsFailedWithoutSwitching) {
  attachControls();
  resources_->writeImage(ProgramLocation::location2, firmwareImage(5 * 32));
  bootloader_->corruptRead = 2;
  const auto outcome = update();
  EXPECT_EQ(outcome->error, kFailed);
  EXPECT_EQ(bootloader_->cancelCalls(), 1);
  const auto codes = bootloader_->sentOpCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), OPCode::OPC_RESET_CASE), 0);
  EXPECT_EQ(bootloader_->selected, ProgramLocation::location1) << "never switched";
  EXPECT_EQ(bootloader_->running, ProgramLocation::location1);
  EXPECT_EQ(updater_->totalIterations(), 0);
  EXPECT_EQ(stepLabel_->text(), kStepFailed);
  // Verify progress is not doubled: it runs on from the write phase to the end.
  EXPECT_FLOAT_EQ(bar_->progress(), 1.0f);
}

TEST_F(FirmwareUpdaterTest, AnImageThatCannotBeWrittenWholeIsRefusedBeforeTheErase) {
  const auto location1Size = programLocationAddress(ProgramLocation::location1)->size();
  struct Case {
    const char* what;
    std::function<void(FirmwareResources&)> prepare;
  };
  const std::vector<Case> cases = {
      {"no image", [](FirmwareResources&) {}},
      {"empty image", [](FirmwareResources& r) { r.writeImage(ProgramLocation::location1, {}); }},
      {"image one byte too long",
       [&](FirmwareResources& r) {
         r.writeImage(ProgramLocation::location1, firmwareImage(location1Size + 1));
       }},
      {"no case connected",
       [](FirmwareResources& r) {
         r.writeImages(firmwareImage(64));
         FirmwareResources::connectCase(std::nullopt);
       }},
      {"board type unknown",
       [](FirmwareResources& r) {
         r.writeImages(firmwareImage(64));
         FirmwareResources::connectCase(0);
       }},
  };
  for (const auto& c : cases) {
    resources_.reset();
    resources_.emplace();
    c.prepare(*resources_);
    bootloader_ = std::make_shared<FakeBootloader>();
    bootloader_->running = ProgramLocation::location2;
    updater_ = makeUpdater();
    test_support::CapturedLog log;
    EXPECT_EQ(update()->error, kInvalidParameter) << c.what;
    EXPECT_THAT(bootloader_->sentOpCodes(), ElementsAre(OPCode::OPC_GET_PRGRM_LOCTN)) << c.what;
    EXPECT_EQ(log.linesWith("nothing was erased").size(), 1u) << c.what;
  }
}

TEST_F(FirmwareUpdaterTest, AnImageThatFillsTheLocationExactlyIsWritten) {
  const auto size = programLocationAddress(ProgramLocation::location1)->size();
  resources_->writeImage(ProgramLocation::location1, firmwareImage(size));
  bootloader_->running = ProgramLocation::location2;
  EXPECT_EQ(update()->error, std::nullopt);
  EXPECT_EQ(bootloader_->flash().rbegin()->first, 0x0807FFE0u);
}

TEST_F(FirmwareUpdaterTest, AnUpdateEndsWithTheErrorOfAFailedStep) {
  resources_->writeImages(firmwareImage(64));
  const auto timeout = makeNSError(ErrorCode::requestTimeout);
  const std::vector<std::pair<OPCode, std::vector<OPCode>>> cases = {
      {OPCode::OPC_GET_PRGRM_LOCTN, {OPCode::OPC_GET_PRGRM_LOCTN}},
      // A set-location never answered is asked three times in all.
      {OPCode::OPC_SET_PRGRM_LOCTN,
       {OPCode::OPC_GET_PRGRM_LOCTN, OPCode::OPC_SET_PRGRM_LOCTN, OPCode::OPC_SET_PRGRM_LOCTN,
        OPCode::OPC_SET_PRGRM_LOCTN}},
      {OPCode::OPC_ERASE_PRGRM_LOCTN,
       {OPCode::OPC_GET_PRGRM_LOCTN, OPCode::OPC_SET_PRGRM_LOCTN, OPCode::OPC_ERASE_PRGRM_LOCTN}},
  };
  for (const auto& [failing, sent] : cases) {
    bootloader_ = std::make_shared<FakeBootloader>();
    bootloader_->failOpCode[failing] = timeout;
    updater_ = makeUpdater();
    EXPECT_EQ(update()->error, timeout) << caseName(failing);
    EXPECT_THAT(bootloader_->sentOpCodes(), ElementsAreArray(sent));
  }
}

// A reset that fails after the switch, or a switch whose answer is lost: the update fails, so
// the case is pointed back at the image it runs rather than left to start the new one at its
// next reset with the host told the update failed.
TEST_F(FirmwareUpdaterTest, AFailureAfterTheSwitchPointsTheCaseBack) {
  attachControls();
  resources_->writeImages(firmwareImage(64));
  const auto busy = makeNSError(ErrorCode::busy);
  for (bool switchFails : {false, true}) {
    SCOPED_TRACE(switchFails ? "switch fails" : "reset fails");
    bootloader_ = std::make_shared<FakeBootloader>();
    if (switchFails) {
      bootloader_->loseAnswer = [&](OPCode opCode, const Bytes& payload) {
        const bool toTheNewImage = opCode == OPCode::OPC_SET_PRGRM_LOCTN &&
                                   payload.back() == rawValue(ProgramLocation::location2);
        return toTheNewImage ? std::optional(busy) : std::nullopt;
      };
    } else {
      bootloader_->failOpCode[OPCode::OPC_RESET_CASE] = busy;
    }
    updater_ = makeUpdater();
    attachControls();
    const auto outcome = update();
    EXPECT_EQ(outcome->error, busy);
    const auto sent = bootloader_->sent();
    EXPECT_EQ(sent.back()->opCode, OPCode::OPC_SET_PRGRM_LOCTN);
    EXPECT_EQ(sent.back()->data(), withHeader({rawValue(ProgramLocation::location1)}));
    EXPECT_EQ(bootloader_->selected, ProgramLocation::location1);
    EXPECT_EQ(bootloader_->running, ProgramLocation::location1);
    EXPECT_EQ(stepLabel_->text(), kStepFailed);
    EXPECT_EQ(updater_->totalIterations(), 0);
  }
}

TEST_F(FirmwareUpdaterTest, ALocationReplyWithoutPayloadIsAnInvalidResponse) {
  resources_->writeImages(firmwareImage(64));
  bootloader_->locationPayload = [] { return std::nullopt; };
  EXPECT_EQ(update()->error, makeNSError(HwCommunicationErrorCode::invalidResponse));
  EXPECT_THAT(bootloader_->sentOpCodes(), ElementsAre(OPCode::OPC_GET_PRGRM_LOCTN));
}

TEST_F(FirmwareUpdaterTest, ASecondUpdateIsRefusedUntilTheFirstHasCompleted) {
  resources_->writeImages(firmwareImage(64));
  auto first = start();
  ASSERT_TRUE(bootloader_->waitForPending(1));
  // Refused before the write phase too: two updates would interleave their requests.
  auto second = start();
  ASSERT_TRUE(waitUntil([&] { return second->done(); }));
  EXPECT_EQ(second->error, makeNSError(FwUpdateErrorCode::alreadyRunning));
  EXPECT_EQ(bootloader_->sent().size(), 1u);

  driveToEnd(first);
  EXPECT_EQ(first->error, std::nullopt);
  EXPECT_EQ(update()->error, std::nullopt);
}

TEST_F(FirmwareUpdaterTest, ThePausesComeFromThePlatformClock) {
  resources_->writeImages(firmwareImage(64));
  auto outcome = start();
  // Location, erase and both writes: each answer sends the next request at once.
  ASSERT_TRUE(bootloader_->waitForPending(1));
  bootloader_->answerAll();
  drainMain();
  EXPECT_EQ(bootloader_->sent().size(), 5u);
  // Half a second each, whatever the code's own constant says.
  advance(0.49);
  EXPECT_EQ(bootloader_->pending(), 0u) << "read-back before the pause ended";
  advance(0.01);
  ASSERT_TRUE(bootloader_->waitForPending(2));
  bootloader_->answerAll();
  drainMain();
  advance(0.49);
  EXPECT_EQ(bootloader_->pending(), 0u) << "set-location before the pause ended";
  advance(0.01);
  ASSERT_TRUE(bootloader_->waitForPending(1));
  EXPECT_EQ(bootloader_->sent().back()->opCode, OPCode::OPC_SET_PRGRM_LOCTN);
  driveToEnd(outcome);
  EXPECT_EQ(outcome->error, std::nullopt);
}

TEST_F(FirmwareUpdaterTest, WithoutASecurityHeaderNothingIsSent) {
  resources_->writeImages(firmwareImage(64));
  resources_->writeSettings(std::nullopt);
  updater_ = makeUpdater();
  test_support::CapturedLog log;
  EXPECT_EQ(update()->error, kInvalidParameter);
  EXPECT_TRUE(bootloader_->sent().empty());
  EXPECT_EQ(log.linesWith("security header").size(), 1u);
}

TEST_F(FirmwareUpdaterTest, AnUpdaterReleasedMidwayEndsTheUpdateAsCancelled) {
  resources_->writeImages(firmwareImage(64));
  auto outcome = start();
  ASSERT_TRUE(bootloader_->waitForPending(1));
  updater_.reset();
  bootloader_->answerAll();
  ASSERT_TRUE(waitUntil([&] { return outcome->done(); }));
  EXPECT_EQ(outcome->error, makeNSError(ErrorCode::operationCancelled));
  EXPECT_THAT(bootloader_->sentOpCodes(), ElementsAre(OPCode::OPC_GET_PRGRM_LOCTN));
}

TEST_F(FirmwareUpdaterTest, TheSecurityHeaderNeverShowsInTheRequestLog) {
  resources_->writeImages(firmwareImage(64));
  test_support::CapturedLog log;
  ASSERT_EQ(update()->error, std::nullopt);
  for (const auto& message : bootloader_->sent()) {
    print(PrintCategory::CaseResponse, "Request: " + hexString(message->data().value_or(Bytes{})));
  }
  const auto header = hexString(kTestSecurityHeader);
  const auto printed = header.substr(1, header.size() - 2);
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(printed)));
  EXPECT_EQ(log.linesWith("***").size(), 5u)
      << "two set-locations, erase, two writes and none else";
}

// The case goes away at each point of an update: the update ends at that moment with the error
// that says so, nothing more is sent (what is still out ends with its session), and the next
// update may start at once. (Gone once asked to reset, it is restarting: AfterTheReset... below.)
TEST_F(FirmwareUpdaterTest, ACaseThatGoesAwayEndsTheUpdateAtOnce) {
  attachControls();
  resources_->writeImages(firmwareImage(4 * 32));
  const auto wentAway = makeNSError(HwCommunicationErrorCode::caseNotConnected);
  struct Case {
    const char* when;
    std::size_t answeredBefore;  // requests answered before the case goes away
    std::optional<tessaryn::platform::NSError> error;
  };
  // get location, set location, erase, 4 writes, 4 reads, set location, reset
  const std::vector<Case> cases = {
      {"during the erase", 2, wentAway},
      {"during the write phase", 5, wentAway},
      {"during the verify phase", 9, wentAway},
      {"before the switch", 11, wentAway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    caseConnection_ = 7;  // the next update of the last round restarted the case
    bootloader_ = std::make_shared<FakeBootloader>();
    updater_ = makeUpdater();
    attachControls();
    auto outcome = start();
    for (std::size_t answered = 0; answered < c.answeredBefore;) {
      if (bootloader_->answerNext()) {
        ++answered;
      } else {
        drainMain();
        if (bootloader_->pending() == 0) advance(FirmwareUpdater::kPauseBetweenPhases);
        ASSERT_TRUE(waitUntil([&] { return bootloader_->pending() > 0; }));
      }
    }
    drainMain();
    ASSERT_FALSE(outcome->done());
    const auto sentBefore = bootloader_->sent().size();

    postDisconnection(7);
    ASSERT_TRUE(outcome->done()) << "told inside the disconnection's post";
    EXPECT_EQ(outcome->error, c.error);
    // What was out is answered late (time-outs, cancellations) and changes nothing.
    driveToEnd(outcome);
    advance(FirmwareUpdater::kPauseBetweenPhases);
    drainMain();
    EXPECT_EQ(bootloader_->sent().size(), sentBefore) << "nothing sent after";
    EXPECT_EQ(outcome->calls.load(), 1);
    EXPECT_EQ(updater_->totalIterations(), 0);
    if (c.error) {
      EXPECT_EQ(bootloader_->selected, ProgramLocation::location1);
    }
    EXPECT_EQ(update()->error, std::nullopt) << "the next update";
  }
}

// After the reset the update waits for the case to come back and asks what it runs. Only the
// new image running is a success; a case back in its bootloader or on its old image is
// pointed back at that image and reset, and the update says the new firmware did not start.
// A case that did not show it took the reset (no answer, or a session that never ended, and
// still on its old image) says nothing of the new one: the reset is asked again, three times in
// all, and the case is then pointed back at the image it runs.
TEST_F(FirmwareUpdaterTest, AfterTheResetOnlyTheNewImageRunningIsASuccess) {
  resources_->writeImages(firmwareImage(4 * 32));
  const auto didNotStart = makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart);
  // Pointed back, reset, and asked once more what runs when it is back.
  const auto pointedBack = std::vector<OPCode>{OPCode::OPC_RESET_CASE, OPCode::OPC_GET_PRGRM_LOCTN,
                                               OPCode::OPC_SET_PRGRM_LOCTN, OPCode::OPC_RESET_CASE,
                                               OPCode::OPC_GET_PRGRM_LOCTN};
  const auto checked = std::vector<OPCode>{OPCode::OPC_RESET_CASE, OPCode::OPC_GET_PRGRM_LOCTN};
  // The reset asked again, and once more, and the case pointed back at the image it runs.
  const auto notShown = std::vector<OPCode>{
      OPCode::OPC_RESET_CASE, OPCode::OPC_GET_PRGRM_LOCTN, OPCode::OPC_SET_PRGRM_LOCTN,
      OPCode::OPC_RESET_CASE, OPCode::OPC_GET_PRGRM_LOCTN, OPCode::OPC_SET_PRGRM_LOCTN,
      OPCode::OPC_RESET_CASE, OPCode::OPC_GET_PRGRM_LOCTN, OPCode::OPC_SET_PRGRM_LOCTN};
  // Its link drops at the first `drops` resets, before they reach it, and it comes back under a
  // new connection, as a reconnected accessory does.
  const auto dropsAtTheReset = [this](int drops) {
    bootloader_->resetsNotTaken = drops;
    bootloader_->loseAnswer = [this, drops = std::make_shared<int>(drops)](
                                  OPCode opCode,
                                  const Bytes&) -> std::optional<tessaryn::platform::NSError> {
      if (opCode != OPCode::OPC_RESET_CASE || *drops == 0) return std::nullopt;
      --*drops;
      caseBack();
      return makeNSError(HwCommunicationErrorCode::caseNotConnected);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<tessaryn::platform::NSError> error;
    std::vector<OPCode> lastSent;  // from the first reset on
    ProgramLocation runs;
    double idle = FirmwareUpdater::kPauseBetweenPhases;
  };
  const std::vector<Case> cases = {
      {"back on the new image", [] {}, std::nullopt, checked, ProgramLocation::location2},
      {"its link dropped before the reset reached it, and back on its old image",
       [&] { dropsAtTheReset(1); }, std::nullopt,
       std::vector<OPCode>{OPCode::OPC_RESET_CASE, OPCode::OPC_GET_PRGRM_LOCTN,
                           OPCode::OPC_SET_PRGRM_LOCTN, OPCode::OPC_RESET_CASE,
                           OPCode::OPC_GET_PRGRM_LOCTN},
       ProgramLocation::location2},
      {"its link dropped before every reset reached it", [&] { dropsAtTheReset(3); },
       makeNSError(FwUpdateErrorCode::imageNotShown), notShown, ProgramLocation::location1},
      {"it never takes the reset", [this] { bootloader_->resetsNotTaken = 3; },
       makeNSError(FwUpdateErrorCode::imageNotShown), notShown, ProgramLocation::location1,
       FirmwareUpdater::kRestartTimeout},
      {"back in its bootloader", [this] { bootloader_->doesNotStart = ProgramLocation::location2; },
       didNotStart, pointedBack, ProgramLocation::location1},
      {"back on its old image",
       [this] {
         bootloader_->restarted = [this] {
           bootloader_->running = ProgramLocation::location1;
           caseBack();
         };
       },
       didNotStart, pointedBack, ProgramLocation::location1},
      {"the reset's answer lost as it restarted",
       [this] {
         bootloader_->loseAnswer = [](OPCode opCode,
                                      const Bytes&) -> std::optional<tessaryn::platform::NSError> {
           if (opCode != OPCode::OPC_RESET_CASE) return std::nullopt;
           return makeNSError(ErrorCode::requestTimeout);
         };
       },
       std::nullopt, checked, ProgramLocation::location2},
      {"never back", [this] { bootloader_->restarted = [this] { caseConnection_ = 0; }; },
       makeNSError(HwCommunicationErrorCode::caseNotConnected),
       std::vector<OPCode>{OPCode::OPC_RESET_CASE}, ProgramLocation::location2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    caseConnection_ = 7;
    bootloader_ = std::make_shared<FakeBootloader>();
    updater_ = makeUpdater();
    c.arrange();
    const auto outcome = start();
    driveToEnd(outcome, c.idle);
    EXPECT_EQ(outcome->error, c.error);
    auto codes = bootloader_->sentOpCodes();
    const auto firstReset = std::find(codes.begin(), codes.end(), OPCode::OPC_RESET_CASE);
    EXPECT_EQ(std::vector<OPCode>(firstReset, codes.end()), c.lastSent);
    EXPECT_EQ(bootloader_->running, c.runs);
    EXPECT_EQ(bootloader_->selected, c.runs);
  }
}

// An image that does not start, and a case that cannot be pointed back: it stays in its
// bootloader, pointed at the bad image. The next update must not erase the location that holds
// the image the case last started, although the case runs no image to say which.
TEST_F(FirmwareUpdaterTest, TheImageTheCaseLastStartedIsNeverErased) {
  resources_->writeImages(firmwareImage(4 * 32));
  bootloader_->doesNotStart = ProgramLocation::location2;
  bootloader_->restarted = [this] {
    // Set-location refused from now on.
    bootloader_->failOpCode[OPCode::OPC_SET_PRGRM_LOCTN] = makeNSError(ErrorCode::busy);
    caseBack();
  };
  // Left in its bootloader, and told so: never "returned to its previous firmware".
  EXPECT_EQ(update()->error, makeNSError(FwUpdateErrorCode::caseInBootloader));
  ASSERT_EQ(bootloader_->running, ProgramLocation::bootLoader);

  const auto sentBefore = bootloader_->sent().size();
  bootloader_->failOpCode.clear();
  bootloader_->doesNotStart.reset();
  // A new updater (a new launch) knows only what the store kept.
  updater_ = makeUpdater();
  EXPECT_EQ(update()->error, std::nullopt);
  const auto sent = bootloader_->sent();
  for (auto i = sentBefore; i < sent.size(); ++i) {
    if (sent[i]->opCode != OPCode::OPC_ERASE_PRGRM_LOCTN) continue;
    EXPECT_EQ(sent[i]->data(), withHeader({rawValue(ProgramLocation::location2)}));
  }
  EXPECT_EQ(bootloader_->running, ProgramLocation::location2);
}

// One updater, kept by the host, updates case A, then case B, which another app left in its
// bootloader: B's own whole image on location 1, an image it cannot start on location 2, and
// nothing in the store about B. Nothing of A decides what is erased on B: B's image is never
// erased, and B ends on the image the framework carries.
TEST_F(FirmwareUpdaterTest, WhatOneCaseShowedNeverDecidesWhatIsErasedOnAnother) {
  resources_->writeImages(firmwareImage(4 * 32));
  ASSERT_EQ(update()->error, std::nullopt);
  ASSERT_EQ(bootloader_->running, ProgramLocation::location2);

  {
    std::lock_guard lock(identityMutex_);
    identity_ = CaseIdentity{"VX25ACCB", "CASEB"};
  }
  caseConnection_ = 20;
  bootloader_->holds(ProgramLocation::location1, firmwareImage(6 * 32, 7));
  bootloader_->holds(ProgramLocation::location2, firmwareImage(6 * 32, 9));
  bootloader_->running = ProgramLocation::bootLoader;
  bootloader_->selected = ProgramLocation::location2;
  bootloader_->startsNothing = {ProgramLocation::location2};
  const auto sentBefore = bootloader_->sent().size();

  EXPECT_EQ(update()->error, std::nullopt);
  const auto sent = bootloader_->sent();
  for (auto i = sentBefore; i < sent.size(); ++i) {
    if (sent[i]->opCode != OPCode::OPC_ERASE_PRGRM_LOCTN) continue;
    EXPECT_EQ(sent[i]->data(), withHeader({rawValue(ProgramLocation::location2)}))
        << "case B's own image erased";
  }
  EXPECT_EQ(bootloader_->running, ProgramLocation::location2);
}

// While the update waits for its case after the reset, other cases are connected and
// announced (another accessory, and another case behind the same accessory): nothing of the
// update is sent to them, and it asks what runs only once its own case is announced.
TEST_F(FirmwareUpdaterTest, AfterTheResetOnlyTheUpdatedCaseCountsAsBack) {
  resources_->writeImages(firmwareImage(4 * 32));
  const auto connectCase = [this](CaseIdentity identity) {
    {
      std::lock_guard lock(identityMutex_);
      identity_ = std::move(identity);
    }
    caseBack();
  };
  bootloader_->restarted = [&] { connectCase({"VX25OTHER", "OTHERCASE"}); };
  auto outcome = start();
  for (int round = 0; round < 100 && !outcome->done(); ++round) {
    bootloader_->answerAll();
    drainMain();
    const auto codes = bootloader_->sentOpCodes();
    if (!codes.empty() && codes.back() == OPCode::OPC_RESET_CASE) break;
    if (bootloader_->pending() == 0) advance(FirmwareUpdater::kPauseBetweenPhases);
  }
  ASSERT_EQ(bootloader_->sentOpCodes().back(), OPCode::OPC_RESET_CASE);
  const auto sentBefore = bootloader_->sent().size();
  advance(FirmwareUpdater::kPauseBetweenPhases);
  connectCase({"VX25ACC", "OTHERCASE"});
  advance(FirmwareUpdater::kPauseBetweenPhases);
  EXPECT_FALSE(outcome->done());
  EXPECT_EQ(bootloader_->sent().size(), sentBefore) << "a request reached another case";

  connectCase({"VX25ACC", "CASEA"});
  driveToEnd(outcome);
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_EQ(bootloader_->sentOpCodes().size(), sentBefore + 1);
  EXPECT_EQ(bootloader_->sentOpCodes().back(), OPCode::OPC_GET_PRGRM_LOCTN);
}

// The case goes away as it takes the reset: the update does not end there, but once the case
// is back and runs the new image.
TEST_F(FirmwareUpdaterTest, ACaseGoneOnceAskedToResetIsWaitedFor) {
  resources_->writeImages(firmwareImage(4 * 32));
  auto outcome = start();
  for (int step = 0; step < 1000; ++step) {
    const auto codes = bootloader_->sentOpCodes();
    if (!codes.empty() && codes.back() == OPCode::OPC_RESET_CASE) break;
    if (!bootloader_->answerNext()) {
      drainMain();
      if (bootloader_->pending() == 0) advance(FirmwareUpdater::kPauseBetweenPhases);
    }
  }
  ASSERT_EQ(bootloader_->sentOpCodes().back(), OPCode::OPC_RESET_CASE);
  postDisconnection(7);
  drainMain();
  EXPECT_FALSE(outcome->done()) << "ended before the case came back";
  driveToEnd(outcome);
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_EQ(bootloader_->sentOpCodes().back(), OPCode::OPC_GET_PRGRM_LOCTN);
}

// Another case connected in place of the one whose image was checked: the switch and the reset
// never reach it.
TEST_F(FirmwareUpdaterTest, NoStepReachesAnotherCase) {
  resources_->writeImages(firmwareImage(64));
  auto outcome = start();
  while (true) {
    bootloader_->answerAll();
    drainMain();
    if (outcome->done() || bootloader_->pending() > 0) continue;
    const auto codes = bootloader_->sentOpCodes();
    if (std::count(codes.begin(), codes.end(), OPCode::OPC_READ_MMRY_ADDRESS_BLOCK) == 2) break;
    advance(FirmwareUpdater::kPauseBetweenPhases);
  }
  const auto sentBefore = bootloader_->sent().size();
  caseConnection_ = 8;  // a disconnection not heard (yet), and a new session
  advance(FirmwareUpdater::kPauseBetweenPhases);
  ASSERT_TRUE(waitUntil([&] { return outcome->done(); }));
  EXPECT_EQ(outcome->error, makeNSError(HwCommunicationErrorCode::caseNotConnected));
  EXPECT_EQ(bootloader_->sent().size(), sentBefore);
  postDisconnection(7);
  EXPECT_EQ(outcome->calls.load(), 1);
}

// Once a hundredth of the blocks have answered over a tenth of a second, the remaining time
// follows the update's own pace instead of the fixed estimate.
TEST_F(FirmwareUpdaterTest, TheRemainingTimeFollowsTheMeasuredPace) {
  attachControls();
  resources_->writeImages(firmwareImage(100 * 32));
  auto outcome = start();
  // 200 block answers; 1 ms each puts a whole update at 0.2 s of blocks.
  while (bootloader_->sentOpCodes().size() < 3 + 100) {
    ASSERT_TRUE(bootloader_->answerNext());
    drainMain();
  }
  for (int answer = 1; answer <= 20; ++answer) {
    advance(0.01);
    ASSERT_TRUE(bootloader_->answerNext());
    drainMain();
    // Before the pace counts as measured (a tenth of a second), the fixed estimate holds.
    if (answer == 9) {
      EXPECT_EQ(timeLabel_->text(), "About 1 minute remaining.");
    }
  }
  // 20 of 100 writes in 0.2 s: 0.8 s of writes, 2.5 s of reads (each 2.5 writes' time), the
  // switch and the reset 0.02 s, and the two pauses 1 s to go.
  EXPECT_EQ(timeLabel_->text(), "About 5 seconds remaining.");
  driveToEnd(outcome);
  EXPECT_EQ(outcome->error, std::nullopt);
  // The last block answered, the pause before the switch, the switch and the reset are left.
  EXPECT_EQ(timeLabel_->text(), "About 1 second remaining.");
}

// The check reads back what the write sent, and takes longer per block. Each block phase is
// reckoned at its own pace: through the write phase the reads ahead count kReadBackPaceRatio
// times the write's pace, and from the check's first blocks on, its own. The remaining time
// shown stays near the time truly left from the write's first blocks to the check's last,
// across the change from one phase to the other too.
TEST_F(FirmwareUpdaterTest, EachBlockPhaseIsReckonedAtItsOwnPace) {
  attachControls();
  constexpr int kBlocks = 200;
  constexpr double kWrite = 0.05;  // seconds per block written
  constexpr double kRead = 0.15;   // per block read back: three writes' time
  resources_->writeImages(firmwareImage(kBlocks * 32));
  auto outcome = start();
  while (bootloader_->sentOpCodes().size() < 3 + kBlocks) {
    ASSERT_TRUE(bootloader_->answerNext());
    drainMain();
  }
  // The seconds the text shows: whole seconds, rounded up, below a minute.
  const auto shown = [&] {
    const auto text = timeLabel_->text();
    EXPECT_THAT(text, HasSubstr("second")) << text;
    return std::stod(text.substr(std::string("About ").size()));
  };
  const auto expectNear = [&](double truth, const std::string& when) {
    const double seconds = shown();
    EXPECT_LE(std::abs(seconds - truth), 0.2 * truth + 1)
        << when << ": shows " << seconds << " s, " << truth << " s are left";
  };
  // Ahead of the blocks, besides them: the switch and the reset, and the pauses.
  const double afterBlocks = 2 * kWrite + FirmwareUpdater::kPauseBetweenPhases;
  for (int written = 1; written <= kBlocks; ++written) {
    advance(kWrite);
    ASSERT_TRUE(bootloader_->answerNext());
    drainMain();
    if (written < 2) continue;  // a hundredth of the blocks, over a tenth of a second
    expectNear((kBlocks - written) * kWrite + kBlocks * kRead + afterBlocks +
                   FirmwareUpdater::kPauseBetweenPhases,
               "write " + std::to_string(written));
  }
  advance(FirmwareUpdater::kPauseBetweenPhases);
  ASSERT_TRUE(bootloader_->waitForPending(kBlocks));
  for (int read = 1; read <= kBlocks; ++read) {
    advance(kRead);
    ASSERT_TRUE(bootloader_->answerNext());
    drainMain();
    expectNear((kBlocks - read) * kRead + afterBlocks, "read " + std::to_string(read));
  }
  driveToEnd(outcome);
  EXPECT_EQ(outcome->error, std::nullopt);
}

TEST(FirmwareAvailability, NewerImagesThanTheCaseFirmwareAreAnUpdate) {
  FirmwareResources resources;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2.5.1", true}, {"2.5.4", false}, {"02.05.04", false}, {"2.6.0", false}, {"1.9.9", true},
  };
  for (const auto& [firmware, available] : cases) {
    FirmwareResources::connectCase(2, firmware);
    EXPECT_EQ(FirmwareUpdater::isNewFirmwareAvailable(), available) << firmware;
  }
  FirmwareResources::connectCase(std::nullopt);
  EXPECT_FALSE(FirmwareUpdater::isNewFirmwareAvailable());
}

}  // namespace
}  // namespace tessaryn
