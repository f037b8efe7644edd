// Builds the one fixed-shape request and hands it to the user-notification centre.
#include "tessaryn/lifecycle/local_notification_helper.h"

#include <string>

#include "tessaryn/platform/user_notifications.h"

namespace tessaryn {

// Fills one request from the two texts and the header's constants, then hands it over to the
// current notification centre and keeps nothing of it afterwards.
void LocalNotificationHelper::presentLocalNotification(std::string_view title,
                                                       std::string_view message) {
  tessaryn::platform::NotificationRequest request;
  request.identifier = std::string(kRequestIdentifier);
  request.content.title = tessaryn::platform::localizedUserNotificationString(title);
  request.content.body = tessaryn::platform::localizedUserNotificationString(message);
  request.content.defaultSound = true;
  request.content.categoryIdentifier = std::string(kCategoryIdentifier);
  // The false asks for a single delivery. The platform takes a repeating interval only from 60
  // seconds up, so five seconds works only without repeating.
  request.trigger = tessaryn::platform::TimeIntervalNotificationTrigger{kDelaySeconds, false};
  tessaryn::platform::UserNotificationCenter::current().add(std::move(request));
}

}  // namespace tessaryn
