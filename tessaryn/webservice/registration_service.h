// The enrolment service: the enrolment flow run by the registration step (a fresh key
// exchange, the enrolment check, then either the registration code handed to the enrolment
// screen or the case's credentials stored and the password grant), the password grant that
// the request path also renews with, and the unenrolment a push asks for.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/data_decryption.h"
#include "tessaryn/webservice/rsa_key_exchange_service.h"

namespace tessaryn {

// The text of noPushTokenError().
inline constexpr std::string_view kNoPushTokenText =
    "No push token has been given (TessarynManager::setAPNSToken), so the case is not enrolled: "
    "the server keys the enrolment to it";
// What the enrolment answers before the host has given a push token: nothing was sent (the
// code of `unknown`, 420, in the framework's domain), the text says why.
tessaryn::platform::NSError noPushTokenError();

// Thread safety: any thread. Concurrent password grants share one request in flight, and so
// do concurrent enrolment runs: a run started while another is in flight gets that run's
// outcome instead of a key exchange of its own, so the keychain pair always belongs to the
// run whose replies it decrypts. Completions run on the main queue, or at once on the calling
// thread for the failures found before anything is sent.
class RegistrationService : public RegistrationFlow {
 public:
  RegistrationService() = default;

  // The instance the request path renews with, made on first use and kept.
  static RegistrationService& shared();

  // Completes once with (registered, error): (true, none) enrolled and logged in (by its own
  // password grant; or, when the server refused the case's login and a request's renewal has had
  // it taken since, with the same credentials, by that login, and no grant is asked for); (true,
  // error) enrolled but the login failed; (false, none) a registration code went to
  // PresentRegistrationView; (false, error) the flow did not complete (no server URL:
  // noServerUrlError(), before anything else is asked for; no push token: noPushTokenError(); no
  // current case row, at the start or when a request is built: noCurrentCaseError(), nothing
  // sent; the key exchange's error; the enrolment check's error).
  void startRegistrationFlow(RegistrationCompletion completion) override;

  // GET rest/register/unenrollDevice/<serial> with the bearer token; on success posts
  // RegistrationStatusChanged. Completes once with the request's error or none; 400 at once
  // without a connected case.
  void unEnrollDevice(ErrorCompletion completion) override;

  // The OAuth password grant: POST to the token endpoint with the client credentials, the
  // case's serial number and secret key in the query; the reply's tokens are stored.
  // Completes once: no error on success; 420 when the URL cannot be built (no connected case,
  // no token row, or a missing credential); a failed request's error wrapped in domain
  // "tessaryn", code 418; the decoding error; 420 when the tokens could not be stored.
  void authenticateUser(RenewalCompletion completion);
  // The same grant as the request path's renewal, after a request without bearer token was
  // refused. Should the server refuse it too, what it gave the case holds no more: the held
  // enrolment is forgotten and the enrolment asked for again (HeldServerGrants::loginWithdrawn).
  // Either grant the server refuses makes renewals wait (RenewalBackoff).
  void renewLogin(RenewalCompletion completion);

  // The password-grant URL, values percent-encoded; no value when it cannot be built.
  std::optional<std::string> authenticateUserRequestParam() const;

  // The enrolment check's body: {"baseCase": {"serialNumber"}, "hostDevice": {eight texts}};
  // no value without a current case row or with an empty serial number.
  std::optional<nlohmann::json> checkIfRegisteredRequestParam() const;

  // The three credentials of an enrolled reply decrypted with the stored key and vector; no
  // value when the keychain lacks either, a credential is absent or any decryption fails.
  static std::optional<RegistrationDetails> decryptRegistrationDetails(
      const RegistrationDetails& details);

  RSAKeyExchangeService& rsaKeyExchangeService();

 private:
  // One run of the flow, the only one in flight.
  void runRegistrationFlow(RegistrationCompletion completion);
  // The password grant; `renewal`: asked for by the request path rather than the enrolment.
  void passwordGrant(RenewalCompletion completion, bool renewal);
  void setupSSLConnection(RenewalCompletion completion);
  void isVevezIrodRegistered(RegistrationCompletion completion);

  std::shared_ptr<RSAKeyExchangeService> rsaKeyExchangeService_ =
      std::make_shared<RSAKeyExchangeService>();
};

// Restarts the post-connect steps from the registration step when an enrolment push confirms
// the enrolment of this phone's case (the verdict the push's notification carries); the run
// that follows goes without waiting for what is left of a refused login's wait, which was the
// old enrolment's (the server's trouble still holds it). This is the one place that restarts on
// the push, whether or not the enrolment screen is shown; the screen only shows the verdict. Installed once, by the first registration code handed out; later
// calls change nothing. Thread safety: any thread.
void watchForEnrolmentConfirmation();

}  // namespace tessaryn
