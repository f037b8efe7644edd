// vintra-case-sim: a simulated Vintra case in the accessory folder, for running the SDK or an
// example host against something that answers. Runs until SIGINT or SIGTERM, then removes its
// descriptor and socket.
#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/version.h"
#include "tools/case_sim/case_simulator.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: vintra-case-sim [--profile FILE] [--accessory-dir DIR] [--name NAME] [--quiet]\n"
         "                       [--version]\n"
         "  --profile FILE       case profile (JSON); the built-in case when left out\n"
         "  --accessory-dir DIR  accessory folder; default $TESSARYN_ACCESSORY_DIR, else\n"
         "                       <TESSARYN_HOME>/Accessories\n"
         "  --name NAME          descriptor and socket name (default vintra-case)\n"
         "  --quiet              do not log requests and replies\n"
         "  --version            print the SDK's version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
  case_sim::SimulatorOptions options;
  std::string profileFile;
  std::string folder;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--version") {
      std::cout << "vintra-case-sim " << tessaryn::version() << "\n";
      return 0;
    } else if (arg == "--profile" && hasValue) {
      profileFile = argv[++i];
    } else if (arg == "--accessory-dir" && hasValue) {
      folder = argv[++i];
    } else if (arg == "--name" && hasValue) {
      options.name = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::cerr << "vintra-case-sim: unexpected argument " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }

  if (!profileFile.empty()) {
    auto profile = case_sim::loadCaseProfile(profileFile);
    if (!profile) {
      std::cerr << "vintra-case-sim: " << profile.error().localizedDescription << "\n";
      return 1;
    }
    options.profile = std::move(profile).value();
  }
  if (folder.empty()) {
    auto standard = tessaryn::platform::accessoryDirectory();
    if (!standard) {
      std::cerr << "vintra-case-sim: " << standard.error().localizedDescription << "\n";
      return 1;
    }
    options.folder = standard.value();
  } else {
    options.folder = folder;
  }
  if (!quiet) {
    options.log = [](std::string_view line) {
      std::cerr << "vintra-case-sim: " << line << std::endl;
    };
  }

  // Signals are taken before the case appears, so none can end the process with the
  // descriptor left behind.
  asio::io_context signals;
  asio::signal_set stopSignals(signals, SIGINT, SIGTERM);
  stopSignals.async_wait([](const std::error_code&, int) {});

  auto simulator = case_sim::CaseSimulator::start(std::move(options));
  if (!simulator) {
    std::cerr << "vintra-case-sim: " << simulator.error().localizedDescription << "\n";
    return 1;
  }
  signals.run();
  simulator.value()->stop();
  return 0;
}
