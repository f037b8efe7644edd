// Receiving scans: prints the first barcode the case's scanner reads. Exits 0 once it has, 1
// when the SDK cannot start or no scan came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>

int main() {
  auto& loop = tessaryn::platform::RunLoop::main();
  int status = 1;
  // Every finished scan, on the main thread. "scan-host" names this observer: registering the
  // name again replaces it, deRegisterForNotification("scan-host") removes it.
  tessaryn::BarcodeScanReport::registerForBarcodeScanNotification(
      "scan-host", [&](const tessaryn::Barcode& scan) {
        std::cout << "scan " << scan.barcode() << "\n";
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
