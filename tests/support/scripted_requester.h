// A stand-in for the request path that keeps every request and answers the oldest only when
// the test says so, on the test's thread: for router tests that look at what one reply, a
// reply without payload or a failed request becomes.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"

namespace test_support {

// Thread safety: the test's thread only. Completions run inside reply() and fail().
class ScriptedRequester : public tessaryn::HardwareRequester {
 public:
  void send(std::shared_ptr<tessaryn::VintraMessage> requestMessage,
            tessaryn::RequestCompletion completionHandler) override {
    sent.push_back(requestMessage);
    pending_.push_back(std::move(completionHandler));
  }

  // Answers the oldest request with a reply carrying `payload` (none: a reply without one).
  void reply(std::optional<tessaryn::Bytes> payload) {
    answer(std::make_shared<tessaryn::VintraMessage>(tessaryn::MessageType::response,
                                                     sent.back()->opCode, tessaryn::ErrorCode::none,
                                                     std::move(payload)),
           std::nullopt);
  }
  void fail(tessaryn::platform::NSError error) { answer(nullptr, std::move(error)); }

  std::vector<std::shared_ptr<tessaryn::VintraMessage>> sent;

 private:
  void answer(std::shared_ptr<tessaryn::VintraMessage> message,
              std::optional<tessaryn::platform::NSError> error) {
    ASSERT_FALSE(pending_.empty());
    auto completion = std::move(pending_.front());
    pending_.pop_front();
    completion(std::move(message), std::move(error));
  }

  std::deque<tessaryn::RequestCompletion> pending_;
};

}  // namespace test_support
