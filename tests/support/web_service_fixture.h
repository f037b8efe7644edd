// What the web-service tests share: a token row kept in memory in place of the settings
// subsystem's, a fresh home with the keychain's app group, a connected case, the network
// marked reachable, the log captured, and no server configured until a test names one.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/platform/reachability.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/http_client.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/web_service_url.h"

namespace test_support {

// Thread safety: any thread.
class InMemoryAuthTokenStore : public tessaryn::AuthTokenStore {
 public:
  std::optional<tessaryn::AuthTokenRow> authToken() override {
    std::lock_guard lock(mutex_);
    return row_;
  }
  bool updateAuthToken(const tessaryn::AuthToken& token) override {
    std::lock_guard lock(mutex_);
    if (!row_ || failWrites_) return false;
    row_->accessToken = token.accessToken;
    row_->refreshToken = token.refreshToken;
    ++updates_;
    return true;
  }
  void setRow(std::optional<tessaryn::AuthTokenRow> row) {
    std::lock_guard lock(mutex_);
    row_ = std::move(row);
  }
  void failWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
  }
  int updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<tessaryn::AuthTokenRow> row_;
  bool failWrites_ = false;
  int updates_ = 0;
};

// One web call's outcome, waited for from the test thread.
struct WebResult {
  std::mutex mutex;
  int calls = 0;
  std::optional<nlohmann::json> value;
  std::optional<tessaryn::platform::NSError> error;

  tessaryn::WebServiceCompletion completion() {
    return [this](std::optional<nlohmann::json> v, std::optional<tessaryn::platform::NSError> e) {
      std::lock_guard lock(mutex);
      ++calls;
      value = std::move(v);
      error = std::move(e);
    };
  }
  int callCount() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The retry policy's figures with the server's return told at once and no pace for what
// waited: for tests of other things than the return's spread.
inline tessaryn::RetryPolicy::Figures immediateReturn() {
  tessaryn::RetryPolicy::Figures figures;
  figures.resumeSpreadSeconds = 0;
  figures.leastDrainPerSecond = std::numeric_limits<double>::infinity();
  return figures;
}

class WebServiceFixture : public MainLoopFixture {
 protected:
  static constexpr const char* kSerial = "VX-000123";
  static constexpr const char* kGroup = "group.com.example.web";

  void SetUp() override {
    MainLoopFixture::SetUp();
    home_.emplace();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource([] { return std::string(kGroup); });
    store_ = std::make_shared<InMemoryAuthTokenStore>();
    tessaryn::setAuthTokenStore(store_);
    tessaryn::setConnectedSerialNumberSource(
        []() -> std::optional<std::string> { return std::string(kSerial); });
    tessaryn::WebServiceSettings::setServerUrl(std::nullopt);
    tessaryn::WebServiceSettings::setCaFile(std::nullopt);
    tessaryn::TessarynReachability::setBaseUrlSource(
        [] { return std::optional<std::string>("https://127.0.0.1/"); });
    auto monitor = tessaryn::TessarynReachability::shared().reachability();
    ASSERT_TRUE(monitor);
    monitor->setStatusOverride(tessaryn::platform::NetworkStatus::reachableViaWiFi);
    // No trouble, refused login or spent budget of an earlier test holds this one's uploads.
    tessaryn::RetryPolicy::shared().resetForTesting(immediateReturn());
    log_.emplace();
  }

  void TearDown() override {
    tessaryn::HttpClient::shared().cancelAllAndWait();
    drainMain();
    // A login the server refused in this test holds no renewal of the next one back.
    tessaryn::RenewalBackoff::shared().clear();
    tessaryn::RetryPolicy::shared().resetForTesting();
    log_.reset();
    tessaryn::setAuthTokenStore(nullptr);
    tessaryn::setConnectedSerialNumberSource(nullptr);
    tessaryn::WebServiceSettings::setServerUrl(std::nullopt);
    tessaryn::WebServiceSettings::setCaFile(std::nullopt);
    tessaryn::KeychainWrapper::resetForTesting();
    home_.reset();
    MainLoopFixture::TearDown();
  }

  void setNetwork(tessaryn::platform::NetworkStatus status) {
    tessaryn::TessarynReachability::shared().reachability()->setStatusOverride(status);
  }

  bool waitFor(WebResult& result, int calls = 1) {
    return waitUntil([&] { return result.callCount() >= calls; });
  }

  InMemoryAuthTokenStore& store() { return *store_; }
  CapturedLog& log() { return *log_; }
  const std::filesystem::path& home() const { return home_->path(); }

 private:
  std::optional<TempHome> home_;
  std::shared_ptr<InMemoryAuthTokenStore> store_;
  std::optional<CapturedLog> log_;
};

}  // namespace test_support
