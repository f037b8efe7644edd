// A simulated organisation server: loopback HTTPS (tools/loopback_http) under a test CA,
// every endpoint of the web API with the bodies the framework sends and reads, an enrolment
// state per case serial, OAuth tokens that expire with time or on command, the server side of
// the RSA key exchange, a JSON-lines log of the requests with secrets masked, and faults for
// tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/org_sim/mqtt_material.h"
#include "tools/org_sim/daily_uploads.h"
#include "tools/org_sim/test_ca.h"

namespace org_sim {

// One request as the server received it. The in-memory record keeps the Authorization
// header as sent, so tests can compare tokens; the JSON-lines log never does.
struct ReceivedRequest {
  std::string method;
  std::string path;   // behind the path prefix, e.g. "rest/settings/get" or "oauth/token"
  std::map<std::string, std::string> query;  // decoded
  std::optional<std::string> authorization;
  std::optional<std::string> contentType;
  std::string body;
  int status = 0;
};

// What the simulator answers the next matching request(s) with instead of the normal reply.
struct Fault {
  std::optional<int> status{};               // reply status
  std::optional<std::string> body{};         // reply body as is (malformed JSON, say)
  std::chrono::milliseconds delay{0};        // real-time pause before answering
  bool hold = false;                         // no answer until releaseHeld() or stop()
  int times = 1;                             // how many requests it hits; -1: all
  bool close = false;                        // the connection closed without an answer
  bool holdAnswer = false;                   // the answer made on arrival, sent on releaseHeld()
};

enum class EnrolmentState { notRegistered, waiting, enrolled };

// A request body larger than this is refused (413) by its declared length before it is read,
// and one nested deeper than kMaxBodyDepth or holding more than kMaxBodyValues values (each
// object, array, scalar and key) is refused (413) before it becomes a value, so that what one
// body costs once parsed is bounded by its count rather than its bytes (`[{},{},...]` spends
// two bytes on a value of some hundred). The framework sends nothing near any of them: its
// largest bodies, a hundred rows of an upload, hold a few thousand values.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBodyDepth = 64;
inline constexpr std::size_t kMaxBodyValues = 50000;
// A case serial number longer than this is refused (422).
inline constexpr std::size_t kMaxSerialLength = 64;

// How an outage answers: with `status` (500, 502, 503, 429 ...) and, when given, a Retry-After
// of `retryAfterSeconds`; or, with `close`, by closing the connection without an answer, as a
// server or proxy that drops every request (recorded with status 0).
// With `hang`, each request is held that long without an answer (as a server that accepts
// connections and never answers, behind a proxy that gives up on it), then closed.
struct OutageAnswer {
  int status = 500;
  std::optional<int> retryAfterSeconds = std::nullopt;
  bool close = false;
  std::optional<std::chrono::milliseconds> hang = std::nullopt;
};

// A request to an endpoint that needs a bearer token is refused (401) by its head when it
// declares a body and carries no valid token: the body is never read.
//
// Thread safety: every member may be called from any thread; requests are served on the
// server's own threads.
class OrgSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
    std::string pathPrefix = "/tessaryn-web-sensor/";
    std::shared_ptr<TestCa> ca;  // null: a fresh one
    // How long an access token lives (expires_in says it): past it, a request with the token is
    // refused (401), as after expireAccessTokens().
    std::int64_t tokenLifetimeSeconds = 3600;
    std::ostream* requestLog = nullptr;  // JSON lines; null: none
    // requests() keeps the newest requests only: at most this many, whose bodies together
    // hold at most requestWindowBytes (the newest one always). The log keeps every request.
    std::size_t requestWindow = 1000;
    std::size_t requestWindowBytes = 64 * 1024 * 1024;
    // Key exchanges create cases without a token; once this many cases are known, a key
    // exchange for a new serial number is answered 503.
    std::size_t maxCases = 10000;
    // A connection must deliver each request whole (headers and body) within this time of its
    // first byte, and a TLS handshake within this time of the connection's start, or it is
    // closed; a kept-alive connection with no next request within 5 s (or this time, if
    // shorter) is closed too. Held requests (Fault::hold) do not count against it.
    std::chrono::milliseconds requestReadTimeout{10000};
    // The broker address handed to enrolled cases with the generated client identity.
    std::string mqttBrokerUrl = "ssl://127.0.0.1:8883";
  };

  explicit OrgSimulator(Options options);
  OrgSimulator() : OrgSimulator(Options{}) {}
  ~OrgSimulator();
  OrgSimulator(const OrgSimulator&) = delete;
  OrgSimulator& operator=(const OrgSimulator&) = delete;

  // Binds and serves on a thread of its own; throws std::runtime_error when it cannot bind.
  void start();
  // Releases held requests and stops serving.
  void stop();

  int port() const;
  // "https://127.0.0.1:<port>/tessaryn-web-sensor/".
  std::string baseUrl() const;
  const TestCa& ca() const;

  // Enrolment: a case unknown to the server is not registered; its first enrolment check
  // hands it a registration code and it waits; enrol() completes the enrolment.
  EnrolmentState enrolmentState(const std::string& serial) const;
  void enrol(const std::string& serial, std::string clientId, std::string clientSecret,
             std::string secretKey);
  // The server forgets the case, as an administrator who removes it on the portal: it is not
  // registered, and its tokens are no longer valid.
  void forget(const std::string& serial);
  // The AES key and vector texts of the case's latest key exchange, if any.
  std::optional<std::pair<std::string, std::string>> exchangedKey(const std::string& serial) const;
  // The code a waiting case was handed, in clear.
  std::optional<std::string> registrationCode(const std::string& serial) const;
  // AES-CBC encrypts `plain` under the case's latest exchanged key (base64 text).
  std::optional<std::string> encryptForCase(const std::string& serial, const std::string& plain) const;

  // Tokens: issues a token pair for an enrolled case without a grant (for tests).
  std::pair<std::string, std::string> issueTokens(const std::string& serial);
  void expireAccessTokens();
  void expireRefreshTokens();
  // Answers the next `times` grants of that type ("refresh_token" or "password") with 401;
  // -1: every one.
  void refuseGrants(const std::string& grantType, int times);
  int grantsIssued(const std::string& grantType) const;

  // Faults for requests whose path (behind the prefix) is `path`.
  void injectFault(const std::string& path, Fault fault);
  // Answers `status` to every upload whose array body holds an object with a string value
  // equal to `text`, each time: one bad row refuses the request that carries it, whatever
  // else the request carries. Called again, it replaces the earlier row.
  void refuseRowHolding(std::string text, int status);
  // Closes the connection without an answer (no status) of every upload whose array body holds
  // an object with a string value equal to `text`, as a proxy that drops a body does; none:
  // no longer. Recorded with status 0.
  void closeOnRowHolding(std::optional<std::string> text);
  // Closes the connection without an answer (no status) of every upload whose array body holds
  // `rows` objects or more, as a proxy whose body limit it passes; none: no longer.
  void closeRequestsOfRows(std::optional<std::size_t> rows);
  // An outage: every request to an endpoint is answered as `answer` says for `length` (none:
  // until endOutage()), beginning `after` from now (served as ever until then). Of the grants
  // only: the token endpoint answers so while the others are served as ever, a request with a
  // token that is no longer valid refused (401), as a server whose token service is down.
  enum class OutageOf { everything, grants };
  using OutageAnswer = org_sim::OutageAnswer;
  void startOutage(std::optional<std::chrono::milliseconds> length = std::nullopt,
                   OutageOf what = OutageOf::everything, OutageAnswer answer = {},
                   std::chrono::milliseconds after = {});
  void endOutage();
  // How many requests the server received since it started (not only those requests() keeps),
  // of one path behind the prefix, or of every path; GET <prefix>sim/stats answers the same
  // as {"requests": N, "byPath": {path: N ...}} and is not counted itself.
  std::uint64_t requestCount(const std::string& path = {}) const;
  void releaseHeld();
  // How many requests are being held right now.
  int heldCount() const;

  // The document rest/settings/get answers with (an empty object unless set).
  void setDeviceSettings(nlohmann::json document);

  // What rest/handShake/getSslCert hands an enrolled case, encrypted under the case's latest
  // key exchange. Until set: a PKCS#12 file of a client certificate of this CA named after
  // the case, a random pass phrase, and the options' broker address.
  void setMqttMaterial(MqttMaterial material);
  MqttMaterial mqttMaterial() const;

  // The push service's stand-in: payloads queued for a push token, which the host fetches
  // with GET <prefix>sim/push/<token> (a JSON array; each read empties the queue). enrol()
  // queues {"aps": {"data": {"type": "Device_Enrolled", "serialNumber": ...}}} for the push
  // token the case's latest enrolment check carried.
  void queuePush(const std::string& pushToken, nlohmann::json payload);
  std::vector<nlohmann::json> pendingPushes(const std::string& pushToken) const;
  // A case handed a registration code is enrolled `delay` later with generated credentials
  // (as an administrator would on the portal); no value: only enrol() enrols.
  void setAutoEnrol(std::optional<std::chrono::milliseconds> delay);
  // Enrols every case that is waiting with a code, as an administrator approving them all;
  // returns how many.
  int enrolWaiting();

  // The newest requests, oldest first (see Options::requestWindow).
  std::vector<ReceivedRequest> requests() const;
  // The daily aggregates the server took (status 200), in arrival order; a body of the wrong
  // shape is answered 422 and not kept.
  std::vector<DailyUpload> dailyUploads() const;
  std::vector<ReceivedRequest> requestsFor(const std::string& path) const;
  void clearRequests();

  // One request answered as the server answers it, without a connection (start() is not
  // needed): for exercising the request handling directly. `target` is the path with its query.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer answer(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body);

  // The masked JSON line the log gets for a request.
  static nlohmann::json maskedLogEntry(const ReceivedRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The endpoint table the simulator serves: path behind the prefix, method, whether a bearer
// token is needed, the body kind ("object", "array", "none") and whether a path suffix follows.
struct EndpointRule {
  std::string path;
  std::string method;
  bool bearer;
  std::string body;
  bool suffix;
};
const std::vector<EndpointRule>& endpointRules();

}  // namespace org_sim
