#include "tessaryn/webservice/refresh_token_service.h"

#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/registration_service.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

SharedRenewal& refreshInFlight() {
  static auto* instance = new SharedRenewal();
  return *instance;
}

// The server answered the grant, and refused it (401 or 400).
bool isGrantRefusal(const std::optional<tessaryn::platform::NSError>& error) {
  return error && error->domain == kWebServiceErrorDomain &&
         (error->code == errorCode(WSErrorCode::unAuthorizedError) ||
          error->code == errorCode(WSErrorCode::badRequest));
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
    RequestModel model{std::move(*url), std::nullopt, std::nullopt, HTTPMethod::post};
    model.retryCost = renewalCost();
    // A renewal goes on with the turn of the request it renews.
    model.turnTaken = true;
    BaseService::sendRequest(
        BaseService::Credentials::none, std::move(model),
        [finish](std::optional<nlohmann::json> value,
                 std::optional<tessaryn::platform::NSError> error) {
          if (isGrantRefusal(error)) {
            // The server no longer takes the refresh token: the password grant asks for a new
            // pair, and that pair is the refresh's answer, used as it is.
            if (const double wait = RenewalBackoff::shared().secondsLeft(); wait > 0) {
              finish(std::move(error));
              return;
            }
            print(PrintCategory::WebService | PrintCategory::PublicRelease,
                  "Refresh Token expired --- calling get auth token");
            RegistrationService::shared().renewLogin(std::move(finish));
            return;
          }
          if (error) {
            finish(std::move(error));
            return;
          }
          finish(storeTokenReply(value));
        },
        BaseService::Renewal::byCaller);
  });
}

}  // namespace tessaryn
