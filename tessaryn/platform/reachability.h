// Network reachability: whether the host has a usable network and of which kind (none, Wi-Fi,
// cellular), judged from its network interfaces and watched for changes through netlink on the
// main run loop. A wireless interface counts as Wi-Fi, a mobile-broadband one (wwan) as
// cellular, a wired one as Wi-Fi. Tests and hosts may set the status instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::platform {

enum class NetworkStatus { notReachable, reachableViaWiFi, reachableViaWWAN };

// "No Connection", "WiFi" or "Cellular".
std::string_view description(NetworkStatus status);

// Posted on the default notification centre, on the main thread, with the Reachability* as
// object, each time a monitor's status changes.
inline constexpr std::string_view ReachabilityChangedNotification =
    "ReachabilityChangedNotification";

// One interface of the host, as far as reachability cares.
struct NetworkInterface {
  enum class Kind { wireless, mobileBroadband, wired, other };

  std::string name;
  Kind kind = Kind::other;
  bool isUp = false;
  // The link has a carrier.
  bool isRunning = false;
  bool isLoopback = false;
  // An IPv4 address, or an IPv6 address outside the link-local range.
  bool hasRoutableAddress = false;

  bool operator==(const NetworkInterface&) const = default;
};

// Wi-Fi when a wireless or wired interface is usable (up, running, not loopback, with a
// routable address); otherwise cellular when a mobile-broadband one is; otherwise none.
NetworkStatus statusOf(const std::vector<NetworkInterface>& interfaces);

// The host's interfaces as they are now. Thread safety: any thread.
std::vector<NetworkInterface> hostNetworkInterfaces();

// Thread safety: every member may be called from any thread. Change notifications are posted
// on the main run loop's thread, never while a lock of the monitor is held.
class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  using InterfaceSource = std::function<std::vector<NetworkInterface>()>;

  // A monitor for the named host; null for an empty name. The status is that of the host's
  // own network: the named host is not probed.
  static std::shared_ptr<Reachability> forHostName(
      std::string hostName, InterfaceSource interfaces = hostNetworkInterfaces);
  // A monitor of the host's network without a named host.
  static std::shared_ptr<Reachability> forInternetConnection(
      InterfaceSource interfaces = hostNetworkInterfaces);

  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // Empty for a monitor of the host's network.
  const std::string& hostName() const { return hostName_; }

  // The status set by setStatusOverride() when there is one, else the detected one.
  NetworkStatus currentReachabilityStatus() const;

  // Starts watching for interface and address changes; false when the system refuses the
  // watch. Calling it again while watching does nothing and gives true.
  bool startNotifier();
  void stopNotifier();
  bool isNotifierRunning() const;

  // Fixes the status until called with no value. A change of the status this makes is
  // announced as a detected one is, on the main run loop.
  void setStatusOverride(std::optional<NetworkStatus> status);
  std::optional<NetworkStatus> statusOverride() const;

  // Reads the interfaces again on the main run loop, as a change reported by the system does,
  // and announces the status when it changed.
  void refresh();

  // Use forHostName() or forInternetConnection().
  struct Private {};
  Reachability(Private, std::string hostName, InterfaceSource interfaces);

 private:
  struct Watch;

  // On the main run loop: takes the detected status and announces a change of the status.
  void updateAndAnnounce();
  NetworkStatus effectiveLocked() const;

  const std::string hostName_;
  const InterfaceSource interfaces_;

  mutable std::mutex mutex_;
  std::optional<NetworkStatus> override_;
  NetworkStatus detected_ = NetworkStatus::notReachable;
  // The status last announced (or found at creation): changes are measured against it.
  NetworkStatus announced_ = NetworkStatus::notReachable;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tessaryn::platform
