// The benchmarks' count of the client's own processor time: what a peer thread does is never
// charged to the client or taken off it, whenever the peer runs and whenever it started, and
// what a client thread did before it ended stays counted.
#include "../../bench/client_cpu.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace {

// Keeps the calling thread busy for `time` of wall time.
void spin(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Keeps the calling thread busy until it has used `seconds` of its own processor time.
void burn(double seconds) {
  const double until = bench::ClientCpu::callerSeconds() + seconds;
  while (bench::ClientCpu::callerSeconds() < until) {
  }
}

TEST(ClientCpu, APeerStillRunningWhenALapEndsIsNeitherChargedNorTakenOff) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  std::thread peer;
  {
    const bench::PeerThreads named;
    // Answers each byte after some work, and goes on working after the answer, as a
    // simulator does on its way back to its poll.
    peer = std::thread([fd = ends[1]] {
      char byte;
      while (::read(fd, &byte, 1) == 1) {
        spin(std::chrono::microseconds(300));
        if (::write(fd, &byte, 1) != 1) return;
        spin(std::chrono::microseconds(300));
      }
    });
  }
  constexpr int kLaps = 50;
  bench::ClientCpu client;
  double counted = 0;
  double own = 0;
  for (int lap = 0; lap < kLaps; ++lap) {
    client.begin();
    const double before = bench::ClientCpu::callerSeconds();
    char byte = 1;
    ASSERT_EQ(::write(ends[0], &byte, 1), 1);
    ASSERT_EQ(::read(ends[0], &byte, 1), 1);
    own += bench::ClientCpu::callerSeconds() - before;
    counted += client.end();
  }
  ::close(ends[0]);
  peer.join();
  ::close(ends[1]);
  // The client did nothing but its two system calls a lap: the peer's 600 us a lap must not
  // show, either way. The reading of the clocks may add a little.
  EXPECT_GE(counted, own * 0.9) << "the peer's work was taken off the client";
  EXPECT_LT(counted, own + kLaps * 150e-6) << "the peer's work was charged to the client";
  EXPECT_EQ(client.peerThreads(), 1u);
}

TEST(ClientCpu, APeerStartedDuringARunIsLeftOut) {
  bench::ClientCpu client;
  client.begin();
  {
    const bench::PeerThreads named;
    std::thread([] { burn(0.05); }).join();
  }
  std::thread helper;
  std::atomic<bool> go{false};
  {
    const bench::PeerThreads named;
    helper = std::thread([&] {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      burn(0.05);
    });
  }
  (void)client.end();
  client.begin();
  go.store(true);
  helper.join();
  EXPECT_LT(client.end(), 0.02) << "the peer that started after the first lap was counted";
}

TEST(ClientCpu, AClientThreadThatEndsInsideALapStaysCounted) {
  std::atomic<bool> go{false};
  std::thread helper([&] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    burn(0.05);
  });
  bench::ClientCpu client;
  client.begin();
  go.store(true);
  helper.join();
  const double counted = client.end();
  EXPECT_GE(counted, 0.045);
  EXPECT_LT(counted, 0.2);
}

// Context switches, as the benchmarks count them: a client thread that switched before a lap
// and ends inside it stays counted (its switches neither lost nor, through an unsigned
// difference, a lap of some 1.8e19), and a peer busy through a lap is left out.
TEST(ClientContextSwitches, AClientThreadEndingInsideALapStaysCountedAndAPeerIsLeftOut) {
  const struct {
    const char* name;
    bool peer;
  } cases[] = {{"a client thread", false}, {"a peer thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1: it has switched before the lap; 2: the lap has begun; 3: it has switched inside the
    // lap; 4: it may end.
    std::atomic<int> stage{0};
    const auto sleepFifty = [] {
      for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto await = [&stage](int reached) {
      for (int now = stage.load(); now < reached; now = stage.load()) stage.wait(now);
    };
    const auto advance = [&stage](int to) {
      stage.store(to);
      stage.notify_all();
    };
    std::thread helper;
    {
      std::optional<bench::PeerThreads> named;
      if (c.peer) named.emplace();
      helper = std::thread([&] {
        sleepFifty();
        advance(1);
        await(2);
        sleepFifty();
        advance(3);
        await(4);
      });
    }
    await(1);
    const auto before = bench::clientContextSwitches();
    advance(2);
    std::uint64_t lap = 0;
    if (c.peer) {
      await(3);
      lap = bench::switchesBetween(before, bench::clientContextSwitches());
      advance(4);
      helper.join();
      EXPECT_LT(lap, 25u) << "the peer's switches were charged to the client";
    } else {
      await(3);
      advance(4);
      helper.join();
      lap = bench::switchesBetween(before, bench::clientContextSwitches());
      EXPECT_GE(lap, 50u) << "the ended thread's switches were lost";
      EXPECT_LT(lap, 10000u);
    }
  }
}

}  // namespace
