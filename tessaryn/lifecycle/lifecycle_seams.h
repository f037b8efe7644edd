/// @file
/// Where the connection lifecycle meets the parts it calls: the post-connect steps, the case
/// start-up report, the disconnect teardown, the framework's own screens, the reachability
/// watcher, the push-payload parser, the push-token upload, the location manager and the
/// diagnostics. Each is one interface, answered by default by the part itself; tests install
/// their own. The screens' and diagnostics' interfaces sit below the screens, in
/// core/screen_seams.h.
/// Here too the subsystems' notification handlers are wired into the sessions' table.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/core/screen_seams.h"
#include "tessaryn/core/tessaryn_config.h"

namespace tessaryn {

class TessarynReachability;
class VevezIrodDetails;

/// The post-connect manager: what the lifecycle asks of it.
class PostConnectSteps {
 public:
  virtual ~PostConnectSteps() = default;
  /// A fresh queue of steps for a session that has just opened; runs nothing.
  virtual void startPostConnectQueue() = 0;
  /// Starts the next step that is due.
  virtual void processQueue() = 0;
  /// The case-details step is done (the details carried a serial number).
  virtual void markCaseDetailsFinished() = 0;
  /// Marks every step finished, so that nothing more runs for this session.
  virtual void stopQueue() = 0;
};

/// The case start-up report: reads who the connected case is.
class CaseStartupReport {
 public:
  /// The case's record, or none with the error.
  using DetailsCompletion =
      std::function<void(std::shared_ptr<VevezIrodDetails>, std::optional<tessaryn::platform::NSError>)>;
  virtual ~CaseStartupReport() = default;
  /// The completion is called exactly once, on the main queue, never inside this call.
  virtual void getVevezIrodDetails(DetailsCompletion completion) = 0;
  /// Reads the board details into the connected case's record.
  virtual void fetchVevezIrodBoardDetails() = 0;
};

/// The teardown run when the case's session ends: on the case's disconnection, and when the
/// core app closes its session on resigning active. Called on the main queue.
class CaseDisconnectTeardown {
 public:
  virtual ~CaseDisconnectTeardown() = default;
  /// Runs the teardown.
  virtual void caseDisconnected() = 0;
};

/// The watcher of the web-service host's reachability.
class ReachabilityWatcher {
 public:
  virtual ~ReachabilityWatcher() = default;
  /// Creates the watcher on first use; later calls change nothing. Gives the watcher, or null
  /// when this build has none.
  virtual TessarynReachability* start() = 0;
};

/// The location manager, created with the connection manager.
class LocationService {
 public:
  virtual ~LocationService() = default;
  /// Creates the location manager.
  virtual void start() = 0;
};

/// The push-payload parser.
class PushPayloadHandler {
 public:
  virtual ~PushPayloadHandler() = default;
  /// The payload as the host received it, unchanged.
  virtual void validateResponse(const nlohmann::json& userInfo) = 0;
};

/// The upload of the host's push-notification token.
class PushTokenService {
 public:
  virtual ~PushTokenService() = default;
  /// Uploads the host's push-notification token.
  virtual void setAPNSToken(const std::string& token) = 0;
};

/// The installed implementation of each seam, or the part itself.
/// Thread safety: any thread. A getter hands out a reference that stays valid while it is
/// used, even when another implementation is installed meanwhile.
class LifecycleSeams {
 public:
  /// @{
  /// The implementation in use of each seam.
  static std::shared_ptr<PostConnectSteps> postConnect();
  static std::shared_ptr<CaseStartupReport> startupReport();
  static std::shared_ptr<CaseDisconnectTeardown> teardown();
  static std::shared_ptr<FrameworkScreens> screens();
  static std::shared_ptr<ReachabilityWatcher> reachability();
  static std::shared_ptr<LocationService> location();
  static std::shared_ptr<PushPayloadHandler> pushPayloads();
  static std::shared_ptr<PushTokenService> pushToken();
  static std::shared_ptr<DiagnosticTools> diagnostics();
  /// @}

  /// @{
  /// Installs an implementation; null puts the part itself back. Gives the implementation
  /// installed before (null for the part itself), so that a test can put it back.
  static std::shared_ptr<PostConnectSteps> install(
      std::shared_ptr<PostConnectSteps> implementation);
  static std::shared_ptr<CaseStartupReport> install(
      std::shared_ptr<CaseStartupReport> implementation);
  static std::shared_ptr<CaseDisconnectTeardown> install(
      std::shared_ptr<CaseDisconnectTeardown> implementation);
  static std::shared_ptr<FrameworkScreens> install(
      std::shared_ptr<FrameworkScreens> implementation);
  static std::shared_ptr<ReachabilityWatcher> install(
      std::shared_ptr<ReachabilityWatcher> implementation);
  static std::shared_ptr<LocationService> install(std::shared_ptr<LocationService> implementation);
  static std::shared_ptr<PushPayloadHandler> install(
      std::shared_ptr<PushPayloadHandler> implementation);
  static std::shared_ptr<PushTokenService> install(
      std::shared_ptr<PushTokenService> implementation);
  static std::shared_ptr<DiagnosticTools> install(std::shared_ptr<DiagnosticTools> implementation);
  /// @}

  LifecycleSeams() = delete;
};

/// Registers the handlers of the subsystems that own them (device, appliance, end caps,
/// sensors) in the shared notification-handler table. The entry calls it when the manager is
/// made and when a configuration is stored, before any session can open; the first call in a
/// process fills the table, later ones change nothing.
/// Thread safety: any thread.
void installNotificationHandlers();

}  // namespace tessaryn
