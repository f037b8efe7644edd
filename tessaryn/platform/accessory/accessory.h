// Accessories as the platform describes them, and the folder through which they appear here:
// each connected accessory is one descriptor file `<name>.json` in an owner-only folder,
// naming its identity, its protocol strings and its endpoint (a Unix-domain socket in that
// same folder, or a serial device).
//
// Thread safety: values and pure functions; the file functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

inline constexpr std::string_view kAccessoryErrorDomain = "platform.accessory";

enum class AccessoryErrorCode : int {
  // The descriptor is not JSON of the expected shape.
  invalidDescriptor = 1,
  // The endpoint would leave the accessory folder, or is not a socket or device.
  unsafeEndpoint = 2,
  // The accessory folder cannot be made, or others could reach into it.
  folderNotOwnerOnly = 3,
  // The endpoint could not be opened.
  endpointUnavailable = 4,
  // The accessory does not speak the protocol asked for.
  protocolNotSupported = 5,
};

TESSARYN_EXPORT NSError accessoryError(AccessoryErrorCode code, std::string description);

// Value or error.
template <class T>
class TESSARYN_EXPORT AccessoryResult {
 public:
  AccessoryResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  AccessoryResult(NSError error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return storage_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  // Only when !ok().
  const NSError& error() const { return std::get<1>(storage_); }

 private:
  std::variant<T, NSError> storage_;
};

struct TESSARYN_EXPORT AccessoryEndpoint {
  enum class Kind { socket, device };
  Kind kind = Kind::socket;
  // Socket: the file name inside the accessory folder. Device: the device's absolute path.
  std::string name;
  // The path that is opened: the folder joined with the socket's name, or the device path.
  std::filesystem::path path;

  bool operator==(const AccessoryEndpoint&) const = default;
};

// One connected accessory, as the accessory manager lists it.
struct TESSARYN_EXPORT EAAccessory {
  // Unique per connection; a reconnected accessory gets a new one.
  std::uint64_t connectionID = 0;
  std::string name;
  std::string manufacturer;
  std::string modelNumber;
  std::string serialNumber;
  std::string firmwareRevision;
  std::string hardwareRevision;
  std::vector<std::string> protocolStrings;
  AccessoryEndpoint endpoint;

  bool operator==(const EAAccessory&) const = default;
};

// A readable one-line account of the accessory, for logs.
TESSARYN_EXPORT std::string description(const EAAccessory& accessory);

// The accessory folder: $TESSARYN_ACCESSORY_DIR when set and not empty, else
// <TESSARYN_HOME>/Accessories (tessaryn::platform::homeDirectory()). Created owner-only when missing; an
// existing folder must be a real folder (not a link) owned by this user with no access for
// group or others, or it is refused.
TESSARYN_EXPORT AccessoryResult<std::filesystem::path> accessoryDirectory();

// Checks an existing folder as accessoryDirectory() does.
TESSARYN_EXPORT AccessoryResult<std::filesystem::path> checkAccessoryDirectory(
    const std::filesystem::path& folder);

// True for a plain file name that stays inside its folder: not empty, not "." or "..", and
// free of '/' and NUL.
TESSARYN_EXPORT bool isPlainFileName(std::string_view name);

// Reads a descriptor. Required: `connectionID` (a non-negative integer), `protocolStrings`
// (texts) and exactly one endpoint, `socket` (a plain file name in `folder`) or `device` (an
// absolute path). The identity texts may be left out (empty) but must be texts when given.
TESSARYN_EXPORT AccessoryResult<EAAccessory> parseAccessoryDescriptor(
    std::string_view json, const std::filesystem::path& folder);

// The descriptor text of `accessory`, as parseAccessoryDescriptor() reads it.
TESSARYN_EXPORT std::string accessoryDescriptorJSON(const EAAccessory& accessory);

// Writes `<folder>/<stem>.json` atomically (a reader sees the old file, or the new one whole).
// `stem` must be a plain file name.
TESSARYN_EXPORT std::error_code writeAccessoryDescriptor(const std::filesystem::path& folder,
                                                         std::string_view stem,
                                                         const EAAccessory& accessory);

// A path that names the Unix-domain socket `socket` and fits a socket address. A socket whose
// own path is too long (a folder deep below the home) is reached through an open descriptor of
// its folder, as /proc/self/fd/<descriptor>/<name>; the descriptor stays open while the value
// lives. Too long even so, or a folder that cannot be opened: a clear error.
class TESSARYN_EXPORT UnixSocketPath {
 public:
  static AccessoryResult<UnixSocketPath> make(const std::filesystem::path& socket);

  // For connect() or bind(), while this value lives.
  const std::string& path() const { return path_; }

 private:
  UnixSocketPath(std::string path, std::shared_ptr<const void> folder)
      : path_(std::move(path)), folder_(std::move(folder)) {}

  std::string path_;
  std::shared_ptr<const void> folder_;  // the folder's descriptor, when it is used
};

}  // namespace tessaryn::platform
