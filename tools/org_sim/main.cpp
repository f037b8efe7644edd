// tessaryn-org-sim: the simulated organisation server on loopback HTTPS. Prints the base URL
// and the CA file to trust, logs each request as a masked JSON line, and serves until SIGINT
// or SIGTERM. It serves a complete settings document unless --settings names another, and
// with --auto-enrol a case that was handed a registration code is enrolled a moment later.
// SIGUSR1 enrols every case waiting with a code, for scripts that enrol at a moment they choose.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <semaphore.h>

#include "tools/org_sim/org_simulator.h"

namespace {

sem_t wakeSignal;
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t enrolRequested = 0;

void onStop(int) {
  stopRequested = 1;
  sem_post(&wakeSignal);
}

void onEnrol(int) {
  enrolRequested = 1;
  sem_post(&wakeSignal);
}

int usage() {
  std::cerr << "usage: tessaryn-org-sim [--host ADDR] [--port N] [--prefix /path/] [--ca-dir DIR]\n"
               "                        [--ca-cert FILE --ca-key FILE] [--log FILE|-] [--quiet]\n"
               "                        [--token-lifetime SECONDS] [--enrol SERIAL,CLIENT_ID,CLIENT_SECRET,SECRET_KEY]...\n"
               "                        [--auto-enrol SECONDS] [--settings FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  org_sim::OrgSimulator::Options options;
  std::filesystem::path caDir;
  std::string caCert, caKey, logPath = "-";
  bool quiet = false;
  std::vector<std::array<std::string, 4>> enrolments;
  std::optional<double> autoEnrolSeconds;
  nlohmann::json settings = org_sim::defaultDeviceSettings();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--host") options.host = next();
      else if (arg == "--port") options.port = std::stoi(next());
      else if (arg == "--prefix") options.pathPrefix = next();
      else if (arg == "--ca-dir") caDir = next();
      else if (arg == "--ca-cert") caCert = next();
      else if (arg == "--ca-key") caKey = next();
      else if (arg == "--log") logPath = next();
      else if (arg == "--token-lifetime") options.tokenLifetimeSeconds = std::stoll(next());
      else if (arg == "--quiet") quiet = true;
      else if (arg == "--auto-enrol") {
        autoEnrolSeconds = std::stod(next());
        if (*autoEnrolSeconds < 0) throw std::invalid_argument("--auto-enrol needs seconds >= 0");
      } else if (arg == "--settings") {
        const std::string path = next();
        std::ifstream file(path);
        settings = nlohmann::json::parse(file, nullptr, false);
        if (!file || settings.is_discarded() || !settings.is_object()) {
          throw std::invalid_argument(path + " is not a JSON object");
        }
      }
      else if (arg == "--enrol") {
        std::string value = next();
        std::array<std::string, 4> fields;
        std::size_t start = 0;
        for (int f = 0; f < 4; ++f) {
          const auto comma = value.find(',', start);
          if ((comma == std::string::npos) != (f == 3)) throw std::invalid_argument("--enrol needs four fields");
          fields[f] = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          start = comma + 1;
        }
        enrolments.push_back(fields);
      } else {
        return usage();
      }
    } catch (const std::exception& error) {
      std::cerr << "tessaryn-org-sim: " << error.what() << "\n";
      return usage();
    }
  }
  if (!options.pathPrefix.starts_with("/") || !options.pathPrefix.ends_with("/")) {
    std::cerr << "tessaryn-org-sim: --prefix must begin and end with /\n";
    return 2;
  }
  try {
    if (!caCert.empty() || !caKey.empty()) {
      if (caCert.empty() || caKey.empty()) return usage();
      options.ca = org_sim::TestCa::load(caCert, caKey);
    } else {
      options.ca = org_sim::TestCa::generate();
    }
    if (caDir.empty()) {
      caDir = std::filesystem::temp_directory_path() /
              ("tessaryn-org-sim-" + std::to_string(::getpid()));
    }
    options.ca->write(caDir, caCert.empty());
    std::ofstream logFile;
    if (!quiet) {
      if (logPath == "-") {
        options.requestLog = &std::cout;
      } else {
        logFile.open(logPath, std::ios::app);
        options.requestLog = &logFile;
      }
    }
    org_sim::OrgSimulator simulator(options);
    for (const auto& e : enrolments) simulator.enrol(e[0], e[1], e[2], e[3]);
    simulator.setDeviceSettings(settings);
    if (autoEnrolSeconds) {
      simulator.setAutoEnrol(std::chrono::milliseconds(static_cast<std::int64_t>(*autoEnrolSeconds * 1000)));
    }
    sem_init(&wakeSignal, 0, 0);
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    std::signal(SIGUSR1, onEnrol);
    simulator.start();
    std::cerr << "tessaryn-org-sim: serving " << simulator.baseUrl() << "\n"
              << "tessaryn-org-sim: trust " << (caDir / "ca.pem").string() << "\n"
              << "  TESSARYN_SERVER_URL=" << simulator.baseUrl()
              << " TESSARYN_CA_FILE=" << (caDir / "ca.pem").string() << std::endl;
    while (!stopRequested) {
      if (sem_wait(&wakeSignal) != 0) continue;
      if (enrolRequested) {
        enrolRequested = 0;
        std::cerr << "tessaryn-org-sim: enrolled " << simulator.enrolWaiting() << " waiting case(s)"
                  << std::endl;
      }
    }
    simulator.stop();
  } catch (const std::exception& error) {
    std::cerr << "tessaryn-org-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
