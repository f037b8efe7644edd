// How every path reads what the organisation's server said, and when it may ask again.
//
// One reading of an answer (ServerAnswer): taken; this row refused; the grant refused; the
// server in trouble; no answer. A missing answer is read from what the server is doing
// (readSilence): while it answers the other requests, a request that went out and got none is
// that request's own failure (a proxy that drops its body: ServerAnswer::requestDropped); while
// it answers no one, it is trouble. Only a row refusal, or a dropped request, says anything of
// the rows a request carried: a request of several rows is split on them, never on the
// server's trouble, which the work waits out whole.
//
// One retry policy (RetryPolicy), shared by every request, whatever starts it (the request
// path asks for the turn of each request no path took one for):
// - trouble belongs to the endpoint that showed it (its address without the query): one
//   endpoint in trouble holds back what goes to it while the others go on, and another
//   endpoint's good answer says nothing of it;
// - an endpoint in trouble (a 5xx, 408, 429, or no answer) is asked again only after a back-off
//   that grows with each troubled answer, with jitter (never sooner than its Retry-After, up to
//   the longest back-off), and by one request in flight at a time (the probe), whichever path
//   sends it: the next back-off runs from the probe's answer, or its time-out; the others wait;
// - a request the server has answered nothing since it left hangs once it is hangSeconds old:
//   no upload goes to the server until a request ends (one upload in flight to a server that
//   answers no one), and when its answer is none, it is its endpoint's trouble (however the
//   server answered before), not the request's own;
// - every resend and every split spends from one retry budget (a token bucket, as the AWS
//   SDKs' retry quota: a resend costs kRetryCost, one after no answer kNoAnswerCost; a taken
//   resend gives its cost back, a taken first try one token). An empty budget leaves one
//   probe every probeSeconds: retries stop while most of them fail, so that phones in their
//   thousands never multiply a failing server's load;
// - the first answer that takes what was sent after trouble is the moment the server is back, a
//   moment the whole fleet shares: the paths waiting for it are resumed (onResume) after a
//   jittered share of the time they waited (a login taken after the server refused one resumes
//   them at once: that moment is the phone's own), and
//   what waited (Work::waited) goes at a pace of requests set by what this phone asks of the
//   server in a healthy minute (each request as full as its endpoint's array body takes: the
//   pace bounds requests, not rows), so that no minute after an outage costs the server more
//   than twice a healthy one, and never slower than a backlog of thousands of rows needs to be
//   gone within minutes; a refusal, of a row or of a grant, neither ends trouble nor grows its
//   back-off; while the server is not back, or the pace holds work back, the paths that wait
//   are told when the next turn may go (onRetryDue), and the first to ask takes it;
// - while the server refuses the case's login, what needs the login waits too, and one request
//   asks again once the renewals' wait is over (its renewal asks for the grant); while the
//   server does not know the case (not enrolled), nothing that needs the login goes at all,
//   until the case is enrolled again.
// A row the server refuses alone waits the row back-off, longer after each refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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
  // No status to a request that went out while the server answers the other requests: this
  // request's own failure (a proxy that drops its body), not the server's. Only
  // RetryPolicy::readSilence() reads an answer so.
  requestDropped,
  // No status: the connection closed or reset, a time-out, no route to the server, while the
  // server answers no one (or the request never reached it): the server's trouble.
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
  // some seven probes. A Retry-After the server sends lengthens a wait up to the longest.
  Backoff server{1.0, 60.0};
  // A row the server refused alone: 10 s, then 20, 40 ... up to 640 s, without jitter.
  Backoff row{10.0, 640.0};
  // The retry budget: a resend costs RetryPolicy::kRetryCost, one after no answer
  // kNoAnswerCost; a taken first try gives back firstTryRefund.
  double capacity = 500.0;
  double firstTryRefund = 1.0;
  // With the budget spent, one probe this often.
  double probeSeconds = 300.0;
  // The server's return is told to the paths that waited after a random share of how long they
  // waited, at most this: phones that saw the server come back at the same moment do not all
  // resume at that moment.
  double resumeSpreadSeconds = 30.0;
  // After the return, what waited goes at this share of what the phone asked of the server at
  // its busiest half minute, of the minute before the trouble and while it lasted (first tries
  // and rows kept in memory, a request each), and never slower than leastDrainPerSecond
  // requests a second: the live work and the backlog together stay under twice a healthy minute (an
  // infinite leastDrainPerSecond: no pace). A request of what waited carries up to 200 rows, so
  // the least pace, a request each 3 s, takes 5,000 rows in some 75 s. The pace ends once it
  // has sat unused for drainBurst requests' time.
  double drainShare = 0.75;
  double leastDrainPerSecond = 1.0 / 3.0;
  double drainBurst = 10.0;
  // A request the server has answered nothing since it left, this old, hangs: the uploads that
  // would go to the server wait until a request ends (an answer of the loopback or a healthy
  // server takes milliseconds).
  double hangSeconds = 1.5;
  // A probe whose answer never reaches the policy (cancelled, never sent) stops holding the
  // others back after this long: the HTTP client's own time-out, and a margin.
  double probeTimeoutSeconds = 65.0;
  // An enrolment run that waits out a refused login goes first when the wait ends: what needs
  // the login waits this much longer for it.
  double enrolmentLeadSeconds = 5.0;
};

// The endpoint a request goes to, as trouble is kept: its address without query, fragment or
// the suffix some endpoints take (a push token, a battery level).
std::string endpointOf(std::string_view url);
// The endpoint of the grants (the login's and the refresh's).
std::string grantEndpoint();
// The endpoints the enrolment run goes to, in its order: the key exchange, the enrolment check
// and the grant.
std::vector<std::string> enrolmentRunEndpoints();

// Thread safety: any thread. Listeners run on the main queue, outside the lock.
class RetryPolicy {
 public:
  using Figures = RetryFigures;
  using Duration = tessaryn::platform::Clock::Duration;
  static constexpr double kRetryCost = 5.0;
  static constexpr double kNoAnswerCost = 10.0;

  // What a turn is asked for. A first try (a live upload, a step of a new connection, a
  // battery report) goes as soon as nothing holds it back; work that waited (stored rows, rows
  // kept in memory) goes at the drain's pace after the server's return too.
  enum class Work { firstTry, waited };
  // What the request needs of the server beside its being well: the case's login (it carries
  // the access token or asks for a grant), held while the login is refused and while the case
  // is not enrolled; or only the enrolment (the enrolment's own requests, which find out whether
  // the case is enrolled), held while the login is refused, as the probe of the login, but not
  // for want of an enrolment.
  enum class Needs { login, enrolment };

  static RetryPolicy& shared();
  explicit RetryPolicy(Figures figures = {});

  // Every answer an endpoint gives, or the lack of one, once: `spent` is what the request took
  // from the budget (a resend, a split), given back when the server takes it; `sentAt` when
  // the request was sent (platform uptime; none: now), so that the answers of requests that
  // were on their way together grow the back-off once, not once each; `withGrant` whether it
  // carried the case's access token, whose acceptance shows the login good again;
  // `retryAfterSeconds` the Retry-After of a troubled answer. `endpoint`: endpointOf() the
  // request's address (empty: one endpoint for all the callers that name none).
  void record(ServerAnswer answer, double spent = 0, std::optional<Duration> sentAt = {},
              bool withGrant = false, std::optional<double> retryAfterSeconds = {},
              std::string_view endpoint = {});

  // A request sent at `sentAt` went out to the endpoint and got no status. While the server
  // answers the others (an answer came since it was sent), or when it was closed at once after
  // the endpoint's last outcome was an answer (and no other request was left without one
  // since), that is about the request: read as ServerAnswer::requestDropped, which changes
  // nothing of the endpoint's state. A request that hung (hangSeconds or more) while nothing
  // was answered since it left is the endpoint's trouble, and so is any other silence: recorded
  // as no answer (record()). Answers how it was read.
  ServerAnswer readSilence(Duration sentAt, double spent = 0, std::string_view endpoint = {});

  // A request to `endpoint` left at `sentAt` (handed to the HTTP client): while it has no answer
  // and the server answers nothing since, it may hang. Answers the ticket requestEnded() takes
  // once its answer (or the lack of one) is in.
  std::uint64_t requestLeft(std::string_view endpoint, Duration sentAt);
  void requestEnded(std::uint64_t ticket);

  // Work that reaches the policy without a first try's turn: rows kept in memory as they come
  // (they go together later), `requests` of them. Part of what a healthy minute asks, which
  // sets the drain's pace.
  void noteDemand(std::size_t requests);

  // Any endpoint (empty), or that one, gave trouble or no answer, and no good answer since.
  bool serverInTrouble(std::string_view endpoint = {}) const;
  // The server refused the case's login, and none was taken since.
  bool loginRefused() const;
  // The server does not know the case: nothing that needs the login goes until it is enrolled.
  bool caseIsNotEnrolled() const;

  // A path's leave to send to `endpoint`: any time while the endpoint is well and the login
  // taken (nothing spent, no probe), work that waited at the drain's pace after the server's
  // return. While the endpoint is in trouble, or the server refuses the case's login, one
  // request in flight at a time is the probe that asks it again: yes (and `cost` spent while
  // the budget pays) once the endpoint's back-off, or the login's wait, is over and no probe is
  // in flight; with the budget spent, once every probeSeconds. While a request hangs, no upload
  // goes to the server until a request ends. No: the work waits, and onRetryDue's
  // listeners are told when a turn may go (never while the case is not enrolled: its enrolment
  // ends that wait). The enrolment run (Needs::enrolment, no endpoint named) takes one turn
  // for the endpoints it goes to (enrolmentRunEndpoints()): it waits until none of them holds
  // it back, whatever other endpoints show, and is the probe of the first of them in trouble;
  // tellWhenRetryDue() and secondsUntilRetry() read it the same way. While the run waits out a
  // refused login, it goes first when the wait ends: what needs the login waits
  // enrolmentLeadSeconds longer.
  struct Turn {
    double spent = 0;
    // The one request that asks an endpoint in trouble, or a refused login, again.
    bool probe = false;
    // One request at the drain's pace: a path that would send several sends one.
    bool paced = false;
    // Whether the path may send one request only with this turn.
    bool single() const { return probe || paced; }
  };
  // `bulk`: an upload of rows, which a hanging request holds back (a host's own call goes).
  std::optional<Turn> takeTurn(Work work = Work::firstTry, Needs needs = Needs::login,
                               std::string_view endpoint = {}, bool bulk = false);
  // Work ended by the endpoint's trouble, a refused login or the drain's pace waits:
  // onRetryDue's listeners are told when a turn may go (nothing while nothing holds work back).
  void tellWhenRetryDue(Work work = Work::waited, Needs needs = Needs::login,
                        std::string_view endpoint = {});
  // Spends on a split (the same rows again in smaller requests): yes while the budget pays.
  bool spend(double cost);
  // Seconds before takeTurn() may say yes to a first try to `endpoint`; 0 when it may now.
  double secondsUntilRetry(Needs needs = Needs::login, std::string_view endpoint = {}) const;
  // The wait before a row refused `refusals` times goes again.
  double rowDelay(std::size_t refusals);

  // The server refused the case's login (the password grant), and renewals wait `seconds`;
  // or it took one.
  void loginWasRefused(double seconds);
  void loginWasTaken();
  // The enrolment check answered that the server does not know the case (it hands a code to
  // enrol it with); or that it does.
  void caseNotEnrolled();
  void caseEnrolled();

  // Whether a request to `endpoint` sent at `sentAt` whose grant was refused may have it
  // renewed: any time while the endpoint is well; while it is in trouble only a request sent
  // after the trouble began (the probe): those that were on their way with the request that met
  // it end with their refusal and wait for its return. The renewal's grant itself is a resend
  // the budget pays (spend()).
  bool mayRenew(Duration sentAt, std::string_view endpoint = {}) const;

  // `listener` runs on the main queue each time an endpoint is back (the first taken answer
  // after its trouble, a login taken after a refused one), a jittered moment after it came back.
  // Answers the token that removes it.
  std::uint64_t onResume(std::function<void()> listener);
  // `listener` runs on the main queue when work waits for an endpoint, or the drain's pace, and
  // a turn may go.
  std::uint64_t onRetryDue(std::function<void()> listener);
  void removeListener(std::uint64_t token);

  // How often an endpoint came back (resumes told) since launch.
  std::uint64_t resumes() const;
  double tokens() const;
  // Rounds of troubled answers (trouble or no answer) in a row, of the endpoint most troubled
  // (empty) or of that one.
  std::size_t troubledAnswers(std::string_view endpoint = {}) const;
  // How many spells of trouble began since launch, of any endpoint: two probes of one spell
  // have the same.
  std::uint64_t troubleSpells() const;
  // How long the last spell of trouble that ended lasted, in seconds.
  double lastSpellSeconds() const;
  // Requests a second that what waited goes at now; 0 when no pace holds it.
  double drainPerSecond() const;
  const Figures& figures() const { return figures_; }

  // A fresh state and figures, `random` for the jitter (null: a generator of its own).
  void resetForTesting(Figures figures = {}, std::function<double()> random = {});

 private:
  using Listeners = std::map<std::uint64_t, std::function<void()>>;
  // What one endpoint showed.
  struct Endpoint {
    bool troubled = false;
    std::size_t troubledAnswers = 0;
    // While in trouble: when the next try may go, when the back-off last grew, when it began.
    Duration notBefore{};
    Duration grewAt{};
    Duration began{};
    // The probe in flight, when it was sent, and the back-off it was sent with.
    bool probing = false;
    Duration probeSentAt{};
    double probeWait = 0;
    // Requests left without an answer since its last answer.
    std::size_t unanswered = 0;
  };
  struct InFlight {
    std::string endpoint;
    Duration sentAt{};
  };
  Endpoint& endpointLocked(std::string_view endpoint);
  // What holds the enrolment run back: the latest of its endpoints' next turns (none: nothing),
  // and the first of them in trouble, whose probe the run is.
  struct RunHold {
    std::optional<Duration> at;
    std::optional<std::string> first;
  };
  RunHold runTurnLocked() const;
  // The probe's turn to `state` (spent from the budget while it pays): the others wait for its
  // answer, or its time-out.
  Turn probeTurnLocked(Needs needs, Endpoint& state, Duration now);
  // The grant endpoint's state while a stale token makes what needs the login wait for it.
  Endpoint* grantGateLocked(Needs needs);
  const Endpoint* findLocked(std::string_view endpoint) const;
  bool anyTroubledLocked() const;
  // An answer (any, or the lack of one) to a request of `endpoint` sent at `sentAt`: the probe's
  // when it was sent at or after the probe.
  void answerCameLocked(Endpoint& endpoint, std::optional<Duration> sentAt, Duration now,
                        bool answered);
  // The oldest request in flight that hangs now (no answer from the server since it left), if
  // one does.
  std::optional<Duration> hangingLocked(Duration now) const;
  // A request ended while a hang held turns back: the paths that wait are told.
  void hangEndedLocked(Duration now);
  double randomLocked();
  // The server (`serverBack`), or the login, is back after the paths waited `waited` seconds:
  // after the server's return the resume is told after a jittered share of that, and what
  // waited goes at the drain's pace from then; after the login's, at once.
  void resumeLocked(double waited, Duration now, bool serverBack);
  std::vector<std::function<void()>> resumeTellLocked() const;
  // When takeTurn() may say yes next to a first try of `needs` to the endpoint; none when
  // nothing holds it back; Duration::max() while the case is not enrolled.
  std::optional<Duration> nextTurnLocked(Needs needs, const Endpoint* state) const;
  // The same for work that waited, which the drain's pace holds back too.
  std::optional<Duration> nextWaitedTurnLocked(Needs needs, const Endpoint* state, Duration now);
  // Tops up the drain's pace; ends it once it has sat unused.
  void refillPaceLocked(Duration now);
  // First tries asked for a turn: the phone's demand, whose busiest half minute before and
  // during the trouble sets the pace.
  void noteDemandLocked(Duration now, std::size_t requests);
  // Requests a second the phone asked for in the half minute up to `end`.
  double demandRateLocked(Duration end) const;
  // The same for its busiest half minute of the minute kept.
  double busiestDemandLocked() const;
  // Tells onRetryDue's listeners at `at`, unless they are told by then already.
  void armLocked(Duration at, Duration now);
  bool holdsWorkLocked() const;
  static void tell(std::vector<std::function<void()>> listeners);

  mutable std::mutex mutex_;
  Figures figures_;
  std::function<double()> random_;
  std::mt19937_64 generator_;
  double tokens_;
  std::map<std::string, Endpoint, std::less<>> endpoints_;
  std::map<std::uint64_t, InFlight> inFlight_;
  std::uint64_t nextRequest_ = 1;
  // When an endpoint last fell into trouble while none was in it: the minute before is the
  // phone's healthy one.
  std::uint64_t spells_ = 0;
  double lastSpellSeconds_ = 0;
  // Whether the server answered (any status but trouble) since launch, and when it last did.
  bool answeredOnce_ = false;
  Duration lastAnswerAt_{};
  // A hang's tell is armed: told even while nothing else holds work back.
  bool hangTell_ = false;
  // A turn was refused because a request hangs: the paths are told when a request ends.
  bool heldByHang_ = false;
  // The count of requests left when the server last answered anything (its trouble too): a
  // request that left before that did not hang.
  std::uint64_t lastAnswerSeq_ = 0;
  // A request's access token was refused (401) since the last one taken: while the grant
  // endpoint is in trouble, what needs the login waits for it too.
  bool grantStale_ = false;
  // While the login is refused: since when, and when a request may ask again.
  bool loginRefused_ = false;
  Duration loginRefusedAt_{};
  Duration loginNotBefore_{};
  // An enrolment run waits for the refused login's wait to end; what needs the login lets it go
  // first.
  bool enrolmentWaits_ = false;
  bool notEnrolled_ = false;
  // The first tries asked for in the last minute, and their count in the last healthy minute.
  std::deque<Duration> demand_;
  // Requests a second at the phone's busiest since the minute before the trouble.
  double peakDemand_ = 0;
  // After the server's return: what waited goes at `paceRate_` requests a second from
  // `paceFrom_`, `paceTokens_` of them ready at `paceRefilledAt_`.
  bool draining_ = false;
  double paceRate_ = 0;
  double paceTokens_ = 0;
  Duration paceFrom_{};
  Duration paceRefilledAt_{};
  Listeners resumeListeners_;
  Listeners dueListeners_;
  std::uint64_t nextListener_ = 1;
  std::uint64_t resumes_ = 0;
  // The tell of onRetryDue's listeners armed, and its generation (a reset disarms it and the
  // resume's tell).
  std::optional<Duration> armedAt_;
  std::uint64_t armed_ = 0;
  std::uint64_t generation_ = 0;
  // Gone with the policy: a tell armed by one that has ended does nothing.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

// Whether an endpoint the enrolment run goes to is in trouble: the run waits for its turn.
bool enrolmentRunInTrouble(const RetryPolicy& policy);

}  // namespace tessaryn
