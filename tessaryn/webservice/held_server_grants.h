// What the server gave a case in this launch and still holds: its enrolment and login, the
// MQTT client identity and the settings; and what the server took from it (the push token, the
// device report), counted only once the server answered it. A link that drops and opens again
// to the same case goes on with them instead of asking the server for each again; only what
// changed since, or what the server has not taken yet, is sent. Kept for one case at a time,
// the one whose credentials are stored, and only in memory: a new launch, another case, a
// logout, a failed step or a login the server refuses (loginWithdrawn()) asks again.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/core/case_identity.h"
#include "tessaryn/webservice/call_until_taken.h"

namespace tessaryn {

// Thread safety: any thread.
class HeldServerGrants {
 public:
  static HeldServerGrants& shared();

  // The case whose row is current now, with the session's accessory; none without a row.
  static std::optional<CaseIdentity> currentCase();

  // The enrolment run for `identity` ended enrolled and logged in.
  void enrolled(const CaseIdentity& identity);
  // The enrolment run sends the push token and the device report of the current case, with its
  // turn, whatever the server took before: each goes again, until the server takes it, when
  // the retry policy lets a turn go.
  void sendTokenAndReport();
  // The MQTT identity for `identity` is stored.
  void certificateStored(const CaseIdentity& identity);
  // The settings for `identity` were fetched and stored now.
  void settingsFetched(const CaseIdentity& identity);

  // Whether the server's answer for `identity` is still held: recorded for that case and
  // still in the store (the token row, the keychain's identity, the settings document and,
  // for the settings, their check period not yet over since the fetch).
  bool holdsEnrolment(const CaseIdentity& identity) const;
  bool holdsCertificate(const CaseIdentity& identity) const;
  bool holdsSettings(const CaseIdentity& identity) const;

  // Sends what the server has not taken for `identity` since its enrolment: the push token
  // when it is another, or was not taken; the device report when it differs in more than the
  // battery levels, or was not taken.
  void sendChangesSinceEnrolment(const CaseIdentity& identity);

  // The server refused the case's login when a request renewed its tokens: what it gave the
  // case holds no more (it forgot the enrolment, or withdrew it). When an enrolment is held,
  // everything held is forgotten and the post-connect steps run again from the enrolment on
  // the link open now, so that the case is enrolled (its code shown, should the server ask for
  // one) and logged in anew, and its stored rows then go; a reopened link asks the server too.
  // Nothing more while none is held: the enrolment has been asked for already.
  void loginWithdrawn();

  // Forgets what was held (a logout, an unenrolment, a failed step).
  void forgetEnrolment();
  void forgetCertificate();
  void forgetSettings();
  void forget();

 private:
  HeldServerGrants();
  void forgetLocked();

  mutable std::mutex mutex_;
  std::optional<CaseIdentity> enrolled_;
  CallUntilTaken pushToken_;
  CallUntilTaken report_;
  std::optional<CaseIdentity> certificate_;
  std::optional<CaseIdentity> settings_;
  tessaryn::platform::Clock::Duration settingsFetchedAt_{};
};

}  // namespace tessaryn
