// The web services without a server: the endpoint vocabulary and its URLs, the early failures
// of the request path, the refusals that keep secrets off unverified links, the token and
// enrolment replies, the AES and base64 rules, and the key pair's wire form.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "support/outcome.h"
#include "support/web_service_fixture.h"
#include "tessaryn/platform/base64.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/location/safe_driver_settings.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/call_end_reading.h"
#include "tessaryn/webservice/data_decryption.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/webservice/device_setting_service.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"
#include "tessaryn/webservice/update_device_service.h"
#include "tessaryn/webservice/refresh_token_service.h"
#include "tessaryn/webservice/registration_service.h"
#include "tessaryn/webservice/rsa_key_exchange_service.h"

namespace {

using namespace tessaryn;
using test_support::WebResult;

// Adds no state of its own. It gives TEST_F a suite name over the shared fixture, and gtest builds
// a fresh fixture object for each case, so fixture members do not carry over from one test to the
// next.
class WebServiceTest : public test_support::WebServiceFixture {};

// Makes the ciphertexts the decryption tests read, going straight to OpenSSL so that encryption
// and decryption do not share code. EVP takes bare pointers for key and iv and reads 16 bytes from
// each, so both strings must hold at least that many. Padding stays at the OpenSSL default,
// PKCS#7.
std::string aes128CbcBase64(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Padding adds between 1 and 16 bytes, so 32 spare bytes are enough for any length. An 11-byte
  // text gets 43 bytes of room and uses 16.
  std::vector<std::uint8_t> out(plain.size() + 32);
  int written = 0, last = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(context, out.data(), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The final call writes the padded last block behind whatever the update wrote. For 11 bytes of
  // text the update writes 0 bytes and this one 16, so the offset must be the first count.
  EVP_EncryptFinal_ex(context, out.data() + written, &last);
  EVP_CIPHER_CTX_free(context);
  // Cuts the buffer to the bytes really written. Without this the zeros left at its end would be
  // encoded too and would read as further cipher blocks.
  out.resize(static_cast<std::size_t>(written + last));
  return platform::base64Encode(out);
}

// Without a server URL every call that answers its caller fails the same way, saying why, and
// the log says it once, however many calls meet it; setting an address and losing it again
// says it once more.
TEST_F(WebServiceTest, WithoutAServerEveryCallFailsWithOneErrorSayingWhyAndTheLogSaysItOnce) {
  // One row per service call. Wrapping each call in the same function type lets static functions
  // and member functions run through a single loop.
  struct Call {
    const char* name;
    std::function<void(std::function<void(std::optional<tessaryn::platform::NSError>)>)> start;
  };
  // The registration and key exchange rows call through a temporary object that is destroyed when
  // the row returns, so an answer that comes later comes after that object is gone.
  const std::vector<Call> calls = {
      {"settings", [](auto done) { DeviceSettingService::getDeviceSettings(done); }},
      {"certificate", [](auto done) { GetSLLCertificateService::getSSLCerificate(done); }},
      {"issue types", [](auto done) { GetIssueTypeService::getIssueType(done); }},
      {"location", [](auto done) { LocationUpdateWebService::updateLocation(1.0, 2.0, done); }},
      {"device report", [](auto done) { UpdateDeviceService::updateDevice(done); }},
      {"safe driver", [](auto done) { SafeDriverServices::blackListUserDevice(done); }},
      {"unenrolment", [](auto done) { RegistrationService().unEnrollDevice(done); }},
      {"password grant", [](auto done) { RegistrationService().authenticateUser(done); }},
      {"key exchange", [](auto done) { RSAKeyExchangeService().performKeyExchange(done); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      // The outer optional says whether the completion ran, the inner one whether it brought an
      // error. The mutex is there because the completion may run on a different thread from the
      // one polling.
      std::optional<std::optional<tessaryn::platform::NSError>> outcome;
      std::mutex mutex;
      call.start([&](std::optional<tessaryn::platform::NSError> error) {
        std::lock_guard lock(mutex);
        // Assigning an empty error still fills the outer optional. A call that wrongly succeeded
        // would therefore end the wait and fail at the check of the inner value, instead of
        // looking like a call that never answered.
        outcome = std::move(error);
      });
      ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return outcome.has_value();
      }));
      ASSERT_TRUE(*outcome);
      EXPECT_EQ(**outcome, noServerUrlError());
      EXPECT_EQ((*outcome)->code, 400);
      EXPECT_NE((*outcome)->localizedDescription.find("No server URL is set"), std::string::npos);
    }
    // Nine calls meet the missing address in each round, yet the total grows by one: 1 line after
    // round 0, 2 after round 1. The set and unset below is what lets the second line appear.
    EXPECT_EQ(log().linesWith("No server URL is set").size(), 1u + static_cast<std::size_t>(round));
    WebServiceSettings::setServerUrl("https://org.example/");
    WebServiceSettings::setServerUrl(std::nullopt);
  }
}

TEST_F(WebServiceTest, EndpointUrlsFollowTheBaseUrlWithOneSlashAndEncodedSuffixes) {
  // Pins the length of the list, so adding or removing an endpoint means changing this number as
  // well.
  EXPECT_EQ(kAllWebServiceURLs.size(), 29u);
  for (const auto endpoint : kAllWebServiceURLs) {
    // The base address supplies the slash between the two parts, so a path that began with one
    // would give a double slash.
    EXPECT_FALSE(rawValue(endpoint).starts_with("/"));
    EXPECT_EQ(webServiceURLFromRawValue(rawValue(endpoint)), endpoint);
  }
  EXPECT_EQ(rawValue(WebServiceURL::addBarcodeData), "rest/barcodeTransation/add");
  EXPECT_FALSE(webServiceURLFromRawValue("rest/nothing"));

  // No server: the step is logged and nothing is built.
  EXPECT_FALSE(endpointUrl(WebServiceURL::getDeviceSettings));
  EXPECT_EQ(log().linesWith("No server URL is set").size(), 1u);

  // The configured address gains its slash; the environment is the fallback.
  {
    test_support::ScopedEnvironment environment("TESSARYN_SERVER_URL",
                                                "https://env.example/tessaryn-web-sensor");
    // The environment value has no trailing slash and gains one here. The configured address below
    // already ends in one and must not get a second. It also wins while the environment variable
    // is still set.
    EXPECT_EQ(endpointUrl(WebServiceURL::getDeviceSettings),
              "https://env.example/tessaryn-web-sensor/rest/settings/get");
    WebServiceSettings::setServerUrl("https://org.example/tessaryn-web-sensor/");
    EXPECT_EQ(endpointUrl(WebServiceURL::updateBaseCaseBatteryStatus, "57"),
              "https://org.example/tessaryn-web-sensor/rest/baseCase/updateBatteryStatus/57");
  }
  // The suffix is encoded as one path segment: the slash becomes %2F and the question mark %3F, so
  // a token cannot add a path level or open a query. The configured address outlives the
  // environment scope that ended above.
  EXPECT_EQ(endpointUrl(WebServiceURL::updateAPNSToken, "a/b?c=d&e f"),
            "https://org.example/tessaryn-web-sensor/rest/hostDevice/updateFCMId/a%2Fb%3Fc%3Dd%26e%20f");
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(mqttClientID("VX-1"), "tessaryn-VX-1");
}

TEST_F(WebServiceTest, ErrorCodesKeepTheirCodesAndMessages) {
  EXPECT_EQ(fromRawValue<WSErrorCode>(401), WSErrorCode::unAuthorizedError);
  EXPECT_FALSE(fromRawValue<WSErrorCode>(500));
  const auto error = makeNSError(WSErrorCode::internetFailure);
  EXPECT_EQ(error, (tessaryn::platform::NSError{"com.tessaryn.error", 100, "Please check network."}));
  EXPECT_EQ(errorMessage(WSErrorCode::unAuthorizedError), "Authorized user.");
  EXPECT_EQ(errorMessage(WSErrorCode::requestTimeout), "Requeset timed out, please check network.");
  EXPECT_EQ(errorCode(SDErrorCode::locationDenied), 418);
  EXPECT_NE(errorMessage(SDErrorCode::locationDenied).find("Settigs app"), std::string::npos);
}

// A refusal before anything is sent answers like every reply: on the main queue, after the
// call (a caller holding a lock across it does not meet its own completion).
TEST_F(WebServiceTest, EarlyFailuresAnswerOnTheMainQueueAfterTheCallAndSendNothing) {
  WebServiceSettings::setServerUrl("https://org.example/tessaryn-web-sensor/");
  // A complete row, in the order client id, client secret, secret key, access token, refresh
  // token. With everything in place, each case below breaks just one condition.
  store().setRow(AuthTokenRow{"id", "secret", "key", "access", "refresh"});
  const RequestModel get{*endpointUrl(WebServiceURL::getDeviceSettings), std::nullopt,
                         std::nullopt, HTTPMethod::get};
  log().lines();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int code;
  };
  // An empty access token counts the same as a missing row, and both share code 419 with the
  // missing connected case. Only the network has its own code, 100.
  const std::vector<Case> cases = {
      {"no network", [&] { setNetwork(tessaryn::platform::NetworkStatus::notReachable); }, 100},
      {"no connected case",
       [&] { setConnectedSerialNumberSource([] { return std::optional<std::string>(); }); }, 419},
      {"empty access token", [&] { store().setRow(AuthTokenRow{"id", "secret", "key", "", "r"}); }, 419},
      {"no token row", [&] { store().setRow(std::nullopt); }, 419},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    drainMain();  // the watcher's own line about the changed network
    const auto before = log().lines().size();
    WebResult result;
    std::atomic<bool> onMain{false};
    SecureWebService::sendRequest(
        get, [&, completion = result.completion()](auto value, auto error) {
          // The thread is noted before the result is completed, so the flag is already set when
          // the wait below returns.
          onMain = tessaryn::platform::RunLoop::isMainThread();
          completion(std::move(value), std::move(error));
        });
    ASSERT_TRUE(waitFor(result));
    // Lets the main queue run dry before counting, so a second completion still queued there would
    // be seen and would break the count of one.
    drainMain();
    EXPECT_EQ(result.callCount(), 1);
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, "com.tessaryn.error");
    EXPECT_EQ(result.error->code, c.code);
    // An early refusal adds no log line of its own. The count was taken after the queue was
    // drained, so the line about the network change is not counted.
    EXPECT_EQ(log().lines().size(), before);
    // Puts back all three conditions, whichever one the case broke, so that the next case starts
    // from a working state.
    setNetwork(tessaryn::platform::NetworkStatus::reachableViaWiFi);
    drainMain();
    setConnectedSerialNumberSource([] { return std::optional<std::string>(kSerial); });
    store().setRow(AuthTokenRow{"id", "secret", "key", "access", "refresh"});
  }
}

// Three steps under one token row: a remote host, a loopback host, then the key exchange. The
// address set for the second step stays in force for the third.
TEST_F(WebServiceTest, PlainHttpLeavesOnlyForLoopbackAndNeverCarriesTheKeyExchange) {
  store().setRow(AuthTokenRow{"id", "secret", "key", "access", "refresh"});
  // A remote host over plain http: refused before anything leaves.
  WebServiceSettings::setServerUrl("http://org.example/tessaryn-web-sensor/");
  WebResult remote;
  SecureWebService::sendRequest(RequestModel{*endpointUrl(WebServiceURL::getDeviceSettings),
                                             std::nullopt, std::nullopt, HTTPMethod::get},
                                remote.completion());
  ASSERT_TRUE(waitFor(remote));
  ASSERT_TRUE(remote.error);
  EXPECT_EQ(remote.error->code, 418);
  EXPECT_EQ(remote.error->localizedDescription, "Plain http is only allowed to a loopback host.");

  // A loopback host over plain http: sent, with a warning (nobody listens on port 1). A secure
  // array request goes out even without a connected case.
  WebServiceSettings::setServerUrl("http://127.0.0.1:1/tessaryn-web-sensor/");
  setConnectedSerialNumberSource([] { return std::optional<std::string>(); });
  WebResult loopback;
  SecureWebService::sendRequest(RequestModel{*endpointUrl(WebServiceURL::addIssue), std::nullopt,
                                             nlohmann::json::array(), HTTPMethod::post},
                                loopback.completion());
  ASSERT_TRUE(waitFor(loopback));
  ASSERT_TRUE(loopback.error);
  // The domain tells the two kinds of failure apart. An early refusal for a missing case would
  // carry com.tessaryn.error and 419; this one comes from the attempt to connect, which shows that
  // the request got past those checks.
  EXPECT_EQ(loopback.error->domain, "com.tessaryn.webservice");
  EXPECT_EQ(loopback.error->code, 418);
  EXPECT_EQ(log().linesWith("Warning: plain http to loopback host 127.0.0.1").size(), 1u);

  // The key exchange wants https even on loopback.
  test_support::Outcome<std::optional<tessaryn::platform::NSError>> exchange;
  RSAKeyExchangeService().performKeyExchange(exchange.completion());
  const auto [error] = exchange.wait(harness());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 400);
}

TEST_F(WebServiceTest, RefreshWithoutStoredCredentialsFailsAtOnce) {
  WebServiceSettings::setServerUrl("https://org.example/tessaryn-web-sensor/");
  // Two ways to lack credentials: no row at all, and a row whose refresh token is absent.
  for (const auto& row : {std::optional<AuthTokenRow>(), std::optional<AuthTokenRow>(AuthTokenRow{"id", "secret", "key", "a", std::nullopt})}) {
    store().setRow(row);
    std::optional<tessaryn::platform::NSError> outcome;
    // The outcome is read right after the call, with no wait and no lock, so this failure must be
    // answered before the function returns. That differs from sendRequest, whose early failures
    // arrive later on the main queue.
    RefreshTokenService::getRefreshTokenFromServer([&](std::optional<tessaryn::platform::NSError> e) { outcome = e; });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, makeNSError(WSErrorCode::badRequest));
  }
  // Each value holds a character with a meaning in a query string. Left raw, the ampersand in id&1
  // would end the parameter early, and the plus in r+3 could be read as a blank.
  store().setRow(AuthTokenRow{"id&1", "s=2", "key", "a", "r+3"});
  EXPECT_EQ(RefreshTokenService::refreshTokenUrl(),
            "https://org.example/tessaryn-web-sensor/oauth/token?grant_type=refresh_token"
            "&client_id=id%261&client_secret=s%3D2&refresh_token=r%2B3");
  EXPECT_EQ(RegistrationService::shared().authenticateUserRequestParam(),
            "https://org.example/tessaryn-web-sensor/oauth/token?grant_type=password"
            "&client_id=id%261&client_secret=s%3D2&serialNo=VX-000123&secretKey=key");
}

TEST_F(WebServiceTest, TokenRepliesNeedAllFiveKeysAndAFailedStoreFailsTheGrant) {
  const nlohmann::json full = {{"access_token", "a"}, {"token_type", "bearer"}, {"refresh_token", "r"},
                               {"expires_in", 3600}, {"scope", "read"}};
  EXPECT_TRUE(AuthToken::decode(full));
  auto extra = full;
  extra["jti"] = "x";
  EXPECT_TRUE(AuthToken::decode(extra));
  auto noScope = full;
  noScope.erase("scope");
  auto textExpiry = full;
  textExpiry["expires_in"] = "3600";
  // A missing key, a number sent as text and a reply that is not an object. The text "3600" is
  // refused and not converted.
  for (const auto& bad : {noScope, textExpiry, nlohmann::json::array()}) {
    tessaryn::platform::NSError error;
    EXPECT_FALSE(AuthToken::decode(bad, &error)) << bad;
    EXPECT_FALSE(error.localizedDescription.empty());
  }
  EXPECT_EQ(AuthToken::decode(full)->encode(), full);

  store().setRow(AuthTokenRow{"id", "secret", "key", "old", "old"});
  // The function returns an error or nothing, so an empty result means the tokens were stored.
  EXPECT_FALSE(storeTokenReply(full));
  EXPECT_EQ(store().authToken()->accessToken, "a");
  store().failWrites(true);
  EXPECT_EQ(storeTokenReply(full), makeNSError(WSErrorCode::unknown));
  // Writes still fail at this point, yet the answer is badResponse and not unknown: the reply is
  // decoded before the store is touched.
  EXPECT_EQ(storeTokenReply(nlohmann::json("text")), makeNSError(WSErrorCode::badResponse));
}

TEST_F(WebServiceTest, EnrolmentRepliesDecodeByTheirKinds) {
  // An empty msg does not mean waiting. The unknown key is accepted on the way in and left out
  // again when the details are encoded, while the empty msg is kept.
  const auto enrolled = RegistrationDetails::decode(
      {{"msg", ""}, {"clientId", "c"}, {"clientSecret", "s"}, {"secretKey", "k"}, {"other", 1}});
  ASSERT_TRUE(enrolled);
  EXPECT_FALSE(enrolled->isWaitingForEnrolment());
  EXPECT_EQ(enrolled->encode(), (nlohmann::json{{"clientId", "c"}, {"secretKey", "k"},
                                                {"clientSecret", "s"}, {"msg", ""}}));
  // A null validTill reads as absent. A text in its place, as in the check further down, makes the
  // whole reply fail.
  const auto waiting = RegistrationDetails::decode({{"msg", "wait"}, {"regKey", "x"}, {"validTill", nullptr}});
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->isWaitingForEnrolment());
  EXPECT_FALSE(waiting->validTill);
  EXPECT_FALSE(RegistrationDetails::decode({{"msg", "wait"}, {"validTill", "1700000000000"}}));
  EXPECT_FALSE(RegistrationDetails::decode({{"clientId", 5}}));
}

TEST_F(WebServiceTest, AesDecryptionFollowsTheWireRules) {
  const std::string key = "0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  const auto cipher = aes128CbcBase64(key, iv, "REG-CODE-77");
  EXPECT_EQ(DataDecryption::aesDecrypt(key, iv, cipher), "REG-CODE-77");
  // Line breaks and blanks inside the base64 text are skipped.
  std::string broken = cipher;
  broken.insert(8, "\r\n ");
  EXPECT_EQ(DataDecryption::aesDecrypt(key, iv, broken), "REG-CODE-77");
  // 24- and 32-byte keys select AES-192 and AES-256; other lengths fail.
  EXPECT_FALSE(DataDecryption::aesDecrypt("short", iv, cipher));
  EXPECT_FALSE(DataDecryption::aesDecrypt(key, "short-iv", cipher));
  // Twenty bytes are not whole blocks: nothing, never a partial text.
  EXPECT_FALSE(DataDecryption::aesDecrypt(key, iv, platform::base64Encode(std::vector<std::uint8_t>(20, 7))));
  // An empty input gives no result at all, not an empty text.
  EXPECT_FALSE(DataDecryption::aesDecrypt(key, iv, ""));
  // Text must be ASCII; the data form takes any bytes.
  const auto binary = aes128CbcBase64(key, iv, "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(DataDecryption::aesDecrypt(key, iv, binary));
  EXPECT_EQ(DataDecryption::aesDecryptForData(key, iv, binary)->size(), 5u);

  // Credentials: all three required, with the pair from the keychain.
  RegistrationDetails details{aes128CbcBase64(key, iv, "client"), aes128CbcBase64(key, iv, "case-key"),
                              aes128CbcBase64(key, iv, "client-secret"), std::string(), std::nullopt,
                              std::nullopt};
  EXPECT_FALSE(RegistrationService::decryptRegistrationDetails(details));  // no pair stored
  // This stored secretKey is the AES key that opens the details. It is a different value from the
  // secretKey field inside them, which decrypts to case-key.
  ASSERT_TRUE(KeychainWrapper::setValue(key, KeychainWrapper::Keys::secretKey));
  ASSERT_TRUE(KeychainWrapper::setValue(iv, KeychainWrapper::Keys::initVector));
  const auto clear = RegistrationService::decryptRegistrationDetails(details);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->clientId, "client");
  EXPECT_EQ(clear->clientSecret, "client-secret");
  EXPECT_EQ(clear->secretKey, "case-key");
  EXPECT_FALSE(clear->msg);
  // One missing field fails the whole set, so a caller does not receive half of the credentials.
  details.secretKey.reset();
  EXPECT_FALSE(RegistrationService::decryptRegistrationDetails(details));
}

// The strict decoder refuses a line break inside the text and a missing padding sign. The AES path
// above accepts text with blanks in it, so the two do not follow the same rule.
TEST_F(WebServiceTest, Base64StrictDecodingSkipsNothing) {
  EXPECT_EQ(platform::base64Decode("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_FALSE(platform::base64Decode("aGVs\nbG8="));
  EXPECT_FALSE(platform::base64Decode("aGVsbG8"));
  EXPECT_EQ(platform::base64Encode("hi"), "aGk=");
}

TEST_F(WebServiceTest, ThePublicKeyIsOneLineOfBase64OfAnRsa1024SubjectPublicKeyInfo) {
  tessaryn::platform::NSError error;
  const auto first = RSAKeyExchangeService::generateKeyPair(&error);
  const auto second = RSAKeyExchangeService::generateKeyPair(&error);
  ASSERT_TRUE(first && second);
  const std::string& text = first->second;
  // 162 bytes are 54 groups of three, and each group gives four characters: 216 with no padding.
  // That is why the next check can rule out the equals sign. Ruling out the dash and line breaks
  // also excludes a PEM header.
  EXPECT_EQ(text.size(), 216u);
  EXPECT_EQ(text.find_first_of("=\n\r\t -"), std::string::npos);
  EXPECT_NE(text, second->second);
  const auto der = platform::base64Decode(text);
  ASSERT_TRUE(der);
  ASSERT_EQ(der->size(), 162u);
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a copy and the
  // buffer's own start stays untouched.
  const unsigned char* cursor = der->data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size()));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
  // Must start as null: OpenSSL then allocates the number itself, and the caller has to free it.
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
  EVP_PKEY_free(key);
}

// How a call sent until the server takes it reads its end: only trouble, no answer, a held
// back turn or a missing network make it go again at the next turn; a refusal, of what it
// carried or of the grant, and a failure of its own before it went wait for the next time it
// is asked for, where they would meet the same again.
TEST(CallEndReading, OnlyWhatTheServerOrTheNetworkMayCureGoesAgain) {
  const auto web = [](std::int64_t code) {
    return tessaryn::platform::NSError{std::string(kWebServiceErrorDomain), code, "failed"};
  };
  // An empty read stands for a call that ended before any answer was judged, so the error alone
  // must decide. An empty error stands for success.
  struct Case {
    const char* name;
    std::optional<ServerAnswer> read;
    std::optional<tessaryn::platform::NSError> error;
    CallEnd end;
  };
  // The two grantRefused rows show that the kind of answer is not enough by itself: with 401 the
  // call is refused, with 503 it waits. Among the rows without an answer, a held back turn and a
  // missing network wait, while a missing access token is refused.
  const std::vector<Case> cases = {
      {"taken", ServerAnswer::taken, std::nullopt, CallEnd::taken},
      {"503", ServerAnswer::serverTrouble, web(503), CallEnd::waits},
      {"no answer", ServerAnswer::noAnswer, web(errorCode(WSErrorCode::badResponse)),
       CallEnd::waits},
      {"dropped while others are answered", ServerAnswer::requestDropped,
       web(errorCode(WSErrorCode::badResponse)), CallEnd::waits},
      {"held back", std::nullopt, heldBackError(RetryPolicy::Needs::login), CallEnd::waits},
      {"no network", std::nullopt, web(errorCode(WSErrorCode::internetFailure)), CallEnd::waits},
      {"404", ServerAnswer::rowRefused, web(404), CallEnd::refused},
      {"401 after the renewal", ServerAnswer::grantRefused, web(401), CallEnd::refused},
      {"the renewal's grant met 503", ServerAnswer::grantRefused, web(503), CallEnd::waits},
      {"no access token", std::nullopt, web(errorCode(WSErrorCode::userNotAuthorised)),
       CallEnd::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallEnd> ends;
    RequestModel model;
    int readBefore = 0;
    // A reader already set on the model must survive. It is installed before callEndCompletion is
    // given the model, and the count at the end checks that it still runs once for each answer.
    model.read = [&](ServerAnswer) { ++readBefore; };
    auto completion = callEndCompletion(model, [&](CallEnd end) { ends.push_back(end); });
    if (c.read) model.read(*c.read);
    // Mirrors the shape of a real reply: a value without an error, or an error without a value.
    completion(c.error ? std::nullopt : std::optional<nlohmann::json>(nlohmann::json::object()),
               c.error);
    // Comparing the whole list checks the kind of end and also that it was reported exactly once.
    EXPECT_EQ(ends, std::vector<CallEnd>{c.end});
    EXPECT_EQ(readBefore, c.read ? 1 : 0);
  }
}

}  // namespace
