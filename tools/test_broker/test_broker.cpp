// The test broker: certificates with OpenSSL, the mosquitto configuration, and the process.
#include "tools/test_broker/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// posix_spawn takes the child's environment as an argument; launch() passes this one on, so
// mosquitto inherits ours.
extern char** environ;

namespace test_broker {
namespace {

constexpr const char* kOrganisation = "Tessaryn test broker";

// The inner block closes the stream before the chmod. Setting the mode explicitly makes it
// independent of the umask and also corrects a file left from an earlier run.
void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty text. startsLogged() relies on this before the first
// launch, when there is no log yet.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes into the configuration's "user" line: started as root, mosquitto would otherwise switch to
// an account of its own, which could not enter the broker's 0700 folder.
std::string currentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : "root";
}

}  // namespace

// Binds to port 0 so the kernel picks a port, then reads the choice back with getsockname. The
// socket is closed before returning, so the port is not reserved; start() copes with losing it.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---- The CA ----

std::shared_ptr<CertificateAuthority> CertificateAuthority::generate(const std::string& name) {
  return std::make_shared<CertificateAuthority>(test_pki::Authority::generate(kOrganisation, name));
}

std::shared_ptr<CertificateAuthority> CertificateAuthority::load(
    const std::filesystem::path& certificate, const std::filesystem::path& privateKey) {
  return std::make_shared<CertificateAuthority>(
      test_pki::Authority::load(kOrganisation, certificate, privateKey));
}

std::string CertificateAuthority::certificatePem() const {
  return authority_.certificatePem();
}

std::string CertificateAuthority::privateKeyPem() const {
  return authority_.privateKeyPem();
}

namespace {

CertificateAuthority::Issued toPem(const test_pki::Identity& identity) {
  return {test_pki::certificatePem(identity.certificate.get()),
          test_pki::privateKeyPem(identity.key.get())};
}

}  // namespace

CertificateAuthority::Issued CertificateAuthority::issueServer(
    const std::string& subjectAltNames) const {
  // The subject is the same fixed text for every server certificate; the host names a client
  // checks come from subjectAltNames.
  return toPem(authority_.issueServer(kOrganisation, subjectAltNames));
}

CertificateAuthority::Issued CertificateAuthority::issueClient(const std::string& commonName) const {
  return toPem(authority_.issueClient(commonName));
}

std::vector<std::uint8_t> CertificateAuthority::issueClientPkcs12(const std::string& commonName,
                                                                  const std::string& passphrase,
                                                                  bool legacy) const {
  return test_pki::pkcs12(authority_.issueClient(commonName), commonName, passphrase, legacy);
}

// ---- The broker ----

std::filesystem::path TestBroker::executable() {
  // An explicit path wins and is not checked here: a wrong one shows up when launch() fails to
  // spawn it.
  if (const char* path = std::getenv("TESSARYN_MOSQUITTO"); path && *path) return path;
  std::vector<std::filesystem::path> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty()) candidates.emplace_back(std::filesystem::path(folder) / "mosquitto");
    }
  }
  // The sbin folders are tried last, as they are often missing from an ordinary user's PATH.
  candidates.emplace_back("/usr/sbin/mosquitto");
  candidates.emplace_back("/usr/local/sbin/mosquitto");
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("mosquitto is not installed (scripts/setup installs it)");
}

// Returns only with mosquitto listening, or throws. The CA and folder must exist before the
// configuration is written, and that before start().
TestBroker::TestBroker(Options options) : options_(std::move(options)) {
  clientCa_ = options_.clientCa ? options_.clientCa : CertificateAuthority::generate();
  if (options_.folder.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaryn-broker.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the broker");
    folder_ = pattern;
    ownsFolder_ = true;
  } else {
    folder_ = options_.folder;
    std::filesystem::create_directories(folder_);
  }
  ::chmod(folder_.c_str(), 0700);
  writeConfiguration();
  try {
    start();
  } catch (...) {
    // The destructor does not run when a constructor throws, so a temporary folder is removed
    // here. The log's text survives in the exception that start() built.
    if (ownsFolder_) std::filesystem::remove_all(folder_);
    throw;
  }
}

TestBroker::~TestBroker() {
  // mosquitto goes first, so that it no longer writes into the folder being removed; the
  // error_code overload keeps the removal from throwing out of a destructor.
  stop();
  if (ownsFolder_) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void TestBroker::writeConfiguration() {
  // With a separate serverCa, clients verify the broker against one CA while mosquitto verifies
  // clients against another; without it, clientCa_ does both.
  const auto& serverCa = options_.serverCa ? *options_.serverCa : *clientCa_;
  const auto server = serverCa.issueServer(options_.serverNames);
  writeFile(folder_ / "server-ca.pem", serverCa.certificatePem(), 0644);
  writeFile(folder_ / "client-ca.pem", clientCa_->certificatePem(), 0644);
  writeFile(folder_ / "broker.pem", server.certificatePem);
  writeFile(folder_ / "broker-key.pem", server.privateKeyPem);
  std::ostringstream acl;
  for (const auto& entry : options_.acl) {
    // A "user" line governs the topic lines after it, up to the next one. The name is compared
    // with the client certificate's CN, since launch() sets use_identity_as_username.
    acl << "user " << entry.username << "\n";
    for (const auto& topic : entry.write) acl << "topic write " << topic << "\n";
    for (const auto& topic : entry.read) acl << "topic read " << topic << "\n";
    acl << "\n";
  }
  writeFile(folder_ / "acl", acl.str());
}

// True once mosquitto listens, false when it exits early, which start() answers with another
// attempt. A failed spawn or a 10 s silence throws instead and ends the attempts.
bool TestBroker::launch() {
  const auto config = folder_ / "mosquitto.conf";
  std::ostringstream text;
  text << "# Written by the Tessaryn test broker; mutual TLS on one loopback port.\n"
       << "per_listener_settings false\n"
       << "allow_anonymous false\n"
       << "persistence false\n"
       << "user " << currentUser() << "\n"
       << "log_dest file " << (folder_ / "mosquitto.log").string() << "\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       << "connection_messages true\n"
       << "acl_file " << (folder_ / "acl").string() << "\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "cafile " << (folder_ / "client-ca.pem").string() << "\n"
       << "certfile " << (folder_ / "broker.pem").string() << "\n"
       << "keyfile " << (folder_ / "broker-key.pem").string() << "\n"
       << "tls_version tlsv1.2\n"
       << "require_certificate true\n"
       << "use_identity_as_username true\n";
  // Rewritten on every launch, because port_ may have changed since the last attempt.
  writeFile(config, text.str());

  // The log is appended to across restarts: this launch is running once one more start says so.
  const auto runningBefore = startsLogged();
  // These strings are named because argv and the file actions point into them until posix_spawn
  // has returned.
  const std::string program = executable().string();
  const std::string configText = config.string();
  const std::string output = (folder_ / "mosquitto.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is redirected first and 2 then copied from it, so both end up in mosquitto.out;
  // the other order would leave stderr on our own stdout.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(configText.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) throw std::runtime_error("cannot run " + program);
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused; clearing it keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      return false;
    }
    // mosquitto's own word that it listens, which it logs only once its listener is bound: a
    // connection to the port would not do, since another process may have taken the port since
    // we picked it (mosquitto then exits on its bind error), and a probe of ours would be one
    // more client in the log the tests count.
    if (startsLogged() > runningBefore) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("mosquitto did not listen within 10 s:\n" + log());
}

void TestBroker::start() {
  if (running()) return;
  // Decided before the loop, since the first attempt sets port_ itself. A start after stop() finds
  // the old port still there and keeps it, so clients can reconnect to the same address.
  const bool keepPort = port_ != 0;
  // Another process may take the free port between our look and mosquitto's bind: try again
  // on a new one (unless a restart must keep its port).
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!keepPort) port_ = freePort();
    if (launch()) return;
    // A fixed port can only be waited for, so each failed attempt gives its holder 100 ms to let
    // go.
    if (keepPort) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mosquitto would not start:\n" + log());
}

void TestBroker::stop() {
  // Nothing to stop: this makes a second call harmless, such as the destructor's after an explicit
  // stop().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // 0 means the child still runs. After 5 s SIGKILL ends it, and the blocking waitpid then
  // collects it so that no zombie remains.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::size_t TestBroker::startsLogged() const {
  const auto text = readFile(folder_ / "mosquitto.log");
  std::size_t count = 0;
  // The newline is part of the match, so a line still being written does not count. After two
  // earlier starts the count is 2, and launch() waits for 3.
  for (auto at = text.find(" running\n"); at != std::string::npos; at = text.find(" running\n", at + 1)) {
    ++count;
  }
  return count;
}

std::string TestBroker::log() const {
  // mosquitto.out holds what went to stdout or stderr instead of the log file, such as a complaint
  // made before that file was open.
  return readFile(folder_ / "mosquitto.log") + readFile(folder_ / "mosquitto.out");
}

}  // namespace test_broker
