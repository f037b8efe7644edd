// The request path's view of the current case's credential row: the web services read the
// client credentials and tokens from it and store renewed tokens on it, through the hub's
// cached row. Tokens the store cannot take (a full disk) are kept in memory for the process
// and used as if stored, and written once the store takes writes again: a grant the server
// made is never thrown away, so one expiry never costs a second grant. Enrolment's credentials
// on a row whose first save was refused are written with them.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/webservice/auth_token.h"

namespace tessaryn {

// Thread safety: any thread (the row's accesses are locked by its context; the tokens held in
// memory by the store's own lock).
class CredentialRowTokenStore final : public AuthTokenStore {
 public:
  // Seconds between two tries to write tokens held in memory.
  static constexpr double kStoreRetrySeconds = 5.0;

  // The row, with the tokens held in memory for its case in place of the stored ones.
  std::optional<AuthTokenRow> authToken() override;
  // As authToken()'s, opening no other secret of the row.
  std::optional<std::string> accessToken() override;
  // True when the tokens are stored or, the save having failed, held in memory; false only
  // without a credential row of the current case.
  bool updateAuthToken(const AuthToken& token) override;

  // Whether tokens wait in memory for the store. For tests.
  bool holdsTokens() const;

 private:
  struct Held {
    std::string serialNumber;
    std::string accessToken;
    std::string refreshToken;
  };
  // Writes the held tokens when the last try is kStoreRetrySeconds old.
  void storeHeldTokens();

  mutable std::mutex mutex_;
  std::optional<Held> held_;
  std::optional<tessaryn::platform::Clock::Duration> lastTry_;
};

}  // namespace tessaryn
