// The request path's view of the current case's credential row: the web services read the
// client credentials and tokens from it and store renewed tokens on it, through the hub's
// cached row.
#pragma once

#include <optional>

#include "tessaryn/webservice/auth_token.h"

namespace tessaryn {

// Thread safety: any thread (the row's accesses are locked by its context).
class CredentialRowTokenStore final : public AuthTokenStore {
 public:
  std::optional<AuthTokenRow> authToken() override;
  bool updateAuthToken(const AuthToken& token) override;
};

}  // namespace tessaryn
