// The smallest host: starts the SDK, waits for a case and prints its serial number. Exits 0
// once a case has connected, 1 when the SDK cannot start or no case came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>

int main() {
  auto& loop = tessaryn::platform::RunLoop::main();
  int status = 1;
  tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::AccessoryConnected, [&](const tessaryn::platform::Notification&) {
        if (const auto details = tessaryn::TessarynManager::connectedVevezIrod()) {
          std::cout << "case " << details->serialNumber() << "\n";
          status = 0;
          loop.stop();
        }
      });
  loop.async([&] {
    const tessaryn::TessarynConfig config(/*isCoreApp=*/false, "group.com.example.hello");
    if (const auto error = tessaryn::TessarynManager::build(config, nullptr)) {
      std::cerr << "cannot start: " << error->localizedDescription << "\n";
      loop.stop();
    }
  });
  loop.asyncAfter(30, [&] { loop.stop(); });
  loop.run();
  return status;
}
