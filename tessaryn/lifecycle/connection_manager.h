// Finds the case among the accessories the platform reports as connected, opens its session
// through the session controller, starts the post-connect steps once it is open and holds the
// connected case's details for the whole framework. It follows accessories coming and going
// and the host app resigning and regaining the active state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/link/diagnose_result.h"
#include "tessaryn/lifecycle/session_switcher.h"
#include "tessaryn/core/case_identity.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/link/session_controller.h"

// The case's accessory protocol string, fixed when the framework is built.
#ifndef TESSARYN_ACCESSORY_PROTOCOL_STRING
#define TESSARYN_ACCESSORY_PROTOCOL_STRING "com.vintra.smartcase"
#endif

namespace tessaryn {

// Thread safety: the handlers and the session calls run on the main thread, where the platform
// posts its notifications; the readers (connectedVevezIrod(), connectedAccessory(),
// connectionEstablishedPreviously(), isVevezIrodDetected()) may be called from any thread and
// see either the old or the new value. Notifications are posted on the main thread, never while
// a lock of the manager is held.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  static constexpr std::string_view TessarynAccessoryProtocolString =
      TESSARYN_ACCESSORY_PROTOCOL_STRING;
  // A screen brighter than this is dimmed to kDimmedBrightness when the manager is made.
  static constexpr double kBrightnessLimit = 0.5;
  static constexpr double kDimmedBrightness = 0.3;
  static constexpr std::string_view kCloseSessionTaskName = "TessarynCloseSessionTask";
  // After a session to the case ends while a case is listed, the next attempt to connect one
  // comes at once; each attempt after it that finds no session open waits twice as long as
  // the one before, from the first delay up to the longest.
  static constexpr double kReconnectFirstDelay = 0.5;
  static constexpr double kReconnectLongestDelay = 4.0;
  // A session that stayed open this long before its link dropped had opened: the attempt after
  // it comes at once again. A case that takes the connection and ends it straight away is
  // tried with the growing delay.
  static constexpr double kSessionOpenedAfter = 0.1;

  // What the manager needs of its neighbours; shared() wires the framework's own, and members
  // left empty take those.
  struct Dependencies {
    tessaryn::platform::EAAccessoryManager* accessoryManager = nullptr;
    std::shared_ptr<TSEASessionController> sessionController;
    // Where accessory and application notifications are observed and the public ones posted.
    tessaryn::platform::NotificationCenter* notificationCenter = nullptr;
    // The host's configuration; null before the host built the framework.
    std::function<std::shared_ptr<const TessarynConfig>()> configuration;
    // Makes the session switcher, whose scans come back to the manager given.
    std::function<std::shared_ptr<TessarynSessionSwitcher>(std::weak_ptr<ConnectionManager>)>
        makeSessionSwitcher;
    // The case a firmware update waits for after its reset (core/awaited_case.h's by default).
    std::function<std::optional<CaseIdentity>()> awaitedCase;
  };

  // The manager of the process, made on first use and never destroyed.
  static ConnectionManager& shared();
  // A manager of its own, made as shared() is: observers registered, the switcher made, the
  // location manager started and a bright screen dimmed.
  static std::shared_ptr<ConnectionManager> create(Dependencies dependencies);

  // Removes the manager's observers.
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  const std::shared_ptr<TSEASessionController>& sessionController() const {
    return sessionController_;
  }
  TessarynSessionSwitcher& sessionSwitcher() const { return *sessionSwitcher_; }

  // True once case details with a serial number arrived while the case was chosen; false again
  // after a scan that found no accessories at all.
  bool connectionEstablishedPreviously() const;
  // The case's accessory chosen by the last scan.
  std::optional<tessaryn::platform::EAAccessory> connectedAccessory() const;
  // The connected case's details; null until they arrive and after a disconnection. Only
  // details read on the session open now are taken: a read that a dropped session began never
  // lands here.
  std::shared_ptr<VevezIrodDetails> connectedVevezIrod() const;

  // Asks the session switcher for the session; each time it is granted, scans for the case.
  void requestForExternalAccessorySession();
  // Scans for the case at once.
  void scanForAccessory();
  // Reads the case's details; the case-details step of the post-connect steps calls it.
  // AccessoryConnected is posted once per session, when its first details with a serial
  // number arrive while that session is still the open one; AccessoryDisconnected once when a
  // session so announced ends, and never for one that was not.
  void getVevezIrodDetails();
  // Stores the case's battery level (percentage as text) in the connected case's details.
  void updateVevezIrodBatteryStatus(std::string batteryStatus);
  // The health check of whether the case's accessory is detected.
  DiagnoseResult isVevezIrodDetected() const;

  // The notification handlers.
  void accessoryDidConnect(const tessaryn::platform::Notification& notification);
  void accessoryDidDisconnect(const tessaryn::platform::Notification& notification);
  // The session's link dropped (a stream ended or failed) while its case may still be listed:
  // announced as the case's disconnection, and a session opened again, unless another app of
  // the group took the session: then the core app asks for it back through the switcher, and
  // any other app leaves it to the taker (the switcher takes it again when that one lets go).
  void caseLinkLost(const tessaryn::platform::EAAccessory& accessory);
  // The core app of the group asked for the session (the switcher calls this): the case
  // connection ends as a disconnection does, announced to the host, and no session is opened
  // until the switcher grants one again.
  void giveUpSession();
  void applicationWillResignActive(const tessaryn::platform::Notification& notification);
  void applicationDidBecomeActive(const tessaryn::platform::Notification& notification);

  // Use shared() or create().
  struct Private {};
  ConnectionManager(Private, Dependencies dependencies);

 private:
  void setUp();
  void registerForAccessoryEvents();
  void unregisterForAccessoryEvents();
  void setupAccessory(tessaryn::platform::EAAccessoryManager& manager);
  void openSession();
  // True (said once an attempt, and the attempt put off) while the host stops its main loop.
  bool hostStopping();
  void sessionOpened();
  void clearConnectedCase();
  // The case connection has ended: forgets the case, closes its session, announces the
  // disconnection and runs the teardown.
  void endCaseConnection();
  // Connects the case listed now (the one still there, or the next), on a later turn of the
  // main queue: at once after a connection ended, then with a growing, bounded delay while no
  // session opens.
  void reconnectLater();
  // True when the accessory that `notification` reports gone is the one of the case.
  bool isCaseAccessory(const tessaryn::platform::Notification& notification) const;
  // Who the case behind the accessory of `connectionID` said it is; none before it did.
  std::optional<CaseIdentity> identifiedCase(std::uint64_t connectionID) const;
  // Whether `accessory` may be the case `awaited`: its accessory's serial number is the
  // awaited one, and the case behind it has not said it is another (its own serial number).
  bool mayBeAwaited(const tessaryn::platform::EAAccessory& accessory,
                    const CaseIdentity& awaited) const;
  std::shared_ptr<const TessarynConfig> configuration() const;
  void post(std::string_view name);

  tessaryn::platform::EAAccessoryManager& accessoryManager_;
  const std::shared_ptr<TSEASessionController> sessionController_;
  tessaryn::platform::NotificationCenter& center_;
  const std::function<std::shared_ptr<const TessarynConfig>()> configuration_;
  std::function<std::shared_ptr<TessarynSessionSwitcher>(std::weak_ptr<ConnectionManager>)>
      makeSessionSwitcher_;
  std::shared_ptr<TessarynSessionSwitcher> sessionSwitcher_;
  const std::function<std::optional<CaseIdentity>()> awaitedCase_;

  mutable std::mutex mutex_;
  bool connectionEstablishedPreviously_ = false;
  std::optional<tessaryn::platform::EAAccessory> connectedAccessory_;
  std::shared_ptr<VevezIrodDetails> connectedVevezIrod_;
  tessaryn::platform::BackgroundTaskIdentifier backgroundTask_ = tessaryn::platform::kInvalidBackgroundTask;
  bool registeredForAccessoryEvents_ = false;
  // Attempts to connect a case again since a connection ended; 0 once a session opened.
  int reconnectAttempts_ = 0;
  // The session announced with AccessoryConnected; 0 while none is.
  std::uint64_t announcedSession_ = 0;
  // The session opened last, and when (platform uptime).
  std::uint64_t openedSession_ = 0;
  tessaryn::platform::Clock::Duration sessionOpenedAt_{};
  // Who the case behind each listed accessory said it is, by connection ID, once its details
  // were read; an accessory no longer listed is forgotten.
  std::map<std::uint64_t, CaseIdentity> identifiedCases_;
  std::uint64_t reconnectGeneration_ = 0;
  tessaryn::platform::NotificationCenter::Token connectObserver_ = 0;
  tessaryn::platform::NotificationCenter::Token disconnectObserver_ = 0;
  tessaryn::platform::NotificationCenter::Token resignObserver_ = 0;
  tessaryn::platform::NotificationCenter::Token activeObserver_ = 0;
};

}  // namespace tessaryn
