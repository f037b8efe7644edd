// A fleet of phones, each with its own retry policy, against one server through a five-minute
// outage, on the manual clock: the requests the server gets in a minute before, during and after
// it. The phones use the policy as the framework's paths do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/webservice/retry_policy.h"

namespace {

using tessaryn::RetryPolicy;
using tessaryn::ServerAnswer;

// The server: down (answering 500) between two moments, counting what it gets by minute.
struct Server {
  double downFrom = 0;
  double downUntil = 0;
  std::map<int, int> byMinute;

  ServerAnswer answer(double now) {
    ++byMinute[static_cast<int>(now / 60)];
    return now >= downFrom && now < downUntil ? ServerAnswer::serverTrouble : ServerAnswer::taken;
  }
};

// One phone: a scan every 2 s goes live as a first try, or waits in the store when the policy
// holds it or the server does not take it; a battery report each minute is a first try; the
// stored scans go as the flush sends them, each as the policy gives it a turn (all at once
// while nothing holds them), the flush run when the policy tells its paths that the server is
// back or that a turn may go.
class Phone {
 public:
  Phone(std::uint64_t seed, const RetryPolicy::Figures& figures, Server& server)
      : server_(server),
        scanPhase_(static_cast<double>(seed % 8) * 0.25),
        batteryPhase_(static_cast<double>(seed % 240) * 0.25) {
    policy_.resetForTesting(figures, [state = seed * 7919 + 1]() mutable {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
    });
    policy_.onResume([this] { flushDue_ = true; });
    policy_.onRetryDue([this] { flushDue_ = true; });
  }

  void tick(double now, double step) {
    if (crosses(now, step, scanPhase_, 2.0)) {
      if (!sendIfTurn(now, RetryPolicy::Work::firstTry)) ++stored_;
    }
    if (crosses(now, step, batteryPhase_, 60.0)) sendIfTurn(now, RetryPolicy::Work::firstTry);
    if (flushDue_.exchange(false)) flush(now);
  }

  int stored() const { return stored_; }

 private:
  static bool crosses(double now, double step, double phase, double period) {
    const double at = now - phase;
    return at >= 0 && static_cast<long>(at / period) != static_cast<long>((at - step) / period);
  }

  // Sends one request when the policy gives it a turn; whether the server took it.
  bool sendIfTurn(double now, RetryPolicy::Work work) {
    const auto turn = policy_.takeTurn(work);
    if (!turn) return false;
    const auto answer = server_.answer(now);
    policy_.record(answer, turn->spent, std::nullopt, /*withGrant=*/true);
    return answer == ServerAnswer::taken;
  }

  void flush(double now) {
    while (stored_ > 0) {
      const auto turn = policy_.takeTurn(RetryPolicy::Work::waited);
      if (!turn) return;
      const auto answer = server_.answer(now);
      policy_.record(answer, turn->spent, std::nullopt, /*withGrant=*/true);
      if (answer != ServerAnswer::taken) return;
      --stored_;
      if (turn->probe) flushDue_ = true;  // the flush that follows the probe's answer
    }
  }

  Server& server_;
  RetryPolicy policy_;
  const double scanPhase_;
  const double batteryPhase_;
  std::atomic<bool> flushDue_{false};
  int stored_ = 0;
};

class FleetOutageTest : public test_support::MainLoopFixture {};

// Twenty phones through a five-minute outage. During it the server gets a small share of a
// healthy minute; the minute after its return no more than twice a healthy minute, the return
// spread over the fleet and what waited going at a pace; and every stored scan arrives within
// a few minutes. With the return told at once and no pace, the same fleet's return is a surge.
TEST_F(FleetOutageTest, NoMinuteAfterAnOutageCostsMoreThanTwiceAHealthyOne) {
  constexpr int kPhones = 20;
  constexpr double kStep = 0.25;
  constexpr double kDownFrom = 60;
  constexpr double kDownUntil = 360;
  RetryPolicy::Figures atOnce;
  atOnce.resumeSpreadSeconds = 0;
  atOnce.leastDrainPerSecond = std::numeric_limits<double>::infinity();
  for (const bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "shipped figures" : "no spread, no pace");
    Server server{kDownFrom, kDownUntil, {}};
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < kPhones; ++i) {
      phones.push_back(std::make_unique<Phone>(static_cast<std::uint64_t>(i) * 31 + 7,
                                               shipped ? RetryPolicy::Figures{} : atOnce, server));
    }
    double now = 0;
    double drainedAt = -1;
    for (; now < kDownUntil + 900; now += kStep) {
      advance(kStep);
      drainMain();
      for (auto& phone : phones) phone->tick(now, kStep);
      const bool waiting =
          std::ranges::any_of(phones, [](const auto& p) { return p->stored() > 0; });
      if (now > kDownUntil && !waiting && drainedAt < 0) drainedAt = now;
      if (drainedAt >= 0 && now > drainedAt + 120) break;
    }
    const int before = server.byMinute[0];
    int during = 0;
    for (int minute = 1; minute < 6; ++minute) during = std::max(during, server.byMinute[minute]);
    int after = 0;
    for (const auto& [minute, count] : server.byMinute) {
      if (minute >= 6) after = std::max(after, count);
    }
    std::cout << (shipped ? "shipped" : "at once") << ": a minute before " << before << ", at most "
              << during << " during, at most " << after << " after; drained "
              << drainedAt - kDownUntil << " s after the return\n";
    EXPECT_GE(before, kPhones * 29);
    if (shipped) {
      EXPECT_LE(during, before / 4);
      EXPECT_LE(after, 2 * before);
      ASSERT_GE(drainedAt, 0) << "stored scans still wait";
      EXPECT_LE(drainedAt - kDownUntil, 10 * 60);
    } else {
      EXPECT_GT(after, 2 * before);
    }
  }
}

}  // namespace
