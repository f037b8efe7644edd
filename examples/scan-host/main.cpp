// Receiving scans: prints the first barcode the case's scanner reads and its symbology. Exits 0
// once it has, 1 when the SDK cannot start or no scan came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  // --help and --version answer without starting the SDK; nothing else is taken.
  const std::string_view flag = argc == 2 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && flag != "--help" && flag != "--version")) {
    std::cerr << "tessaryn-scan-host: takes --help or --version only, not " << argv[argc - 1]
              << "\n";
    return 2;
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
