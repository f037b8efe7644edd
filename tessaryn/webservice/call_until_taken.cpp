#include "tessaryn/webservice/call_until_taken.h"

#include <memory>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/call_end_reading.h"
#include "tessaryn/webservice/held_server_grants.h"
#include "tessaryn/webservice/retry_policy.h"

namespace tessaryn {

WebServiceCompletion callEndCompletion(RequestModel& model, CallEnded ended) {
  if (!ended) return {};
  // How the answer that ended the call was read: a renewal's answers come before it.
  auto read = std::make_shared<std::optional<ServerAnswer>>();
  model.read = [read, before = std::move(model.read)](ServerAnswer answer) {
    *read = answer;
    if (before) before(answer);
  };
  return [read, ended = std::move(ended)](std::optional<nlohmann::json>,
                                          std::optional<tessaryn::platform::NSError> error) {
    if (!error) return ended(CallEnd::taken);
    if (isHeldBack(*error)) return ended(CallEnd::waits);
    if (!*read) {
      // It never reached the server: for want of a network it waits; a failure of its own (no
      // access token, a body that cannot be encoded) would fail again the same way.
      const bool offline = error->domain == kWebServiceErrorDomain &&
                           error->code == errorCode(WSErrorCode::internetFailure);
      return ended(offline ? CallEnd::waits : CallEnd::refused);
    }
    // The server's trouble, whether the call itself or the grant renewed for it met it.
    const bool trouble = error->domain == kWebServiceErrorDomain &&
                         readAnswer(error->code) == ServerAnswer::serverTrouble;
    const bool refusal =
        **read == ServerAnswer::rowRefused || **read == ServerAnswer::grantRefused;
    ended(refusal && !trouble ? CallEnd::refused : CallEnd::waits);
  };
}

CallUntilTaken::CallUntilTaken(std::string what, Key key, Send send)
    : what_(std::move(what)), key_(std::move(key)), send_(std::move(send)) {
  auto& policy = RetryPolicy::shared();
  onResume_ = policy.onResume([this] { turnMayGo(); });
  onRetryDue_ = policy.onRetryDue([this] { turnMayGo(); });
}

CallUntilTaken::~CallUntilTaken() {
  RetryPolicy::shared().removeListener(onResume_);
  RetryPolicy::shared().removeListener(onRetryDue_);
}

void CallUntilTaken::send(const CaseIdentity& identity, bool turnTaken) {
  auto key = key_();
  if (!key) return;
  sendNow(Sent{identity, std::move(*key)}, turnTaken, /*force=*/true);
}

void CallUntilTaken::sendUnlessTaken(const CaseIdentity& identity) {
  auto key = key_();
  if (!key) return;
  sendNow(Sent{identity, std::move(*key)}, /*turnTaken=*/false, /*force=*/false);
}

void CallUntilTaken::sendNow(Sent sent, bool turnTaken, bool force) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!force && taken_ == sent) return;
    // The one on its way carries the same value: its answer decides.
    if (onItsWay_ == sent) return;
    onItsWay_ = sent;
    waits_.reset();
    generation = generation_;
  }
  send_(turnTaken, [this, sent, generation](CallEnd end) { ended(sent, generation, end); });
}

void CallUntilTaken::ended(const Sent& sent, std::uint64_t generation, CallEnd end) {
  bool waitsNow = false;
  {
    std::lock_guard lock(mutex_);
    // Forgotten since it went (a logout, another enrolment): what it ended with is not kept.
    if (generation != generation_) return;
    if (onItsWay_ == sent) onItsWay_.reset();
    switch (end) {
      case CallEnd::taken:
        taken_ = sent;
        waits_.reset();
        toldWaiting_ = false;
        break;
      case CallEnd::refused:
        break;
      case CallEnd::waits:
        // A later value on its way says more than this one would.
        if (!onItsWay_) {
          waits_ = sent.identity;
          waitsNow = true;
        }
        break;
    }
  }
  if (end == CallEnd::refused) {
    print(PrintCategory::WebService,
          what_ + " was refused by the server; it goes again when it is next asked for.");
  }
  if (!waitsNow) return;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    tell = !std::exchange(toldWaiting_, true);
  }
  // Said once until it is taken: each turn that meets the same trouble says nothing new.
  if (tell) {
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          what_ + " did not reach the server; it goes again when the server may be asked.");
  }
  // A turn that may go is told, whether or not another path asks before then.
  RetryPolicy::shared().tellWhenRetryDue(RetryPolicy::Work::firstTry);
}

void CallUntilTaken::turnMayGo() {
  std::optional<CaseIdentity> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = waits_;
  }
  if (!waiting) return;
  if (HeldServerGrants::currentCase() != waiting) {
    // Another case, or none: the call goes with that case's own enrolment.
    std::lock_guard lock(mutex_);
    if (waits_ == waiting) waits_.reset();
    return;
  }
  auto key = key_();
  if (!key) return;
  sendNow(Sent{*waiting, std::move(*key)}, /*turnTaken=*/false, /*force=*/false);
}

void CallUntilTaken::forget() {
  std::lock_guard lock(mutex_);
  ++generation_;
  taken_.reset();
  onItsWay_.reset();
  waits_.reset();
  toldWaiting_ = false;
}

}  // namespace tessaryn
