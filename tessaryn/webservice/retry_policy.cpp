// The one reading of a server's answer and the retry policy every path shares.
#include "tessaryn/webservice/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {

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

void RetryPolicy::resumeLocked(std::vector<std::function<void()>>& toTell) {
  ++resumes_;
  for (const auto& [token, listener] : resumeListeners_) toTell.push_back(listener);
}

void RetryPolicy::tell(std::vector<std::function<void()>> listeners) {
  if (listeners.empty()) return;
  tessaryn::platform::DispatchQueue::main().async([listeners = std::move(listeners)] {
    for (const auto& listener : listeners) listener();
  });
}

void RetryPolicy::record(ServerAnswer answer, double spent, std::optional<Duration> sentAt,
                         bool withGrant) {
  std::vector<std::function<void()>> toTell;
  const auto now = tessaryn::platform::Clock::current().uptime();
  {
    std::lock_guard lock(mutex_);
    if (answer == ServerAnswer::noAnswer) {
      ++unanswered_;
    } else {
      answeredOnce_ = true;
      unanswered_ = 0;
    }
    if (serverWorks(answer)) {
      tokens_ =
          std::min(figures_.capacity, tokens_ + (spent > 0 ? spent : figures_.firstTryRefund));
      troubledAnswers_ = 0;
      const bool wasTroubled = std::exchange(troubled_, false);
      if (wasTroubled) {
        print(PrintCategory::WebService | PrintCategory::PublicRelease,
              "The server answers again; what waited for it goes now.");
      }
      // The server takes the case's access token: whatever refused its login before, uploads
      // may go.
      const bool loginBack = withGrant && std::exchange(loginRefused_, false);
      if (wasTroubled || loginBack) resumeLocked(toTell);
    } else if (answer == ServerAnswer::serverTrouble || answer == ServerAnswer::noAnswer) {
      const bool first = !std::exchange(troubled_, true);
      if (first) troubleBegan_ = now;
      // Requests that were on their way together meet the same trouble: only an answer to one
      // sent after the back-off last grew (the probe) grows it again.
      if (first || !sentAt || *sentAt > grewAt_) {
        ++troubledAnswers_;
        grewAt_ = now;
      }
      const double wait = figures_.server.delay(troubledAnswers_, randomLocked());
      // A later answer of the same spell (another path's request that was on its way) never
      // brings the next try nearer.
      notBefore_ =
          std::max(first ? Duration{} : notBefore_, now + tessaryn::platform::toDuration(wait));
      if (first) {
        print(PrintCategory::WebService | PrintCategory::PublicRelease,
              std::string(answer == ServerAnswer::noAnswer ? "No answer from the server"
                                                           : "The server is in trouble") +
                  "; what goes to it waits, and it is asked again in " +
                  std::to_string(static_cast<int>(std::ceil(wait))) + " s.");
      }
    }
  }
  tell(std::move(toTell));
}

ServerAnswer RetryPolicy::recordUnansweredRow(double spent, std::optional<Duration> sentAt) {
  {
    std::lock_guard lock(mutex_);
    if (answeredOnce_ && !troubled_ && unanswered_ == 0) {
      // The next request left without an answer is the server's, whichever row it carried.
      ++unanswered_;
      return ServerAnswer::rowRefused;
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

std::optional<RetryPolicy::Duration> RetryPolicy::nextTurnLocked() const {
  if (!troubled_ && !loginRefused_) return std::nullopt;
  Duration at{};
  if (troubled_) at = notBefore_;
  if (loginRefused_) at = std::max(at, loginNotBefore_);
  return at;
}

void RetryPolicy::armLocked(Duration at, Duration now) {
  if (dueListeners_.empty() || (armedAt_ && *armedAt_ <= at)) return;
  armedAt_ = at;
  const auto generation = ++armed_;
  tessaryn::platform::DispatchQueue::main().asyncAfter(
      tessaryn::platform::toSeconds(at > now ? at - now : Duration{}),
      [this, alive = std::weak_ptr<void>(alive_), generation] {
        if (!alive.lock()) return;
        std::vector<std::function<void()>> toTell;
        {
          std::lock_guard lock(mutex_);
          if (generation != armed_) return;
          armedAt_.reset();
          // The server came back meanwhile: its return told every path already.
          if (!nextTurnLocked()) return;
          for (const auto& [token, listener] : dueListeners_) toTell.push_back(listener);
        }
        for (const auto& listener : toTell) listener();
      });
}

std::optional<RetryPolicy::Turn> RetryPolicy::takeTurn(double cost) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto next = nextTurnLocked();
  if (!next) return Turn{};
  if (now < *next) {
    armLocked(*next, now);
    return std::nullopt;
  }
  Turn turn{0, true};
  if (tokens_ >= cost) {
    tokens_ -= cost;
    turn.spent = cost;
  }
  // This request is the probe: the other paths wait for its answer, and at most the next
  // back-off (the answer sets the next one); with the budget spent, probeSeconds.
  const double wait = turn.spent > 0 || !troubled_
                          ? figures_.server.delay(troubledAnswers_ + 1, randomLocked())
                          : figures_.probeSeconds;
  if (troubled_) notBefore_ = now + tessaryn::platform::toDuration(wait);
  // A probe of the login meets the renewal, whose refusal sets the next wait.
  if (loginRefused_) {
    loginNotBefore_ = now + tessaryn::platform::toDuration(figures_.server.longestSeconds);
  }
  return turn;
}

void RetryPolicy::tellWhenRetryDue() {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (const auto next = nextTurnLocked()) armLocked(*next, now);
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

double RetryPolicy::secondsUntilRetry() const {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const auto next = nextTurnLocked();
  if (!next || now >= *next) return 0;
  return tessaryn::platform::toSeconds(*next - now);
}

double RetryPolicy::rowDelay(std::size_t refusals) {
  std::lock_guard lock(mutex_);
  // Without jitter: the row is this phone's own, no crowd's, and it never goes sooner.
  return figures_.row.delay(refusals, 1.0);
}

void RetryPolicy::loginWasRefused(double seconds) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  loginRefused_ = true;
  loginNotBefore_ = now + tessaryn::platform::toDuration(seconds);
}

void RetryPolicy::loginWasTaken() {
  std::vector<std::function<void()>> toTell;
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(loginRefused_, false)) return;
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          "The server takes the case's login again; what waited for it goes now.");
    resumeLocked(toTell);
  }
  tell(std::move(toTell));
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

void RetryPolicy::resetForTesting(Figures figures, std::function<double()> random) {
  std::lock_guard lock(mutex_);
  figures_ = figures;
  random_ = std::move(random);
  tokens_ = figures.capacity;
  troubled_ = false;
  loginRefused_ = false;
  troubledAnswers_ = 0;
  notBefore_ = {};
  grewAt_ = {};
  troubleBegan_ = {};
  answeredOnce_ = false;
  unanswered_ = 0;
  loginNotBefore_ = {};
  armedAt_.reset();
  ++armed_;
}

}  // namespace tessaryn
