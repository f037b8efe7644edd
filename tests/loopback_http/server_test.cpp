// The tools' HTTP server on its own: how many handler threads a busy client load costs, and
// what it answers a head whose body length is not one number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_clients.h"
#include "support/main_loop_fixture.h"
#include "tools/loopback_http/server.h"

namespace {

using test_support::waitUntil;

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

loopback_http::Server::Options answeringOptions(std::size_t connections, std::chrono::milliseconds idle) {
  loopback_http::Server::Options options;
  options.limits.maxConnections = connections;
  options.limits.maxConnectionsPerAddress = connections;
  options.limits.idle = idle;
  options.handler = [](const loopback_http::Request&, loopback_http::Response& response) { response.status = 204; };
  return options;
}

const std::string kEvent =
    "POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Every connection the server admits pipelines requests as fast as it is answered: a handler
// thread is never needed for more than one request at a time per connection, so the threads
// stay within the connection limit however the answers and the next requests interleave, and
// once the clients are gone and the idle time has passed, only the server's own thread is left.
TEST(LoopbackServer, HandlerThreadsStayWithinTheConnectionLimitAndEndWhenIdle) {
  constexpr int kConnections = 4;
  const auto idle = std::chrono::milliseconds(500);
  // A sanitizer's runtime may start a thread of its own with the program's first (the thread
  // sanitizer does): one thread started and ended first puts it in the baseline.
  std::thread([] {}).join();
  const int before = threadCount();
  loopback_http::Server server(answeringOptions(kConnections, idle));
  const int port = server.listen("127.0.0.1", 0);

  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> clients;
  std::string burst;
  for (int i = 0; i < 8; ++i) burst += kEvent;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      test_support::LoopbackSocket connection(port);
      while (!done && connection.send(burst)) {
        for (int request = 0; request < 8; ++request) {
          if (connection.readAnswer().substr(0, 12) != "HTTP/1.1 204") return;
          ++answered;
        }
      }
    });
  }
  // The server's own thread, at most one handler thread per connection, and the clients.
  const int bound = before + 1 + kConnections + kConnections;
  int peak = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, threadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_GT(answered, 1000);
  EXPECT_LE(peak, bound) << answered << " answers";

  const bool ended = waitUntil([&] { return threadCount() <= before + 1; }, idle + std::chrono::seconds(5));
  EXPECT_TRUE(ended) << threadCount() - before - 1 << " handler threads left idle";
  test_support::LoopbackSocket again(port);
  ASSERT_TRUE(again.send(kEvent));
  EXPECT_EQ(again.readAnswer().substr(0, 12), "HTTP/1.1 204") << "a new thread answers after the idle ones ended";
}

// A body's end must be known from one length: two different ones make a malformed request (400),
// not one too large to take (413), whichever of them the parser can count.
TEST(LoopbackServer, AHeadDeclaringTwoDifferentLengthsIsMalformed) {
  loopback_http::Server server(answeringOptions(8, std::chrono::milliseconds(5000)));
  const int port = server.listen("127.0.0.1", 0);
  const std::string huge = "99999999999999999999999";
  const struct {
    std::string fields;
    std::string status;
  } cases[] = {
      {"Content-Length: 2\r\nContent-Length: 3\r\n", "400"},
      {"Content-Length: 2, 3\r\n", "400"},
      {"Content-Length: " + huge + "\r\nContent-Length: 2\r\n", "400"},
      {"Content-Length: 2\r\nContent-Length: " + huge + "\r\n", "400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: " + huge + "\r\n", "400"},
      {"Content-Length: " + huge + "\r\n", "413"},
      {"Content-Length: " + huge + "\r\nContent-Length: 0" + huge + "\r\n", "413"},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "204"},
  };
  for (const auto& [fields, status] : cases) {
    test_support::LoopbackSocket connection(port);
    ASSERT_TRUE(connection.send("POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n{}"));
    EXPECT_EQ(connection.readAnswer().substr(0, 12), "HTTP/1.1 " + status) << fields;
  }
}

}  // namespace
