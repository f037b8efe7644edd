// What the tools' HTTP servers (the organisation simulator, the browser display) share to stay
// usable under slow or hostile clients: connection threads started as connections need them, so
// a few slow or parked connections never hold up the others, and a body refused by its declared
// length before a byte of it is read.
//
// Thread safety: ConnectionThreads is cpp-httplib's task queue (enqueue from the listening
// thread, shutdown once); refusedBody() is a pure function.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loopback_http {

// Runs each connection on a thread of its own, up to `maxThreads` at once; past that a
// connection waits for one to end. Threads stay for the next connections once started.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t maxThreads) : maxThreads_(maxThreads) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

  // Runs the connections already taken, then ends the threads.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// For a pre-routing handler, which runs before the body is read: the status and reason to
// refuse a request with, when its body would be larger than `maxBytes` or has no declared
// length (a chunked body could be of any size). The connection is closed after the answer, so
// the unread body is never taken for a next request.
inline std::optional<std::pair<int, std::string>> refusedBody(const httplib::Request& request,
                                                              std::size_t maxBytes) {
  if (request.has_header("Transfer-Encoding")) {
    return std::pair{411, "A request body needs a Content-Length."};
  }
  if (!request.has_header("Content-Length")) return std::nullopt;
  const auto declared = request.get_header_value("Content-Length");
  const std::pair tooLarge{413, "The body is larger than " + std::to_string(maxBytes) + " bytes."};
  std::size_t length = 0;
  for (const char c : declared) {
    if (c < '0' || c > '9') return std::pair{400, std::string("The Content-Length is not a number.")};
    if (length > maxBytes) return tooLarge;  // before it could overflow
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (declared.empty()) return std::pair{400, std::string("The Content-Length is not a number.")};
  if (length > maxBytes) return tooLarge;
  return std::nullopt;
}

// Answers `response` with the refusal and asks for the connection to be closed.
inline void refuse(httplib::Response& response, const std::pair<int, std::string>& refusal) {
  response.status = refusal.first;
  response.set_header("Connection", "close");
  response.set_content(refusal.second + "\n", "text/plain");
}

}  // namespace loopback_http
