// The one reading of a server's answer and the shared retry policy, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/webservice/retry_policy.h"

namespace {

using tessaryn::Backoff;
using tessaryn::RetryPolicy;
using tessaryn::ServerAnswer;

TEST(ServerAnswerTest, EachStatusIsReadOneWay) {
  struct Case {
    std::optional<long> status;
    ServerAnswer answer;
  };
  for (const auto& c :
       {Case{200, ServerAnswer::taken}, Case{204, ServerAnswer::taken},
        Case{400, ServerAnswer::rowRefused}, Case{413, ServerAnswer::rowRefused},
        Case{422, ServerAnswer::rowRefused}, Case{401, ServerAnswer::grantRefused},
        Case{403, ServerAnswer::grantRefused}, Case{408, ServerAnswer::serverTrouble},
        Case{429, ServerAnswer::serverTrouble}, Case{500, ServerAnswer::serverTrouble},
        Case{503, ServerAnswer::serverTrouble}, Case{302, ServerAnswer::serverTrouble},
        Case{std::nullopt, ServerAnswer::noAnswer}}) {
    SCOPED_TRACE(c.status.value_or(0));
    EXPECT_EQ(tessaryn::readAnswer(c.status), c.answer);
  }
}

TEST(BackoffTest, GrowsByDoublingUpToTheLongestWithHalfOfItJittered) {
  const Backoff backoff{1.0, 60.0};
  EXPECT_DOUBLE_EQ(backoff.delay(1, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(backoff.delay(1, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(backoff.delay(3, 0.5), 3.0);
  EXPECT_DOUBLE_EQ(backoff.delay(7, 0.0), 30.0);
  EXPECT_DOUBLE_EQ(backoff.delay(500, 1.0), 60.0);
  // At the longest, half of it is waited however lucky the draw.
  EXPECT_DOUBLE_EQ(backoff.delay(500, 0.0), 30.0);
}

class RetryPolicyTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // No jitter's luck in these tests: every wait is its middle.
    policy_.resetForTesting({}, [] { return 0.5; });
  }
  RetryPolicy policy_;
};

TEST_F(RetryPolicyTest, TroubleHoldsEveryPathBackUntilOneProbeAndOnlyATakenAnswerResumesAll) {
  std::atomic<int> resumed{0};
  std::atomic<int> due{0};
  const auto token = policy_.onResume([&] { ++resumed; });
  policy_.onResume([&] { ++resumed; });
  policy_.onRetryDue([&] { ++due; });
  policy_.record(ServerAnswer::taken);
  const auto free = policy_.takeTurn();
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->probe);
  EXPECT_DOUBLE_EQ(free->spent, 0.0);

  policy_.record(ServerAnswer::serverTrouble);
  EXPECT_TRUE(policy_.serverInTrouble());
  EXPECT_FALSE(policy_.takeTurn());
  EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 0.75);
  // The paths that were refused are told when the probe may go, once however many asked.
  EXPECT_FALSE(policy_.takeTurn());
  advance(0.7);
  drainMain();
  EXPECT_EQ(due.load(), 0);
  advance(0.05);
  drainMain();
  EXPECT_EQ(due.load(), 1);
  // One path takes the probe; the others wait for its answer.
  const auto probe = policy_.takeTurn();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->probe);
  EXPECT_EQ(probe->spent, RetryPolicy::kRetryCost);
  EXPECT_FALSE(policy_.takeTurn());
  policy_.record(ServerAnswer::noAnswer, RetryPolicy::kRetryCost);
  EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 1.5);  // the second troubled answer
  EXPECT_EQ(resumed.load(), 0);

  // A refusal, of a row or of a grant, says nothing of the server's return (a token service
  // down refuses every stale token) and grows nothing: the probe's wait stands.
  for (const auto refusal : {ServerAnswer::rowRefused, ServerAnswer::grantRefused}) {
    policy_.record(refusal, RetryPolicy::kRetryCost);
    drainMain();
    EXPECT_EQ(resumed.load(), 0);
    EXPECT_TRUE(policy_.serverInTrouble());
    EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 1.5);
  }
  // Only the probe may renew its grant: a request sent before the trouble began may not.
  const auto beforeTrouble = tessaryn::platform::Clock::current().uptime() -
                             tessaryn::platform::toDuration(10.0);
  EXPECT_FALSE(policy_.mayRenew(beforeTrouble));
  EXPECT_TRUE(policy_.mayRenew(tessaryn::platform::Clock::current().uptime()));
  // A taken answer is the server's return: both listeners told, once, a jittered share of
  // the 0.75 s the paths waited later (its middle here).
  policy_.record(ServerAnswer::taken);
  drainMain();
  EXPECT_EQ(resumed.load(), 0);
  advance(0.375);
  drainMain();
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_FALSE(policy_.serverInTrouble());
  EXPECT_TRUE(policy_.mayRenew(beforeTrouble));
  EXPECT_TRUE(policy_.takeTurn());
  policy_.record(ServerAnswer::taken);
  drainMain();
  EXPECT_EQ(resumed.load(), 2);

  policy_.removeListener(token);
  policy_.record(ServerAnswer::serverTrouble);
  policy_.record(ServerAnswer::taken);
  drainMain();
  EXPECT_EQ(resumed.load(), 3);
  // Nothing waited in that spell: no one was told a probe was due.
  advance(120);
  drainMain();
  EXPECT_EQ(due.load(), 1);
}

// A flush of a hundred rows meets a server that has just failed: a hundred answers of trouble
// to requests sent together are one round, and the back-off grows by one step, not to its
// longest; the probe's answer grows it again.
TEST_F(RetryPolicyTest, AnswersToRequestsSentTogetherGrowTheBackOffOnce) {
  const auto sent = tessaryn::platform::Clock::current().uptime();
  advance(0.2);
  for (int i = 0; i < 100; ++i) policy_.record(ServerAnswer::serverTrouble, 0, sent);
  EXPECT_EQ(policy_.troubledAnswers(), 1u);
  EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 0.75);
  advance(0.75);
  ASSERT_TRUE(policy_.takeTurn());
  const auto probeSent = tessaryn::platform::Clock::current().uptime();
  advance(0.1);
  policy_.record(ServerAnswer::serverTrouble, RetryPolicy::kRetryCost, probeSent);
  EXPECT_EQ(policy_.troubledAnswers(), 2u);
  EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 1.5);
}

// A refused login holds uploads back for the renewals' wait; then one request asks again (its
// renewal asks for the grant). A grant taken, or the server taking the case's access token,
// resumes what waits; an answer to a request without the token says nothing of the login.
TEST_F(RetryPolicyTest, ARefusedLoginHoldsUploadsUntilALoginIsTaken) {
  std::atomic<int> resumed{0};
  std::atomic<int> due{0};
  policy_.onResume([&] { ++resumed; });
  policy_.onRetryDue([&] { ++due; });
  policy_.loginWasTaken();  // none refused: nothing to resume
  policy_.loginWasRefused(10);
  EXPECT_FALSE(policy_.takeTurn());
  EXPECT_FALSE(policy_.serverInTrouble());
  policy_.record(ServerAnswer::taken);  // the enrolment check, say: the login is still refused
  EXPECT_TRUE(policy_.loginRefused());
  advance(10);
  drainMain();
  EXPECT_EQ(due.load(), 1);
  const auto probe = policy_.takeTurn();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->probe);
  EXPECT_FALSE(policy_.takeTurn());
  policy_.loginWasRefused(20);
  EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 20);
  // A login taken is the phone's own moment: what waited for it is told at once.
  policy_.loginWasTaken();
  EXPECT_FALSE(policy_.loginRefused());
  drainMain();
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_DOUBLE_EQ(policy_.drainPerSecond(), 0.0);

  policy_.loginWasRefused(10);
  policy_.record(ServerAnswer::taken, 0, std::nullopt, /*withGrant=*/true);
  drainMain();
  EXPECT_FALSE(policy_.loginRefused());
  EXPECT_EQ(resumed.load(), 2);
}

// The enrolment run cures a refused login: at the wait's end it asks before any renewal, whose
// refusal would set a longer wait and put the run back again.
TEST_F(RetryPolicyTest, AnEnrolmentRunWaitingOutARefusedLoginGoesBeforeTheRenewals) {
  using enum RetryPolicy::Needs;
  policy_.loginWasRefused(10);
  EXPECT_FALSE(policy_.takeTurn(RetryPolicy::Work::firstTry, enrolment));
  advance(10);
  drainMain();
  EXPECT_FALSE(policy_.takeTurn(RetryPolicy::Work::waited, login));
  EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), 5);
  const auto run = policy_.takeTurn(RetryPolicy::Work::firstTry, enrolment);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->probe);
  // The run's login is the probe: the renewals wait for its answer.
  advance(5);
  EXPECT_FALSE(policy_.takeTurn(RetryPolicy::Work::waited, login));

  // Refused again, the run waits for the next turn; should it not come when the wait ends, the
  // renewals go a little later without it.
  policy_.loginWasRefused(20);
  policy_.tellWhenRetryDue(RetryPolicy::Work::firstTry, enrolment);
  advance(20);
  EXPECT_FALSE(policy_.takeTurn(RetryPolicy::Work::waited, login));
  advance(5);
  const auto renewal = policy_.takeTurn(RetryPolicy::Work::waited, login);
  ASSERT_TRUE(renewal);
  EXPECT_TRUE(renewal->probe);
  EXPECT_FALSE(policy_.takeTurn(RetryPolicy::Work::firstTry, enrolment));

  // Without an enrolment run waiting, the renewal is the probe when the wait ends.
  policy_.loginWasTaken();
  policy_.loginWasRefused(10);
  advance(10);
  EXPECT_TRUE(policy_.takeTurn(RetryPolicy::Work::waited, login));
}

TEST_F(RetryPolicyTest, TheBudgetPaysResendsAndSplitsAndTakenResendsGiveTheirCostBack) {
  RetryPolicy::Figures figures;
  figures.capacity = 20;
  policy_.resetForTesting(figures, [] { return 0.5; });
  EXPECT_TRUE(policy_.spend(10));
  EXPECT_TRUE(policy_.spend(10));
  EXPECT_FALSE(policy_.spend(1));
  policy_.record(ServerAnswer::taken, 10);  // a split half taken: its cost comes back
  EXPECT_DOUBLE_EQ(policy_.tokens(), 10);
  policy_.record(ServerAnswer::taken);  // a first try: one token
  EXPECT_DOUBLE_EQ(policy_.tokens(), 11);
  policy_.record(ServerAnswer::rowRefused, 5);  // refused: spent for good
  EXPECT_DOUBLE_EQ(policy_.tokens(), 11);
  policy_.record(ServerAnswer::taken, 1000);
  EXPECT_DOUBLE_EQ(policy_.tokens(), 20);  // never past the capacity
}

// A fleet of phones whose every upload meets a failing server for an hour. Each phone's paths
// (held rows, the flush, renewals) ask the policy before they send again; the server sees each
// phone's probes at the growing back-off until the budget is spent, then one every
// probeSeconds: never more retries than the budget and the probes allow, however many paths
// wait, and far fewer than a fixed 10 s retry would send.
TEST_F(RetryPolicyTest, AFleetAgainstAFailingServerRetriesWithinTheBudget) {
  constexpr int kPhones = 50;
  constexpr int kPathsPerPhone = 4;
  constexpr double kOutageSeconds = 3600;
  constexpr double kStep = 0.25;
  RetryPolicy::Figures figures;
  std::vector<std::unique_ptr<RetryPolicy>> phones;
  std::size_t seed = 0;
  for (int i = 0; i < kPhones; ++i) {
    phones.push_back(std::make_unique<RetryPolicy>(figures));
    // Each phone draws its own jitter.
    phones.back()->resetForTesting(figures, [state = ++seed * 7919]() mutable {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
    });
  }
  // Every path's first try fails.
  std::size_t requests = 0;
  for (auto& phone : phones) {
    for (int path = 0; path < kPathsPerPhone; ++path) {
      ++requests;
      phone->record(ServerAnswer::serverTrouble);
    }
  }
  const std::size_t firstTries = requests;
  for (double t = 0; t < kOutageSeconds; t += kStep) {
    advance(kStep);
    for (auto& phone : phones) {
      for (int path = 0; path < kPathsPerPhone; ++path) {
        const auto turn = phone->takeTurn();
        if (!turn) continue;
        ++requests;
        phone->record(ServerAnswer::serverTrouble, turn->spent);
      }
    }
  }
  const std::size_t retries = requests - firstTries;
  // What the budget pays at most, plus one probe per probeSeconds once it is spent.
  const double paid = figures.capacity / RetryPolicy::kRetryCost;
  const double probes = kOutageSeconds / figures.probeSeconds + 1;
  EXPECT_LE(static_cast<double>(retries), kPhones * (paid + probes));
  // A fixed 10 s retry of every path would have sent this many.
  EXPECT_LT(retries * 10, static_cast<std::size_t>(kPhones * kPathsPerPhone * kOutageSeconds / 10));
  for (auto& phone : phones) EXPECT_LT(phone->tokens(), figures.capacity);

  // The server back: each phone's first good answer resumes its paths; the budget refills
  // with what the server takes.
  for (auto& phone : phones) {
    phone->record(ServerAnswer::taken);
    EXPECT_FALSE(phone->serverInTrouble());
    EXPECT_TRUE(phone->takeTurn());
  }
}

// A request that went out and got no status is read from what the server does with the others:
// while it answers them, the silence is that request's own and changes nothing of the
// server's state; while it answers no one (before any answer, or a second silence with no
// answer between), it is trouble.
TEST_F(RetryPolicyTest, ASilenceIsReadFromWhatTheServerDoesWithTheOthers) {
  const auto now = [] { return tessaryn::platform::Clock::current().uptime(); };
  // Before the server ever answered: it may be down from the start.
  EXPECT_EQ(policy_.readSilence(now()), ServerAnswer::noAnswer);
  EXPECT_TRUE(policy_.serverInTrouble());

  // Its last outcome an answer: one silence is the request's, the next one with no answer
  // between is the server's.
  policy_.resetForTesting({}, [] { return 0.5; });
  policy_.record(ServerAnswer::taken);
  const auto together = now();
  EXPECT_EQ(policy_.readSilence(together), ServerAnswer::requestDropped);
  EXPECT_FALSE(policy_.serverInTrouble());
  EXPECT_EQ(policy_.readSilence(together), ServerAnswer::noAnswer);
  EXPECT_TRUE(policy_.serverInTrouble());

  // Requests sent together, one answered after they left: the others' silences are their own,
  // however many, and a refusal counts as an answer.
  policy_.resetForTesting({}, [] { return 0.5; });
  policy_.record(ServerAnswer::taken);
  const auto sent = now();
  advance(1);
  policy_.record(ServerAnswer::rowRefused);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(policy_.readSilence(sent), ServerAnswer::requestDropped);
  EXPECT_FALSE(policy_.serverInTrouble());
  // One sent after that answer, silent, with none since: the next is the server's again.
  advance(1);
  EXPECT_EQ(policy_.readSilence(now()), ServerAnswer::requestDropped);
  EXPECT_EQ(policy_.readSilence(now()), ServerAnswer::noAnswer);
}

// A 429 or 503 that says when to ask again is not asked sooner, up to the longest back-off.
TEST_F(RetryPolicyTest, ARetryAfterIsKeptUpToTheLongestWait) {
  struct Case {
    double retryAfter;
    double wait;
  };
  for (const auto& c : {Case{30, 30}, Case{120, 60}, Case{0.2, 0.75}}) {
    SCOPED_TRACE(c.retryAfter);
    policy_.resetForTesting({}, [] { return 0.5; });
    policy_.record(ServerAnswer::serverTrouble, 0, std::nullopt, false, c.retryAfter);
    EXPECT_DOUBLE_EQ(policy_.secondsUntilRetry(), c.wait);
    advance(c.wait - 0.01);
    EXPECT_FALSE(policy_.takeTurn());
    advance(0.01);
    EXPECT_TRUE(policy_.takeTurn());
  }
}

// A phone that asks for thirty first tries a minute meets a five-minute outage. The server's
// return is told to its paths a jittered share of the wait later (at most 30 s: 15 s in the
// jitter's middle), live work goes at once, and what waited goes at three quarters of the
// phone's busiest pace, one request at a time, until it has gone; then nothing paces it. A
// login taken again after a refusal is the phone's own: what waited goes at once.
TEST_F(RetryPolicyTest, TheReturnIsToldLateByAJitteredShareAndWhatWaitedGoesAtAPace) {
  std::atomic<int> resumed{0};
  std::atomic<int> due{0};
  policy_.onResume([&] { ++resumed; });
  policy_.onRetryDue([&] { ++due; });
  for (int scan = 0; scan < 30; ++scan) {
    ASSERT_TRUE(policy_.takeTurn());
    advance(2);
  }
  policy_.record(ServerAnswer::serverTrouble);
  for (int scan = 0; scan < 150; ++scan) {
    advance(2);
    if (const auto turn = policy_.takeTurn(); turn && turn->probe) {
      policy_.record(ServerAnswer::serverTrouble, turn->spent);
    }
  }
  policy_.record(ServerAnswer::taken);
  drainMain();
  EXPECT_TRUE(policy_.takeTurn());
  EXPECT_FALSE(policy_.takeTurn(RetryPolicy::Work::waited));
  advance(14.9);
  EXPECT_EQ(resumed.load(), 0);
  advance(0.1);
  EXPECT_EQ(resumed.load(), 1);
  // Three quarters of its busiest half minute: fifteen scans.
  EXPECT_DOUBLE_EQ(policy_.drainPerSecond(), 0.75 * 15 / 30);
  // A minute of a backlog asking every tenth of a second.
  int paced = 0;
  const int dueBefore = due.load();
  for (int tenth = 0; tenth < 600; ++tenth) {
    if (const auto turn = policy_.takeTurn(RetryPolicy::Work::waited)) {
      EXPECT_TRUE(turn->paced);
      EXPECT_TRUE(turn->single());
      ++paced;
    }
    advance(0.1);
  }
  EXPECT_GE(paced, 22);
  EXPECT_LE(paced, 24);
  // Each path held back was told when the next one may go.
  EXPECT_GE(due.load() - dueBefore, paced - 2);
  // The backlog has gone: once the pace has sat unused a while, nothing holds waited work.
  advance(30);
  const auto free = policy_.takeTurn(RetryPolicy::Work::waited);
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->single());
  EXPECT_DOUBLE_EQ(policy_.drainPerSecond(), 0.0);
}

// The server does not know the case: nothing that needs its login goes, not even a probe,
// and no path is told to try, until the case is enrolled; the enrolment's own requests go.
TEST_F(RetryPolicyTest, ACaseTheServerDoesNotKnowSendsNothingInItsNameUntilEnrolled) {
  std::atomic<int> due{0};
  policy_.onRetryDue([&] { ++due; });
  policy_.caseNotEnrolled();
  EXPECT_TRUE(policy_.caseIsNotEnrolled());
  for (const auto work : {RetryPolicy::Work::firstTry, RetryPolicy::Work::waited}) {
    EXPECT_FALSE(policy_.takeTurn(work));
  }
  EXPECT_TRUE(policy_.takeTurn(RetryPolicy::Work::firstTry, RetryPolicy::Needs::enrolment));
  advance(3600);
  drainMain();
  EXPECT_EQ(due.load(), 0);
  EXPECT_FALSE(policy_.takeTurn());
  policy_.caseEnrolled();
  EXPECT_TRUE(policy_.takeTurn());
}

}  // namespace
