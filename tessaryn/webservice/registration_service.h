// The enrolment service. This build has its password grant, which the request path uses to
// renew the credentials of requests without a bearer token, and the decryption of the
// credentials an enrolled case receives; the enrolment flow itself joins it later.
#pragma once

#include <optional>
#include <string>

#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/data_decryption.h"

namespace tessaryn {

// Thread safety: any thread. Concurrent password grants share one request in flight.
class RegistrationService {
 public:
  // The instance the request path renews with, made on first use and kept.
  static RegistrationService& shared();

  // The OAuth password grant: POST to the token endpoint with the client credentials, the
  // case's serial number and secret key in the query; the reply's tokens are stored.
  // Completes once: no error on success; 420 when the URL cannot be built (no connected case,
  // no token row, or a missing credential); a failed request's error wrapped in domain
  // "tessaryn", code 418; the decoding error; 420 when the tokens could not be stored.
  void authenticateUser(RenewalCompletion completion);

  // The password-grant URL, values percent-encoded; no value when it cannot be built.
  std::optional<std::string> authenticateUserRequestParam() const;

  // The three credentials of an enrolled reply decrypted with the stored key and vector; no
  // value when the keychain lacks either, a credential is absent or any decryption fails.
  static std::optional<RegistrationDetails> decryptRegistrationDetails(
      const RegistrationDetails& details);

 private:
  RegistrationService() = default;
};

}  // namespace tessaryn
