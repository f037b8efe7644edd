// The one reading of a server's answer and the retry policy every path shares.
#include "tessaryn/webservice/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {
namespace {

using tessaryn::platform::toDuration;
using tessaryn::platform::toSeconds;

// The phone's demand: the first tries it asks for (and the rows it keeps in memory as they
// come), kept for the last minute, and read as requests a second over half a minute, the
// busiest half minute counting: what a healthy minute asked of the server. Past this many the
// count no longer grows (memory stays bounded however busy the phone).
constexpr std::size_t kMostDemandKept = 20000;
constexpr double kDemandKeptSeconds = 60.0;
constexpr double kDemandWindowSeconds = 30.0;

int wholeSeconds(double seconds) {
  return static_cast<int>(std::ceil(seconds));
}

}  // namespace

ServerAnswer readAnswer(std::optional<long> status) {
  if (!status) return ServerAnswer::noAnswer;
  const long code = *status;
  if (code >= 200 && code <= 299) return ServerAnswer::taken;
  if (code == 401 || code == 403 || code == 407) return ServerAnswer::grantRefused;
  if (code == 408 || code == 429) return ServerAnswer::serverTrouble;
  if (code >= 400 && code <= 499) return ServerAnswer::rowRefused;
  return ServerAnswer::serverTrouble;
}

double Backoff::delay(std::size_t attempt, double random) const {
  const double doublings = static_cast<double>(attempt > 0 ? attempt - 1 : 0);
  const double whole =
      std::min(longestSeconds, firstSeconds * std::pow(2.0, std::min(doublings, 60.0)));
  return whole / 2 + whole / 2 * std::clamp(random, 0.0, 1.0);
}

RetryPolicy& RetryPolicy::shared() {
  static auto* instance = new RetryPolicy();
  return *instance;
}

RetryPolicy::RetryPolicy(Figures figures)
    : figures_(figures), generator_(std::random_device{}()), tokens_(figures.capacity) {}

double RetryPolicy::randomLocked() {
  if (random_) return random_();
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
}

void RetryPolicy::tell(std::vector<std::function<void()>> listeners) {
  if (listeners.empty()) return;
  tessaryn::platform::DispatchQueue::main().async([listeners = std::move(listeners)] {
    for (const auto& listener : listeners) listener();
  });
}

void RetryPolicy::noteDemandLocked(Duration now, std::size_t requests) {
  const auto kept = toDuration(kDemandKeptSeconds);
  while (!demand_.empty() &&
         (now - demand_.front() > kept || demand_.size() + requests > kMostDemandKept)) {
    demand_.pop_front();
  }
  for (std::size_t i = 0; i < requests && demand_.size() < kMostDemandKept; ++i) {
    demand_.push_back(now);
  }
  peakDemand_ = std::max(peakDemand_, demandRateLocked(now));
}

double RetryPolicy::demandRateLocked(Duration end) const {
  // The times are kept in order.
  const auto first =
      std::upper_bound(demand_.begin(), demand_.end(), end - toDuration(kDemandWindowSeconds));
  const auto last = std::upper_bound(first, demand_.end(), end);
  return static_cast<double>(last - first) / kDemandWindowSeconds;
}

double RetryPolicy::busiestDemandLocked() const {
  // The busiest half minute of the last minute: each window ends at one of its requests.
  const auto window = toDuration(kDemandWindowSeconds);
  std::size_t busiest = 0;
  std::size_t first = 0;
  for (std::size_t last = 0; last < demand_.size(); ++last) {
    while (demand_[last] - demand_[first] >= window) ++first;
    busiest = std::max(busiest, last - first + 1);
  }
  return static_cast<double>(busiest) / kDemandWindowSeconds;
}

void RetryPolicy::noteDemand(std::size_t requests) {
  if (requests == 0) return;
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  noteDemandLocked(now, requests);
}

void RetryPolicy::resumeLocked(double waited, Duration now, bool serverBack) {
  // The server's return is a moment every phone that met the same outage sees at once: each
  // tells its paths after a random share of what it waited (a blip puts nothing off, an outage
  // up to resumeSpreadSeconds), and lets what waited go at a pace from then. A login taken
  // again is this phone's own: what waited for it goes at once.
  if (!serverBack) {
    draining_ = false;
    tell(resumeTellLocked());
    ++resumes_;
    return;
  }
  const double spread = std::min(std::max(waited, 0.0), figures_.resumeSpreadSeconds);
  const double delay = spread * std::clamp(randomLocked(), 0.0, 1.0);
  // What the phone asked of the server at its busiest, before the trouble and while it lasted:
  // a backlog grew at about that pace.
  paceRate_ = std::max(figures_.leastDrainPerSecond, figures_.drainShare * peakDemand_);
  draining_ = std::isfinite(paceRate_) && paceRate_ > 0;
  paceFrom_ = now + toDuration(delay);
  paceRefilledAt_ = paceFrom_;
  // One request may go at the resume; the next once the pace allows.
  paceTokens_ = 1;
  const auto generation = generation_;
  tessaryn::platform::DispatchQueue::main().asyncAfter(
      delay, [this, alive = std::weak_ptr<void>(alive_), generation] {
        if (!alive.lock()) return;
        std::vector<std::function<void()>> toTell;
        {
          std::lock_guard lock(mutex_);
          if (generation != generation_) return;
          ++resumes_;
          for (const auto& [token, listener] : resumeListeners_) toTell.push_back(listener);
        }
        for (const auto& listener : toTell) listener();
      });
}

std::vector<std::function<void()>> RetryPolicy::resumeTellLocked() const {
  std::vector<std::function<void()>> listeners;
  for (const auto& [token, listener] : resumeListeners_) listeners.push_back(listener);
  return listeners;
}

void RetryPolicy::refillPaceLocked(Duration now) {
  if (!draining_ || now < paceRefilledAt_) return;
  paceTokens_ =
      std::min(figures_.drainBurst, paceTokens_ + toSeconds(now - paceRefilledAt_) * paceRate_);
  paceRefilledAt_ = now;
  // Nothing took a turn of the pace for a while: what waited has gone.
  if (paceTokens_ >= figures_.drainBurst) draining_ = false;
}

void RetryPolicy::record(ServerAnswer answer, double spent, std::optional<Duration> sentAt,
                         bool withGrant, std::optional<double> retryAfterSeconds) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (answer == ServerAnswer::noAnswer) {
    ++unanswered_;
  } else if (answer != ServerAnswer::requestDropped) {
    answeredOnce_ = true;
    unanswered_ = 0;
    // An answer of a server at work; its trouble answers no one's request.
    if (answer != ServerAnswer::serverTrouble) lastAnswerAt_ = now;
  }
  if (serverWorks(answer)) {
    tokens_ = std::min(figures_.capacity, tokens_ + (spent > 0 ? spent : figures_.firstTryRefund));
    troubledAnswers_ = 0;
    const bool wasTroubled = std::exchange(troubled_, false);
    if (wasTroubled) {
      print(PrintCategory::WebService | PrintCategory::PublicRelease,
            "The server answers again; what waited for it goes now.");
    }
    // The server takes the case's access token: whatever refused its login before, uploads
    // may go.
    const bool loginBack = withGrant && std::exchange(loginRefused_, false);
    if (wasTroubled) {
      lastSpellSeconds_ = toSeconds(now - troubleBegan_);
      // The return's tell replaces the probe's: what waited is told at the resume.
      armedAt_.reset();
      ++armed_;
      resumeLocked(toSeconds(now - troubleBegan_), now, /*serverBack=*/true);
    } else if (loginBack) {
      resumeLocked(toSeconds(now - loginRefusedAt_), now, /*serverBack=*/false);
    }
  } else if (answer == ServerAnswer::serverTrouble || answer == ServerAnswer::noAnswer) {
    const bool first = !std::exchange(troubled_, true);
    if (first) {
      troubleBegan_ = now;
      ++spells_;
      // The minute before the trouble is the phone's healthy one: it sets the pace of the
      // drain after the server's return.
      peakDemand_ = busiestDemandLocked();
      // A return that has not been told yet is no return: its tell goes with it.
      ++generation_;
      draining_ = false;
    }
    // Requests that were on their way together meet the same trouble: only an answer to one
    // sent after the back-off last grew (the probe) grows it again.
    if (first || !sentAt || *sentAt > grewAt_) {
      ++troubledAnswers_;
      grewAt_ = now;
    }
    double wait = figures_.server.delay(troubledAnswers_, randomLocked());
    // The server says when to ask again: never sooner, up to the longest wait.
    if (retryAfterSeconds) {
      wait = std::max(wait, std::min(*retryAfterSeconds, figures_.server.longestSeconds));
    }
    // A later answer of the same spell (another path's request that was on its way) never
    // brings the next try nearer.
    notBefore_ = std::max(first ? Duration{} : notBefore_, now + toDuration(wait));
    // What waits is told when the probe may go, whether or not a path asks before then.
    armLocked(notBefore_, now);
    if (first) {
      print(PrintCategory::WebService | PrintCategory::PublicRelease,
            std::string(answer == ServerAnswer::noAnswer ? "No answer from the server"
                                                         : "The server is in trouble") +
                "; what goes to it waits, and it is asked again in " +
                std::to_string(wholeSeconds(wait)) + " s.");
    }
  }
}

ServerAnswer RetryPolicy::readSilence(Duration sentAt, double spent) {
  {
    std::lock_guard lock(mutex_);
    // The server answered another request since this one went: it is working, and this
    // request's silence is its own.
    if (answeredOnce_ && lastAnswerAt_ > sentAt) return ServerAnswer::requestDropped;
    if (answeredOnce_ && !troubled_ && unanswered_ == 0) {
      // The last outcome was an answer: this one request may be the matter. The next request
      // left without an answer, with none between, is the server's, whichever it carried.
      ++unanswered_;
      return ServerAnswer::requestDropped;
    }
  }
  record(ServerAnswer::noAnswer, spent, sentAt);
  return ServerAnswer::noAnswer;
}

bool RetryPolicy::serverInTrouble() const {
  std::lock_guard lock(mutex_);
  return troubled_;
}

bool RetryPolicy::loginRefused() const {
  std::lock_guard lock(mutex_);
  return loginRefused_;
}

bool RetryPolicy::caseIsNotEnrolled() const {
  std::lock_guard lock(mutex_);
  return notEnrolled_;
}

std::optional<RetryPolicy::Duration> RetryPolicy::nextTurnLocked(Needs needs) const {
  if (needs == Needs::login && notEnrolled_) return Duration::max();
  if (!troubled_ && !loginRefused_) return std::nullopt;
  std::optional<Duration> at;
  if (troubled_) at = notBefore_;
  if (loginRefused_) at = std::max(at.value_or(Duration{}), loginNotBefore_);
  return at;
}

std::optional<RetryPolicy::Duration> RetryPolicy::nextWaitedTurnLocked(Needs needs, Duration now) {
  if (const auto held = nextTurnLocked(needs)) return held;
  refillPaceLocked(now);
  if (!draining_) return std::nullopt;
  if (now < paceRefilledAt_) return paceRefilledAt_;
  if (paceTokens_ >= 1) return now;
  return now + toDuration((1 - paceTokens_) / paceRate_);
}

bool RetryPolicy::holdsWorkLocked() const {
  return troubled_ || loginRefused_ || draining_;
}

void RetryPolicy::armLocked(Duration at, Duration now) {
  if (dueListeners_.empty() || at == Duration::max() || (armedAt_ && *armedAt_ <= at)) return;
  armedAt_ = at;
  const auto generation = ++armed_;
  tessaryn::platform::DispatchQueue::main().asyncAfter(
      toSeconds(at > now ? at - now : Duration{}),
      [this, alive = std::weak_ptr<void>(alive_), generation] {
        if (!alive.lock()) return;
        std::vector<std::function<void()>> toTell;
        {
          std::lock_guard lock(mutex_);
          if (generation != armed_) return;
          armedAt_.reset();
          // Nothing holds work back any more: the return, when it came, told every path.
          if (!holdsWorkLocked()) return;
          for (const auto& [token, listener] : dueListeners_) toTell.push_back(listener);
        }
        for (const auto& listener : toTell) listener();
      });
}

std::optional<RetryPolicy::Turn> RetryPolicy::takeTurn(Work work, Needs needs) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (work == Work::firstTry) noteDemandLocked(now, 1);
  const auto held = nextTurnLocked(needs);
  if (held && *held == Duration::max()) return std::nullopt;
  if (!held) {
    if (work == Work::firstTry) return Turn{};
    const auto next = nextWaitedTurnLocked(needs, now);
    if (!next) return Turn{};
    if (now < *next) {
      armLocked(*next, now);
      return std::nullopt;
    }
    paceTokens_ -= 1;
    return Turn{0, false, true};
  }
  if (now < *held) {
    armLocked(*held, now);
    return std::nullopt;
  }
  Turn turn{0, true, false};
  if (tokens_ >= kRetryCost) {
    tokens_ -= kRetryCost;
    turn.spent = kRetryCost;
  }
  // This request is the probe: the other paths wait for its answer, and at most the next
  // back-off (the answer sets the next one); with the budget spent, probeSeconds.
  const double wait = turn.spent > 0 || !troubled_
                          ? figures_.server.delay(troubledAnswers_ + 1, randomLocked())
                          : figures_.probeSeconds;
  if (troubled_) notBefore_ = now + toDuration(wait);
  // A probe of the login meets the renewal, whose refusal sets the next wait.
  if (loginRefused_) loginNotBefore_ = now + toDuration(figures_.server.longestSeconds);
  // Should the probe's answer never come, or never be recorded, the next turn is still told.
  if (const auto next = nextTurnLocked(needs)) armLocked(*next, now);
  return turn;
}

void RetryPolicy::tellWhenRetryDue(Work work, Needs needs) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto next = work == Work::waited ? nextWaitedTurnLocked(needs, now) : nextTurnLocked(needs);
  if (next) armLocked(*next, now);
}

bool RetryPolicy::mayRenew(Duration sentAt) const {
  std::lock_guard lock(mutex_);
  return !troubled_ || sentAt > troubleBegan_;
}

bool RetryPolicy::spend(double cost) {
  std::lock_guard lock(mutex_);
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

double RetryPolicy::secondsUntilRetry(Needs needs) const {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto next = nextTurnLocked(needs);
  if (!next || now >= *next) return 0;
  if (*next == Duration::max()) return std::numeric_limits<double>::infinity();
  return toSeconds(*next - now);
}

double RetryPolicy::rowDelay(std::size_t refusals) {
  std::lock_guard lock(mutex_);
  // Without jitter: the row is this phone's own, no crowd's, and it never goes sooner.
  return figures_.row.delay(refusals, 1.0);
}

void RetryPolicy::loginWasRefused(double seconds) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (!std::exchange(loginRefused_, true)) {
    loginRefusedAt_ = now;
    // A return that has not been told yet finds the login refused: what needs it waits.
    ++generation_;
    draining_ = false;
  }
  loginNotBefore_ = now + toDuration(seconds);
  armLocked(loginNotBefore_, now);
}

void RetryPolicy::loginWasTaken() {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (!std::exchange(loginRefused_, false)) return;
  print(PrintCategory::WebService | PrintCategory::PublicRelease,
        "The server takes the case's login again; what waited for it goes now.");
  if (!troubled_) {
    armedAt_.reset();
    ++armed_;
  }
  resumeLocked(toSeconds(now - loginRefusedAt_), now, /*serverBack=*/false);
}

void RetryPolicy::caseNotEnrolled() {
  std::lock_guard lock(mutex_);
  if (std::exchange(notEnrolled_, true)) return;
  print(PrintCategory::WebService | PrintCategory::PublicRelease,
        "The server does not know the case: nothing goes to it in the case's name until the "
        "case is enrolled again.");
}

void RetryPolicy::caseEnrolled() {
  std::lock_guard lock(mutex_);
  notEnrolled_ = false;
}

std::uint64_t RetryPolicy::onResume(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  const auto token = nextListener_++;
  resumeListeners_.emplace(token, std::move(listener));
  return token;
}

std::uint64_t RetryPolicy::onRetryDue(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  const auto token = nextListener_++;
  dueListeners_.emplace(token, std::move(listener));
  return token;
}

void RetryPolicy::removeListener(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  resumeListeners_.erase(token);
  dueListeners_.erase(token);
}

std::uint64_t RetryPolicy::resumes() const {
  std::lock_guard lock(mutex_);
  return resumes_;
}

double RetryPolicy::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::size_t RetryPolicy::troubledAnswers() const {
  std::lock_guard lock(mutex_);
  return troubledAnswers_;
}

std::uint64_t RetryPolicy::troubleSpells() const {
  std::lock_guard lock(mutex_);
  return spells_;
}

double RetryPolicy::lastSpellSeconds() const {
  std::lock_guard lock(mutex_);
  return lastSpellSeconds_;
}

double RetryPolicy::drainPerSecond() const {
  std::lock_guard lock(mutex_);
  return draining_ ? paceRate_ : 0.0;
}

void RetryPolicy::resetForTesting(Figures figures, std::function<double()> random) {
  std::lock_guard lock(mutex_);
  figures_ = figures;
  random_ = std::move(random);
  tokens_ = figures.capacity;
  troubled_ = false;
  loginRefused_ = false;
  notEnrolled_ = false;
  troubledAnswers_ = 0;
  notBefore_ = {};
  grewAt_ = {};
  troubleBegan_ = {};
  lastSpellSeconds_ = 0;
  answeredOnce_ = false;
  lastAnswerAt_ = {};
  unanswered_ = 0;
  loginRefusedAt_ = {};
  loginNotBefore_ = {};
  demand_.clear();
  peakDemand_ = 0;
  draining_ = false;
  paceRate_ = 0;
  paceTokens_ = 0;
  armedAt_.reset();
  ++armed_;
  ++generation_;
}

}  // namespace tessaryn
