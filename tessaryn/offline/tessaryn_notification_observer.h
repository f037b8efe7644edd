// The battery and location reports: while a case is connected, every change of the phone's
// battery level, every battery status the case sends and, at most once an hour, the newest
// position are reported to the organisation's server. The post-connect steps set them up, the
// disconnect teardown stops them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaryn {

// Thread safety: every operation may be called from any thread; the reports are fire and
// forget. A set-up repeated without a stop in between (the network's return runs the steps
// again) keeps one registration of each kind.
class TessarynNotificationObserver {
 public:
  static constexpr std::string_view TessarynVevezIrodBatteryObserver =
      "TessarynVevezIrodBatteryObserver";
  static constexpr std::string_view TessarynVevezIrodLocationUpdateObserver =
      "TessarynVevezIrodLocationUpdateObserver";

  TessarynNotificationObserver() = delete;

  // Watches the phone's battery level and the case's battery status, and reports both levels
  // at once (the case's when its status text is a plain integer).
  static void setupBatteryStatusObserver();
  static void stopBatteryStatusObserver();
  // Reports the newest position hourly, and at once when one is known.
  static void setupLocationUpdateObserver();
  static void stopLocationUpdateObserver();
  // Reports the phone's level as a whole percentage, cut towards zero; an unknown level is
  // not reported.
  static void hostDeviceBatteryStatusChanged();

  // The case's status text as a percentage: an optional sign and decimal digits only.
  static std::optional<std::int64_t> batteryPercentage(std::string_view text);
};

}  // namespace tessaryn
