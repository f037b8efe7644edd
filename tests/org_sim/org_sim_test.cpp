// The organisation server simulator under hostile and careless clients: bodies too large or too
// deep, memory that requests without a token could fill, slow clients, and the connection
// handling that timings against it depend on.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/hostile_clients.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/platform/base64.h"
#include "tools/loopback_http/server.h"
#include "tools/org_sim/org_simulator.h"

namespace {

namespace fs = std::filesystem;
using test_support::waitUntil;

const std::string kPrefix = "/tessaryn-web-sensor/";

// The soonest the simulator closes a client that sends nothing by itself (the TLS handshake's
// deadline; the simulator keeps the server's): a crowd's connection closed sooner after it was
// opened made room for a newcomer at the cap.
const std::chrono::milliseconds kSilentClientDeadline =
    std::min(loopback_http::Limits{}.head, loopback_http::Limits{}.idle);

// The simulator closes a refused request's connection while cpp-httplib's TLS client may still
// be writing the body; that client writes without MSG_NOSIGNAL, so a broken pipe must not end
// the test program (the framework's libcurl never raises it).
const bool kBrokenPipesIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
const std::string kDeepBody = std::string(100000, '[') + std::string(100000, ']');

// A client that trusts the simulator's CA.
class TrustingClient {
 public:
  TrustingClient(const org_sim::TestCa& ca, int port) : client_("127.0.0.1", port) {
    std::ofstream(home_.path() / "ca.pem") << ca.certificatePem();
    client_.set_ca_cert_path((home_.path() / "ca.pem").c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_read_timeout(std::chrono::seconds(30));
  }
  httplib::SSLClient& operator*() { return client_; }
  httplib::SSLClient* operator->() { return &client_; }

 private:
  test_support::TempHome home_;
  httplib::SSLClient client_;
};

// One key for every test: making one takes a moment.
const std::string& rsaPublicKeyBase64() {
  static const std::string key = [] {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  auto out = tessaryn::platform::base64Encode(std::span(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
  }();
  return key;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The simulator's request log, written by its server threads. A request's line is written
// after its answer has left, so the test reads the log under the log's own lock and waits for
// the lines it expects.
class RequestLog : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t lines() const {
    const std::string all = text();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  }
  // Whether the log comes to hold every piece given.
  bool shows(const std::vector<std::string>& pieces) const {
    return waitUntil([&] {
      const std::string all = text();
      return std::ranges::all_of(pieces, [&](const std::string& piece) {
        return all.find(piece) != std::string::npos;
      });
    });
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::lock_guard lock(mutex_);
    text_.append(data, static_cast<std::size_t>(size));
    return size;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class OrgSim : public ::testing::Test {
 protected:
  void start(org_sim::OrgSimulator::Options options = {}) {
    options.requestLog = &logStream_;
    sim_ = std::make_unique<org_sim::OrgSimulator>(options);
    sim_->start();
    client_ = std::make_unique<TrustingClient>(sim_->ca(), sim_->port());
  }
  void TearDown() override {
    client_.reset();
    if (sim_) sim_->stop();
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return (*client_)->Post((kPrefix + path).c_str(), body, "application/json");
  }
  int keyExchange(const std::string& serial, const std::string& publicKey = rsaPublicKeyBase64()) {
    const auto reply = post("rest/handShake/init",
                            nlohmann::json{{"publicKey", publicKey}, {"serialNumber", serial}}.dump());
    return reply ? reply->status : -1;
  }
  int check(const std::string& serial) {
    const auto reply = post("rest/register/checkIfRegistered",
                            nlohmann::json{{"baseCase", {{"serialNumber", serial}}}, {"hostDevice", nlohmann::json::object()}}.dump());
    return reply ? reply->status : -1;
  }

  RequestLog log_;
  std::ostream logStream_{&log_};
  std::unique_ptr<org_sim::OrgSimulator> sim_;
  std::unique_ptr<TrustingClient> client_;
};

TEST_F(OrgSim, BodiesTooDeepOrTooLargeAreRefusedAndTheServerServesOn) {
  start();
  const auto deep = post("rest/register/checkIfRegistered", kDeepBody);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 413);
  EXPECT_NE(deep->body.find("nested deeper than"), std::string::npos) << deep->body;
  // Refused by its length before it is read: the client may still be sending when the answer
  // comes and the connection closes, so the server's record shows the answer.
  // Built at its size: g++ 12 misreads `"[" + std::string&&` as an overlapping copy.
  std::string tooLarge(org_sim::kMaxBodyBytes + 2, ' ');
  tooLarge.front() = '[';
  tooLarge.back() = ']';
  post("rest/shockEvent/add", tooLarge);
  const auto large = sim_->requestsFor("rest/shockEvent/add");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].status, 413);
  EXPECT_TRUE(large[0].body.empty());
  const auto next = (*client_)->Get((kPrefix + "rest/issue/get/types").c_str());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 401) << "answered as usual";
  EXPECT_TRUE(log_.shows({"nested deeper than"})) << "logged without its body";

  const auto notUtf8 = (*client_)->Get((kPrefix + "rest/%C3%28").c_str());
  ASSERT_TRUE(notUtf8);
  EXPECT_EQ(notUtf8->status, 404);
  EXPECT_TRUE(log_.shows({"rest/\xEF\xBF\xBD("})) << "logged with the byte replaced";
}

// `[{},{},...]`: two bytes of text per value, each of which costs an object once parsed.
std::string emptyObjects(std::size_t bytes) {
  std::string body = "[{}";
  body.reserve(bytes);
  while (body.size() + 4 <= bytes) body += ",{}";
  body.append(bytes - 1 - body.size(), ' ');
  body += ']';
  return body;
}

// A body is read only once the token that lets it be used has been checked, and what it may
// cost once parsed is bounded by its count of values, not its bytes; the framework's largest
// bodies, a hundred rows of an upload, are taken.
TEST_F(OrgSim, ABodyIsReadOnlyWithAValidTokenAndParsedOnlyWithinItsCountOfValues) {
  start();
  const auto empties = emptyObjects(4 * org_sim::kMaxBodyValues);
  ASSERT_TRUE(nlohmann::json::accept(empties));
  // The refusal is answered at the head, and the server drains what follows for a bounded time
  // and number of bytes only (tools/loopback_http/server.h): a client still writing this much
  // body when the drain ends, as a slowed one may be, gets a reset instead of the answer. The
  // server's record is what shows the refusal.
  const auto unsigned_ = post("rest/shockEvent/add", empties);
  if (unsigned_) {
    EXPECT_EQ(unsigned_->status, 401);
  }
  const auto refused = sim_->requestsFor("rest/shockEvent/add");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 401);
  EXPECT_TRUE(refused[0].body.empty()) << "refused before its body was read";

  const auto tokens = sim_->issueTokens("COUNTED");
  const httplib::Headers bearer{{"Authorization", "bearer " + tokens.first}};
  const auto counted = (*client_)->Post((kPrefix + "rest/shockEvent/add").c_str(), bearer, empties, "application/json");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->status, 413);
  EXPECT_NE(counted->body.find("more than " + std::to_string(org_sim::kMaxBodyValues) + " values"), std::string::npos)
      << counted->body;
  EXPECT_TRUE(log_.shows({"values)"})) << "logged without its parse";

  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) {
    nlohmann::json row;
    for (int field = 0; field < 30; ++field) row["field" + std::to_string(field)] = i * field;
    rows.push_back(row);
  }
  const auto upload = (*client_)->Post((kPrefix + "rest/shockEvent/add").c_str(), bearer, rows.dump(), "application/json");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  const auto bodiless = (*client_)->Get((kPrefix + "rest/settings/get").c_str());
  ASSERT_TRUE(bodiless);
  EXPECT_EQ(bodiless->status, 401) << "a request without a body is answered as before";
}

// Two Authorization fields, the first with a valid token: malformed, not the first one's
// answer; and two Host fields likewise. The scheme's name is taken in any case, as clients
// other than the framework write it ("Bearer"); another scheme or no token is refused.
TEST_F(OrgSim, TheBearerSchemeIsTakenInAnyCaseAndTwoAuthorizationOrHostFieldsAreMalformed) {
  start();
  const auto tokens = sim_->issueTokens("TWICE");
  const std::string bearer = "bearer " + tokens.first;
  const std::string host = "127.0.0.1:" + std::to_string(sim_->port());
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Authorization", bearer}, {"Authorization", "bearer another"}}, 400},
      {{{"Authorization", "bearer another"}, {"Authorization", bearer}}, 400},
      {{{"Authorization", bearer}, {"Host", host}, {"Host", "elsewhere.example"}}, 400},
      {{{"Authorization", bearer}}, 200},
      {{{"Authorization", "Bearer " + tokens.first}}, 200},
      {{{"Authorization", "BEARER  " + tokens.first}}, 200},
      {{{"Authorization", "Basic " + tokens.first}}, 401},
      {{{"Authorization", "Bearer"}}, 401},
      {{{"Authorization", "Bearers " + tokens.first}}, 401},
  };
  for (const auto& [headers, status] : cases) {
    TrustingClient client(sim_->ca(), sim_->port());
    const auto reply = client->Get((kPrefix + "rest/settings/get").c_str(), headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status) << headers.begin()->second;
  }
}

// The token endpoint as docs/tools.md gives it: the grant in the query string and no body, a
// refresh token good once and only with its own case's credentials.
TEST_F(OrgSim, TheTokenEndpointTakesItsGrantsInTheQueryString) {
  start();
  sim_->enrol("CASE-1", "id-1", "secret-1", "key-1");
  sim_->enrol("CASE-2", "id-2", "secret-2", "key-2");
  const auto grant = [&](const std::string& query, const std::string& body = "") {
    const auto reply = (*client_)->Post((kPrefix + "oauth/token?" + query).c_str(), body, "application/json");
    return std::make_pair(reply ? reply->status : -1,
                          reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json());
  };
  const std::string password = "grant_type=password&client_id=id-1&client_secret=secret-1&serialNo=CASE-1&secretKey=key-1";
  const auto [status, taken] = grant(password);
  ASSERT_EQ(status, 200) << taken;
  for (const auto* field : {"access_token", "refresh_token", "scope"}) EXPECT_TRUE(taken[field].is_string()) << field;
  EXPECT_EQ(taken["token_type"], "bearer");
  EXPECT_EQ(taken["expires_in"], 3600);
  const std::string refresh = taken["refresh_token"];

  const struct {
    std::string query;
    std::string body;
    int status;
    const char* error;  // nullptr: a grant taken
  } cases[] = {
      {password, R"({"grant_type": "password"})", 422, nullptr},
      {"grant_type=password&client_id=id-1&client_secret=secret-1&serialNo=CASE-1&secretKey=other", "", 401,
       "invalid_grant"},
      {"grant_type=refresh_token&client_id=id-2&client_secret=secret-2&refresh_token=" + refresh, "", 401,
       "invalid_client"},
      {"grant_type=refresh_token&client_id=id-1&client_secret=secret-1&refresh_token=" + refresh, "", 200, nullptr},
      {"grant_type=refresh_token&client_id=id-1&client_secret=secret-1&refresh_token=" + refresh, "", 401,
       "invalid_grant"},
      {"grant_type=client_credentials&client_id=id-1&client_secret=secret-1", "", 400, "unsupported_grant_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    const auto [got, answer] = grant(c.query, c.body);
    EXPECT_EQ(got, c.status) << answer;
    if (c.error) {
      EXPECT_EQ(answer["error"], c.error);
    }
    if (c.status == 200) {
      EXPECT_TRUE(answer["access_token"].is_string()) << answer;
    }
  }
}

// The push token reaches the simulator in a path (its upload, and the pushes a test host
// fetches) and in the enrolment check's body; none of them shows it in the request log.
TEST_F(OrgSim, TheRequestLogMasksThePushToken) {
  start();
  const std::string token = "PUSHTOKEN0123456789abcdef";
  ASSERT_EQ(keyExchange("MASKED"), 200);
  const auto check = post("rest/register/checkIfRegistered",
                          nlohmann::json{{"baseCase", {{"serialNumber", "MASKED"}}},
                                         {"hostDevice", {{"fcmRegId", token}, {"apnsToken", token}}}}.dump());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200);
  ASSERT_TRUE((*client_)->Get((kPrefix + "sim/push/" + token).c_str()));
  ASSERT_TRUE((*client_)->Get((kPrefix + "rest/hostDevice/updateFCMId/" + token).c_str()));
  EXPECT_TRUE(log_.shows({"\"path\":\"sim/push/***\"", "\"path\":\"rest/hostDevice/updateFCMId/***\"",
                          "\"fcmRegId\":\"***\""}));
  const auto log = log_.text();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_NE(log.find("\"path\":\"sim/push/***\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"path\":\"rest/hostDevice/updateFCMId/***\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"fcmRegId\":\"***\""), std::string::npos) << log;
  EXPECT_EQ(sim_->requestsFor("sim/push/" + token).size(), 1u) << "the test's own record keeps the path";
}

TEST_F(OrgSim, MemoryKeepsTheNewestRequestsAndCasesCreatedWithoutATokenAreCapped) {
  org_sim::OrgSimulator::Options options;
  options.requestWindow = 3;
  options.maxCases = 2;
  start(options);
  EXPECT_EQ(check("UNKNOWN"), 409) << "a check without a key exchange";
  EXPECT_EQ(keyExchange("FIRST"), 200);
  EXPECT_EQ(keyExchange("SECOND"), 200) << "the check kept no case";
  EXPECT_EQ(keyExchange("THIRD"), 503);
  EXPECT_EQ(keyExchange("FIRST"), 200) << "a known case exchanges keys again";
  EXPECT_EQ(keyExchange(std::string(org_sim::kMaxSerialLength + 1, 'S')), 422);
  EXPECT_EQ(org_sim::OrgSimulator::Options{}.maxCases, 10000u);

  const auto kept = sim_->requests();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].status, 503);
  EXPECT_EQ(kept[2].status, 422);
  EXPECT_TRUE(waitUntil([&] { return log_.lines() >= 6; }));
  EXPECT_EQ(log_.lines(), 6u) << "the log keeps every request";
}

// The key text must be exactly one line of base64: a lax decoder would take trailing line
// breaks, or "=" inside read as zero bits, and let a client's malformed key through.
TEST_F(OrgSim, KeyExchangeRefusesAKeyTextThatIsNotOneLineOfBase64) {
  start();
  std::string padded = rsaPublicKeyBase64();
  padded[100] = '=';
  for (const auto& publicKey : {rsaPublicKeyBase64() + "\n\n\n\n", padded, std::string()}) {
    EXPECT_EQ(keyExchange("CASE", publicKey), 422) << publicKey;
  }
  EXPECT_EQ(keyExchange("CASE"), 200);
}

TEST_F(OrgSim, WaitingCasesShareOneEnrolTimer) {
  start();
  sim_->setAutoEnrol(std::chrono::hours(1));
  ASSERT_EQ(keyExchange("FIRST"), 200);
  ASSERT_EQ(check("FIRST"), 200);
  const int before = threadCount();
  for (int i = 0; i < 30; ++i) {
    const std::string serial = "CASE" + std::to_string(i);
    ASSERT_EQ(keyExchange(serial), 200);
    ASSERT_EQ(check(serial), 200);
    ASSERT_EQ(sim_->enrolmentState(serial), org_sim::EnrolmentState::waiting);
  }
  EXPECT_LE(threadCount(), before + 5) << "not a thread per waiting case";
  sim_->setAutoEnrol(std::chrono::milliseconds(0));
  ASSERT_EQ(keyExchange("SOON"), 200);
  ASSERT_EQ(check("SOON"), 200);
  EXPECT_TRUE(waitUntil([&] { return sim_->enrolmentState("SOON") == org_sim::EnrolmentState::enrolled; }));
  EXPECT_EQ(sim_->enrolmentState("CASE0"), org_sim::EnrolmentState::waiting) << "due in an hour";
}

// The server's end of a loopback connection to `port`, found among this process's sockets.
std::vector<int> acceptedSockets(int port) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) {
      continue;
    }
    found.push_back(fd);
  }
  return found;
}

// What a client of a failing server meets: an upload carrying the row named is closed without
// an answer, whatever else it carries, and recorded with no status; an outage answers every
// endpoint 500, until it is ended or its length has passed; the count of requests, read over
// HTTPS too, has every request but its own.
TEST_F(OrgSim, ClosesOnARowAnswersAnOutage500AndCountsEveryRequest) {
  start();
  sim_->enrol("CASE-1", "id-1", "secret-1", "key-1");
  const auto [access, refresh] = sim_->issueTokens("CASE-1");
  const httplib::Headers bearer{{"Authorization", "bearer " + access}};
  const auto upload = [&](const std::string& text) {
    const nlohmann::json body = nlohmann::json::array(
        {{{"barcodeString", "FINE"}, {"time", 1}}, {{"barcodeString", text}, {"time", 2}}});
    return (*client_)->Post((kPrefix + "rest/barcodeTransation/add").c_str(), bearer, body.dump(),
                            "application/json");
  };
  sim_->closeOnRowHolding("DROP-ME");
  EXPECT_FALSE(upload("DROP-ME")) << "answered";
  const auto taken = upload("KEEP-ME");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  const auto uploads = sim_->requestsFor("rest/barcodeTransation/add");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 0);
  sim_->closeOnRowHolding(std::nullopt);
  ASSERT_TRUE(upload("DROP-ME"));

  sim_->startOutage();
  EXPECT_EQ(check("CASE-1"), 500);
  const auto duringOutage = upload("KEEP-ME");
  ASSERT_TRUE(duringOutage);
  EXPECT_EQ(duringOutage->status, 500);
  sim_->endOutage();
  EXPECT_NE(check("CASE-1"), 500);
  sim_->startOutage(std::chrono::milliseconds(300));
  EXPECT_TRUE(waitUntil([&] { return check("CASE-1") != 500; })) << "the outage never ended";

  const auto checks = sim_->requestCount("rest/register/checkIfRegistered");
  EXPECT_GE(checks, 3u);
  EXPECT_EQ(sim_->requestCount("rest/barcodeTransation/add"), 4u);
  EXPECT_EQ(sim_->requestCount(), checks + 4);
  const auto stats = (*client_)->Get((kPrefix + "sim/stats").c_str());
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200);
  const auto counted = nlohmann::json::parse(stats->body);
  EXPECT_EQ(counted["requests"], checks + 4);
  EXPECT_EQ(counted["byPath"]["rest/barcodeTransation/add"], 4);
  EXPECT_EQ(sim_->requestCount(), checks + 4) << "the count counted itself";
}

// An outage that holds each request without an answer holds them side by side: while two
// uploads are held, the statistics answer at once, and each upload ends closed, unanswered.
TEST_F(OrgSim, AHangingOutageHoldsEachRequestWithoutHoldingUpTheOthers) {
  start();
  sim_->enrol("CASE-1", "id-1", "secret-1", "key-1");
  const auto access = sim_->issueTokens("CASE-1").first;
  org_sim::OutageAnswer hang;
  hang.hang = std::chrono::seconds(3);
  sim_->startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::everything, hang);
  std::vector<std::optional<bool>> answered(2);
  // Made here: a client's home sets the process's environment, which no other thread may read
  // meanwhile.
  std::vector<std::unique_ptr<TrustingClient>> clients;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    clients.push_back(std::make_unique<TrustingClient>(sim_->ca(), sim_->port()));
  }
  std::vector<std::thread> uploads;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    uploads.emplace_back([&, i, access] {
      const nlohmann::json body = nlohmann::json::array({{{"barcodeString", "HELD"}, {"time", 1}}});
      answered[i] = static_cast<bool>(
          (*clients[i])->Post((kPrefix + "rest/barcodeTransation/add").c_str(),
                              {{"Authorization", "bearer " + access}}, body.dump(),
                              "application/json"));
    });
  }
  EXPECT_TRUE(waitUntil([&] { return sim_->heldCount() == 2; })) << "held one after the other";
  const auto stats = (*client_)->Get((kPrefix + "sim/stats").c_str());
  const bool bothHeld = sim_->heldCount() == 2;
  for (auto& upload : uploads) upload.join();
  // The homes' environment put back in the order it was set.
  while (!clients.empty()) clients.pop_back();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  EXPECT_TRUE(bothHeld) << "the statistics waited for a held request";
  for (const auto& outcome : answered) EXPECT_EQ(outcome, false);
  EXPECT_EQ(sim_->requestCount("rest/barcodeTransation/add"), 2u);
}

TEST_F(OrgSim, AnswersWithoutDelayAndKeepsItsConnectionsAlive) {
  start();
  (*client_)->set_keep_alive(true);
  for (int i = 0; i < 12; ++i) {
    const auto reply = (*client_)->Get((kPrefix + "rest/settings/get").c_str());
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->get_header_value("Connection"), "close") << "request " << i + 1;
  }
  const auto sockets = acceptedSockets(sim_->port());
  ASSERT_EQ(sockets.size(), 1u) << "one connection for all twelve";
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(sockets[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

// A loopback connection that starts a TLS handshake record of 16 KiB and then sends a byte of
// it now and then, never finishing it.
class Dribbler {
 public:
  explicit Dribbler(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, "\x16\x03\x01\x3f\xff", 5, MSG_NOSIGNAL) == 5;
  }
  ~Dribbler() { ::close(fd_); }
  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool dribble() {
    const char byte = 0;
    if (::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
    char ignored = 0;
    return ::recv(fd_, &ignored, 1, MSG_DONTWAIT) != 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(OrgSim, ClientsThatDribbleTheirRequestsAreClosedAndHoldUpNoOne) {
  org_sim::OrgSimulator::Options options;
  options.requestReadTimeout = std::chrono::milliseconds(500);
  start(options);
  std::vector<std::unique_ptr<Dribbler>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Dribbler>(sim_->port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::atomic<bool> done{false};
  std::atomic<int> closed{0};
  std::thread dribbling([&] {
    std::vector<bool> open(slow.size(), true);
    while (!done) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (open[i] && !slow[i]->dribble()) {
          open[i] = false;
          ++closed;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto reply = (*client_)->Get((kPrefix + "rest/settings/get").c_str());
  const bool allClosed = waitUntil([&] { return closed == 20; }, std::chrono::seconds(30));
  done = true;
  dribbling.join();
  ASSERT_TRUE(reply) << "the request waited behind the slow clients";
  EXPECT_EQ(reply->status, 401);
  EXPECT_TRUE(allClosed) << closed << " of 20 slow connections closed";
}

#ifdef TESSARYN_ORG_SIM_EXECUTABLE

// A TLS connection to the simulator, without checking its certificate: these clients only need
// their bytes to reach it.
class TlsChannel final : public test_support::Channel {
 public:
  explicit TlsChannel(int port, const char* source = "127.0.0.1",
                      std::chrono::milliseconds patience = std::chrono::seconds(10))
      : socket_(port, source, patience) {
    if (!socket_.connected()) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsChannel() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  bool connected() const override { return connected_; }
  bool send(std::string_view bytes) override {
    while (connected_ && !bytes.empty()) {
      const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return connected_;
  }
  long receive(char* into, std::size_t size) override {
    if (!connected_) return 0;
    errno = 0;
    const int got = SSL_read(ssl_, into, static_cast<int>(size));
    if (got > 0) return got;
    // A read that timed out leaves EAGAIN; anything else is the end of the connection.
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
  // Records that carry no answer (a session ticket) leave nothing to read.
  bool answerWaiting() override {
    if (!connected_) return true;
    if (SSL_pending(ssl_) > 0) return true;
    if (!socket_.answerWaiting()) return false;
    const int flags = ::fcntl(socket_.fd(), F_GETFL);
    ::fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    const int peeked = SSL_peek(ssl_, &byte, 1);
    const bool waiting = peeked > 0 || SSL_get_error(ssl_, peeked) != SSL_ERROR_WANT_READ;
    ::fcntl(socket_.fd(), F_SETFL, flags);
    return waiting;
  }

 private:
  test_support::LoopbackSocket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// The head of a request to the enrolment check, which needs no token, declaring a body of
// `length` bytes.
std::string checkHead(std::size_t length) {
  return "POST " + kPrefix + "rest/register/checkIfRegistered HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Over TLS too, a request sent while another is answered waits its turn on the connection:
// both are answered, in order, and the connection goes on.
TEST_F(OrgSim, ARequestSentWhileOneIsAnsweredIsAnsweredInTurn) {
  start();
  sim_->injectFault("rest/settings/get", org_sim::Fault{.status = 503, .delay = std::chrono::milliseconds(300)});
  TlsChannel connection(sim_->port());
  ASSERT_TRUE(connection.connected());
  const std::string get = "GET " + kPrefix + "rest/settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(connection.send(get));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(connection.send(get));
  EXPECT_EQ(connection.readAnswer().substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(connection.readAnswer().substr(0, 12), "HTTP/1.1 401");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(connection.send(get));
  EXPECT_EQ(connection.readAnswer().substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(sim_->requestsFor("rest/settings/get").size(), 3u);
}

// Bodies of an endpoint that needs no token share one budget of four of the largest, counted in
// the bytes they hold: a fifth body begun while four hold all but a few bytes of it is told to
// come back (503 with Retry-After) before a byte of it is read, and is read once they are done.
TEST_F(OrgSim, AFifthLargestBodyIsToldToComeBackWhileFourHoldTheBudget) {
  // Longer than a loaded machine may take to send the four, so none is cut before the fifth.
  org_sim::OrgSimulator::Options options;
  options.requestReadTimeout = std::chrono::minutes(2);
  start(options);
  const std::string head = checkHead(org_sim::kMaxBodyBytes);
  {
    std::vector<std::unique_ptr<TlsChannel>> underWay;
    for (int i = 0; i < 4; ++i) {
      underWay.push_back(std::make_unique<TlsChannel>(sim_->port()));
      ASSERT_TRUE(underWay.back()->send(head + std::string(org_sim::kMaxBodyBytes - 1, ' ')));
    }
    // Until the simulator has taken in what they sent, a fifth is let in: it is asked again.
    std::string answer;
    EXPECT_TRUE(waitUntil([&] {
      TlsChannel fifth(sim_->port(), "127.0.0.1", std::chrono::seconds(1));
      answer = fifth.send(head) ? fifth.readAnswer() : std::string();
      return !answer.empty();
    }, std::chrono::seconds(90)));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
    for (const auto& channel : underWay) EXPECT_FALSE(channel->answerWaiting()) << "a body under way was cut";
  }
  // Not JSON from its first byte, so the answer waits only for the reading.
  const std::string whole = head + std::string(org_sim::kMaxBodyBytes, 'x');
  std::string answer;
  EXPECT_TRUE(waitUntil([&] {
    TlsChannel again(sim_->port());
    answer = again.send(whole) ? again.readAnswer() : std::string();
    return answer.starts_with("HTTP/1.1 422");  // read whole, and not the object it asks for
  }, std::chrono::seconds(60))) << "the budget stayed taken after its bodies' clients left: " << answer;
}

// The executable as a host starts it, its request log in a file. Killed when a test's wait for
// it runs out, and at the end in any case.
class OrgSimProcess {
 public:
  // With `temporaryFolder`, no --ca-dir: the simulator makes its own there (as TMPDIR).
  // `workingFolder` is the folder it is started in (the test's own by default).
  explicit OrgSimProcess(std::optional<fs::path> temporaryFolder = std::nullopt,
                         std::vector<std::string> extraArguments = {},
                         std::optional<fs::path> workingFolder = std::nullopt) {
    int errors[2];
    if (::pipe(errors) != 0) return;
    const std::string logPath = (home_.path() / "requests.log").string();
    std::vector<std::string> arguments{TESSARYN_ORG_SIM_EXECUTABLE};
    if (!temporaryFolder) arguments.insert(arguments.end(), {"--ca-dir", (home_.path() / "ca").string()});
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    // The memory bounds below are on what the simulator holds. AddressSanitizer keeps freed
    // blocks in a quarantine of 256 MiB by default, so a flood's every byte read and freed would
    // count too, the more the busier the machine; a small quarantine leaves its checks in force.
    std::vector<std::string> environment;
    std::string sanitizer = "ASAN_OPTIONS=quarantine_size_mb=4";
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view entry(*variable);
      if (entry.starts_with("ASAN_OPTIONS=")) {
        sanitizer = std::string(entry) + ":quarantine_size_mb=4";
      } else if (!entry.starts_with("TMPDIR=")) {
        environment.emplace_back(entry);
      }
    }
    environment.push_back(sanitizer);
    if (temporaryFolder) environment.push_back("TMPDIR=" + temporaryFolder->string());
    // Made before the fork: the child only calls what is safe after it.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    for (auto& variable : environment) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string startIn = workingFolder ? workingFolder->string() : std::string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!startIn.empty() && ::chdir(startIn.c_str()) != 0) ::_exit(126);
      ::dup2(errors[1], 2);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::execve(TESSARYN_ORG_SIM_EXECUTABLE, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(errors[1]);
    errors_ = errors[0];
    std::string output;
    char c = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd wait{errors_, POLLIN, 0};
    // The start's last line on standard error names the MQTT broker.
    const auto started = [&] {
      const auto at = output.find("enrolled cases get the MQTT broker");
      return at != std::string::npos && output.find('\n', at) != std::string::npos;
    };
    while (!started() && std::chrono::steady_clock::now() < until &&
           ::poll(&wait, 1, 1000) >= 0) {
      if ((wait.revents & (POLLIN | POLLHUP)) && ::read(errors_, &c, 1) != 1) break;
      if (wait.revents & POLLIN) output += c;
    }
    if (const auto at = output.find("serving https://127.0.0.1:"); at != std::string::npos) {
      port_ = std::stoi(output.substr(at + 26));
    }
    started_ = output;
  }
  ~OrgSimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errors_ >= 0) ::close(errors_);
  }
  OrgSimProcess(const OrgSimProcess&) = delete;
  OrgSimProcess& operator=(const OrgSimProcess&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& started() const { return started_; }
  fs::path caFile() const { return home_.path() / "ca" / "ca.pem"; }
  // The CA file it names on starting.
  fs::path trusted() const {
    const auto at = started_.find("tessaryn-org-sim: trust ");
    if (at == std::string::npos) return {};
    const auto start = at + std::string_view("tessaryn-org-sim: trust ").size();
    return started_.substr(start, started_.find('\n', start) - start);
  }
  // The line it prints for a host to export, the first on its standard output.
  std::string exportLine() const {
    std::ifstream in(home_.path() / "requests.log");
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::string log() const {
    std::ifstream in(home_.path() / "requests.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Sends `signal` and waits up to `patience` for the process to end; its wait status, or
  // nothing when it had to be killed.
  std::optional<int> end(int signal, std::chrono::milliseconds patience) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }

 private:
  test_support::TempHome home_;
  pid_t pid_ = -1;
  int errors_ = -1;
  int port_ = 0;
  std::string started_;
};

TEST(OrgSimExecutable, ADeeplyNestedBodyIsRefusedAndTheLoggingServerServesOn) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  httplib::SSLClient client("127.0.0.1", sim.port());
  client.set_ca_cert_path(sim.caFile().c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(std::chrono::seconds(30));
  const auto deep = client.Post((kPrefix + "rest/register/checkIfRegistered").c_str(), kDeepBody, "application/json");
  ASSERT_TRUE(deep) << "the simulator died";
  EXPECT_EQ(deep->status, 413);
  const auto next = client.Get((kPrefix + "rest/settings/get").c_str());
  ASSERT_TRUE(next) << "the simulator died";
  EXPECT_EQ(next->status, 401);

  const auto status = sim.end(SIGTERM, std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A request hidden in the body of a refused one is never served: the refusal ends the
// connection.
TEST(OrgSimExecutable, ARequestAfterARefusedOneOnItsConnectionIsNeverServed) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  TlsChannel connection(sim.port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("POST " + kPrefix + "rest/shockEvent/add HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n"));
  EXPECT_EQ(connection.readAnswer().substr(0, 12), "HTTP/1.1 413");
  // Fails once the simulator has closed, as it should.
  connection.send("GET " + kPrefix + "sim/push/SMUGGLED HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto [after, closed] = connection.readToEnd();
  EXPECT_EQ(after.find("HTTP/1.1"), std::string::npos) << "the hidden request was answered:\n" << after;
  EXPECT_TRUE(closed) << "the connection stayed open";
  ASSERT_TRUE(sim.end(SIGTERM, std::chrono::seconds(10)));
  const auto log = sim.log();
  EXPECT_NE(log.find("rest/shockEvent/add"), std::string::npos) << log;
  EXPECT_EQ(log.find("sim/push"), std::string::npos) << log;
}

// Bodies of 1 GiB declared and sent on sixteen connections: the simulator takes none of them in.
TEST(OrgSimExecutable, HugeBodiesOnManyConnectionsAreNeverBuffered) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  const auto flood = test_support::floodBodies(
      [port] { return std::make_unique<TlsChannel>(port, "127.0.0.1", std::chrono::seconds(1)); },
      "POST " + kPrefix + "rest/shockEvent/add HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
      16, 1ULL << 30, std::chrono::seconds(3), sim.pid());
  EXPECT_EQ(flood.connectionsOpened, 16);
  EXPECT_LT(flood.peakKiB - flood.startKiB, 100 * 1024)
      << "resident memory grew from " << flood.startKiB << " KiB to " << flood.peakKiB << " KiB after "
      << flood.bytesSent << " bytes sent";
  TlsChannel next(port);
  ASSERT_TRUE(next.send("GET " + kPrefix + "rest/settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(next.readAnswer().substr(0, 12), "HTTP/1.1 401") << "the simulator serves on";
}

// The peak resident memory of process `pid`, in KiB; -1 when it cannot be read.
long peakResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Eight bodies of 8 MiB of `[{},{},...]` sent at once without a token, which cost the
// simulator some 300 MB each when it read and parsed them before checking the token: they are
// refused by their heads and its peak resident memory stays under 100 MB.
TEST(OrgSimExecutable, EightLargeBodiesWithoutATokenKeepItUnder100MB) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  const auto body = std::make_shared<const std::string>(emptyObjects(org_sim::kMaxBodyBytes));
  const std::string head = "POST " + kPrefix + "rest/shockEvent/add HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
                           "\r\n\r\n";
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([port, head, body] {
      TlsChannel connection(port);
      // Fails once the simulator has refused the head and closed, as it should.
      if (connection.send(head)) connection.send(*body);
    });
  }
  for (auto& sender : senders) sender.join();
  const auto countIn = [](const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  };
  EXPECT_TRUE(waitUntil([&] { return countIn(sim.log(), "rest/shockEvent/add") == 8; }, std::chrono::seconds(60)))
      << sim.log();
  const long peak = peakResidentKiB(sim.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024) << "peak resident memory " << peak << " KiB";
  EXPECT_EQ(countIn(sim.log(), "\"status\":401"), 8u) << sim.log();
}

// A hundred connections stuck in their TLS handshake and a hundred clients sending a request a
// second on kept-alive connections, all from one address: another client is answered within a
// second, whichever of them the simulator let in.
TEST(OrgSimExecutable, ParkedAndBusyConnectionsDoNotHoldUpAnotherClient) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  const std::string get = "GET " + kPrefix + "rest/settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<Dribbler>> parked;
  std::vector<std::thread> busy;
  for (int i = 0; i < 100; ++i) {
    parked.push_back(std::make_unique<Dribbler>(port));
    busy.emplace_back([&] {
      TlsChannel connection(port, "127.0.0.1", std::chrono::seconds(2));
      for (int request = 0; request < 10 && !done; ++request) {
        if (!connection.send(get) || connection.readAnswer().empty()) return;
        for (int wait = 0; wait < 20 && !done; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::thread dribbling([&] {
    for (int second = 0; second < 10 && !done; ++second) {
      for (auto& connection : parked) connection->dribble();
      for (int wait = 0; wait < 20 && !done; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool answered = true;
  const auto median = test_support::medianTime(10, [&] {
    TlsChannel honest(port, "127.0.0.2", std::chrono::seconds(5));
    answered = honest.send(get) && honest.readAnswer().starts_with("HTTP/1.1 401") && answered;
  });
  done = true;
  dribbling.join();
  for (auto& thread : busy) thread.join();
  EXPECT_TRUE(answered);
  EXPECT_LT(median, std::chrono::seconds(1)) << "median " << median.count() << " ms";
}

// Slow clients sending a TLS handshake a byte at a time (and coming back when closed): two
// hundred from twenty addresses, each within its address's cap, fill the connection cap over
// and over; sixty-four from 127.0.0.1 fill that address's cap. Every one of 25 requests of
// another client, from its own address or from theirs, is answered, each within 5 s.
TEST(OrgSimExecutable, ManySlowClientsLockNoOneOut) {
  const struct {
    const char* name;
    int addresses;
    int perAddress;
    int firstHost;
    const char* honest;
  } crowds[] = {
      {"twenty addresses", 20, 10, 10, "127.0.0.2"},
      {"the honest client's own address", 1, 64, 1, "127.0.0.1"},
  };
  for (const auto& c : crowds) {
    SCOPED_TRACE(c.name);
    OrgSimProcess sim;
    ASSERT_GT(sim.port(), 0) << sim.started();
    const int port = sim.port();
    test_support::SlowCrowd crowd(port, c.addresses, c.perAddress, std::string("\x16\x03\x01\x3f\xff", 5), '\0',
                                  c.firstHost);
    const std::string get = "GET " + kPrefix + "rest/settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < 25; ++i) {
      TlsChannel honest(port, c.honest, std::chrono::seconds(5));
      if (honest.send(get) && honest.readAnswer().starts_with("HTTP/1.1 401")) ++answered;
    }
    EXPECT_EQ(answered, 25) << crowd.closed() << " slow connections closed meanwhile";
  }
}

// Four connections declaring bodies of the largest size and sending a kilobyte a second, slower
// than the floor rate, and opened again at once when cut: none of 20 honest requests with a body
// is told to come back.
TEST(OrgSimExecutable, TrickledBodiesDoNotHoldOthersOut) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  const std::string path = kPrefix + "rest/register/checkIfRegistered";
  test_support::BodyTricklers tricklers(
      [port] { return std::make_unique<TlsChannel>(port, "127.0.0.3", std::chrono::seconds(2)); },
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(org_sim::kMaxBodyBytes) + "\r\n\r\n",
      std::string(100, ' '), 4);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // each has been slow for a while
  const std::string post = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\n\r\n{}";
  int taken = 0;
  std::string refusals;
  for (int i = 0; i < 20; ++i) {
    TlsChannel honest(port, "127.0.0.2", std::chrono::seconds(5));
    const auto answer = honest.send(post) ? honest.readAnswer() : std::string();
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 503")) {
      ++taken;
    } else {
      refusals += (answer.empty() ? std::string("none") : answer.substr(9, 3)) + " ";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(taken, 20) << "refused: " << refusals << "(" << tricklers.ended() << " trickled bodies ended)";
}

// Idle connections from three other addresses, a few more than the simulator's cap and opened
// again as soon as they are closed, keep it at its cap: new clients take the places of the
// others over and over, yet an upload of 1 MiB at 200 KB/s, far above the floor rate, keeps its
// place and is read whole.
TEST(OrgSimExecutable, AnUploadAtItsPaceIsReadWholeWhileIdleClientsCrowdTheCap) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  test_support::IdleCrowd crowd(port, 3, 43, 10);
  ASSERT_TRUE(crowd.waitUntilCapReached(kSilentClientDeadline, std::chrono::seconds(60)))
      << "the cap was never reached";
  constexpr std::size_t kBody = 1024 * 1024;
  TlsChannel upload(port, "127.0.0.2", std::chrono::seconds(10));
  ASSERT_TRUE(upload.connected());
  ASSERT_TRUE(upload.send("POST " + kPrefix + "rest/register/checkIfRegistered HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  const bool sentWhole = test_support::sendPaced(upload, std::string(kBody, 'x'), 200 * 1000);
  const auto answer = upload.readAnswer();
  EXPECT_TRUE(sentWhole) << "cut after the head or mid-body";
  // Read whole, and not the object it asks for.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 422") << "answer: " << answer;
}

// A client sending a body of 1 MiB at 100 KB/s, slower than the request's deadline (10 s) lets
// it come whole, is told so (408) while it still sends, not dropped.
TEST(OrgSimExecutable, ASlowHonestBodyIsToldItsStatus) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  TlsChannel client(sim.port(), "127.0.0.1", std::chrono::seconds(10));
  constexpr std::size_t kBody = 1024 * 1024;
  ASSERT_TRUE(client.send("POST " + kPrefix + "rest/register/checkIfRegistered HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  const std::string piece(10 * 1024, ' ');
  for (std::size_t sent = 0; sent < kBody && !client.answerWaiting(); sent += piece.size()) {
    if (!client.send(std::string_view(piece).substr(0, std::min(piece.size(), kBody - sent)))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto answer = client.readAnswer();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << "answer: " << answer;
}

// Four connections that declare bodies of the largest size and send them at a trickle just above
// the floor rate (so none of them is ever cut) hold only what they have sent, not what they
// declared: an honest upload of the largest size is read whole beside them.
TEST(OrgSimExecutable, BodiesDeclaredLargeAndTrickledHoldOnlyWhatTheySent) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  const std::string head = checkHead(org_sim::kMaxBodyBytes);
  test_support::BodyTricklers tricklers(
      [port] { return std::make_unique<TlsChannel>(port, "127.0.0.3", std::chrono::seconds(2)); }, head,
      std::string(500, ' '), 4);  // 500 bytes every 100 ms: some 5,000 bytes a second
  std::this_thread::sleep_for(std::chrono::seconds(1));
  TlsChannel honest(port, "127.0.0.2", std::chrono::seconds(20));
  const bool sentWhole = honest.send(head + std::string(org_sim::kMaxBodyBytes, 'x'));
  const auto answer = honest.readAnswer();
  EXPECT_TRUE(sentWhole) << "refused before its body was read";
  // Read whole, and not the object it asks for.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 422") << "answer: " << answer;
}

// Bodies paced at 4,500 bytes a second, a tenth above the floor rate, a piece every 100 ms (so
// that just before a piece comes they have less in than the floor alone asks for), while idle
// clients crowd the cap and take the places of others over and over: begun before the crowd
// came, the uploads are the connections that have waited longest, yet none is taken for a slow
// one and each is read whole.
TEST(OrgSimExecutable, BodiesJustAboveTheFloorRateAreReadWholeWhileIdleClientsCrowdTheCap) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  constexpr int kUploads = 8;
  // Six seconds' worth, within the simulator's request deadline of ten: long enough for the
  // crowd to reach the cap while the bodies come, on a loaded machine too (two seconds' worth
  // were over before it did).
  constexpr std::size_t kBody = 27000;
  std::mutex mutex;
  std::condition_variable begun;
  int heads = 0;
  std::string failures;
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&] {
      TlsChannel upload(port, "127.0.0.2", std::chrono::seconds(30));
      bool sentWhole = upload.send(checkHead(kBody));
      {
        std::lock_guard lock(mutex);
        ++heads;
        begun.notify_all();
      }
      sentWhole = sentWhole &&
                  test_support::sendPaced(upload, std::string(kBody, 'x'), 4500, std::chrono::milliseconds(100));
      const auto answer = upload.readAnswer();
      if (!sentWhole || !answer.starts_with("HTTP/1.1 422")) {
        std::lock_guard lock(mutex);
        failures += (sentWhole ? "sent whole, answered " : "cut, answered ") +
                    (answer.empty() ? std::string("nothing") : answer.substr(9, 3)) + "\n";
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    begun.wait(lock, [&] { return heads == kUploads; });
  }
  test_support::IdleCrowd crowd(port, 3, 43, 10);
  for (auto& upload : uploads) upload.join();
  EXPECT_EQ(failures, "");
  EXPECT_GT(crowd.reopened(), 0) << "the cap was never reached";
}

// curl asks to be told before it sends a body over 1 MiB (Expect: 100-continue) and waits for a
// second before it sends it unasked: the simulator tells it at once, so such an upload is read
// whole while idle clients crowd the cap, whose newcomers would take the place of a body not yet
// begun. The cap is full before the upload begins, however late a loaded machine lets the
// crowd in (a quick upload was over before it had).
TEST(OrgSimExecutable, AnUploadThatExpectsAContinueIsReadWholeWhileIdleClientsCrowdTheCap) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  test_support::IdleCrowd crowd(sim.port(), 3, 43, 10);
  ASSERT_TRUE(crowd.waitUntilCapReached(kSilentClientDeadline, std::chrono::seconds(60)))
      << "the cap was never reached";
  const std::string url =
      "https://127.0.0.1:" + std::to_string(sim.port()) + kPrefix + "rest/register/checkIfRegistered";
  const std::string body(1536 * 1024, 'x');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string headers;
    const auto collect = +[](char* data, std::size_t size, std::size_t count, void* into) {
      static_cast<std::string*>(into)->append(data, size * count);
      return size * count;
    };
    curl_slist* fields = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(fields);
    curl_easy_cleanup(curl);
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    EXPECT_NE(headers.find("HTTP/1.1 100"), std::string::npos) << headers;
    EXPECT_EQ(status, 422) << headers << answer;  // read whole, and not the object it asks for
  }
}

// The command line's outages from the start. --outage answers every request 500, an upload
// whose token is not valid too (its head is refused for the outage, not for the token);
// --grant-outage only the token requests, a stale token refused (401) as ever; --outage-answer
// and --retry-after another status with the time to ask again, or no answer at all. The count
// is read over HTTPS.
TEST(OrgSimExecutable, AnOutageFromTheStartIsAnsweredAndCounted) {
  struct Case {
    const char* flag;
    int settings;
    int upload;
    int grant;
  };
  for (const auto& c : {Case{"--outage", 500, 500, 500}, Case{"--grant-outage", 401, 401, 500}}) {
    SCOPED_TRACE(c.flag);
    OrgSimProcess sim(std::nullopt, {c.flag, "600", "--close-on-row", "DROP-ME"});
    ASSERT_GT(sim.port(), 0) << sim.started();
    httplib::SSLClient client("127.0.0.1", sim.port());
    client.set_ca_cert_path(sim.caFile().c_str());
    client.enable_server_certificate_verification(true);
    const httplib::Headers stale{{"Authorization", "bearer stale"}};
    const auto settings = client.Get((kPrefix + "rest/settings/get").c_str(), stale);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, c.settings);
    const auto upload = client.Post((kPrefix + "rest/barcodeTransation/add").c_str(), stale,
                                    R"([{"barcodeString":"X","time":1}])", "application/json");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, c.upload);
    const auto grant = client.Post(
        (kPrefix + "oauth/token?grant_type=refresh_token&client_id=a&client_secret=b&refresh_token=c")
            .c_str(),
        "", "application/json");
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->status, c.grant);
    const auto stats = client.Get((kPrefix + "sim/stats").c_str());
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->status, 200);
    const auto counted = nlohmann::json::parse(stats->body);
    EXPECT_EQ(counted["requests"], 3);
    EXPECT_EQ(counted["byPath"]["rest/settings/get"], 1);
  }
}

// --outage-answer and --retry-after say how the outage answers: 503 with the time to ask
// again, or every connection closed without an answer (counted all the same).
TEST(OrgSimExecutable, AnOutageAnswersAsItsFlagsSay) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<int> status;
    std::string retryAfter;
  };
  for (const auto& c : {Case{{"--outage-answer", "503", "--retry-after", "120"}, 503, "120"},
                        Case{{"--outage-answer", "close"}, std::nullopt, ""}}) {
    SCOPED_TRACE(c.flags.at(1));
    std::vector<std::string> arguments{"--outage", "600"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    OrgSimProcess sim(std::nullopt, arguments);
    ASSERT_GT(sim.port(), 0) << sim.started();
    httplib::SSLClient client("127.0.0.1", sim.port());
    client.set_ca_cert_path(sim.caFile().c_str());
    client.enable_server_certificate_verification(true);
    const auto settings = client.Get((kPrefix + "rest/settings/get").c_str());
    ASSERT_EQ(static_cast<bool>(settings), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(settings->status, *c.status);
      EXPECT_EQ(settings->get_header_value("Retry-After"), c.retryAfter);
    }
    const auto stats = client.Get((kPrefix + "sim/stats").c_str());
    ASSERT_TRUE(stats);
    EXPECT_EQ(nlohmann::json::parse(stats->body)["byPath"]["rest/settings/get"], 1);
  }
}

// --outage-from lets the outage begin after a healthy stretch: a request before it is served as
// ever (401 without a token), one once it has begun meets the outage. The stretch is long enough
// for a loaded machine to reach the simulator within it; the outage is then waited for, not
// slept out.
TEST(OrgSimExecutable, AnOutageFromLaterServesTheRequestsBeforeIt) {
  OrgSimProcess sim(std::nullopt, {"--outage", "600", "--outage-from", "5"});
  ASSERT_GT(sim.port(), 0) << sim.started();
  httplib::SSLClient client("127.0.0.1", sim.port());
  client.set_ca_cert_path(sim.caFile().c_str());
  client.enable_server_certificate_verification(true);
  const auto settings = [&] {
    const auto reply = client.Get((kPrefix + "rest/settings/get").c_str());
    return reply ? reply->status : -1;
  };
  EXPECT_EQ(settings(), 401);
  int during = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        during = settings();
        return during != 401;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(during, 500);
}

// --token-lifetime sets how long an access token lives: within it the token is taken, past it
// refused (401), and one a refresh grant hands out is taken again.
TEST(OrgSimExecutable, AnAccessTokenIsRefusedOnceItsLifetimeHasPassed) {
  OrgSimProcess sim(std::nullopt, {"--token-lifetime", "2", "--enrol", "CASE-1,id-1,secret-1,key-1"});
  ASSERT_GT(sim.port(), 0) << sim.started();
  httplib::SSLClient client("127.0.0.1", sim.port());
  client.set_ca_cert_path(sim.caFile().c_str());
  client.enable_server_certificate_verification(true);
  const auto grant = [&](const std::string& query) -> nlohmann::json {
    const auto reply = client.Post((kPrefix + "oauth/token?" + query).c_str(), "", "application/json");
    if (!reply || reply->status != 200) return {};
    return nlohmann::json::parse(reply->body);
  };
  const auto settings = [&](const std::string& token) {
    const auto reply = client.Get((kPrefix + "rest/settings/get").c_str(), {{"Authorization", "bearer " + token}});
    return reply ? reply->status : -1;
  };
  const auto first = grant("grant_type=password&serialNo=CASE-1&client_id=id-1&client_secret=secret-1&secretKey=key-1");
  const auto handedOut = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.contains("access_token")) << first;
  EXPECT_EQ(first["expires_in"], 2);
  EXPECT_EQ(settings(first["access_token"]), 200);
  std::this_thread::sleep_until(handedOut + std::chrono::milliseconds(2100));
  EXPECT_EQ(settings(first["access_token"]), 401);
  const auto renewed = grant("grant_type=refresh_token&client_id=id-1&client_secret=secret-1&refresh_token=" +
                             first["refresh_token"].get<std::string>());
  ASSERT_TRUE(renewed.contains("access_token")) << renewed;
  EXPECT_EQ(settings(renewed["access_token"]), 200);
}

// Sixteen bodies of 8 MiB sent at once, which all find room when they begin and then outgrow
// the budget, grow the simulator's resident memory by less than twice what four holding the
// budget took, half of what the sixteen carry (what a byte held costs is measured so, in this
// build: a sanitizer's shadow memory multiplies it). Once the bodies' clients have left, the
// budget is free again. (That a fifth body is told to come back while four hold the budget is
// checked in process, where the four can be given longer than a starved machine needs to send
// them.)
TEST(OrgSimExecutable, BodiesBeingReadShareOneBudget) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const int port = sim.port();
  const std::string head = checkHead(org_sim::kMaxBodyBytes);
  const long before = test_support::residentKiB(sim.pid());
  {
    std::vector<std::unique_ptr<TlsChannel>> underWay;
    for (int i = 0; i < 4; ++i) {
      underWay.push_back(std::make_unique<TlsChannel>(port));
      ASSERT_TRUE(underWay.back()->send(head + std::string(org_sim::kMaxBodyBytes - 1, ' ')));
    }
    // Held once a fifth is told to come back; on a machine too starved to read them within the
    // request's deadline, once the first of them is cut, when the simulator has held the most
    // it could.
    waitUntil([&] {
      if (std::any_of(underWay.begin(), underWay.end(), [](const auto& channel) { return channel->answerWaiting(); })) {
        return true;
      }
      TlsChannel fifth(port, "127.0.0.1", std::chrono::seconds(1));
      return fifth.send(head) && !fifth.readAnswer().empty();
    }, std::chrono::seconds(30));
  }
  const long budgetHeld = peakResidentKiB(sim.pid()) - before;
  // Not JSON from its first byte, so the answer waits only for the reading: 8 MiB of JSON
  // whitespace takes the sanitized simulator seconds to parse, and longer than a channel's
  // patience on a loaded machine.
  const std::string whole = head + std::string(org_sim::kMaxBodyBytes, 'x');
  std::string answer;
  EXPECT_TRUE(waitUntil([&] {
    TlsChannel again(port);
    answer = again.send(whole) ? again.readAnswer() : std::string();
    return answer.starts_with("HTTP/1.1 422");  // read whole, and not the object it asks for
  }, std::chrono::seconds(20))) << "the budget stayed taken after its bodies' clients left: " << answer;

  const auto flood = test_support::floodBodies(
      [port] { return std::make_unique<TlsChannel>(port, "127.0.0.1", std::chrono::seconds(2)); }, head, 16,
      org_sim::kMaxBodyBytes, std::chrono::seconds(60), sim.pid());
  EXPECT_EQ(flood.connectionsOpened, 16);
  EXPECT_LT(flood.peakKiB - flood.startKiB, 2 * budgetHeld)
      << "resident memory grew from " << flood.startKiB << " KiB to " << flood.peakKiB << " KiB after "
      << flood.bytesSent << " bytes sent; holding the budget took " << budgetHeld << " KiB";
}

// SIGTERM ends the simulator at once, whatever its connections are doing.
TEST(OrgSimExecutable, SigtermEndsItWithinASecondWhateverItsConnectionsDo) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  const std::string get = "GET " + kPrefix + "rest/settings/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<TlsChannel>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<TlsChannel>(sim.port()));
    ASSERT_TRUE(idle.back()->send(get));
    ASSERT_FALSE(idle.back()->readAnswer().empty());
  }
  std::vector<std::unique_ptr<Dribbler>> parked;
  for (int i = 0; i < 4; ++i) parked.push_back(std::make_unique<Dribbler>(sim.port()));
  TlsChannel halfSent(sim.port());
  ASSERT_TRUE(halfSent.send("GET " + kPrefix + "rest/settings/get HTTP/1.1\r\n"));
  const auto status = sim.end(SIGTERM, std::chrono::seconds(1));
  ASSERT_TRUE(status) << "still running a second after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A --ca-dir it makes holds the CA's key: owner-only, as its own folder is.
TEST(OrgSimExecutable, ACaFolderItMakesIsOwnerOnly) {
  OrgSimProcess sim;
  ASSERT_GT(sim.port(), 0) << sim.started();
  struct stat info{};
  ASSERT_EQ(::lstat(sim.caFile().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(sim.caFile().parent_path().append("ca-key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Into a --ca-dir that was there before, the key is written owner-only from its first byte, in a
// file of its own: never through a link that stands at its name to a file others can read.
TEST(OrgSimExecutable, AKeyWrittenIntoAFolderThatWasThereIsOwnerOnlyAndNeverWrittenThroughALink) {
  test_support::TempHome temporary;
  const auto folder = temporary.path() / "ca";
  fs::create_directory(folder);
  const auto outside = temporary.path() / "readable-by-others.pem";
  { std::ofstream touch(outside); }
  fs::permissions(outside, fs::perms(0644));
  fs::create_symlink(outside, folder / "ca-key.pem");
  OrgSimProcess sim(temporary.path(), {"--ca-dir", folder.string()});
  ASSERT_GT(sim.port(), 0) << sim.started();
  EXPECT_EQ(fs::file_size(outside), 0u) << "the CA's key was written through the link";
  struct stat info{};
  ASSERT_EQ(::lstat((folder / "ca-key.pem").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A --ca-dir that was there before is used as it is, but a folder other users can open is named
// on starting: they can see what is in it, and where they can write, put a certificate of their
// own in the place of the one hosts are told to trust.
TEST(OrgSimExecutable, ACaFolderOthersCanOpenIsNamedWithWhatTheyCanDo) {
  const struct {
    fs::perms mode;
    const char* said;  // nullptr: no warning
  } cases[] = {
      {fs::perms(0700), nullptr},
      {fs::perms(0750), "is open to other users (mode 0750): they can see what is in it"},
      {fs::perms(0755), "is open to other users (mode 0755): they can see what is in it"},
      {fs::perms(0777), "(mode 0777): they can see what is in it and replace the CA certificate"},
  };
  for (const auto& c : cases) {
    test_support::TempHome temporary;
    const auto folder = temporary.path() / "ca";
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);
    OrgSimProcess sim(temporary.path(), {"--ca-dir", folder.string()});
    ASSERT_GT(sim.port(), 0) << sim.started();
    const auto warning = sim.started().find("tessaryn-org-sim: warning: --ca-dir " + folder.string());
    if (c.said) {
      ASSERT_NE(warning, std::string::npos) << sim.started();
      EXPECT_NE(sim.started().find(c.said, warning), std::string::npos) << sim.started();
    } else {
      EXPECT_EQ(warning, std::string::npos) << sim.started();
    }
    // Used as it is: the folder keeps its mode, the key is owner-only.
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, static_cast<unsigned>(c.mode));
    ASSERT_EQ(::stat((folder / "ca-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// The export line and the trust line name the CA file so that a host started in any folder finds
// it: a --ca-dir given relative to where the simulator was started is named absolute.
TEST(OrgSimExecutable, TheCaFileItNamesIsFoundFromAnotherFolder) {
  test_support::TempHome temporary;
  const auto startedIn = temporary.path() / "started-here";
  fs::create_directory(startedIn);
  for (const std::string given : {"rel", "./rel/", "."}) {
    SCOPED_TRACE(given);
    OrgSimProcess sim(temporary.path(), {"--ca-dir", given}, startedIn);
    ASSERT_GT(sim.port(), 0) << sim.started();
    const auto expected = (startedIn / given / "ca.pem").lexically_normal();
    ASSERT_TRUE(fs::exists(expected)) << sim.started();
    const auto line = sim.exportLine();
    const auto at = line.find(" TESSARYN_CA_FILE=");
    ASSERT_NE(at, std::string::npos) << line;
    const fs::path named = line.substr(at + std::string_view(" TESSARYN_CA_FILE=").size());
    EXPECT_TRUE(named.is_absolute()) << line;
    EXPECT_EQ(named, expected) << line;
    EXPECT_EQ(sim.trusted(), expected) << sim.started();
    // This test runs in another folder than the simulator's.
    EXPECT_NE(fs::current_path(), startedIn);
    EXPECT_TRUE(fs::exists(named)) << line;
  }
}

// Without --ca-dir the CA's key goes into a folder of the simulator's own: of a name no one can
// know ahead, owner-only, and gone once the simulator has stopped, whichever signal stopped it,
// or when it could not start.
TEST(OrgSimExecutable, ItsOwnCaFolderIsPrivateAndGoesWithIt) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test_support::TempHome temporary;
    OrgSimProcess sim(temporary.path());
    ASSERT_GT(sim.port(), 0) << sim.started();
    const auto folder = sim.trusted().parent_path();
    ASSERT_EQ(folder.parent_path(), temporary.path()) << sim.started();
    EXPECT_NE(folder.filename(), "tessaryn-org-sim-" + std::to_string(sim.pid())) << "a name anyone can predict";
    struct stat info{};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_TRUE(fs::exists(folder / "ca-key.pem"));

    const auto status = sim.end(signal, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "still running 10 s after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(fs::is_empty(temporary.path())) << folder << " left behind";
  }

  // A port that is taken: the simulator cannot start, and leaves nothing.
  test_support::TempHome temporary;
  OrgSimProcess holder;
  ASSERT_GT(holder.port(), 0) << holder.started();
  OrgSimProcess sim(temporary.path(), {"--port", std::to_string(holder.port())});
  EXPECT_EQ(sim.port(), 0) << sim.started();
  const auto status = sim.end(0, std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running 10 s after failing to start";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << "\n" << sim.started();
  EXPECT_TRUE(fs::is_empty(temporary.path())) << "left behind after a failed start:\n" << sim.started();
}

#endif  // TESSARYN_ORG_SIM_EXECUTABLE

}  // namespace
