/// @file
/// The accessory manager: lists the accessories whose descriptors lie in the accessory folder
/// and, once registered for local notifications, watches the folder and announces each
/// accessory that appears or goes away.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// Posted when an accessory appears, with the manager (an EAAccessoryManager*) as object and
/// the accessory (an EAAccessory) in the user information under EAAccessoryKey.
inline constexpr std::string_view EAAccessoryDidConnectNotification =
    "EAAccessoryDidConnectNotification";
/// Posted when an accessory goes away, with the manager (an EAAccessoryManager*) as object and
/// the accessory (an EAAccessory) in the user information under EAAccessoryKey.
inline constexpr std::string_view EAAccessoryDidDisconnectNotification =
    "EAAccessoryDidDisconnectNotification";
/// The user-information key of the accessory in the two notifications above.
inline constexpr std::string_view EAAccessoryKey = "EAAccessoryKey";

/// Lists the accessories of one accessory folder and announces those that connect or go away.
/// On Linux each connected accessory, the case among them, is a descriptor file in that folder
/// (accessory.h).
///
/// Thread safety: every member may be called from any thread. Notifications are posted on the
/// watch loop's thread (the main run loop unless another is given), never inside a call of the
/// manager and never while its lock is held. A descriptor that does not parse is logged once
/// (until it changes) and left out; so is the descriptor of an accessory reported unreachable
/// (reportAccessoryUnreachable()), until a new descriptor replaces it or its endpoint is made
/// again.
class TESSARYN_EXPORT EAAccessoryManager {
 public:
  /// The manager of accessoryDirectory(), made on first use and never destroyed; when the
  /// folder cannot be had it lists nothing and says why in folder().
  static EAAccessoryManager& shared();

  /// A manager of `folder` (a folder, or the error that stands for it, as accessoryDirectory()
  /// gives them) that posts on `center` from `loop`. With an error it lists nothing and never
  /// watches. Nothing is watched until registerForLocalNotifications().
  explicit EAAccessoryManager(AccessoryResult<std::filesystem::path> folder,
                              NotificationCenter& center = NotificationCenter::defaultCenter(),
                              RunLoop& loop = RunLoop::main());
  /// Stops watching; no later notification is posted (one already being posted on the loop's
  /// thread runs to its end).
  ~EAAccessoryManager();
  EAAccessoryManager(const EAAccessoryManager&) = delete;
  EAAccessoryManager& operator=(const EAAccessoryManager&) = delete;

  /// The folder the manager lists, or why it has none, as given when it was made.
  const AccessoryResult<std::filesystem::path>& folder() const;

  /// The accessories connected now, in the order of their connection IDs: the folder is read
  /// on each call. Empty without a folder.
  std::vector<EAAccessory> connectedAccessories() const;

  /// Seconds between two reads of a folder that cannot be watched.
  static constexpr double kFolderReadInterval = 0.5;

  /// Starts the watch (the accessories connected now are not announced). Calls nest: the watch
  /// ends with the last matching unregister. Without a folder the reason is logged and nothing
  /// is ever posted. Where the folder cannot be watched (no inotify instance or file descriptor
  /// left), the reason is logged and the folder is read every kFolderReadInterval seconds on
  /// the platform clock instead, each read compared with the one before as a watched change is.
  void registerForLocalNotifications();
  /// Ends one registerForLocalNotifications(); the last one stops the watch. More unregisters
  /// than registers change nothing.
  void unregisterForLocalNotifications();

  /// The manager's shared state, internal to the accessory layer.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// An accessory whose endpoint ended and refuses new connections has gone, even though its
/// descriptor is still there (its process died without removing it). Every accessory manager
/// then treats it as disconnected: a registered one posts EAAccessoryDidDisconnectNotification,
/// and none lists it again until its descriptor changes or its endpoint is made again (a socket
/// bound anew: a case that came back under the same descriptor, or one that listens only after
/// writing it). Sessions report this themselves (EASession); any thread.
TESSARYN_EXPORT void reportAccessoryUnreachable(const EAAccessory& accessory);

}  // namespace tessaryn::platform
