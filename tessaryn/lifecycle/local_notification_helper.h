// Schedules a local user notification (a banner with the default sound) five seconds after the
// call. The framework neither asks for notification authorisation nor handles the
// notification: whether it is shown is up to what the host has arranged.
#pragma once

#include <string_view>

namespace tessaryn {

// Thread safety: no state; any thread. Nothing is called back.
struct LocalNotificationHelper {
  static constexpr std::string_view kRequestIdentifier = "TessarynLocalNotification";
  static constexpr std::string_view kCategoryIdentifier = "com.tessaryn.localNotification";
  static constexpr double kDelaySeconds = 5.0;

  // Title and message go through the host's localisation (each text is its own key). Every
  // call uses the same request identifier, so a call within five seconds of another replaces
  // it. A refused scheduling is not reported.
  static void presentLocalNotification(std::string_view title, std::string_view message);
};

}  // namespace tessaryn
