// vintra-case-sim: a simulated Vintra case in the accessory folder, for running the SDK or an
// example host against something that answers. Runs until SIGINT or SIGTERM, then removes its
// descriptor and socket. SIGUSR1 presses and releases action button 0 of the appliance board,
// SIGUSR2 the EA button on input line 3.
#include <pthread.h>
#include <sys/signalfd.h>

#include <asio.hpp>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>
#include <string>
#include <string_view>


#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/detail/accessory_folder.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/version.h"
#include "tools/case_sim/case_history.h"
#include "tools/case_sim/case_script.h"
#include "tools/case_sim/case_simulator.h"
#include "tools/cli_checks/cli_checks.h"

namespace {

// Writes the case's stored history into the phone's database of the app group; false after
// saying why it could not.
bool storeHistory(const std::string& serialNumber, int days, const std::string& appGroup) {
  tessaryn::TessarynFileManager::setAppGroupIdentifierSource(
      [appGroup]() -> std::optional<std::string> { return appGroup; });
  const auto folder = tessaryn::TessarynPersistentContainer::defaultDirectoryURL();
  if (!folder) {
    std::cerr << "vintra-case-sim: no database folder for app group " << appGroup << "\n";
    return false;
  }
  case_sim::StoredHistory history;
  history.days = days;
  auto written = case_sim::writeStoredHistory(serialNumber, history, tessaryn::platform::now());
  if (!written) {
    std::cerr << "vintra-case-sim: " << written.error().localizedDescription << "\n";
    return false;
  }
  std::cerr << "vintra-case-sim: stored " << days << " days of history for " << serialNumber
            << " from " << tessaryn::platform::formatDate(written.value().firstDay, "yyyy-MM-dd",
                                                          tessaryn::platform::TimeZone::utc())
            << " in " << folder->string() << ": " << written.value().environmentRows
            << " environment, " << written.value().distanceRows << " distance, "
            << written.value().barcodeRows << " scan and " << written.value().motionRows
            << " motion rows\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The signals it answers are blocked before any thread starts, so every thread inherits the
  // mask, and are read from a descriptor the main loop watches. A handler would run on
  // whichever thread the kernel picks, where the thread sanitizer's runtime may hold it back
  // and has been seen to lose it; blocked, a signal waits until the loop reads it, also one
  // sent before the loop runs.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&handled, signal);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  case_sim::SimulatorOptions options;
  std::string profileFile;
  std::string folder;
  bool quiet = false;
  std::string scanText;
  std::string scriptFile;
  std::optional<int> historyDays;
  std::string appGroup = "group.com.example.tessaryn";
  tool_cli::App app{"A simulated Vintra case in the accessory folder. Signals: SIGUSR1 presses action "
               "button 0, SIGUSR2 the EA button on line 3.",
               "vintra-case-sim"};
  app.set_version_flag("--version", "vintra-case-sim " + std::string(tessaryn::version()),
                       "print the SDK's version and exit");
  app.add_option("--profile", profileFile, "case profile (JSON); the built-in case when left out")
      ->check(tool_cli::existingFile());
  app.add_option("--accessory-dir", folder,
                 "accessory folder; default $TESSARYN_ACCESSORY_DIR, else <TESSARYN_HOME>/Accessories");
  app.add_option("--name", options.name, "descriptor and socket name")->capture_default_str();
  app.add_flag("--quiet", quiet, "do not log requests and replies");
  app.add_flag("--keep-connection-id", options.keepConnectionID,
               "restart under the same connection ID, the descriptor left in place, as a case "
               "whose accessory keeps its ID does");
  app.add_option("--script", scriptFile, "reply faults and timed actions (JSON, see docs/case-profile.md)")
      ->check(tool_cli::existingFile());
  app.add_option("--scan", scanText,
                 "the barcode scanner on end cap 1 reads TEXT every 2 s while a phone is connected");
  app.add_option("--history", historyDays,
                 "before appearing, store DAYS elapsed days of this case's samples in the phone's "
                 "database, for the daily sync to catch up")
      ->check(tool_cli::wholeNumber(1, 90));
  app.add_option("--app-group", appGroup, "the phone's app group for --history")->capture_default_str();
  if (const auto status = tool_cli::parse(app, argc, argv)) return *status;

  if (!profileFile.empty()) {
    auto profile = case_sim::loadCaseProfile(profileFile);
    if (!profile) {
      // A bad file is a bad value, refused like one.
      std::cerr << "vintra-case-sim: --profile: " << profile.error().localizedDescription << "\n";
      return 2;
    }
    options.profile = std::move(profile).value();
  }
  if (historyDays && !storeHistory(options.profile.serialNumber, *historyDays, appGroup)) {
    return 1;
  }
  case_sim::CaseScript script;
  if (!scriptFile.empty()) {
    auto loaded = case_sim::loadCaseScript(scriptFile);
    if (!loaded) {
      std::cerr << "vintra-case-sim: --script: " << loaded.error().localizedDescription << "\n";
      return 2;
    }
    script = std::move(loaded).value();
  }
  const bool logging = !quiet;
  if (folder.empty()) {
    auto standard = tessaryn::platform::accessoryDirectory();
    if (!standard) {
      std::cerr << "vintra-case-sim: " << standard.error().localizedDescription << "\n";
      return 1;
    }
    options.folder = standard.value();
  } else {
    // Told as the variable's folder is: what stands in its place, or why it cannot be made.
    auto named = tessaryn::platform::detail::prepareAccessoryDirectory(folder, "--accessory-dir");
    if (!named) {
      std::cerr << "vintra-case-sim: " << named.error().localizedDescription << "\n";
      return 2;
    }
    options.folder = named.value();
  }
  if (!quiet) {
    options.log = [](std::string_view line) {
      std::cerr << "vintra-case-sim: " << line << std::endl;
    };
  }

  // The signals are blocked, so none can end the process with the descriptor left behind.
  asio::io_context signals;
  const int signalDescriptor = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalDescriptor < 0) {
    std::perror("vintra-case-sim: signalfd");
    return 1;
  }
  asio::posix::stream_descriptor signalReader(signals, signalDescriptor);

  auto simulator = case_sim::CaseSimulator::start(std::move(options));
  if (!simulator) {
    std::cerr << "vintra-case-sim: " << simulator.error().localizedDescription << "\n";
    return 1;
  }
  // SIGINT and SIGTERM stop the loop (a pending scan timer would keep it running); SIGUSR1 and
  // SIGUSR2 are button presses a person would make on the case, each a press and a release.
  signalfd_siginfo received{};
  std::function<void()> readSignal = [&] {
    signalReader.async_read_some(asio::buffer(&received, sizeof received),
                                 [&](const std::error_code& error, std::size_t size) {
      if (error) return;
      if (size == sizeof received) {
        switch (received.ssi_signo) {
          case SIGINT:
          case SIGTERM:
            signals.stop();
            return;
          case SIGUSR1:
            simulator.value()->setActionButton(0, true);
            simulator.value()->setActionButton(0, false);
            break;
          case SIGUSR2:
            simulator.value()->setEAButton(3, true);
            simulator.value()->setEAButton(3, false);
            break;
        }
      }
      readSignal();
    });
  };
  readSignal();
  asio::steady_timer scanTimer(signals);
  std::function<void()> scanLater = [&] {
    scanTimer.expires_after(std::chrono::seconds(2));
    scanTimer.async_wait([&](const std::error_code& error) {
      if (error) return;
      if (simulator.value()->acceptedConnections() > 0) simulator.value()->scanBarcode(scanText);
      scanLater();
    });
  };
  if (!scanText.empty()) scanLater();
  // The script's faults hold from the start; each action runs once, at its second.
  case_sim::applyFaults(script, *simulator.value());
  std::vector<std::unique_ptr<asio::steady_timer>> actionTimers;
  const auto startActions = [&] {
    for (const auto& action : script.actions) {
      auto& timer = actionTimers.emplace_back(std::make_unique<asio::steady_timer>(signals));
      timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(action.at)));
      timer->async_wait([&, &action = action](const std::error_code& error) {
        if (error) return;
        if (logging) std::cerr << "vintra-case-sim: script: " << action.description << std::endl;
        action.run(*simulator.value());
      });
    }
  };
  // Counted from the first phone's connection: looked for every 5 ms, so that an action at 0
  // reaches the phone within moments of its session opening.
  asio::steady_timer connectionWatch(signals);
  std::function<void()> watchForConnection = [&] {
    connectionWatch.expires_after(std::chrono::milliseconds(5));
    connectionWatch.async_wait([&](const std::error_code& error) {
      if (error) return;
      if (simulator.value()->acceptedConnections() > 0) return startActions();
      watchForConnection();
    });
  };
  if (script.fromFirstConnection) {
    watchForConnection();
  } else {
    startActions();
  }
  signals.run();
  simulator.value()->stop();
  return 0;
}
