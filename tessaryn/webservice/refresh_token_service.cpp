#include "tessaryn/webservice/refresh_token_service.h"

#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

SharedRenewal& refreshInFlight() {
  static auto* instance = new SharedRenewal();
  return *instance;
}

}  // namespace

double renewalCost() {
  // Never withheld: a renewal goes only with a request that may go (the probe while the
  // server is in trouble), and with the budget spent the probes themselves are rare.
  return RetryPolicy::shared().spend(RetryPolicy::kRetryCost) ? RetryPolicy::kRetryCost : 0.0;
}

std::optional<tessaryn::platform::NSError> storeTokenReply(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_object()) return makeNSError(WSErrorCode::badResponse);
  tessaryn::platform::NSError decodingError;
  const auto token = AuthToken::decode(*value, &decodingError);
  if (!token) return decodingError;
  // The new tokens never reach a log line, whatever prints them later.
  registerSecretText("access token", token->accessToken);
  registerSecretText("refresh token", token->refreshToken);
  const auto store = authTokenStore();
  if (!store || !store->updateAuthToken(*token)) {
    print(PrintCategory::Error | PrintCategory::WebService,
          "The new tokens have no credential row of the current case to go to; the grant "
          "counts as failed.");
    return makeNSError(WSErrorCode::unknown);
  }
  noteGrantedAccessToken(token->accessToken);
  // The server takes the case's credentials again: renewals need not wait.
  RenewalBackoff::shared().clear();
  return std::nullopt;
}

std::optional<std::string> RefreshTokenService::refreshTokenUrl() {
  const auto store = authTokenStore();
  const auto row = store ? store->authToken() : std::nullopt;
  if (!row || !row->clientId || !row->clientSecret || !row->refreshToken) return std::nullopt;
  const auto base = baseUrl("The refresh grant");
  if (!base) return std::nullopt;
  std::string text = *base + std::string(rawValue(WebServiceURL::loginServiceURL)) +
                     std::string(rawValue(URLKeys::grantTypeRefreshToken)) +
                     std::string(rawValue(URLKeys::clientId)) + percentEncode(*row->clientId) +
                     std::string(rawValue(URLKeys::clientSecrete)) +
                     percentEncode(*row->clientSecret) +
                     std::string(rawValue(URLKeys::refreshToken)) +
                     percentEncode(*row->refreshToken);
  if (!ParsedUrl::parse(text)) return std::nullopt;
  return text;
}

void RefreshTokenService::getRefreshTokenFromServer(RenewalCompletion completion) {
  refreshInFlight().join(std::move(completion), [](SharedRenewal::Done finish) {
    auto url = refreshTokenUrl();
    if (!url) {
      finish(makeNSError(WSErrorCode::badRequest));
      return;
    }
    auto model = [](std::string text) {
      return RequestModel{std::move(text), std::nullopt, std::nullopt, HTTPMethod::post};
    };
    auto first = model(std::move(*url));
    first.retryCost = renewalCost();
    BaseService::sendRequest(
        BaseService::Credentials::none, std::move(first),
        [finish](std::optional<nlohmann::json> value, std::optional<tessaryn::platform::NSError> error) {
          if (error) {
            finish(std::move(error));
            return;
          }
          finish(storeTokenReply(value));
        },
        BaseService::Renewal::byGrant,
        // After a password grant the resend carries the refresh token it stored.
        [model]() -> std::optional<RequestModel> {
          auto url = refreshTokenUrl();
          if (!url) return std::nullopt;
          return model(std::move(*url));
        });
  });
}

}  // namespace tessaryn
