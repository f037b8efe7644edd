// The card-reader passthrough over the whole case link to the simulated case: the reader's
// replies come back in several packets and reach the host's library whole on the main queue,
// its USB connection changes reach the host as the public notification, and a log captured
// over the whole exchange holds none of the card bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "simulated_case_link.h"
#include "support/case_link_fakes.h"
#include "support/host_guide.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/link/byte_conversions.h"
#include "tools/case_sim/case_peripherals.h"

namespace {

using tessaryn::Bytes;
using tessaryn::OPCode;
using ::testing::IsEmpty;

// Plays the host's card-reader library and records what it is given. The test thread reads the
// records while replies may still be arriving, so every access takes the mutex and the getters
// return copies.
class Reader : public tessaryn::MPOSCardReaderHandler {
 public:
  void assignBypassDelegate(std::weak_ptr<tessaryn::MPOSBypassManager> bridge) override {
    std::lock_guard lock(mutex_);
    bridge_ = std::move(bridge);
  }
  void processBypassResponse(Bytes response) override {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(response));
    // One reply off the main thread turns this false for good. It starts true, so it says
    // something only once a reply has been recorded.
    onMain_ = onMain_ && tessaryn::platform::RunLoop::isMainThread();
  }
  std::shared_ptr<tessaryn::MPOSBypassManager> bridge() {
    std::lock_guard lock(mutex_);
    return bridge_.lock();
  }
  std::vector<Bytes> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  bool allOnMain() {
    std::lock_guard lock(mutex_);
    return onMain_;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<tessaryn::MPOSBypassManager> bridge_;
  std::vector<Bytes> replies_;
  bool onMain_ = true;
};

class CardReaderOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // Both handlers are in place before the link opens, so no notification from the case can come
    // too early for them.
    link_.handlers()->registerHandler<tessaryn::MPOSResponseNotificationHandler>(
        OPCode::OPC_BACKCAP_B_USB_DATA_IN);
    link_.handlers()->registerHandler<tessaryn::MPOSDeviceConnectionNotificationHandler>(
        OPCode::OPC_MPOS_Device_Connection_Status);
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    router_ = tessaryn::RequesterAccess::create<tessaryn::MPOSRouter>(link_.requester());
    // Makes `reader_` the receiver of replies through a manager held outside this fixture, which
    // is why `TearDown` has to clear it.
    tessaryn::MPOSBypassManager::initWithHandler(reader_);
  }
  void TearDown() override {
    // Cleared first, so that nothing arriving while the link closes is passed to this test's
    // reader, and the next test does not inherit it.
    tessaryn::TessarynManagerAccess::setMPOSBypassManager(nullptr);
    link_.close();
    router_.reset();
    MainLoopFixture::TearDown();
  }

  // Declared before `link_` and so destroyed after it: the folder outlives the link that was
  // opened in it.
  test_support::TempHome home_;
  e2e::SimulatedCaseLink link_;
  std::shared_ptr<tessaryn::MPOSRouter> router_;
  std::shared_ptr<Reader> reader_ = std::make_shared<Reader>();
};

TEST_F(CardReaderOverCaseLink, ReplyInSeveralPacketsReachesTheLibraryWholeAndUnlogged) {
  // With 8 bytes to a packet, the 22-byte reply travels as 8, 8 and 6.
  link_.simulator().setCardReaderPacketSize(8);
  // Card data that no ordinary log line would hold by chance.
  Bytes request;
  // Gives 0xA5, 0xA2, 0xAB, 0xB0 and so on. The largest product is 19 * 7 = 133, which fits a
  // byte, so all twenty values differ.
  for (int i = 0; i < 20; ++i) request.push_back(static_cast<std::uint8_t>(0xA5 ^ (i * 7)));
  const Bytes expected = case_sim::cardReaderReply(request);  // 22 bytes: three packets

  // Capturing starts before the send, so the request's own frames are in the log too.
  test_support::CapturedLog log;
  std::mutex mutex;
  std::vector<std::optional<tessaryn::platform::NSError>> completions;
  router_->sendDataToEndCap(request, [&](std::optional<tessaryn::platform::NSError> error) {
    std::lock_guard lock(mutex);
    completions.push_back(std::move(error));
  });
  // The reply and the send's completion travel separately: wait for both.
  ASSERT_TRUE(waitUntil([&] {
    // `replies()` takes the reader's mutex while this one is held. That cannot deadlock, as the
    // reader knows nothing of this one.
    std::lock_guard lock(mutex);
    return !reader_->replies().empty() && !completions.empty();
  }));
  // Lets anything still queued on the main thread run, so a reply or completion delivered twice
  // would show in the counts below.
  drainMain();

  EXPECT_EQ(reader_->replies(), std::vector<Bytes>{expected});
  EXPECT_TRUE(reader_->allOnMain());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0]);
  }
  ASSERT_EQ(link_.simulator().state().peripherals.cardReader.requests.size(), 1u);
  EXPECT_EQ(link_.simulator().state().peripherals.cardReader.requests[0], request);

  // The frames went by in the log, their card bytes withheld.
  EXPECT_FALSE(log.linesWith("card-reader bytes withheld").empty());
  // Checks every run of three neighbouring bytes, 20 runs for the 22-byte reply, so a partly
  // logged reply is found as well. Writing the bound as `i + 3 <= size` avoids an unsigned
  // subtraction.
  for (std::size_t i = 0; i + 3 <= expected.size(); ++i) {
    const auto run = tessaryn::hexString(tessaryn::ByteSpan(expected).subspan(i, 3));
    // The first and last characters of the hex text are cut off, so the run also matches in the
    // middle of a longer dump.
    EXPECT_THAT(log.linesWith(run.substr(1, run.size() - 2)), IsEmpty());
  }
  for (std::size_t i = 0; i + 3 <= request.size(); ++i) {
    const auto run = tessaryn::hexString(tessaryn::ByteSpan(request).subspan(i, 3));
    EXPECT_THAT(log.linesWith(run.substr(1, run.size() - 2)), IsEmpty());
  }
}

TEST_F(CardReaderOverCaseLink, ConnectionChangesReachTheHostAsThePublicNotification) {
  std::mutex mutex;
  std::vector<tessaryn::MPOSDeviceConnectionDetails> changes;
  // A set, so two posts on the same kind of thread leave one entry; a post on another kind would
  // add a second and fail the comparison at the end.
  std::set<std::string> threads;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(
      tessaryn::NotificationName::MPOSDeviceConnectionEvent,
      [&](const tessaryn::platform::Notification& notification) {
        std::lock_guard lock(mutex);
        threads.insert(test_support::observedThread(tessaryn::platform::RunLoop::isMainThread()));
        // An object of another type is skipped, and the wait for two changes then runs out.
        if (auto* details = notification.objectAs<tessaryn::MPOSDeviceConnectionDetails>()) {
          changes.push_back(*details);
        }
      });
  link_.simulator().sendCardReaderConnection(true);
  link_.simulator().sendCardReaderConnection(false);
  // Not fatal, so that the observer, which refers to this function's locals, is removed even when
  // the wait fails.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return changes.size() == 2;
  }));
  center.removeObserver(token);
  std::lock_guard lock(mutex);
  // Fatal, because the checks below index both changes.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].connectionStatus(), tessaryn::MPOSDeviceConnection::connected);
  // Each USB ID is checked one byte at a time, and its two bytes differ, so parts that were
  // swapped would be noticed.
  EXPECT_EQ(changes[0].usbVId_SecondPart(), 0xCD);
  EXPECT_EQ(changes[0].usbVId_FirstPart(), 0x0A);
  EXPECT_EQ(changes[0].usbPId_SecondPart(), 0x80);
  EXPECT_EQ(changes[0].usbPId_FirstPart(), 0x44);
  EXPECT_EQ(changes[0].connectedToBackCap(), 2);
  EXPECT_EQ(changes[1].connectionStatus(), tessaryn::MPOSDeviceConnection::disconnected);
  // Posted while the case's notification is parsed, not on the main thread.
  EXPECT_EQ(threads, std::set<std::string>{test_support::documentedThread(
                         tessaryn::NotificationName::MPOSDeviceConnectionEvent)});
}

}  // namespace
