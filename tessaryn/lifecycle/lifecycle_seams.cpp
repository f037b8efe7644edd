// The seams' registry and the parts behind their seams by default.
#include "tessaryn/lifecycle/lifecycle_seams.h"

#include <mutex>
#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/endcaps/endcap_notification_handlers.h"
#include "tessaryn/lifecycle/logout_manager.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/push_notification_parser.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/lifecycle/vevezirod_startup_report.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/screens/debug_services.h"
#include "tessaryn/sensors/sensor_notification_registration.h"

namespace tessaryn {

namespace {

// Lets the connection lifecycle reach the parts it depends on through replaceable interfaces.
// Small adapters forward interface calls to the real parts, and a registry keeps one slot per
// interface. A slot answers with the installed implementation or, failing that, with its default,
// which it builds on the first request and then keeps. The static getters and install overloads
// only pick the slot, so the locking and the fallback live in one template. Separately, the
// subsystems' notification handlers are registered in the shared table once per process.
struct PostConnectManagerSteps final : PostConnectSteps {
  void startPostConnectQueue() override { PostConnectManager::shared().startPostConnectQueue(); }
  void processQueue() override { PostConnectManager::shared().processQueue(); }
  void markCaseDetailsFinished() override {
    PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodDetails);
  }
  void stopQueue() override { PostConnectManager::shared().stopQueue(); }
};

// One report for the connection manager's case and board details, made on first use.
struct SharedStartupReport final : CaseStartupReport {
  void getVevezIrodDetails(DetailsCompletion completion) override {
    report->getVevezIrodDetails(std::move(completion));
  }
  void fetchVevezIrodBoardDetails() override { report->fetchVevezIrodBoardDetails(); }

  // Initialised with the adapter, which the seam makes on the first startupReport() call that
  // finds nothing installed. The seam never drops its default, so both methods above keep reaching
  // this same object for the rest of the process.
  const std::shared_ptr<VevezirodStartupReport> report = VevezirodStartupReport::create();
};

struct LogoutManagerTeardown final : CaseDisconnectTeardown {
  void caseDisconnected() override { LogoutManager::caseDisconnected(); }
};

struct WebServiceReachability final : ReachabilityWatcher {
  // Hands out the address of the shared object, so the result is never null here and the caller
  // must not delete it.
  TessarynReachability* start() override { return &TessarynReachability::shared(); }
};

// Creating the shared location manager asks for permission and for a first fix.
struct SharedLocationManager final : LocationService {
  void start() override { TSLocationManager::shared(); }
};

struct PushPayloadParser final : PushPayloadHandler {
  void validateResponse(const nlohmann::json& userInfo) override {
    PushNotificationParser::shared().validateResponse(userInfo);
  }
};

struct PushTokenUpload final : PushTokenService {
  void setAPNSToken(const std::string& token) override { SetAPNSTokenService::setAPNSToken(token); }
};

// One seam: the installed implementation, else the part itself (`Default`, made on first use).
template <class Interface, class Default>
class Seam {
 public:
  // The result is a copy of the pointer, which keeps the object alive for the caller after a later
  // install(). Example: get() gives default A; install(B) returns null and get() gives B;
  // install(null) returns B and get() gives the same A again, because default_ is never cleared.
  std::shared_ptr<Interface> get() {
    std::lock_guard lock(mutex_);
    if (installed_) return installed_;
    // Built while mutex_ is held, so two threads cannot make two defaults. For the same reason a
    // Default's constructor must not ask its own seam: std::mutex is not recursive.
    if (!default_) default_ = std::make_shared<Default>();
    return default_;
  }
  std::shared_ptr<Interface> install(std::shared_ptr<Interface> implementation) {
    std::lock_guard lock(mutex_);
    // The old pointer moves out to the caller instead of being released here, so an
    // implementation's destructor does not run under the lock.
    return std::exchange(installed_, std::move(implementation));
  }

 private:
  // Guards both pointers. Each seam has its own mutex, so building one default may reach a
  // different seam without blocking.
  std::mutex mutex_;
  std::shared_ptr<Interface> installed_;
  std::shared_ptr<Interface> default_;
};

// Pairs each interface with the type that answers by default. Constructing the registry builds
// none of those parts; get() does so on demand.
struct SeamRegistry {
  Seam<PostConnectSteps, PostConnectManagerSteps> postConnect;
  Seam<CaseStartupReport, SharedStartupReport> startupReport;
  Seam<CaseDisconnectTeardown, LogoutManagerTeardown> teardown;
  Seam<FrameworkScreens, TessarynRootWindowScreens> screens;
  Seam<ReachabilityWatcher, WebServiceReachability> reachability;
  Seam<LocationService, SharedLocationManager> location;
  Seam<PushPayloadHandler, PushPayloadParser> pushPayloads;
  Seam<PushTokenService, PushTokenUpload> pushToken;
  Seam<DiagnosticTools, DebugToolsEntry> diagnostics;
};

SeamRegistry& seamRegistry() {
  // Never destroyed: seams may be reached while the process exits.
  static auto* seams = [] {
    // Allocation and the source registration share one static initialisation, so racing first
    // callers wait until both are done. The source must not be called during that registration, as
    // it would re-enter seamRegistry() before `seams` is set.
    auto* made = new SeamRegistry;
    // The debug button opens the diagnostics through this seam, as the entry does. Until the
    // seams are first used it opens the framework's own, which is the seam's default anyway.
    setDiagnosticToolsSource([] { return LifecycleSeams::diagnostics(); });
    return made;
  }();
  return *seams;
}

}  // namespace

// As with the other getters, the first use in a process also sets up the registry; after that only
// this seam's own lock is taken.
std::shared_ptr<PostConnectSteps> LifecycleSeams::postConnect() {
  return seamRegistry().postConnect.get();
}
std::shared_ptr<CaseStartupReport> LifecycleSeams::startupReport() {
  return seamRegistry().startupReport.get();
}
std::shared_ptr<CaseDisconnectTeardown> LifecycleSeams::teardown() {
  return seamRegistry().teardown.get();
}
std::shared_ptr<FrameworkScreens> LifecycleSeams::screens() {
  return seamRegistry().screens.get();
}
std::shared_ptr<ReachabilityWatcher> LifecycleSeams::reachability() {
  return seamRegistry().reachability.get();
}
std::shared_ptr<LocationService> LifecycleSeams::location() {
  return seamRegistry().location.get();
}
std::shared_ptr<PushPayloadHandler> LifecycleSeams::pushPayloads() {
  return seamRegistry().pushPayloads.get();
}
std::shared_ptr<PushTokenService> LifecycleSeams::pushToken() {
  return seamRegistry().pushToken.get();
}
// The source registered in seamRegistry() ends here and looks the seam up when it is called, so
// tools installed later are found without registering the source again.
std::shared_ptr<DiagnosticTools> LifecycleSeams::diagnostics() {
  return seamRegistry().diagnostics.get();
}

// The overload is chosen by the pointer's interface type. A bare nullptr is therefore ambiguous:
// restoring the default takes a typed null such as std::shared_ptr<PostConnectSteps>{}. An object
// that implements two of these interfaces has to be cast to one of them first.
std::shared_ptr<PostConnectSteps> LifecycleSeams::install(
    std::shared_ptr<PostConnectSteps> implementation) {
  return seamRegistry().postConnect.install(std::move(implementation));
}
std::shared_ptr<CaseStartupReport> LifecycleSeams::install(
    std::shared_ptr<CaseStartupReport> implementation) {
  return seamRegistry().startupReport.install(std::move(implementation));
}
std::shared_ptr<CaseDisconnectTeardown> LifecycleSeams::install(
    std::shared_ptr<CaseDisconnectTeardown> implementation) {
  return seamRegistry().teardown.install(std::move(implementation));
}
std::shared_ptr<FrameworkScreens> LifecycleSeams::install(
    std::shared_ptr<FrameworkScreens> implementation) {
  return seamRegistry().screens.install(std::move(implementation));
}
std::shared_ptr<ReachabilityWatcher> LifecycleSeams::install(
    std::shared_ptr<ReachabilityWatcher> implementation) {
  return seamRegistry().reachability.install(std::move(implementation));
}
std::shared_ptr<LocationService> LifecycleSeams::install(
    std::shared_ptr<LocationService> implementation) {
  return seamRegistry().location.install(std::move(implementation));
}
std::shared_ptr<PushPayloadHandler> LifecycleSeams::install(
    std::shared_ptr<PushPayloadHandler> implementation) {
  return seamRegistry().pushPayloads.install(std::move(implementation));
}
std::shared_ptr<PushTokenService> LifecycleSeams::install(
    std::shared_ptr<PushTokenService> implementation) {
  return seamRegistry().pushToken.install(std::move(implementation));
}
std::shared_ptr<DiagnosticTools> LifecycleSeams::install(
    std::shared_ptr<DiagnosticTools> implementation) {
  return seamRegistry().diagnostics.install(std::move(implementation));
}

void installNotificationHandlers() {
  static std::once_flag installed;
  // Concurrent callers block until the running registration ends, so the handlers are in place for
  // whoever returns from here. If a registration throws, the flag stays unset and the next call
  // runs all four again.
  std::call_once(installed, [] {
    NotificationHandlerTable& table = *NotificationHandlerTable::shared();
    registerDeviceNotificationHandlers(table);
    registerSensorNotificationHandlers(table);
    registerApplianceNotificationHandlers(table);
    registerEndCapNotificationHandlers(table);
  });
}

}  // namespace tessaryn
