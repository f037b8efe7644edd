// Opening an accessory's endpoint. A socket is connected without blocking (a Unix-domain
// connect either succeeds at once or is refused), and only after checking that the path in the
// folder really is a socket; a device is opened raw, without becoming the controlling
// terminal.
#include "tessaryn/platform/accessory/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "tessaryn/platform/accessory/accessory_manager.h"

namespace tessaryn::platform {
namespace {

NSError unavailable(const std::string& path, int code) {
  return accessoryError(
      AccessoryErrorCode::endpointUnavailable,
      "The accessory endpoint " + path + " cannot be opened: " + std::strerror(code) + ".");
}

AccessoryResult<int> connectSocket(const AccessoryEndpoint& endpoint) {
  const std::string path = endpoint.path.string();
  if (!isPlainFileName(endpoint.name) || endpoint.path.filename() != endpoint.name) {
    return accessoryError(AccessoryErrorCode::unsafeEndpoint,
                          "The socket " + path + " is outside the accessory folder.");
  }
  if (auto folder = checkAccessoryDirectory(endpoint.path.parent_path()); !folder) {
    return accessoryError(AccessoryErrorCode::unsafeEndpoint, folder.error().localizedDescription);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return unavailable(path, errno);
  if (!S_ISSOCK(info.st_mode)) {
    return accessoryError(AccessoryErrorCode::unsafeEndpoint, path + " is not a socket.");
  }
  auto reachable = UnixSocketPath::make(endpoint.path);
  if (!reachable) return reachable.error();
  const std::string& addressPath = reachable.value().path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(addressPath.begin(), addressPath.end(), address.sun_path);

  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return unavailable(path, errno);
  int result;
  do {
    result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int code = errno;
    ::close(descriptor);
    return unavailable(path, code);
  }
  return descriptor;
}

// True when nothing answers at the socket any more: the file is gone, or no one listens on it
// (its process died without removing it). A live accessory is reached and left at once.
bool refusesConnections(const AccessoryEndpoint& endpoint) {
  // A path too long for an address is reached through its folder, as the session reaches it.
  const auto reachable = UnixSocketPath::make(endpoint.path);
  if (!reachable) return false;
  const std::string& path = reachable.value().path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return false;
  int result;
  do {
    result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  const int code = result == 0 ? 0 : errno;
  ::close(descriptor);
  return code == ECONNREFUSED || code == ENOENT;
}

// An accessory whose socket refuses connections has gone; the accessory managers are told, so
// that its disconnection is posted and it is not offered again until a new descriptor appears.
void checkStillThere(const EAAccessory& accessory) {
  if (accessory.endpoint.kind != AccessoryEndpoint::Kind::socket) return;
  if (refusesConnections(accessory.endpoint)) return reportAccessoryUnreachable(accessory);
  // A killed process closes its descriptors one by one, so the session can end while its
  // listening socket still takes connections. One more look a moment later, off the caller's
  // thread, tells a case that only closed the session from one that was going.
  std::thread([accessory] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (refusesConnections(accessory.endpoint)) reportAccessoryUnreachable(accessory);
  }).detach();
}

AccessoryResult<int> openDevice(const AccessoryEndpoint& endpoint) {
  const std::string path = endpoint.path.string();
  const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return unavailable(path, errno);
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISCHR(info.st_mode)) {
    ::close(descriptor);
    return accessoryError(AccessoryErrorCode::unsafeEndpoint, path + " is not a character device.");
  }
  termios settings{};
  if (::tcgetattr(descriptor, &settings) == 0) {
    ::cfmakeraw(&settings);
    if (::tcsetattr(descriptor, TCSANOW, &settings) != 0) {
      const int code = errno;
      ::close(descriptor);
      return unavailable(path, code);
    }
  }
  return descriptor;
}

}  // namespace

AccessoryResult<std::shared_ptr<EASession>> EASession::create(const EAAccessory& accessory,
                                                              std::string_view protocolString) {
  const auto& protocols = accessory.protocolStrings;
  if (std::find(protocols.begin(), protocols.end(), protocolString) == protocols.end()) {
    return accessoryError(AccessoryErrorCode::protocolNotSupported,
                          "The accessory does not speak " + std::string(protocolString) + ".");
  }
  auto descriptor = accessory.endpoint.kind == AccessoryEndpoint::Kind::socket
                        ? connectSocket(accessory.endpoint)
                        : openDevice(accessory.endpoint);
  if (!descriptor) {
    if (descriptor.error().code == static_cast<int>(AccessoryErrorCode::endpointUnavailable)) {
      checkStillThere(accessory);
    }
    return descriptor.error();
  }
  // When the stream ends, the accessory may have ended with it.
  std::function<void()> ended;
  if (accessory.endpoint.kind == AccessoryEndpoint::Kind::socket) {
    ended = [accessory] { checkStillThere(accessory); };
  }
  auto streams = makeStreamPair(descriptor.value(), std::move(ended));
  if (!streams.input || !streams.output) {
    return accessoryError(AccessoryErrorCode::endpointUnavailable,
                          "No streams for " + accessory.endpoint.path.string() + ".");
  }
  return std::make_shared<EASession>(accessory, std::string(protocolString), std::move(streams));
}

EASession::EASession(EAAccessory accessory, std::string protocolString, StreamPair streams)
    : accessory_(std::move(accessory)),
      protocolString_(std::move(protocolString)),
      streams_(std::move(streams)) {}

}  // namespace tessaryn::platform
