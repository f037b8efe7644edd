// The one reading of a server's answer and the retry policy every path shares.
#include "tessaryn/webservice/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/webservice/web_service_url.h"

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

std::string grantEndpoint() {
  return endpointOf(endpointUrl(WebServiceURL::loginServiceURL).value_or(std::string()));
}

std::vector<std::string> enrolmentRunEndpoints() {
  std::vector<std::string> endpoints;
  for (const auto endpoint : {WebServiceURL::keyExchangeService, WebServiceURL::checkIfRegistered}) {
    endpoints.push_back(endpointOf(endpointUrl(endpoint).value_or(std::string())));
  }
  endpoints.push_back(grantEndpoint());
  return endpoints;
}

bool enrolmentRunInTrouble(const RetryPolicy& policy) {
  return std::ranges::any_of(enrolmentRunEndpoints(), [&](const std::string& endpoint) {
    return policy.serverInTrouble(endpoint);
  });
}

std::string endpointOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // An endpoint that takes a suffix (a push token, a serial number, a battery level) is one
  // endpoint whatever its suffix: the address up to its path.
  std::size_t end = std::string_view::npos;
  std::size_t longest = 0;
  for (const auto endpoint : kAllWebServiceURLs) {
    const auto path = rawValue(endpoint);
    if (path.size() <= longest) continue;
    const auto at = url.rfind(path);
    if (at == std::string_view::npos || url.find('/', at + path.size()) != std::string_view::npos) {
      continue;
    }
    longest = path.size();
    end = at + path.size();
  }
  return std::string(url.substr(0, end));
}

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

RetryPolicy::Endpoint& RetryPolicy::endpointLocked(std::string_view endpoint) {
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) {
    found = endpoints_.emplace(std::string(endpoint), Endpoint{}).first;
  }
  return found->second;
}

const RetryPolicy::Endpoint* RetryPolicy::findLocked(std::string_view endpoint) const {
  const auto found = endpoints_.find(endpoint);
  return found == endpoints_.end() ? nullptr : &found->second;
}

RetryPolicy::Endpoint* RetryPolicy::grantGateLocked(Needs needs) {
  if (needs != Needs::login || !grantStale_) return nullptr;
  const auto found = endpoints_.find(grantEndpoint());
  return found != endpoints_.end() && found->second.troubled ? &found->second : nullptr;
}

bool RetryPolicy::anyTroubledLocked() const {
  return std::ranges::any_of(endpoints_, [](const auto& entry) { return entry.second.troubled; });
}

void RetryPolicy::answerCameLocked(Endpoint& state, std::optional<Duration> sentAt, Duration now,
                                   bool answered) {
  if (answered) lastAnswerSeq_ = nextRequest_++;
  if (state.probing && (!sentAt || *sentAt >= state.probeSentAt)) {
    // The probe's answer, whatever it says: the next back-off runs from now. A troubled answer
    // sets its own wait below; any other leaves the one the probe was sent with.
    state.probing = false;
    state.notBefore = now + toDuration(state.probeWait);
    if (state.troubled) armLocked(state.notBefore, now);
  }
  hangEndedLocked(now);
}

void RetryPolicy::hangEndedLocked(Duration now) {
  if (!heldByHang_) return;
  // What waited for the hanging request is told that it has its answer.
  heldByHang_ = false;
  hangTell_ = true;
  armLocked(now, now);
}

std::optional<RetryPolicy::Duration> RetryPolicy::hangingLocked(Duration now) const {
  std::optional<Duration> oldest;
  for (const auto& [ticket, request] : inFlight_) {
    // Answered since it left: the server works, however long this one takes.
    if (lastAnswerSeq_ > ticket) continue;
    if (!oldest || request.sentAt < *oldest) oldest = request.sentAt;
  }
  if (oldest && toSeconds(now - *oldest) >= figures_.hangSeconds) return oldest;
  return std::nullopt;
}

std::uint64_t RetryPolicy::requestLeft(std::string_view endpoint, Duration sentAt) {
  std::lock_guard lock(mutex_);
  const auto ticket = nextRequest_++;
  inFlight_.emplace(ticket, InFlight{std::string(endpoint), sentAt});
  return ticket;
}

void RetryPolicy::requestEnded(std::uint64_t ticket) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto found = inFlight_.find(ticket);
  if (found == inFlight_.end()) return;
  const auto request = std::move(found->second);
  inFlight_.erase(found);
  // The probe ended without its answer reaching the policy (cancelled, refused before it went):
  // the next one may go once the wait it was sent with is over.
  auto& state = endpointLocked(request.endpoint);
  if (state.probing && request.sentAt >= state.probeSentAt) {
    answerCameLocked(state, request.sentAt, now, false);
  }
  hangEndedLocked(now);
}

void RetryPolicy::record(ServerAnswer answer, double spent, std::optional<Duration> sentAt,
                         bool withGrant, std::optional<double> retryAfterSeconds,
                         std::string_view endpoint) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  auto& state = endpointLocked(endpoint);
  if (answer == ServerAnswer::noAnswer) {
    ++state.unanswered;
  } else if (answer != ServerAnswer::requestDropped) {
    answeredOnce_ = true;
    state.unanswered = 0;
    // An answer of a server at work; its trouble answers no one's request.
    if (answer != ServerAnswer::serverTrouble) lastAnswerAt_ = now;
  }
  answerCameLocked(state, sentAt, now,
                   answer != ServerAnswer::noAnswer && answer != ServerAnswer::requestDropped);
  if (answer == ServerAnswer::grantRefused && withGrant) grantStale_ = true;
  if (serverWorks(answer) && (withGrant || endpoint == grantEndpoint())) grantStale_ = false;
  if (serverWorks(answer)) {
    tokens_ = std::min(figures_.capacity, tokens_ + (spent > 0 ? spent : figures_.firstTryRefund));
    state.troubledAnswers = 0;
    const bool wasTroubled = std::exchange(state.troubled, false);
    if (wasTroubled) {
      print(PrintCategory::WebService | PrintCategory::PublicRelease,
            "The server answers again; what waited for it goes now.");
    }
    // The server takes the case's access token: whatever refused its login before, uploads
    // may go.
    const bool loginBack = withGrant && std::exchange(loginRefused_, false);
    if (wasTroubled) {
      lastSpellSeconds_ = toSeconds(now - state.began);
      // The return's tell replaces the probe's: what waited is told at the resume.
      armedAt_.reset();
      ++armed_;
      resumeLocked(toSeconds(now - state.began), now, /*serverBack=*/true);
    } else if (loginBack) {
      resumeLocked(toSeconds(now - loginRefusedAt_), now, /*serverBack=*/false);
    }
  } else if (answer == ServerAnswer::serverTrouble || answer == ServerAnswer::noAnswer) {
    const bool othersTroubled = anyTroubledLocked();
    const bool first = !std::exchange(state.troubled, true);
    if (first) {
      // A request that hung began the trouble when it left.
      state.began = std::min(now, sentAt.value_or(now));
      ++spells_;
      if (!othersTroubled) {
        // The minute before the trouble is the phone's healthy one: it sets the pace of the
        // drain after the server's return.
        peakDemand_ = busiestDemandLocked();
        // A return that has not been told yet is no return: its tell goes with it.
        ++generation_;
        draining_ = false;
      }
    }
    // Requests that were on their way together meet the same trouble: only an answer to one
    // sent after the back-off last grew (the probe) grows it again.
    if (first || !sentAt || *sentAt > state.grewAt) {
      ++state.troubledAnswers;
      state.grewAt = now;
    }
    double wait = figures_.server.delay(state.troubledAnswers, randomLocked());
    // The server says when to ask again: never sooner, up to the longest wait.
    if (retryAfterSeconds) {
      wait = std::max(wait, std::min(*retryAfterSeconds, figures_.server.longestSeconds));
    }
    // A later answer of the same spell (another path's request that was on its way) never
    // brings the next try nearer; the probe's answer sets it from now. While a probe is in
    // flight, its answer decides.
    state.notBefore = first || !state.probing ? std::max(first ? Duration{} : state.notBefore,
                                                         now + toDuration(wait))
                                              : state.notBefore;
    if (!state.probing && !first && sentAt && *sentAt >= state.probeSentAt) {
      state.notBefore = now + toDuration(wait);
    }
    // What waits is told when the probe may go, whether or not a path asks before then.
    armLocked(state.notBefore, now);
    if (first) {
      print(PrintCategory::WebService | PrintCategory::PublicRelease,
            std::string(answer == ServerAnswer::noAnswer ? "No answer from the server"
                                                         : "The server is in trouble") +
                (endpoint.empty() ? std::string() : " at " + std::string(endpoint)) +
                "; what goes to it waits, and it is asked again in " +
                std::to_string(wholeSeconds(wait)) + " s.");
    }
  }
}

ServerAnswer RetryPolicy::readSilence(Duration sentAt, double spent, std::string_view endpoint) {
  {
    const auto now = tessaryn::platform::Clock::current().uptime();
    std::lock_guard lock(mutex_);
    auto& state = endpointLocked(endpoint);
    // The server answered another request since this one went: it is working, and this
    // request's silence is its own.
    if (answeredOnce_ && lastAnswerAt_ > sentAt) {
      answerCameLocked(state, sentAt, now, false);
      return ServerAnswer::requestDropped;
    }
    // Closed at once after the endpoint's last outcome was an answer: this one request may be
    // the matter. The next request left without an answer, with none between, is the
    // endpoint's trouble, whichever it carried, and so is a request that hung while nothing
    // was answered since it left.
    const bool hung = toSeconds(now - sentAt) >= figures_.hangSeconds;
    if (!hung && answeredOnce_ && !state.troubled && state.unanswered == 0) {
      ++state.unanswered;
      answerCameLocked(state, sentAt, now, false);
      return ServerAnswer::requestDropped;
    }
  }
  record(ServerAnswer::noAnswer, spent, sentAt, false, std::nullopt, endpoint);
  return ServerAnswer::noAnswer;
}

bool RetryPolicy::serverInTrouble(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  if (endpoint.empty()) return anyTroubledLocked();
  const auto* state = findLocked(endpoint);
  return state && state->troubled;
}

bool RetryPolicy::loginRefused() const {
  std::lock_guard lock(mutex_);
  return loginRefused_;
}

bool RetryPolicy::caseIsNotEnrolled() const {
  std::lock_guard lock(mutex_);
  return notEnrolled_;
}

std::optional<RetryPolicy::Duration> RetryPolicy::nextTurnLocked(Needs needs,
                                                                 const Endpoint* state) const {
  if (needs == Needs::login && notEnrolled_) return Duration::max();
  const bool troubled = state && state->troubled;
  if (!troubled && !loginRefused_) return std::nullopt;
  std::optional<Duration> at;
  if (troubled) at = state->notBefore;
  if (loginRefused_) {
    // The enrolment run asks whether the case is still enrolled, and its login is the probe.
    // A renewal that went first would meet the same refusal, whose longer wait would hold the
    // run back again.
    const auto lead = needs == Needs::login && enrolmentWaits_
                          ? toDuration(figures_.enrolmentLeadSeconds)
                          : Duration{};
    at = std::max(at.value_or(Duration{}), loginNotBefore_ + lead);
  }
  return at;
}

std::optional<RetryPolicy::Duration> RetryPolicy::nextWaitedTurnLocked(Needs needs,
                                                                       const Endpoint* state,
                                                                       Duration now) {
  if (const auto held = nextTurnLocked(needs, state)) return held;
  refillPaceLocked(now);
  if (!draining_) return std::nullopt;
  if (now < paceRefilledAt_) return paceRefilledAt_;
  if (paceTokens_ >= 1) return now;
  return now + toDuration((1 - paceTokens_) / paceRate_);
}

bool RetryPolicy::holdsWorkLocked() const {
  return anyTroubledLocked() || loginRefused_ || draining_ || hangTell_;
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
          hangTell_ = false;
          for (const auto& [token, listener] : dueListeners_) toTell.push_back(listener);
        }
        for (const auto& listener : toTell) listener();
      });
}

std::optional<RetryPolicy::Turn> RetryPolicy::takeTurn(Work work, Needs needs,
                                                       std::string_view endpoint, bool bulk) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (work == Work::firstTry) noteDemandLocked(now, 1);
  if (endpoint.empty() && needs == Needs::enrolment) {
    // The enrolment run: one turn for the endpoints it goes to, held while any of them holds it
    // (another endpoint's trouble is not its own), and the probe of the first of them in trouble.
    const auto held = runTurnLocked();
    if (held.at && (*held.at == Duration::max() || now < *held.at)) {
      enrolmentWaits_ = loginRefused_;
      if (*held.at != Duration::max()) armLocked(*held.at, now);
      return std::nullopt;
    }
    enrolmentWaits_ = false;
    if (!held.at) return Turn{};
    return probeTurnLocked(needs, endpointLocked(held.first.value_or(std::string())), now);
  }
  auto& named = endpointLocked(endpoint);
  if (const auto hanging = bulk ? hangingLocked(now) : std::nullopt) {
    // A request hangs while the server answers nothing: no upload goes to it until that
    // request's answer (or its silence) is in, which tells the paths that wait.
    heldByHang_ = true;
    armLocked(*hanging + toDuration(figures_.probeTimeoutSeconds), now);
    return std::nullopt;
  }
  // A stale token is renewed at the grant endpoint: while that is in trouble, what needs the
  // login waits for it, and goes as its probe (the renewal's grant).
  auto* gate = grantGateLocked(needs);
  auto& state = gate && (!named.troubled || gate->notBefore > named.notBefore) ? *gate : named;
  const auto held = nextTurnLocked(needs, &state);
  if (held && *held == Duration::max()) return std::nullopt;
  if (!held) {
    if (work == Work::firstTry) return Turn{};
    const auto next = nextWaitedTurnLocked(needs, &state, now);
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
  return probeTurnLocked(needs, state, now);
}

RetryPolicy::RunHold RetryPolicy::runTurnLocked() const {
  RunHold hold;
  for (auto& name : enrolmentRunEndpoints()) {
    const auto* state = findLocked(name);
    const auto at = nextTurnLocked(Needs::enrolment, state);
    if (at && (!hold.at || *at > *hold.at)) hold.at = at;
    if (!hold.first && state && state->troubled) hold.first = std::move(name);
  }
  return hold;
}

RetryPolicy::Turn RetryPolicy::probeTurnLocked(Needs needs, Endpoint& state, Duration now) {
  Turn turn{0, true, false};
  if (tokens_ >= kRetryCost) {
    tokens_ -= kRetryCost;
    turn.spent = kRetryCost;
  }
  // This request is the probe: the other paths wait for its answer, or its time-out, and the
  // next back-off runs from then (the answer may set another); with the budget spent,
  // probeSeconds.
  const double wait = turn.spent > 0 || !state.troubled
                          ? figures_.server.delay(state.troubledAnswers + 1, randomLocked())
                          : figures_.probeSeconds;
  if (state.troubled) {
    state.probing = true;
    state.probeSentAt = now;
    state.probeWait = wait;
    state.notBefore = now + toDuration(figures_.probeTimeoutSeconds);
  }
  // A probe of the login meets the renewal, whose refusal sets the next wait.
  if (loginRefused_) loginNotBefore_ = now + toDuration(figures_.server.longestSeconds);
  // Should the probe's answer never come, or never be recorded, the next turn is still told.
  if (const auto next = nextTurnLocked(needs, &state)) armLocked(*next, now);
  return turn;
}

void RetryPolicy::tellWhenRetryDue(Work work, Needs needs, std::string_view endpoint) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto nextFor = [&](const Endpoint* state) {
    return work == Work::waited ? nextWaitedTurnLocked(needs, state, now)
                                : nextTurnLocked(needs, state);
  };
  std::optional<Duration> next;
  if (endpoint.empty() && needs == Needs::enrolment) {
    next = runTurnLocked().at;
    enrolmentWaits_ = loginRefused_ && next;
  } else if (endpoint.empty()) {
    // No endpoint named: the soonest of any that holds work back.
    next = nextFor(nullptr);
    for (const auto& [name, state] : endpoints_) {
      if (!state.troubled) continue;
      const auto at = nextFor(&state);
      if (at && (!next || *at < *next)) next = at;
    }
  } else {
    next = nextFor(findLocked(endpoint));
  }
  if (next) armLocked(*next, now);
}

bool RetryPolicy::mayRenew(Duration sentAt, std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  const auto* state = findLocked(endpoint);
  return !state || !state->troubled || sentAt > state->began;
}

bool RetryPolicy::spend(double cost) {
  std::lock_guard lock(mutex_);
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

double RetryPolicy::secondsUntilRetry(Needs needs, std::string_view endpoint) const {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto secondsTo = [now](std::optional<Duration> next) {
    if (!next || now >= *next) return 0.0;
    if (*next == Duration::max()) return std::numeric_limits<double>::infinity();
    return toSeconds(*next - now);
  };
  if (endpoint.empty() && needs == Needs::enrolment) return secondsTo(runTurnLocked().at);
  auto next = nextTurnLocked(needs, findLocked(endpoint));
  if (const auto* gate = const_cast<RetryPolicy*>(this)->grantGateLocked(needs)) {
    if (const auto at = nextTurnLocked(needs, gate); at && (!next || *at > *next)) next = at;
  }
  if (endpoint.empty() && (!next || *next < now)) {
    // No endpoint named: the soonest any endpoint in trouble may be asked again.
    std::optional<Duration> soonest;
    for (const auto& [name, state] : endpoints_) {
      if (state.troubled && (!soonest || state.notBefore < *soonest)) soonest = state.notBefore;
    }
    if (soonest && (!next || *soonest > *next)) next = soonest;
  }
  return secondsTo(next);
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
    enrolmentWaits_ = false;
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
  if (!anyTroubledLocked()) {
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

std::size_t RetryPolicy::troubledAnswers(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  if (!endpoint.empty()) {
    const auto* state = findLocked(endpoint);
    return state ? state->troubledAnswers : 0;
  }
  std::size_t most = 0;
  for (const auto& [name, state] : endpoints_) most = std::max(most, state.troubledAnswers);
  return most;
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
  endpoints_.clear();
  inFlight_.clear();
  grantStale_ = false;
  heldByHang_ = false;
  lastAnswerSeq_ = 0;
  hangTell_ = false;
  loginRefused_ = false;
  notEnrolled_ = false;
  lastSpellSeconds_ = 0;
  answeredOnce_ = false;
  lastAnswerAt_ = {};
  loginRefusedAt_ = {};
  loginNotBefore_ = {};
  enrolmentWaits_ = false;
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
