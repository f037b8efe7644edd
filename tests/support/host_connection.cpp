// The host app's session switcher and socket-pair sessions for the connection manager's tests.
#include "support/host_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/platform/accessory/stream.h"

namespace test_support {

// Joins a connection manager to a session switcher and to the global connected-case source, and
// makes sessions over local socket pairs. The manager is handed the switcher's maker, which
// receives a weak pointer back to the manager. Callbacks lock that pointer on each call, so none
// of them keeps the manager alive.
std::shared_ptr<tessaryn::ConnectionManager> makeHostConnectionManager(
    tessaryn::platform::EAAccessoryManager& accessories,
    std::shared_ptr<tessaryn::TSEASessionController> controller,
    tessaryn::platform::NotificationCenter& center, ConfigurationSource configuration,
    const std::filesystem::path& groupFolder, ManagerCaseDetails& caseDetails) {
  tessaryn::ConnectionManager::Dependencies dependencies;
  // Accessories and center go in by address, so both must live as long as the manager uses them.
  dependencies.accessoryManager = &accessories;
  dependencies.sessionController = std::move(controller);
  dependencies.notificationCenter = &center;
  // Copies the configuration source, so this must come before the move on the next line, which may
  // leave it empty.
  dependencies.makeSessionSwitcher = hostSessionSwitcher(configuration, groupFolder);
  dependencies.configuration = std::move(configuration);
  auto manager = tessaryn::ConnectionManager::create(std::move(dependencies));
  caseDetails.manager = manager;
  // The source outlasts this call, so it holds the manager weakly and reports no case once the
  // manager is gone.
  tessaryn::setConnectedVevezIrodSource([weak = std::weak_ptr<tessaryn::ConnectionManager>(manager)]()
                                            -> std::shared_ptr<tessaryn::VevezIrodDetails> {
    auto held = weak.lock();
    return held ? held->connectedVevezIrod() : nullptr;
  });
  return manager;
}

std::function<
    std::shared_ptr<tessaryn::TessarynSessionSwitcher>(std::weak_ptr<tessaryn::ConnectionManager>)>
hostSessionSwitcher(ConfigurationSource configuration, std::filesystem::path groupFolder) {
  // The captures are copied on each call, so one maker can serve several managers.
  return [configuration = std::move(configuration),
          groupFolder = std::move(groupFolder)](std::weak_ptr<tessaryn::ConnectionManager> weak) {
    tessaryn::TessarynSessionSwitcher::Dependencies switcher;
    switcher.configuration = configuration;
    switcher.bundleIdentifier = [] { return std::optional<std::string>("com.example.host"); };
    switcher.tessarynDirectory = [groupFolder] {
      return std::optional<std::string>(groupFolder.string());
    };
    switcher.scanForAccessory = [weak] {
      if (auto manager = weak.lock()) manager->scanForAccessory();
    };
    switcher.giveUpSession = [weak] {
      if (auto manager = weak.lock()) manager->giveUpSession();
    };
    return tessaryn::TessarynSessionSwitcher::create(std::move(switcher));
  };
}

std::function<tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>>(
    const tessaryn::TessarynAccessory&)>
SocketPairSessions::factory() {
  return [this](const tessaryn::TessarynAccessory& target)
             -> tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>> {
    int ends[2];
    // On failure nothing is recorded, so madeFor() lists only sessions that got a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return tessaryn::platform::accessoryError(tessaryn::platform::AccessoryErrorCode::endpointUnavailable,
                                      "socketpair");
    }
    // One lock covers both lists, so their entries stay in the same order when sessions open on
    // several threads.
    std::lock_guard lock(mutex_);
    caseEnds_.push_back(ends[1]);
    madeFor_.push_back(target.eaAccessory.connectionID);
    return std::make_shared<tessaryn::platform::EASession>(target.eaAccessory, target.protocolString,
                                                 tessaryn::platform::makeStreamPair(ends[0]));
  };
}

std::vector<std::uint64_t> SocketPairSessions::madeFor() const {
  std::lock_guard lock(mutex_);
  return madeFor_;
}

void SocketPairSessions::close() {
  std::vector<int> ends;
  {
    // Takes the list under the lock and closes outside it. A second call finds an empty list, so
    // no descriptor is closed twice; madeFor_ is kept.
    std::lock_guard lock(mutex_);
    ends.swap(caseEnds_);
  }
  for (int end : ends) ::close(end);
}

}  // namespace test_support
