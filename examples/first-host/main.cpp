// A first host: waits for the case, reads its battery, prints live sensor readings, lights an
// LED, and stops cleanly on Ctrl-C or SIGTERM, all from the host's own epoll loop.
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <tessaryn/tessaryn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ts = tessaryn;
namespace tp = tessaryn::platform;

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
                 "tessaryn-first-host: The following argument%s not expected: %s\n"
                 "Run with --help for more information.\n",
                 refusedCount == 1 ? " was" : "s were", refused.c_str());
    return 2;
  }
  if (help && version) {
    std::fprintf(stderr,
                 "tessaryn-first-host: takes one of --help and --version at a time\n"
                 "Run with --help for more information.\n");
    return 2;
  }
  if (help) {
    std::printf(
        "A first host: waits for the case, prints its battery and live sensor readings,\n"
        "lights an LED and stops on Ctrl-C or SIGTERM.\n"
        "\n"
        "Usage: tessaryn-first-host [--help | --version]\n"
        "  --help     print this help and exit\n"
        "  --version  print the SDK's version and exit\n");
    return 0;
  }
  if (version) {
    std::printf("tessaryn-first-host %.*s\n", static_cast<int>(ts::version().size()),
                ts::version().data());
    return 0;
  }

  // Blocked before the SDK starts a thread, so that every thread inherits the mask and the
  // two signals arrive only through the descriptor the loop below watches.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || epoll < 0) {
    std::perror("first-host");
    return 1;
  }

  auto& sdk = tp::RunLoop::main();
  auto& center = tp::NotificationCenter::defaultCenter();
  const auto caseReport = std::make_shared<ts::VevezIrodReport>();
  const auto appliance = ts::EnterpriseApplianceAPI::create();
  bool running = true;
  int status = 0;

  // Observers and completions below run on this thread, inside sdk.runDue().
  center.addObserver(ts::NotificationName::AccessoryConnected, [&](const tp::Notification&) {
    const auto details = ts::TessarynManager::connectedVevezIrod();
    if (!details) return;
    std::printf("case %s connected\n", details->serialNumber().c_str());
    // Read once now: the case sends its battery by itself only every 60 s.
    caseReport->getVevezIrodBatteryDetails(
        [](std::optional<ts::BatteryInfo> battery, std::optional<tp::NSError> error) {
          if (battery)
            std::printf("battery %lld %%\n", static_cast<long long>(battery->percentage()));
          else
            std::printf("battery unknown: %s\n", error ? error->localizedDescription.c_str() : "");
        });
    appliance->powerOnLed(ts::LedNumber::led0, tp::UIColor(0.0, 1.0, 0.0), 128,
                          ts::Pattern::SOLID(), [](std::optional<tp::NSError> error) {
                            std::printf("LED 0 %s\n",
                                        error ? error->localizedDescription.c_str() : "green");
                          });
  });
  center.addObserver(ts::NotificationName::AccessoryDisconnected,
                     [](const tp::Notification&) { std::printf("case gone\n"); });
  ts::VevezIrodReport::registerForBatteryStatusNotification(
      "first-host", [](const ts::BatteryInfo& battery) {
        std::printf("battery now %lld %%\n", static_cast<long long>(battery.percentage()));
      });
  // Interval d: the first sample that comes more than d seconds after the last one delivered
  // (or after registering). A stream of one sample a second seen with interval 1 delivers one
  // every 1 to 2 s, so fewer readings than seconds.
  ts::AccelerometerReport::registerForNotification("first-host", 1, [](const ts::Acceleration& a) {
    std::printf("acceleration %.2f %.2f %.2f g\n", a.xPosition(), a.yPosition(), a.zPosition());
  });
  ts::EnvironmentReport::registerForNotification("first-host", 5, [](const ts::Environment& e) {
    std::printf("temperature %.1f C, humidity %.0f %%\n", e.temperature(), e.humidity());
  });

  sdk.async([&] {
    const ts::TessarynConfig config(/*isCoreApp=*/false, "group.com.example.firsthost");
    if (const auto error = ts::TessarynManager::build(config, nullptr)) {
      std::fprintf(stderr, "cannot start: %s\n", error->localizedDescription.c_str());
      status = 1;
      running = false;
    }
  });

  // The SDK's descriptor may be watched edge-triggered: each runDue() takes what is due, and
  // whatever becomes due later (or is left over from a full batch) wakes the loop again.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLET;
  watch.data.fd = sdk.eventDescriptor();
  epoll_ctl(epoll, EPOLL_CTL_ADD, watch.data.fd, &watch);
  watch.events = EPOLLIN;
  watch.data.fd = signals;
  epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &watch);

  while (running) {
    epoll_event ready[2];
    const int count = epoll_wait(epoll, ready, 2, -1);
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.fd == signals)
        running = false;
      else
        sdk.runDue();
    }
    std::fflush(stdout);
  }

  ts::VevezIrodReport::deRegisterForBatteryStatusNotification("first-host");
  ts::AccelerometerReport::deRegisterForNotification("first-host");
  ts::EnvironmentReport::deRegisterForNotification("first-host");
  close(epoll);
  close(signals);
  std::printf("stopped\n");
  return status;
}
