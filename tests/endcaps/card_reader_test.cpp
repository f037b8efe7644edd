// The card-reader passthrough on a scripted request path: the request frames, the reassembly
// of reply packets and their hand-off on the main queue, the one call of each completion, the
// connection-status notification and the reader's end-cap power.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "connected_case.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/scripted_requester.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/notification_handler_table.h"

namespace tessaryn {
namespace {

using endcaps_test::ConnectedCase;
using test_support::CapturedLog;
using test_support::ScriptedRequester;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The host's card-reader library as the bridge sees it.
class RecordingReader : public MPOSCardReaderHandler {
 public:
  // Keeps the bridge by a weak pointer, so the reader does not hold it alive. The thread is noted
  // here because a later check could not tell where the call was made.
  void assignBypassDelegate(std::weak_ptr<MPOSBypassManager> bridge) override {
    std::lock_guard lock(mutex);
    delegate = std::move(bridge);
    assignedOnMain = tessaryn::platform::RunLoop::isMainThread();
  }
  void processBypassResponse(Bytes response) override {
    std::lock_guard lock(mutex);
    responses.push_back(std::move(response));
    // Once false it stays false, so a single response on another thread is remembered. It is also
    // true when nothing has arrived, so a test has to check the number of responses as well.
    allOnMain = allOnMain && tessaryn::platform::RunLoop::isMainThread();
  }
  // Hands out a copy made under the lock, so that a test can compare it while the main loop may
  // still add responses.
  std::vector<Bytes> received() {
    std::lock_guard lock(mutex);
    return responses;
  }

  std::mutex mutex;
  std::weak_ptr<MPOSBypassManager> delegate;
  bool assignedOnMain = false;
  bool allOnMain = true;
  std::vector<Bytes> responses;
};

// What a send's completion was called with, each time.
struct Completions {
  std::vector<std::optional<tessaryn::platform::NSError>> calls;
  // The completion points back at this object, which therefore has to outlive the send it was
  // given to. Every call is kept, so a second one shows up as a second entry.
  MPOSSendCompletion record() {
    return [this](std::optional<tessaryn::platform::NSError> error) { calls.push_back(std::move(error)); };
  }
};

class CardReaderTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    // The loop has to exist before the bridge is made, since the bridge hands itself to the reader
    // on the main thread.
    MainLoopFixture::SetUp();
    router_ = tessaryn::RequesterAccess::create<MPOSRouter>(requester_);
    bridge_ = MPOSBypassManager::initWithHandler(reader_);
  }
  void TearDown() override {
    // Making the bridge also installs it in the process-wide manager, so it is removed there, or
    // the next test would start with this one's. The router goes too, both before the loop is
    // taken down.
    TessarynManagerAccess::setMPOSBypassManager(nullptr);
    router_.reset();
    MainLoopFixture::TearDown();
  }

  // A reply packet as the case delivers it: end point, marker, data.
  static void packet(Bytes payload) {
    // The packet goes in through the notification handler and names no router, which takes it
    // along the path of a real notification.
    NotificationHandlerAccess::parseData<MPOSResponseNotificationHandler>(payload);
  }

  std::shared_ptr<ScriptedRequester> requester_ = std::make_shared<ScriptedRequester>();
  std::shared_ptr<MPOSRouter> router_;
  std::shared_ptr<RecordingReader> reader_ = std::make_shared<RecordingReader>();
  std::shared_ptr<MPOSBypassManager> bridge_;
};

TEST_F(CardReaderTest, BridgeIsAdoptedOnTheMainThreadAndBecomesTheOneInUse) {
  EXPECT_TRUE(reader_->assignedOnMain);
  EXPECT_EQ(reader_->delegate.lock(), bridge_);
  EXPECT_EQ(TessarynManager::mPOSBypassManager(), bridge_);
}

TEST_F(CardReaderTest, RequestFramesCarryTheEndPointAndMarkerBeforeTheHostData) {
  struct Case {
    Bytes data;
    Bytes frame;
  };
  // The fourth byte counts the end point, the marker and the host's data: 1 + 1 + 2 = 4 in the
  // first row. With no data the frame still goes out, with a count of 2.
  const std::vector<Case> cases = {
      {{0xA0, 0xB1}, {0x00, 0x07, 0x80, 0x04, 0x02, 0x01, 0xA0, 0xB1}},
      {{}, {0x00, 0x07, 0x80, 0x02, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    router_->sendDataToEndCap(c.data, nullptr);
    // An ASSERT, because calling back() on an empty list is undefined.
    ASSERT_FALSE(requester_->sent.empty());
    EXPECT_EQ(requester_->sent.back()->opCode, OPCode::OPC_BACKCAP_B_USB_DATA_OUT);
    EXPECT_EQ(MessageBuilder::getData(*requester_->sent.back()), c.frame);
  }
}

TEST_F(CardReaderTest, DataTooLongForOneFrameIsRefusedAndNothingIsSent) {
  Completions done;
  // Exactly the longest data allowed, which must still be sent. It is left unanswered, so its
  // completion adds nothing to the count below.
  router_->sendDataToEndCap(Bytes(MPOSRouter::kMaxDataCount, 0x11), done.record());
  EXPECT_EQ(requester_->sent.size(), 1u);
  router_->sendDataToEndCap(Bytes(MPOSRouter::kMaxDataCount + 1, 0x11), done.record());
  drainMain();
  EXPECT_EQ(requester_->sent.size(), 1u);
  // The one call belongs to the refused send. The refusal also leaves the earlier send waiting: a
  // cancellation would have shown up as another entry.
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0]->code, rawValue(ErrorCode::invalidPayloadLength));
}

TEST_F(CardReaderTest, RepliesAreReassembledAndHandedBackOnTheMainQueue) {
  struct Case {
    std::vector<Bytes> packets;
    Bytes reply;
  };
  // Marker 1 is a reply in one packet, 2 opens a longer one and 4 closes it. The last row closes
  // with a packet that has no data, which must end the reply without adding a byte.
  const std::vector<Case> cases = {
      {{{0x02, 0x01, 0xC3, 0xD4}}, {0xC3, 0xD4}},
      {{{0x02, 0x02, 0x11}, {0x02, 0x03, 0x22}, {0x02, 0x04, 0x33}}, {0x11, 0x22, 0x33}},
      // Middle packets may carry any marker other than 1, 2 and 4.
      {{{0x02, 0x02, 0x11}, {0x02, 0x00, 0x22}, {0x02, 0x05, 0x33}, {0x02, 0x04}},
       {0x11, 0x22, 0x33}},
  };
  for (const auto& c : cases) {
    Completions done;
    router_->sendDataToEndCap({0x01}, done.record());
    // Just the write is answered here. The completion stands for the whole exchange, so it has to
    // wait for the packet with marker 1 or 4.
    requester_->reply(std::nullopt);
    EXPECT_THAT(done.calls, IsEmpty()) << "not before the reply is whole";
    for (const auto& p : c.packets) packet(p);
    drainMain();
    ASSERT_EQ(done.calls.size(), 1u);
    EXPECT_FALSE(done.calls[0]);
    ASSERT_FALSE(reader_->received().empty());
    EXPECT_EQ(reader_->received().back(), c.reply);
  }
  // One response per row shows that the parts of a longer reply were not handed over one by one.
  EXPECT_EQ(reader_->received().size(), cases.size());
  EXPECT_TRUE(reader_->allOnMain);
}

// Handing a reply to the reader and completing a send are separate: a whole reply goes to the
// reader whether or not a send waits, and at most completes the one that does.
TEST_F(CardReaderTest, EveryWholeReplyReachesTheReaderAwaitedOrNot) {
  // The reader speaks on its own, with nothing sent.
  packet({0x02, 0x01, 0xAA});
  // A case that names its IN end point (0x82) carries the reader's replies all the same.
  Completions done;
  router_->sendDataToEndCap({0x01}, done.record());
  requester_->reply(std::nullopt);
  // 0x82 is the end point 0x02 with the USB direction bit 0x80 set. This reply completes the send,
  // so the longer one after it must not call the completion again.
  packet({0x82, 0x01, 0xBB});
  // A second reply to the same send, in several packets.
  packet({0x82, 0x02, 0xC1});
  packet({0x82, 0x04, 0xC2});
  // A reply to a send whose write timed out.
  Completions timedOut;
  router_->sendDataToEndCap({0x02}, timedOut.record());
  // The failed write uses up the completion. The reply that comes after it is still delivered, but
  // finds nothing left to complete.
  requester_->fail(makeNSError(ErrorCode::requestTimeout));
  packet({0x02, 0x01, 0xDD});
  drainMain();

  EXPECT_THAT(reader_->received(),
              ElementsAre(Bytes{0xAA}, Bytes{0xBB}, Bytes{0xC1, 0xC2}, Bytes{0xDD}));
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_FALSE(done.calls[0]);
  ASSERT_EQ(timedOut.calls.size(), 1u);
  EXPECT_EQ(timedOut.calls[0]->code, rawValue(ErrorCode::requestTimeout));
}

TEST_F(CardReaderTest, PacketsWithoutAMarkerAndLeftoversAreDropped) {
  Completions done;
  router_->sendDataToEndCap({0x01}, done.record());
  requester_->reply(std::nullopt);
  // Three kinds of payload that hold no marker: one byte, none, and no payload at all. They must
  // neither complete the waiting send nor become part of the reply that follows.
  packet({0x02});  // no marker
  packet({});
  NotificationHandlerAccess::parseData<MPOSResponseNotificationHandler>(std::nullopt);
  // Left from an earlier reply whose last packet never came: a first packet starts afresh.
  packet({0x02, 0x02, 0x99});
  // The second packet with marker 2 throws 0x99 away; otherwise the reader would get three bytes.
  packet({0x02, 0x02, 0x11});
  packet({0x02, 0x04, 0x22});
  drainMain();
  EXPECT_THAT(reader_->received(), ElementsAre(Bytes{0x11, 0x22}));
  EXPECT_EQ(done.calls.size(), 1u);
}

TEST_F(CardReaderTest, AReplyLongerThanTheCapIsDroppedWholeAndFailsItsSend) {
  Completions done;
  router_->sendDataToEndCap({0x01}, done.record());
  requester_->reply(std::nullopt);
  const auto part = [](std::uint8_t marker) {
    // Two header bytes and 4096 bytes of data.
    Bytes payload(2 + 4096, 0x5A);
    payload[0] = END_POINT_NUMBER_VIVO_PAY;
    payload[1] = marker;
    return payload;
  };
  packet(part(0x02));
  // With the 4096 bytes of the first packet, three middle ones make 16384 and the fourth makes
  // 20480.
  for (int i = 0; i < 4; ++i) packet(part(0x03));  // past the cap on the fourth
  packet({0x02, 0x03, 0x77});
  // Closes the reply that was given up. This packet and the one before it must be swallowed as its
  // remains, or the reader would get a tail as if it were whole.
  packet({0x02, 0x04, 0x78});
  // The next reply is whole again.
  packet({0x02, 0x01, 0xEE});
  drainMain();
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0]->code, rawValue(HwCommunicationErrorCode::invalidResponse));
  EXPECT_THAT(reader_->received(), ElementsAre(Bytes{0xEE}));
}

TEST_F(CardReaderTest, EachCompletionIsCalledOnce) {
  // The write fails: its error, and no reply is awaited.
  Completions failed;
  router_->sendDataToEndCap({0x01}, failed.record());
  requester_->fail(makeNSError(ErrorCode::requestTimeout));
  // Must not call the completion a second time, though the reader still gets this reply, as the
  // list at the end shows.
  packet({0x02, 0x01, 0xAA});
  ASSERT_EQ(failed.calls.size(), 1u);
  EXPECT_EQ(failed.calls[0]->code, rawValue(ErrorCode::requestTimeout));

  // A later send replaces the one waiting for its reply, which is told so.
  Completions first;
  Completions second;
  // The write is answered, so the first send is waiting for the reader when the second is made.
  // The router keeps one waiting send, and the next reply therefore belongs to the second.
  router_->sendDataToEndCap({0x01}, first.record());
  requester_->reply(std::nullopt);
  router_->sendDataToEndCap({0x02}, second.record());
  requester_->reply(std::nullopt);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0]->code, rawValue(ErrorCode::operationCancelled));
  packet({0x02, 0x01, 0xBB});
  EXPECT_EQ(first.calls.size(), 1u);
  ASSERT_EQ(second.calls.size(), 1u);
  EXPECT_FALSE(second.calls[0]);

  // The case goes away halfway through a reply: the part is forgotten and the send fails.
  Completions cut;
  router_->sendDataToEndCap({0x03}, cut.record());
  requester_->reply(std::nullopt);
  packet({0x02, 0x02, 0x11});
  // The post cancels the waiting send before it returns, so the completion can be checked without
  // a drain. What is meant for the reader goes through the main queue and needs the drain further
  // down.
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::AccessoryDisconnected);
  // A closing packet with nothing before it counts as a whole reply of its own data. This differs
  // from a reply over the cap, whose remaining packets are swallowed up to the closing one.
  packet({0x02, 0x04, 0x22});
  ASSERT_EQ(cut.calls.size(), 1u);
  EXPECT_EQ(cut.calls[0]->code, rawValue(ErrorCode::operationCancelled));
  drainMain();
  // Every whole reply reached the reader; the last packet after the disconnection without the
  // part from before it.
  EXPECT_THAT(reader_->received(), ElementsAre(Bytes{0xAA}, Bytes{0xBB}, Bytes{0x22}));
}

TEST_F(CardReaderTest, LogLinesHoldNoCardBytes) {
  // Set up before the send, so that the lines of the request and of the reply are both captured.
  CapturedLog log;
  router_->sendDataToEndCap({0x5A, 0xC3, 0x17, 0xE9}, nullptr);
  requester_->reply(std::nullopt);
  packet({0x02, 0x02, 0xD1, 0x7E});
  packet({0x02, 0x04, 0x4B, 0x28});
  drainMain();
  // Without this the loop would also pass if nothing had been logged.
  ASSERT_FALSE(log.lines().empty());
  // Looks for bytes of the request and of the reply, in small and capital hex digits, some alone
  // and some as a pair with a comma.
  for (const auto& text : {"5a", "c3, 17", "d1", "7e", "4b, 28", "5A", "D1"}) {
    EXPECT_THAT(log.linesWith(text), IsEmpty()) << text;
  }
}

// What the case's dispatch does with one connection-status notification.
void connectionEvent(const std::optional<Bytes>& payload) {
  NotificationHandlerAccess::parseData<MPOSDeviceConnectionNotificationHandler>(payload);
}

TEST(MPOSDeviceConnectionNotificationHandler, PostsTheDecodedChangeAndDropsShortPayloads) {
  std::vector<MPOSDeviceConnectionDetails> posted;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(NotificationName::MPOSDeviceConnectionEvent,
                                        [&](const tessaryn::platform::Notification& n) {
                                          if (auto* d = n.objectAs<MPOSDeviceConnectionDetails>())
                                            posted.push_back(*d);
                                        });
  CapturedLog log;
  // The first byte is the status, then come the two ids, each with its low byte first, and the end
  // cap. So 0x34, 0x12 is 0x1234 with 0x12 as the first part, and 0x78, 0x56 is 0x5678.
  connectionEvent(Bytes{0x01, 0x34, 0x12, 0x78, 0x56, 0x02});
  connectionEvent(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  connectionEvent(Bytes{0x01, 0x34, 0x12, 0x78, 0x56});
  // Full length, but 0x02 is neither connected nor disconnected. It is dropped with the same log
  // line as the payload that is too short and the one that is absent, hence three lines.
  connectionEvent(Bytes{0x02, 0x34, 0x12, 0x78, 0x56, 0x02});
  connectionEvent(std::nullopt);
  // The observer writes to a local vector by reference, so it has to go before the test ends.
  center.removeObserver(token);

  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].connectionStatus(), MPOSDeviceConnection::connected);
  EXPECT_EQ(posted[0].usbVId_SecondPart(), 0x34);
  EXPECT_EQ(posted[0].usbVId_FirstPart(), 0x12);
  EXPECT_EQ(posted[0].usbPId_SecondPart(), 0x78);
  EXPECT_EQ(posted[0].usbPId_FirstPart(), 0x56);
  EXPECT_EQ(posted[0].connectedToBackCap(), 2);
  EXPECT_EQ(posted[1].connectionStatus(), MPOSDeviceConnection::disconnected);
  EXPECT_EQ(posted[1].connectedToBackCap(), 0);
  EXPECT_EQ(
      log.linesWith("MPOSDeviceConnectionNotificationHandler : Notification without data").size(),
      3u);
}

TEST(MPOSReport, SwitchesOnlyTheReadersEndCap) {
  struct Case {
    std::optional<EndCapNumber> readerOn;  // none: no reader on the case
    Bytes sent;
  };
  // On is 0x01, and the other end cap gets 0x02, no change. A reader whose end cap is none still
  // leads to a request, one that changes neither side, and it completes without an error.
  const std::vector<Case> cases = {
      {EndCapNumber::endCapOne, {0x01, 0x02}},
      {EndCapNumber::endCapTwo, {0x02, 0x01}},
      {EndCapNumber::none, {0x02, 0x02}},
  };
  for (const auto& c : cases) {
    ConnectedCase connected({{PeripheralId::idTech4880, *c.readerOn}});
    auto requester = std::make_shared<ScriptedRequester>();
    auto report = tessaryn::RequesterAccess::make<MPOSReport>(requester);
    std::vector<std::optional<tessaryn::platform::NSError>> calls;
    report.setMPOSStatus(PowerCondition::on, [&](auto error) { calls.push_back(error); });
    ASSERT_EQ(requester->sent.size(), 1u);
    EXPECT_EQ(requester->sent[0]->opCode, OPCode::OPC_ENDCAP_PWR);
    EXPECT_EQ(requester->sent[0]->data(), c.sent);
    requester->reply(std::nullopt);
    EXPECT_THAT(calls, ElementsAre(std::nullopt));
  }
}

TEST(MPOSReport, WithoutACaseOrReaderNothingIsSentAndTheDeviceIsNotPresent) {
  test_support::MainLoopHarness harness;
  auto requester = std::make_shared<ScriptedRequester>();
  auto report = tessaryn::RequesterAccess::make<MPOSReport>(requester);
  std::vector<std::optional<tessaryn::platform::NSError>> calls;
  harness.runOnMain([&] {
    report.setMPOSStatus(PowerCondition::on, [&](auto error) { calls.push_back(error); });
    {
      // The case lives just for this one call and is gone before the answer arrives, so the
      // decision is made when the call is made. A case without a card reader is answered like no
      // case at all.
      ConnectedCase scannerOnly({{PeripheralId::zebraBCS, EndCapNumber::endCapOne}});
      report.setMPOSStatus(PowerCondition::on, [&](auto error) { calls.push_back(error); });
    }
    // Answered after the call has returned, on the main queue.
    EXPECT_THAT(calls, IsEmpty());
  });
  harness.drainMain();
  EXPECT_THAT(requester->sent, IsEmpty());
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& error : calls) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.tessaryn.error");
    EXPECT_EQ(error->code, 7);
    EXPECT_EQ(error->localizedDescription, "Device Not Present");
  }
}

TEST(MPOSReport, ReadsTheReadersEndCapAndOffWhenItCannotTell) {
  std::vector<std::pair<PowerCondition, std::optional<tessaryn::platform::NSError>>> calls;
  const auto record = [&](PowerCondition condition, std::optional<tessaryn::platform::NSError> error) {
    calls.emplace_back(condition, std::move(error));
  };
  auto requester = std::make_shared<ScriptedRequester>();
  auto report = tessaryn::RequesterAccess::make<MPOSReport>(requester);
  {
    ConnectedCase onOne({{PeripheralId::idTech4880, EndCapNumber::endCapOne}});
    report.getMPOSStatus(record);
    // Both rounds get the same reply, first end cap on and second off. The reader's place alone
    // makes the result on here and off in the next round.
    requester->reply(Bytes{0x01, 0x00});
  }
  {
    ConnectedCase onTwo({{PeripheralId::idTech4880, EndCapNumber::endCapTwo}});
    report.getMPOSStatus(record);
    requester->reply(Bytes{0x01, 0x00});
  }
  report.getMPOSStatus(record);  // no case
  // The read is sent even with no case connected, unlike setMPOSStatus, so there is a request to
  // fail. The completion then gets off together with the request's own error.
  requester->fail(makeNSError(ErrorCode::requestTimeout));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(PowerCondition::on, std::optional<tessaryn::platform::NSError>()));
  EXPECT_EQ(calls[1], std::make_pair(PowerCondition::off, std::optional<tessaryn::platform::NSError>()));
  // Off alone could also be a real reading; the error beside it is what tells the two apart.
  EXPECT_EQ(calls[2].first, PowerCondition::off);
  EXPECT_EQ(calls[2].second->code, rawValue(ErrorCode::requestTimeout));
}

}  // namespace
}  // namespace tessaryn
