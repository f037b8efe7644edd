/// @file
/// What the host hands the framework at start-up: its configuration (core app or not, and the
/// app group under which files, keychain items and the shared session live), the environment
/// it passes to the diagnostics, and the data source it implements for its own device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/error.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Gates log recording at start-up, the diagnostics entry and the recorded diagnostic verdicts.
inline constexpr bool ShouldEnableDebugOption = true;

/// The environment the host passes to the diagnostics entry, by its raw integer.
enum class BuildConfiguration : std::int64_t {
  dev = 0,
  live = 1,
};

/// The cases of BuildConfiguration with their names.
template <>
struct EnumCases<BuildConfiguration> {
  /// Every case, in order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(BuildConfiguration, dev),
      TESSARYN_ENUM_CASE(BuildConfiguration, live),
  };
};

/// "DEV" or "LIVE", as the diagnostics show it.
TESSARYN_EXPORT std::string_view label(BuildConfiguration configuration);

/// What the host hands build(): whether it is the maker's core app, and its app group.
///
/// Thread safety: immutable once made; any thread.
class TESSARYN_EXPORT TessarynConfig {
 public:
  /// Both values are required; there is no configuration without them.
  TessarynConfig(bool isCoreApp, std::string appGroupIdentifier)
      : isCoreApp_(isCoreApp), appGroupIdentifier_(std::move(appGroupIdentifier)) {}

  /// True when the host is the maker's core app: the framework then shows its own window,
  /// closes the session when the app resigns active and may demand the session from other apps
  /// of the group.
  bool isCoreApp() const { return isCoreApp_; }
  /// The app-group identifier as the host gave it.
  const std::string& appGroupIdentifier() const { return appGroupIdentifier_; }

  /// True when the identifier can name a container folder of its own. Anything else (empty,
  /// "..", a path) is never joined to a path: the framework then works without its app-group
  /// folder, keychain group and shared session file, and says so in the log.
  bool hasValidAppGroupIdentifier() const;
  /// The identifier when it is valid; no value otherwise.
  std::optional<std::string> validAppGroupIdentifier() const;

 private:
  const bool isCoreApp_;
  const std::string appGroupIdentifier_;
};

/// The errors TessarynManager::build() reports when the framework cannot start with the
/// configuration and the host's environment.
inline constexpr std::string_view kConfigurationErrorDomain = "TessarynFramework.Configuration";
/// The codes of kConfigurationErrorDomain.
enum class ConfigurationErrorCode : std::int64_t {
  /// The app-group identifier cannot name a folder of its own (empty, ".", "..", a path).
  invalidAppGroupIdentifier = 1,
  /// The framework's root folder (TESSARYN_HOME) cannot be found, made or written.
  homeUnavailable = 2,
  /// The app group's container folder cannot be made or written (a name too long for the file
  /// system, for instance).
  appGroupContainerUnavailable = 3,
  /// The organisation server's address (the host's setting or TESSARYN_SERVER_URL) is not an
  /// https URL, nor plain http to a loopback host.
  invalidServerUrl = 4,
  /// The CA file (the host's setting or TESSARYN_CA_FILE) is missing, unreadable or holds no
  /// PEM certificate.
  unusableCaFile = 5,
  /// The accessory folder (TESSARYN_ACCESSORY_DIR, else Accessories under TESSARYN_HOME),
  /// where the case appears, cannot be made or used: not a folder, a link, or open to others.
  accessoryFolderUnavailable = 6,
};

/// The host's own device details (serial number, firmware version), which the host implements
/// and hands TessarynManager::build(). The framework keeps the host's object weakly and calls
/// neither operation itself.
class TESSARYN_EXPORT PeripheralDetailDataSource {
 public:
  virtual ~PeripheralDetailDataSource() = default;
  /// The host device's serial number.
  virtual std::string getSerialNumber() = 0;
  /// The host device's firmware version.
  virtual std::string getFirmwareVersion() = 0;
};

}  // namespace tessaryn
