// The watcher of the organisation's web-service host: other subsystems read its status before
// they upload, publish or fetch, and when the network comes back it restarts the post-connect
// steps from enrolment (core app) or settings, so the work that failed offline runs again. It
// reaches the steps through their queue's control (post_connect_control.h); before the
// post-connect manager is made there is no queue, and the return only is logged and relayed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/reachability.h"

namespace tessaryn {

// Thread safety: reachabilityStatus() and reachability() from any thread. Changes arrive, and
// reachabilityChanged() runs, on the main thread.
class TessarynReachability {
 public:
  // Where the web service's base address comes from; installed by the web-service subsystem.
  using BaseUrlSource = std::function<std::optional<std::string>()>;
  static void setBaseUrlSource(BaseUrlSource source);

  // The one watcher, created on first use for the base address the source gives then. Without
  // a source in this build there is no address, so no monitor.
  static TessarynReachability& shared();

  // A watcher of the host of `baseUrl`, reading interfaces from `interfaces`. No address, or
  // an address without a host name, gives a watcher without a monitor, whose status stays
  // "No Connection" and which never restarts the post-connect steps.
  TessarynReachability(
      std::optional<std::string> baseUrl,
      tessaryn::platform::Reachability::InterfaceSource interfaces = tessaryn::platform::hostNetworkInterfaces);
  ~TessarynReachability();
  TessarynReachability(const TessarynReachability&) = delete;
  TessarynReachability& operator=(const TessarynReachability&) = delete;

  // The monitor, or null when there is none. Hosts and tests may set its status.
  std::shared_ptr<tessaryn::platform::Reachability> reachability() const { return reachability_; }
  // The monitor's status; none when there is no monitor.
  tessaryn::platform::NetworkStatus reachabilityStatus() const;

  // Called for each change the monitor announces: logs it, relays it as
  // NetworkReachabilityChanged and, when the network is there, restarts the post-connect steps.
  void reachabilityChanged(const tessaryn::platform::Notification& notification);

  // The host name of a URL text ("http://host:8080/path" gives "host"), or nothing when the
  // text has no scheme or no host.
  static std::optional<std::string> hostName(std::string_view url);

 private:
  void addReachabilityObservers(const std::optional<std::string>& baseUrl,
                                tessaryn::platform::Reachability::InterfaceSource interfaces);

  std::shared_ptr<tessaryn::platform::Reachability> reachability_;
  tessaryn::platform::NotificationCenter::Token observer_ = 0;
};

}  // namespace tessaryn
