#include "tessaryn/webservice/registration_service.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/webservice/held_server_grants.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/refresh_token_service.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/rsa_key_exchange_service.h"
#include "tessaryn/webservice/shared_renewal.h"
#include "tessaryn/webservice/update_device_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

std::atomic<bool>& missingPushTokenLogged() {
  static std::atomic<bool> logged{false};
  return logged;
}

SharedRenewal& passwordGrantInFlight() {
  static auto* instance = new SharedRenewal();
  return *instance;
}

// The enrolment check and the password grant wrap a failed request's error this way.
tessaryn::platform::NSError wrappedRequestError(const std::optional<tessaryn::platform::NSError>& error) {
  if (!error) return makeNSError(WSErrorCode::badResponse);
  return tessaryn::platform::NSError{"tessaryn", errorCode(WSErrorCode::badResponse),
                           error->localizedDescription};
}

// The server answered the grant, and refused it (401 or 400, also on the resend): not a
// failure on the way, which says nothing of the credentials.
bool isRefusal(const std::optional<tessaryn::platform::NSError>& error) {
  return error && error->domain == kWebServiceErrorDomain &&
         (error->code == errorCode(WSErrorCode::unAuthorizedError) ||
          error->code == errorCode(WSErrorCode::badRequest));
}

// When a request's renewal found the case's login refused and the enrolment was asked for
// again: the grants stored by then (latestGrantedAccessToken). A grant stored since, while the
// enrolment check hands back the credentials stored, is the login the enrolment would ask for.
// None once the enrolment has logged in, or its check answered otherwise.
class LoginSinceWithdrawal {
 public:
  void withdrawn() {
    const auto grants = latestGrantedAccessToken().grants;
    std::lock_guard lock(mutex_);
    grantsAtWithdrawal_ = grants;
  }
  // Whether a grant was stored since the withdrawal; it ends the withdrawal when so.
  bool takenSince() {
    const auto grants = latestGrantedAccessToken().grants;
    std::lock_guard lock(mutex_);
    if (!grantsAtWithdrawal_ || grants <= *grantsAtWithdrawal_) return false;
    grantsAtWithdrawal_.reset();
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    grantsAtWithdrawal_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> grantsAtWithdrawal_;
};

LoginSinceWithdrawal& loginSinceWithdrawal() {
  static auto* instance = new LoginSinceWithdrawal();
  return *instance;
}

// The case whose enrolment check the server answered with its credentials (stored since) when
// the login that followed met the token endpoint in trouble: what the server said of the
// enrolment stands, so the runs that go again while that trouble is waited out ask for the
// login alone. Any other outcome of the login, a request's refused renewal, a push, or another
// case asks again whole.
class CheckStands {
 public:
  void set(std::string serial) {
    std::lock_guard lock(mutex_);
    serial_ = std::move(serial);
  }
  bool holds(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    return serial_ == serial;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    serial_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> serial_;
};

CheckStands& checkStands() {
  static auto* instance = new CheckStands();
  return *instance;
}

// The server refused the case's password grant: renewals wait, and when a request's renewal
// was refused, what the server gave the case is void.
void loginRefused(bool renewal) {
  const double wait = RenewalBackoff::shared().loginRefused();
  print(PrintCategory::WebService | PrintCategory::PublicRelease,
        "The server refused the case's login; renewals wait " +
            std::to_string(static_cast<int>(wait)) + " s.");
  if (renewal) {
    // A request's credentials refused: the enrolment check that found the case enrolled no
    // longer stands.
    checkStands().clear();
    loginSinceWithdrawal().withdrawn();
    HeldServerGrants::shared().loginWithdrawn();
  }
}

// An enrolment push confirmed this phone's case, and no run has gone since.
std::atomic<bool>& enrolmentConfirmed() {
  static std::atomic<bool> confirmed{false};
  return confirmed;
}

// The enrolment run in flight and the callers waiting for its outcome.
class SharedRun {
 public:
  using Done = RegistrationFlow::RegistrationCompletion;
  using Start = std::function<void(Done)>;

  // `start` begins the run; `again` begins another for the same callers, should the first one's
  // outcome be older than an enrolment push.
  void join(Done waiter, const Start& start, Start again) {
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(std::move(waiter));
      if (running_) {
        print(PrintCategory::WebService,
              "An enrolment run is in flight; this one waits for its outcome.");
        return;
      }
      running_ = true;
      again_ = std::move(again);
    }
    start(finish());
  }

 private:
  Done finish() {
    return [this](bool registered, std::optional<tessaryn::platform::NSError> error) {
      // A push confirmed the enrolment while the run was in flight (each run takes the
      // confirmation as it starts): what the run found is older than the push, and the callers
      // that joined it for the push would be left with it.
      if ((!registered || error) && enrolmentConfirmed().load()) {
        print(PrintCategory::WebService | PrintCategory::PublicRelease,
              "The server confirmed the case's enrolment while an enrolment run was in flight; "
              "the enrolment goes again.");
        Start again;
        {
          std::lock_guard lock(mutex_);
          again = again_;
        }
        tessaryn::platform::DispatchQueue::main().async(
            [this, again = std::move(again)] { again(finish()); });
        return;
      }
      std::vector<Done> waiters;
      {
        std::lock_guard lock(mutex_);
        waiters.swap(waiters_);
        running_ = false;
        again_ = nullptr;
      }
      for (auto& waiter : waiters) {
        if (waiter) waiter(registered, error);
      }
    };
  }

  std::mutex mutex_;
  bool running_ = false;
  std::vector<Done> waiters_;
  Start again_;
};

SharedRun& enrolmentInFlight() {
  static auto* instance = new SharedRun();
  return *instance;
}

// The enrolment check found the case enrolled, its credentials stored: the run logs in, unless a
// request's renewal had the same login taken since the enrolment was asked for again, and sends
// the push token and the device report with its turn.
void logInAfterCheck(const std::shared_ptr<RegistrationService>& service,
                     RegistrationFlow::RegistrationCompletion completion) {
  if (loginSinceWithdrawal().takenSince()) {
    // The enrolment was asked for again when the server refused the case's login, and a
    // request's renewal has had the login taken since, with these same credentials.
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          "The server took the case's login again since its enrolment was asked for; the "
          "enrolment goes on with that login.");
    checkStands().clear();
    HeldServerGrants::shared().sendTokenAndReport();
    completion(true, std::nullopt);
    return;
  }
  service->authenticateUser([completion = std::move(completion),
                             serial = connectedSerialNumber()](
                                std::optional<tessaryn::platform::NSError> login) {
    if (!login) loginSinceWithdrawal().end();
    if (login && serial && RetryPolicy::shared().serverInTrouble(grantEndpoint())) {
      checkStands().set(*serial);
    } else {
      checkStands().clear();
    }
    // The token and the report go out whatever the login's outcome, with the run's
    // turn: the request path logs in again should they meet a 401.
    HeldServerGrants::shared().sendTokenAndReport();
    completion(true, std::move(login));
  });
}

// Whether the case's credentials are stored.
bool storedCredentials() {
  const auto store = authTokenStore();
  return store && store->authToken();
}

// The phone's identifier for vendor, or the empty text.
std::string vendorIdentifier() {
  return tessaryn::platform::Device::current().identifierForVendor().value_or("");
}

// The reply as JSON bytes read back, or no value for a reply that is not an object or array.
bool isContainer(const std::optional<nlohmann::json>& value) {
  return value && (value->is_object() || value->is_array());
}

}  // namespace

RegistrationService& RegistrationService::shared() {
  static auto* instance = new RegistrationService();
  return *instance;
}

std::optional<std::string> RegistrationService::authenticateUserRequestParam() const {
  const auto serial = connectedSerialNumber();
  if (!serial) return std::nullopt;
  const auto store = authTokenStore();
  const auto row = store ? store->authToken() : std::nullopt;
  if (!row || !row->clientId || !row->clientSecret || !row->secretKey) return std::nullopt;
  const auto base = baseUrl("The password grant");
  if (!base) return std::nullopt;
  std::string text = *base + std::string(rawValue(WebServiceURL::loginServiceURL)) +
                     std::string(rawValue(URLKeys::grantTypePassword)) +
                     std::string(rawValue(URLKeys::clientId)) + percentEncode(*row->clientId) +
                     std::string(rawValue(URLKeys::clientSecrete)) +
                     percentEncode(*row->clientSecret) +
                     std::string(rawValue(URLKeys::serialNo)) + percentEncode(*serial) +
                     std::string(rawValue(URLKeys::secreteKey)) + percentEncode(*row->secretKey);
  if (!ParsedUrl::parse(text)) return std::nullopt;
  return text;
}

void RegistrationService::authenticateUser(RenewalCompletion completion) {
  passwordGrant(std::move(completion), false);
}

void RegistrationService::renewLogin(RenewalCompletion completion) {
  passwordGrant(std::move(completion), true);
}

void RegistrationService::passwordGrant(RenewalCompletion completion, bool renewal) {
  passwordGrantInFlight().join(std::move(completion), [this, renewal](SharedRenewal::Done finish) {
    tessaryn::platform::NSError urlError;
    if (!serviceBaseUrl("The password grant", &urlError)) {
      finish(urlError);
      return;
    }
    auto url = authenticateUserRequestParam();
    if (!url) {
      finish(makeNSError(WSErrorCode::unknown));
      return;
    }
    // A password grant answered 400 is sent once more, not renewed by another grant that would
    // wait for itself; a refused login (401, 403) ends at once (BaseService::Renewal).
    RequestModel model{std::move(*url), std::nullopt, std::nullopt, HTTPMethod::post};
    // A renewal is a resend of what the server refused; the enrolment's own login is a first try.
    if (renewal) model.retryCost = renewalCost();
    // It goes on with the turn of what it serves: the request whose renewal it is, or the
    // enrolment run.
    model.turnTaken = true;
    BaseService::sendRequest(
        BaseService::Credentials::none, std::move(model),
        [finish, renewal](std::optional<nlohmann::json> value,
                          std::optional<tessaryn::platform::NSError> error) {
          if (!value || !value->is_object()) {
            if (isRefusal(error)) loginRefused(renewal);
            finish(wrappedRequestError(error));
            return;
          }
          finish(storeTokenReply(value));
        },
        BaseService::Renewal::resendOnly);
  });
}

RSAKeyExchangeService& RegistrationService::rsaKeyExchangeService() {
  return *rsaKeyExchangeService_;
}

std::optional<nlohmann::json> RegistrationService::checkIfRegisteredRequestParam() const {
  const auto row = TessarynSettingsAccess::vevezIrodMO();
  if (!row) return std::nullopt;
  const auto serial = row->serialNumber();
  if (serial.empty()) return std::nullopt;
  const auto& device = tessaryn::platform::Device::current();
  const auto identifier = vendorIdentifier();
  return nlohmann::json{
      {"baseCase", {{"serialNumber", serial}}},
      {"hostDevice",
       {{"fcmRegId", TessarynSettings::shared().apnsToken().value_or("")},
        {"serialNumber", identifier},
        {"imei", identifier},
        {"deviceModel", modelName()},
        {"brandName", device.model()},
        {"basebandVersion", device.systemVersion()},
        {"osversion", device.systemVersion()},
        {"ostype", std::string(kDeviceOSType)}}}};
}

tessaryn::platform::NSError noPushTokenError() {
  return tessaryn::platform::NSError{std::string(kTessarynErrorDomain),
                                     errorCode(WSErrorCode::unknown),
                                     std::string(kNoPushTokenText) + "."};
}

void RegistrationService::startRegistrationFlow(RegistrationCompletion completion) {
  if (!TessarynSettingsAccess::vevezIrodMO()) {
    detail::answerOnMain(std::move(completion), false, noCurrentCaseError());
    return;
  }
  // Without a server nothing can be enrolled: say so rather than wait for a push token that
  // only a server hands out.
  tessaryn::platform::NSError urlError;
  if (!serviceBaseUrl("The enrolment", &urlError)) {
    detail::answerOnMain(std::move(completion), false, urlError);
    return;
  }
  if (!TessarynSettings::shared().apnsToken()) {
    // Nothing leaves the phone before the host has handed over its push token: the server
    // keys the enrolment to it. Said once until a token comes: every connection and every
    // restart meets the same missing token.
    if (!missingPushTokenLogged().exchange(true)) {
      print(PrintCategory::WebService | PrintCategory::PublicRelease,
            std::string(kNoPushTokenText) + ".");
    }
    detail::answerOnMain(std::move(completion), false, noPushTokenError());
    return;
  }
  missingPushTokenLogged() = false;
  // `this` is used only while the run starts: the key pair is made and the exchange sent
  // before join() returns; the rest of the run holds services of its own.
  enrolmentInFlight().join(
      std::move(completion),
      [this](SharedRun::Done finish) { runRegistrationFlow(std::move(finish)); },
      [](SharedRun::Done finish) {
        std::make_shared<RegistrationService>()->runRegistrationFlow(std::move(finish));
      });
}

void RegistrationService::runRegistrationFlow(RegistrationCompletion completion) {
  // The run is one piece of work: it takes its turn once, and its requests (the key exchange,
  // the enrolment check, the login, and the token and report that follow) go with it. While the
  // server is in trouble, or refuses the case's login, the run waits as every path does; but
  // after an enrolment push the server has enrolled the case anew, and a login it refused
  // before was the old enrolment's: the run goes without waiting for that login's wait.
  auto& policy = RetryPolicy::shared();
  const bool confirmed = enrolmentConfirmed().exchange(false) && !enrolmentRunInTrouble(policy);
  if (confirmed && policy.loginRefused()) {
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          "The server confirmed the case's enrolment; the enrolment goes without waiting for "
          "the refused login's wait.");
  }
  if (!confirmed &&
      !policy.takeTurn(RetryPolicy::Work::firstTry, RetryPolicy::Needs::enrolment)) {
    detail::answerOnMain(std::move(completion), false,
                         heldBackError(RetryPolicy::Needs::enrolment));
    return;
  }
  // The check answered before this run and the token endpoint still fails: the key exchange and
  // the check would only be asked again to the same answer.
  if (const auto serial = connectedSerialNumber(); !confirmed && serial &&
                                                    checkStands().holds(*serial) &&
                                                    storedCredentials()) {
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          "The server's enrolment check for case " + *serial +
              " stands; only its login is asked again.");
    logInAfterCheck(std::make_shared<RegistrationService>(), std::move(completion));
    return;
  }
  checkStands().clear();
  auto keyExchange = rsaKeyExchangeService_;
  setupSSLConnection([keyExchange, completion = std::move(completion)](
                         std::optional<tessaryn::platform::NSError> error) mutable {
    if (error) {
      completion(false, std::move(error));
      return;
    }
    // A service of its own for the rest of the run, so the run never reaches into a service
    // its step has since dropped.
    auto service = std::make_shared<RegistrationService>();
    service->isVevezIrodRegistered([service, completion = std::move(completion)](
                                       bool registered,
                                       std::optional<tessaryn::platform::NSError> error) mutable {
      print(PrintCategory::WebService,
            std::string("Vevezirod registered ") + (registered ? "true" : "false"));
      if (!registered) {
        completion(false, std::move(error));
        return;
      }
      logInAfterCheck(service, std::move(completion));
    });
  });
}

void RegistrationService::setupSSLConnection(RenewalCompletion completion) {
  rsaKeyExchangeService_->performKeyExchange(std::move(completion), /*turnTaken=*/true);
}

void RegistrationService::isVevezIrodRegistered(RegistrationCompletion completion) {
  auto body = checkIfRegisteredRequestParam();
  if (!body) {
    // The case row went while the key exchange was out: no server said anything.
    detail::answerOnMain(std::move(completion), false, noCurrentCaseError());
    return;
  }
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(WebServiceURL::checkIfRegistered, {}, &urlError);
  if (!url) {
    detail::answerOnMain(std::move(completion), false, urlError);
    return;
  }
  RequestModel model{*url, std::move(body), std::nullopt, HTTPMethod::post};
  // A step of the enrolment run, which took the turn.
  model.turnTaken = true;
  UnSecureWebService::sendRequest(
      std::move(model),
      [completion = std::move(completion)](std::optional<nlohmann::json> value,
                                           std::optional<tessaryn::platform::NSError> error) {
        if (!isContainer(value)) {
          completion(false, wrappedRequestError(error));
          return;
        }
        tessaryn::platform::NSError decodingError;
        auto details = RegistrationDetails::decode(*value, &decodingError);
        if (!details) {
          completion(false, decodingError);
          return;
        }
        if (details->isWaitingForEnrolment()) {
          auto material = RSAKeyExchangeService::exchangedMaterial();
          auto key = material ? std::optional<std::string>(std::move(material->secretKey))
                              : std::nullopt;
          auto iv = material ? std::optional<std::string>(std::move(material->initVector))
                             : std::nullopt;
          std::optional<std::string> code;
          if (key && iv && details->regKey) {
            code = DataDecryption::aesDecrypt(*key, *iv, *details->regKey);
          }
          if (key) wipeText(*key);
          if (iv) wipeText(*iv);
          if (!code || !details->validTill) {
            completion(false, makeNSError(WSErrorCode::badResponse));
            return;
          }
          VevezIrodOperations::setVevezIrodRegistered(false);
          // The server does not know the case: nothing goes in its name until it is enrolled,
          // and no login taken before says anything of the enrolment to come.
          RetryPolicy::shared().caseNotEnrolled();
          loginSinceWithdrawal().end();
          watchForEnrolmentConfirmation();
          tessaryn::platform::NotificationCenter::defaultCenter().post(
              NotificationName::PresentRegistrationView,
              nlohmann::json{{"RegKey", *code}, {"validTill", *details->validTill}});
          completion(false, std::nullopt);
          return;
        }
        auto clear = decryptRegistrationDetails(*details);
        if (!clear) {
          completion(false, makeNSError(WSErrorCode::badResponse));
          return;
        }
        // Credentials other than those stored: a login the server refused before says nothing
        // of them. The same ones again say nothing new: only a taken login ends that refusal.
        const auto store = authTokenStore();
        const auto before = store ? store->authToken() : std::nullopt;
        const bool renewed = !before || before->clientId != clear->clientId ||
                             before->clientSecret != clear->clientSecret ||
                             before->secretKey != clear->secretKey;
        auto row = MOAuthToken::saveAuthToken(
            EnrolmentCredentials{clear->clientId, clear->secretKey, clear->clientSecret});
        for (auto* text : {&clear->clientId, &clear->clientSecret, &clear->secretKey}) {
          if (*text) wipeText(**text);
        }
        if (!row) {
          completion(false, makeNSError(WSErrorCode::badResponse));
          return;
        }
        RetryPolicy::shared().caseEnrolled();
        if (renewed) {
          // A login taken with the credentials before says nothing of these.
          loginSinceWithdrawal().end();
          RenewalBackoff::shared().clear();
        }
        VevezIrodOperations::setVevezIrodRegistered(true);
        TessarynSettingsAccess::updateAuthToken(row);
        tessaryn::platform::NotificationCenter::defaultCenter().post(
            NotificationName::RegistrationStatusChanged);
        completion(true, std::nullopt);
      });
}

void RegistrationService::unEnrollDevice(ErrorCompletion completion) {
  const auto serial = connectedSerialNumber();
  tessaryn::platform::NSError urlError = makeNSError(WSErrorCode::badRequest);
  const auto url = serial ? serviceUrl(WebServiceURL::unEnrollDevice, *serial, &urlError)
                          : std::nullopt;
  if (!url) {
    detail::answerOnMain(std::move(completion), urlError);
    return;
  }
  SecureWebService::sendRequest(
      RequestModel{*url, std::nullopt, std::nullopt, HTTPMethod::get},
      [completion = std::move(completion)](std::optional<nlohmann::json>,
                                           std::optional<tessaryn::platform::NSError> error) {
        if (!error) {
          // The case is no longer enrolled: its next connection asks the server again.
          HeldServerGrants::shared().forget();
          checkStands().clear();
          tessaryn::platform::NotificationCenter::defaultCenter().post(
              NotificationName::RegistrationStatusChanged);
        }
        if (completion) completion(std::move(error));
      });
}

void watchForEnrolmentConfirmation() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process, as the enrolment screen keeps listening.
    tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        NotificationName::EnrollDeviceNotification,
        [](const tessaryn::platform::Notification& note) {
          const bool* verdict = note.objectAs<bool>();
          if (!verdict || !*verdict) {
            print(PrintCategory::WebService,
                  "An enrolment push for another case; the enrolment still waits.");
            return;
          }
          enrolmentConfirmed() = true;
          if (auto* steps = postConnectControl()) {
            steps->restartQueue(PostConnectStep::registrationProcess);
          }
        });
  });
}

std::optional<RegistrationDetails> RegistrationService::decryptRegistrationDetails(
    const RegistrationDetails& details) {
  auto material = RSAKeyExchangeService::exchangedMaterial();
  auto key = material ? std::optional<std::string>(std::move(material->secretKey))
                      : std::nullopt;
  auto iv = material ? std::optional<std::string>(std::move(material->initVector))
                     : std::nullopt;
  std::optional<RegistrationDetails> result;
  if (key && iv && details.clientId && details.clientSecret && details.secretKey) {
    auto clientId = DataDecryption::aesDecrypt(*key, *iv, *details.clientId);
    auto clientSecret =
        clientId ? DataDecryption::aesDecrypt(*key, *iv, *details.clientSecret) : std::nullopt;
    auto secretKey =
        clientSecret ? DataDecryption::aesDecrypt(*key, *iv, *details.secretKey) : std::nullopt;
    if (clientId && clientSecret && secretKey) {
      registerSecretText("client secret", *clientSecret);
      registerSecretText("case secret key", *secretKey);
      result = RegistrationDetails{*clientId, *secretKey, *clientSecret, std::nullopt,
                                   std::nullopt, std::nullopt};
    }
    for (auto* text : {&clientId, &clientSecret, &secretKey}) {
      if (*text) wipeText(**text);
    }
  }
  if (key) wipeText(*key);
  if (iv) wipeText(*iv);
  return result;
}

}  // namespace tessaryn
