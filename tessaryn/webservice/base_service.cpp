// The request path: checks, the two body paths, response handling and the bounded renewal.
#include "tessaryn/webservice/base_service.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/refresh_token_service.h"
#include "tessaryn/webservice/registration_service.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

constexpr PrintCategory kReleaseWebService = PrintCategory::WebService | PrintCategory::PublicRelease;

// What one call of sendRequest carries through its renewal.
struct Attempt {
  BaseService::Credentials credentials;
  RequestModel model;
  WebServiceCompletion completion;
  bool renewed = false;
  BaseService::Remake remake;
  // When it was last sent (platform uptime), for the retry policy, and whether it went out to
  // the server on an open connection (set on the HTTP client's thread).
  tessaryn::platform::Clock::Duration sentAt{};
  std::atomic<bool> wentOut{false};
  // Its endpoint, as the retry policy keeps trouble, and the policy's ticket of it in flight.
  std::string endpoint;
  std::uint64_t inFlight = 0;
  // The retry policy gave it its turn (or its caller took one): resends after a renewal need
  // none of their own.
  bool hasTurn = false;

  // The access token the request carried, to tell whether someone renewed it meanwhile: read
  // as the request is built, and replaced on the HTTP engine's thread when a grant landed
  // while it waited in the client's queue.
  std::optional<std::string> sentToken() {
    std::lock_guard lock(tokenMutex);
    return token;
  }
  // Read once as the request is built: the header carries it and the renewal compares against it.
  std::optional<std::string> takeStoredToken() {
    // The grants first: a grant that lands between the two reads is taken up again as the
    // request leaves the queue, which changes nothing.
    const auto grants = latestGrantedAccessToken().grants;
    auto stored = storedAccessToken();
    std::lock_guard lock(tokenMutex);
    grantsAtBuild = grants;
    token = stored;
    return stored;
  }
  void clearToken() {
    std::lock_guard lock(tokenMutex);
    token.reset();
  }
  // Run as the request leaves the HTTP client's queue: the token of a grant stored since the
  // request was built replaces the one it carries.
  void takeLatestGrant(std::vector<std::pair<std::string, std::string>>& headers) {
    const auto granted = latestGrantedAccessToken();
    std::lock_guard lock(tokenMutex);
    if (granted.grants == grantsAtBuild || granted.accessToken.empty()) return;
    grantsAtBuild = granted.grants;
    token = granted.accessToken;
    for (auto& [name, value] : headers) {
      if (name == AuthorizationKey) value = "bearer " + granted.accessToken;
    }
  }

 private:
  std::mutex tokenMutex;
  std::optional<std::string> token;
  std::uint64_t grantsAtBuild = 0;
};

bool networkReachable() {
  return TessarynReachability::shared().reachabilityStatus() !=
         tessaryn::platform::NetworkStatus::notReachable;
}

bool caseConnected() { return connectedSerialNumber().has_value(); }

// What a release log line shows of a URL: never the query, where the grants travel.
std::string loggedUrl(const std::string& url) {
  const auto parsed = ParsedUrl::parse(url);
  return parsed ? parsed->withoutQuery() : std::string("(invalid URL)");
}

void complete(const WebServiceCompletion& completion, std::optional<nlohmann::json> value,
              std::optional<tessaryn::platform::NSError> error) {
  if (completion) completion(std::move(value), std::move(error));
}

// A failure found before anything is sent reaches the caller on the main queue too, after the
// call has returned, like every answer of the server: one rule for every outcome.
void refuse(const WebServiceCompletion& completion, tessaryn::platform::NSError error) {
  detail::answerOnMain(completion, std::nullopt, std::move(error));
}

HttpRequest baseRequest(const RequestModel& model) {
  HttpRequest request;
  request.url = model.url;
  request.method = model.httpMethod;
  request.timeoutSeconds = rawValue(WebServiceTimeOut::webServiceTimeOut);
  request.caFile = WebServiceSettings::caFile();
  request.bulk = model.bulk;
  request.goesOut = model.goesOut;
  return request;
}

std::optional<std::string> prettyArray(const RequestModel& model) {
  try {
    return model.parametersArray->dump(4);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not encodable (invalid UTF-8): sent without a body
  }
}

// The secure path's header and array request, built from the token the attempt took: a
// refresh that lands while the request is built must not make the 401 look like a refusal of
// the new token (the caller then refreshes again).
std::optional<HeaderFields> bearerHeader(const std::optional<std::string>& token) {
  if (!caseConnected() || !token) return std::nullopt;
  return HeaderFields{{std::string(AuthorizationKey), "bearer " + *token},
                      {std::string(ContentTypeKey), std::string(ContentTypeValue)}};
}

std::optional<HttpRequest> bearerRequest(const RequestModel& model,
                                         const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  auto request = baseRequest(model);
  request.headers.emplace_back(std::string(AuthorizationKey), "bearer " + *token);
  request.headers.emplace_back(std::string(ContentTypeKey), std::string(ContentTypeValue));
  if (model.parametersArray) request.body = prettyArray(model);
  return request;
}

void send(std::shared_ptr<Attempt> attempt, BaseService::Renewal renewal);

// The server's answer ends the call: its status to the model's `answered`, then the value or
// the failure to the completion.
void endWithAnswer(Attempt& attempt, HttpResponse response) {
  if (response.statusCode && attempt.model.answered) attempt.model.answered(*response.statusCode);
  if (response.ok()) {
    complete(attempt.completion, std::move(response.value), std::nullopt);
    return;
  }
  complete(attempt.completion, std::nullopt, webServiceError(response));
}

void renewAndResend(std::shared_ptr<Attempt> attempt, BaseService::Renewal renewal,
                    const HttpResponse& response) {
  if (attempt->renewed) {
    // Renewed once already and refused again: a server that never accepts the new
    // credentials ends here rather than in a loop.
    print(kReleaseWebService, "Still refused after renewing the credentials: " +
                                  loggedUrl(attempt->model.url));
    endWithAnswer(*attempt, response);
    return;
  }
  attempt->renewed = true;
  auto resend = [attempt, renewal](std::optional<tessaryn::platform::NSError> error) {
    if (error) {
      complete(attempt->completion, std::nullopt, std::move(error));
      return;
    }
    if (attempt->remake) {
      auto model = attempt->remake();
      if (!model) {
        complete(attempt->completion, std::nullopt, makeNSError(WSErrorCode::badRequest));
        return;
      }
      attempt->model = std::move(*model);
    }
    send(attempt, renewal);
  };
  if (renewal == BaseService::Renewal::byCaller) {
    endWithAnswer(*attempt, response);
    return;
  }
  if (renewal == BaseService::Renewal::resendOnly) {
    // A login refused (401, 403) would be refused again at once: the same credentials go. It
    // ends here, and the login's wait (RenewalBackoff) decides when it is asked again.
    if (readAnswer(response.statusCode) == ServerAnswer::grantRefused) {
      endWithAnswer(*attempt, response);
      return;
    }
    resend(std::nullopt);
    return;
  }
  const bool secure = attempt->credentials == BaseService::Credentials::bearer;
  if (secure) {
    const auto current = storedAccessToken();
    if (current && current != attempt->sentToken()) {
      // Another request's refresh stored a new token after this one left: use it.
      resend(std::nullopt);
      return;
    }
  }
  if (!RetryPolicy::shared().mayRenew(attempt->sentAt, attempt->endpoint) ||
      !RetryPolicy::shared().mayRenew(attempt->sentAt, grantEndpoint())) {
    // The server fell into trouble while this request was on its way: the probe's renewal asks
    // for the grant, not every request that was out with it. It waits for the server's return.
    print(PrintCategory::WebService,
          "Refused, and not renewed while the server is in trouble: " +
              loggedUrl(attempt->model.url));
    complete(attempt->completion, std::nullopt, webServiceError(response));
    return;
  }
  if (const double wait = RenewalBackoff::shared().secondsLeft(); wait > 0) {
    // The server refused the case's login a moment ago: asking again now would only be
    // refused again. The request ends with the server's refusal.
    print(PrintCategory::WebService,
          "Refused, and not renewed for " + std::to_string(static_cast<int>(wait + 0.5)) +
              " s more (the server refused the case's login): " + loggedUrl(attempt->model.url));
    complete(attempt->completion, std::nullopt, webServiceError(response));
    return;
  }
  if (secure) {
    print(kReleaseWebService, "Auth Token expired --- calling refresh token");
    RefreshTokenService::getRefreshTokenFromServer(std::move(resend));
  } else {
    print(kReleaseWebService, "Refresh Token expired --- calling get auth token");
    RegistrationService::shared().renewLogin(std::move(resend));
  }
}

void processResponse(std::shared_ptr<Attempt> attempt, BaseService::Renewal renewal,
                     HttpResponse response) {
  print(kReleaseWebService,
        "Response for url: " + loggedUrl(attempt->model.url) + "\n    Response: " +
            (response.statusCode ? "status " + std::to_string(*response.statusCode) + " "
                                 : std::string("no response ")) +
            response.resultDescription());
  auto answer = readAnswer(response.statusCode);
  auto& policy = RetryPolicy::shared();
  if (!response.cancelled && !response.refusedHere) {
    if (answer == ServerAnswer::noAnswer && attempt->wentOut.load()) {
      // What the silence means is read from what the server does with the other requests.
      if (!attempt->model.readsOwnSilence) {
        answer = policy.readSilence(attempt->sentAt, attempt->model.retryCost, attempt->endpoint);
      }
    } else {
      policy.record(answer, attempt->model.retryCost, attempt->sentAt,
                    attempt->credentials == BaseService::Credentials::bearer,
                    response.retryAfterSeconds, attempt->endpoint);
    }
  }
  policy.requestEnded(std::exchange(attempt->inFlight, 0));
  if (attempt->model.read) attempt->model.read(answer);
  // A 400 to an upload is about the rows it carried, not the grant: renewing it would only send
  // the same rows again to meet the same refusal.
  const bool renews =
      response.statusCode &&
      (*response.statusCode == errorCode(WSErrorCode::unAuthorizedError) ||
       (*response.statusCode == errorCode(WSErrorCode::badRequest) && !attempt->model.bulk));
  if (renews) {
    renewAndResend(attempt, renewal, response);
    return;
  }
  endWithAnswer(*attempt, std::move(response));
}

// Names whose values the logger masks wherever they appear, beside the token and password
// names it knows already, and the path that carries the push token.
void registerSecretFields() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::string_view field :
         {"regKey", "initVector", "clientId", "client_id", "mqttCerP12", "apnsToken"}) {
      registerSecretField(field);
    }
    registerSecretPath(rawValue(WebServiceURL::updateAPNSToken));
  });
}

void send(std::shared_ptr<Attempt> attempt, BaseService::Renewal renewal) {
  registerSecretFields();
  if (!networkReachable()) {
    refuse(attempt->completion, makeNSError(WSErrorCode::internetFailure));
    return;
  }
  const bool secure = attempt->credentials == BaseService::Credentials::bearer;
  attempt->endpoint = endpointOf(attempt->model.url);
  if (!attempt->hasTurn && !attempt->model.turnTaken) {
    // A request no path took a turn for asks for one: while its endpoint is in trouble (or
    // the server refuses the case's login, or does not know the case) it goes only as the
    // probe.
    const auto needs = secure ? RetryPolicy::Needs::login : RetryPolicy::Needs::enrolment;
    const auto turn = RetryPolicy::shared().takeTurn(RetryPolicy::Work::firstTry, needs,
                                                     attempt->endpoint, attempt->model.bulk);
    if (!turn) {
      print(PrintCategory::WebService,
            "Held back by the retry policy: " + loggedUrl(attempt->model.url));
      refuse(attempt->completion, heldBackError(needs));
      return;
    }
    attempt->model.retryCost += turn->spent;
  }
  attempt->hasTurn = true;
  std::optional<std::string> token;
  if (secure) {
    token = attempt->takeStoredToken();
  } else {
    attempt->clearToken();
  }
  std::optional<HttpRequest> request;
  std::string pathLabel;
  if (attempt->model.parametersArray) {
    request = secure ? bearerRequest(attempt->model, token)
                     : UnSecureWebService::urlRequest(attempt->model);
    pathLabel = "array";
  } else {
    const auto headers =
        secure ? bearerHeader(token) : UnSecureWebService::requestHeader();
    if (headers) {
      request = baseRequest(attempt->model);
      for (const auto& [name, value] : *headers) request->headers.emplace_back(name, value);
      if (attempt->model.parameters) {
        try {
          request->body = attempt->model.parameters->dump();
        } catch (const nlohmann::json::exception&) {
          refuse(attempt->completion,
                 tessaryn::platform::NSError{std::string(kWebServiceErrorDomain),
                                             errorCode(WSErrorCode::badResponse),
                                             "The body could not be encoded as JSON."});
          return;
        }
        if (!headers->contains(std::string(ContentTypeKey))) {
          request->headers.emplace_back(std::string(ContentTypeKey), std::string(ContentTypeValue));
        }
      }
    }
    pathLabel = "object";
  }
  if (!request) {
    refuse(attempt->completion, makeNSError(WSErrorCode::userNotAuthorised));
    return;
  }
  if (secure) {
    request->takeCurrentCredentials = [attempt](auto& headers) { attempt->takeLatestGrant(headers); };
  }
  // Bodies and queries stay out of the log: they carry grants, enrolment data and tokens.
  print(kReleaseWebService, "Request Url: " + loggedUrl(attempt->model.url) + "\n    Method: " +
                                std::string(name(attempt->model.httpMethod)) + ", " + pathLabel +
                                " body " + (request->body ? "present" : "absent"));
  attempt->sentAt = tessaryn::platform::Clock::current().uptime();
  attempt->wentOut = false;
  // A resend after a renewal is a request of its own.
  RetryPolicy::shared().requestEnded(std::exchange(
      attempt->inFlight, RetryPolicy::shared().requestLeft(attempt->endpoint, attempt->sentAt)));
  request->goesOut = [attempt, goesOut = std::move(request->goesOut)] {
    attempt->wentOut = true;
    if (goesOut) goesOut();
  };
  HttpClient::shared().send(std::move(*request), [attempt, renewal](HttpResponse response) {
    processResponse(attempt, renewal, std::move(response));
  });
}

}  // namespace

tessaryn::platform::NSError heldBackError(RetryPolicy::Needs needs) {
  auto& policy = RetryPolicy::shared();
  std::string why;
  if (needs == RetryPolicy::Needs::login && policy.caseIsNotEnrolled()) {
    why = "the server does not know the case; it goes once the case is enrolled again.";
  } else if (policy.serverInTrouble()) {
    why = "the server is in trouble; it is asked again once its back-off is over.";
  } else if (!policy.loginRefused()) {
    why = "a request to the server hangs; it goes once that request ends.";
  } else {
    why = "the server refuses the case's login; it is asked again once the login's wait is over.";
  }
  return tessaryn::platform::NSError{std::string(kTessarynErrorDomain),
                                     errorCode(ServerCallErrorCode::notSent),
                                     std::string(kHeldBackText) + why};
}

bool isHeldBack(const tessaryn::platform::NSError& error) {
  return error.domain == kTessarynErrorDomain &&
         error.code == errorCode(ServerCallErrorCode::notSent);
}

tessaryn::platform::NSError webServiceError(const HttpResponse& response) {
  return tessaryn::platform::NSError{
      std::string(kWebServiceErrorDomain),
      response.statusCode ? *response.statusCode : errorCode(WSErrorCode::badResponse),
      response.failure.empty() ? std::string(errorMessage(WSErrorCode::badResponse))
                               : response.failure};
}

void BaseService::sendRequest(Credentials credentials, RequestModel model,
                              WebServiceCompletion completion, Renewal renewal, Remake remake) {
  auto attempt = std::make_shared<Attempt>();
  attempt->remake = std::move(remake);
  attempt->credentials = credentials;
  attempt->model = std::move(model);
  attempt->completion = std::move(completion);
  send(std::move(attempt), renewal);
}

void SecureWebService::sendRequest(RequestModel model, WebServiceCompletion completion) {
  BaseService::sendRequest(Credentials::bearer, std::move(model), std::move(completion));
}

void SecureWebService::getObject(WebServiceURL endpoint, ObjectHandler onObject,
                                 ErrorCompletion completion) {
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(endpoint, {}, &urlError);
  if (!url) return detail::answerOnMain(std::move(completion), urlError);
  sendRequest(RequestModel{*url, std::nullopt, std::nullopt, HTTPMethod::get},
              [onObject = std::move(onObject), completion = std::move(completion)](
                  std::optional<nlohmann::json> value,
                  std::optional<tessaryn::platform::NSError> error) {
                if (value && value->is_object()) {
                  error = onObject(*value);
                } else if (!error) {
                  error = makeNSError(WSErrorCode::badResponse);
                }
                if (completion) completion(std::move(error));
              });
}

std::optional<HeaderFields> SecureWebService::requestHeader() {
  return bearerHeader(storedAccessToken());
}

std::optional<HttpRequest> SecureWebService::urlRequest(const RequestModel& model) {
  return bearerRequest(model, storedAccessToken());
}

void UnSecureWebService::sendRequest(RequestModel model, WebServiceCompletion completion) {
  BaseService::sendRequest(Credentials::none, std::move(model), std::move(completion));
}

std::optional<HeaderFields> UnSecureWebService::requestHeader() {
  if (!caseConnected()) return std::nullopt;
  return HeaderFields{};
}

std::optional<HttpRequest> UnSecureWebService::urlRequest(const RequestModel& model) {
  auto request = baseRequest(model);
  if (model.parametersArray) request.body = prettyArray(model);
  return request;
}

}  // namespace tessaryn
