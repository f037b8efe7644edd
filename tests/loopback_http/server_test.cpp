// The tools' HTTP server on its own: how many handler threads a busy client load costs, what it
// answers a malformed head, and what becomes of a request whose client leaves while it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <string>
#include <sys/socket.h>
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
  // The threads are sampled for four seconds and, on a machine too loaded to answer that many
  // in that time, until enough answers have gone by for the answers and the next requests to
  // have interleaved every way; the deadline only ends a server that stopped answering.
  constexpr long kAnswers = 1000;
  int peak = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto sampled = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed > std::chrono::seconds(60) || (elapsed > std::chrono::seconds(4) && answered >= kAnswers);
  };
  while (!sampled()) {
    peak = std::max(peak, threadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_GE(answered, kAnswers);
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

// A field that holds one value, named twice, leaves it to each reader which value counts (the
// first, the last, both joined): the request is malformed. Fields that are lists may repeat.
TEST(LoopbackServer, ARequestNamingHostOrAuthorizationTwiceIsMalformed) {
  loopback_http::Server server(answeringOptions(8, std::chrono::milliseconds(5000)));
  const int port = server.listen("127.0.0.1", 0);
  const struct {
    const char* fields;
    const char* status;
  } cases[] = {
      {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", "400"},
      {"Host: 127.0.0.1\r\nhost: 127.0.0.1\r\n", "400"},
      {"Host: 127.0.0.1\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n", "400"},
      {"Authorization: Bearer a\r\nHost: 127.0.0.1\r\nAUTHORIZATION: Bearer a\r\n", "400"},
      {"Host: 127.0.0.1\r\nAuthorization: Bearer a\r\n", "204"},
      {"Host: 127.0.0.1\r\nAccept: text/plain\r\nAccept: text/html\r\n", "204"},
  };
  for (const auto& [fields, status] : cases) {
    test_support::LoopbackSocket connection(port);
    ASSERT_TRUE(connection.send(std::string("GET /now HTTP/1.1\r\n") + fields + "\r\n"));
    EXPECT_EQ(connection.readAnswer().substr(0, 12), std::string("HTTP/1.1 ") + status) << fields;
  }
}

// Bodies being read share one budget of the bytes they hold, not of the lengths they declare: a
// body that declares the largest size and sends a byte holds a byte, and another of the largest
// size is read beside it. One whose declared length would take the bytes held past the budget,
// while the bodies under way keep ahead of the floor rate, is told to come back before a byte of
// it is read; one that fits is read beside them; a share comes back once its body has been
// answered or its client has left.
TEST(LoopbackServer, BodiesBeingReadShareOneBudgetOfTheBytesTheyHold) {
  auto options = answeringOptions(8, std::chrono::milliseconds(5000));
  options.limits.maxBodyBytes = 1000;
  options.limits.maxBodyBytesInFlight = 1500;
  options.limits.minBodyRate = 1;  // a byte a second: the bodies under way keep ahead of it
  loopback_http::Server server(std::move(options));
  const int port = server.listen("127.0.0.1", 0);
  const auto post = [](std::size_t length) {
    return "POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  test_support::LoopbackSocket declaredOnly(port);
  ASSERT_TRUE(declaredOnly.send(post(1000) + "{"));
  ASSERT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 1; })) << server.bodyBytesInFlight();
  {
    test_support::LoopbackSocket beside(port);
    ASSERT_TRUE(beside.send(post(1000) + std::string(1000, ' ')));
    EXPECT_EQ(beside.readAnswer().substr(0, 12), "HTTP/1.1 204") << "the declared length was held";
  }
  test_support::LoopbackSocket holding(port);
  ASSERT_TRUE(holding.send(post(1000) + std::string(999, ' ')));
  ASSERT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 1000; })) << server.bodyBytesInFlight();
  {
    test_support::LoopbackSocket over(port);
    ASSERT_TRUE(over.send(post(1000)));
    const auto answer = over.readAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  }
  test_support::LoopbackSocket fits(port);
  ASSERT_TRUE(fits.send(post(500) + std::string(500, ' ')));
  EXPECT_EQ(fits.readAnswer().substr(0, 12), "HTTP/1.1 204");
  ASSERT_TRUE(holding.send(" "));
  EXPECT_EQ(holding.readAnswer().substr(0, 12), "HTTP/1.1 204");
  ASSERT_TRUE(declaredOnly.send(std::string(999, ' ')));
  EXPECT_EQ(declaredOnly.readAnswer().substr(0, 12), "HTTP/1.1 204");

  // A client that leaves in the middle of its body gives its share back too.
  {
    test_support::LoopbackSocket leaving(port);
    ASSERT_TRUE(leaving.send(post(1000) + std::string(600, ' ')));
    ASSERT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 600; }));
  }
  EXPECT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 0; })) << server.bodyBytesInFlight();
  test_support::LoopbackSocket again(port);
  ASSERT_TRUE(again.send(post(1000) + std::string(1000, ' ')));
  EXPECT_EQ(again.readAnswer().substr(0, 12), "HTTP/1.1 204");
}

// Bodies let in while there was room can come to need more than there is: the body begun later
// gives way (503, told while it sends), whichever of the two sends the bytes that do not fit, so
// the one begun first is read whole and no body is ever held past the budget.
TEST(LoopbackServer, WhenBodiesUnderWayOutgrowTheBudgetTheLaterOneGivesWay) {
  const struct {
    const char* name;
    bool laterSendsLast;
  } cases[] = {
      {"the earlier body sends the bytes that do not fit", false},
      {"the later body sends the bytes that do not fit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = answeringOptions(8, std::chrono::milliseconds(5000));
    options.limits.maxBodyBytes = 1000;
    options.limits.maxBodyBytesInFlight = 1500;
    options.limits.minBodyRate = 1;
    loopback_http::Server server(std::move(options));
    const int port = server.listen("127.0.0.1", 0);
    const std::string head = "POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
    test_support::LoopbackSocket earlier(port);
    ASSERT_TRUE(earlier.send(head + std::string(10, ' ')));
    ASSERT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 10; })) << server.bodyBytesInFlight();
    test_support::LoopbackSocket later(port);
    ASSERT_TRUE(later.send(head + std::string(10, ' ')));
    ASSERT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 20; })) << server.bodyBytesInFlight();
    auto& first = c.laterSendsLast ? earlier : later;
    auto& last = c.laterSendsLast ? later : earlier;
    ASSERT_TRUE(first.send(std::string(590, ' ')));
    ASSERT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 610; })) << server.bodyBytesInFlight();
    last.send(std::string(990, ' '));  // may fail once the later one is refused
    const auto refused = later.readAnswer();
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
    if (c.laterSendsLast) {
      ASSERT_TRUE(earlier.send(std::string(400, ' ')));
    }
    EXPECT_EQ(earlier.readAnswer().substr(0, 12), "HTTP/1.1 204");
    EXPECT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 0; })) << server.bodyBytesInFlight();
  }
}

// The floor rate is judged with room for bytes on the way: a body sent at 1100 bytes a second,
// above a floor of 1000, in bursts at the end of each half second (so that just before a burst
// it has less in than the floor asks for) is never taken for a slow one. A newcomer at the
// connection cap is turned away rather than take its place; one needing the budget is told to
// come back rather than have it cut; the body is read whole.
TEST(LoopbackServer, ABodyAboveTheFloorRateIsNeverCutForItsBursts) {
  const struct {
    const char* name;
    std::size_t connections;
    std::size_t inFlight;
    const char* newcomerAnswer;  // empty: closed unanswered
  } cases[] = {
      {"a newcomer at the connection cap", 1, 10000, ""},
      {"a newcomer needing the budget", 8, 2500, "HTTP/1.1 503"},
  };
  const std::string head = "POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2200\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = answeringOptions(c.connections, std::chrono::milliseconds(5000));
    options.limits.maxBodyBytes = 2200;
    options.limits.maxBodyBytesInFlight = c.inFlight;
    options.limits.minBodyRate = 1000;
    loopback_http::Server server(std::move(options));
    const int port = server.listen("127.0.0.1", 0);
    test_support::LoopbackSocket upload(port);
    ASSERT_TRUE(upload.send(head));
    const auto start = std::chrono::steady_clock::now();
    for (int burst = 1; burst <= 4; ++burst) {
      if (burst == 2) {
        // 550 bytes in, 750 asked for by the floor alone.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(750));
        test_support::LoopbackSocket newcomer(port, "127.0.0.2", std::chrono::seconds(2));
        newcomer.send(head);  // fails once it is turned away
        EXPECT_EQ(newcomer.readAnswer().substr(0, 12), c.newcomerAnswer);
      }
      std::this_thread::sleep_until(start + burst * std::chrono::milliseconds(500));
      if (!upload.send(std::string(550, ' '))) break;
    }
    const auto answer = upload.readAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 204") << "answer: " << answer;
    EXPECT_EQ(server.madeRoom(), 0u);
  }
}

// A client that asks to be told before it sends its body (Expect: 100-continue, as curl does for
// a large one) is told at once: 100 Continue when the body will be read, the final status when
// its head is refused. A client of HTTP/1.0, which knows no interim answer, sends its body
// unasked.
TEST(LoopbackServer, AClientThatExpectsAContinueIsAnsweredAtOnce) {
  auto options = answeringOptions(8, std::chrono::milliseconds(5000));
  options.limits.maxBodyBytes = 1000;
  loopback_http::Server server(std::move(options));
  const int port = server.listen("127.0.0.1", 0);
  const struct {
    const char* name;
    const char* head;
    std::size_t length;
    bool bodyUnasked;
    const char* first;  // the first answer
    const char* last;   // after the body, if it is asked for
  } cases[] = {
      {"a body that fits", "POST /event HTTP/1.1\r\nExpect: 100-continue\r\n", 10, false, "HTTP/1.1 100", "HTTP/1.1 204"},
      {"in other letters", "POST /event HTTP/1.1\r\nexpect: 100-Continue\r\n", 10, false, "HTTP/1.1 100", "HTTP/1.1 204"},
      {"a body too large", "POST /event HTTP/1.1\r\nExpect: 100-continue\r\n", 1001, false, "HTTP/1.1 413", nullptr},
      {"HTTP/1.0", "POST /event HTTP/1.0\r\nExpect: 100-continue\r\n", 10, true, "HTTP/1.1 204", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackSocket client(port, "127.0.0.1", std::chrono::seconds(3));
    const std::string body(c.length, ' ');
    ASSERT_TRUE(client.send(std::string(c.head) + "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(c.length) +
                            "\r\n\r\n" + (c.bodyUnasked ? body : std::string())));
    const auto first = client.readAnswer();
    EXPECT_EQ(first.substr(0, 12), c.first) << first;
    if (!c.last) continue;
    ASSERT_TRUE(client.send(body));
    EXPECT_EQ(client.readAnswer().substr(0, 12), c.last);
  }
}

// A body must come at the floor rate, and whole by the request's deadline: one that falls the
// head's time behind the rate, or is still coming at the deadline, is cut with 408 (its client,
// still sending, is told), and its share comes back. One that keeps the rate is read.
TEST(LoopbackServer, ABodyTooSlowIsCutWithAStatus) {
  auto options = answeringOptions(8, std::chrono::milliseconds(5000));
  options.limits.maxBodyBytes = 4000;
  options.limits.minBodyRate = 1000;
  options.limits.head = std::chrono::milliseconds(300);
  options.limits.request = std::chrono::seconds(2);
  loopback_http::Server server(std::move(options));
  const int port = server.listen("127.0.0.1", 0);
  const struct {
    const char* name;
    std::size_t perTick;  // every 100 ms
    const char* status;
    const char* says;
  } cases[] = {
      {"4000 bytes a second", 400, "HTTP/1.1 204", ""},
      {"100 bytes a second", 10, "HTTP/1.1 408", "slower than 1000 bytes a second"},
      {"1500 bytes a second, not whole in 2 s", 150, "HTTP/1.1 408", "did not come whole within 2000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackSocket client(port);
    ASSERT_TRUE(client.send("POST /event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n"));
    for (std::size_t sent = 0; sent < 4000 && !client.answerWaiting(); sent += c.perTick) {
      ASSERT_TRUE(client.send(std::string(std::min<std::size_t>(c.perTick, 4000 - sent), ' ')));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto answer = client.readAnswer();
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
    EXPECT_TRUE(waitUntil([&] { return server.bodyBytesInFlight() == 0; })) << server.bodyBytesInFlight();
  }
}

// A head sent a byte at a time is cut off at its own deadline, long before the request's.
TEST(LoopbackServer, AHeadThatDribblesIsClosedAtItsDeadline) {
  auto options = answeringOptions(8, std::chrono::milliseconds(5000));
  options.limits.head = std::chrono::milliseconds(500);
  options.limits.request = std::chrono::seconds(120);
  loopback_http::Server server(std::move(options));
  const int port = server.listen("127.0.0.1", 0);
  test_support::LoopbackSocket slow(port);
  ASSERT_TRUE(slow.send("GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const bool closed = waitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !slow.dribble('X');
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(closed) << "the head was still read after 60 s";
}

// Handlers that wait (a long poll) until a change that never comes, or until their client has
// gone; `waiting` counts those under way, `started` every one begun.
struct WaitingHandlers {
  std::mutex mutex;
  std::condition_variable wake;
  int waiting = 0;
  int started = 0;
  bool released = false;

  // `longPolls`: the waiting handlers are long polls, which answer when their place is wanted.
  loopback_http::Server::Options options(std::size_t connections, std::size_t perAddress, bool longPolls = false) {
    loopback_http::Server::Options options;
    options.limits.maxConnections = connections;
    options.limits.maxConnectionsPerAddress = perAddress;
    if (longPolls) options.longPoll = [](const loopback_http::Request& head) { return head.path == "/poll"; };
    options.wake = [this] {
      std::lock_guard lock(mutex);
      wake.notify_all();
    };
    options.handler = [this](const loopback_http::Request& request, loopback_http::Response& response) {
      if (request.path == "/now") {
        response.status = 204;
        return;
      }
      std::unique_lock lock(mutex);
      ++started;
      ++waiting;
      wake.wait_for(lock, std::chrono::seconds(60),
                    [&] { return released || request.clientGone() || request.placeWanted(); });
      --waiting;
      response.setContent(request.clientGone() ? "gone" : request.placeWanted() ? "room" : "changed", "text/plain");
    };
    return options;
  }
  int count(int WaitingHandlers::*which) {
    std::lock_guard lock(mutex);
    return this->*which;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
};

// Clients that leave while their long polls wait, as pages that are closed or reloaded do: each
// poll ends, the connection's place comes free for the next client of that address, and polls
// pipelined behind one whose client has gone are never begun.
TEST(LoopbackServer, AClientThatLeavesWhileItsRequestWaitsEndsTheWaitAndFreesItsPlace) {
  constexpr int kPerAddress = 4;
  const std::string poll = "GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < 50; ++i) pipelined += poll;
  const struct {
    const char* name;
    std::string requests;
    bool reset;
  } cases[] = {
      {"one poll, then closed", poll, false},
      {"fifty polls pipelined, then closed", pipelined, false},
      {"one poll, then reset", poll, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingHandlers handlers;
    loopback_http::Server server(handlers.options(16, kPerAddress));
    const int port = server.listen("127.0.0.1", 0);
    {
      std::vector<std::unique_ptr<test_support::LoopbackSocket>> leaving;
      for (int i = 0; i < kPerAddress; ++i) {
        leaving.push_back(std::make_unique<test_support::LoopbackSocket>(port));
        ASSERT_TRUE(leaving.back()->send(c.requests));
      }
      ASSERT_TRUE(waitUntil([&] { return handlers.count(&WaitingHandlers::waiting) == kPerAddress; }));
      if (c.reset) {
        const linger abort{1, 0};
        for (auto& socket : leaving) ::setsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    EXPECT_TRUE(waitUntil([&] { return handlers.count(&WaitingHandlers::waiting) == 0; }, std::chrono::seconds(10)))
        << handlers.count(&WaitingHandlers::waiting) << " polls still wait for clients that left";
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, std::chrono::seconds(10)))
        << server.openConnections() << " connections held";
    EXPECT_EQ(handlers.count(&WaitingHandlers::started), kPerAddress) << "polls begun behind a client that left";
    test_support::LoopbackSocket next(port);
    ASSERT_TRUE(next.send("GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(next.readAnswer().substr(0, 12), "HTTP/1.1 204") << "the address stayed locked out";
    EXPECT_EQ(server.turnedAway(), 0u);
    handlers.release();
  }
}

// At the connection cap a new client takes the place of the connection that has waited longest
// for its request; connections whose requests are being answered are never cut for it.
TEST(LoopbackServer, AtTheCapANewClientTakesThePlaceOfTheOneWaitingLongest) {
  constexpr int kCap = 4;
  WaitingHandlers handlers;
  auto options = handlers.options(kCap, kCap);
  options.limits.head = options.limits.request = std::chrono::seconds(120);  // none ends on its own
  loopback_http::Server server(std::move(options));
  const int port = server.listen("127.0.0.1", 0);
  const std::string now = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::vector<std::unique_ptr<test_support::LoopbackSocket>> slow;
  for (int i = 0; i < kCap; ++i) {
    slow.push_back(std::make_unique<test_support::LoopbackSocket>(port, ("127.0.0." + std::to_string(10 + i)).c_str()));
    ASSERT_TRUE(slow.back()->send("GET /now HTTP/1.1\r\n"));
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == static_cast<std::size_t>(i + 1); }));
  }
  // Each kept open: the second waits for its next request from a later moment than the slow.
  std::vector<std::unique_ptr<test_support::LoopbackSocket>> honest;
  for (int round = 0; round < 2; ++round) {
    honest.push_back(std::make_unique<test_support::LoopbackSocket>(port, "127.0.0.2"));
    ASSERT_TRUE(honest.back()->send(now));
    EXPECT_EQ(honest.back()->readAnswer().substr(0, 12), "HTTP/1.1 204") << "round " << round;
    // The oldest of the slow ones made room for it.
    EXPECT_TRUE(slow[static_cast<std::size_t>(round)]->readToEnd().second) << "round " << round;
    EXPECT_TRUE(slow[static_cast<std::size_t>(round) + 1]->dribble('X')) << "round " << round;
  }
  EXPECT_EQ(server.turnedAway(), 0u);
  EXPECT_EQ(server.madeRoom(), 2u);
  slow.clear();
  honest.clear();
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));

  std::vector<std::unique_ptr<test_support::LoopbackSocket>> polls;
  for (int i = 0; i < kCap; ++i) {
    polls.push_back(std::make_unique<test_support::LoopbackSocket>(port));
    ASSERT_TRUE(polls.back()->send("GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(waitUntil([&] { return handlers.count(&WaitingHandlers::waiting) == kCap; }));
  test_support::LoopbackSocket late(port, "127.0.0.2");
  late.send(now);
  EXPECT_TRUE(late.readAnswer().empty()) << "a request being answered was cut to let it in";
  EXPECT_EQ(server.turnedAway(), 1u);
  EXPECT_EQ(handlers.count(&WaitingHandlers::waiting), kCap);
  handlers.release();
}

// At either cap, with every place taken by a long poll, a new client takes the place of the poll
// that has waited longest: that poll answers at once and its connection ends with the answer.
// At the cap of an address, only a poll of that address makes room.
TEST(LoopbackServer, AtTheCapALongPollMakesRoomForANewClient) {
  constexpr int kCap = 4;
  const std::string poll = "GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string now = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    std::size_t total;
    const char* newcomer;
  } cases[] = {
      {"at the total cap, from another address", kCap, "127.0.0.2"},
      {"at the address's cap, from the polls' address", 64, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingHandlers handlers;
    loopback_http::Server server(handlers.options(c.total, kCap, true));
    const int port = server.listen("127.0.0.1", 0);
    std::vector<std::unique_ptr<test_support::LoopbackSocket>> polls;
    for (int i = 0; i < kCap; ++i) {
      polls.push_back(std::make_unique<test_support::LoopbackSocket>(port));
      ASSERT_TRUE(polls.back()->send(poll));
      ASSERT_TRUE(waitUntil([&] { return handlers.count(&WaitingHandlers::started) == i + 1; }));
    }
    // Each newcomer kept: the second waits for its next request from a later moment than the polls.
    std::vector<std::unique_ptr<test_support::LoopbackSocket>> newcomers;
    for (int round = 0; round < 2; ++round) {
      newcomers.push_back(std::make_unique<test_support::LoopbackSocket>(port, c.newcomer));
      ASSERT_TRUE(newcomers.back()->send(now));
      EXPECT_EQ(newcomers.back()->readAnswer().substr(0, 12), "HTTP/1.1 204") << "round " << round;
      // The oldest poll still waiting answered, and its connection ended.
      auto& oldest = polls[static_cast<std::size_t>(round)];
      const auto [answer, closed] = oldest->readToEnd();
      EXPECT_NE(answer.find("\r\n\r\nroom"), std::string::npos) << "round " << round << ": " << answer;
      EXPECT_TRUE(closed) << "round " << round;
      oldest.reset();
      ASSERT_TRUE(waitUntil([&] { return server.openConnections() == kCap; })) << server.openConnections();
    }
    EXPECT_EQ(handlers.count(&WaitingHandlers::waiting), kCap - 2);
    EXPECT_EQ(server.turnedAway(), 0u);
    EXPECT_EQ(server.madeRoom(), 2u);
    handlers.release();
  }
}

// A client that keeps its connection sends its next requests while one is answered: each is
// answered in turn. One that only closes its sending side still reads its answer.
TEST(LoopbackServer, RequestsSentWhileOneIsAnsweredAreAnsweredInTurn) {
  WaitingHandlers handlers;
  loopback_http::Server server(handlers.options(4, 4));
  const int port = server.listen("127.0.0.1", 0);
  const std::string poll = "GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string now = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  test_support::LoopbackSocket kept(port);
  ASSERT_TRUE(kept.send(poll));
  ASSERT_TRUE(waitUntil([&] { return handlers.count(&WaitingHandlers::waiting) == 1; }));
  ASSERT_TRUE(kept.send(now + now));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read while the poll waits
  handlers.release();
  const auto first = kept.readAnswer();
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(first.find("changed"), std::string::npos) << first;
  EXPECT_EQ(kept.readAnswer().substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(kept.readAnswer().substr(0, 12), "HTTP/1.1 204");
  ASSERT_TRUE(kept.send(now));
  EXPECT_EQ(kept.readAnswer().substr(0, 12), "HTTP/1.1 204") << "the connection goes on after them";

  test_support::LoopbackSocket halfClosed(port);
  ASSERT_TRUE(halfClosed.send(now));
  ::shutdown(halfClosed.fd(), SHUT_WR);
  const auto [answers, closed] = halfClosed.readToEnd();
  EXPECT_EQ(answers.rfind("HTTP/1.1 204", 0), 0u) << answers;
  EXPECT_TRUE(closed);
}

}  // namespace
