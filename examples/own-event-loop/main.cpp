// A host that keeps its own event loop: it sleeps in poll(2) on its own input and on the SDK's
// main-loop descriptor, and runs the SDK's due work when that descriptor is readable. The same
// two calls fit any loop that can watch a file descriptor (Qt's QSocketNotifier, GTK's
// g_unix_fd_add, libuv's uv_poll_t, asio's posix::stream_descriptor).
//
// Prints each case that connects; ends on "q", at the end of its input, or after 60 seconds.
#include <getopt.h>
#include <poll.h>
#include <tessaryn/tessaryn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  // --help and --version only. Every flag is read before one is acted on, so that a wrong one
  // beside --help is refused too; getopt_long's own refusal (opterr) names the program by the
  // path it was started with and says nothing of --help, so the refusal is made here.
  const option flags[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};
  opterr = 0;
  int asked = 0;
  for (int flag; (flag = getopt_long(argc, argv, "h", flags, nullptr)) != -1;) {
    if (flag == '?') {
      const char* given = argv[optind - 1];
      if (std::strncmp(given, "--", 2) == 0 || optopt == 0) {
        std::fprintf(stderr, "tessaryn-own-loop-demo: does not take %s (try --help)\n", given);
      } else {
        std::fprintf(stderr, "tessaryn-own-loop-demo: does not take -%c (try --help)\n", optopt);
      }
      return 2;
    }
    asked = flag;
  }
  if (optind < argc) {
    std::fprintf(stderr, "tessaryn-own-loop-demo: takes no arguments, not %s (try --help)\n", argv[optind]);
    return 2;
  }
  if (asked == 'h') {
    std::printf(
        "A host that runs the SDK's main loop from its own poll(2) loop; prints each case\n"
        "that connects and ends on q, at the end of its input or after 60 seconds.\n"
        "\n"
        "Usage: tessaryn-own-loop-demo [--help] [--version]\n"
        "  -h, --help     print this help and exit\n"
        "      --version  print the SDK's version and exit\n");
    return 0;
  }
  if (asked == 'V') {
    std::printf("tessaryn-own-loop-demo %.*s\n", static_cast<int>(tessaryn::version().size()),
                tessaryn::version().data());
    return 0;
  }

  auto& sdk = tessaryn::platform::RunLoop::main();
  bool running = true;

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
  return 0;
}
