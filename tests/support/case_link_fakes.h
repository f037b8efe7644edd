// Stand-ins for the two ends of the case link in tests: a frame sink that records what the
// request queue writes, reply and notification frames as the case sends them, a log that
// keeps the lines written, and a record of the answers callers received.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/link/vintra_message.h"

namespace test_support {

// The opcodes the link tests exchange: an identifier read, a status read and a sensor read.
inline constexpr tessaryn::OPCode kSerial = tessaryn::OPCode::OPC_READ_CASE_SRL_NUM;
inline constexpr tessaryn::OPCode kBattery = tessaryn::OPCode::OPC_CASE_BATT_STATUS;
inline constexpr tessaryn::OPCode kImu = tessaryn::OPCode::OPC_READ_IMU_SENSOR_9D;

// `a` followed by `b`, for frames that arrive back to back. Found only through a
// using-declaration, as Bytes lives in std.
inline tessaryn::Bytes operator+(tessaryn::Bytes a, const tessaryn::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame as the case sends it: type, opcode (low byte first), status, count, payload.
tessaryn::Bytes caseFrame(tessaryn::MessageType type, tessaryn::OPCode opCode,
                          std::uint8_t status = 0, const tessaryn::Bytes& payload = {});
tessaryn::Bytes replyFrame(tessaryn::OPCode opCode, std::uint8_t status = 0,
                           const tessaryn::Bytes& payload = {});
tessaryn::Bytes notificationFrame(tessaryn::OPCode opCode, const tessaryn::Bytes& payload = {});

// Records every frame written, in order.
// Thread safety: any thread.
class RecordingFrameSink : public tessaryn::FrameSink {
 public:
  void writeDataToStream(tessaryn::Bytes data) override;

  std::vector<tessaryn::Bytes> frames() const;
  // Waits (real time, up to the safety timeout) until at least `count` frames were written.
  bool waitForFrames(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<tessaryn::Bytes> frames_;
};

// Every line the logger writes while it lives, with every category enabled.
// Thread safety: any thread; one at a time per process.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const;
  // Lines containing `text`.
  std::vector<std::string> linesWith(std::string_view text) const;
  // Lines of the `Error` category.
  std::vector<std::string> errorLines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  tessaryn::PrintCategory savedFilter_;
};

// What callers of the request queue received, in the order they received it.
// Thread safety: any thread.
class AnswerLog {
 public:
  struct Answer {
    int caller = 0;
    std::shared_ptr<tessaryn::VintraMessage> reply;
    bool onMainThread = false;
    std::thread::id thread;
  };

  AnswerLog();

  // A completion that records its answer under `caller`; it may outlive the log.
  tessaryn::ResponseCompletion completion(int caller);

  std::vector<Answer> answers() const;
  std::size_t count() const;
  bool waitForCount(std::size_t count) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace test_support
