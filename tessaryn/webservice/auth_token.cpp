/*
 * Converts the token reply between JSON and AuthToken, and keeps two process-wide values: the
 * installed token store and the latest granted access token. Each has its own mutex, so reading
 * the latest grant never waits for the store. Reads of the stored token go through
 * authTokenStore() and then ask the store itself with no lock of this code held.
 */
#include "tessaryn/webservice/auth_token.h"

#include <mutex>
#include <string_view>

#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

struct InstalledTokenStore {
  std::mutex mutex;
  std::shared_ptr<AuthTokenStore> store;
};

// Allocated once and never freed, so threads still running at process exit find a live mutex.
InstalledTokenStore& installedTokenStore() {
  static auto* instance = new InstalledTokenStore();
  return *instance;
}

struct LatestGrant {
  std::mutex mutex;
  GrantedAccessToken token;
};

LatestGrant& latestGrant() {
  static auto* instance = new LatestGrant();
  return *instance;
}

tessaryn::platform::NSError tokenDecodingError(std::string_view key, std::string_view problem) {
  return tessaryn::platform::NSError{"tessaryn.decoding", 4865,
                           "The token reply's \"" + std::string(key) + "\" " +
                               std::string(problem) + "."};
}

}  // namespace

std::optional<AuthToken> AuthToken::decode(const nlohmann::json& object, tessaryn::platform::NSError* error) {
  auto fail = [error](std::string_view key, std::string_view problem) {
    if (error) *error = tokenDecodingError(key, problem);
    return std::nullopt;
  };
  if (!object.is_object()) {
    if (error) *error = tessaryn::platform::NSError{"tessaryn.decoding", 4864, "The token reply is not an object."};
    return std::nullopt;
  }
  // Filled locally and returned only at the end, so a reply that fails on a later key yields
  // nothing rather than a partly filled token. The keys are checked in a fixed order and the first
  // failure is the one reported.
  AuthToken token;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"access_token", &token.accessToken},
                             {"token_type", &token.tokenType},
                             {"refresh_token", &token.refreshToken}}) {
    const auto it = object.find(key);
    // A JSON null is treated like an absent key; an empty string passes.
    if (it == object.end() || it->is_null()) return fail(key, "is missing");
    if (!it->is_string()) return fail(key, "is not a string");
    *target = it->get<std::string>();
  }
  const auto expires = object.find("expires_in");
  if (expires == object.end() || expires->is_null()) return fail("expires_in", "is missing");
  // The number's JSON form counts: 3600 passes, while 3600.0 and "3600" are refused.
  if (!expires->is_number_integer()) return fail("expires_in", "is not an integer");
  token.expiresIn = expires->get<std::int64_t>();
  const auto scope = object.find("scope");
  if (scope == object.end() || scope->is_null()) return fail("scope", "is missing");
  if (!scope->is_string()) return fail("scope", "is not a string");
  token.scope = scope->get<std::string>();
  return token;
}

nlohmann::json AuthToken::encode() const {
  return {{"access_token", accessToken},
          {"token_type", tokenType},
          {"refresh_token", refreshToken},
          {"expires_in", expiresIn},
          {"scope", scope}};
}

// A caller that fetched the previous store keeps it alive through its own shared pointer and
// finishes with it.
void setAuthTokenStore(std::shared_ptr<AuthTokenStore> store) {
  std::lock_guard lock(installedTokenStore().mutex);
  installedTokenStore().store = std::move(store);
}

std::shared_ptr<AuthTokenStore> authTokenStore() {
  {
    // The lock covers only the copy of the pointer and is released before the log line is printed.
    std::lock_guard lock(installedTokenStore().mutex);
    if (installedTokenStore().store) return installedTokenStore().store;
  }
  print(PrintCategory::General,
        "No token row (TessarynSettings.authToken) is installed yet; TessarynManager::build() "
        "installs it.");
  return nullptr;
}

std::optional<std::string> storedAccessToken() {
  const auto store = authTokenStore();
  if (!store) return std::nullopt;
  auto token = store->accessToken();
  // An empty token is reported as none, so callers need a single test.
  if (!token || token->empty()) return std::nullopt;
  return token;
}

GrantedAccessToken latestGrantedAccessToken() {
  std::lock_guard lock(latestGrant().mutex);
  return latestGrant().token;
}

// Count and token change under one lock, so a reader gets a matching pair: after two grants it
// sees 2 with the second token. The count rises even when the same token is granted again.
void noteGrantedAccessToken(const std::string& accessToken) {
  std::lock_guard lock(latestGrant().mutex);
  ++latestGrant().token.grants;
  latestGrant().token.accessToken = accessToken;
}

}  // namespace tessaryn
