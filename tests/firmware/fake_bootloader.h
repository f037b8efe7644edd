// A stand-in for the request path with a bootloader behind it, for the updater's tests. It
// queues requests as the request queue does and answers them only when the test says so, on
// the test's thread, in order; cancelling answers the queued ones `operationCancelled` in
// their turn. Behind it, flash memory keyed by block address and a few faults.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/firmware/program_location.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"

namespace firmware_test {

using tessaryn::Bytes;
using tessaryn::OPCode;

// Thread safety: send() and cancelAll() from any thread; the rest from the test's thread.
class FakeBootloader : public tessaryn::HardwareRequester {
 public:
  // What the bootloader does, set before the update starts: the location running now and the
  // one it starts at the next reset.
  tessaryn::ProgramLocation running = tessaryn::ProgramLocation::location1;
  tessaryn::ProgramLocation selected = tessaryn::ProgramLocation::location1;
  // The location reply's payload; none: a reply without payload.
  std::function<std::optional<Bytes>()> locationPayload = [this] {
    return Bytes{tessaryn::rawValue(running)};
  };
  // The n-th write (from 1) is answered with this error.
  std::optional<std::pair<int, tessaryn::platform::NSError>> failWrite;
  // The n-th read (from 1) comes back with its first byte changed.
  std::optional<int> corruptRead;
  // Requests with this opcode are answered with this error.
  std::map<OPCode, tessaryn::platform::NSError> failOpCode;
  // A location whose image does not start: a reset into it leaves the case in its bootloader.
  std::optional<tessaryn::ProgramLocation> doesNotStart;
  // Locations whose present content does not start (erased, or an image another app wrote that
  // the case cannot start); an erase leaves the location to what is written next.
  std::set<tessaryn::ProgramLocation> startsNothing;
  // Called when a reset has taken effect: the case restarts (the test gives it a new
  // connection).
  std::function<void()> restarted;
  // The next this many resets reach the case and are answered, but not taken: it stays as it
  // is, and does not restart.
  int resetsNotTaken = 0;
  // Called once a request has taken effect; an error it gives replaces the answer (an answer
  // lost after the request reached the bootloader).
  std::function<std::optional<tessaryn::platform::NSError>(OPCode, const Bytes&)> loseAnswer;

  void send(std::shared_ptr<tessaryn::VintraMessage> requestMessage,
            tessaryn::RequestCompletion completionHandler) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(requestMessage);
    pending_.push_back({std::move(requestMessage), std::move(completionHandler), false});
    changed_.notify_all();
  }

  void cancelAll() {
    std::lock_guard lock(mutex_);
    ++cancelCalls_;
    for (auto& request : pending_) request.cancelled = true;
  }

  std::vector<std::shared_ptr<tessaryn::VintraMessage>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<OPCode> sentOpCodes() const {
    std::vector<OPCode> codes;
    for (const auto& message : sent()) codes.push_back(message->opCode);
    return codes;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  int cancelCalls() const {
    std::lock_guard lock(mutex_);
    return cancelCalls_;
  }
  bool waitForPending(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kSafetyTimeout,
                             [&] { return pending_.size() >= count; });
  }
  const std::map<std::uint32_t, Bytes>& flash() const { return flash_; }
  // Before an update: `location` (location1 or location2) holds `image` from its start, padded
  // to whole blocks; the rest of the flash reads erased.
  void holds(tessaryn::ProgramLocation location, const Bytes& image) {
    const auto start = tessaryn::programLocationAddress(location)->startIndex;
    for (std::size_t offset = 0; offset < image.size(); offset += 32) {
      Bytes block(image.begin() + static_cast<long>(offset),
                  image.begin() + static_cast<long>(std::min(image.size(), offset + 32)));
      block.resize(32, 0xFF);
      flash_[start + static_cast<std::uint32_t>(offset)] = std::move(block);
    }
  }

  // Answers the oldest request; false when none waits.
  bool answerNext() {
    Pending request;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      request = std::move(pending_.front());
      pending_.pop_front();
    }
    if (request.cancelled) {
      request.completion(nullptr, tessaryn::makeNSError(tessaryn::ErrorCode::operationCancelled));
      return true;
    }
    auto [payload, error] = answer(*request.message);
    if (!error && loseAnswer) {
      error = loseAnswer(request.message->opCode, request.message->data().value_or(Bytes{}));
    }
    if (error) {
      request.completion(nullptr, std::move(error));
    } else {
      request.completion(std::make_shared<tessaryn::VintraMessage>(
                             tessaryn::MessageType::response, request.message->opCode,
                             tessaryn::ErrorCode::none, std::move(payload)),
                         std::nullopt);
    }
    return true;
  }
  // Answers until nothing waits, also requests sent while answering.
  void answerAll() {
    while (answerNext()) {
    }
  }

 private:
  struct Pending {
    std::shared_ptr<tessaryn::VintraMessage> message;
    tessaryn::RequestCompletion completion;
    bool cancelled = false;
  };

  static std::uint32_t addressAt(const Bytes& payload, std::size_t offset) {
    return static_cast<std::uint32_t>(payload[offset] | (payload[offset + 1] << 8) |
                                      (payload[offset + 2] << 16) |
                                      (static_cast<std::uint32_t>(payload[offset + 3]) << 24));
  }

  std::pair<std::optional<Bytes>, std::optional<tessaryn::platform::NSError>> answer(
      const tessaryn::VintraMessage& request) {
    if (auto failure = failOpCode.find(request.opCode); failure != failOpCode.end()) {
      return {std::nullopt, failure->second};
    }
    const Bytes payload = request.data().value_or(Bytes{});
    switch (request.opCode) {
      case OPCode::OPC_GET_PRGRM_LOCTN:
        return {locationPayload(), std::nullopt};
      case OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK:
        ++writes_;
        if (failWrite && failWrite->first == writes_) return {std::nullopt, failWrite->second};
        EXPECT_EQ(payload.size(), 40u);
        if (payload.size() == 40)
          flash_[addressAt(payload, 4)] = Bytes(payload.begin() + 8, payload.end());
        return {std::nullopt, std::nullopt};
      case OPCode::OPC_READ_MMRY_ADDRESS_BLOCK: {
        ++reads_;
        EXPECT_EQ(payload.size(), 4u);
        if (payload.size() != 4) return {std::nullopt, std::nullopt};
        auto found = flash_.find(addressAt(payload, 0));
        Bytes block = found == flash_.end() ? Bytes(32, 0xFF) : found->second;
        if (corruptRead == reads_) block[0] ^= 0x01;
        return {block, std::nullopt};
      }
      case OPCode::OPC_ERASE_PRGRM_LOCTN:
        if (payload.size() == 5) startsNothing.erase(tessaryn::programLocation(payload[4]));
        return {std::nullopt, std::nullopt};
      case OPCode::OPC_SET_PRGRM_LOCTN:
        if (payload.size() == 5) selected = tessaryn::programLocation(payload[4]);
        return {std::nullopt, std::nullopt};
      case OPCode::OPC_RESET_CASE:
        if (resetsNotTaken > 0) {
          --resetsNotTaken;
          return {std::nullopt, std::nullopt};
        }
        running = selected == doesNotStart || startsNothing.count(selected) != 0
                      ? tessaryn::ProgramLocation::bootLoader
                      : selected;
        if (restarted) restarted();
        return {std::nullopt, std::nullopt};
      default:
        return {std::nullopt, std::nullopt};
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<tessaryn::VintraMessage>> sent_;
  std::deque<Pending> pending_;
  int cancelCalls_ = 0;
  // Reached only by answerNext(), on the test's thread.
  std::map<std::uint32_t, Bytes> flash_;
  int writes_ = 0;
  int reads_ = 0;
};

}  // namespace firmware_test
