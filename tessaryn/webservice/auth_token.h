// The OAuth token reply and the one place the request path reads and writes the case's token
// row. The row itself (MOAuthToken, reached through the settings hub) belongs to the settings
// subsystem, which installs an AuthTokenStore (TessarynManager::build() does); until then the
// path logs that none is installed and behaves as if there were no row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/error.h"

namespace tessaryn {

// Thread safety: a value.
struct AuthToken {
  std::string accessToken;   // "access_token"
  std::string tokenType;     // "token_type"
  std::string refreshToken;  // "refresh_token"
  std::int64_t expiresIn = 0;  // "expires_in"
  std::string scope;         // "scope"

  // All five keys are required with their JSON types; other keys are ignored. The error
  // names the key that failed, never a value.
  static std::optional<AuthToken> decode(const nlohmann::json& object,
                                         tessaryn::platform::NSError* error = nullptr);
  nlohmann::json encode() const;
};

// What the request path reads of the case's token row.
struct AuthTokenRow {
  std::optional<std::string> clientId;
  std::optional<std::string> clientSecret;
  std::optional<std::string> secretKey;
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
};

// Implemented by the settings subsystem over the current case's token row.
// Thread safety: implementations are called from any thread.
class AuthTokenStore {
 public:
  virtual ~AuthTokenStore() = default;
  // The current case's token row; no value when there is no current case or row.
  virtual std::optional<AuthTokenRow> authToken() = 0;
  // Its access token alone, which every secure request reads: a store whose secrets cost
  // something to open opens that one only.
  virtual std::optional<std::string> accessToken() {
    auto row = authToken();
    return row ? row->accessToken : std::nullopt;
  }
  // Writes the access and refresh token on the current case's row and saves; false when
  // they have nowhere to go (no current case or credential row). The credential row's store
  // keeps a pair its save refused in memory and answers true (credential_token_store.h).
  virtual bool updateAuthToken(const AuthToken& token) = 0;
};

// Installs the store (null: none). Thread safety: any thread.
void setAuthTokenStore(std::shared_ptr<AuthTokenStore> store);
// The installed store, or null after logging that none is installed.
std::shared_ptr<AuthTokenStore> authTokenStore();

// The stored access token when there is one that is not empty.
std::optional<std::string> storedAccessToken();

// The access token the latest grant stored, and how many grants have stored one in this
// process: a request built before a grant that leaves the HTTP client's queue after it goes
// with this token instead of the refused one. Thread safety: any thread; memory only, so the
// HTTP engine may read it as a request leaves its queue.
struct GrantedAccessToken {
  std::uint64_t grants = 0;
  std::string accessToken;  // empty before the first grant
};
GrantedAccessToken latestGrantedAccessToken();
// Called once a grant's tokens are stored (or held by the store).
void noteGrantedAccessToken(const std::string& accessToken);

}  // namespace tessaryn
