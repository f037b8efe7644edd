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
#include <cstring>
#include <utility>

#include "tessaryn/platform/accessory/accessory_manager.h"

namespace tessaryn::platform {
namespace {

NSError unavailable(const std::string& path, int code) {
  return accessoryError(
      AccessoryErrorCode::endpointUnavailable,
      "The accessory endpoint " + path + " cannot be opened: " + std::strerror(code) + ".");
}

AccessoryResult<int> connectSocket(const AccessoryEndpoint& endpoint, int& failure) {
  const std::string path = endpoint.path.string();
  if (!isPlainFileName(endpoint.name) || endpoint.path.filename() != endpoint.name) {
    return accessoryError(AccessoryErrorCode::unsafeEndpoint,
                          "The socket " + path + " is outside the accessory folder.");
  }
  if (auto folder = checkAccessoryDirectory(endpoint.path.parent_path()); !folder) {
    return accessoryError(AccessoryErrorCode::unsafeEndpoint, folder.error().localizedDescription);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    failure = errno;
    return unavailable(path, failure);
  }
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
    failure = errno;
    ::close(descriptor);
    return unavailable(path, failure);
  }
  return descriptor;
}

// A connect that found no one listening (the socket file gone, or its process dead without
// removing it) tells by itself that the accessory has gone: the accessory managers are told, so
// that its disconnection is posted and it is not offered again until a new descriptor appears.
// No connection of its own is made to ask: the case would take it for a session, and what it
// sent on it would be lost when it is closed.
bool refusedConnection(int code) {
  return code == ECONNREFUSED || code == ENOENT;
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
  int failure = 0;
  auto descriptor = accessory.endpoint.kind == AccessoryEndpoint::Kind::socket
                        ? connectSocket(accessory.endpoint, failure)
                        : openDevice(accessory.endpoint);
  if (!descriptor) {
    if (refusedConnection(failure)) reportAccessoryUnreachable(accessory);
    return descriptor.error();
  }
  auto streams = makeStreamPair(descriptor.value());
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
