// The web-service host's watcher: monitor creation from the base address, and the restart of
// the post-connect steps when the network comes back.
#include "tessaryn/core/tessaryn_reachability.h"

#include <any>
#include <cctype>
#include <utility>
#include <vector>

#include "tessaryn/core/installed.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

Installed<TessarynReachability::BaseUrlSource>& baseUrlSource() {
  static auto* instance = new Installed<TessarynReachability::BaseUrlSource>();
  return *instance;
}

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

void TessarynReachability::setBaseUrlSource(BaseUrlSource source) {
  baseUrlSource().set(std::move(source));
}

TessarynReachability& TessarynReachability::shared() {
  static auto* instance = [] {
    const BaseUrlSource source = baseUrlSource().get();
    if (!source) {
      logNotAvailable("The web-service address (WebServiceURL.baseUrl) is");
      return new TessarynReachability(std::nullopt);
    }
    // A source that gives nothing is an address without a host: no monitor.
    return new TessarynReachability(source().value_or(std::string()));
  }();
  return *instance;
}

TessarynReachability::TessarynReachability(std::optional<std::string> baseUrl,
                                           tessaryn::platform::Reachability::InterfaceSource interfaces) {
  addReachabilityObservers(baseUrl, std::move(interfaces));
}

TessarynReachability::~TessarynReachability() {
  if (observer_ != 0) tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(observer_);
  if (reachability_) reachability_->stopNotifier();
}

void TessarynReachability::addReachabilityObservers(
    const std::optional<std::string>& baseUrl, tessaryn::platform::Reachability::InterfaceSource interfaces) {
  // No address, or none with a host: no monitor, so the status stays none and no network
  // change restarts the post-connect steps.
  if (!baseUrl) return;
  auto host = hostName(*baseUrl);
  if (!host) return;
  auto monitor = tessaryn::platform::Reachability::forHostName(*host, std::move(interfaces));
  if (!monitor) return;
  const tessaryn::platform::Reachability* watched = monitor.get();
  observer_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::platform::ReachabilityChangedNotification,
      [this, watched](const tessaryn::platform::Notification& notification) {
        auto object = notification.objectAs<tessaryn::platform::Reachability*>();
        if (object != nullptr && *object == watched) reachabilityChanged(notification);
      });
  // Without the watch no change is ever announced; the status can still be read.
  (void)monitor->startNotifier();
  reachability_ = std::move(monitor);
}

tessaryn::platform::NetworkStatus TessarynReachability::reachabilityStatus() const {
  return reachability_ ? reachability_->currentReachabilityStatus()
                       : tessaryn::platform::NetworkStatus::notReachable;
}

void TessarynReachability::reachabilityChanged(const tessaryn::platform::Notification& notification) {
  const auto status = reachabilityStatus();
  print(PrintCategory::PublicRelease,
        "Network reachability changed to: " + std::string(tessaryn::platform::description(status)));
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::NetworkReachabilityChanged,
                                                     notification.object);
  if (status == tessaryn::platform::NetworkStatus::notReachable) return;

  // Distance travelled and the clean-up keep running from the connection; the network's
  // return must not start them a second time.
  std::vector<PostConnectStep> notAgain = {PostConnectStep::calculateDistanceTravel,
                                           PostConnectStep::historicalDataCleanup};
  // Before the post-connect manager is made there is no queue to restart.
  auto* steps = postConnectControl();
  if (hostIsCoreApp()) {
    print(PrintCategory::PublicRelease,
          "Network reachability changed, post connection queue restarted from Registration "
          "process.");
    if (steps) steps->restartQueue(PostConnectStep::registrationProcess, std::move(notAgain));
  } else {
    print(PrintCategory::PublicRelease,
          "Network reachability changed, post connection queue restarted from Get settings.");
    if (steps) steps->restartQueue(PostConnectStep::getDeviceSettings, std::move(notAgain));
  }
}

std::optional<std::string> TessarynReachability::hostName(std::string_view url) {
  // scheme ":" "//" [userinfo "@"] host [":" port] [path ...]
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(url[i])) return std::nullopt;
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (std::iscntrl(static_cast<unsigned char>(c)) ||
        std::isspace(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return std::string(host);
}

}  // namespace tessaryn
