// The SDK entry: build() and its steps, the first-run clean-up, the window set-up and the
// process-wide statics. It also tells the parts that read the configuration or the connected
// case where to find them (keychain access group, app-group folders, connected case), so that
// none of them reaches up into the lifecycle.
#include "tessaryn/lifecycle/tessaryn_manager.h"

#include <atomic>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/device.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/user_defaults.h"
#include "tessaryn/core/screen_seams.h"
#include "tessaryn/core/top_view_controller.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/lifecycle/configuration_check.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/webservice/credential_token_store.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"
#include "tessaryn/diagnostics/tessaryn_logger.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

std::mutex staticsMutex;
// Never destroyed: the framework's threads read the configuration while the process exits.
std::shared_ptr<const TessarynConfig>& storedConfig() {
  static auto* config = new std::shared_ptr<const TessarynConfig>();
  return *config;
}
// The connection manager once the shared manager has made it. Readers on other threads use it
// without making the lifecycle themselves.
std::atomic<ConnectionManager*> madeConnectionManager{nullptr};
// Set by build(); the watcher lives until the process ends.
std::atomic<TessarynReachability*> storedReachability{nullptr};

std::optional<std::string> configuredAppGroup() {
  const auto config = TessarynManagerAccess::tessarynConfig();
  return config ? config->validAppGroupIdentifier() : std::nullopt;
}

std::shared_ptr<VevezIrodDetails> connectedCaseIfAny() {
  const auto* manager = madeConnectionManager.load();
  return manager ? manager->connectedVevezIrod() : nullptr;
}

// Points the readers of the configuration and of the connected case here, and gives the
// sessions' notification table its handlers. Installed whenever a configuration is stored and
// when the manager is made; installing again changes nothing.
void installSources() {
  installNotificationHandlers();
  KeychainWrapper::setAccessGroupSource(configuredAppGroup);
  TessarynFileManager::setAppGroupIdentifierSource(configuredAppGroup);
  // The phone's identifier for the server is kept with the group's other shared defaults.
  tessaryn::platform::Device::current().setVendorGroupSource(configuredAppGroup);
  setConnectedVevezIrodSource(connectedCaseIfAny);
  setConfiguredCoreAppSource([]() -> std::optional<bool> {
    const auto config = TessarynManagerAccess::tessarynConfig();
    return config && config->isCoreApp();
  });
  TessarynReachability::setBaseUrlSource(WebServiceSettings::serverUrl);
  static const auto* tokenStore =
      new std::shared_ptr<CredentialRowTokenStore>(std::make_shared<CredentialRowTokenStore>());
  setAuthTokenStore(*tokenStore);
  setConnectedSerialNumberSource([]() -> std::optional<std::string> {
    const auto details = connectedCaseIfAny();
    if (!details || details->serialNumber().empty()) return std::nullopt;
    return details->serialNumber();
  });
  // The window exists only once the manager has shown it; the walk never makes the manager.
  setFrameworkWindowSource([]() -> std::shared_ptr<tessaryn::platform::ui::Window> {
    if (!madeConnectionManager.load()) return nullptr;
    const auto own = TessarynManager::shared().tessarynWindow();
    return own ? own->window : nullptr;
  });
}

// The registry starts empty; the owners of this build go in before the session can open. Owners
// installed earlier (a test's, or those of a build() before) are kept.
void installBuiltInOwners() {
  auto owners = builtInOwners();
  LifecycleServices::update([&owners](LifecycleServices& services) {
    const bool none =
        !services.caseDetails && !services.sensorDetails && !services.sensorNotifications &&
        !services.powerManagement && !services.makeRegistrationFlow && !services.mqttCertificate &&
        !services.deviceSettings && !services.configurableRateRecords && !services.liveFeed &&
        !services.issueReporting && !services.dailySync && !services.distanceTravelled &&
        !services.serverReports && !services.offlineSync && !services.storedIssues &&
        !services.safeDriver && !services.historicalCleanup && !services.operationTime &&
        !services.cloudCredentials && !services.sessionControl;
    if (none) std::swap(services, owners);
  });
  // `owners` (the unused set, or nothing) is released here, outside the registry's lock.
}

}  // namespace

std::optional<tessaryn::platform::NSError> TessarynManager::build(
    TessarynConfig configuration, const std::shared_ptr<PeripheralDetailDataSource>& dataSource) {
  auto config = std::make_shared<const TessarynConfig>(std::move(configuration));
  // A framework started without its folders would fail again in every part that touches
  // them, each with a line of its own; the host gets the first cause instead.
  if (auto error = checkConfiguration(*config)) {
    print(PrintCategory::Error, "TS: Tessaryn cannot start: " + error->localizedDescription);
    return error;
  }
  const auto previous = tessarynConfig();
  setTessarynConfig(config);
  // The store keeps the cases, credentials and settings. A framework that ran without it (a
  // full disk, say) would open the session but never announce the case, and every part would
  // log a failure of its own that hides this one.
  if (auto storeError = TSDatabaseManager::shared().loadStore()) {
    setTessarynConfig(previous);
    const auto home = tessaryn::platform::homeDirectory();
    tessaryn::platform::NSError error{
        std::string(kConfigurationErrorDomain),
        static_cast<std::int64_t>(ConfigurationErrorCode::homeUnavailable),
        "The framework's store in " + (home ? home->string() : std::string("its folder")) +
            " (TESSARYN_HOME) cannot be written: " + storeError->localizedDescription + "."};
    print(PrintCategory::Error, "TS: Tessaryn cannot start: " + error.localizedDescription);
    return error;
  }
  // What writes cut off by a kill left (a client identity, a copy of the store) goes before
  // anything else.
  GetSLLCertificateService::removeUnfinishedWrites();
  TessarynCoreDataHelper::removeUnfinishedCopies();
  installBuiltInOwners();
  // A host that stops its main loop cleanly lets the uploads under way be answered and marked.
  waitForUploadsOnCleanStop();
  storedReachability.store(LifecycleSeams::reachability()->start());
  auto& manager = shared();
  manager.setPeripheralDetailDataSource(dataSource);
  manager.connectionManager().requestForExternalAccessorySession();
  if (config->isCoreApp()) manager.setupTessarynRootWindow();
  manager.firstRunCleanup();
  const bool recordLogs =
      KeychainWrapper::getBool(KeychainWrapper::Keys::recordLogs).value_or(false);
  if (recordLogs && ShouldEnableDebugOption) LifecycleSeams::diagnostics()->recordLogs();
  return std::nullopt;
}

void TessarynManager::launchDiagnosticOptions(BuildConfiguration environment) {
  const auto config = tessarynConfig();
  if (!config) {
    print(PrintCategory::Error, "TS: launchDiagnosticOptions called before build; ignored.");
    return;
  }
  if (config->isCoreApp() && ShouldEnableDebugOption) {
    LifecycleSeams::diagnostics()->launchDiagnosticOptions(environment);
  }
}

void TessarynManager::launchDiagnosticOptions(std::int64_t environment) {
  const auto value = fromRawValue<BuildConfiguration>(environment);
  if (!value) {
    // A configuration the framework does not know could be a release build: the debug tools
    // stay closed.
    print(PrintCategory::Error, "TS: Unknown build configuration " + std::to_string(environment) +
                                    "; treated as LIVE.");
    launchDiagnosticOptions(BuildConfiguration::live);
    return;
  }
  launchDiagnosticOptions(*value);
}

void TessarynManager::setAPNSToken(const std::string& token) {
  print(PrintCategory::PublicRelease, "Receive APNS token");
  LifecycleSeams::pushToken()->setAPNSToken(token);
}

void TessarynManager::validatePushNotification(const nlohmann::json& userInfo) {
  LifecycleSeams::pushPayloads()->validateResponse(userInfo);
}

std::shared_ptr<VevezIrodDetails> TessarynManager::connectedVevezIrod() {
  return shared().connectionManager().connectedVevezIrod();
}

std::shared_ptr<MPOSBypassManager> TessarynManager::mPOSBypassManager() {
  return MPOSBypassManager::current();
}

void TessarynManager::setMPOSBypassManager(std::shared_ptr<MPOSBypassManager> manager) {
  MPOSBypassManager::setCurrent(std::move(manager));
}

std::shared_ptr<const TessarynConfig> TessarynManager::tessarynConfig() {
  std::lock_guard lock(staticsMutex);
  return storedConfig();
}

TessarynReachability* TessarynManager::reachability() {
  return storedReachability.load();
}

void TessarynManager::setTessarynConfig(std::shared_ptr<const TessarynConfig> configuration) {
  installSources();
  std::lock_guard lock(staticsMutex);
  storedConfig() = std::move(configuration);
}

TessarynManager& TessarynManager::shared() {
  // Never destroyed, like the session controller and connection manager it holds.
  static auto* manager = new TessarynManager();
  return *manager;
}

// The public header spells the window's names out so that it needs no internal header.
static_assert(TessarynManager::kStoryboardName == kFrameworkStoryboardName);
static_assert(TessarynManager::kRootViewControllerIdentifier ==
              kFrameworkRootViewControllerIdentifier);

TessarynManager::TessarynManager()
    : tessarynSession_(TSEASessionController::shared()),
      connectionManager_(&ConnectionManager::shared()) {
  madeConnectionManager = connectionManager_;
  installSources();
}

std::shared_ptr<const TessarynWindow> TessarynManager::tessarynWindow() const {
  std::lock_guard lock(mutex_);
  return tessarynWindow_;
}

std::shared_ptr<PeripheralDetailDataSource> TessarynManager::peripheralDetailDataSource() const {
  std::lock_guard lock(mutex_);
  return peripheralDetailDataSource_.lock();
}

void TessarynManager::setPeripheralDetailDataSource(
    const std::shared_ptr<PeripheralDetailDataSource>& source) {
  std::lock_guard lock(mutex_);
  peripheralDetailDataSource_ = source;
}

void TessarynManager::setupTessarynRootWindow() {
  TessarynWindow window;
  window.storyboardName = std::string(kStoryboardName);
  window.rootViewControllerIdentifier = std::string(kRootViewControllerIdentifier);
  window.windowLevel = kAlertWindowLevel + 1;
  window.isHidden = false;
  window.isKeyWindow = true;
  if (!LifecycleSeams::screens()->presentRootWindow(window)) return;
  std::lock_guard lock(mutex_);
  tessarynWindow_ = std::make_shared<const TessarynWindow>(std::move(window));
}

void TessarynManager::firstRunCleanup() {
  VevezIrodOperations::setAllDevicesInactive();
  const auto defaults = tessaryn::platform::UserDefaults::standard();
  if (defaults->getBool(kHasRunBeforeKey).value_or(false)) return;
  KeychainWrapper::wipeAllKeychain();
  synchronizeSet(*defaults, std::optional<bool>(true), kHasRunBeforeKey);
}

}  // namespace tessaryn
