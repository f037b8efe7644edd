#include "tessaryn/webservice/registration_service.h"

#include "tessaryn/database/connected_case.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/refresh_token_service.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

SharedRenewal& passwordGrantInFlight() {
  static auto* instance = new SharedRenewal();
  return *instance;
}

// The enrolment check and the password grant wrap a failed request's error this way.
tessaryn::platform::NSError wrappedRequestError(const std::optional<tessaryn::platform::NSError>& error) {
  if (!error) return makeNSError(WSErrorCode::badResponse);
  return tessaryn::platform::NSError{"tessaryn", errorCode(WSErrorCode::badResponse),
                           error->localizedDescription};
}

}  // namespace

RegistrationService& RegistrationService::shared() {
  static auto* instance = new RegistrationService();
  return *instance;
}

std::optional<std::string> RegistrationService::authenticateUserRequestParam() const {
  const auto serial = connectedSerialNumber();
  if (!serial) return std::nullopt;
  const auto store = authTokenStore();
  const auto row = store ? store->authToken() : std::nullopt;
  if (!row || !row->clientId || !row->clientSecret || !row->secretKey) return std::nullopt;
  const auto base = baseUrl("The password grant");
  if (!base) return std::nullopt;
  std::string text = *base + std::string(rawValue(WebServiceURL::loginServiceURL)) +
                     std::string(rawValue(URLKeys::grantTypePassword)) +
                     std::string(rawValue(URLKeys::clientId)) + percentEncode(*row->clientId) +
                     std::string(rawValue(URLKeys::clientSecrete)) +
                     percentEncode(*row->clientSecret) +
                     std::string(rawValue(URLKeys::serialNo)) + percentEncode(*serial) +
                     std::string(rawValue(URLKeys::secreteKey)) + percentEncode(*row->secretKey);
  if (!ParsedUrl::parse(text)) return std::nullopt;
  return text;
}

void RegistrationService::authenticateUser(RenewalCompletion completion) {
  passwordGrantInFlight().join(std::move(completion), [this](SharedRenewal::Done finish) {
    auto url = authenticateUserRequestParam();
    if (!url) {
      finish(makeNSError(WSErrorCode::unknown));
      return;
    }
    // A refused password grant is answered by sending the grant once more, not by another
    // renewal that would wait for itself.
    BaseService::sendRequest(
        BaseService::Credentials::none,
        RequestModel{std::move(*url), std::nullopt, std::nullopt, HTTPMethod::post},
        [finish](std::optional<nlohmann::json> value, std::optional<tessaryn::platform::NSError> error) {
          if (!value || !value->is_object()) {
            finish(wrappedRequestError(error));
            return;
          }
          finish(storeTokenReply(value));
        },
        BaseService::Renewal::resendOnly);
  });
}

std::optional<RegistrationDetails> RegistrationService::decryptRegistrationDetails(
    const RegistrationDetails& details) {
  auto key = KeychainWrapper::getValue(KeychainWrapper::Keys::secretKey);
  auto iv = KeychainWrapper::getValue(KeychainWrapper::Keys::initVector);
  std::optional<RegistrationDetails> result;
  if (key && iv && details.clientId && details.clientSecret && details.secretKey) {
    auto clientId = DataDecryption::aesDecrypt(*key, *iv, *details.clientId);
    auto clientSecret =
        clientId ? DataDecryption::aesDecrypt(*key, *iv, *details.clientSecret) : std::nullopt;
    auto secretKey =
        clientSecret ? DataDecryption::aesDecrypt(*key, *iv, *details.secretKey) : std::nullopt;
    if (clientId && clientSecret && secretKey) {
      registerSecretText(*clientSecret);
      registerSecretText(*secretKey);
      result = RegistrationDetails{*clientId, *secretKey, *clientSecret, std::nullopt,
                                   std::nullopt, std::nullopt};
    }
    for (auto* text : {&clientId, &clientSecret, &secretKey}) {
      if (*text) wipeText(**text);
    }
  }
  if (key) wipeText(*key);
  if (iv) wipeText(*iv);
  return result;
}

}  // namespace tessaryn
