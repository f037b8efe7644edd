// A stand-in for the request path driven by a per-opcode table: each request is answered, in
// the order sent, on a serial queue of its own (as replies arrive on the processing queue),
// with what the table holds for its opcode. It records every request and the thread it was
// sent from, so tests can check the bytes that would have gone to the case.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/op_code.h"

namespace test_support {

// Thread safety: any thread.
class CaseTableRequester : public tessaryn::HardwareRequester {
 public:
  // What a request with one opcode gets.
  struct Answer {
    // The reply's payload (none: a reply without payload).
    std::optional<tessaryn::Bytes> payload;
    // Answered with this error and no reply instead.
    std::optional<tessaryn::platform::NSError> error;
    // Not answered until release() (a case that has not answered yet).
    bool held = false;
  };
  static Answer reply(tessaryn::Bytes payload) { return {std::move(payload), {}, false}; }
  static Answer failure(tessaryn::platform::NSError error) { return {{}, std::move(error), false}; }
  static Answer timeout() {
    return failure(tessaryn::makeNSError(tessaryn::ErrorCode::requestTimeout));
  }

  struct Sent {
    std::shared_ptr<tessaryn::VintraMessage> message;
    bool fromMainThread = false;
  };

  // Opcodes without an answer get the case's unrecognised-opcode error.
  void setAnswer(tessaryn::OPCode opCode, Answer answer);

  void send(std::shared_ptr<tessaryn::VintraMessage> requestMessage,
            tessaryn::RequestCompletion completionHandler) override;

  std::vector<Sent> sent() const;
  std::vector<tessaryn::OPCode> sentOpCodes() const;
  // The payload of each request with `opCode`, in order.
  std::vector<tessaryn::Bytes> payloadsOf(tessaryn::OPCode opCode) const;
  // Waits (real time, up to the safety timeout) until `count` requests were sent.
  bool waitForSent(std::size_t count) const;
  // Answers the requests held so far, with the table's answer as it is now.
  void release();

  // Waits until every answer queued so far has been delivered.
  void drain() {
    answers_.sync([] {});
  }

 private:
  void answer(std::shared_ptr<tessaryn::VintraMessage> request,
              tessaryn::RequestCompletion completion, const Answer& answer);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<tessaryn::OPCode, Answer> table_;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::shared_ptr<tessaryn::VintraMessage>, tessaryn::RequestCompletion>>
      held_;
  tessaryn::platform::DispatchQueue answers_{"ReceivedDataProcessingQueue"};
};

}  // namespace test_support
