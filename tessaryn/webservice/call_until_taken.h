// A call the server needs once for a case (the push token, the device report): it counts as
// sent only once the server took it. Until then it goes again when the retry policy lets a turn
// go, so that one troubled answer at launch never leaves the server without it for the rest of
// the launch; a refusal waits for the next time the call is asked for (a new connection, a
// changed value).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tessaryn/core/case_identity.h"

namespace tessaryn {

// How a call ended, for a caller that sends it until the server takes it: taken (2xx); refused
// (the server refused what it carried, or the case's grant: the login's own path asks again; or
// a failure of its own before it went, which would recur); or waits (trouble, no answer, held
// back by the retry policy, no network).
enum class CallEnd { taken, refused, waits };
using CallEnded = std::function<void(CallEnd)>;

// Thread safety: any thread. The retry policy's tells run on the main queue; `send` and `key`
// are called outside the lock.
class CallUntilTaken {
 public:
  // What the call would carry now, as a text that tells two values apart; none: nothing to send.
  using Key = std::function<std::optional<std::string>()>;
  // Sends the call (with the turn a caller took, or asking for one) and tells `ended` once.
  using Send = std::function<void(bool turnTaken, CallEnded ended)>;

  // `what` names the call in the log ("The push token").
  CallUntilTaken(std::string what, Key key, Send send);
  ~CallUntilTaken();
  CallUntilTaken(const CallUntilTaken&) = delete;
  CallUntilTaken& operator=(const CallUntilTaken&) = delete;

  // Sends it now for `identity`, taken before or not (the enrolment run tells the server again,
  // with its turn), unless the same value is on its way for that case already.
  void send(const CaseIdentity& identity, bool turnTaken);
  // Sends it for `identity` unless the server took the same value for that case, or it is on
  // its way.
  void sendUnlessTaken(const CaseIdentity& identity);
  // Forgets what was taken; a call on its way or waiting for a turn is no longer followed.
  void forget();

 private:
  struct Sent {
    CaseIdentity identity;
    std::string key;
    bool operator==(const Sent&) const = default;
  };
  void sendNow(Sent sent, bool turnTaken, bool force);
  void ended(const Sent& sent, std::uint64_t generation, CallEnd end);
  // The retry policy may let a turn go: a call that waits goes again for its case, if that
  // case is still the current one.
  void turnMayGo();

  const std::string what_;
  const Key key_;
  const Send send_;
  mutable std::mutex mutex_;
  std::optional<Sent> taken_;
  std::optional<Sent> onItsWay_;
  std::optional<CaseIdentity> waits_;
  // The log said that it waits, and it was not taken since.
  bool toldWaiting_ = false;
  std::uint64_t generation_ = 0;
  // The retry policy's listeners (its return, a turn that may go).
  std::uint64_t onResume_ = 0;
  std::uint64_t onRetryDue_ = 0;
};

}  // namespace tessaryn
