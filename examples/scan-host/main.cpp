// Receiving scans: prints the first barcode the case's scanner reads and its symbology. Exits 0
// once it has, 1 when the SDK cannot start or no scan came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  // --help or --version answers without starting the SDK; nothing else is taken, and a refusal
  // names the first argument that is neither.
  std::string_view flag;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != "--help" && argument != "--version") {
      std::cerr << "tessaryn-scan-host: takes --help or --version only, not " << argument << "\n";
      return 2;
    }
    if (!flag.empty()) {
      std::cerr << "tessaryn-scan-host: takes one of --help and --version\n";
      return 2;
    }
    flag = argument;
  }
  if (flag == "--help") {
    std::cout << "Prints the first barcode the case's scanner reads within 30 seconds.\n"
                 "Usage: tessaryn-scan-host [--help | --version]\n";
    return 0;
  }
  if (flag == "--version") {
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
