// What the server gave a case in this launch and still holds: its enrolment and login, the
// MQTT client identity and the settings. A link that drops and opens again to the same case
// goes on with them instead of asking the server for each again; only what changed since
// (the push token, the device report) is sent. Kept for one case at a time, the one whose
// credentials are stored, and only in memory: a new launch, another case, a logout, a failed
// step or a login the server refuses (loginWithdrawn()) asks again.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/core/case_identity.h"

namespace tessaryn {

// Thread safety: any thread.
class HeldServerGrants {
 public:
  static HeldServerGrants& shared();

  // The case whose row is current now, with the session's accessory; none without a row.
  static std::optional<CaseIdentity> currentCase();

  // The enrolment run for `identity` ended enrolled and logged in; the push token and the
  // device report it sent are read now.
  void enrolled(const CaseIdentity& identity);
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

  // Sends what changed for `identity` since its enrolment: the push token when it is another,
  // the device report when it differs in more than the battery levels. Each is then held.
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
  HeldServerGrants() = default;
  void forgetLocked();

  mutable std::mutex mutex_;
  std::optional<CaseIdentity> enrolled_;
  std::optional<std::string> pushTokenSent_;
  std::optional<std::string> reportSent_;
  std::optional<CaseIdentity> certificate_;
  std::optional<CaseIdentity> settings_;
  tessaryn::platform::Clock::Duration settingsFetchedAt_{};
};

}  // namespace tessaryn
