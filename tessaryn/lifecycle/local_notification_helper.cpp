// Builds the one fixed-shape request and hands it to the user-notification centre.
#include "tessaryn/lifecycle/local_notification_helper.h"

#include <string>

#include "platform/user_notifications.h"

namespace tessaryn {

void LocalNotificationHelper::presentLocalNotification(std::string_view title,
                                                       std::string_view message) {
  platform::NotificationRequest request;
  request.identifier = std::string(kRequestIdentifier);
  request.content.title = platform::localizedUserNotificationString(title);
  request.content.body = platform::localizedUserNotificationString(message);
  request.content.defaultSound = true;
  request.content.categoryIdentifier = std::string(kCategoryIdentifier);
  request.trigger = platform::TimeIntervalNotificationTrigger{kDelaySeconds, false};
  platform::UserNotificationCenter::current().add(std::move(request));
}

}  // namespace tessaryn
