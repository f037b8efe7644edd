// The simulated organisation server: routing, the endpoint rules, enrolment, tokens, the key
// exchange's server side, faults and the masked request log.
#include "tools/org_sim/org_simulator.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace org_sim {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::string randomText(std::size_t length) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  std::string out;
  for (auto b : bytes) out.push_back(kCharacters[b % 62]);
  return out;
}

std::optional<std::string> rsaEncrypt(EVP_PKEY* key, const std::string& plain) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  std::optional<std::string> result;
  std::size_t size = 0;
  if (context && EVP_PKEY_encrypt_init(context) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_encrypt(context, nullptr, &size, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size()) > 0) {
    std::vector<unsigned char> out(size);
    if (EVP_PKEY_encrypt(context, out.data(), &size,
                         reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) > 0) {
      result = base64(out.data(), size);
    }
  }
  EVP_PKEY_CTX_free(context);
  return result;
}

std::optional<std::string> aesEncrypt(const std::string& key, const std::string& iv,
                                      const std::string& plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher || iv.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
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
  return base64(out.data(), static_cast<std::size_t>(written + last));
}

const std::set<std::string>& secretKeys() {
  static const std::set<std::string> keys = {
      "secretKey", "initVector", "clientId", "clientSecret", "regKey", "access_token",
      "refresh_token", "client_id", "client_secret", "password", "mqttCerP12", "p12",
      "publicKey"};
  return keys;
}

void maskJson(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, child] : value.items()) {
      if (secretKeys().contains(key)) {
        child = "***";
      } else {
        maskJson(child);
      }
    }
  } else if (value.is_array()) {
    for (auto& child : value) maskJson(child);
  }
}

}  // namespace

// What the server keeps per case and per token; outside the anonymous namespace because the
// simulator's state (an external type) holds them.
namespace detail {

struct CaseRecord {
  EnrolmentState state = EnrolmentState::notRegistered;
  std::string pushToken;  // fcmRegId of the latest enrolment check
  std::string regKey;
  std::int64_t validTill = 0;
  std::string clientId, clientSecret, secretKey;
  std::optional<std::pair<std::string, std::string>> aes;  // key text, vector text
};

struct TokenRecord {
  std::string serial;
  bool expired = false;
};

}  // namespace detail

using detail::CaseRecord;
using detail::TokenRecord;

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

struct OrgSimulator::Impl {
  Options options;
  std::shared_ptr<TestCa> ca;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable released;
  std::uint64_t releaseGeneration = 0;
  bool stopping = false;
  int held = 0;
  std::map<std::string, CaseRecord> cases;
  std::map<std::string, TokenRecord> accessTokens;
  std::map<std::string, TokenRecord> refreshTokens;
  std::map<std::string, int> refusals;  // grant type -> remaining (-1 forever)
  std::map<std::string, int> grantsIssued;
  std::map<std::string, std::deque<Fault>> faults;
  nlohmann::json deviceSettings = nlohmann::json::object();
  std::optional<MqttMaterial> mqtt;
  std::map<std::string, std::vector<nlohmann::json>> pushes;  // push token -> payloads
  std::optional<std::chrono::milliseconds> autoEnrol;
  std::vector<std::thread> enrolTimers;
  std::vector<ReceivedRequest> received;
  std::vector<DailyUpload> dailyUploads;
  std::mutex logMutex;

  std::pair<std::string, std::string> issueTokensLocked(const std::string& serial) {
    std::string access = randomText(32);
    std::string refresh = randomText(32);
    accessTokens[access] = {serial, false};
    refreshTokens[refresh] = {serial, false};
    return {access, refresh};
  }

  std::optional<Fault> takeFault(const std::string& path) {
    auto it = faults.find(path);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault fault = it->second.front();
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return fault;
  }

  void record(ReceivedRequest request) {
    if (options.requestLog) {
      std::lock_guard lock(logMutex);
      *options.requestLog << maskedLogEntry(request).dump() << std::endl;
    }
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
  }

  void reply(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
  }

  void handle(const httplib::Request& request, httplib::Response& response);
  void serveEndpoint(const EndpointRule& rule, const std::string& suffix,
                     const std::optional<nlohmann::json>& body, const std::string& serialOfToken,
                     const httplib::Request& request, httplib::Response& response);
  void serveToken(const httplib::Request& request, httplib::Response& response);
  void serveKeyExchange(const nlohmann::json& body, httplib::Response& response);
  void serveCheck(const nlohmann::json& body, httplib::Response& response);
  void serveCertificate(const std::string& serial, httplib::Response& response);
  void servePushes(const std::string& token, httplib::Response& response);
  // With the lock held: the case is enrolled and its push queued.
  void enrolLocked(const std::string& serial, std::string clientId, std::string clientSecret,
                   std::string secretKey);
  // The same with credentials made up here, as an administrator's approval on the portal.
  void enrolGeneratedLocked(const std::string& serial) {
    enrolLocked(serial, "client-" + randomText(8), randomText(24), randomText(24));
  }
  MqttMaterial mqttMaterialLocked();
  void serveDaily(const std::string& path, const nlohmann::json& body, const std::string& serial,
                  httplib::Response& response);
};

void OrgSimulator::Impl::enrolLocked(const std::string& serial, std::string clientId,
                                     std::string clientSecret, std::string secretKey) {
  auto& record = cases[serial];
  record.state = EnrolmentState::enrolled;
  record.clientId = std::move(clientId);
  record.clientSecret = std::move(clientSecret);
  record.secretKey = std::move(secretKey);
  if (!record.pushToken.empty()) {
    pushes[record.pushToken].push_back(
        {{"aps", {{"data", {{"type", "Device_Enrolled"}, {"serialNumber", serial}}}}}});
  }
}

MqttMaterial OrgSimulator::Impl::mqttMaterialLocked() {
  if (!mqtt) {
    const std::string password = randomText(20);
    mqtt = MqttMaterial{makeClientPkcs12(*ca, "tessaryn-device", password), password,
                        "ssl://127.0.0.1:8883"};
  }
  return *mqtt;
}

void OrgSimulator::Impl::serveCertificate(const std::string& serial, httplib::Response& response) {
  std::lock_guard lock(mutex);
  auto it = cases.find(serial);
  if (it == cases.end() || !it->second.aes || it->second.state != EnrolmentState::enrolled) {
    return reply(response, 409, {{"error", "no enrolled case with a key exchange"}});
  }
  const auto material = mqttMaterialLocked();
  const auto& [key, iv] = *it->second.aes;
  const std::string p12(material.pkcs12.begin(), material.pkcs12.end());
  reply(response, 200,
        {{"privateP12", *aesEncrypt(key, iv, p12)},
         {"password", *aesEncrypt(key, iv, material.password)},
         {"mqttBrokerURL", *aesEncrypt(key, iv, material.brokerUrl)}});
}

void OrgSimulator::Impl::servePushes(const std::string& token, httplib::Response& response) {
  std::lock_guard lock(mutex);
  auto it = pushes.find(token);
  nlohmann::json list = nlohmann::json::array();
  if (it != pushes.end()) {
    for (auto& payload : it->second) list.push_back(std::move(payload));
    pushes.erase(it);
  }
  reply(response, 200, list);
}

void OrgSimulator::Impl::handle(const httplib::Request& request, httplib::Response& response) {
  ReceivedRequest received;
  received.method = request.method;
  received.body = request.body;
  for (const auto& [key, value] : request.params) received.query[key] = value;
  if (request.has_header("Authorization")) received.authorization = request.get_header_value("Authorization");
  if (request.has_header("Content-Type")) received.contentType = request.get_header_value("Content-Type");
  const std::string& prefix = options.pathPrefix;
  if (!request.path.starts_with(prefix)) {
    received.path = request.path;
    reply(response, 404, {{"error", "not found"}});
    received.status = response.status;
    record(std::move(received));
    return;
  }
  const std::string path = request.path.substr(prefix.size());
  received.path = path;

  std::optional<Fault> fault;
  {
    std::unique_lock lock(mutex);
    fault = takeFault(path);
    if (fault && fault->hold) {
      ++held;
      const auto generation = releaseGeneration;
      released.wait(lock, [&] { return stopping || releaseGeneration != generation; });
      --held;
    }
  }
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  if (fault && (fault->status || fault->body)) {
    response.status = fault->status.value_or(200);
    response.set_content(fault->body.value_or("{\"error\":\"injected\"}"), "application/json");
    received.status = response.status;
    record(std::move(received));
    return;
  }

  if (path.starts_with("sim/push/") && request.method == "GET") {
    servePushes(path.substr(9), response);
    received.status = response.status;
    record(std::move(received));
    return;
  }

  const EndpointRule* rule = nullptr;
  std::string suffix;
  for (const auto& candidate : endpointRules()) {
    if (candidate.suffix ? path.starts_with(candidate.path) && path.size() > candidate.path.size()
                         : path == candidate.path) {
      rule = &candidate;
      suffix = candidate.suffix ? path.substr(candidate.path.size()) : std::string();
      break;
    }
  }
  if (!rule) {
    reply(response, 404, {{"error", "no such endpoint"}});
  } else if (rule->method != request.method) {
    reply(response, 405, {{"error", "method not allowed"}});
  } else {
    std::optional<nlohmann::json> body;
    bool bodyOk = true;
    if (rule->body == "none") {
      bodyOk = request.body.empty();
    } else {
      auto parsed = nlohmann::json::parse(request.body, nullptr, false);
      bodyOk = !parsed.is_discarded() && (rule->body == "object" ? parsed.is_object() : parsed.is_array()) &&
               request.get_header_value("Content-Type").starts_with("application/json");
      if (bodyOk) body = std::move(parsed);
    }
    std::string serial;
    bool authorised = true;
    if (rule->bearer) {
      std::lock_guard lock(mutex);
      const std::string header = request.get_header_value("Authorization");
      authorised = false;
      if (header.starts_with("bearer ")) {
        auto it = accessTokens.find(header.substr(7));
        if (it != accessTokens.end() && !it->second.expired) {
          authorised = true;
          serial = it->second.serial;
        }
      }
    }
    if (!authorised) {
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

void OrgSimulator::Impl::serveEndpoint(const EndpointRule& rule, const std::string& suffix,
                                       const std::optional<nlohmann::json>& body,
                                       const std::string& serialOfToken,
                                       const httplib::Request& request,
                                       httplib::Response& response) {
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
    if (suffix != serialOfToken) return reply(response, 403, {{"error", "not this case"}});
    cases[suffix] = CaseRecord{};
    return reply(response, 200, {{"status", "unenrolled"}});
  }
  reply(response, 200, {{"status", "ok"}});
}

void OrgSimulator::Impl::serveToken(const httplib::Request& request, httplib::Response& response) {
  const std::string grant = request.get_param_value("grant_type");
  std::lock_guard lock(mutex);
  auto refusal = refusals.find(grant);
  if (refusal != refusals.end() && refusal->second != 0) {
    if (refusal->second > 0) --refusal->second;
    return reply(response, 401, {{"error", "invalid_grant"}});
  }
  std::string serial;
  if (grant == "password") {
    serial = request.get_param_value("serialNo");
    auto it = cases.find(serial);
    if (it == cases.end() || it->second.state != EnrolmentState::enrolled ||
        it->second.clientId != request.get_param_value("client_id") ||
        it->second.clientSecret != request.get_param_value("client_secret") ||
        it->second.secretKey != request.get_param_value("secretKey")) {
      return reply(response, 401, {{"error", "invalid_grant"}});
    }
  } else if (grant == "refresh_token") {
    auto it = refreshTokens.find(request.get_param_value("refresh_token"));
    if (it == refreshTokens.end() || it->second.expired) {
      return reply(response, 401, {{"error", "invalid_grant"}});
    }
    serial = it->second.serial;
    const auto& record = cases[serial];
    if (record.clientId != request.get_param_value("client_id") ||
        record.clientSecret != request.get_param_value("client_secret")) {
      return reply(response, 401, {{"error", "invalid_client"}});
    }
    refreshTokens.erase(it);
  } else {
    return reply(response, 400, {{"error", "unsupported_grant_type"}});
  }
  ++grantsIssued[grant];
  const auto [access, refresh] = issueTokensLocked(serial);
  reply(response, 200,
        {{"access_token", access},
         {"token_type", "bearer"},
         {"refresh_token", refresh},
         {"expires_in", options.tokenLifetimeSeconds},
         {"scope", "read write"}});
}

void OrgSimulator::Impl::serveKeyExchange(const nlohmann::json& body, httplib::Response& response) {
  const auto publicKey = body.find("publicKey");
  const auto serial = body.find("serialNumber");
  if (publicKey == body.end() || !publicKey->is_string() || serial == body.end() ||
      !serial->is_string() || serial->get<std::string>().empty()) {
    return reply(response, 422, {{"error", "publicKey and serialNumber are required"}});
  }
  const auto der = unbase64(publicKey->get<std::string>());
  EVP_PKEY* key = nullptr;
  if (der) {
    const unsigned char* cursor = der->data();
    key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size()));
  }
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return reply(response, 422, {{"error", "publicKey is not an RSA SubjectPublicKeyInfo"}});
  }
  const std::string aesKey = randomText(16);
  const std::string aesIv = randomText(16);
  const auto secretKey = rsaEncrypt(key, aesKey);
  const auto initVector = rsaEncrypt(key, aesIv);
  EVP_PKEY_free(key);
  if (!secretKey || !initVector) return reply(response, 500, {{"error", "encryption failed"}});
  {
    std::lock_guard lock(mutex);
    cases[serial->get<std::string>()].aes = std::make_pair(aesKey, aesIv);
  }
  reply(response, 200, {{"secretKey", *secretKey}, {"initVector", *initVector}});
}

void OrgSimulator::Impl::serveCheck(const nlohmann::json& body, httplib::Response& response) {
  const auto baseCase = body.find("baseCase");
  if (baseCase == body.end() || !baseCase->is_object() || !baseCase->contains("serialNumber") ||
      !(*baseCase)["serialNumber"].is_string() || !body.contains("hostDevice")) {
    return reply(response, 422, {{"error", "baseCase.serialNumber and hostDevice are required"}});
  }
  const std::string serial = (*baseCase)["serialNumber"];
  std::lock_guard lock(mutex);
  auto& record = cases[serial];
  if (!record.aes) return reply(response, 409, {{"error", "no key exchange for this case"}});
  if (const auto host = body.find("hostDevice"); host->is_object()) {
    if (const auto token = host->find("fcmRegId"); token != host->end() && token->is_string()) {
      record.pushToken = token->get<std::string>();
    }
  }
  const auto& [key, iv] = *record.aes;
  if (record.state == EnrolmentState::enrolled) {
    return reply(response, 200,
                 {{"clientId", *aesEncrypt(key, iv, record.clientId)},
                  {"clientSecret", *aesEncrypt(key, iv, record.clientSecret)},
                  {"secretKey", *aesEncrypt(key, iv, record.secretKey)},
                  {"msg", ""}});
  }
  if (record.state == EnrolmentState::notRegistered) {
    record.state = EnrolmentState::waiting;
    record.regKey = randomText(8);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    record.validTill = now + 15 * 60 * 1000;
    if (autoEnrol) {
      const auto delay = *autoEnrol;
      enrolTimers.emplace_back([this, serial, delay] {
        std::unique_lock wait(mutex);
        if (released.wait_for(wait, delay, [&] { return stopping; })) return;
        if (cases[serial].state == EnrolmentState::waiting) {
          enrolGeneratedLocked(serial);
        }
      });
    }
  }
  reply(response, 200,
        {{"msg", "Device is not enrolled yet"},
         {"regKey", *aesEncrypt(key, iv, record.regKey)},
         {"validTill", record.validTill}});
}

void OrgSimulator::Impl::serveDaily(const std::string& path, const nlohmann::json& body,
                                    const std::string& serial, httplib::Response& response) {
  if (auto problem = dailyBodyProblem(path, body)) return reply(response, 422, {{"error", *problem}});
  {
    std::lock_guard lock(mutex);
    dailyUploads.push_back({path, serial, body[0]["time"].get<std::int64_t>(), body[0]});
  }
  reply(response, 200, {{"status", "ok"}});
}

OrgSimulator::OrgSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->ca = impl_->options.ca ? impl_->options.ca : TestCa::generate();
}

OrgSimulator::~OrgSimulator() { stop(); }

void OrgSimulator::start() {
  const auto server = impl_->ca->issueServerCertificate();
  impl_->server = std::make_unique<httplib::SSLServer>(server.certificate.get(), server.key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("the TLS server could not be set up");
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    impl_->handle(request, response);
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  const int port = impl_->options.port == 0
                       ? impl_->server->bind_to_any_port(impl_->options.host)
                       : (impl_->server->bind_to_port(impl_->options.host, impl_->options.port)
                              ? impl_->options.port
                              : -1);
  if (port <= 0) throw std::runtime_error("cannot bind " + impl_->options.host);
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Connections queue on the bound socket meanwhile; waiting keeps stop() from racing listen.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void OrgSimulator::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::vector<std::thread> timers;
  {
    std::lock_guard lock(impl_->mutex);
    timers.swap(impl_->enrolTimers);
  }
  for (auto& timer : timers) timer.join();
}

int OrgSimulator::port() const { return impl_->port; }

std::string OrgSimulator::baseUrl() const {
  const bool v6 = impl_->options.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->options.host + "]" : impl_->options.host;
  return "https://" + host + ":" + std::to_string(impl_->port) + impl_->options.pathPrefix;
}

const TestCa& OrgSimulator::ca() const { return *impl_->ca; }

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

int OrgSimulator::enrolWaiting() {
  std::lock_guard lock(impl_->mutex);
  int enrolled = 0;
  for (auto& [serial, record] : impl_->cases) {
    if (record.state != EnrolmentState::waiting) continue;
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
  if (it == impl_->cases.end() || it->second.state != EnrolmentState::waiting) return std::nullopt;
  return it->second.regKey;
}

std::optional<std::string> OrgSimulator::encryptForCase(const std::string& serial,
                                                        const std::string& plain) const {
  const auto key = exchangedKey(serial);
  if (!key) return std::nullopt;
  return aesEncrypt(key->first, key->second, plain);
}

std::pair<std::string, std::string> OrgSimulator::issueTokens(const std::string& serial) {
  std::lock_guard lock(impl_->mutex);
  return impl_->issueTokensLocked(serial);
}

void OrgSimulator::expireAccessTokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [token, record] : impl_->accessTokens) record.expired = true;
}

void OrgSimulator::expireRefreshTokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [token, record] : impl_->refreshTokens) record.expired = true;
}

void OrgSimulator::refuseGrants(const std::string& grantType, int times) {
  std::lock_guard lock(impl_->mutex);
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

void OrgSimulator::releaseHeld() {
  {
    std::lock_guard lock(impl_->mutex);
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
  return impl_->mqttMaterialLocked();
}

void OrgSimulator::queuePush(const std::string& pushToken, nlohmann::json payload) {
  std::lock_guard lock(impl_->mutex);
  impl_->pushes[pushToken].push_back(std::move(payload));
}

std::vector<nlohmann::json> OrgSimulator::pendingPushes(const std::string& pushToken) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pushes.find(pushToken);
  return it == impl_->pushes.end() ? std::vector<nlohmann::json>{} : it->second;
}

void OrgSimulator::setAutoEnrol(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->autoEnrol = delay;
}

std::vector<ReceivedRequest> OrgSimulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<DailyUpload> OrgSimulator::dailyUploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dailyUploads;
}

std::vector<ReceivedRequest> OrgSimulator::requestsFor(const std::string& path) const {
  std::vector<ReceivedRequest> out;
  for (auto& request : requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

void OrgSimulator::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

nlohmann::json OrgSimulator::maskedLogEntry(const ReceivedRequest& request) {
  nlohmann::json query = nlohmann::json::object();
  for (const auto& [key, value] : request.query) {
    query[key] = (key == "grant_type" || key == "serialNo") ? nlohmann::json(value) : "***";
  }
  nlohmann::json body;
  if (!request.body.empty()) {
    body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
      body = "(" + std::to_string(request.body.size()) + " bytes, not JSON)";
    } else {
      maskJson(body);
    }
  }
  // The push token travels as the last segment of its path.
  constexpr std::string_view kTokenPath = "rest/hostDevice/updateFCMId/";
  const bool carriesToken =
      request.path.starts_with(kTokenPath) && request.path.size() > kTokenPath.size();
  const std::string path = carriesToken ? std::string(kTokenPath) + "***" : request.path;
  return {{"method", request.method},
          {"path", path},
          {"query", query},
          {"authorization", request.authorization ? nlohmann::json("bearer ***") : nlohmann::json()},
          {"contentType", request.contentType ? nlohmann::json(*request.contentType) : nlohmann::json()},
          {"body", body},
          {"status", request.status}};
}

}  // namespace org_sim
