// The reachability monitor: interfaces from getifaddrs and sysfs, change events from a
// NETLINK_ROUTE socket read on the main run loop.
#include "tessaryn/platform/reachability.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform {

namespace {

namespace fs = std::filesystem;

// Interface names come from the kernel; still, never let one leave /sys/class/net.
bool isPlainName(std::string_view name) {
  // A NUL inside the name would end the path early at the system call, so a different file would
  // be looked up.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads up to the first NUL, which for a sysfs text means the whole file. A file that can't be
// opened gives an empty string rather than an error, so callers simply find no match.
std::string readSmallFile(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// The order of the tests matters: wireless links commonly report type 1 as well, so the Ethernet
// test comes last and catches only what the more specific tests let through.
NetworkInterface::Kind kindOf(const std::string& name) {
  using Kind = NetworkInterface::Kind;
  if (!isPlainName(name)) return Kind::other;
  const fs::path base = fs::path("/sys/class/net") / name;
  std::error_code ec;
  const std::string uevent = readSmallFile(base / "uevent");
  if (name.starts_with("wwan") || uevent.find("DEVTYPE=wwan") != std::string::npos) {
    return Kind::mobileBroadband;
  }
  // With `ec` passed, a failed lookup counts as "not there" instead of throwing.
  if (fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec) ||
      uevent.find("DEVTYPE=wlan") != std::string::npos) {
    return Kind::wireless;
  }
  // ARPHRD_ETHER: an Ethernet link, physical or virtual.
  std::string type = readSmallFile(base / "type");
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  if (type == "1") return Kind::wired;
  return Kind::other;
}

bool usable(const NetworkInterface& interface) {
  return interface.isUp && interface.isRunning && !interface.isLoopback &&
         interface.hasRoutableAddress;
}

// Reads and drops every pending netlink message: any link or address event means "look again",
// and a lost message (ENOBUFS) means the same.
void drain(int fd) {
  std::array<char, 8192> buffer;
  // The bound keeps a steady stream of events from holding the run loop; whatever is left keeps
  // the socket readable, so the next wait completes again. Messages are never parsed, so one cut
  // off by the buffer does no harm.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno != EINTR && errno != ENOBUFS) break;
  }
}

}  // namespace

std::string_view description(NetworkStatus status) {
  switch (status) {
    case NetworkStatus::reachableViaWiFi:
      return "WiFi";
    case NetworkStatus::reachableViaWWAN:
      return "Cellular";
    case NetworkStatus::notReachable:
      break;
  }
  return "No Connection";
}

// A usable wireless or wired link settles the answer at once, while mobile broadband is only
// remembered, since a better link may follow. With usable wwan0 and then eth0, `cellular` becomes
// true but the result is still reachableViaWiFi. Links of kind `other` never count.
NetworkStatus statusOf(const std::vector<NetworkInterface>& interfaces) {
  using Kind = NetworkInterface::Kind;
  bool cellular = false;
  for (const auto& interface : interfaces) {
    if (!usable(interface)) continue;
    if (interface.kind == Kind::wireless || interface.kind == Kind::wired) {
      return NetworkStatus::reachableViaWiFi;
    }
    if (interface.kind == Kind::mobileBroadband) cellular = true;
  }
  return cellular ? NetworkStatus::reachableViaWWAN : NetworkStatus::notReachable;
}

// getifaddrs lists an interface once per address, so entries are merged by name: eth0 with an IPv4
// and an IPv6 address becomes one element. The result is sorted by name, and is empty when the
// call fails, which statusOf() reads as notReachable.
std::vector<NetworkInterface> hostNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::map<std::string, NetworkInterface> byName;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto& interface = byName[entry->ifa_name];
    interface.name = entry->ifa_name;
    interface.isUp = (entry->ifa_flags & IFF_UP) != 0;
    interface.isRunning = (entry->ifa_flags & IFF_RUNNING) != 0;
    interface.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      interface.hasRoutableAddress = true;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // Link-local addresses exist without any network behind them. The flag is only ever set, so
      // such an entry can't undo a routable one seen earlier.
      if (!IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) interface.hasRoutableAddress = true;
    }
  }
  ::freeifaddrs(list);

  std::vector<NetworkInterface> interfaces;
  interfaces.reserve(byName.size());
  for (auto& [name, interface] : byName) {
    if (!interface.isLoopback) interface.kind = kindOf(name);
    interfaces.push_back(std::move(interface));
  }
  return interfaces;
}

// The netlink socket. Everything but the socket's creation happens on the main run loop.
struct Reachability::Watch {
  // Owned directly until `descriptor` takes it over; from then on only the descriptor may close
  // it.
  int fd = -1;
  std::unique_ptr<detail::WatchedDescriptor> descriptor;
  bool stopped = false;

  // Each wait serves one event and is then renewed. The handler keeps the Watch alive but holds
  // the monitor weakly, so a pending wait never prolongs the monitor's life.
  void arm(const std::shared_ptr<Watch>& self, std::weak_ptr<Reachability> owner) {
    descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                           [self, owner](const asio::error_code& error) {
                             if (error || self->stopped) return;
                             drain(self->fd);
                             if (auto monitor = owner.lock()) monitor->updateAndAnnounce();
                             // Tested again because stop() resets `descriptor`, which arm()
                             // dereferences.
                             if (!self->stopped) self->arm(self, owner);
                           });
  }

  // Closes the socket by whichever path owns it, exactly once, and makes a start block that has
  // yet to run do nothing.
  void stop() {
    stopped = true;
    if (descriptor) {
      asio::error_code ignored;
      descriptor->close(ignored);
      descriptor.reset();
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
};

std::shared_ptr<Reachability> Reachability::forHostName(std::string hostName,
                                                        InterfaceSource interfaces) {
  if (hostName.empty()) return nullptr;
  return std::make_shared<Reachability>(Private{}, std::move(hostName), std::move(interfaces));
}

std::shared_ptr<Reachability> Reachability::forInternetConnection(InterfaceSource interfaces) {
  return std::make_shared<Reachability>(Private{}, std::string(), std::move(interfaces));
}

Reachability::Reachability(Private, std::string hostName, InterfaceSource interfaces)
    : hostName_(std::move(hostName)),
      interfaces_(interfaces ? std::move(interfaces) : InterfaceSource(hostNetworkInterfaces)) {
  // Both values start equal, so the first update announces only a real difference.
  detected_ = statusOf(interfaces_());
  announced_ = detected_;
}

// The queued stop holds the Watch alone, so it may run after the monitor is gone.
Reachability::~Reachability() {
  stopNotifier();
}

// The caller must hold mutex_.
NetworkStatus Reachability::effectiveLocked() const {
  return override_.value_or(detected_);
}

// While a watch runs, the stored status is kept up to date and is returned as is; otherwise the
// interfaces are read afresh, outside the lock.
NetworkStatus Reachability::currentReachabilityStatus() const {
  {
    std::lock_guard lock(mutex_);
    if (override_) return *override_;
    if (watch_) return detected_;
  }
  return statusOf(interfaces_());
}

// The socket is bound before the interfaces are read and armed afterwards: an event in between
// waits in the socket and completes the first wait, so no change is missed. On failure nothing is
// stored, and a later call may try again.
bool Reachability::startNotifier() {
  std::lock_guard lock(mutex_);
  if (watch_) return true;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  auto watch = std::make_shared<Watch>();
  watch->fd = fd;
  watch_ = watch;
  // What changed before the watch began is not a change seen by the watch.
  detected_ = statusOf(interfaces_());
  announced_ = effectiveLocked();
  RunLoop::main().async([watch, owner = weak_from_this()] {
    if (watch->stopped) return;
    watch->descriptor =
        std::make_unique<detail::WatchedDescriptor>(RunLoop::main(), watch->fd);
    watch->arm(watch, owner);
  });
  return true;
}

// The exchange under the lock lets only one caller take a given watch. Closing is left to the main
// run loop, where the descriptor is used.
void Reachability::stopNotifier() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    watch = std::exchange(watch_, nullptr);
  }
  if (!watch) return;
  RunLoop::main().async([watch] { watch->stop(); });
}

bool Reachability::isNotifierRunning() const {
  std::lock_guard lock(mutex_);
  return watch_ != nullptr;
}

// Takes effect at once for currentReachabilityStatus(); the notification follows from the main run
// loop, if the effective status differs from the last announced. nullopt returns to the detected
// status.
void Reachability::setStatusOverride(std::optional<NetworkStatus> status) {
  {
    std::lock_guard lock(mutex_);
    override_ = status;
  }
  refresh();
}

std::optional<NetworkStatus> Reachability::statusOverride() const {
  std::lock_guard lock(mutex_);
  return override_;
}

void Reachability::refresh() {
  RunLoop::main().async([owner = weak_from_this()] {
    if (auto monitor = owner.lock()) monitor->updateAndAnnounce();
  });
}

// Under an override a detected change is stored but not announced: with notReachable forced, a
// move from WiFi to WWAN leaves the effective status as it was.
void Reachability::updateAndAnnounce() {
  const NetworkStatus fresh = statusOf(interfaces_());
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    detected_ = fresh;
    const NetworkStatus effective = effectiveLocked();
    changed = effective != announced_;
    announced_ = effective;
  }
  if (changed) {
    // Posted after the lock is released, so an observer can query the monitor. The std::any holds
    // a plain Reachability*, which carries no ownership.
    NotificationCenter::defaultCenter().post(ReachabilityChangedNotification, std::any(this));
  }
}

}  // namespace tessaryn::platform
