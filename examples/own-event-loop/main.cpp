// A host that keeps its own event loop: it sleeps in poll(2) on its own input and on the SDK's
// main-loop descriptor, and runs the SDK's due work when that descriptor is readable. The same
// two calls fit any loop that can watch a file descriptor (Qt's QSocketNotifier, GTK's
// g_unix_fd_add, libuv's uv_poll_t, asio's posix::stream_descriptor).
//
// Prints each case that connects; ends on "q", at the end of its input, or after 60 seconds,
// with 0, or at once with 1 when the SDK cannot start.
#include <poll.h>
#include <tessaryn/tessaryn.h>
#include <unistd.h>

#include <cstdio>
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
    std::fprintf(stderr,
                 "tessaryn-own-loop-demo: The following argument%s not expected: %s\n"
                 "Run with --help for more information.\n",
                 refusedCount == 1 ? " was" : "s were", refused.c_str());
    return 2;
  }
  if (help && version) {
    std::fprintf(stderr,
                 "tessaryn-own-loop-demo: takes one of --help and --version at a time\n"
                 "Run with --help for more information.\n");
    return 2;
  }
  if (help) {
    std::printf(
        "A host that runs the SDK's main loop from its own poll(2) loop; prints each case\n"
        "that connects and ends on q, at the end of its input or after 60 seconds.\n"
        "\n"
        "Usage: tessaryn-own-loop-demo [--help | --version]\n"
        "  --help     print this help and exit\n"
        "  --version  print the SDK's version and exit\n");
    return 0;
  }
  if (version) {
    std::printf("tessaryn-own-loop-demo %.*s\n", static_cast<int>(tessaryn::version().size()),
                tessaryn::version().data());
    return 0;
  }

  auto& sdk = tessaryn::platform::RunLoop::main();
  bool running = true;
  int status = 0;

  tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::AccessoryConnected, [](const tessaryn::platform::Notification&) {
        if (const auto details = tessaryn::TessarynManager::connectedVevezIrod()) {
          std::cout << "case " << details->serialNumber() << " connected" << std::endl;
        }
      });
  // Blocks and timers posted to the SDK's main loop run inside runDue() below, on this thread.
  sdk.async([&] {
    const tessaryn::TessarynConfig config(/*isCoreApp=*/false, "group.com.example.ownloop");
    if (const auto error = tessaryn::TessarynManager::build(config, nullptr)) {
      std::cerr << "cannot start: " << error->localizedDescription << std::endl;
      status = 1;
      running = false;
    }
  });
  sdk.asyncAfter(60, [&] { running = false; });

  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {sdk.eventDescriptor(), POLLIN, 0}};
  std::cout << "type q to quit" << std::endl;
  while (running) {
    if (::poll(watched, 2, -1) < 0) continue;  // EINTR
    if (watched[0].revents != 0) {
      std::string line;
      if (!std::getline(std::cin, line) || line == "q") running = false;
    }
    if (watched[1].revents != 0) sdk.runDue();
  }
  return status;
}
