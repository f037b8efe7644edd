// Receiving scans: prints the first barcode the case's scanner reads and its symbology. Exits 0
// once it has, 1 when the SDK cannot start, no scan came within 30 seconds or Ctrl-C (or
// SIGTERM) stopped it first.
#include <pthread.h>
#include <signal.h>
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  // --help or --version answers without starting the SDK, one of them at a time, each by its
  // whole name; every other argument is refused by name, all of them in the order given, as
  // every program of the SDK refuses them: "--" too, and what follows it, which is no option.
  bool help = false;
  bool version = false;
  bool afterDashes = false;
  std::string refused;
  int refusedCount = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    afterDashes = afterDashes || argument == "--";
    if (!afterDashes && (argument == "--help" || argument == "--version")) {
      help = help || argument == "--help";
      version = version || argument == "--version";
    } else {
      refused += (refusedCount++ == 0 ? "" : " ") + std::string(argument);
    }
  }
  if (refusedCount > 0) {
    std::cerr << "tessaryn-scan-host: The following argument" << (refusedCount == 1 ? " was" : "s were")
              << " not expected: " << refused << "\nRun with --help for more information.\n";
    return 2;
  }
  if (help && version) {
    std::cerr << "tessaryn-scan-host: takes one of --help and --version at a time\n"
                 "Run with --help for more information.\n";
    return 2;
  }
  if (help) {
    std::cout << "Prints the first barcode the case's scanner reads within 30 seconds.\n"
                 "Usage: tessaryn-scan-host [--help | --version]\n";
    return 0;
  }
  if (version) {
    std::cout << "tessaryn-scan-host " << tessaryn::version() << "\n";
    return 0;
  }
  // Ctrl-C and SIGTERM stop the loop, and run() below returns. No SDK call is safe in a signal
  // handler (stop() takes a lock the interrupted thread may hold), but any thread may call
  // stop(): the two signals are blocked before the SDK starts a thread, so that every thread
  // inherits the mask, and taken by a thread of the host's own. A second one ends at once the
  // wait the first one gives uploads under way.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    for (int signal = 0;;) {
      if (sigwait(&stopSignals, &signal) == 0) tessaryn::platform::RunLoop::main().stop();
    }
  }).detach();

  auto& loop = tessaryn::platform::RunLoop::main();
  int status = 1;
  // Every finished scan, on the main thread. "scan-host" names this observer: registering the
  // name again replaces it, deRegisterForNotification("scan-host") removes it.
  tessaryn::BarcodeScanReport::registerForBarcodeScanNotification(
      "scan-host", [&](const tessaryn::Barcode& scan) {
        // barcodeType() prints by its name ("code128"); tessaryn::caseName() gives the name too.
        std::cout << "scan " << scan.barcode() << " " << scan.barcodeType() << "\n";
        status = 0;
        loop.stop();
      });
  loop.async([&] {
    const tessaryn::TessarynConfig config(/*isCoreApp=*/false, "group.com.example.scan");
    if (const auto error = tessaryn::TessarynManager::build(config, nullptr)) {
      std::cerr << "cannot start: " << error->localizedDescription << "\n";
      loop.stop();
    }
  });
  loop.asyncAfter(30, [&] { loop.stop(); });
  loop.run();
  return status;
}
