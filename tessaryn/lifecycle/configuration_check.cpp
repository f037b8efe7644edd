// The start-up check lives with the lifecycle because it asks the web services whether their
// address and CA file are usable; the configuration itself is shared vocabulary.
#include "tessaryn/lifecycle/configuration_check.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

tessaryn::platform::NSError configurationError(ConfigurationErrorCode code, std::string description) {
  return {std::string(kConfigurationErrorDomain), static_cast<std::int64_t>(code),
          std::move(description)};
}

// Makes the folder when missing and checks that this process may create files in it. The
// system's error text is the cause the host sees.
std::error_code prepareWritableFolder(const std::filesystem::path& folder) {
  if (auto error = tessaryn::platform::createOwnerOnlyDirectory(folder)) return error;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::optional<tessaryn::platform::NSError> checkConfiguration(const TessarynConfig& configuration) {
  if (!configuration.hasValidAppGroupIdentifier()) {
    return configurationError(
        ConfigurationErrorCode::invalidAppGroupIdentifier,
        "The app-group identifier \"" + configuration.appGroupIdentifier() +
            "\" cannot name a container: it must not be empty, \".\" or \"..\", nor hold '/', "
            "'\\', NUL or \"..\".");
  }
  const auto home = tessaryn::platform::homeDirectory();
  if (!home) {
    return configurationError(ConfigurationErrorCode::homeUnavailable,
                              "No folder for the framework's files: set TESSARYN_HOME.");
  }
  if (auto error = prepareWritableFolder(*home)) {
    return configurationError(ConfigurationErrorCode::homeUnavailable,
                              "The framework's folder " + home->string() +
                                  " (TESSARYN_HOME) cannot be used: " + error.message() + ".");
  }
  const auto container = *home / "AppGroups" / configuration.appGroupIdentifier();
  if (auto error = prepareWritableFolder(container)) {
    return configurationError(ConfigurationErrorCode::appGroupContainerUnavailable,
                              "The container of the app group \"" +
                                  configuration.appGroupIdentifier() + "\" (" + container.string() +
                                  ") cannot be used: " + error.message() + ".");
  }
  // Without its accessory folder the framework would run on, hearing of no case ever, and
  // the host would only see the wait end with nothing.
  if (auto accessories = tessaryn::platform::accessoryDirectory(); !accessories) {
    return configurationError(ConfigurationErrorCode::accessoryFolderUnavailable,
                              accessories.error().localizedDescription);
  }
  if (auto problem = WebServiceSettings::serverUrlProblem()) {
    return configurationError(ConfigurationErrorCode::invalidServerUrl, std::move(*problem));
  }
  if (auto problem = WebServiceSettings::caFileProblem()) {
    return configurationError(ConfigurationErrorCode::unusableCaFile, std::move(*problem));
  }
  return std::nullopt;
}

}  // namespace tessaryn
