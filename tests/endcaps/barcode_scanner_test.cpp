// The barcode scanner's pieces on a scripted request path: the frame of every command with its
// checksum, how an incoming payload is classified, the keyboard codes of a scan, the wait for
// the decoder's acknowledgement on a driven clock, and the scanner's end-cap power.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connected_case.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/scripted_requester.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_upload_seam.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/link/end_cap_message.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/message_builder.h"

namespace tessaryn {
namespace {

using endcaps_test::ConnectedCase;
using test_support::ScriptedRequester;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Call = std::function<void(BarcodeScanReport&, ScannerCompletion)>;

// The decoder's acknowledgement, as the notification handler posts it.
void decoderAcknowledges(Bytes payload = {0x04, 0xD0, 0x00, 0x00, 0xFF, 0x2C}) {
  // The call names no report, so the acknowledgement goes to whichever command is waiting. The
  // default payload is the positive form: 0x04 + 0xD0 = 0xD4, and 0x10000 - 0xD4 = 0xFF2C gives
  // its last two bytes.
  BarcodeScannerNotificationHandler::parseData(payload);
}

// In these frames the fourth byte counts the bytes after it. The last two are the 16-bit two's
// complement of the sum of the decoder bytes before them: for startScan 0x04 + 0xE4 + 0x04 + 0x00
// = 0xEC, and 0x10000 - 0xEC = 0xFF14. The resend request carries one byte more, so its count is
// 0x07 and its own length 0x05; its sum 0xDB gives 0xFF25. The wakeup frame has a shorter shape of
// its own.
TEST(BarcodeScanReport, EveryCommandGoesOutAsItsFrameWithItsChecksum) {
  struct Case {
    const char* name;
    Call call;
    Bytes frame;  // the whole case request
  };
  const auto ignore = [](std::optional<tessaryn::platform::NSError>) {};
  const std::vector<Case> cases = {
      {"startScan",
       [](auto& r, auto c) { r.startScan(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xE4, 0x04, 0x00, 0xFF, 0x14}},
      {"startScanForHID",
       [](auto& r, auto c) { r.startScanForHID(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xE4, 0x04, 0x00, 0xFF, 0x14}},
      {"stopScan",
       [](auto& r, auto c) { r.stopScan(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xE5, 0x04, 0x00, 0xFF, 0x13}},
      {"makeBeepSound",
       [](auto& r, auto c) { r.makeBeepSound(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xE6, 0x04, 0x00, 0xFF, 0x12}},
      {"aim on",
       [](auto& r, auto c) { r.setAimStatus(true, c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xC5, 0x04, 0x00, 0xFF, 0x33}},
      {"aim off",
       [](auto& r, auto c) { r.setAimStatus(false, c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xC4, 0x04, 0x00, 0xFF, 0x34}},
      {"scan enable",
       [](auto& r, auto c) { r.setScanStatus(true, c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xE9, 0x04, 0x00, 0xFF, 0x0F}},
      {"scan disable",
       [](auto& r, auto c) { r.setScanStatus(false, c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xEA, 0x04, 0x00, 0xFF, 0x0E}},
      {"illumination on",
       [](auto& r, auto c) { r.setIllumination(true, c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xC1, 0x04, 0x00, 0xFF, 0x37}},
      {"illumination off",
       [](auto& r, auto c) { r.setIllumination(false, c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xC0, 0x04, 0x00, 0xFF, 0x38}},
      {"getScannerRevision",
       [](auto& r, auto c) { r.getScannerRevision(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xA3, 0x04, 0x00, 0xFF, 0x55}},
      {"sleep",
       [](auto& r, auto c) { r.sleep(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xEB, 0x04, 0x00, 0xFF, 0x0D}},
      {"sendAcknowledgementMessage",
       [](auto& r, auto c) { r.sendAcknowledgementMessage(c); },
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xD0, 0x04, 0x00, 0xFF, 0x28}},
      {"sendResendRequest",
       [](auto& r, auto c) { r.sendResendRequest(c); },
       {0x00, 0x03, 0x80, 0x07, 0x05, 0xD1, 0x04, 0x00, 0x01, 0xFF, 0x25}},
      {"wakeup",
       [](auto& r, auto c) { r.wakeup(c); },
       {0x00, 0x03, 0x80, 0x04, 0x01, 0x00, 0xFF, 0x01}},
  };
  ConnectedCase connected({{PeripheralId::zebraBCS, EndCapNumber::endCapOne}});
  // The scan mode is static and shared by all reports. It has to be hid here, because
  // startScanForHID sends nothing in standard mode and its row would then find no request.
  BarcodeScanReport::setScanMode(ScanMode::hid, nullptr);
  for (const auto& c : cases) {
    // A fresh requester per row keeps the count at one and sent[0] the row's own frame. None of
    // the requests is answered, since the bytes that went out are all that is compared.
    auto requester = std::make_shared<ScriptedRequester>();
    auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester);
    c.call(report, ignore);
    ASSERT_EQ(requester->sent.size(), 1u) << c.name;
    EXPECT_EQ(MessageBuilder::getData(*requester->sent[0]), c.frame) << c.name;
  }

  // On end cap 2 the same commands go to end cap B.
  ConnectedCase onTwo({{PeripheralId::zebraBCS, EndCapNumber::endCapTwo}});
  // The first ConnectedCase is still in scope, so this also expects the case connected last to
  // decide the end cap. Just the op code is compared here; the frames were covered above.
  auto requester = std::make_shared<ScriptedRequester>();
  tessaryn::RequesterAccess::make<BarcodeScanReport>(requester).startScan(ignore);
  ASSERT_EQ(requester->sent.size(), 1u);
  EXPECT_EQ(requester->sent[0]->opCode, OPCode::OPC_ENDCAP_B_DATA_IN);
}

TEST(BarcodeScanReport, WithoutAScannerEveryCommandAnswersDeviceNotPresentAfterTheCall) {
  test_support::MainLoopHarness harness;
  const std::vector<Call> calls = {
      [](auto& r, auto c) { r.startScan(c); },
      [](auto& r, auto c) { r.startScanForHID(c); },
      [](auto& r, auto c) { r.stopScan(c); },
      [](auto& r, auto c) { r.makeBeepSound(c); },
      [](auto& r, auto c) { r.setAimStatus(true, c); },
      [](auto& r, auto c) { r.setScanStatus(true, c); },
      [](auto& r, auto c) { r.setIllumination(true, c); },
      [](auto& r, auto c) { r.getScannerRevision(c); },
      [](auto& r, auto c) { r.sleep(c); },
      [](auto& r, auto c) { r.wakeup(c); },
      [](auto& r, auto c) { r.sendAcknowledgementMessage(c); },
      [](auto& r, auto c) { r.setBarcodeScannerStatus(PowerCondition::on, c); },
  };
  auto requester = std::make_shared<ScriptedRequester>();
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester);
  int answered = 0;
  // The whole loop runs as one turn of the main loop. Answers queued to the main queue cannot run
  // until this lambda returns, which makes the zero count at its end certain and not a matter of
  // timing.
  harness.runOnMain([&] {
    for (const auto& call : calls) {
      call(report, [&](std::optional<tessaryn::platform::NSError> error) {
        EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
        // Counted before the ASSERT, which returns from the lambda when it fails, so the total
        // still shows that the answer came.
        ++answered;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "com.tessaryn.error");
        EXPECT_EQ(error->code, 7);
        EXPECT_EQ(error->localizedDescription, "Device Not Present");
      });
    }
    // A host holding a lock across the call would deadlock on an answer given inside it.
    EXPECT_EQ(answered, 0);
  });
  harness.drainMain();
  EXPECT_EQ(answered, static_cast<int>(calls.size()));
  EXPECT_THAT(requester->sent, IsEmpty());
}

// Read right after start-up, before a case has connected: the history is a case's, so the
// host is told to connect one, not given a catch-all.
TEST(BarcodeScanReport, WithoutACaseTheHistoryAnswersNotConnectedOnTheMainQueueAfterTheCall) {
  test_support::MainLoopHarness harness;
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(std::make_shared<ScriptedRequester>());
  // Atomic because the main loop's thread adds to it while waitUntil reads it from the test. It is
  // raised last in the completion, so a count of one also means that the checks before it have
  // run.
  std::atomic<int> answered = 0;
  harness.runOnMain([&] {
    report.getHistoricalBarcodeScanned(10, [&](auto barcodes, auto error) {
      EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
      EXPECT_FALSE(barcodes);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, "com.tessaryn.error");
      EXPECT_EQ(error->code, 1);
      EXPECT_EQ(error->localizedDescription, "Smart case is not connected, please connect the case.");
      ++answered;
    });
    EXPECT_EQ(answered, 0);
  });
  EXPECT_TRUE(harness.waitUntil([&] { return answered == 1; }));
  // The wait ends at the first answer. Draining once more gives a second, unwanted answer the
  // chance to arrive before the count is compared again.
  harness.drainMain();
  EXPECT_EQ(answered, 1);
}

TEST(BarcodeScanReport, StartScanForHIDSendsNothingInStandardMode) {
  test_support::MainLoopHarness harness;
  ConnectedCase connected({{PeripheralId::zebraBCS, EndCapNumber::endCapOne}});
  auto requester = std::make_shared<ScriptedRequester>();
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester);
  std::vector<std::optional<tessaryn::platform::NSError>> calls;
  // Both completions write to the same list, so the single empty entry expected below means that
  // just one of the two was called, and without an error.
  BarcodeScanReport::setScanMode(ScanMode::standard, [&](auto error) { calls.push_back(error); });
  report.startScanForHID([&](auto error) { calls.push_back(error); });
  // Put back to hid before any check can leave the test, because the mode outlives this report and
  // would change what later tests send.
  BarcodeScanReport::setScanMode(ScanMode::hid, nullptr);
  harness.drainMain();
  EXPECT_THAT(calls, ElementsAre(std::nullopt));
  EXPECT_THAT(requester->sent, IsEmpty());
}

TEST(EndCapMessage, IncomingPayloadsAreClassifiedByShape) {
  struct Case {
    Bytes payload;
    std::optional<ECMessageType> type;  // none: no message
    std::optional<Bytes> data = std::nullopt;
    std::optional<ECErrorCode> cause = std::nullopt;
  };
  // The third byte matters for 0xD0: with 0x00 the payload is an acknowledgement, with 0x04, the
  // form the host itself sends, it is raw data. A 0xD1 payload is an ack with a cause either way,
  // and the cause 0x07 reads as unknown. For 0xF3 the fourth byte decides: 0x00 yields the five
  // data bytes alone, 0x02 keeps the two bytes after them as well, and 0x03 or 0x0A yields no
  // message.
  const std::vector<Case> cases = {
      {{0x00}, ECMessageType::nullChar},
      {{0x01}, ECMessageType::rawData, Bytes{0x01}},
      {{0x04, 0xD0}, ECMessageType::rawData, Bytes{0x04, 0xD0}},
      {{0x04, 0xD0, 0x00, 0x00, 0xFF, 0x2C}, ECMessageType::ack},
      {{0x04, 0xD0, 0x04, 0x00, 0xFF, 0x28},
       ECMessageType::rawData,
       Bytes{0x04, 0xD0, 0x04, 0x00, 0xFF, 0x28}},
      {{0x05, 0xD1, 0x00, 0x00, 0x01, 0xFF, 0x29},
       ECMessageType::ack,
       std::nullopt,
       ECErrorCode::checksumFailure},
      {{0x05, 0xD1, 0x00, 0x00, 0x07, 0xFF, 0x23},
       ECMessageType::ack,
       std::nullopt,
       ECErrorCode::unknown},
      {{0x05, 0xD1, 0x04, 0x00, 0x06, 0xFF, 0x20},
       ECMessageType::ack,
       std::nullopt,
       ECErrorCode::hostDirectiveDenied},
      {{0x0A, 0xF3, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFE, 0x7C},
       ECMessageType::packeted,
       Bytes{0x41, 0x42, 0x43, 0x44, 0x45}},
      {{0x0A, 0xF3, 0x00, 0x02, 0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFE, 0x7A},
       ECMessageType::packeted,
       Bytes{0x41, 0x42, 0x43, 0x44, 0x45, 0xFE, 0x7A}},
      {{0x0A, 0xF3, 0x00, 0x03, 0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFE, 0x79}, std::nullopt},
      {{0x0A, 0xF3, 0x00, 0x0A, 0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFE, 0x72}, std::nullopt},
      {Bytes(30, 0x20), ECMessageType::rawData, Bytes(30, 0x20)},
  };
  for (const auto& c : cases) {
    const auto message = EndCapMessage::endCapMessage(c.payload);
    if (!c.type) {
      EXPECT_FALSE(message) << hexString(c.payload);
      // There is no message to look into for these rows, so the accessors below must not be
      // reached.
      continue;
    }
    ASSERT_TRUE(message) << hexString(c.payload);
    EXPECT_EQ(message->type(), *c.type) << hexString(c.payload);
    // Rows that leave data or cause out hold nullopt, so these comparisons also require that an
    // acknowledgement has no data and that raw data has no cause.
    EXPECT_EQ(message->data(), c.data) << hexString(c.payload);
    EXPECT_EQ(message->cause(), c.cause) << hexString(c.payload);
    EXPECT_EQ(message->messageLength(), static_cast<std::int64_t>(c.payload.size()));
  }

  // Classification goes by shape and does not look at the checksum. These bytes add up to 0x24F,
  // whose complement is 0xFDB1 and not 0xFE7C, and the packet is still accepted; hasValidChecksum
  // is the separate check.
  const auto packet = EndCapMessage::endCapMessage(
      Bytes{0x0A, 0xF3, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFE, 0x7C});
  EXPECT_EQ(packet->barcodeType(), ECBarCodeType::code128);
  // The total is the packet's own length byte, 0x0A, which leaves out the two checksum bytes.
  // messageLength() counts all twelve.
  EXPECT_EQ(packet->totalMessageLength(), 10);

  // The length byte 29 covers the four header bytes and the 25 letters, A to Y. With the two
  // closing bytes the payload is 31 long, the length byte plus two.
  Bytes revision{29, 0xA4, 0x00, 0x00};
  for (int i = 0; i < 25; ++i) revision.push_back('A' + i % 26);
  revision.push_back(0xFF);
  revision.push_back(0x00);
  const auto reply = EndCapMessage::endCapMessage(revision);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), ECMessageType::replyRevision);
  EXPECT_EQ(reply->data()->size(), 25u);
  // One byte short, the payload has 30 bytes where its length byte calls for 31. It then falls
  // back to raw data instead of being read as a cut-off revision.
  revision.pop_back();
  EXPECT_EQ(EndCapMessage::endCapMessage(revision)->type(), ECMessageType::rawData);
}

TEST(EndCapMessage, ChecksumOfADecodedPacketIsChecked) {
  // The ten bytes before the checksum add up to 0x24F, and 0x10000 - 0x24F = 0xFDB1, stored high
  // byte first.
  const Bytes good{0x0A, 0xF3, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0xFD, 0xB1};
  EXPECT_TRUE(EndCapMessage::hasValidChecksum(good));
  Bytes bad = good;
  // Turns the data byte 0x42 into 0x43. The sum becomes 0x250 while the stored checksum stays at
  // 0xFDB1.
  bad[6] ^= 0x01;
  EXPECT_FALSE(EndCapMessage::hasValidChecksum(bad));
  Bytes wrongLength = good;
  // The length byte is part of the sum as well as the measure of the packet, so a wrong one
  // disagrees with both the size and the checksum.
  wrongLength[0] = 0x09;
  EXPECT_FALSE(EndCapMessage::hasValidChecksum(wrongLength));
  // A single byte has no room for a checksum. The answer has to be false, without reading past the
  // end.
  EXPECT_FALSE(EndCapMessage::hasValidChecksum(Bytes{0x00}));
}

TEST(KeyboardCodes, ScansAreTypedInChunksOfTwentyFive) {
  struct Case {
    std::string text;
    std::vector<Bytes> payloads;
  };
  // Expected payloads are 26 bytes: 0x19, which is 25, then 25 codes filled up with zeros. The
  // resize comes before the insert, or the leading byte would take one of the 25 places. The
  // leading byte stays 25 however few codes are real.
  const auto padded = [](Bytes codes) {
    codes.resize(25, 0x00);
    codes.insert(codes.begin(), 0x19);
    return codes;
  };
  // Codes are USB HID usages, with the top bit set for a character that needs Shift: a is 0x04 and
  // A is 0x84. Tab and the backquote have no code here and are skipped, and a text that leaves no
  // codes makes no payload at all, not an empty one. The rows of 25 and 26 letters stand on either
  // side of the chunk limit.
  const std::vector<Case> cases = {
      {"Ab1", {padded({0x84, 0x05, 0x1E})}},
      {"a b", {padded({0x04, 0x2C, 0x05})}},
      {"~?_0", {padded({0xB2, 0xB8, 0xAD, 0x27})}},
      {std::string(25, 'a'), {padded(Bytes(25, 0x04))}},
      {std::string(26, 'a'), {padded(Bytes(25, 0x04)), padded({0x04})}},
      {"\t`", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> payloads;
    for (auto& p : keyboardCodePayloads(c.text)) payloads.emplace_back(p.begin(), p.end());
    EXPECT_EQ(payloads, c.payloads) << c.text;
  }
  // Sent without waiting for the decoder, one request per chunk.
  auto requester = std::make_shared<ScriptedRequester>();
  // No case is connected in this test and no request is answered, yet both chunks are expected in
  // sent: typing depends neither on a scanner being present nor on the chunk before.
  tessaryn::RequesterAccess::make<BarcodeScanReport>(requester).sendKeyboardCodeString(
      std::string(26, 'a'));
  ASSERT_EQ(requester->sent.size(), 2u);
  // Four header bytes and the full 26-byte payload, although the second chunk holds a single real
  // code.
  EXPECT_EQ(MessageBuilder::getData(*requester->sent[1])->size(), 4u + 26u);
  EXPECT_EQ(requester->sent[1]->opCode, OPCode::OPC_SEND_KYBRD_CODE);
}

TEST(Barcode, ChecksumCharactersComeOffTheEnd) {
  // Appending gives "ABCDxy", and exactly the last two characters are then removed.
  Barcode barcode("AB", 0, 0);
  barcode.append("CDxy");
  barcode.removeChecksumValue();
  EXPECT_EQ(barcode.barcode(), "ABCD");
  // With fewer than two characters the text becomes empty; the removal must not count below zero.
  Barcode one("A", 0, 0);
  one.removeChecksumValue();
  EXPECT_EQ(one.barcode(), "");
  // A number that is no known scan mode falls back to hid, and an unknown barcode type becomes
  // unknown, so neither conversion fails on odd input.
  EXPECT_EQ(scanMode(7), ScanMode::hid);
  EXPECT_EQ(scanMode(1), ScanMode::standard);
  EXPECT_EQ(fromType<ECBarCodeType>(0xFF), ECBarCodeType::unknown);
}

// --- The acknowledgement wait ------------------------------------------------------------------

class AcknowledgementWait : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, so that the main loop and the driven clock are in place before
    // a case connects.
    MainLoopFixture::SetUp();
    connected_.emplace(std::vector<std::pair<PeripheralId, EndCapNumber>>{
        {PeripheralId::zebraBCS, EndCapNumber::endCapOne}});
  }
  void TearDown() override {
    // The case goes before the base takes its loop down. This is why connected_ is an optional: as
    // a plain member it would live on until after TearDown.
    connected_.reset();
    MainLoopFixture::TearDown();
  }
  // The lambda holds a bare pointer to the fixture, so a command must not call back once the test
  // has ended. The lock is there because a completion may run on the main loop while the test
  // reads the list.
  ScannerCompletion record() {
    return [this](std::optional<tessaryn::platform::NSError> error) {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(error));
    };
  }
  // Returns a copy made under the lock, so matchers can walk it while completions are still free
  // to arrive.
  std::vector<std::optional<tessaryn::platform::NSError>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<ConnectedCase> connected_;
  std::shared_ptr<ScriptedRequester> requester_ = std::make_shared<ScriptedRequester>();
  std::mutex mutex_;
  std::vector<std::optional<tessaryn::platform::NSError>> calls_;
};

TEST_F(AcknowledgementWait, AnAcknowledgementWithinThreeSecondsCompletesWithoutError) {
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester_);
  report.startScan(record());
  // This answers the case's request, not the decoder's command. A command has two stages, and
  // after the first one its completion is still held back.
  requester_->reply(std::nullopt);
  advance(0.5);
  EXPECT_THAT(calls(), IsEmpty());
  decoderAcknowledges();
  EXPECT_THAT(calls(), ElementsAre(std::nullopt));
  // The clock now stands at 3.5 seconds, past the three-second limit.
  advance(3.0);  // the time-out step finds nothing left
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(AcknowledgementWait, NoAcknowledgementTimesOutAfterThreeSecondsOnTheMainQueue) {
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester_);
  bool onMain = false;
  report.stopScan([&](std::optional<tessaryn::platform::NSError> error) {
    onMain = tessaryn::platform::RunLoop::isMainThread();
    record()(std::move(error));
  });
  requester_->reply(std::nullopt);
  // Stops just short of the limit; the 0.1 that follows lands on 3.0 exactly, so the wait must end
  // at three seconds and not later.
  advance(2.9);
  EXPECT_THAT(calls(), IsEmpty());
  advance(0.1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0]->code, 253);
  EXPECT_EQ(calls()[0]->localizedDescription, "Request Timeout");
  EXPECT_TRUE(onMain);
}

TEST_F(AcknowledgementWait, RefusalsCarryTheirCause) {
  struct Case {
    std::uint8_t cause;
    std::int64_t code;
    std::string message;
  };
  // The first column is the fifth byte of the 0xD1 payload. Known causes keep their number as the
  // error code, as 0x0A becomes 10, while 0x07 is not known and becomes 11.
  const std::vector<Case> cases = {
      {0x01, 1, "Checksum failure. (RESEND)"},
      {0x02, 2, "Unexpected or Unknown message. (BAD_CONTEXT)"},
      {0x06, 6, "Host Directive Denied. (DENIED)"},
      {0x0A, 10, "Undesired Message. (CANCEL)"},
      {0x07, 11, "Error unknown"},
  };
  // One report serves all rows, so a refusal must also end the wait it belongs to. A command left
  // waiting would take the next row's refusal.
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester_);
  for (const auto& c : cases) {
    calls_.clear();
    report.makeBeepSound(record());
    requester_->reply(std::nullopt);
    // The closing bytes 0xFF, 0x00 are not the checksum of these payloads; for the cause 0x01 that
    // would be 0xFF29. The refusal is accepted all the same.
    decoderAcknowledges({0x05, 0xD1, 0x00, 0x00, c.cause, 0xFF, 0x00});
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0]->code, c.code);
    EXPECT_EQ(calls()[0]->localizedDescription, c.message);
  }
}

// An acknowledgement does not say which command it answers, so the oldest waiting one takes it.
// The first command starts at 0 seconds and the second at 2. Had the second been answered instead,
// the first would time out at 3 and the list would hold two entries there.
TEST_F(AcknowledgementWait, CommandsOnOneRouterEachCompleteOnce) {
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester_);
  report.setAimStatus(true, record());
  requester_->reply(std::nullopt);
  advance(2.0);
  report.setIllumination(true, record());
  requester_->reply(std::nullopt);
  decoderAcknowledges();  // the first command's
  EXPECT_THAT(calls(), ElementsAre(std::nullopt));
  advance(1.0);  // the first command's time-out finds it answered
  EXPECT_EQ(calls().size(), 1u);
  // The clock reaches 5 seconds, three after the second command was sent: each command has its own
  // limit, counted from its own start.
  advance(2.0);  // the second's runs out
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1]->code, 253);

  // A failed case request completes at once and waits for nothing.
  report.sleep(record());
  // The completion has run by the time fail returns, so there is no drain before the check. The
  // five seconds that follow would bring out a time-out if a wait had been started.
  requester_->fail(makeNSError(ErrorCode::busy));
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[2]->code, rawValue(ErrorCode::busy));
  advance(5.0);
  EXPECT_EQ(calls().size(), 3u);
}

// --- End-cap power -----------------------------------------------------------------------------

TEST(EndCapReport, SetsBothEndCapsAndReadsTheirConditions) {
  auto requester = std::make_shared<ScriptedRequester>();
  auto report = tessaryn::RequesterAccess::make<EndCapReport>(requester);
  // Each setting writes both end caps, one byte each: on is 0x01, off is 0x00 and noChange is
  // 0x02. A cap that must keep its power therefore has to be sent as noChange. The null
  // completions must be accepted when the replies arrive.
  report.setEndCapStatus({PowerCondition::on, PowerCondition::noChange}, nullptr);
  report.setEndCapStatus({PowerCondition::noChange, PowerCondition::off}, nullptr);
  ASSERT_EQ(requester->sent.size(), 2u);
  EXPECT_EQ(MessageBuilder::getData(*requester->sent[0]),
            (Bytes{0x00, 0x01, 0x00, 0x02, 0x01, 0x02}));
  EXPECT_EQ(requester->sent[1]->data(), (Bytes{0x02, 0x00}));
  // Both settings are answered first, so that every reply in the loop below meets a single open
  // request, the read just made.
  requester->reply(std::nullopt);
  requester->reply(std::nullopt);

  struct Case {
    std::optional<Bytes> reply;
    std::optional<EndCapStatus> status;
    std::optional<std::int64_t> errorCode;
  };
  const auto invalidData = rawValue(HwCommunicationErrorCode::invalidData);
  // A reply must be exactly two bytes; one, three or none at all give invalidData and no status.
  // An odd value inside a two-byte reply is no error: 0x07 reads as off and 0x05 as reserved5.
  const std::vector<Case> cases = {
      {Bytes{0x01, 0x00}, EndCapStatus{PowerCondition::on, PowerCondition::off}, std::nullopt},
      {Bytes{0x07, 0x01}, EndCapStatus{PowerCondition::off, PowerCondition::on}, std::nullopt},
      {Bytes{0x05, 0x05}, EndCapStatus{PowerCondition::reserved5, PowerCondition::reserved5},
       std::nullopt},
      {Bytes{0x01}, std::nullopt, invalidData},
      {Bytes{0x01, 0x01, 0x01}, std::nullopt, invalidData},
      {std::nullopt, std::nullopt, invalidData},
  };
  for (const auto& c : cases) {
    std::optional<EndCapStatus> status;
    std::optional<tessaryn::platform::NSError> error;
    int calls = 0;
    report.getEndCapStatus([&](auto s, auto e) {
      ++calls;
      status = s;
      error = e;
    });
    EXPECT_EQ(requester->sent.back()->opCode, OPCode::OPC_ENDCAP_PWR_CND);
    requester->reply(c.reply);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.errorCode);
  }
}

TEST(BarcodeScanReport, SwitchesOnlyTheScannersEndCap) {
  ConnectedCase onTwo({{PeripheralId::zebraBCS, EndCapNumber::endCapTwo}});
  auto requester = std::make_shared<ScriptedRequester>();
  auto report = tessaryn::RequesterAccess::make<BarcodeScanReport>(requester);
  report.setBarcodeScannerStatus(PowerCondition::on, nullptr);
  ASSERT_EQ(requester->sent.size(), 1u);
  EXPECT_EQ(requester->sent[0]->data(), (Bytes{0x02, 0x01}));
  requester->reply(std::nullopt);
  // Starts at a value that the reply does not hold, so the check can pass only if the completion
  // has run. The reply has the first end cap off and the second on, and reading the wrong byte
  // would give off.
  PowerCondition read = PowerCondition::noChange;
  report.getBarcodeScannerStatus([&](PowerCondition condition, auto) { read = condition; });
  requester->reply(Bytes{0x00, 0x01});
  EXPECT_EQ(read, PowerCondition::on);
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

// --- Assembly ----------------------------------------------------------------------------------

Bytes packet(const std::string& text, std::uint8_t status = 0x00) {
  // The length byte counts the five header bytes, itself included, and the text, but not the
  // checksum: "ABCDE" gives 0x0A. It is a single byte, so a text of more than 250 characters would
  // wrap it.
  Bytes bytes{static_cast<std::uint8_t>(5 + text.size()), 0xF3, 0x00, status, 0x03};
  bytes.insert(bytes.end(), text.begin(), text.end());
  // Computed before either checksum byte is appended, since it covers the header and text alone,
  // then stored high byte first.
  const auto checksum = checksumForEndCap(bytes);
  bytes.push_back(static_cast<std::uint8_t>(checksum >> 8));
  bytes.push_back(static_cast<std::uint8_t>(checksum & 0xFF));
  return bytes;
}

BarcodeAssembler::Outcome feed(BarcodeAssembler& assembler, const Bytes& payload, double at = 0) {
  const auto message = EndCapMessage::endCapMessage(payload);
  EXPECT_TRUE(message);
  // The time is handed in and not read from a clock, so a test can place packets apart with the
  // offset. It is the distance between two packets that counts, not the base value.
  return assembler.receive(*message, payload, tessaryn::platform::Date{700'000'000.0 + at}, ScanMode::hid);
}

TEST(BarcodeAssembler, PacketsAreAcknowledgedAndJoinedWithoutTheirChecksums) {
  BarcodeAssembler assembler;
  // Status 0x02 says that more packets follow, so this one is acknowledged without a finished
  // barcode. The text ends in the bytes 0x01 and 0xFF, which must survive: just the two checksum
  // bytes come off.
  auto first = feed(assembler, packet("AB\x01\xFF", 0x02));
  EXPECT_TRUE(first.acknowledge);
  EXPECT_FALSE(first.finished);
  auto last = feed(assembler, packet("CD"));
  EXPECT_TRUE(last.acknowledge);
  ASSERT_TRUE(last.finished);
  // The literal is split because C and D are hex digits: written in one piece, the \xFF escape
  // would swallow them.
  EXPECT_EQ(last.finished->barcode(), std::string("AB\x01\xFF") + "CD");
  EXPECT_EQ(last.finished->barcodeType(), ECBarCodeType::code128);
  EXPECT_FALSE(assembler.isAssembling());

  const auto single = feed(assembler, packet("ABCDE"));
  ASSERT_TRUE(single.finished);
  EXPECT_EQ(single.finished->barcode(), "ABCDE");
  // The expected length is the length byte, 5 + 5 = 10. The received length also counts the two
  // checksum bytes.
  EXPECT_EQ(single.finished->expectedStringLength(), 10);
  EXPECT_EQ(single.finished->receivedStringLength(), 12);
}

TEST(BarcodeAssembler, DamagedStaleAndStrayDataIsNotKept) {
  BarcodeAssembler assembler;
  Bytes damaged = packet("ABCDE");
  // Byte 6 is the B of the text, after five header bytes and the A. Changing it without a new
  // checksum must lead to a resend request in place of an acknowledgement.
  damaged[6] ^= 0x01;
  const auto refused = feed(assembler, damaged);
  EXPECT_TRUE(refused.resend);
  EXPECT_FALSE(refused.acknowledge);
  EXPECT_FALSE(assembler.isAssembling());

  // A barcode whose next packet comes too late is dropped; the late packet starts afresh.
  feed(assembler, packet("OLD", 0x02), 0);
  EXPECT_TRUE(assembler.isAssembling());
  // Half a second past the limit. The packet has status 0x00, so it finishes a barcode by itself;
  // joined to the stale part the text would have been "OLDNEW".
  const auto late = feed(assembler, packet("NEW"), BarcodeAssembler::kAssemblyTimeout + 0.5);
  ASSERT_TRUE(late.finished);
  EXPECT_EQ(late.finished->barcode(), "NEW");

  // Stray raw bytes are acknowledged and kept waiting, but do not swallow a real scan.
  const auto stray = feed(assembler, Bytes{'x', 'y', 'z'});
  EXPECT_TRUE(stray.acknowledge);
  EXPECT_FALSE(stray.finished);
  const auto real = feed(assembler, packet("REAL"));
  ASSERT_TRUE(real.finished);
  EXPECT_EQ(real.finished->barcode(), "REAL");

  // Raw data the ASCII reading refuses is neither acknowledged nor kept.
  const auto binary = feed(assembler, Bytes{0x90, 0x91, 0x92});
  EXPECT_FALSE(binary.acknowledge);
  EXPECT_FALSE(assembler.isAssembling());

  // A disconnection forgets a barcode half read.
  feed(assembler, packet("HALF", 0x02));
  assembler.reset();
  EXPECT_FALSE(assembler.isAssembling());
}

TEST(BarcodeUploadService, TheWebServicesUploadIsTheDefaultAndComesBack) {
  struct Recording : BarcodeUploadService {
    void submitBarcodeData(std::shared_ptr<MOBarcode>) override {}
  };
  const auto live = barcodeUploadService();
  ASSERT_TRUE(live);
  live->submitBarcodeData(nullptr);  // no row: nothing to send
  auto recording = std::make_shared<Recording>();
  // The service is process-wide, so a replacement has to be taken out again, with nullptr, before
  // other tests run. Until then the getter must return the very object that was set.
  setBarcodeUploadService(recording);
  EXPECT_EQ(barcodeUploadService(), recording);
  setBarcodeUploadService(nullptr);
  EXPECT_TRUE(barcodeUploadService());
  // Checks that some service other than the recording one is back; it does not require the same
  // object as live.
  EXPECT_NE(barcodeUploadService(), recording);
}

}  // namespace
}  // namespace tessaryn
