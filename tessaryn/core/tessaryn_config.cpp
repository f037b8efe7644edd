// The host's configuration: labels of the diagnostics environment and the check that keeps an
// unusable app-group identifier away from every path.
#include "tessaryn/core/tessaryn_config.h"

#include "tessaryn/platform/files.h"

namespace tessaryn {

std::string_view label(BuildConfiguration configuration) {
  switch (configuration) {
    case BuildConfiguration::dev:
      return "DEV";
    case BuildConfiguration::live:
      return "LIVE";
  }
  return "DEV";
}

bool TessarynConfig::hasValidAppGroupIdentifier() const {
  return tessaryn::platform::isValidGroupIdentifier(appGroupIdentifier_);
}

std::optional<std::string> TessarynConfig::validAppGroupIdentifier() const {
  if (!hasValidAppGroupIdentifier()) return std::nullopt;
  return appGroupIdentifier_;
}

}  // namespace tessaryn
