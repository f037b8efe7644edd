// The framework's own way to post a value to a registry's observers, which the public
// TessarynNotificationCenter keeps private: the notification handlers and the location
// services post what the case or the location source delivered, and tests stand in for them.
// A host registers and removes observers only. Not installed.
#pragma once

#include <type_traits>

#include "tessaryn/link/notification_registry.h"

namespace tessaryn {

// Thread safety: as the registry's, any thread.
class NotificationPosting {
 public:
  // Delivers `response` to the observers of `center` that are due, on the main queue.
  template <typename Response>
  static void post(TessarynNotificationCenter<Response>& center,
                   const std::type_identity_t<Response>& response,
                   tessaryn::platform::TimeInterval earliness = 0) {
    center.postResponseToObserverIfAvailable(response, earliness);
  }

  NotificationPosting() = delete;
};

}  // namespace tessaryn
