// The case-protocol message: what each initialiser sets, the payload count that only later
// assignments keep, and received messages that hold their payload beside themselves.
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace tessaryn {
namespace {

// The count is separate from the payload: even a message built with three bytes reports an empty
// `dataCount()`, because constructing never fills it. Code that needs a count must not read it
// from a freshly built message. A request's `errorCode` is likewise empty, which differs from
// `ErrorCode::none`.
TEST(VintraMessage, InitialisersSetTheirFieldsAndLeaveTheCountEmpty) {
  const VintraMessage plain(OPCode::OPC_RESET_CASE, std::nullopt);
  EXPECT_EQ(plain.type, MessageType::request);
  EXPECT_EQ(plain.opCode, OPCode::OPC_RESET_CASE);
  EXPECT_EQ(plain.errorCode, std::nullopt);
  EXPECT_EQ(plain.timeout, 2.0);
  EXPECT_EQ(plain.data(), std::nullopt);
  EXPECT_EQ(plain.endCapMessage, nullptr);
  EXPECT_EQ(plain.dataCount(), std::nullopt);

  const VintraMessage withPayload(OPCode::OPC_SET_GPIO_PWM, Bytes{1, 2, 3}, 200.0);
  EXPECT_EQ(withPayload.timeout, 200.0);
  EXPECT_EQ(withPayload.data(), (Bytes{1, 2, 3}));
  EXPECT_EQ(withPayload.dataCount(), std::nullopt);

  auto beep = std::make_shared<EndCapMessage>(ECOPCode::beep, ECMessageSource::vevezIrod,
                                              ECMessageStatus::none);
  // The end-cap message is held as the same shared object, so the comparison below is of pointers.
  // `data()` stays empty: construction does not turn the end-cap message into payload bytes.
  const VintraMessage endCap(OPCode::OPC_ENDCAP_A_DATA_OUT, beep);
  EXPECT_EQ(endCap.type, MessageType::request);
  EXPECT_EQ(endCap.endCapMessage, beep);
  EXPECT_EQ(endCap.data(), std::nullopt);
  EXPECT_EQ(endCap.timeout, 2.0);
  EXPECT_EQ(endCap.dataCount(), std::nullopt);

  const VintraMessage reply(MessageType::response, OPCode::OPC_CASE_BATT_STATUS,
                            ErrorCode::requestTimeout, std::nullopt);
  EXPECT_EQ(reply.type, MessageType::response);
  EXPECT_EQ(reply.errorCode, ErrorCode::requestTimeout);
  EXPECT_EQ(reply.timeout, 2.0);
  EXPECT_EQ(reply.dataCount(), std::nullopt);
}

// Starts from two bytes given to the constructor, so the 5 can come only from `setData()`.
// Clearing gives a count of 0, not an empty optional; an empty count thus means that nothing was
// ever assigned.
TEST(VintraMessage, AssigningDataKeepsTheCountAndClearingItGivesZero) {
  VintraMessage message(MessageType::notification, OPCode::OPC_SHOCK_ALERT_EVENT, ErrorCode::none,
                        Bytes{9, 9});
  message.setData(Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(message.dataCount(), 5);
  message.setData(std::nullopt);
  EXPECT_EQ(message.dataCount(), 0);
  EXPECT_EQ(message.data(), std::nullopt);
}

// Gives 1, 2, 3 and so on, so a shifted or truncated copy shows up. The bytes wrap past 255: with
// size 300, index 254 holds 255, index 255 holds 0 and the last byte is 44.
Bytes countingBytes(std::size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Sizes on both sides of each inline capacity, the largest frame's payload, and more than a
// frame can carry.
TEST(VintraMessage, AReceivedMessageHoldsItsPayloadWhateverItsSize) {
  for (const std::size_t size : {0u, 1u, 16u, 17u, 64u, 65u, 255u, 300u}) {
    const Bytes bytes = countingBytes(size);
    const auto message = VintraMessage::received(
        MessageType::notification, OPCode::OPC_READ_ACCELEROMETER, ErrorCode::none, bytes);
    EXPECT_EQ(message->type, MessageType::notification) << size;
    EXPECT_EQ(message->opCode, OPCode::OPC_READ_ACCELEROMETER) << size;
    EXPECT_EQ(message->errorCode, ErrorCode::none) << size;
    EXPECT_EQ(message->dataCount(), std::nullopt) << size;
    EXPECT_EQ(Bytes(message->payload().begin(), message->payload().end()), bytes) << size;
    // An empty payload reads as `nullopt` from `data()` but as an empty range from `payload()`, so
    // `data()` must not be dereferenced unchecked.
    if (size == 0) {
      EXPECT_EQ(message->data(), std::nullopt);
    } else {
      EXPECT_EQ(message->data(), bytes) << size;
    }
  }
}

TEST(VintraMessage, ACopyOfAReceivedMessageOwnsItsPayload) {
  auto original = VintraMessage::received(MessageType::response, OPCode::OPC_CASE_FRMWRE_VRSN,
                                          ErrorCode::none, countingBytes(20));
  VintraMessage copy = *original;
  // Given a payload of its own first, so that the assignment has to replace an existing buffer as
  // well as the fields.
  VintraMessage assigned(OPCode::OPC_RESET_CASE, Bytes{7});
  assigned = *original;
  // Drops the last reference before the copies are read. A copy that still pointed into the
  // original's storage would now read freed memory.
  original.reset();
  EXPECT_EQ(copy.data(), countingBytes(20));
  EXPECT_EQ(Bytes(copy.payload().begin(), copy.payload().end()), countingBytes(20));
  EXPECT_EQ(assigned.type, MessageType::response);
  EXPECT_EQ(assigned.opCode, OPCode::OPC_CASE_FRMWRE_VRSN);
  EXPECT_EQ(assigned.data(), countingBytes(20));
}

// Both ways of reading, `data()` and `payload()`, must switch to the assigned bytes together.
// Clearing afterwards must not bring the five received bytes back.
TEST(VintraMessage, SettingDataReplacesAReceivedPayload) {
  auto message = VintraMessage::received(MessageType::response, OPCode::OPC_CASE_FRMWRE_VRSN,
                                         ErrorCode::none, countingBytes(5));
  message->setData(Bytes{9});
  EXPECT_EQ(message->data(), Bytes{9});
  EXPECT_EQ(Bytes(message->payload().begin(), message->payload().end()), Bytes{9});
  message->setData(std::nullopt);
  EXPECT_EQ(message->data(), std::nullopt);
  EXPECT_TRUE(message->payload().empty());
}

// Threads that ask a shared received message for its buffer at once all get the one buffer.
TEST(VintraMessage, ManyThreadsAskingForAReceivedPayloadGetTheSameBuffer) {
  // Nothing calls `data()` before the threads start, so their first calls can race with one
  // another.
  const auto message =
      VintraMessage::received(MessageType::notification, OPCode::OPC_READ_IMU_SENSOR_9D,
                              ErrorCode::none, countingBytes(36));
  // Sized up front: each thread writes its own element and the vector never reallocates, so no
  // lock is needed. The joins make the writes visible before they are compared.
  std::vector<const Bytes*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. The
    // stored address stays usable because `data()` refers to a buffer that lives in the message.
    threads.emplace_back([&, i] { seen[i] = &*message->data(); });
  }
  for (auto& thread : threads) thread.join();
  for (const Bytes* buffer : seen) EXPECT_EQ(buffer, &*message->data());
  EXPECT_EQ(message->data(), countingBytes(36));
}

// Received messages reuse the blocks of freed ones, also of those freed on other threads and
// of more than a thread keeps: none sees another's payload or fields.
TEST(VintraMessage, ReceivedMessagesMadeFromFreedOnesKeepTheirOwnPayloads) {
  const auto make = [](std::size_t round) {
    std::vector<std::shared_ptr<VintraMessage>> made;
    for (std::size_t i = 0; i < 200; ++i) {
      // 200 messages run through all sizes from 0 to 69, and the round shifts them: index 0 has
      // size 0 in round 0 and size 1 in round 1.
      const std::size_t size = (i + round) % 70;
      Bytes bytes = countingBytes(size);
      // Makes the contents depend on the round too, so bytes left from an earlier round are
      // noticed: size 3 in round 2 holds 3, 4, 5.
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(byte + round);
      made.push_back(VintraMessage::received(
          i % 2 ? MessageType::response : MessageType::notification, OPCode::OPC_READ_ACCELEROMETER,
          i % 3 ? ErrorCode::none : ErrorCode::deviceIOError, bytes));
    }
    return made;
  };
  // Recomputes what `make` chose from index and round, after all 200 messages exist, so that two
  // live messages sharing storage would show. A failed `ASSERT` leaves just this lambda; the test
  // itself goes on.
  const auto check = [](const std::vector<std::shared_ptr<VintraMessage>>& made, std::size_t round) {
    for (std::size_t i = 0; i < made.size(); ++i) {
      const std::size_t size = (i + round) % 70;
      Bytes bytes = countingBytes(size);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(byte + round);
      ASSERT_EQ(Bytes(made[i]->payload().begin(), made[i]->payload().end()), bytes) << i;
      ASSERT_EQ(made[i]->type, i % 2 ? MessageType::response : MessageType::notification) << i;
      ASSERT_EQ(made[i]->errorCode, i % 3 ? ErrorCode::none : ErrorCode::deviceIOError) << i;
      ASSERT_EQ(made[i]->dataCount(), std::nullopt) << i;
    }
  };
  for (std::size_t round = 0; round < 4; ++round) {
    auto made = make(round);
    check(made, round);
    if (round % 2) {
      // Moving the vector into the thread's callable makes the last references go there, so the
      // blocks are freed on a thread that did not create them. The next round then allocates on
      // the main thread again.
      std::thread([gone = std::move(made)]() mutable { gone.clear(); }).join();
    } else {
      made.clear();
    }
  }
  // A thread that ends lets go of the blocks it kept.
  std::thread([&] {
    // Made and destroyed inside the thread: `made` goes out of scope before the thread ends.
    auto made = make(9);
    check(made, 9);
  }).join();
}

// `length()` is four bytes plus the data, so two data bytes give 6. `messageLength()` and
// `totalMessageLength()` are separate values that a new message leaves at 0.
TEST(EndCapMessage, NewMessageDefaultsAndLength) {
  const EndCapMessage sleep(ECOPCode::sleep, ECMessageSource::vevezIrod, ECMessageStatus::none);
  EXPECT_EQ(sleep.type(), ECMessageType::request);
  EXPECT_EQ(sleep.barcodeType(), ECBarCodeType::unknown);
  EXPECT_EQ(sleep.cause(), std::nullopt);
  EXPECT_EQ(sleep.data(), std::nullopt);
  EXPECT_EQ(sleep.messageLength(), 0);
  EXPECT_EQ(sleep.totalMessageLength(), 0);
  EXPECT_EQ(sleep.length(), 4);

  const EndCapMessage withData(ECOPCode::paramSend, ECMessageSource::vevezIrod,
                               ECMessageStatus::none, std::nullopt, Bytes{0x01, 0x02});
  EXPECT_EQ(withData.length(), 6);
}

TEST(EndCapMessage, ChecksumWrittenLowByteFirstIsTheDecoderChecksumHighByteFirst) {
  struct Case {
    ECOPCode opCode;
    std::uint16_t checksum;  // as held: the wire's first byte is the low half
  };
  // The checksum is the 16-bit two's complement of the sum of the four bytes, held with its halves
  // swapped. For `beep`, 04 + E6 + 04 + 00 = EE, and 0x10000 - 0xEE = 0xFF12, held as 0x12FF;
  // writing the low byte first then puts FF 12 on the wire.
  const Case cases[] = {
      {ECOPCode::beep, 0x12FF},          // 04 E6 04 00 -> FF 12
      {ECOPCode::startSession, 0x14FF},  // 04 E4 04 00 -> FF 14
      {ECOPCode::acknowledgementSuccess, 0x28FF},
      {ECOPCode::requestRevision, 0x55FF},
      {ECOPCode::sleep, 0x0DFF},
  };
  for (const auto& c : cases) {
    const EndCapMessage message(c.opCode, ECMessageSource::vevezIrod, ECMessageStatus::none);
    EXPECT_EQ(message.checksum(), c.checksum) << caseName(c.opCode);
  }
}

}  // namespace
}  // namespace tessaryn
