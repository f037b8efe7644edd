// The table-driven request path stand-in.
#include "support/case_table_requester.h"

#include <utility>

#include "tessaryn/platform/run_loop.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/link/vintra_message.h"

namespace test_support {

using tessaryn::Bytes;
using tessaryn::OPCode;
using tessaryn::VintraMessage;

// Replaces an earlier answer for the opcode. Answers already queued keep their own copy, while
// held requests get the new one on release().
void CaseTableRequester::setAnswer(OPCode opCode, Answer answer) {
  std::lock_guard lock(mutex_);
  table_[opCode] = std::move(answer);
}

void CaseTableRequester::send(std::shared_ptr<VintraMessage> requestMessage,
                              tessaryn::RequestCompletion completionHandler) {
  // Used as it stands when the table has no entry for the opcode.
  Answer found{{}, tessaryn::makeNSError(tessaryn::ErrorCode::unrecognisedOpCode), false};
  {
    std::lock_guard lock(mutex_);
    sent_.push_back({requestMessage, tessaryn::platform::RunLoop::isMainThread()});
    if (auto it = table_.find(requestMessage->opCode); it != table_.end()) found = it->second;
    // Recorded, looked up and held under one lock, so a test woken by waitForSent() can call
    // release() straight away and find this request among the held ones.
    if (found.held) held_.emplace_back(requestMessage, completionHandler);
    changed_.notify_all();
  }
  if (!found.held) answer(std::move(requestMessage), std::move(completionHandler), found);
}

void CaseTableRequester::answer(std::shared_ptr<VintraMessage> request,
                                tessaryn::RequestCompletion completion, const Answer& answer) {
  answers_.async([request, completion = std::move(completion), answer] {
    // An error wins over a payload: with both set, the completion gets a null reply and the error.
    if (answer.error) return completion(nullptr, answer.error);
    completion(std::make_shared<VintraMessage>(tessaryn::MessageType::response, request->opCode,
                                               tessaryn::ErrorCode::none, answer.payload),
               std::nullopt);
  });
}

void CaseTableRequester::release() {
  std::vector<std::pair<std::shared_ptr<VintraMessage>, tessaryn::RequestCompletion>> held;
  std::map<OPCode, Answer> table;
  {
    std::lock_guard lock(mutex_);
    // Taking the held list and copying the table lets the answers be queued without the lock. A
    // request held after this point waits for the next release().
    held = std::exchange(held_, {});
    table = table_;
  }
  for (auto& [request, completion] : held) {
    // at() finds an entry because only requests with a table entry are held and entries are never
    // erased. If the entry is still marked held, the request is answered all the same, with
    // whatever payload or error it carries.
    auto found = table.at(request->opCode);
    found.held = false;
    answer(request, std::move(completion), found);
  }
}

std::vector<CaseTableRequester::Sent> CaseTableRequester::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<OPCode> CaseTableRequester::sentOpCodes() const {
  std::vector<OPCode> opCodes;
  for (const auto& request : sent()) opCodes.push_back(request.message->opCode);
  return opCodes;
}

std::vector<Bytes> CaseTableRequester::payloadsOf(OPCode opCode) const {
  std::vector<Bytes> payloads;
  for (const auto& request : sent()) {
    if (request.message->opCode == opCode) {
      // A request without a payload adds empty bytes, so the result has one element for each
      // request with this opcode.
      payloads.push_back(request.message->data().value_or(Bytes{}));
    }
  }
  return payloads;
}

// Held requests count too, since they are recorded when sent; false means the time ran out first.
bool CaseTableRequester::waitForSent(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kSafetyTimeout, [&] { return sent_.size() >= count; });
}

}  // namespace test_support
