// A host that links the library statically and is run from a folder outside any prefix and
// outside the build tree (tests/resources_outside_prefix.py copies it there): it prints what
// it got of the shipped resources, so the script can compare them with resources/.
#include <iostream>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/resources.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/sensors/vevez_irod_settings.h"

int main() {
  const auto folder = tessaryn::platform::resourceDirectory();
  std::cout << "folder " << (folder ? folder->string() : std::string("none")) << "\n";
  const auto& defaults = tessaryn::VevezIrodSettings::shared().defaultSettings();
  std::cout << "acceleration " << defaults.sensor.acceleration << "\n"
            << "environment " << defaults.sensor.environment << "\n"
            << "imu " << defaults.sensor.imu << "\n"
            << "distance " << defaults.distanceTravelled.timeInterval << " "
            << defaults.distanceTravelled.minDistance << "\n";
  const auto plist = tessaryn::platform::resourceData("TessarynSettings", "plist");
  std::cout << "plist " << (plist && tessaryn::TessarynDefaultSettings::fromPropertyList(*plist)
                                ? plist->size()
                                : 0)
            << "\n";
  for (const char* name : {"up", "safeDriver"}) {
    const auto image = tessaryn::platform::ui::Image::named(name);
    if (image) {
      std::cout << "image_" << name << " " << image->size().width << "x" << image->size().height
                << " " << image->data().size() << "\n";
    } else {
      std::cout << "image_" << name << " missing\n";
    }
  }
  return 0;
}
