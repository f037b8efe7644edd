// The smallest host: starts the SDK, waits for a case and prints its serial number. Exits 0
// once a case has connected, 1 when the SDK cannot start or no case came within 30 seconds.
#include <tessaryn/tessaryn.h>

#include <iostream>
#include <string>
#include <string_view>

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
    std::cerr << "hello-case: The following argument" << (refusedCount == 1 ? " was" : "s were")
              << " not expected: " << refused << "\nRun with --help for more information.\n";
    return 2;
  }
  if (help && version) {
    std::cerr << "hello-case: takes one of --help and --version at a time\n"
                 "Run with --help for more information.\n";
    return 2;
  }
  if (help) {
    std::cout << "Prints the serial number of the first case to connect within 30 seconds.\n"
                 "Usage: hello-case [--help | --version]\n";
    return 0;
  }
  if (version) {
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
