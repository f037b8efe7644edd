// What the connection manager's tests wire around it the way a host app would: the session
// switcher of the host "com.example.host", and sessions over socket pairs for tests that watch
// the session rather than talk to a case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/lifecycle/session_switcher.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/accessory/session.h"

namespace test_support {

using ConfigurationSource = std::function<std::shared_ptr<const tessaryn::TessarynConfig>()>;

// For ConnectionManager::Dependencies::makeSessionSwitcher: a switcher for the host
// "com.example.host" over `configuration`, with its file in `groupFolder` and its scans sent
// back to the manager it is made for.
std::function<
    std::shared_ptr<tessaryn::TessarynSessionSwitcher>(std::weak_ptr<tessaryn::ConnectionManager>)>
hostSessionSwitcher(ConfigurationSource configuration, std::filesystem::path groupFolder);

// Reads the case details through the test's own connection manager, once `manager` is set.
struct ManagerCaseDetails : tessaryn::CaseDetailsOwner {
  std::weak_ptr<tessaryn::ConnectionManager> manager;
  void getVevezIrodDetails() override {
    if (auto m = manager.lock()) m->getVevezIrodDetails();
  }
};

// On the main thread: the connection manager a host app makes over `accessories`, the
// framework's session controller `controller` and `center`, with the host's session switcher
// (its file in `groupFolder`); `caseDetails` reads through it and so does the connected-case
// source.
std::shared_ptr<tessaryn::ConnectionManager> makeHostConnectionManager(
    tessaryn::platform::EAAccessoryManager& accessories,
    std::shared_ptr<tessaryn::TSEASessionController> controller,
    tessaryn::platform::NotificationCenter& center, ConfigurationSource configuration,
    const std::filesystem::path& groupFolder, ManagerCaseDetails& caseDetails);

// Each session the controller opens gets a fresh socket pair; the case's end stays here until
// close(), and so does the connection ID the session was made for.
// Thread safety: any thread; the factory may run on any thread while this object lives.
class SocketPairSessions {
 public:
  SocketPairSessions() = default;
  SocketPairSessions(const SocketPairSessions&) = delete;
  SocketPairSessions& operator=(const SocketPairSessions&) = delete;
  ~SocketPairSessions() { close(); }

  // For TSEASessionController::Dependencies::makeSession; must not outlive this object.
  std::function<tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>>(
      const tessaryn::TessarynAccessory&)>
  factory();
  // The connection IDs of the accessories sessions were made for, in order.
  std::vector<std::uint64_t> madeFor() const;
  // Closes the case's ends made so far; calling it again does nothing.
  void close();

 private:
  mutable std::mutex mutex_;
  std::vector<int> caseEnds_;
  std::vector<std::uint64_t> madeFor_;
};

// A receiver that drops what the case sends, for tests that look at the session, not the data.
struct DroppingReceiver : tessaryn::SessionDataReceiver {
  void didReceiveData(tessaryn::Bytes) override {}
};

}  // namespace test_support
