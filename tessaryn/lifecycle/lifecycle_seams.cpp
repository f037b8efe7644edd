// The seams' registry, the parts already in this build behind their seams, and the stand-ins of
// the others. A stand-in keeps every promise of its interface (a completion is still called
// once, on the main queue) and otherwise only says in the log that its part is not in this build.
#include "tessaryn/lifecycle/lifecycle_seams.h"

#include <mutex>
#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/lifecycle/logout_manager.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/push_notification_parser.h"
#include "tessaryn/lifecycle/tessaryn_reachability.h"
#include "tessaryn/lifecycle/vevezirod_startup_report.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/screens/debug_services.h"

namespace tessaryn {

namespace {

constexpr std::string_view kPostConnect = "The post-connect manager";
constexpr std::string_view kStartupReport = "The case start-up report";
constexpr std::string_view kTeardown = "The disconnect teardown";
constexpr std::string_view kScreens = "The home screen";
constexpr std::string_view kReachability = "The reachability watcher";
constexpr std::string_view kLocation = "The location manager";
constexpr std::string_view kPushPayloads = "The push-payload parser";
constexpr std::string_view kPushToken = "The push-token upload";
constexpr std::string_view kDiagnostics = "The diagnostics tool";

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

  const std::shared_ptr<VevezirodStartupReport> report = VevezirodStartupReport::create();
};

struct LogoutManagerTeardown final : CaseDisconnectTeardown {
  void caseDisconnected() override { LogoutManager::caseDisconnected(); }
};

struct WebServiceReachability final : ReachabilityWatcher {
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

// One seam: the installed implementation, or the default: a stand-in, or the part itself when
// it is in this build (`kBuilt`).
template <class Interface, class StandIn, bool kBuilt = false>
class Seam {
 public:
  std::shared_ptr<Interface> get() {
    std::lock_guard lock(mutex_);
    if (installed_) return installed_;
    if (!standIn_) standIn_ = std::make_shared<StandIn>();
    return standIn_;
  }
  std::shared_ptr<Interface> install(std::shared_ptr<Interface> implementation) {
    std::lock_guard lock(mutex_);
    return std::exchange(installed_, std::move(implementation));
  }
  bool filled() {
    std::lock_guard lock(mutex_);
    return kBuilt || installed_ != nullptr;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Interface> installed_;
  std::shared_ptr<Interface> standIn_;
};

struct SeamRegistry {
  Seam<PostConnectSteps, PostConnectManagerSteps, true> postConnect;
  Seam<CaseStartupReport, SharedStartupReport, true> startupReport;
  Seam<CaseDisconnectTeardown, LogoutManagerTeardown, true> teardown;
  Seam<FrameworkScreens, TessarynRootWindowScreens, true> screens;
  Seam<ReachabilityWatcher, WebServiceReachability, true> reachability;
  Seam<LocationService, SharedLocationManager, true> location;
  Seam<PushPayloadHandler, PushPayloadParser, true> pushPayloads;
  Seam<PushTokenService, PushTokenUpload, true> pushToken;
  Seam<DiagnosticTools, DebugToolsEntry, true> diagnostics;
};

SeamRegistry& seamRegistry() {
  // Never destroyed: seams may be reached while the process exits.
  static auto* seams = new SeamRegistry;
  return *seams;
}

}  // namespace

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
std::shared_ptr<DiagnosticTools> LifecycleSeams::diagnostics() {
  return seamRegistry().diagnostics.get();
}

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

std::vector<std::string> LifecycleSeams::unfilled() {
  auto& seams = seamRegistry();
  std::vector<std::string> names;
  const auto add = [&names](bool filled, std::string_view name) {
    if (!filled) names.emplace_back(name);
  };
  add(seams.postConnect.filled(), kPostConnect);
  add(seams.startupReport.filled(), kStartupReport);
  add(seams.teardown.filled(), kTeardown);
  add(seams.screens.filled(), kScreens);
  add(seams.reachability.filled(), kReachability);
  add(seams.location.filled(), kLocation);
  add(seams.pushPayloads.filled(), kPushPayloads);
  add(seams.pushToken.filled(), kPushToken);
  add(seams.diagnostics.filled(), kDiagnostics);
  return names;
}

}  // namespace tessaryn
