#include "tessaryn/webservice/credential_token_store.h"

#include <utility>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {
namespace {

std::optional<std::string> currentSerialNumber() {
  const auto row = currentVevezIrodRow();
  if (!row) return std::nullopt;
  return row->serialNumber();
}

// A credential row whose first save the store refused left its context, with enrolment's
// credentials still in it: the hub holds it, and the request path reads them from it. They are
// written with the next tokens saved, whose save would otherwise make a row without them.
std::optional<EnrolmentCredentials> unsavedCredentials() {
  const auto row = TessarynSettingsAccess::authToken();
  if (!row || row->managedObjectContext() || !row->clientId()) return std::nullopt;
  return EnrolmentCredentials{row->clientId(), row->secretKey(), row->clientSecret()};
}

// Saves the pair, with the credentials of a row whose own save was refused, which the hub then
// leaves for the row saved.
bool saveTokens(const SessionTokens& tokens) {
  const auto credentials = unsavedCredentials();
  if (!MOAuthToken::updateAuthToken(tokens, credentials ? &*credentials : nullptr)) return false;
  if (credentials) TessarynSettingsAccess::updateAuthToken(MOAuthToken::getAuthToken());
  return true;
}

}  // namespace

std::optional<AuthTokenRow> CredentialRowTokenStore::authToken() {
  storeHeldTokens();
  const auto row = TessarynSettingsAccess::authToken();
  if (!row) return std::nullopt;
  AuthTokenRow tokens{row->clientId(), row->clientSecret(), row->secretKey(), row->accessToken(),
                      row->refreshToken()};
  // Only an enrolled row takes the held pair: a row whose credentials were wiped stays wiped.
  if (!tokens.clientId) return tokens;
  const auto serialNumber = currentSerialNumber();
  std::lock_guard lock(mutex_);
  if (held_ && serialNumber == held_->serialNumber) {
    tokens.accessToken = held_->accessToken;
    tokens.refreshToken = held_->refreshToken;
  }
  return tokens;
}

std::optional<std::string> CredentialRowTokenStore::accessToken() {
  storeHeldTokens();
  const auto row = TessarynSettingsAccess::authToken();
  if (!row) return std::nullopt;
  // The client identifier is not sealed: it tells an enrolled row, as in authToken().
  if (row->clientId()) {
    const auto serialNumber = currentSerialNumber();
    std::lock_guard lock(mutex_);
    if (held_ && serialNumber == held_->serialNumber) return held_->accessToken;
  }
  return row->accessToken();
}

bool CredentialRowTokenStore::updateAuthToken(const AuthToken& token) {
  const auto serialNumber = currentSerialNumber();
  if (!serialNumber || !TessarynSettingsAccess::authToken()) return false;
  {
    // Held first, so that a request built while the save runs already carries the new pair.
    std::lock_guard lock(mutex_);
    held_ = Held{*serialNumber, token.accessToken, token.refreshToken};
  }
  const bool stored = saveTokens({token.accessToken, token.refreshToken});
  std::lock_guard lock(mutex_);
  if (stored) {
    // A pair granted meanwhile stays held until it is stored itself.
    if (held_ && held_->accessToken == token.accessToken) held_.reset();
    return true;
  }
  lastTry_ = tessaryn::platform::Clock::current().uptime();
  print(PrintCategory::Error | PrintCategory::WebService,
        "The new tokens could not be stored; they are used from memory until the store takes "
        "writes again.");
  return true;
}

bool CredentialRowTokenStore::holdsTokens() const {
  std::lock_guard lock(mutex_);
  return held_.has_value();
}

void CredentialRowTokenStore::storeHeldTokens() {
  Held held;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    const auto now = tessaryn::platform::Clock::current().uptime();
    if (lastTry_ && now - *lastTry_ < tessaryn::platform::toDuration(kStoreRetrySeconds)) return;
    lastTry_ = now;
    held = *held_;
  }
  // Another case's pair waits for that case's next session.
  if (currentSerialNumber() != held.serialNumber) return;
  if (!saveTokens({held.accessToken, held.refreshToken})) return;
  print(PrintCategory::WebService, "The tokens kept in memory are stored now.");
  std::lock_guard lock(mutex_);
  if (held_ && held_->accessToken == held.accessToken) held_.reset();
}

}  // namespace tessaryn
