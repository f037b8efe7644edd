// The connection manager: the choice of the case among the connected accessories, the session's
// opening on a later turn of the main queue, and the reactions to accessories and to the app's
// activation. Only the case's own accessory changes the connection; when the core app resigns
// active its session is closed on the main queue, inside a background task, so the close and
// the teardown never race the main thread's handlers.
#include "tessaryn/lifecycle/connection_manager.h"

#include <algorithm>
#include <utility>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/screen.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/core/awaited_case.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {

namespace {

std::string describe(const std::optional<tessaryn::platform::EAAccessory>& accessory) {
  return accessory ? tessaryn::platform::description(*accessory) : std::string("nil");
}

std::string describe(const std::shared_ptr<VevezIrodDetails>& details) {
  if (!details) return "nil";
  return objectDescription("VevezIrodDetails",
                           {{"serialNumber", details->serialNumber()},
                            {"firmwareVersion", details->firmwareVersion()},
                            {"modelNumber", std::string(details->modelNumber())},
                            {"batteryStatus", details->batteryStatus()},
                            {"mainBoardSerialNumber", details->mainBoard().serialNumber()}});
}

// A stream that is there and not finished: its session is live.
bool isLive(std::optional<tessaryn::platform::StreamStatus> status) {
  if (!status) return false;
  switch (*status) {
    case tessaryn::platform::StreamStatus::opening:
    case tessaryn::platform::StreamStatus::open:
    case tessaryn::platform::StreamStatus::reading:
    case tessaryn::platform::StreamStatus::writing:
      return true;
    default:
      return false;
  }
}

}  // namespace

ConnectionManager& ConnectionManager::shared() {
  // Never destroyed: the platform's notifications may still name it while the process exits.
  static auto* manager = [] {
    auto* made = new std::shared_ptr<ConnectionManager>(create(Dependencies{}));
    // The diagnostics' detected check asks this manager from now on.
    TSDiagnoseSDKAccess::setCaseDetectionSource([made] { return (*made)->isVevezIrodDetected(); });
    return made;
  }();
  return **manager;
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(Dependencies dependencies) {
  auto manager = std::make_shared<ConnectionManager>(Private{}, std::move(dependencies));
  manager->setUp();
  return manager;
}

ConnectionManager::ConnectionManager(Private, Dependencies dependencies)
    : accessoryManager_(dependencies.accessoryManager ? *dependencies.accessoryManager
                                                      : tessaryn::platform::EAAccessoryManager::shared()),
      sessionController_(dependencies.sessionController ? std::move(dependencies.sessionController)
                                                        : TSEASessionController::shared()),
      center_(dependencies.notificationCenter ? *dependencies.notificationCenter
                                              : tessaryn::platform::NotificationCenter::defaultCenter()),
      configuration_(dependencies.configuration ? std::move(dependencies.configuration)
                                                : [] { return TessarynManagerAccess::tessarynConfig(); }),
      makeSessionSwitcher_(std::move(dependencies.makeSessionSwitcher)),
      awaitedCase_(dependencies.awaitedCase ? std::move(dependencies.awaitedCase)
                                            : [] { return awaitedCase().get(); }) {}

ConnectionManager::~ConnectionManager() {
  unregisterForAccessoryEvents();
  center_.removeObserver(resignObserver_);
  center_.removeObserver(activeObserver_);
}

void ConnectionManager::setUp() {
  registerForAccessoryEvents();
  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  resignObserver_ = center_.addObserver(tessaryn::platform::ApplicationWillResignActiveNotification,
                                        [weak](const tessaryn::platform::Notification& notification) {
                                          if (auto self = weak.lock()) {
                                            self->applicationWillResignActive(notification);
                                          }
                                        });
  activeObserver_ = center_.addObserver(tessaryn::platform::ApplicationDidBecomeActiveNotification,
                                        [weak](const tessaryn::platform::Notification& notification) {
                                          if (auto self = weak.lock()) {
                                            self->applicationDidBecomeActive(notification);
                                          }
                                        });
  sessionController_->setLinkLostHandler([weak](const tessaryn::platform::EAAccessory& accessory) {
    if (auto self = weak.lock()) self->caseLinkLost(accessory);
  });
  if (makeSessionSwitcher_) {
    sessionSwitcher_ = makeSessionSwitcher_(weak);
  } else {
    // The process's switcher lives for the process; this is a non-owning handle on it.
    sessionSwitcher_ = std::shared_ptr<TessarynSessionSwitcher>(
        std::shared_ptr<TessarynSessionSwitcher>(), &TessarynSessionSwitcher::shared());
  }
  makeSessionSwitcher_ = nullptr;
  LifecycleSeams::location()->start();
  auto& screen = tessaryn::platform::Screen::main();
  if (screen.brightness() > kBrightnessLimit) screen.setBrightness(kDimmedBrightness);
}

void ConnectionManager::registerForAccessoryEvents() {
  {
    std::lock_guard lock(mutex_);
    // Registering twice would run every accessory handler twice per event.
    if (registeredForAccessoryEvents_) return;
    registeredForAccessoryEvents_ = true;
  }
  accessoryManager_.registerForLocalNotifications();
  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  const auto connect = center_.addObserver(tessaryn::platform::EAAccessoryDidConnectNotification,
                                           [weak](const tessaryn::platform::Notification& notification) {
                                             if (auto self = weak.lock()) {
                                               self->accessoryDidConnect(notification);
                                             }
                                           });
  const auto disconnect = center_.addObserver(tessaryn::platform::EAAccessoryDidDisconnectNotification,
                                              [weak](const tessaryn::platform::Notification& notification) {
                                                if (auto self = weak.lock()) {
                                                  self->accessoryDidDisconnect(notification);
                                                }
                                              });
  std::lock_guard lock(mutex_);
  connectObserver_ = connect;
  disconnectObserver_ = disconnect;
}

void ConnectionManager::unregisterForAccessoryEvents() {
  tessaryn::platform::NotificationCenter::Token connect = 0;
  tessaryn::platform::NotificationCenter::Token disconnect = 0;
  {
    std::lock_guard lock(mutex_);
    if (!registeredForAccessoryEvents_) return;
    registeredForAccessoryEvents_ = false;
    connect = std::exchange(connectObserver_, 0);
    disconnect = std::exchange(disconnectObserver_, 0);
  }
  accessoryManager_.unregisterForLocalNotifications();
  center_.removeObserver(connect);
  center_.removeObserver(disconnect);
}

bool ConnectionManager::connectionEstablishedPreviously() const {
  std::lock_guard lock(mutex_);
  return connectionEstablishedPreviously_;
}

std::optional<tessaryn::platform::EAAccessory> ConnectionManager::connectedAccessory() const {
  std::lock_guard lock(mutex_);
  return connectedAccessory_;
}

std::shared_ptr<VevezIrodDetails> ConnectionManager::connectedVevezIrod() const {
  std::lock_guard lock(mutex_);
  return connectedVevezIrod_;
}

std::shared_ptr<const TessarynConfig> ConnectionManager::configuration() const {
  return configuration_ ? configuration_() : nullptr;
}

void ConnectionManager::post(std::string_view name) {
  center_.post(name);
}

void ConnectionManager::requestForExternalAccessorySession() {
  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  sessionSwitcher_->requestForExternalAccessorySession([weak] {
    if (auto self = weak.lock()) self->setupAccessory(self->accessoryManager_);
  });
}

void ConnectionManager::scanForAccessory() {
  setupAccessory(accessoryManager_);
}

std::optional<CaseIdentity> ConnectionManager::identifiedCase(std::uint64_t connectionID) const {
  std::lock_guard lock(mutex_);
  const auto said = identifiedCases_.find(connectionID);
  if (said == identifiedCases_.end()) return std::nullopt;
  return said->second;
}

bool ConnectionManager::mayBeAwaited(const tessaryn::platform::EAAccessory& accessory,
                                     const CaseIdentity& awaited) const {
  if (accessory.serialNumber != awaited.accessorySerialNumber) return false;
  const auto said = identifiedCase(accessory.connectionID);
  return !said || *said == awaited;
}

void ConnectionManager::setupAccessory(tessaryn::platform::EAAccessoryManager& manager) {
  // A second core app of the group opens no session, by no way, while the first runs; nor does
  // an app that leaves the session to another app of the group, nor the core app while it
  // waits for the holder to let go: the case ends the holder's session for a new one, and the
  // apps would take it from each other behind the switcher's back.
  if (sessionSwitcher_ && !sessionSwitcher_->mayOpenASession()) return;
  const auto accessories = manager.connectedAccessories();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(identifiedCases_, [&](const auto& said) {
      return std::none_of(accessories.begin(), accessories.end(),
                          [&](const tessaryn::platform::EAAccessory& a) {
                            return a.connectionID == said.first;
                          });
    });
  }
  if (!accessories.empty()) {
    const auto isCase = [](const tessaryn::platform::EAAccessory& a) {
      return std::find(a.protocolStrings.begin(), a.protocolStrings.end(),
                       TessarynAccessoryProtocolString) != a.protocolStrings.end();
    };
    // A case a firmware update waits for after its reset comes first: the update can only see
    // it come back over its own session. It is known by its whole identity: other cases may
    // share its accessory's serial number, and a case says its own only once its session is
    // open. So a listed case that said it is the awaited one comes first, then one of that
    // accessory serial number that has not said who it is yet; one that said it is another
    // never counts.
    const auto awaited = awaitedCase_();
    auto found = accessories.end();
    if (awaited) {
      found = std::find_if(accessories.begin(), accessories.end(),
                           [&](const tessaryn::platform::EAAccessory& a) {
                             return isCase(a) && identifiedCase(a.connectionID) == awaited;
                           });
      if (found == accessories.end()) {
        found = std::find_if(accessories.begin(), accessories.end(),
                             [&](const tessaryn::platform::EAAccessory& a) {
                               return isCase(a) && mayBeAwaited(a, *awaited);
                             });
      }
    }
    const bool awaitedListed = found != accessories.end();
    if (!awaitedListed) found = std::find_if(accessories.begin(), accessories.end(), isCase);
    if (found == accessories.end()) {
      print(PrintCategory::Error, "Unable to identify connected accessory");
      return;
    }
    if (hostStopping()) return;
    // Another accessory coming while the case's session is live changes nothing, even one
    // listed before it: starting over would clear the row and details of the case that is still
    // connected while its session and its steps go on. Only the awaited case, back from its
    // reset, takes the place of one connected while it restarted.
    const auto session = sessionController_->session();
    if (session && isLive(sessionController_->writeStreamStatus())) {
      const auto live = std::find_if(
          accessories.begin(), accessories.end(), [&](const tessaryn::platform::EAAccessory& a) {
            return a.connectionID == session->accessory().connectionID;
          });
      if (live != accessories.end()) {
        // A live case that has not said who it is yet may be the awaited one itself: its
        // details tell, and the awaited case takes its place then if it is another.
        if (!awaitedListed || live->connectionID == found->connectionID ||
            mayBeAwaited(*live, *awaited)) {
          print(PrintCategory::General,
                "Case session already open : " + tessaryn::platform::description(*live));
          return;
        }
        print(PrintCategory::General, "The case a firmware update waits for is back : " +
                                          tessaryn::platform::description(*found));
        endCaseConnection();
      }
    }
    sessionController_->setupController(
        TessarynAccessory{*found, std::string(TessarynAccessoryProtocolString)});
    bool replacesAnnounced = false;
    {
      std::lock_guard lock(mutex_);
      connectedAccessory_ = *found;
      connectedVevezIrod_ = nullptr;
      // A session announced before and not ended here (closed while the app was inactive, or
      // given up to another app) is over once a new one is opened: the host hears so once, so
      // that each connection it is told of is followed by its disconnection.
      replacesAnnounced = std::exchange(announcedSession_, 0) != 0;
      if (replacesAnnounced) connectionEstablishedPreviously_ = false;
    }
    if (replacesAnnounced) post(NotificationName::AccessoryDisconnected);
    TessarynSettingsAccess::setVevezIrodMO(nullptr);
    UnsavedLiveRows::shared().sessionEnded();
    // Known before the case tells who it is: what comes before then keeps it, so that it goes
    // to this case's row only, in this launch or a later one.
    UnsavedLiveRows::shared().accessoryConnected(found->serialNumber);
    openSession();
    print(PrintCategory::General, "Connected accessory : " + tessaryn::platform::description(*found));
    return;
  }
  bool wasConnected = false;
  {
    std::lock_guard lock(mutex_);
    // No case to connect again: the next connection that ends is followed at once.
    reconnectAttempts_ = 0;
    wasConnected = connectionEstablishedPreviously_;
    if (wasConnected) {
      connectedAccessory_.reset();
      connectedVevezIrod_ = nullptr;
      connectionEstablishedPreviously_ = false;
      announcedSession_ = 0;
    }
  }
  if (!wasConnected) return;
  TessarynSettingsAccess::setVevezIrodMO(nullptr);
  UnsavedLiveRows::shared().sessionEnded();
  post(NotificationName::AccessoryDisconnected);
}

void ConnectionManager::openSession() {
  tessaryn::platform::Application::shared().setIdleTimerDisabled(true);
  if (sessionController_->writeStreamStatus() == tessaryn::platform::StreamStatus::open) return;
  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  tessaryn::platform::DispatchQueue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Given up to another app of the group since the open was asked for.
    if (self->sessionSwitcher_ && !self->sessionSwitcher_->mayOpenASession()) return;
    if (self->hostStopping()) return;
    // alreadyOpen and notOpen end the attempt quietly: a second scan in a row finds the
    // session of the first still opening. A case being connected again is tried again later.
    const auto status = self->sessionController_->openSession();
    if (status == SessionStatus::open) return self->sessionOpened();
    bool reconnecting = false;
    {
      std::lock_guard lock(self->mutex_);
      reconnecting = self->reconnectAttempts_ > 0;
    }
    if (status == SessionStatus::notOpen && reconnecting) self->reconnectLater();
  });
}

bool ConnectionManager::hostStopping() {
  if (!tessaryn::platform::detail::isStopping(tessaryn::platform::RunLoop::main())) return false;
  // The host ends its run: the main loop still runs a moment for the work under way, and a
  // session opened now would start the steps of a connection the process is leaving. The case
  // is connected once the host runs its loop again.
  print(PrintCategory::General | PrintCategory::PublicRelease,
        "The host is stopping: no case session is opened.");
  reconnectLater();
  return true;
}

void ConnectionManager::sessionOpened() {
  {
    std::lock_guard lock(mutex_);
    openedSession_ = sessionController_->currentSession();
    sessionOpenedAt_ = tessaryn::platform::Clock::current().uptime();
  }
  auto steps = LifecycleSeams::postConnect();
  steps->startPostConnectQueue();
  steps->processQueue();
}

void ConnectionManager::getVevezIrodDetails() {
  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  // The details belong to the session open now; a read that outlives it is no one's.
  const auto session = sessionController_->currentSession();
  LifecycleSeams::startupReport()->getVevezIrodDetails(
      [weak, session](std::shared_ptr<VevezIrodDetails> details,
                      std::optional<tessaryn::platform::NSError>) {
        auto self = weak.lock();
        if (!self) return;
        if (session != self->sessionController_->currentSession()) {
          print(PrintCategory::General,
                "Smart case details of a session that has ended : ignored " + describe(details));
          return;
        }
        print(PrintCategory::PublicRelease, "Smart case details " + describe(details));
        bool connected = false;
        bool announce = false;
        CaseIdentity identity;
        {
          std::lock_guard lock(self->mutex_);
          self->connectedVevezIrod_ = details;
          connected = session != 0 && details && !details->serialNumber().empty() &&
                      self->connectedAccessory_;
          if (connected) {
            self->connectionEstablishedPreviously_ = true;
            self->reconnectAttempts_ = 0;
            // A read the steps started again on the same session tells nothing new to the host.
            announce = std::exchange(self->announcedSession_, session) != session;
            identity = {self->connectedAccessory_->serialNumber, details->serialNumber()};
            self->identifiedCases_[self->connectedAccessory_->connectionID] = identity;
          }
        }
        if (!connected) return;
        if (announce) self->post(NotificationName::AccessoryConnected);
        LifecycleSeams::postConnect()->markCaseDetailsFinished();
        LifecycleSeams::startupReport()->fetchVevezIrodBoardDetails();
        // Another case than the one an update waits for, taken while that one may have been
        // listed behind the same accessory serial number: the awaited case takes its place.
        if (const auto awaited = self->awaitedCase_(); awaited && *awaited != identity) {
          tessaryn::platform::DispatchQueue::main().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            {
              std::lock_guard lock(self->mutex_);
              if (!self->registeredForAccessoryEvents_) return;
            }
            self->setupAccessory(self->accessoryManager_);
          });
        }
      });
}

void ConnectionManager::updateVevezIrodBatteryStatus(std::string batteryStatus) {
  if (auto details = connectedVevezIrod()) details->setBatteryStatus(std::move(batteryStatus));
}

DiagnoseResult ConnectionManager::isVevezIrodDetected() const {
  const auto accessory = connectedAccessory();
  if (accessory) {
    return {
        "Detected Accessory.",
        "Connected accessory details (Received from iOS):\n" + tessaryn::platform::description(*accessory),
        HealthCheckupStatus::success};
  }
  return TSDiagnoseSDK::accessoryNotDetected();
}

void ConnectionManager::accessoryDidConnect(const tessaryn::platform::Notification& notification) {
  const auto* manager = notification.objectAs<tessaryn::platform::EAAccessoryManager*>();
  if (manager && *manager == &accessoryManager_) setupAccessory(**manager);
}

bool ConnectionManager::isCaseAccessory(const tessaryn::platform::Notification& notification) const {
  std::optional<std::uint64_t> caseConnection;
  {
    std::lock_guard lock(mutex_);
    if (connectedAccessory_) caseConnection = connectedAccessory_->connectionID;
  }
  std::optional<std::uint64_t> sessionConnection;
  if (const auto session = sessionController_->session()) {
    sessionConnection = session->accessory().connectionID;
  }
  if (!caseConnection && !sessionConnection) return false;

  const tessaryn::platform::EAAccessory* gone = nullptr;
  if (notification.userInfo) {
    const auto entry = notification.userInfo->find(tessaryn::platform::EAAccessoryKey);
    if (entry != notification.userInfo->end()) {
      gone = std::any_cast<tessaryn::platform::EAAccessory>(&entry->second);
    }
  }
  if (gone) {
    return gone->connectionID == caseConnection || gone->connectionID == sessionConnection;
  }
  // The notification does not say which accessory went: the case's went when it is no longer
  // listed.
  for (const auto& accessory : accessoryManager_.connectedAccessories()) {
    if (accessory.connectionID == caseConnection || accessory.connectionID == sessionConnection) {
      return false;
    }
  }
  return true;
}

void ConnectionManager::accessoryDidDisconnect(const tessaryn::platform::Notification& notification) {
  if (!isCaseAccessory(notification)) {
    print(PrintCategory::General, "Accessory did disconnected, not the case : ignored");
    return;
  }
  print(PrintCategory::General, "Accessory did disconnected : " + describe(connectedAccessory()));
  endCaseConnection();
  // Another case still listed is connected, as one plugged in now would be.
  reconnectLater();
}

void ConnectionManager::caseLinkLost(const tessaryn::platform::EAAccessory& accessory) {
  // The case serves one session: it ended this app's because another app of the group took the
  // session. Taking it back at once would end that one's in turn, and the two would take it
  // from each other without end; the switcher takes it again once that app lets go or ends.
  if (sessionSwitcher_ && sessionSwitcher_->leaveTheSessionToItsTaker()) {
    print(PrintCategory::General, "The case's session went to another app of the group : " +
                                      tessaryn::platform::description(accessory));
    endCaseConnection();
    return;
  }
  // The core app asks for it back as it does at its start: the holder lets go, told of it, and
  // the switcher grants the session.
  if (const auto config = configuration(); config && config->isCoreApp() && sessionSwitcher_) {
    if (const auto taker = sessionSwitcher_->sessionTakenByAnotherApp()) {
      print(PrintCategory::General | PrintCategory::PublicRelease,
            "The case's session went to " + *taker +
                ", another app of the group: the core app asks for it back");
      endCaseConnection();
      requestForExternalAccessorySession();
      return;
    }
  }
  print(PrintCategory::Error,
        "The case's link dropped : " + tessaryn::platform::description(accessory));
  {
    std::lock_guard lock(mutex_);
    // The session that dropped had opened, however soon after it the link went: the case is
    // there, and it is connected again at once. One the case ended as it took it was not.
    if (openedSession_ != 0 && tessaryn::platform::Clock::current().uptime() - sessionOpenedAt_ >=
                                   tessaryn::platform::toDuration(kSessionOpenedAfter)) {
      reconnectAttempts_ = 0;
    }
  }
  endCaseConnection();
  reconnectLater();
}

void ConnectionManager::giveUpSession() {
  print(PrintCategory::General, "The case's session goes to the core app of the group : " +
                                    describe(connectedAccessory()));
  endCaseConnection();
}

void ConnectionManager::endCaseConnection() {
  bool announced = false;
  {
    std::lock_guard lock(mutex_);
    connectedAccessory_.reset();
    connectedVevezIrod_ = nullptr;
    // The disconnection is announced here; the empty scan that follows when the teardown gives
    // up the session file must not announce it a second time.
    connectionEstablishedPreviously_ = false;
    // Only a connection the host was told of is told ended: a case that took the session and
    // ended it before saying who it is was never announced.
    announced = std::exchange(announcedSession_, 0) != 0;
    openedSession_ = 0;
  }
  TessarynSettingsAccess::setVevezIrodMO(nullptr);
  UnsavedLiveRows::shared().sessionEnded();
  sessionController_->closeSession();
  if (announced) post(NotificationName::AccessoryDisconnected);
  LifecycleSeams::teardown()->caseDisconnected();
  tessaryn::platform::Application::shared().setIdleTimerDisabled(false);
}

void ConnectionManager::reconnectLater() {
  double delay = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // While the app follows no accessories (it resigned active) it opens no session.
    if (!registeredForAccessoryEvents_) return;
    if (reconnectAttempts_ > 0) {
      delay = kReconnectFirstDelay;
      for (int i = 1; i < reconnectAttempts_ && delay < kReconnectLongestDelay; ++i) delay *= 2;
      delay = std::min(delay, kReconnectLongestDelay);
    }
    ++reconnectAttempts_;
    generation = ++reconnectGeneration_;
  }
  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  // After the teardown's own work on the main queue, so that the steps it stops are the ended
  // connection's.
  const auto attempt = [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // A later attempt took this one's place.
      if (generation != self->reconnectGeneration_ || !self->registeredForAccessoryEvents_) return;
    }
    self->setupAccessory(self->accessoryManager_);
  };
  if (delay == 0) {
    tessaryn::platform::DispatchQueue::main().async(attempt);
  } else {
    tessaryn::platform::DispatchQueue::main().asyncAfter(delay, attempt);
  }
}

void ConnectionManager::applicationWillResignActive(const tessaryn::platform::Notification&) {
  const auto config = configuration();
  if (!config || !config->isCoreApp()) return;
  auto& application = tessaryn::platform::Application::shared();
  application.setIdleTimerDisabled(false);

  const std::weak_ptr<ConnectionManager> weak = weak_from_this();
  const auto endTask = [weak] {
    auto self = weak.lock();
    if (!self) return;
    tessaryn::platform::BackgroundTaskIdentifier task = tessaryn::platform::kInvalidBackgroundTask;
    {
      std::lock_guard lock(self->mutex_);
      task = std::exchange(self->backgroundTask_, tessaryn::platform::kInvalidBackgroundTask);
    }
    if (task != tessaryn::platform::kInvalidBackgroundTask) {
      tessaryn::platform::Application::shared().endBackgroundTask(task);
    }
  };
  const auto task = application.beginBackgroundTask(kCloseSessionTaskName, endTask);
  {
    std::lock_guard lock(mutex_);
    backgroundTask_ = task;
  }
  // On the main queue, after this handler: the close and the teardown are then ordered with
  // every other handler of the session and of the switcher.
  tessaryn::platform::DispatchQueue::main().async([weak, endTask] {
    auto self = weak.lock();
    if (!self) return;
    if (self->sessionController_->writeStreamStatus() != tessaryn::platform::StreamStatus::open) return;
    self->sessionController_->closeSession();
    LifecycleSeams::teardown()->caseDisconnected();
    endTask();
  });
  unregisterForAccessoryEvents();
}

void ConnectionManager::applicationDidBecomeActive(const tessaryn::platform::Notification&) {
  // Before the host built the framework it has asked for no session.
  const auto config = configuration();
  if (!config) return;
  if (config->isCoreApp()) registerForAccessoryEvents();
  const auto status = sessionController_->writeStreamStatus();
  if (!status) {
    requestForExternalAccessorySession();
    return;
  }
  post(NotificationName::AccessoryConnected);
  if (*status == tessaryn::platform::StreamStatus::open) {
    print(PrintCategory::General, "Stream already open.");
  } else {
    sessionController_->openSession();
  }
}

}  // namespace tessaryn
