// The smallest host: starts the SDK, waits for a case and prints its serial number. Exits 0
// once a case has connected, 1 when the SDK cannot start or no case came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  // --help and --version answer without starting the SDK; nothing else is taken.
  const std::string_view flag = argc == 2 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && flag != "--help" && flag != "--version")) {
    std::cerr << "hello-case: takes --help or --version only, not " << argv[argc - 1] << "\n";
    return 2;
  }
  if (flag == "--help") {
    std::cout << "Prints the serial number of the first case to connect within 30 seconds.\n"
                 "Usage: hello-case [--help | --version]\n";
    return 0;
  }
  if (flag == "--version") {
    std::cout << "hello-case " << tessaryn::version() << "\n";
    return 0;
  }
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
