// A host of the installed package that says where the SDK's default settings came from: starts
// the SDK, waits for a case, prints who it is, the settings file (or the copy built into the
// library) and one value read from it. Exits 0 once a case has connected, 1 when the SDK cannot
// start or no case came within 30 seconds.
#include <tessaryn/platform/resources.h>
#include <tessaryn/sensors/vevez_irod_settings.h>
#include <tessaryn/tessaryn.h>

#include <iostream>

int main() {
  auto& loop = tessaryn::platform::RunLoop::main();
  int status = 1;
  tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::AccessoryConnected, [&](const tessaryn::platform::Notification&) {
        if (const auto details = tessaryn::TessarynManager::connectedVevezIrod()) {
          std::cout << "case " << details->serialNumber() << ", firmware "
                    << details->firmwareVersion() << ", battery " << details->batteryStatus()
                    << " %\n";
          // The resource folder installed with the SDK, or without one (a static host outside
          // the prefix) the copy of the shipped resources built into the library.
          const auto folder = tessaryn::platform::resourceDirectory();
          std::cout << "default settings "
                    << (folder ? (*folder / "TessarynSettings.plist").string()
                               : std::string("built into the library"))
                    << "\n";
          const auto plist = tessaryn::platform::resourceData("TessarynSettings", "plist");
          const auto defaults =
              plist ? tessaryn::TessarynDefaultSettings::fromPropertyList(*plist) : std::nullopt;
          if (defaults) {
            std::cout << "acceleration every " << defaults->sensor.acceleration << " ms\n";
          } else {
            std::cout << "no default settings: the compiled-in values apply\n";
          }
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
