// The case-link stand-ins of case_link_fakes.h.
#include "support/case_link_fakes.h"

#include <algorithm>
#include <utility>

#include "tessaryn/platform/run_loop.h"
#include "support/main_loop_fixture.h"

namespace test_support {

using tessaryn::Bytes;

// Opcode 0x0410 with status 0 and payload 01 00 becomes seven bytes: the type, 10 04, 00, the
// count 02, then 01 00.
Bytes caseFrame(tessaryn::MessageType type, tessaryn::OPCode opCode, std::uint8_t status,
                const Bytes& payload) {
  const auto code = static_cast<std::uint16_t>(opCode);
  // Made at its size: g++ 12 misreads growing the five-byte header (-Warray-bounds).
  Bytes frame(5 + payload.size());
  frame[0] = static_cast<std::uint8_t>(type);
  frame[1] = static_cast<std::uint8_t>(code & 0xFF);
  frame[2] = static_cast<std::uint8_t>(code >> 8);
  frame[3] = status;
  // The count field is a single byte, so it matches the payload only up to 255 bytes.
  frame[4] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}

Bytes replyFrame(tessaryn::OPCode opCode, std::uint8_t status, const Bytes& payload) {
  return caseFrame(tessaryn::MessageType::response, opCode, status, payload);
}

Bytes notificationFrame(tessaryn::OPCode opCode, const Bytes& payload) {
  return caseFrame(tessaryn::MessageType::notification, opCode, 0, payload);
}

void RecordingFrameSink::writeDataToStream(Bytes data) {
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(data));
  written_.notify_all();
}

std::vector<Bytes> RecordingFrameSink::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Frames are never removed, so `count` is the total since the sink was made, not the number of new
// ones. Returns at once when that many are already there, and false when the time runs out first.
bool RecordingFrameSink::waitForFrames(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, kSafetyTimeout, [&] { return frames_.size() >= count; });
}

// Shared with the installed log writer, which holds its own reference, so a line being written
// while the log is destroyed still has a valid mutex and vector.
struct CapturedLog::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// The current filter is saved in the initializer list, before the body widens it to every
// category.
CapturedLog::CapturedLog()
    : state_(std::make_shared<State>()), savedFilter_(tessaryn::printCategory.load()) {
  tessaryn::printCategory = tessaryn::PrintCategory::all;
  tessaryn::setLogWriter([state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

// The filter returns to its saved value, but the writer is replaced with an empty one; a writer
// installed before this log is not brought back.
CapturedLog::~CapturedLog() {
  tessaryn::setLogWriter({});
  tessaryn::printCategory = savedFilter_;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> CapturedLog::linesWith(std::string_view text) const {
  std::vector<std::string> matching;
  // lines() returns a copy, so moving strings out of it leaves the record intact for later calls.
  for (auto& line : lines()) {
    if (line.find(text) != std::string::npos) matching.push_back(std::move(line));
  }
  return matching;
}

std::vector<std::string> CapturedLog::errorLines() const {
  std::vector<std::string> matching;
  for (auto& line : lines()) {
    if (line.starts_with("ER|")) matching.push_back(std::move(line));
  }
  return matching;
}

// The mutex and condition variable live here beside the answers because completions hold this
// state, not the log, and may run after the log is gone.
struct AnswerLog::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Answer> answers;
};

AnswerLog::AnswerLog() : state_(std::make_shared<State>()) {}

tessaryn::ResponseCompletion AnswerLog::completion(int caller) {
  return [state = state_, caller](std::shared_ptr<tessaryn::VintraMessage> reply) {
    // The thread facts are taken inside the completion, so they describe the thread that delivers
    // the answer, not the one that asked for it. A null reply is recorded like any other.
    Answer answer{caller, std::move(reply), tessaryn::platform::RunLoop::isMainThread(),
                  std::this_thread::get_id()};
    std::lock_guard lock(state->mutex);
    state->answers.push_back(std::move(answer));
    state->changed.notify_all();
  };
}

std::vector<AnswerLog::Answer> AnswerLog::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

std::size_t AnswerLog::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers.size();
}

// Counts the answers of all callers together; false means the time ran out first.
bool AnswerLog::waitForCount(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kSafetyTimeout,
                                  [&] { return state_->answers.size() >= count; });
}

}  // namespace test_support
