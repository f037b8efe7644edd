// The smallest host: starts the SDK, waits for a case and prints its serial number. Exits 0
// once a case has connected, 1 when the SDK cannot start or no case came within 30 seconds.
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
      std::cerr << "hello-case: takes --help or --version only, not " << argument << "\n";
      return 2;
    }
    if (!flag.empty()) {
      std::cerr << "hello-case: takes one of --help and --version\n";
      return 2;
    }
    flag = argument;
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
