// The framework's own way to the manager's configuration, reachability watcher, connection
// lifecycle and case session, the card-reader bridge's registration, and to the start-up's
// window and first-run steps, which the public TessarynManager keeps private: hosts never need
// them. Not installed.
#pragma once

#include <memory>
#include <utility>

#include "tessaryn/lifecycle/tessaryn_manager.h"

namespace tessaryn {

// Thread safety: as the manager's statics; the connection manager and the session are made
// with the manager and live as long.
class TessarynManagerAccess {
 public:
  static std::shared_ptr<const TessarynConfig> tessarynConfig() {
    return TessarynManager::tessarynConfig();
  }
  static void setTessarynConfig(std::shared_ptr<const TessarynConfig> configuration) {
    TessarynManager::setTessarynConfig(std::move(configuration));
  }
  static TessarynReachability* reachability() { return TessarynManager::reachability(); }
  static void setMPOSBypassManager(std::shared_ptr<MPOSBypassManager> manager) {
    TessarynManager::setMPOSBypassManager(std::move(manager));
  }
  static ConnectionManager& connectionManager() {
    return TessarynManager::shared().connectionManager();
  }
  static const std::shared_ptr<TSEASessionController>& tessarynSession() {
    return TessarynManager::shared().tessarynSession();
  }
  static void setupTessarynRootWindow() { TessarynManager::shared().setupTessarynRootWindow(); }
  static void firstRunCleanup() { TessarynManager::shared().firstRunCleanup(); }

  TessarynManagerAccess() = delete;
};

}  // namespace tessaryn
