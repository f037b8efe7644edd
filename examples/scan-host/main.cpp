// Receiving scans: prints the first barcode the case's scanner reads and its symbology. Exits 0
// once it has, 1 when the SDK cannot start or no scan came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  // --help or --version answers without starting the SDK, one of them at a time, each by its
  // whole name; any other argument is refused by name, as every program of the SDK refuses it.
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    help = help || argument == "--help";
    version = version || argument == "--version";
    if (argument != "--help" && argument != "--version") {
      std::cerr << "tessaryn-scan-host: The following argument was not expected: " << argument
                << "\nRun with --help for more information.\n";
      return 2;
    }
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
