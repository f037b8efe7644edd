#include "tessaryn/webservice/credential_token_store.h"

#include "tessaryn/database/credential_records.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {

std::optional<AuthTokenRow> CredentialRowTokenStore::authToken() {
  const auto row = TessarynSettingsAccess::authToken();
  if (!row) return std::nullopt;
  return AuthTokenRow{row->clientId(), row->clientSecret(), row->secretKey(), row->accessToken(),
                      row->refreshToken()};
}

bool CredentialRowTokenStore::updateAuthToken(const AuthToken& token) {
  return MOAuthToken::updateAuthToken({token.accessToken, token.refreshToken});
}

}  // namespace tessaryn
