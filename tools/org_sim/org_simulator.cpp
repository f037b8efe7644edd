// The simulated organisation server: routing, the endpoint rules, enrolment, tokens, the key
// exchange's server side, faults and the masked request log.
#include "tools/org_sim/org_simulator.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "tessaryn/platform/base64.h"
#include "tools/bounded_json/bounded_json.h"
#include "tools/loopback_http/server.h"

namespace org_sim {
namespace {

// Takes a pointer and a length because the buffers filled by OpenSSL here can be longer than the
// part that holds output.
std::string base64(const unsigned char* data, std::size_t size) {
  return tessaryn::platform::base64Encode(std::span(data, size));
}

// Empty text counts as undecodable, so serveKeyExchange() answers a blank key with the same
// refusal as a malformed one.
std::optional<std::vector<unsigned char>> unbase64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return tessaryn::platform::base64Decode(text);
}

// Makes the tokens, registration codes, generated credentials and AES keys. Letters and digits
// alone keep the result usable in a query, a header or JSON without escaping.
std::string randomText(std::size_t length) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  std::string out;
  // There are 26 + 26 + 10 = 62 characters, and each random byte picks one by its remainder: 200
  // leaves 200 - 3 * 62 = 14, which is 'O'. Changing the alphabet means changing this number too.
  for (auto b : bytes) out.push_back(kCharacters[b % 62]);
  return out;
}

// Encrypts a short text with the client's public key and gives it as base64. A refusal at any step
// leaves `result` empty, and the context is freed on every path.
std::optional<std::string> rsaEncrypt(EVP_PKEY* key, const std::string& plain) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  std::optional<std::string> result;
  std::size_t size = 0;
  // The first EVP_PKEY_encrypt has no output buffer and only reports the size needed. The order
  // matters: the padding can be set only after the init, and it decides how long a text the key
  // can take.
  if (context && EVP_PKEY_encrypt_init(context) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_encrypt(context, nullptr, &size, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size()) > 0) {
    std::vector<unsigned char> out(size);
    // This call sets `size` to the bytes really written, which is why the base64 below uses `size`
    // and not the length of `out`.
    if (EVP_PKEY_encrypt(context, out.data(), &size,
                         reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) > 0) {
      result = base64(out.data(), size);
    }
  }
  EVP_PKEY_CTX_free(context);
  return result;
}

// AES in CBC mode with OpenSSL's standard block padding, given as base64. The characters of `key`
// and `iv` are the key bytes themselves, not a hex or base64 form of them.
std::optional<std::string> aesEncrypt(const std::string& key, const std::string& iv,
                                      const std::string& plain) {
  // The key's length picks the variant: 16 characters mean AES-128, 24 mean AES-192 and 32 mean
  // AES-256. Another length gives no cipher, and the function returns nothing.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  // A CBC vector is one block long, 16 bytes. OpenSSL would read that many from the pointer
  // whatever the string holds, so a shorter one must be refused first.
  if (!cipher || iv.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. A text of 20 bytes becomes 32, and
  // one of 16 becomes 32 as well, since a full block is padded with another.
  std::vector<unsigned char> out(plain.size() + 32);
  int written = 0;
  int last = 0;
  const bool ok =
      EVP_EncryptInit_ex(context, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(context, out.data(), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  // EVP_EncryptUpdate wrote the whole blocks and EVP_EncryptFinal_ex the padded last one, so the
  // length of the result is the sum of both.
  return base64(out.data(), static_cast<std::size_t>(written + last));
}

// The JSON keys whose values maskJson() hides, matched exactly and with their case. A new secret
// field has to be added here, or the request log shows it in clear.
const std::set<std::string>& secretKeys() {
  static const std::set<std::string> keys = {
      "secretKey", "initVector", "clientId", "clientSecret", "regKey", "access_token",
      "refresh_token", "client_id", "client_secret", "password", "mqttCerP12", "p12",
      "publicKey", "fcmRegId", "apnsToken"};
  return keys;
}

// Walks with a list of its own rather than recursing, so the depth of a body costs no stack.
void maskJson(nlohmann::json& document) {
  // The pointers stay valid during the walk because values are replaced in place: no object or
  // array on the list gains or loses an element.
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      for (auto& [key, child] : value.items()) {
        if (secretKeys().contains(key)) {
          // The whole value is replaced, be it a string, an object or an array, and it is not put
          // on the list, so nothing below a secret key is visited.
          child = "***";
        } else {
          pending.push_back(&child);
        }
      }
    } else if (value.is_array()) {
      for (auto& child : value) pending.push_back(&child);
    }
  }
}

}  // namespace

// What the server keeps per case and per token; outside the anonymous namespace because the
// simulator's state (an external type) holds them.
namespace detail {

// One case by its serial number. A key exchange fills `aes`, the first enrolment check after it
// moves the state to waiting and makes `regKey` and `validTill`, and enrolment sets the three
// credentials. Unenrolling puts a blank record in its place.
struct CaseRecord {
  EnrolmentState state = EnrolmentState::notRegistered;
  std::string pushToken;  // fcmRegId of the latest enrolment check
  std::string regKey;
  // Milliseconds since the Unix epoch, as sent to the client.
  std::int64_t validTill = 0;
  std::string clientId, clientSecret, secretKey;
  std::optional<std::pair<std::string, std::string>> aes;  // key text, vector text
};

// Used for access and refresh tokens alike; the token's text is the key of the map that holds the
// record. `expired` is the switch a test throws, `expiresAt` the end by the clock.
struct TokenRecord {
  std::string serial;
  bool expired = false;
  // Without a lifetime given, the end lies as far off as the clock can count. Refresh tokens are
  // stored that way.
  std::chrono::steady_clock::time_point expiresAt = std::chrono::steady_clock::time_point::max();
};

}  // namespace detail

using detail::CaseRecord;
using detail::TokenRecord;

namespace {

// The connections the simulator serves at once, and from one client address: a test's held
// requests (Fault::hold) keep theirs until released.
constexpr std::size_t kMaxConnections = 128;
// Half of all connections, so a single address cannot take every place and shut out the others.
constexpr std::size_t kMaxConnectionsPerAddress = 64;
// The framework's requests carry a bearer token and a few short headers.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A kept-alive connection with no next request within this time is closed.
constexpr std::chrono::milliseconds kKeepAliveIdle{5000};
// The bodies read at once, endpoints without a token among them: a few of the largest, far
// more of the framework's uploads; past it a client is told to come back (503).
constexpr std::size_t kMaxBodyBytesInFlight = 4 * kMaxBodyBytes;

// The token of an Authorization field's "Bearer" credentials. The scheme's name is
// case-insensitive (the framework sends "bearer", other clients "Bearer"), and one or more
// spaces part it from the token.
std::optional<std::string> bearerToken(std::string_view field) {
  constexpr std::string_view kScheme = "bearer";
  // The field must be longer than the scheme and have a space right after it, so "bearer" alone
  // and "bearerabc" are turned down. The size check comes first, as it makes the index valid.
  if (field.size() <= kScheme.size() || field[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(field[i])) != kScheme[i]) return std::nullopt;
  }
  // Skips every space after the scheme: in "Bearer  abc" the search starts at index 6 and finds
  // the token at 8. A field with nothing but spaces behind the scheme has no token.
  const auto token = field.find_first_not_of(' ', kScheme.size());
  if (token == std::string_view::npos) return std::nullopt;
  return std::string(field.substr(token));
}

}  // namespace

// Each entry gives the path behind the prefix, the method, whether a token is needed, the kind of
// body, and whether more text must follow the path. The list is built once and not changed, so
// ruleFor() can hand out pointers into it.
const std::vector<EndpointRule>& endpointRules() {
  static const std::vector<EndpointRule> rules = {
      {"rest/register/checkIfRegistered", "POST", false, "object", false},
      {"oauth/token", "POST", false, "none", false},
      {"rest/device/update", "POST", true, "object", false},
      {"rest/hostDevice/updateFCMId/", "GET", true, "none", true},
      {"rest/register/unenrollDevice/", "GET", true, "none", true},
      {"rest/handShake/init", "POST", false, "object", false},
      {"rest/handShake/getSslCert", "GET", true, "none", false},
      {"rest/baseCase/updateBatteryStatus/", "GET", true, "none", true},
      {"rest/hostDevice/updateBatteryStatus/", "GET", true, "none", true},
      {"rest/operationTime/add/", "POST", true, "array", false},
      {"rest/settings/get", "GET", true, "none", false},
      {"rest/shockEvent/add", "POST", true, "array", false},
      {"rest/tessarynAdminShockEvent/add", "POST", true, "array", false},
      {"rest/barcodeTransation/add", "POST", true, "array", false},
      {"rest/shockEvent/add/realTime", "POST", true, "array", false},
      {"rest/distanceTravelled/add/", "POST", true, "array", false},
      {"rest/workingEnvironment/add/daily", "POST", true, "array", false},
      {"rest/barometricPressureNAltitude/add/daily", "POST", true, "array", false},
      {"rest/heatIndex/add/daily", "POST", true, "array", false},
      {"rest/barcodeScan/add", "POST", true, "array", false},
      {"rest/distanceTravelled/add/realTime", "POST", true, "array", false},
      {"rest/workingEnvironment/add/realTime", "POST", true, "array", false},
      {"rest/barometricPressure/add/realTime", "POST", true, "array", false},
      {"rest/heatIndex/add/realTime", "POST", true, "array", false},
      {"rest/safeDriver/deviceInMotion", "GET", true, "none", false},
      {"rest/safeDriver/deviceNotInMotion", "GET", true, "none", false},
      {"rest/device/updateDeviceLocation", "POST", true, "object", false},
      {"rest/issue/get/types", "GET", true, "none", false},
      {"rest/issue/add", "POST", true, "array", false},
  };
  return rules;
}

// The simulator's state and its request handling. A request passes screen() first, on its head
// alone, and then handle(), which goes through outage, faults, the sim/ paths and the endpoint
// rules before serveEndpoint() picks the answer. Both end in record(), apart from the statistics
// request. Handler threads, the enrolment timer and the test's own calls share the maps below.
struct OrgSimulator::Impl {
  Options options;
  std::shared_ptr<TestCa> ca;
  std::unique_ptr<loopback_http::Server> server;
  int port = 0;

  // Guards the state shared between threads. It is not recursive: methods whose names end in
  // Locked expect it held, while those that take it themselves, such as record(), inOutage() and
  // answerOutage(), must not be called with it held.
  mutable std::mutex mutex;
  std::condition_variable released;
  // Goes up with each releaseHeld(). A held request remembers the number it met and goes on once
  // it differs.
  std::uint64_t releaseGeneration = 0;
  bool stopping = false;
  // Requests waiting at this moment, by a fault or by an outage that hangs; heldCount() reports it
  // so that a test can wait until its request has arrived.
  int held = 0;
  std::map<std::string, CaseRecord> cases;
  std::map<std::string, TokenRecord> accessTokens;
  std::map<std::string, TokenRecord> refreshTokens;
  std::map<std::string, int> refusals;  // grant type -> remaining (-1 forever)
  std::map<std::string, int> grantsIssued;
  std::map<std::string, std::deque<Fault>> faults;
  // The text of the row refused wherever it goes, and the status it is refused with.
  std::optional<std::pair<std::string, int>> refusedRow;
  // The text of the row whose requests are closed without an answer.
  std::optional<std::string> closedRow;
  // Array bodies with at least this many rows have their connection closed.
  std::optional<std::size_t> closedRows;
  // While an outage lasts: from when, and until when (none: until ended).
  bool outage = false;
  std::chrono::steady_clock::time_point outageFrom;
  OrgSimulator::OutageOf outageOf = OrgSimulator::OutageOf::everything;
  OrgSimulator::OutageAnswer outageAnswer;
  std::optional<std::chrono::steady_clock::time_point> outageUntil;
  // Every request received, by path.
  std::map<std::string, std::uint64_t> counts;
  // The sum of `counts`. Neither is cut by the request window or by clearRequests().
  std::uint64_t countTotal = 0;
  nlohmann::json deviceSettings = nlohmann::json::object();
  std::optional<MqttMaterial> mqtt;
  std::map<std::string, std::vector<nlohmann::json>> pushes;  // push token -> payloads
  std::optional<std::chrono::milliseconds> autoEnrol;
  // One timer for every case waiting to be enrolled automatically: serials by when they are due.
  std::multimap<std::chrono::steady_clock::time_point, std::string> enrolDue;
  // Wakes the timer thread when a case is scheduled or the simulator stops.
  std::condition_variable enrolWake;
  std::thread enrolTimer;
  std::deque<ReceivedRequest> received;
  // The body bytes of the requests in `received`, kept in step with it so that record() need not
  // add them up each time.
  std::size_t receivedBytes = 0;
  std::vector<DailyUpload> dailyUploads;
  // Keeps log lines whole when handlers write at once. It is apart from `mutex` so that a slow log
  // stream does not hold up the shared state.
  std::mutex logMutex;

  // The access token lives for the token lifetime (a century at most, which the clock can
  // count); the refresh token until it is used or expired on command.
  std::pair<std::string, std::string> issueTokensLocked(const std::string& serial) {
    std::string access = randomText(32);
    std::string refresh = randomText(32);
    // 100 * 365 * 24 * 3600 is 3,153,600,000 seconds. Without the cap, a very large configured
    // lifetime added to the current time would overflow the clock's count.
    constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600;
    const auto lifetime = std::chrono::seconds(std::min(options.tokenLifetimeSeconds, kCentury));
    accessTokens[access] = {serial, false, std::chrono::steady_clock::now() + lifetime};
    refreshTokens[refresh] = {serial, false};
    return {access, refresh};
  }

  // With the lock held: the fault for this request, if one is queued for its path. Faults of a
  // path are used in the order they were injected, the next one starting when the one before is
  // used up.
  std::optional<Fault> takeFault(const std::string& path) {
    auto it = faults.find(path);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault fault = it->second.front();
    // A fault with `times` 2 serves two requests: the count goes to 1, then to 0, and the entry
    // leaves the queue. A count of 0 or less from the start is not counted down, so that fault
    // stays and hides those queued after it.
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return fault;
  }

  void record(ReceivedRequest request) {
    // The log is written before `mutex` is taken, since masking parses the body and writing may be
    // slow.
    if (options.requestLog) {
      std::lock_guard lock(logMutex);
      // A path or header need not be UTF-8: such bytes are logged replaced, not thrown on.
      *options.requestLog << maskedLogEntry(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                          << std::endl;
    }
    std::lock_guard lock(mutex);
    ++countTotal;
    ++counts[request.path];
    // The size is added before the move below, which leaves the request's body empty.
    receivedBytes += request.body.size();
    received.push_back(std::move(request));
    // The oldest requests leave until both limits hold, but the newest stays even if its body
    // alone exceeds the byte limit, so a test can see the request it has just sent.
    while (received.size() > 1 &&
           (received.size() > options.requestWindow || receivedBytes > options.requestWindowBytes)) {
      receivedBytes -= received.front().body.size();
      received.pop_front();
    }
  }

  // With the lock held: `serial` is enrolled `delay` from now unless enrolled before.
  void scheduleEnrolLocked(const std::string& serial, std::chrono::milliseconds delay) {
    enrolDue.emplace(std::chrono::steady_clock::now() + delay, serial);
    // The timer thread starts with the first case that needs it. It begins by taking the mutex,
    // which the caller holds, so it sees the entry added above.
    if (!enrolTimer.joinable()) {
      enrolTimer = std::thread([this] { runEnrolTimer(); });
    } else {
      enrolWake.notify_all();
    }
  }

  // Sleeps until the earliest entry is due and enrols that case. The waits give up the mutex
  // meanwhile, and after each one the loop looks again at `stopping` and at the first entry, since
  // an earlier one may have come in.
  void runEnrolTimer() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (enrolDue.empty()) {
        enrolWake.wait(lock);
        continue;
      }
      const auto first = enrolDue.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        enrolWake.wait_until(lock, first->first);
        continue;
      }
      // The serial is copied because erasing the entry destroys it.
      const std::string serial = first->second;
      enrolDue.erase(first);
      // The case may have been enrolled by hand, unenrolled or forgotten during the delay. Only
      // one still waiting is enrolled, so credentials already given are not replaced.
      if (auto it = cases.find(serial); it != cases.end() && it->second.state == EnrolmentState::waiting) {
        enrolGeneratedLocked(serial);
      }
    }
  }

  void reply(loopback_http::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.setContent(body.dump(), "application/json");
  }

  void handle(const loopback_http::Request& request, loopback_http::Response& response);

  // Before the body is read: the refusal of a request whose body is refused by its declared
  // length, that meets an outage, or that declares a body for an endpoint that needs a token and
  // has no valid one (unless a fault answers that endpoint), recorded.
  std::optional<loopback_http::Response> screen(const loopback_http::Request& head) {
    ReceivedRequest received;
    received.method = head.method;
    // A path outside the prefix is recorded whole, and matches no rule here. It passes the screen
    // unless its body is refused, and handle() then answers 404.
    received.path = head.path.starts_with(options.pathPrefix) ? head.path.substr(options.pathPrefix.size())
                                                              : head.path;
    // A body refused by its declared length comes first, so such a request gets this refusal even
    // during an outage.
    auto refusal = loopback_http::refusedBody(head, kMaxBodyBytes);
    // An outage answers before anything else is looked at, a token that is not valid included.
    // One that holds its requests holds them on a handler's thread (handle()): the screen runs
    // on the one thread that reads every connection, which a held request would stop for all.
    if (!refusal && head.path.starts_with(options.pathPrefix) && inOutage(received.path)) {
      if (outageHolds()) return std::nullopt;
      refusal.emplace();
      answerOutage(*refusal);
    }
    // Without a declared body there is nothing to save by refusing early, so handle() checks the
    // token of such requests.
    if (!refusal && declaresBody(head) && head.path.starts_with(options.pathPrefix)) {
      const auto rule = ruleFor(received.path);
      std::lock_guard lock(mutex);
      const auto fault = faults.find(received.path);
      // An injected fault takes precedence over the token check, as it does in handle(). It is
      // only looked at here and not used up; takeFault() does that when the request reaches the
      // handler.
      if (rule && rule->first->bearer && (fault == faults.end() || fault->second.empty()) &&
          !serialOfTokenLocked(head)) {
        refusal.emplace();
        reply(*refusal, 401, {{"error", "invalid_token"}});
      }
    }
    // Nothing is recorded for a request that passes, because handle() will record it. Doing it
    // here as well would count it twice.
    if (!refusal) return std::nullopt;
    for (const auto& [key, value] : head.params) received.query[key] = value;
    if (head.hasHeader("Authorization")) received.authorization = head.header("Authorization");
    if (head.hasHeader("Content-Type")) received.contentType = head.header("Content-Type");
    received.status = refusal->status;
    record(std::move(received));
    return refusal;
  }

  static bool declaresBody(const loopback_http::Request& head) {
    // A chunked body has no length, so the transfer encoding alone counts as a body. A
    // Content-Length made up of zeros, such as "0" or "00", declares none.
    return head.hasHeader("Transfer-Encoding") ||
           (head.hasHeader("Content-Length") && head.header("Content-Length").find_first_not_of('0') != std::string::npos);
  }

  // The endpoint `path` (behind the prefix) names, with the suffix behind its path.
  static std::optional<std::pair<const EndpointRule*, std::string>> ruleFor(const std::string& path) {
    for (const auto& candidate : endpointRules()) {
      // A rule with a suffix needs at least one character behind its path:
      // "rest/register/unenrollDevice/" alone matches nothing, and with "A1" behind it the suffix
      // is "A1". The other rules must match in full, a closing slash included.
      if (candidate.suffix ? path.starts_with(candidate.path) && path.size() > candidate.path.size()
                           : path == candidate.path) {
        return std::make_pair(&candidate, candidate.suffix ? path.substr(candidate.path.size()) : std::string());
      }
    }
    return std::nullopt;
  }

  // With the lock held: the case whose valid access token the request carries, if any.
  std::optional<std::string> serialOfTokenLocked(const loopback_http::Request& request) const {
    const auto token = bearerToken(request.header("Authorization"));
    if (!token) return std::nullopt;
    const auto it = accessTokens.find(*token);
    // A token fails if a test has expired it or its time is up. The end itself is already too
    // late: with a lifetime of 0 seconds it is never valid.
    if (it == accessTokens.end() || it->second.expired || std::chrono::steady_clock::now() >= it->second.expiresAt) {
      return std::nullopt;
    }
    return it->second.serial;
  }
  void serveEndpoint(const EndpointRule& rule, const std::string& suffix,
                     const std::optional<nlohmann::json>& body, const std::string& serialOfToken,
                     const loopback_http::Request& request, loopback_http::Response& response);
  void serveToken(const loopback_http::Request& request, loopback_http::Response& response);
  void serveKeyExchange(const nlohmann::json& body, loopback_http::Response& response);
  void serveCheck(const nlohmann::json& body, loopback_http::Response& response);
  void serveCertificate(const std::string& serial, loopback_http::Response& response);
  void servePushes(const std::string& token, loopback_http::Response& response);
  // Answers the refused row's status when the array body holds it (refuseRowHolding()).
  bool refusesRow(const std::optional<nlohmann::json>& body, loopback_http::Response& response);
  // Whether the array body holds the row whose requests are closed (closeOnRowHolding()).
  bool closesOnRow(const std::optional<nlohmann::json>& body);
  // The outage's answer: its status (and Retry-After), or a connection closed without one.
  void answerOutage(loopback_http::Response& response) {
    // The answer is copied so that neither the wait nor the reply depends on a startOutage() made
    // in the meantime.
    OrgSimulator::OutageAnswer answer;
    {
      std::lock_guard lock(mutex);
      answer = outageAnswer;
    }
    if (answer.hang) {
      std::unique_lock lock(mutex);
      ++held;
      // Ends when the time is up or the simulator stops. The condition does not look at the
      // release count, so releaseHeld() wakes this wait but does not end it.
      released.wait_for(lock, *answer.hang, [&] { return stopping; });
      --held;
    }
    if (answer.close || answer.hang) {
      // Status 0 stands in the record for a request that got no answer.
      response.dropConnection = true;
      response.status = 0;
      return;
    }
    reply(response, answer.status, {{"error", "outage"}});
    if (answer.retryAfterSeconds) {
      response.setHeader("Retry-After", std::to_string(*answer.retryAfterSeconds));
    }
  }
  // Until releaseHeld() or stop().
  void waitForReleaseLocked(std::unique_lock<std::mutex>& lock) {
    ++held;
    // Comparing generations, not a flag, lets one release free exactly the requests waiting by
    // then. One that starts to wait at generation 3 goes on at 4, while one that comes after that
    // release waits for 5.
    const auto generation = releaseGeneration;
    released.wait(lock, [&] { return stopping || releaseGeneration != generation; });
    --held;
  }
  // Whether the outage holds its requests rather than answer them at once.
  bool outageHolds() {
    std::lock_guard lock(mutex);
    return outageAnswer.hang.has_value();
  }
  // Whether a request to `path` (behind the prefix) meets the outage.
  bool inOutage(const std::string& path) {
    // The sim/ paths are the simulator's own and stay reachable, so statistics and pushes can be
    // read while the outage lasts.
    if (path.starts_with("sim/")) return false;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // No timer ends an outage; the first request after its end clears the flag. With a start 2
    // seconds from now and a length of 5, requests are met from second 2 up to, but not at, second
    // 7.
    if (outage && outageUntil && now >= *outageUntil) outage = false;
    return outage && now >= outageFrom && (outageOf == OrgSimulator::OutageOf::everything || path == "oauth/token");
  }
  // With the lock held: the case is enrolled and its push queued.
  void enrolLocked(const std::string& serial, std::string clientId, std::string clientSecret,
                   std::string secretKey);
  // The same with credentials made up here, as an administrator's approval on the portal.
  void enrolGeneratedLocked(const std::string& serial) {
    enrolLocked(serial, "client-" + randomText(8), randomText(24), randomText(24));
  }
  MqttMaterial mqttMaterialLocked();
  void serveDaily(const std::string& path, const nlohmann::json& body, const std::string& serial,
                  loopback_http::Response& response);
};

void OrgSimulator::Impl::enrolLocked(const std::string& serial, std::string clientId,
                                     std::string clientSecret, std::string secretKey) {
  // A serial not seen before gets a record here. It has no exchanged key yet, so checks and
  // certificate requests are answered 409 until a key exchange follows.
  auto& record = cases[serial];
  record.state = EnrolmentState::enrolled;
  record.clientId = std::move(clientId);
  record.clientSecret = std::move(clientSecret);
  record.secretKey = std::move(secretKey);
  // The push goes under the token the case gave in its latest check. A case enrolled before it
  // sent one gets no push and learns of it from its next check.
  if (!record.pushToken.empty()) {
    pushes[record.pushToken].push_back(
        {{"aps", {{"data", {{"type", "Device_Enrolled"}, {"serialNumber", serial}}}}}});
  }
}

MqttMaterial OrgSimulator::Impl::mqttMaterialLocked() {
  // Made on first need and then kept, so every case gets the same file and pass phrase until
  // setMqttMaterial() replaces them. The lock held by the caller stops two requests from making
  // one each.
  if (!mqtt) {
    const std::string password = randomText(20);
    mqtt = MqttMaterial{makeClientPkcs12(*ca, "tessaryn-device", password), password,
                        options.mqttBrokerUrl};
  }
  return *mqtt;
}

// Encrypts the file, its pass phrase and the broker address with the AES key agreed with this
// case. A valid token is not enough: the case must be enrolled and have exchanged a key, or there
// is nothing to encrypt with.
void OrgSimulator::Impl::serveCertificate(const std::string& serial, loopback_http::Response& response) {
  std::lock_guard lock(mutex);
  auto it = cases.find(serial);
  if (it == cases.end() || !it->second.aes || it->second.state != EnrolmentState::enrolled) {
    return reply(response, 409, {{"error", "no enrolled case with a key exchange"}});
  }
  const auto material = mqttMaterialLocked();
  const auto& [key, iv] = *it->second.aes;
  const std::string p12(material.pkcs12.begin(), material.pkcs12.end());
  // The results can be dereferenced because serveKeyExchange() stores a key and a vector of 16
  // characters each, the sizes aesEncrypt() accepts.
  reply(response, 200,
        {{"privateP12", *aesEncrypt(key, iv, p12)},
         {"password", *aesEncrypt(key, iv, material.password)},
         {"mqttBrokerURL", *aesEncrypt(key, iv, material.brokerUrl)}});
}

// Hands over the payloads queued for a push token and removes them, so each is delivered once. An
// unknown token and an emptied queue both give an empty array. A test that only wants to look uses
// pendingPushes().
void OrgSimulator::Impl::servePushes(const std::string& token, loopback_http::Response& response) {
  std::lock_guard lock(mutex);
  auto it = pushes.find(token);
  nlohmann::json list = nlohmann::json::array();
  if (it != pushes.end()) {
    for (auto& payload : it->second) list.push_back(std::move(payload));
    pushes.erase(it);
  }
  reply(response, 200, list);
}

// Answers a request whose body has been read. Each early return records the request first, with
// the status that was decided; the request for statistics is the exception.
void OrgSimulator::Impl::handle(const loopback_http::Request& request, loopback_http::Response& response) {
  ReceivedRequest received;
  received.method = request.method;
  received.body = request.body;
  // If a name occurs more than once, the record keeps the last value.
  for (const auto& [key, value] : request.params) received.query[key] = value;
  if (request.hasHeader("Authorization")) received.authorization = request.header("Authorization");
  if (request.hasHeader("Content-Type")) received.contentType = request.header("Content-Type");
  const std::string& prefix = options.pathPrefix;
  if (!request.path.starts_with(prefix)) {
    received.path = request.path;
    reply(response, 404, {{"error", "not found"}});
    received.status = response.status;
    record(std::move(received));
    return;
  }
  // The rule paths start without a slash, so the prefix must carry it: with "/api/", the path
  // "/api/oauth/token" becomes "oauth/token".
  const std::string path = request.path.substr(prefix.size());
  received.path = path;
  // Before the faults, as the screen answers an outage before anything else.
  if (inOutage(path)) {
    answerOutage(response);
    received.status = response.status;
    record(std::move(received));
    return;
  }

  std::optional<Fault> fault;
  {
    std::unique_lock lock(mutex);
    // A fault is taken before the path is checked, so it can also answer a path that no rule
    // names. It is used up even if the request then waits.
    fault = takeFault(path);
    // Held here, the request is worked on after the release and sees the state of that later
    // moment; `holdAnswer` below is the opposite case.
    if (fault && fault->hold) waitForReleaseLocked(lock);
  }
  // Sent once released, whatever happens meanwhile: the answer says what the server knew when
  // the request came.
  struct HeldAnswer {
    Impl& impl;
    bool held;
    // Runs when handle() returns, by whichever way, after the answer is written and the request
    // recorded. The locks taken further down live in inner scopes and are gone by then; otherwise
    // taking the mutex here would deadlock.
    ~HeldAnswer() {
      if (!held) return;
      std::unique_lock lock(impl.mutex);
      impl.waitForReleaseLocked(lock);
    }
  } heldAnswer{*this, fault && fault->holdAnswer};
  // Sleeps without the lock, so other requests go on. The delay counts from the release if the
  // request was held.
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  if (fault && fault->close) {
    response.dropConnection = true;
    response.status = 0;
    received.status = 0;
    record(std::move(received));
    return;
  }
  // Either part is enough: a fault with only a body is sent with status 200, one with only a
  // status gets the standard error body. A fault with neither, for example a plain delay, lets the
  // request go on to its usual answer.
  if (fault && (fault->status || fault->body)) {
    response.status = fault->status.value_or(200);
    response.setContent(fault->body.value_or("{\"error\":\"injected\"}"), "application/json");
    received.status = response.status;
    record(std::move(received));
    return;
  }

  // Returns without recording, so asking for the statistics does not change them.
  if (path == "sim/stats" && request.method == "GET") {
    std::lock_guard lock(mutex);
    nlohmann::json byPath = nlohmann::json::object();
    for (const auto& [counted, count] : counts) byPath[counted] = count;
    reply(response, 200, {{"requests", countTotal}, {"byPath", std::move(byPath)}});
    return;
  }

  if (path.starts_with("sim/push/") && request.method == "GET") {
    // "sim/push/" has 9 characters; what follows is the push token.
    servePushes(path.substr(9), response);
    received.status = response.status;
    record(std::move(received));
    return;
  }

  const EndpointRule* rule = nullptr;
  std::string suffix;
  if (auto found = ruleFor(path)) std::tie(rule, suffix) = std::move(*found);
  if (!rule) {
    reply(response, 404, {{"error", "no such endpoint"}});
  } else if (rule->method != request.method) {
    reply(response, 405, {{"error", "method not allowed"}});
  } else {
    std::optional<nlohmann::json> body;
    std::optional<std::string> refusal;
    bool bodyOk = true;
    // Such an endpoint must come with an empty body. The token endpoint is among them, as its
    // parameters are read with request.param().
    if (rule->body == "none") {
      bodyOk = request.body.empty();
    } else {
      // The limits are given to the parser, so an oversized, too deep or too crowded body is given
      // up during parsing. It is told apart from a merely malformed one, because the first gets
      // 413 and the second 422.
      auto parsed = tool_json::parse(request.body, {kMaxBodyBytes, kMaxBodyDepth, kMaxBodyValues});
      if (parsed.tooLarge || parsed.tooDeep || parsed.tooMany) refusal = "body " + parsed.problem;
      // The kind is checked here once, so the serving methods can rely on an object or an array. A
      // prefix is compared for the content type, to let "application/json; charset=utf-8" through.
      bodyOk = parsed.value && (rule->body == "object" ? parsed.value->is_object() : parsed.value->is_array()) &&
               request.header("Content-Type").starts_with("application/json");
      if (bodyOk) body = std::move(parsed.value);
    }
    std::string serial;
    bool authorised = true;
    if (rule->bearer) {
      // The lock ends with this block. It must be free before serveEndpoint(), whose methods take
      // it themselves.
      std::lock_guard lock(mutex);
      const auto ofToken = serialOfTokenLocked(request);
      authorised = ofToken.has_value();
      serial = ofToken.value_or(std::string());
    }
    // The order decides which error a request with several faults gets: the size first, then the
    // token, then the form of the body. A client without a valid token is thus not told that its
    // body is wrong.
    if (refusal) {
      reply(response, 413, {{"error", *refusal}});
    } else if (!authorised) {
      reply(response, 401, {{"error", "invalid_token"}});
    } else if (!bodyOk) {
      reply(response, 422, {{"error", "unexpected body for " + rule->path}});
    } else {
      serveEndpoint(*rule, suffix, body, serial, request, response);
    }
  }
  received.status = response.status;
  record(std::move(received));
}

// The rules a test sets on rows come before the endpoint's own work, so a refused upload leaves no
// trace in the state. Dereferencing `body` is sound for the object and array endpoints because
// handle() gets here only after parsing it.
void OrgSimulator::Impl::serveEndpoint(const EndpointRule& rule, const std::string& suffix,
                                       const std::optional<nlohmann::json>& body,
                                       const std::string& serialOfToken,
                                       const loopback_http::Request& request,
                                       loopback_http::Response& response) {
  if (closesOnRow(body)) {
    response.dropConnection = true;
    response.status = 0;
    return;
  }
  if (refusesRow(body, response)) return;
  if (rule.path == "oauth/token") return serveToken(request, response);
  if (rule.path == "rest/handShake/init") return serveKeyExchange(*body, response);
  if (rule.path == "rest/register/checkIfRegistered") return serveCheck(*body, response);
  if (rule.path == "rest/settings/get") {
    std::lock_guard lock(mutex);
    return reply(response, 200, deviceSettings);
  }
  if (rule.path == "rest/issue/get/types") return reply(response, 200, nlohmann::json::array());
  if (rule.path == "rest/handShake/getSslCert") return serveCertificate(serialOfToken, response);
  if (isDailyPath(rule.path)) return serveDaily(rule.path, *body, serialOfToken, response);
  if (rule.path == "rest/register/unenrollDevice/") {
    std::lock_guard lock(mutex);
    // The path must name the case the token belongs to, so one case cannot unenrol another.
    if (suffix != serialOfToken) return reply(response, 403, {{"error", "not this case"}});
    // The blank record drops the exchanged key with the credentials, so the case has to start over
    // with a key exchange. The serial keeps its place and counts towards the limit on cases.
    cases[suffix] = CaseRecord{};
    return reply(response, 200, {{"status", "unenrolled"}});
  }
  // The remaining endpoints store nothing of their own. A test sees their bodies through the
  // recorded requests.
  reply(response, 200, {{"status", "ok"}});
}

// The key under which an object of the array body holds `text` as a string value, if one does.
static std::optional<std::string> keyHoldingRow(const std::optional<nlohmann::json>& body,
                                                const std::string& text) {
  if (!body || !body->is_array()) return std::nullopt;
  for (const auto& row : *body) {
    if (!row.is_object()) continue;
    for (const auto& [key, value] : row.items()) {
      // The whole string must be equal, and only the direct fields of a row are looked at, not
      // objects nested in it. The first match ends the search.
      if (value.is_string() && value.get_ref<const std::string&>() == text) return key;
    }
  }
  return std::nullopt;
}

bool OrgSimulator::Impl::closesOnRow(const std::optional<nlohmann::json>& body) {
  std::optional<std::string> closed;
  std::optional<std::size_t> rows;
  {
    // The settings are copied under the lock, so that searching a large body does not block other
    // requests.
    std::lock_guard lock(mutex);
    closed = closedRow;
    rows = closedRows;
  }
  // With a limit of 3, arrays of 3 or more rows are closed and one of 2 passes; a limit of 0
  // closes every array, the empty one too. Bodies that are not arrays are left alone.
  if (rows && body && body->is_array() && body->size() >= *rows) return true;
  return closed && keyHoldingRow(body, *closed);
}

bool OrgSimulator::Impl::refusesRow(const std::optional<nlohmann::json>& body,
                                    loopback_http::Response& response) {
  std::optional<std::pair<std::string, int>> refused;
  {
    std::lock_guard lock(mutex);
    refused = refusedRow;
  }
  // The reply names the field that held the text, so the client's handling of a refused field can
  // be tested.
  const auto key = refused ? keyHoldingRow(body, refused->first) : std::nullopt;
  if (!key) return false;
  reply(response, refused->second, {{"error", "row refused"}, {"field", *key}});
  return true;
}

// Serves the password and refresh grants. The lock is held from the first check to the new tokens,
// so two requests with the same refresh token cannot both succeed.
void OrgSimulator::Impl::serveToken(const loopback_http::Request& request, loopback_http::Response& response) {
  const std::string grant = request.param("grant_type");
  std::lock_guard lock(mutex);
  auto refusal = refusals.find(grant);
  // Set to 2, the next two grants of this type are refused and the entry then rests at 0, which
  // lets grants through. A negative number is not counted down and refuses until it is changed.
  if (refusal != refusals.end() && refusal->second != 0) {
    if (refusal->second > 0) --refusal->second;
    return reply(response, 401, {{"error", "invalid_grant"}});
  }
  std::string serial;
  if (grant == "password") {
    serial = request.param("serialNo");
    auto it = cases.find(serial);
    // The case must be enrolled and all three credentials must fit. Every mismatch gets the same
    // answer, so a client cannot tell which part was wrong.
    if (it == cases.end() || it->second.state != EnrolmentState::enrolled ||
        it->second.clientId != request.param("client_id") ||
        it->second.clientSecret != request.param("client_secret") ||
        it->second.secretKey != request.param("secretKey")) {
      return reply(response, 401, {{"error", "invalid_grant"}});
    }
  } else if (grant == "refresh_token") {
    auto it = refreshTokens.find(request.param("refresh_token"));
    if (it == refreshTokens.end() || it->second.expired) {
      return reply(response, 401, {{"error", "invalid_grant"}});
    }
    // The serial is copied before the token is erased further down, which destroys the record it
    // comes from.
    serial = it->second.serial;
    const auto& record = cases[serial];
    if (record.clientId != request.param("client_id") ||
        record.clientSecret != request.param("client_secret")) {
      return reply(response, 401, {{"error", "invalid_client"}});
    }
    // A refresh token works once. It is erased only after the client's credentials have been found
    // right, so an attempt with wrong ones does not use it up.
    refreshTokens.erase(it);
  } else {
    return reply(response, 400, {{"error", "unsupported_grant_type"}});
  }
  // Only grants that succeed are counted; refused ones leave the number as it is.
  ++grantsIssued[grant];
  const auto [access, refresh] = issueTokensLocked(serial);
  reply(response, 200,
        {{"access_token", access},
         {"token_type", "bearer"},
         {"refresh_token", refresh},
         {"expires_in", options.tokenLifetimeSeconds},
         {"scope", "read write"}});
}

// Makes an AES key and vector for a case and returns both encrypted with the client's RSA key.
// This is the step by which a case becomes known to the server over the network, and it needs no
// token, hence the limits on the serial's length and the number of cases.
void OrgSimulator::Impl::serveKeyExchange(const nlohmann::json& body, loopback_http::Response& response) {
  const auto publicKey = body.find("publicKey");
  const auto serial = body.find("serialNumber");
  if (publicKey == body.end() || !publicKey->is_string() || serial == body.end() ||
      !serial->is_string() || serial->get<std::string>().empty()) {
    return reply(response, 422, {{"error", "publicKey and serialNumber are required"}});
  }
  if (serial->get<std::string>().size() > kMaxSerialLength) {
    return reply(response, 422,
                 {{"error", "serialNumber is longer than " + std::to_string(kMaxSerialLength) + " characters"}});
  }
  {
    // Checked before the RSA work, so that a full server refuses cheaply. A case already known may
    // always exchange again. The lock is not kept during the encryption, which would stop every
    // other request.
    std::lock_guard lock(mutex);
    if (!cases.contains(serial->get<std::string>()) && cases.size() >= options.maxCases) {
      return reply(response, 503, {{"error", "the server keeps no more cases"}});
    }
  }
  const auto der = unbase64(publicKey->get<std::string>());
  EVP_PKEY* key = nullptr;
  if (der) {
    const unsigned char* cursor = der->data();
    // The decoder moves the pointer it is given, so it gets a copy and the vector's own data stays
    // reachable. Without a decoded key `key` remains null and the next check refuses the request.
    key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size()));
  }
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return reply(response, 422, {{"error", "publicKey is not an RSA SubjectPublicKeyInfo"}});
  }
  // 16 letters and digits, used as they are, give an AES-128 key and a vector of one block. The
  // client gets the same text after decrypting.
  const std::string aesKey = randomText(16);
  const std::string aesIv = randomText(16);
  const auto secretKey = rsaEncrypt(key, aesKey);
  const auto initVector = rsaEncrypt(key, aesIv);
  EVP_PKEY_free(key);
  if (!secretKey || !initVector) return reply(response, 500, {{"error", "encryption failed"}});
  {
    std::lock_guard lock(mutex);
    // Checked again: another key exchange may have taken the last place meanwhile.
    if (!cases.contains(serial->get<std::string>()) && cases.size() >= options.maxCases) {
      return reply(response, 503, {{"error", "the server keeps no more cases"}});
    }
    // A repeated exchange replaces only the key and vector; state and credentials stay. An
    // enrolled case can thus fetch its credentials again under the new key.
    cases[serial->get<std::string>()].aes = std::make_pair(aesKey, aesIv);
  }
  reply(response, 200, {{"secretKey", *secretKey}, {"initVector", *initVector}});
}

// The check a case repeats until it is enrolled. The first one moves it to waiting and makes its
// registration code; later ones return the same code, and after enrolment the answer holds the
// credentials.
void OrgSimulator::Impl::serveCheck(const nlohmann::json& body, loopback_http::Response& response) {
  const auto baseCase = body.find("baseCase");
  if (baseCase == body.end() || !baseCase->is_object() || !baseCase->contains("serialNumber") ||
      !(*baseCase)["serialNumber"].is_string() || !body.contains("hostDevice")) {
    return reply(response, 422, {{"error", "baseCase.serialNumber and hostDevice are required"}});
  }
  const std::string serial = (*baseCase)["serialNumber"];
  std::lock_guard lock(mutex);
  // Only a key exchange makes a case known: a check alone, which needs no token, keeps nothing.
  const auto known = cases.find(serial);
  if (known == cases.end() || !known->second.aes) {
    return reply(response, 409, {{"error", "no key exchange for this case"}});
  }
  auto& record = known->second;
  // A check without a token, or with one that is not a string, keeps the token from before.
  // `hostDevice` must be present but need not be an object.
  if (const auto host = body.find("hostDevice"); host->is_object()) {
    if (const auto token = host->find("fcmRegId"); token != host->end() && token->is_string()) {
      record.pushToken = token->get<std::string>();
    }
  }
  const auto& [key, iv] = *record.aes;
  // The credentials are encrypted with the case's latest key, so a client that has lost its key
  // must exchange a new one before this answer is of use to it.
  if (record.state == EnrolmentState::enrolled) {
    return reply(response, 200,
                 {{"clientId", *aesEncrypt(key, iv, record.clientId)},
                  {"clientSecret", *aesEncrypt(key, iv, record.clientSecret)},
                  {"secretKey", *aesEncrypt(key, iv, record.secretKey)},
                  {"msg", ""}});
  }
  // Done once per registration, so a client that asks again does not change the code a user may be
  // typing in at that moment.
  if (record.state == EnrolmentState::notRegistered) {
    record.state = EnrolmentState::waiting;
    record.regKey = randomText(8);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // 15 * 60 * 1000 = 900,000 milliseconds, a quarter of an hour from now.
    record.validTill = now + 15 * 60 * 1000;
    // Nothing is scheduled once stop() has begun, since a timer thread started then might not be
    // joined.
    if (autoEnrol && !stopping) scheduleEnrolLocked(serial, *autoEnrol);
  }
  reply(response, 200,
        {{"msg", "Device is not enrolled yet"},
         {"regKey", *aesEncrypt(key, iv, record.regKey)},
         {"validTill", record.validTill}});
}

void OrgSimulator::Impl::serveDaily(const std::string& path, const nlohmann::json& body,
                                    const std::string& serial, loopback_http::Response& response) {
  // Has to come first: the lines below read the first element and its time without checking them
  // again.
  if (auto problem = dailyBodyProblem(path, body)) return reply(response, 422, {{"error", *problem}});
  {
    std::lock_guard lock(mutex);
    // Kept apart from the recorded requests, so clearRequests() and the request window do not
    // remove it.
    dailyUploads.push_back({path, serial, body[0]["time"].get<std::int64_t>(), body[0]});
  }
  reply(response, 200, {{"status", "ok"}});
}

OrgSimulator::OrgSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // A CA given in the options lets several simulators share one trusted root; otherwise each makes
  // its own. The options were moved into the state above, so they must be read from there.
  impl_->ca = impl_->options.ca ? impl_->options.ca : TestCa::generate();
}

OrgSimulator::~OrgSimulator() { stop(); }

void OrgSimulator::start() {
  // A second call finds the server in place and changes nothing.
  if (impl_->server) return;
  const auto identity = impl_->ca->issueServerCertificate();
  loopback_http::Server::Options server;
  server.limits.maxConnections = kMaxConnections;
  server.limits.maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  server.limits.maxHeaderBytes = kMaxHeaderBytes;
  server.limits.maxBodyBytes = kMaxBodyBytes;
  server.limits.maxBodyBytesInFlight = kMaxBodyBytesInFlight;
  // The idle limit is never longer than the read timeout: a timeout of 2 seconds gives 2 seconds,
  // one of 30 gives the 5 of kKeepAliveIdle.
  server.limits.idle = std::min(impl_->options.requestReadTimeout, kKeepAliveIdle);
  server.limits.request = impl_->options.requestReadTimeout;
  // `identity` is captured by reference and lives until start() returns, so this callback relies
  // on being run within the call. OpenSSL takes its own references to the certificate and key, and
  // the last check makes sure that they belong together.
  server.tls = [&identity](ssl_ctx_st* context) {
    if (SSL_CTX_use_certificate(context, identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, identity.key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
      throw std::runtime_error("the TLS server could not be set up");
    }
  };
  // Both callbacks keep a pointer to this object, so it must stay at its address while the server
  // runs.
  server.screen = [this](const loopback_http::Request& head) { return impl_->screen(head); };
  server.handler = [this](const loopback_http::Request& request, loopback_http::Response& response) {
    impl_->handle(request, response);
  };
  impl_->server = std::make_unique<loopback_http::Server>(std::move(server));
  try {
    // The port that listen() returns is kept, not the configured one, as baseUrl() needs the port
    // really in use.
    impl_->port = impl_->server->listen(impl_->options.host, impl_->options.port);
  } catch (const std::exception& error) {
    // Dropping the server lets start() be tried again; otherwise its first line would take the
    // failed one for running.
    impl_->server.reset();
    throw std::runtime_error("cannot bind " + impl_->options.host + ": " + error.what());
  }
}

void OrgSimulator::stop() {
  {
    // The flag is set under the lock so that a thread which has just tested it and is about to
    // wait cannot miss the wake-up.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Held requests are let go before the server is stopped, so their handlers can finish.
  impl_->released.notify_all();
  impl_->enrolWake.notify_all();
  if (impl_->server) impl_->server->stop();
  std::thread timer;
  {
    std::lock_guard lock(impl_->mutex);
    // The thread is moved out under the lock and joined without it, because the timer needs the
    // mutex to see the flag and end. A second stop(), such as the destructor's, finds an empty
    // thread and joins nothing.
    timer.swap(impl_->enrolTimer);
  }
  if (timer.joinable()) timer.join();
}

int OrgSimulator::port() const { return impl_->port; }

std::string OrgSimulator::baseUrl() const {
  const bool v6 = impl_->options.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->options.host + "]" : impl_->options.host;
  return "https://" + host + ":" + std::to_string(impl_->port) + impl_->options.pathPrefix;
}

const TestCa& OrgSimulator::ca() const { return *impl_->ca; }

// An unknown serial reads as not registered, the same as a case that has exchanged a key but not
// checked yet.
EnrolmentState OrgSimulator::enrolmentState(const std::string& serial) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->cases.find(serial);
  return it == impl_->cases.end() ? EnrolmentState::notRegistered : it->second.state;
}

void OrgSimulator::enrol(const std::string& serial, std::string clientId, std::string clientSecret,
                         std::string secretKey) {
  std::lock_guard lock(impl_->mutex);
  impl_->enrolLocked(serial, std::move(clientId), std::move(clientSecret), std::move(secretKey));
}

// Removes the case with its tokens, unlike unenrolling, which keeps a blank record. Its place
// becomes free again under the limit on cases.
void OrgSimulator::forget(const std::string& serial) {
  std::lock_guard lock(impl_->mutex);
  impl_->cases.erase(serial);
  for (auto* tokens : {&impl_->accessTokens, &impl_->refreshTokens}) {
    std::erase_if(*tokens, [&](const auto& entry) { return entry.second.serial == serial; });
  }
}

int OrgSimulator::enrolWaiting() {
  std::lock_guard lock(impl_->mutex);
  int enrolled = 0;
  for (auto& [serial, record] : impl_->cases) {
    if (record.state != EnrolmentState::waiting) continue;
    // Enrolling looks the case up by a serial that is already in the map, so nothing is inserted
    // and the loop stays valid.
    impl_->enrolGeneratedLocked(serial);
    ++enrolled;
  }
  return enrolled;
}

std::optional<std::pair<std::string, std::string>> OrgSimulator::exchangedKey(
    const std::string& serial) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->cases.find(serial);
  if (it == impl_->cases.end()) return std::nullopt;
  return it->second.aes;
}

std::optional<std::string> OrgSimulator::registrationCode(const std::string& serial) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->cases.find(serial);
  // The code counts only while the case waits; an enrolled one no longer has a code to show,
  // though its record still holds it.
  if (it == impl_->cases.end() || it->second.state != EnrolmentState::waiting) return std::nullopt;
  return it->second.regKey;
}

std::optional<std::string> OrgSimulator::encryptForCase(const std::string& serial,
                                                        const std::string& plain) const {
  // exchangedKey() takes the lock itself and returns a copy, so it must not be held here and the
  // encryption runs without it.
  const auto key = exchangedKey(serial);
  if (!key) return std::nullopt;
  return aesEncrypt(key->first, key->second, plain);
}

// Gives a test tokens without a grant: the case's state is not checked, and grantsIssued() does
// not count them.
std::pair<std::string, std::string> OrgSimulator::issueTokens(const std::string& serial) {
  std::lock_guard lock(impl_->mutex);
  return impl_->issueTokensLocked(serial);
}

void OrgSimulator::expireAccessTokens() {
  std::lock_guard lock(impl_->mutex);
  // Marks the tokens that exist now; those issued later are valid again.
  for (auto& [token, record] : impl_->accessTokens) record.expired = true;
}

void OrgSimulator::expireRefreshTokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [token, record] : impl_->refreshTokens) record.expired = true;
}

void OrgSimulator::refuseGrants(const std::string& grantType, int times) {
  std::lock_guard lock(impl_->mutex);
  // Replaces what is left of an earlier setting: a positive number refuses that many grants, a
  // negative one refuses until changed, and 0 lifts the refusal.
  impl_->refusals[grantType] = times;
}

int OrgSimulator::grantsIssued(const std::string& grantType) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->grantsIssued.find(grantType);
  return it == impl_->grantsIssued.end() ? 0 : it->second;
}

void OrgSimulator::injectFault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[path].push_back(std::move(fault));
}

void OrgSimulator::refuseRowHolding(std::string text, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusedRow.emplace(std::move(text), status);
}

void OrgSimulator::closeOnRowHolding(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  impl_->closedRow = std::move(text);
}

void OrgSimulator::closeRequestsOfRows(std::optional<std::size_t> rows) {
  std::lock_guard lock(impl_->mutex);
  impl_->closedRows = rows;
}

void OrgSimulator::startOutage(std::optional<std::chrono::milliseconds> length, OutageOf what,
                               OutageAnswer answer, std::chrono::milliseconds after) {
  std::lock_guard lock(impl_->mutex);
  impl_->outage = true;
  impl_->outageOf = what;
  impl_->outageAnswer = answer;
  // The start is computed once and the end counted from it, so `after` shifts the outage without
  // shortening it. A new call replaces an outage still running, and without a length it lasts
  // until endOutage().
  impl_->outageFrom = std::chrono::steady_clock::now() + after;
  impl_->outageUntil.reset();
  if (length) impl_->outageUntil = impl_->outageFrom + *length;
}

void OrgSimulator::endOutage() {
  std::lock_guard lock(impl_->mutex);
  // Later requests are served again. Those already hanging in the outage are not woken and stay
  // until their time is up.
  impl_->outage = false;
}

std::uint64_t OrgSimulator::requestCount(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  // An empty path asks for the total over all paths.
  if (path.empty()) return impl_->countTotal;
  const auto found = impl_->counts.find(path);
  return found == impl_->counts.end() ? 0 : found->second;
}

void OrgSimulator::releaseHeld() {
  {
    std::lock_guard lock(impl_->mutex);
    // Raised under the lock and announced after it, so a request about to wait either sees the new
    // number as its own or is woken.
    ++impl_->releaseGeneration;
  }
  impl_->released.notify_all();
}

int OrgSimulator::heldCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held;
}

void OrgSimulator::setDeviceSettings(nlohmann::json document) {
  std::lock_guard lock(impl_->mutex);
  impl_->deviceSettings = std::move(document);
}

void OrgSimulator::setMqttMaterial(MqttMaterial material) {
  std::lock_guard lock(impl_->mutex);
  impl_->mqtt = std::move(material);
}

MqttMaterial OrgSimulator::mqttMaterial() const {
  std::lock_guard lock(impl_->mutex);
  // May make the material on this first request, so a test and a case asking later get the same
  // file.
  return impl_->mqttMaterialLocked();
}

void OrgSimulator::queuePush(const std::string& pushToken, nlohmann::json payload) {
  std::lock_guard lock(impl_->mutex);
  impl_->pushes[pushToken].push_back(std::move(payload));
}

std::vector<nlohmann::json> OrgSimulator::pendingPushes(const std::string& pushToken) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pushes.find(pushToken);
  // A copy; the payloads stay queued until servePushes() hands them out.
  return it == impl_->pushes.end() ? std::vector<nlohmann::json>{} : it->second;
}

void OrgSimulator::setAutoEnrol(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(impl_->mutex);
  // Read when a case starts to wait. Cases already waiting keep their schedule, or the lack of
  // one.
  impl_->autoEnrol = delay;
}

std::vector<ReceivedRequest> OrgSimulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->received.begin(), impl_->received.end()};
}

std::vector<DailyUpload> OrgSimulator::dailyUploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dailyUploads;
}

std::vector<ReceivedRequest> OrgSimulator::requestsFor(const std::string& path) const {
  std::vector<ReceivedRequest> out;
  // Works on the copy that requests() makes, so the lock is not held while comparing. Requests
  // pushed out of the window are missing here, while requestCount() still includes them.
  for (auto& request : requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

void OrgSimulator::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
  impl_->receivedBytes = 0;
}

// Runs a request through screen() and handle() as the server would, but without a connection. The
// caller's thread does the work, so a fault that holds or delays the request blocks the caller.
OrgSimulator::Answer OrgSimulator::answer(const std::string& method, const std::string& target,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::string& body) {
  loopback_http::Request request;
  request.method = method;
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    std::size_t start = question + 1;
    // Cuts the query at each '&' and each pair at its first '='. "a=1&b" gives a with "1" and b
    // with an empty value. The end is capped at the target's length, so the last pair ends the
    // loop. Values are taken as written, without percent-decoding.
    while (start <= target.size()) {
      const auto end = std::min(target.find('&', start), target.size());
      const auto pair = target.substr(start, end - start);
      const auto equals = pair.find('=');
      request.params.emplace(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
      start = end + 1;
    }
  }
  request.headers.assign(headers.begin(), headers.end());
  // As a client sends it: a body comes with its length.
  if (!body.empty() && !request.hasHeader("Content-Length") && !request.hasHeader("Transfer-Encoding")) {
    request.headers.emplace_back("Content-Length", std::to_string(body.size()));
  }
  request.body = body;
  loopback_http::Response response;
  // The screen sees the same request with its body attached, but decides from the head alone,
  // which is why the length had to be added above.
  if (auto refusal = impl_->screen(request)) {
    response = std::move(*refusal);
  } else {
    impl_->handle(request, response);
  }
  // A dropped connection shows as status 0.
  return {response.status, response.body};
}

nlohmann::json OrgSimulator::maskedLogEntry(const ReceivedRequest& request) {
  nlohmann::json query = nlohmann::json::object();
  for (const auto& [key, value] : request.query) {
    // Query values are hidden unless they are on this short list, so a new parameter is masked
    // without further work. Bodies go the other way: there only the keys of secretKeys() are
    // hidden.
    query[key] = (key == "grant_type" || key == "serialNo") ? nlohmann::json(value) : "***";
  }
  nlohmann::json body;
  if (!request.body.empty()) {
    auto parsed = tool_json::parse(request.body, {kMaxBodyBytes, kMaxBodyDepth, kMaxBodyValues});
    // A body that cannot be parsed cannot be masked by key, so none of its text is logged, only
    // its size and the parser's problem.
    if (!parsed.value) {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "(" + std::string&&
      // once it can see through the parse's result.
      std::string why = "(";
      why += std::to_string(request.body.size());
      why += " bytes, ";
      why += parsed.problem;
      why += ')';
      body = std::move(why);
    } else {
      body = std::move(*parsed.value);
      maskJson(body);
    }
  }
  // The push token travels as a segment of these paths: the segment after the prefix, up to the
  // next '/', is masked as the SDK's log masks it.
  std::string path = request.path;
  for (const std::string_view prefix : {"rest/hostDevice/updateFCMId/", "sim/push/"}) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    const auto end = path.find('/', prefix.size());
    path.replace(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size(), "***");
  }
  // The authorization entry tells only whether the header was there. Its value is not copied, nor
  // is its scheme, so the text is the same for any credentials; an absent header gives null.
  return {{"method", request.method},
          {"path", path},
          {"query", query},
          {"authorization", request.authorization ? nlohmann::json("bearer ***") : nlohmann::json()},
          {"contentType", request.contentType ? nlohmann::json(*request.contentType) : nlohmann::json()},
          {"body", body},
          {"status", request.status}};
}

}  // namespace org_sim
