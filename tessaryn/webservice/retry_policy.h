// How every path reads what the organisation's server said, and when it may ask again.
//
// One reading of an answer (ServerAnswer): taken; this row refused; the grant refused; the
// server in trouble; no answer. Only the second says anything of the rows a request carried: a
// request of several rows is split on it (and on no answer to a request that went out, which
// a proxy gives a body it finds too large), never on the server's trouble, which the work
// waits out whole.
//
// One retry policy (RetryPolicy), shared by every path that sends again (the rows kept in
// memory, the flush of stored rows, the live uploads, the logins):
// - a server in trouble (a 5xx, 408, 429, or no answer) is asked again only after a back-off
//   that grows with each troubled answer, with jitter, and by one request at a time (the
//   probe), whichever path sends it; the others wait;
// - every resend and every split spends from one retry budget (a token bucket, as the AWS
//   SDKs' retry quota: a resend costs kRetryCost, one after no answer kNoAnswerCost; a taken
//   resend gives its cost back, a taken first try one token). An empty budget leaves one
//   probe every probeSeconds: retries stop while most of them fail, so that phones in their
//   thousands never multiply a failing server's load;
// - the first answer that takes what was sent after trouble (or a login taken after the server
//   refused one) is the moment the server is back: every path waiting for it is resumed at once
//   (onResume); a refusal, of a row or of a grant, neither ends trouble nor grows its back-off;
//   while the server is not back, the paths that wait are told when the probe may go
//   (onRetryDue), and the first to ask sends it;
// - while the server refuses the case's login, uploads wait too, and one request asks again
//   once the renewals' wait is over (its renewal asks for the grant).
// A row the server refuses alone waits the row back-off, longer after each refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "tessaryn/platform/clock.h"

namespace tessaryn {

enum class ServerAnswer {
  // 2xx.
  taken,
  // A 4xx about what the request carried (400, 404, 409, 413, 422 ...).
  rowRefused,
  // 401, 403, 407: the credentials, not the rows.
  grantRefused,
  // 408, 429, 5xx and any status no path expects (1xx, 3xx): the server's own state.
  serverTrouble,
  // No status: the connection closed or reset, a time-out, no route to the server.
  noAnswer,
};

ServerAnswer readAnswer(std::optional<long> status);

// Whether the answer shows the server working for what waits: the rows taken. A refusal (of a
// row, of a grant) is no sign of it: a server whose token service fails while its front refuses
// stale tokens refuses every upload, and reading that as its return would resume everything to
// meet the same refusal again. Trouble and no answer are the server's own state.
inline bool serverWorks(ServerAnswer answer) { return answer == ServerAnswer::taken; }

// Exponential back-off with equal jitter: the wait before try `attempt` (1: the first one
// again) is firstSeconds doubled attempt - 1 times, at most longestSeconds, of which the first
// half is waited always and the second by a random share, so that phones that met the same
// failure do not come back together, and the wait still grows.
struct Backoff {
  double firstSeconds = 1.0;
  double longestSeconds = 60.0;
  // `random` in [0, 1).
  double delay(std::size_t attempt, double random) const;
};

// The retry policy's figures.
struct RetryFigures {
  // The server's back-off: a probe 1 s after the first troubled answer, then 2, 4 ... 60 s
  // (each between half of that and all of it, by the jitter): a 60 s outage costs each phone
  // some seven probes.
  Backoff server{1.0, 60.0};
  // A row the server refused alone: 10 s, then 20, 40 ... up to 640 s, without jitter.
  Backoff row{10.0, 640.0};
  // The retry budget: a resend costs RetryPolicy::kRetryCost, one after no answer
  // kNoAnswerCost; a taken first try gives back firstTryRefund.
  double capacity = 500.0;
  double firstTryRefund = 1.0;
  // With the budget spent, one probe this often.
  double probeSeconds = 300.0;
};

// Thread safety: any thread. Listeners run on the main queue, outside the lock.
class RetryPolicy {
 public:
  using Figures = RetryFigures;
  using Duration = tessaryn::platform::Clock::Duration;
  static constexpr double kRetryCost = 5.0;
  static constexpr double kNoAnswerCost = 10.0;

  static RetryPolicy& shared();
  explicit RetryPolicy(Figures figures = {});

  // Every answer the server gives, or the lack of one, once: `spent` is what the request took
  // from the budget (a resend, a split), given back when the server takes it; `sentAt` when
  // the request was sent (platform uptime; none: now), so that the answers of requests that
  // were on their way together grow the back-off once, not once each; `withGrant` whether it
  // carried the case's access token, whose acceptance shows the login good again.
  void record(ServerAnswer answer, double spent = 0, std::optional<Duration> sentAt = {},
              bool withGrant = false);

  // A request of one row went out to the server and got no answer. While the server answers
  // the other requests (its last outcome was an answer, and it is not in trouble) that is about
  // the row, as a proxy that drops that one body: read as the row's refusal, which changes
  // nothing of the server's state. Otherwise it is recorded as no answer (record()). Answers
  // how it was read.
  ServerAnswer recordUnansweredRow(double spent = 0, std::optional<Duration> sentAt = {});

  // The server gave trouble or no answer, and no good answer since.
  bool serverInTrouble() const;
  // The server refused the case's login, and none was taken since.
  bool loginRefused() const;

  // A path's leave to send: any time while the server is well and the login taken (nothing
  // spent, no probe). While the server is in trouble, or refuses the case's login, one
  // request at a time is the probe that asks it again: yes (and `cost` spent while the budget
  // pays) once the server's back-off, or the login's wait, is over; with the budget spent,
  // once every probeSeconds. A probe puts every other path back by the next back-off. No: the
  // work waits, and onRetryDue's listeners are told when a probe may go.
  struct Turn {
    double spent = 0;
    bool probe = false;
  };
  std::optional<Turn> takeTurn(double cost = kRetryCost);
  // Work ended by the server's trouble or a refused login waits: onRetryDue's listeners are
  // told when a probe may go (nothing while the server is well).
  void tellWhenRetryDue();
  // Spends on a split (the same rows again in smaller requests): yes while the budget pays.
  bool spend(double cost);
  // Seconds before takeTurn() may say yes; 0 when it may now.
  double secondsUntilRetry() const;
  // The wait before a row refused `refusals` times goes again.
  double rowDelay(std::size_t refusals);

  // The server refused the case's login (the password grant), and renewals wait `seconds`;
  // or it took one.
  void loginWasRefused(double seconds);
  void loginWasTaken();

  // Whether a request sent at `sentAt` whose grant was refused may have it renewed: any time
  // while the server is well; while it is in trouble only a request sent after the trouble
  // began (the probe): those that were on their way with the request that met it end with
  // their refusal and wait for the server's return. The renewal's grant itself is a resend the
  // budget pays (spend()).
  bool mayRenew(Duration sentAt) const;

  // `listener` runs on the main queue each time the server is back (the first taken answer
  // after trouble, a login taken after a refused one). Answers the token that removes it.
  std::uint64_t onResume(std::function<void()> listener);
  // `listener` runs on the main queue when work waits for the server and a probe may go.
  std::uint64_t onRetryDue(std::function<void()> listener);
  void removeListener(std::uint64_t token);

  // How often the server came back (resumes told) since launch.
  std::uint64_t resumes() const;
  double tokens() const;
  // Rounds of troubled answers (trouble or no answer) in a row.
  std::size_t troubledAnswers() const;
  const Figures& figures() const { return figures_; }

  // A fresh state and figures, `random` for the jitter (null: a generator of its own).
  void resetForTesting(Figures figures = {}, std::function<double()> random = {});

 private:
  using Listeners = std::map<std::uint64_t, std::function<void()>>;
  double randomLocked();
  void resumeLocked(std::vector<std::function<void()>>& toTell);
  // When takeTurn() may say yes next; none when nothing holds the work back.
  std::optional<Duration> nextTurnLocked() const;
  // Tells onRetryDue's listeners at `at`, unless they are told by then already.
  void armLocked(Duration at, Duration now);
  static void tell(std::vector<std::function<void()>> listeners);

  mutable std::mutex mutex_;
  Figures figures_;
  std::function<double()> random_;
  std::mt19937_64 generator_;
  double tokens_;
  bool troubled_ = false;
  std::size_t troubledAnswers_ = 0;
  // While in trouble: when the next try may go, and when the back-off last grew.
  Duration notBefore_{};
  Duration grewAt_{};
  Duration troubleBegan_{};
  // Whether the server answered (any status) since launch, and the requests left without an
  // answer since its last one.
  bool answeredOnce_ = false;
  std::size_t unanswered_ = 0;
  // While the login is refused: when a request may ask again.
  bool loginRefused_ = false;
  Duration loginNotBefore_{};
  Listeners resumeListeners_;
  Listeners dueListeners_;
  std::uint64_t nextListener_ = 1;
  std::uint64_t resumes_ = 0;
  // The tell of onRetryDue's listeners armed, and its generation (a reset disarms it).
  std::optional<Duration> armedAt_;
  std::uint64_t armed_ = 0;
  // Gone with the policy: a tell armed by one that has ended does nothing.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace tessaryn
