// The one request path to the organisation's server. A service describes its call as a
// RequestModel and hands it to SecureWebService (bearer token) or UnSecureWebService (no
// credentials). The path checks the network and the credentials, sends through the HTTP
// client with the 60 s time-out, logs what it may, and answers 401 or 400 by renewing the
// tokens once (refresh grant for secure requests, password grant for the others) and sending
// the same request again; a 400 to an upload of rows (RequestModel::bulk) is about the rows,
// and is not renewed.
//
// Every answer, or the lack of one, is told to the retry policy (retry_policy.h), which reads
// it one way for every path.
//
// Every request takes its turn from the retry policy: the caller's (RequestModel::turnTaken)
// or, for the requests no path took one for, the path's own, before anything is sent.
//
// Renewal is bounded and shared: a request is renewed at most once, so a server that refuses
// forever ends in an error; and while one refresh (or password grant) is in flight, every
// other request that meets 401 waits for that one instead of starting its own. Once the server
// has refused the case's login, renewals wait a while (RenewalBackoff, shared_renewal.h): a
// request refused meanwhile ends with the refusal, without asking for a grant.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/error.h"
#include "tessaryn/webservice/http_client.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

// A value: a resend describes exactly the call the service first described.
struct RequestModel {
  std::string url;
  std::optional<nlohmann::json> parameters;       // a JSON object body
  std::optional<nlohmann::json> parametersArray;  // a JSON array body; wins over parameters
  HTTPMethod httpMethod = HTTPMethod::get;
  // One of many stored rows: queued behind the other calls (HttpRequest::bulk).
  bool bulk = false;
  // Told each time the request goes out to the server on an open connection (a resend too),
  // on the HTTP client's engine thread (HttpRequest::goesOut); reads memory only.
  std::function<void()> goesOut = {};
  // Told the status of the server's answer that ends the call (not one answered by a renewal),
  // on the main queue just before the completion; not told when no answer came.
  std::function<void(long status)> answered = {};
  // What sending it again took from the retry budget (RetryPolicy::takeTurn, spend): given
  // back when the server takes it.
  double retryCost = 0;
  // The caller took this request's turn from the retry policy, or the request goes on with
  // one taken for it (a renewal's grant, a step of the enrolment): the path asks for none.
  // Otherwise the path asks for a first try's turn before it sends, and a request the policy
  // holds back ends at once with heldBackError().
  bool turnTaken = false;
  // No answer after it went out is read by the caller (RetryPolicy::readSilence), once it can
  // tell whether the server answered the requests sent beside it (the halves of a split); the
  // path records nothing for it. Otherwise the path reads it at once.
  bool readsOwnSilence = false;
  // Told how the answer that ends the call was read (retry_policy.h), on the main queue just
  // before the completion.
  std::function<void(ServerAnswer)> read = {};
};

// The text every heldBackError() begins with.
inline constexpr std::string_view kHeldBackText = "Not sent: ";
// What a request the retry policy holds back ends with, before anything is sent: code
// ServerCallErrorCode::notSent (421), apart from the 420 of failures the host must act on,
// with a text that says what holds it back.
tessaryn::platform::NSError heldBackError(RetryPolicy::Needs needs);
// Whether the error is one of heldBackError()'s.
bool isHeldBack(const tessaryn::platform::NSError& error);

// Exactly one of the two is present (a 204 gives a JSON null value); called at most once per
// sendRequest, after any renewal, on the main queue and never before sendRequest has returned:
// early failures (no network, missing credentials, a body that cannot be encoded) too.
using WebServiceCompletion =
    std::function<void(std::optional<nlohmann::json> value, std::optional<tessaryn::platform::NSError> error)>;
// A renewal's outcome: no error when new tokens are stored.
using RenewalCompletion = std::function<void(std::optional<tessaryn::platform::NSError> error)>;

using HeaderFields = std::map<std::string, std::string>;

// Thread safety: all operations are class-level and may be called from any thread.
class BaseService {
 public:
  enum class Credentials { none, bearer };

  // How a 401 or 400 is answered: by the grant that fits the credentials; for the password
  // grant's own request, by sending it once more after a 400 (a refused login, 401 or 403, is
  // not sent again at once: it would meet the same refusal); or not at all, the caller
  // answering the refusal itself (the refresh grant, whose refusal the password grant answers:
  // the new tokens it stores are what the refresh asked for).
  enum class Renewal { byGrant, resendOnly, byCaller };

  // Describes a resend anew (the refresh grant's query must carry the refresh token the
  // password grant just stored, not the refused one).
  using Remake = std::function<std::optional<RequestModel>()>;

  BaseService() = delete;

 protected:
  static void sendRequest(Credentials credentials, RequestModel model,
                          WebServiceCompletion completion, Renewal renewal = Renewal::byGrant,
                          Remake remake = {});

  friend class RegistrationService;
  friend class RefreshTokenService;
};

class SecureWebService : public BaseService {
 public:
  static void sendRequest(RequestModel model, WebServiceCompletion completion = {});

  // What a reply that is a JSON object makes of the call: no error, or why it failed.
  using ObjectHandler =
      std::function<std::optional<tessaryn::platform::NSError>(const nlohmann::json& object)>;
  using ErrorCompletion = std::function<void(std::optional<tessaryn::platform::NSError> error)>;
  // GETs `endpoint` with the bearer token; a reply that is a JSON object goes to `onObject` on
  // the main queue. `completion` gets what `onObject` said, or the failure (no server URL, the
  // request path's error, a reply that is no object: bad response), once, on the main queue,
  // after the call has returned.
  static void getObject(WebServiceURL endpoint, ObjectHandler onObject,
                        ErrorCompletion completion);
  // "Authorization" = "bearer <token>" and the JSON content type; no value without a
  // connected case or without a non-empty stored access token.
  static std::optional<HeaderFields> requestHeader();
  // The ready request of the array path; no value without a non-empty access token.
  static std::optional<HttpRequest> urlRequest(const RequestModel& model);
};

class UnSecureWebService : public BaseService {
 public:
  static void sendRequest(RequestModel model, WebServiceCompletion completion = {});
  // No headers; no value without a connected case.
  static std::optional<HeaderFields> requestHeader();
  static std::optional<HttpRequest> urlRequest(const RequestModel& model);
};

// The failure of a sent request: the HTTP status as code (418 without a response) and the
// client's description.
tessaryn::platform::NSError webServiceError(const HttpResponse& response);

}  // namespace tessaryn
