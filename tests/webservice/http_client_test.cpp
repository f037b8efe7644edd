// The HTTP engine against a plain loopback server of the test's own: connections carried over
// between requests, a burst of requests queued behind a few transfers on one thread, and
// time-outs and cancellation reaching queued requests as well as running ones.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/webservice/http_client.h"

namespace {

using tessaryn::HttpClient;
using tessaryn::HttpRequest;
using tessaryn::HttpResponse;

int threadsInProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The voluntary context switches of each thread of this process, by thread id: a thread that
// sleeps and is woken adds one each time.
std::map<std::string, long> voluntarySwitchesByThread() {
  std::map<std::string, long> switches;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        switches[entry.path().filename().string()] = std::stol(line.substr(24));
      }
    }
  }
  return switches;
}

// A loopback HTTP server that answers {"n": <index>} and notes which client port each request
// came from; `hold()` keeps every handler waiting until `release()`.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_max_count(1000);
    server_.Get(R"(/item/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::unique_lock lock(mutex_);
        ports_.insert(request.remote_port);
        arrivals_.push_back(std::stoi(request.matches[1]));
        released_.wait(lock, [this] { return !holding_ || passes_ > 0; });
        if (holding_) --passes_;
      }
      response.set_content("{\"n\":" + std::string(request.matches[1]) + "}", "application/json");
    });
    server_.Get("/ready", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The server reports running before it makes its worker threads: an answered request says
    // they exist, so a test that watches which threads are new does not take them for the
    // client's.
    httplib::Client probe("127.0.0.1", port_);
    while (!probe.Get("/ready")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(int index) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/item/" + std::to_string(index);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  // Lets one held request be answered; the others stay held.
  void releaseOne() {
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    released_.notify_all();
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }
  std::vector<int> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  int passes_ = 0;
  std::set<int> ports_;
  std::vector<int> arrivals_;
};

// Completions as they arrive on the main queue; a completion that comes after a failed test
// has moved on finds its list still alive.
struct Replies {
  struct List {
    std::mutex mutex;
    std::vector<HttpResponse> responses;
  };
  std::shared_ptr<List> list = std::make_shared<List>();

  std::function<void(HttpResponse)> completion() {
    return [list = list](HttpResponse response) {
      std::lock_guard lock(list->mutex);
      list->responses.push_back(std::move(response));
    };
  }
  std::size_t count() {
    std::lock_guard lock(list->mutex);
    return list->responses.size();
  }
  std::vector<HttpResponse> responses() {
    std::lock_guard lock(list->mutex);
    return list->responses;
  }
};

class HttpClientTest : public test_support::MainLoopFixture {
 protected:
  HttpRequest get(int index) {
    HttpRequest request;
    request.url = server_.url(index);
    return request;
  }

  LoopbackServer server_;
};

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  HttpClient client;
  Replies replies;
  for (int i = 0; i < 5; ++i) {
    client.send(get(i), replies.completion());
    ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == static_cast<std::size_t>(i + 1); }));
  }
  const auto responses = replies.responses();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(responses[i].ok()) << responses[i].failure;
    EXPECT_EQ((*responses[i].value)["n"], i);
  }
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(HttpClientTest, ABurstQueuesBehindAFewTransfersOnOneThread) {
  HttpClient client;
  Replies replies;
  // One request first, so that the server's workers and the engine's thread are all there.
  client.send(get(0), replies.completion());
  ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 1; }));
  const int before = threadsInProcess();
  server_.hold();
  constexpr int kBurst = 200;
  for (int i = 1; i <= kBurst; ++i) client.send(get(i), replies.completion());
  // Held at the server, a few are running and the rest are queued: still one engine thread.
  ASSERT_TRUE(harness().waitUntil([&] { return server_.arrivals().size() >= 5; }));
  EXPECT_EQ(threadsInProcess(), before);
  server_.release();
  ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == kBurst + 1; }));
  for (auto& response : replies.responses()) EXPECT_TRUE(response.ok()) << response.failure;
  EXPECT_EQ(server_.arrivals().size(), static_cast<std::size_t>(kBurst + 1));
}

TEST_F(HttpClientTest, TimeOutsAndCancellationReachQueuedRequestsToo) {
  HttpClient client;
  server_.hold();
  {
    Replies replies;
    for (int i = 0; i < 20; ++i) {
      auto request = get(i);
      request.timeoutSeconds = 5;
      client.send(std::move(request), replies.completion());
    }
    ASSERT_TRUE(harness().waitUntil([&] { return !server_.arrivals().empty(); }));
    harness().advance(5);
    ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 20; }));
    for (auto& response : replies.responses()) EXPECT_EQ(response.failure, "The request timed out.");
  }
  {
    Replies replies;
    for (int i = 0; i < 20; ++i) client.send(get(i), replies.completion());
    client.cancelAllAndWait();
    ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 20; }));
    for (auto& response : replies.responses()) EXPECT_EQ(response.failure, "The request was cancelled.");
  }
  // The engine goes on serving after both.
  server_.release();
  Replies after;
  client.send(get(7), after.completion());
  ASSERT_TRUE(harness().waitUntil([&] { return after.count() == 1; }));
  EXPECT_TRUE(after.responses()[0].ok()) << after.responses()[0].failure;
}

// Other requests that keep coming hold a waiting upload back for a bounded time only: a slot
// that falls free goes to the next of them while the upload is young, and to the upload once
// it has waited kBulkWaitBoundSeconds.
TEST_F(HttpClientTest, AnUploadWaitsBehindOtherRequestsForABoundedTimeOnly) {
  constexpr int kSlots = 8;
  constexpr int kUpload = 100;
  HttpClient client;
  Replies replies;
  server_.hold();
  for (int i = 0; i < kSlots; ++i) client.send(get(i), replies.completion());
  ASSERT_TRUE(harness().waitUntil([&] { return server_.arrivals().size() == kSlots; }));
  auto upload = get(kUpload);
  upload.bulk = true;
  client.send(upload, replies.completion());
  for (int i = kSlots; i < 2 * kSlots; ++i) client.send(get(i), replies.completion());

  harness().advance(HttpClient::kBulkWaitBoundSeconds - 1);
  server_.releaseOne();
  ASSERT_TRUE(harness().waitUntil([&] { return server_.arrivals().size() == kSlots + 1; }));
  EXPECT_EQ(server_.arrivals().back(), kSlots);

  harness().advance(1);
  server_.releaseOne();
  ASSERT_TRUE(harness().waitUntil([&] { return server_.arrivals().size() == kSlots + 2; }));
  EXPECT_EQ(server_.arrivals().back(), kUpload);

  server_.release();
  ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 2 * kSlots + 1; }));
  for (auto& response : replies.responses()) EXPECT_TRUE(response.ok()) << response.failure;
  const auto arrivals = server_.arrivals();
  EXPECT_EQ(std::ranges::find(arrivals, kUpload) - arrivals.begin(), kSlots + 1)
      << "requests sent after the upload that reached the server before it";
}

// What is refused before anything leaves, and what gets through to a transfer: https in any
// case of its letters goes on (here to a plain server, so its TLS fails later, not the check).
TEST_F(HttpClientTest, OnlyHttpsAndLoopbackHttpGetThroughTheUrlCheck) {
  const std::string unsupported = "unsupported URL";
  const std::string plainHttp = "Plain http is only allowed to a loopback host.";
  const std::string port = server_.url(0).substr(std::string("http://127.0.0.1:").size());
  struct Case {
    std::string url;
    std::string refusal;  // empty: the request is sent
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/item/1", unsupported},
      {"no url at all", unsupported},
      {"https://", unsupported},
      {"http://example.com/item/1", plainHttp},
      {"HTTPS://127.0.0.1:" + port, ""},
      {"https://127.0.0.1:" + port, ""},
      {"HTTP://LOCALHOST:" + port, ""},
  };
  HttpClient client;
  for (const auto& c : cases) {
    Replies replies;
    HttpRequest request;
    request.url = c.url;
    client.send(request, replies.completion());
    ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 1; })) << c.url;
    const auto response = replies.responses()[0];
    if (c.refusal.empty()) {
      EXPECT_NE(response.failure, unsupported) << c.url;
      EXPECT_NE(response.failure, plainHttp) << c.url;
    } else {
      EXPECT_EQ(response.failure, c.refusal) << c.url;
    }
  }
}

TEST_F(HttpClientTest, AnIdleEngineSleepsUntilItIsGivenWork) {
  const auto before = voluntarySwitchesByThread();
  HttpClient client;
  Replies replies;
  client.send(get(0), replies.completion());
  ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 1; }));
  // The threads that came with the client (the engine; the server's workers may be among
  // them, idle): none of them may wake while nothing is asked of the client.
  const auto newThreads = [&] {
    auto switches = voluntarySwitchesByThread();
    std::erase_if(switches, [&](const auto& entry) { return before.contains(entry.first); });
    return switches;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto idleFrom = newThreads();
  ASSERT_FALSE(idleFrom.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const auto& [thread, switches] : newThreads()) {
    if (!idleFrom.contains(thread)) continue;
    EXPECT_EQ(switches, idleFrom.at(thread)) << "thread " << thread << " woke while idle";
  }
  // And it still answers at once when asked again.
  client.send(get(1), replies.completion());
  ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 2; }));
  EXPECT_TRUE(replies.responses()[1].ok()) << replies.responses()[1].failure;
}

// Requests sent from several threads at once and from completions on the main queue while
// others run: each reaches the engine whether it finds it asleep, polling or busy.
TEST_F(HttpClientTest, RequestsFromManyThreadsAndFromCompletionsAllComplete) {
  HttpClient client;
  Replies replies;
  constexpr int kChain = 60;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::atomic<int> chained{0};
  // The reply is counted last: once the last one is, the test may end, and with it this frame.
  std::function<void(HttpResponse)> next = [&](HttpResponse response) {
    if (const int sent = ++chained; sent < kChain) client.send(get(1000 + sent), next);
    replies.completion()(std::move(response));
  };
  client.send(get(1000), next);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        client.send(get(t * kPerThread + i), replies.completion());
        if (i % 7 == t) std::this_thread::sleep_for(std::chrono::microseconds(200 * t));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(harness().waitUntil(
      [&] { return replies.count() == static_cast<std::size_t>(kChain + kThreads * kPerThread); }))
      << replies.count() << " answered";
  for (auto& response : replies.responses()) EXPECT_TRUE(response.ok()) << response.failure;
}

// A server that accepts the connection and cuts it before its TLS handshake is done: the
// failure says the secure connection could not be set up, and never that a certificate was
// refused (none was shown).
TEST_F(HttpClientTest, AConnectionCutDuringTheHandshakeIsNotCalledACertificateRefusal) {
  test_support::LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  std::thread cutter([fd = listener.fd()] {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return;
    char hello[512];
    static_cast<void>(::recv(connection, hello, sizeof hello, 0));  // the client's hello
    ::close(connection);
  });
  HttpClient client;
  Replies replies;
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";
  client.send(request, replies.completion());
  ASSERT_TRUE(harness().waitUntil([&] { return replies.count() == 1; }));
  cutter.join();
  const auto failure = replies.responses().front().failure;
  EXPECT_EQ(failure.find("certificate"), std::string::npos) << failure;
  EXPECT_NE(failure.find("The secure connection to the server could not be set up"),
            std::string::npos)
      << failure;
}

}  // namespace
