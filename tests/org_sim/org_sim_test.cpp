// The organisation server simulator under hostile and careless clients: bodies too large or too
// deep, memory that requests without a token could fill, slow clients, and the connection
// handling that timings against it depend on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/platform/base64.h"
#include "tools/org_sim/org_simulator.h"

namespace {

namespace fs = std::filesystem;
using test_support::waitUntil;

const std::string kPrefix = "/tessaryn-web-sensor/";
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

class OrgSim : public ::testing::Test {
 protected:
  void start(org_sim::OrgSimulator::Options options = {}) {
    options.requestLog = &log_;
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

  std::ostringstream log_;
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
  EXPECT_NE(log_.str().find("nested deeper than"), std::string::npos) << "logged without its body";

  const auto notUtf8 = (*client_)->Get((kPrefix + "rest/%C3%28").c_str());
  ASSERT_TRUE(notUtf8);
  EXPECT_EQ(notUtf8->status, 404);
  EXPECT_NE(log_.str().find("rest/\xEF\xBF\xBD("), std::string::npos) << "logged with the byte replaced";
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
  std::size_t lines = 0;
  for (const char c : log_.str()) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << "the log keeps every request";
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

// The executable as a host starts it, logging each request.
TEST(OrgSimExecutable, ADeeplyNestedBodyIsRefusedAndTheLoggingServerServesOn) {
  test_support::TempHome home;
  int errors[2];
  ASSERT_EQ(::pipe(errors), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errors[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(TESSARYN_ORG_SIM_EXECUTABLE, TESSARYN_ORG_SIM_EXECUTABLE, "--ca-dir",
            (home.path() / "ca").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errors[1]);
  std::string output;
  char c = 0;
  while (output.find("\n  TESSARYN_SERVER_URL") == std::string::npos && ::read(errors[0], &c, 1) == 1) output += c;
  const auto at = output.find("serving https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << output;
  const int port = std::stoi(output.substr(at + 26));

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path((home.path() / "ca" / "ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(std::chrono::seconds(30));
  const auto deep = client.Post((kPrefix + "rest/register/checkIfRegistered").c_str(), kDeepBody, "application/json");
  ASSERT_TRUE(deep) << "the simulator died";
  EXPECT_EQ(deep->status, 413);
  const auto next = client.Get((kPrefix + "rest/settings/get").c_str());
  ASSERT_TRUE(next) << "the simulator died";
  EXPECT_EQ(next->status, 401);

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(errors[0]);
}

#endif  // TESSARYN_ORG_SIM_EXECUTABLE

}  // namespace
