// The framework's own way to the manager's connection lifecycle and case session, which the
// public TessarynManager keeps private: hosts never hold either. Not installed.
#pragma once

#include <memory>

#include "tessaryn/lifecycle/tessaryn_manager.h"

namespace tessaryn {

// Thread safety: as TessarynManager::shared(); both are made with the manager and live as long.
class TessarynManagerAccess {
 public:
  static ConnectionManager& connectionManager() {
    return TessarynManager::shared().connectionManager();
  }
  static const std::shared_ptr<TSEASessionController>& tessarynSession() {
    return TessarynManager::shared().tessarynSession();
  }

  TessarynManagerAccess() = delete;
};

}  // namespace tessaryn
