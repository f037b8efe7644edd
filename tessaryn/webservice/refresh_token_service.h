// The OAuth refresh grant: a POST to the token endpoint with the client credentials and the
// refresh token in the query, whose reply's access and refresh token replace the stored ones.
#pragma once

#include <optional>
#include <string>

#include "tessaryn/webservice/base_service.h"

namespace tessaryn {

// Thread safety: any thread. Concurrent callers share one grant in flight.
class RefreshTokenService {
 public:
  // Completes once: no error when a new token pair has been stored. 400 at once, nothing
  // sent, when the row lacks the client id, client secret or refresh token. A refresh the
  // server refuses (401, 400) is answered by the password grant, unless renewals wait
  // (RenewalBackoff): the pair it stores is the refresh's answer, not sent for again.
  static void getRefreshTokenFromServer(RenewalCompletion completion);
  // base URL + "oauth/token?grant_type=refresh_token&client_id=..&client_secret=..
  // &refresh_token=..", the values percent-encoded; no value when it cannot be built.
  static std::optional<std::string> refreshTokenUrl();

  RefreshTokenService() = delete;
};

// What a renewal's grant takes from the retry budget (RetryPolicy), given back when the server
// grants it: the cost of a resend while the budget pays it, else nothing. Shared by both grants.
double renewalCost();

// Decodes a token reply and stores it; the error for the caller otherwise. Shared by both
// grants.
std::optional<tessaryn::platform::NSError> storeTokenReply(const std::optional<nlohmann::json>& value);

}  // namespace tessaryn
