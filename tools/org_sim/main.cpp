// tessaryn-org-sim: the simulated organisation server on loopback HTTPS. Prints the base URL
// and the CA file to trust, logs each request as a masked JSON line, and serves until SIGINT
// or SIGTERM. It serves a complete settings document unless --settings names another, and
// with --auto-enrol a case that was handed a registration code is enrolled a moment later.
// --mqtt-broker and --mqtt-identity name the broker and the client identity it hands enrolled
// cases, so that they reach a real broker (scripts/run-example --mqtt).
// SIGUSR1 enrols every case waiting with a code, for scripts that enrol at a moment they choose.
// SIGUSR2 expires every access token handed out so far, for scripts that time expiries.
// --refuse-row refuses every upload that carries one chosen row, for scripts that follow a
// refused row through a host; --close-on-row closes the connection of every upload that
// carries one without an answer; --outage answers every request to the web API 500 for the
// first seconds (sim/* still answers), --grant-outage only the token requests, --outage-from
// lets either begin after a healthy stretch instead, and --outage-answer and --retry-after say
// how an outage answers (another status, a Retry-After, no answer at all, or none for 30 s).
// GET <prefix>sim/stats counts the requests received, by path.
// Without --ca-dir the CA's files (its private key among them) go into a new owner-only folder
// of an unguessable name, removed again when the simulator ends (SIGINT, SIGTERM, SIGHUP or a
// failure to start); only SIGKILL leaves it behind.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include "tools/bounded_json/bounded_json.h"
#include "tools/cli_checks/cli_checks.h"
#include "tools/org_sim/org_simulator.h"
#include "tessaryn_build_version.h"

namespace {

// The longest time any of its flags takes, a year: a longer one means nothing to a test, and its
// milliseconds would overflow the clock.
constexpr double kLongestSeconds = 365.0 * 24 * 3600;

// The signals the simulator answers. They are blocked in every thread (the server's threads
// inherit the mask from main, which sets it before any starts) and taken by the main thread
// alone with sigwait(), so whichever thread the kernel picks, the signal is handled at once.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal it runs in closed: a stop like the others
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// A folder of the simulator's own under the temporary folder: made with a random name that no
// one can take first (mkdtemp), owner-only, and removed with what it holds when this goes.
class OwnTemporaryFolder {
 public:
  OwnTemporaryFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "tessaryn-org-sim-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot make a folder in " + std::filesystem::temp_directory_path().string());
    }
    path_ = name;
  }
  ~OwnTemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnTemporaryFolder(const OwnTemporaryFolder&) = delete;
  OwnTemporaryFolder& operator=(const OwnTemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A --ca-dir that was there is used as it stands (its owner chose it), but where other users
// can open it, the simulator says what they can do there: see the files (the key itself is
// written owner-only) and, given write access, put a certificate of their own in the place of
// the one hosts are told to trust.
void warnOfAnOpenCaFolder(const std::filesystem::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  std::cerr << "tessaryn-org-sim: warning: --ca-dir " << folder.string() << " is open to other users (mode "
            << mode << "): they can see what is in it"
            << ((info.st_mode & 022) != 0 ? " and replace the CA certificate hosts are told to trust" : "")
            << "; the CA's key in it is owner-only (chmod 700 closes the folder)\n";
}

// The text as one shell word: as it stands when the shell would take it so, else in single
// quotes (a quote inside as '\''), so that the export line survives a path with a space.
std::string shellWord(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789@%+=:,./_-") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  org_sim::OrgSimulator::Options options;
  std::filesystem::path caDir;
  std::string caCert, caKey, logPath = "-", settingsPath;
  std::string mqttIdentity, mqttPassphraseFile;
  bool quiet = false;
  std::vector<std::string> enrolArguments;
  std::optional<double> autoEnrolSeconds;
  std::string refusedRow;
  std::string closedRow;
  std::optional<double> outageSeconds;
  std::optional<double> grantOutageSeconds;
  std::optional<double> outageFromSeconds;
  std::string outageAnswer = "500";
  std::optional<int> retryAfterSeconds;

  tool_cli::App app{"The simulated organisation server on loopback HTTPS.", "tessaryn-org-sim"};
  app.set_version_flag("--version", "tessaryn-org-sim " TESSARYN_BUILD_VERSION,
                       "print the SDK's version and exit");
  app.add_option("--host", options.host, "the address to listen on")
      ->check(tool_cli::ipAddress())
      ->capture_default_str();
  app.add_option("--port", options.port, "the port to listen on (0: a free one)")
      ->check(tool_cli::wholeNumber(0, 65535))
      ->capture_default_str();
  app.add_option("--prefix", options.pathPrefix, "the path prefix of every endpoint")
      ->check(tool_cli::Validator(
          [](std::string& value) -> std::string {
            if (value.starts_with("/") && value.ends_with("/")) return {};
            return "must begin and end with /";
          },
          "/PATH/"))
      ->capture_default_str();
  app.add_option("--ca-dir", caDir,
                 "where the CA's files are written: ca.pem, and ca-key.pem owner-only; a folder it makes "
                 "is owner-only, a folder that exists is used as it stands, with a warning when other "
                 "users can open it (default: a fresh owner-only temporary folder, removed at exit)");
  auto* caCertOption =
      app.add_option("--ca-cert", caCert, "the CA certificate (PEM) to serve under")->check(tool_cli::existingFile());
  auto* caKeyOption = app.add_option("--ca-key", caKey, "the CA's private key (PEM)")->check(tool_cli::existingFile());
  caCertOption->needs(caKeyOption);
  caKeyOption->needs(caCertOption);
  app.add_option("--log", logPath, "where the JSON-lines request log goes (-: standard output)")
      ->capture_default_str();
  app.add_flag("--quiet", quiet, "no request log");
  app.add_option("--token-lifetime", options.tokenLifetimeSeconds,
                 "whole seconds an access token lives (its expires_in)")
      ->check(tool_cli::wholeNumber(1, static_cast<long>(kLongestSeconds)))
      ->capture_default_str();
  app.add_option("--enrol", enrolArguments,
                 "a case enrolled from the start: SERIAL,CLIENT_ID,CLIENT_SECRET,SECRET_KEY")
      ->check(tool_cli::Validator(
          [](std::string& value) -> std::string {
            return std::count(value.begin(), value.end(), ',') == 3 ? std::string()
                                                                     : "needs four fields";
          },
          "SERIAL,CLIENT_ID,CLIENT_SECRET,SECRET_KEY"));
  app.add_option("--auto-enrol", autoEnrolSeconds,
                 "enrol a case this many seconds after it was handed its code")
      ->check(tool_cli::numberFrom0(kLongestSeconds));
  app.add_option("--refuse-row", refusedRow,
                 "answer STATUS to every upload that carries a row holding TEXT as a value")
      ->check(tool_cli::Validator(
          [](std::string& value) -> std::string {
            const auto colon = value.find(':');
            const auto status = value.substr(0, colon);
            if (colon == std::string::npos || colon + 1 == value.size() || status.size() != 3 ||
                status.find_first_not_of("0123456789") != std::string::npos ||
                status < "400" || status > "599") {
              return "needs a status from 400 to 599, a colon and the text";
            }
            return {};
          },
          "STATUS:TEXT"));
  app.add_option("--close-on-row", closedRow,
                 "close the connection, without an answer, of every upload that carries a row "
                 "holding TEXT as a value")
      ->check(tool_cli::Validator(
          [](std::string& value) -> std::string { return value.empty() ? "needs a text" : ""; },
          "TEXT"));
  app.add_option("--outage", outageSeconds,
                 "answer every request to an endpoint of the web API 500 for this many seconds from "
                 "the start (sim/stats and sim/push still answer)")
      ->check(tool_cli::numberAbove0(kLongestSeconds));
  app.add_option("--grant-outage", grantOutageSeconds,
                 "answer every token request 500 for this many seconds from the start, the "
                 "other endpoints served (a stale token refused 401); not with --outage")
      ->check(tool_cli::numberAbove0(kLongestSeconds));
  app.add_option("--outage-from", outageFromSeconds,
                 "begin the outage of --outage or --grant-outage this many seconds after the "
                 "start instead of at once (served as ever until then)")
      ->check(tool_cli::numberFrom0(kLongestSeconds));
  app.add_option("--outage-answer", outageAnswer,
                 "how an outage answers: a status from 500 to 599 or 429, close (the "
                 "connection closed without an answer), or hang (no answer for 30 s, then the "
                 "connection closed)")
      ->check(tool_cli::Validator(
          [](std::string& value) -> std::string {
            if (value == "close" || value == "hang" || value == "429") return {};
            if (value.size() == 3 && value.find_first_not_of("0123456789") == std::string::npos &&
                value >= "500" && value <= "599") {
              return {};
            }
            return "needs a status from 500 to 599, 429, close or hang";
          },
          "STATUS|close|hang"))
      ->capture_default_str();
  app.add_option("--retry-after", retryAfterSeconds,
                 "the Retry-After (seconds) an outage's answers carry")
      ->check(tool_cli::wholeNumber(0, 86400));
  app.add_option("--settings", settingsPath, "the settings document (JSON) to serve")
      ->check(tool_cli::existingFile());
  app.add_option("--mqtt-broker", options.mqttBrokerUrl,
                 "the broker address handed to enrolled cases (ssl://, tls:// or mqtts://HOST:PORT)")
      ->check(tool_cli::Validator(
          [](std::string& value) -> std::string {
            for (const char* scheme : {"ssl://", "tls://", "mqtts://"}) {
              if (!value.starts_with(scheme)) continue;
              const auto colon = value.rfind(':');
              const auto port = value.substr(colon + 1);
              if (colon > std::string_view(scheme).size() && !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos &&
                  std::stoi(port) >= 1 && std::stoi(port) <= 65535) {
                return {};
              }
              return "needs a host and a port from 1 to 65535";
            }
            return "needs the scheme ssl://, tls:// or mqtts://";
          },
          "URL"))
      ->capture_default_str();
  auto* identityOption =
      app.add_option("--mqtt-identity", mqttIdentity,
                     "the client identity (PKCS#12) handed to enrolled cases, e.g. one the broker's CA issued "
                     "(default: one this server's CA issues)")
          ->check(tool_cli::existingFile());
  auto* passphraseOption =
      app.add_option("--mqtt-passphrase-file", mqttPassphraseFile, "the file holding that identity's pass phrase")
          ->check(tool_cli::existingFile());
  identityOption->needs(passphraseOption);
  passphraseOption->needs(identityOption);
  app.footer(
      "Beside the web API, under the same prefix:\n"
      "  GET <prefix>sim/stats         the requests received since the start, in all and by path\n"
      "  GET <prefix>sim/push/<token>  the pushes queued for that push token, each handed out once\n"
      "Signals:\n"
      "  SIGUSR1                  enrol every case waiting with a registration code, at once\n"
      "  SIGUSR2                  expire every access token handed out so far (401 from then on)\n"
      "  SIGINT, SIGTERM, SIGHUP  stop");
  if (const auto status = tool_cli::parse(app, argc, argv)) return *status;
  if (outageSeconds && grantOutageSeconds) {
    std::cerr << "tessaryn-org-sim: --grant-outage: not with --outage, whose outage holds the "
                 "token requests already\n"
                 "Run with --help for more information.\n";
    return 2;
  }
  if ((retryAfterSeconds || outageAnswer != "500") && !outageSeconds && !grantOutageSeconds) {
    std::cerr << "tessaryn-org-sim: --outage-answer and --retry-after say how an outage "
                 "answers: they need --outage or --grant-outage\n";
    return 2;
  }
  if (outageFromSeconds && !outageSeconds && !grantOutageSeconds) {
    std::cerr << "tessaryn-org-sim: --outage-from says when an outage begins: it needs "
                 "--outage or --grant-outage\n";
    return 2;
  }
  if (retryAfterSeconds && (outageAnswer == "close" || outageAnswer == "hang")) {
    std::cerr << "tessaryn-org-sim: --retry-after: not with --outage-answer close or hang, which "
                 "answers nothing\n";
    return 2;
  }
  // The request log opened before anything starts: one it cannot write would be lost unseen.
  std::ofstream logFile;
  if (!quiet && logPath != "-") {
    const int probe = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (probe < 0) {
      std::cerr << "tessaryn-org-sim: --log: " << logPath << ": cannot be written: "
                << std::strerror(errno) << "\n";
      return 2;
    }
    ::close(probe);
    logFile.open(logPath, std::ios::app);
  }
  org_sim::OrgSimulator::OutageAnswer howOutagesAnswer;
  if (outageAnswer == "close") {
    howOutagesAnswer.close = true;
  } else if (outageAnswer == "hang") {
    howOutagesAnswer.hang = std::chrono::seconds(30);
  } else {
    howOutagesAnswer.status = std::stoi(outageAnswer);
  }
  howOutagesAnswer.retryAfterSeconds = retryAfterSeconds;

  nlohmann::json settings = org_sim::defaultDeviceSettings();
  if (!settingsPath.empty()) {
    std::ifstream file(settingsPath);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Held to the limits of a request body: the document is served as one.
    auto parsed = tool_json::parse(text, {org_sim::kMaxBodyBytes, org_sim::kMaxBodyDepth,
                                          org_sim::kMaxBodyValues});
    if (!file || !parsed.value || !parsed.value->is_object()) {
      std::cerr << "tessaryn-org-sim: --settings: " << settingsPath << ": "
                << (!file                ? std::string("cannot be read")
                    : parsed.value       ? std::string("not a JSON object")
                                         : parsed.problem)
                << "\n";
      return 2;
    }
    settings = std::move(*parsed.value);
  }
  std::optional<org_sim::MqttMaterial> mqttMaterial;
  if (!mqttIdentity.empty()) {
    std::ifstream identity(mqttIdentity, std::ios::binary);
    std::ifstream passphrase(mqttPassphraseFile);
    org_sim::MqttMaterial material;
    material.pkcs12.assign(std::istreambuf_iterator<char>(identity), std::istreambuf_iterator<char>());
    std::getline(passphrase, material.password);
    if (!identity || material.pkcs12.empty() || !passphrase) {
      std::cerr << "tessaryn-org-sim: --mqtt-identity: " << mqttIdentity << " or its pass phrase cannot be read\n";
      return 2;
    }
    material.brokerUrl = options.mqttBrokerUrl;
    mqttMaterial = std::move(material);
  }
  std::vector<std::array<std::string, 4>> enrolments;
  for (const auto& value : enrolArguments) {
    std::array<std::string, 4> fields;
    std::size_t start = 0;
    for (auto& field : fields) {
      const auto comma = value.find(',', start);
      field = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma + 1;
    }
    enrolments.push_back(fields);
  }
  // Outlives the simulator, so that its files go only once it has stopped.
  std::optional<OwnTemporaryFolder> ownCaDir;
  try {
    if (!caCert.empty()) {
      options.ca = org_sim::TestCa::load(caCert, caKey);
    } else {
      options.ca = org_sim::TestCa::generate();
    }
    if (caDir.empty()) {
      caDir = ownCaDir.emplace().path();
    } else {
      // Named absolute on the export line: a host started from another folder reads the same file.
      caDir = std::filesystem::absolute(caDir).lexically_normal();
      warnOfAnOpenCaFolder(caDir);
    }
    options.ca->write(caDir, caCert.empty());
    if (!quiet) options.requestLog = logPath == "-" ? &std::cout : &logFile;
    org_sim::OrgSimulator simulator(options);
    for (const auto& e : enrolments) simulator.enrol(e[0], e[1], e[2], e[3]);
    simulator.setDeviceSettings(settings);
    if (mqttMaterial) simulator.setMqttMaterial(*mqttMaterial);
    if (!refusedRow.empty()) {
      const auto colon = refusedRow.find(':');
      simulator.refuseRowHolding(refusedRow.substr(colon + 1), std::stoi(refusedRow.substr(0, colon)));
    }
    if (!closedRow.empty()) simulator.closeOnRowHolding(closedRow);
    const auto outageFrom =
        std::chrono::milliseconds(static_cast<std::int64_t>(outageFromSeconds.value_or(0) * 1000));
    if (outageSeconds) {
      simulator.startOutage(
          std::chrono::milliseconds(static_cast<std::int64_t>(*outageSeconds * 1000)),
          org_sim::OrgSimulator::OutageOf::everything, howOutagesAnswer, outageFrom);
    } else if (grantOutageSeconds) {
      simulator.startOutage(
          std::chrono::milliseconds(static_cast<std::int64_t>(*grantOutageSeconds * 1000)),
          org_sim::OrgSimulator::OutageOf::grants, howOutagesAnswer, outageFrom);
    }
    if (autoEnrolSeconds) {
      simulator.setAutoEnrol(std::chrono::milliseconds(static_cast<std::int64_t>(*autoEnrolSeconds * 1000)));
    }
    simulator.start();
    // The settings a host exports, alone on standard output and quoted for the shell, so that
    // a shell can take them as they stand: eval "export $(tessaryn-org-sim ... | head -n 1)",
    // or a file of them read with set -a.
    std::cout << "TESSARYN_SERVER_URL=" << shellWord(simulator.baseUrl())
              << " TESSARYN_CA_FILE=" << shellWord((caDir / "ca.pem").string()) << std::endl;
    std::cerr << "tessaryn-org-sim: serving " << simulator.baseUrl() << "\n"
              << "tessaryn-org-sim: trust " << (caDir / "ca.pem").string() << "\n"
              << "tessaryn-org-sim: enrolled cases get the MQTT broker " << options.mqttBrokerUrl
              << " and " << (mqttIdentity.empty() ? std::string("a client identity of this CA")
                                                  : "the client identity " + mqttIdentity)
              << std::endl;
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal == SIGUSR2) {
        simulator.expireAccessTokens();
        std::cerr << "tessaryn-org-sim: access tokens expired" << std::endl;
        continue;
      }
      if (signal != SIGUSR1) break;
      std::cerr << "tessaryn-org-sim: enrolled " << simulator.enrolWaiting() << " waiting case(s)" << std::endl;
    }
    simulator.stop();
  } catch (const std::exception& error) {
    std::cerr << "tessaryn-org-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
