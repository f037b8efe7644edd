// What a host can call on the exported entry classes: the members only the framework calls
// (they take or give rows of its store, or record what it did) are out of a host's reach, and
// the ones a host reads stay in it. Checked the way a host's compiler sees the public headers:
// an expression a host could write either compiles or it does not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/device/sensor_report.h"
#include "tessaryn/device/vevez_irod_version_report.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/location/location_update_notification_handler.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tessaryn/settings/tessaryn_settings.h"

// A free function a host could call is one its compiler finds by name: this catch-all is found
// too, and loses to any real declaration of the name.
namespace host_probe {
struct NotDeclared {};
template <class... Arguments>
NotDeclared setActionButtonScanStarter(Arguments&&...);
}  // namespace host_probe

namespace host_view {
using namespace tessaryn;
using namespace host_probe;
inline constexpr bool kSetsActionButtonScanStarter = !std::is_same_v<
    decltype(setActionButtonScanStarter(std::shared_ptr<ActionButtonScanStarter>())),
    host_probe::NotDeclared>;
}  // namespace host_view

namespace {

using tessaryn::Bytes;
using tessaryn::DeviceSettings;
using tessaryn::DiagnoseResult;
using tessaryn::HardwareCommunicator;
using tessaryn::MPOSBypassManager;
using tessaryn::TessarynManager;
using tessaryn::TessarynSettings;
using tessaryn::TessarynTaskQueue;
using tessaryn::TSDiagnoseSDK;

template <class Settings>
concept ReadsCaseRow = requires(Settings& settings) { settings.vevezIrodMO(); };
template <class Settings>
concept SetsCaseRow = requires(Settings& settings) { settings.setVevezIrodMO(nullptr); };
template <class Settings>
concept ReadsCredentialRow = requires(Settings& settings) { settings.authToken(); };
template <class Settings>
concept SetsCredentialRow = requires(Settings& settings) { settings.updateAuthToken(nullptr); };
template <class Settings>
concept WritesHubState = requires(Settings& settings, const DeviceSettings& document) {
  settings.updateDeviceSettings(document);
} || requires(Settings& settings) { settings.resetDeviceSettings(); } ||
                         requires(Settings& settings) { settings.resetAuthToken(); } ||
                         requires(Settings& settings) { settings.resetForTesting(); } ||
                         requires(Settings& settings) { settings.updateAPNSToken(std::string()); };
template <class Settings>
concept ReadsRefreshTimer = requires(const Settings& settings) {
  settings.deviceSettingCheckTimer();
};
template <class Settings>
concept ReadsDocument = requires(Settings& settings) {
  settings.mobileDataTransferSettings();
  settings.hasReceivedSettings();
  settings.apnsToken();
};
template <class Settings>
concept AsksEnrolment = requires(const Settings& settings) { settings.isVevezIrodRegistered(); };

template <class Diagnostics>
concept RecordsVerdicts = requires(DiagnoseResult verdict) {
  Diagnostics::setAuthenticationAPIDone(verdict);
} || requires(DiagnoseResult verdict) {
  Diagnostics::setCrrDetailsAPIDone(verdict);
} || requires(DiagnoseResult verdict) { Diagnostics::setSettingsAPIDone(verdict); };
template <class Diagnostics>
concept ReadsVerdicts = requires {
  Diagnostics::authenticationAPIDone();
  Diagnostics::crrDetailsAPIDone();
  Diagnostics::settingsAPIDone();
  Diagnostics::diagnosticReport();
};

template <class Diagnostics>
concept PointsLinkChecks = requires(typename Diagnostics::Producer producer) {
  Diagnostics::setLinkProducers(producer, producer);
} || requires(typename Diagnostics::Producer producer) {
  Diagnostics::setCaseDetectionSource(producer);
};

template <class Manager>
concept RegistersCardReaderBridge = requires(std::shared_ptr<MPOSBypassManager> bridge) {
  Manager::setMPOSBypassManager(bridge);
};
template <class Manager>
concept ReadsCardReaderBridge = requires { Manager::mPOSBypassManager(); };
template <class Bridge>
concept ReplacesBridgeInUse = requires(std::shared_ptr<Bridge> bridge) {
  Bridge::setCurrent(bridge);
};
template <class Bridge>
concept MakesBridge = requires { Bridge::initWithHandler(nullptr); };

// Feeding a handler a payload is the case's dispatch's business: from a host it would be a
// made-up button press, reader reply or calibration status.
template <class Handler>
concept DecodesPayloads = requires(const std::optional<Bytes>& payload) {
  Handler::parseData(payload);
};
template <class... Handlers>
constexpr bool kAnyDecodes = (DecodesPayloads<Handlers> || ...);

// The registry behind a handler's observers() (a host registers through the reports and the
// appliance API; the registry's header is the framework's own) registers and removes observers;
// posting to all of them is the framework's alone.
template <class Registry, class Value>
concept PostsToObservers = requires(Registry& registry, const Value& value) {
  registry.postResponseToObserverIfAvailable(value);
};
template <class Registry>
concept KeepsObservers = requires(Registry& registry) {
  registry.registerForNotification(std::string(), 1.0, nullptr);
  registry.deRegisterForNotification(std::string());
  registry.hasObservers();
};

// Timers, polling, the clock and the routers' notifications are driven by the framework (and
// reached by its tests through access classes): a host that drove them would fire checks,
// samples and replies out of turn.
template <class Power>
concept DrivesPowerTimer = requires(Power& power) { power.runTimedCode(); } ||
                           requires(const Power& power) { power.batteryTimer(); } ||
                           requires(Power& power) { power.invalidateBatteryTimer(); } ||
                           requires(Power& power) { power.resetForTesting(); };
template <class Sampler>
concept SamplesOutOfTurn = requires(Sampler& sampler) { sampler.updateLocation(); };
template <class Router>
concept TakesAcknowledgements =
    requires(Router& router, const tessaryn::platform::Notification& notification) {
      router.acknowledgementNotification(notification);
    };
template <class Router>
concept TakesReaderReplies =
    requires(Router& router, const tessaryn::platform::Notification& notification) {
      router.handleMPOSResponse(notification);
    } || requires(Router& router) { router.connectionClosed(); };
template <class Loop>
concept TunesPolling =
    requires(Loop& loop) { loop.setBusyPollWindow(std::chrono::microseconds(1)); } ||
    requires(const Loop& loop) { loop.busyPollWindow(); } ||
    requires(Loop& loop) { loop.beginAwaitingEvent(); } ||
    requires(Loop& loop) { loop.endAwaitingEvent(); };
template <class Clock>
concept InstallsClock = requires(std::shared_ptr<Clock> clock) { Clock::setCurrent(clock); } ||
                        requires { Clock::resetToSystem(); };

template <class Manager>
concept RunsStartUpSteps = requires(Manager& manager) { manager.setupTessarynRootWindow(); } ||
                           requires(Manager& manager) { manager.firstRunCleanup(); };
template <class Manager>
concept ReadsConnectedCase = requires { Manager::connectedVevezIrod(); };

TEST(HostSurface, FrameworkOnlyMembersAreOutOfAHostsReachAndWhatAHostReadsIsNot) {
  static_assert(!ReadsCaseRow<TessarynSettings>);
  static_assert(!SetsCaseRow<TessarynSettings>);
  static_assert(!ReadsCredentialRow<TessarynSettings>);
  static_assert(!SetsCredentialRow<TessarynSettings>);
  static_assert(!WritesHubState<TessarynSettings>);
  static_assert(!ReadsRefreshTimer<TessarynSettings>);
  static_assert(AsksEnrolment<TessarynSettings>);
  static_assert(ReadsDocument<TessarynSettings>);

  static_assert(!RecordsVerdicts<TSDiagnoseSDK>);
  static_assert(!PointsLinkChecks<TSDiagnoseSDK>);
  static_assert(ReadsVerdicts<TSDiagnoseSDK>);

  static_assert(!DrivesPowerTimer<tessaryn::PowerManagement>);
  static_assert(!SamplesOutOfTurn<tessaryn::LocationUpdateNotificationHandler>);
  static_assert(!TakesAcknowledgements<tessaryn::BarcodeScanRouter>);
  static_assert(!TakesReaderReplies<tessaryn::MPOSRouter>);
  static_assert(!TunesPolling<tessaryn::platform::RunLoop>);
  static_assert(!InstallsClock<tessaryn::platform::Clock>);

  static_assert(!RunsStartUpSteps<TessarynManager>);
  static_assert(ReadsConnectedCase<TessarynManager>);
  static_assert(!RegistersCardReaderBridge<TessarynManager>);
  static_assert(ReadsCardReaderBridge<TessarynManager>);
  static_assert(!ReplacesBridgeInUse<MPOSBypassManager>);
  static_assert(MakesBridge<MPOSBypassManager>);

  static_assert(!kAnyDecodes<tessaryn::ActionButtonNotificationHandler,
                             tessaryn::EAButtonPressUnpressNotificationHandler,
                             tessaryn::MPOSResponseNotificationHandler,
                             tessaryn::MPOSDeviceConnectionNotificationHandler,
                             tessaryn::SensorCalibrationNotificationHandler>);
  static_assert(!host_view::kSetsActionButtonScanStarter);

  using ActionButtons =
      std::remove_reference_t<decltype(tessaryn::ActionButtonNotificationHandler::observers())>;
  using EAButtons = std::remove_reference_t<
      decltype(tessaryn::EAButtonPressUnpressNotificationHandler::observers())>;
  static_assert(!PostsToObservers<ActionButtons, std::vector<tessaryn::ActionButtonResult>>);
  static_assert(!PostsToObservers<EAButtons, std::vector<tessaryn::EActionButtonResult>>);
  static_assert(KeepsObservers<ActionButtons>);
  static_assert(KeepsObservers<EAButtons>);

  // A host has no request queue to give; all it could pass is null, which the first send
  // would dereference. The communicator over the process-wide queue stays its way.
  static_assert(!std::is_constructible_v<HardwareCommunicator, std::shared_ptr<TessarynTaskQueue>>);
  static_assert(!std::is_constructible_v<HardwareCommunicator, std::nullptr_t>);
  static_assert(std::is_default_constructible_v<HardwareCommunicator>);
}

// A report or router over a request path of its own is how the framework and its tests stand in
// for the case (through RequesterAccess); a host has no request path to give (the case link is
// not installed) and makes them over the process-wide one.
template <class Router>
concept CreatedOverRequester = requires(std::shared_ptr<tessaryn::HardwareRequester> requester) {
  Router::create(requester);
};
template <class Updater>
concept NamesUpdaterNeighbours = requires { typename Updater::Dependencies; };
template <class... Classes>
constexpr bool kAnyOverRequester =
    (std::is_constructible_v<Classes, std::shared_ptr<tessaryn::HardwareRequester>> || ...);
template <class... Classes>
constexpr bool kAllOverProcessWidePath = (std::is_default_constructible_v<Classes> && ...);

TEST(HostSurface, ReportsAndRoutersAreMadeOverTheProcessWideRequestPathOnly) {
  static_assert(!kAnyOverRequester<
                tessaryn::SensorReport, tessaryn::EARouter, tessaryn::EndCapRouter,
                tessaryn::EndCapReport, tessaryn::MPOSReport, tessaryn::BarcodeScanReport,
                tessaryn::BarcodeScanRouter, tessaryn::MPOSRouter, tessaryn::AccelerometerReport,
                tessaryn::IMURouter, tessaryn::EnvironmentIssueReport, tessaryn::ShockEventReport,
                tessaryn::SensorCalibrationRouter,
                tessaryn::VevezIrodVersionRouter>);
  static_assert(!std::is_constructible_v<tessaryn::VevezIrodSettings,
                                         tessaryn::TessarynDefaultSettings,
                                         std::shared_ptr<tessaryn::HardwareRequester>>);
  static_assert(!CreatedOverRequester<tessaryn::MPOSRouter>);
  static_assert(!CreatedOverRequester<tessaryn::BarcodeScanRouter>);
  static_assert(!NamesUpdaterNeighbours<tessaryn::FirmwareUpdater>);

  static_assert(kAllOverProcessWidePath<
                tessaryn::SensorReport, tessaryn::EARouter, tessaryn::EndCapReport,
                tessaryn::MPOSReport, tessaryn::BarcodeScanReport, tessaryn::AccelerometerReport,
                tessaryn::IMURouter, tessaryn::EnvironmentIssueReport, tessaryn::ShockEventReport,
                tessaryn::SensorCalibrationRouter,
                tessaryn::VevezIrodVersionRouter>);
}

}  // namespace
