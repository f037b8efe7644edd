/// @file
/// Accessories as the platform describes them, and the folder through which they appear here:
/// each connected accessory is one descriptor file `<name>.json` in an owner-only folder,
/// naming its identity, its protocol strings and its endpoint (a Unix-domain socket in that
/// same folder, or a serial device).
///
/// Thread safety: values and pure functions; the file functions may be called from any thread.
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

/// The error domain of accessoryError().
inline constexpr std::string_view kAccessoryErrorDomain = "platform.accessory";

/// The codes of errors in kAccessoryErrorDomain.
enum class AccessoryErrorCode : int {
  /// The descriptor is not JSON of the expected shape.
  invalidDescriptor = 1,
  /// The endpoint would leave the accessory folder, or is not a socket or device.
  unsafeEndpoint = 2,
  /// The accessory folder cannot be made, or others could reach into it.
  folderNotOwnerOnly = 3,
  /// The endpoint could not be opened.
  endpointUnavailable = 4,
  /// The accessory does not speak the protocol asked for.
  protocolNotSupported = 5,
};

/// An error of kAccessoryErrorDomain with `code` and `description` as its localized description.
TESSARYN_EXPORT NSError accessoryError(AccessoryErrorCode code, std::string description);

/// The outcome of an accessory operation: a value of type `T`, or the error that stood in its
/// way. Thread safety: a plain value; copies may be used on any thread, one object is not
/// synchronised.
template <class T>
class TESSARYN_EXPORT AccessoryResult {
 public:
  /// A successful result holding `value`.
  AccessoryResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  /// A failed result holding `error`.
  AccessoryResult(NSError error) : storage_(std::in_place_index<1>, std::move(error)) {}

  /// True when the result holds a value, false when it holds an error.
  bool ok() const { return storage_.index() == 0; }
  /// The same as ok().
  explicit operator bool() const { return ok(); }
  /// The value. Only when ok(); otherwise throws std::bad_variant_access.
  T& value() & { return std::get<0>(storage_); }
  /// The value. Only when ok(); otherwise throws std::bad_variant_access.
  const T& value() const& { return std::get<0>(storage_); }
  /// The value, moved out of the result. Only when ok(); otherwise throws
  /// std::bad_variant_access.
  T&& value() && { return std::get<0>(std::move(storage_)); }
  /// The error. Only when !ok(); otherwise throws std::bad_variant_access.
  const NSError& error() const { return std::get<1>(storage_); }

 private:
  std::variant<T, NSError> storage_;
};

/// Where an accessory is reached: a Unix-domain socket in the accessory folder, or a serial
/// device. Thread safety: a plain value.
struct TESSARYN_EXPORT AccessoryEndpoint {
  /// The kind of endpoint, as the descriptor's `socket` or `device` entry names it.
  enum class Kind {
    socket,  ///< A Unix-domain socket inside the accessory folder.
    device   ///< A serial device, named by its absolute path.
  };
  /// Which kind of endpoint this is; a socket unless set.
  Kind kind = Kind::socket;
  /// Socket: the file name inside the accessory folder. Device: the device's absolute path.
  std::string name;
  /// The path that is opened: the folder joined with the socket's name, or the device path.
  std::filesystem::path path;

  /// Equal when kind, name and path are all equal.
  bool operator==(const AccessoryEndpoint&) const = default;
};

/// One connected accessory, as the accessory manager lists it. The fields are read from the
/// accessory's descriptor under the same names. Thread safety: a plain value.
struct TESSARYN_EXPORT EAAccessory {
  /// Unique per connection; a reconnected accessory gets a new one.
  std::uint64_t connectionID = 0;
  /// The accessory's name; empty when the descriptor gives none.
  std::string name;
  /// The accessory's manufacturer; empty when the descriptor gives none.
  std::string manufacturer;
  /// The accessory's model number; empty when the descriptor gives none.
  std::string modelNumber;
  /// The accessory's serial number; empty when the descriptor gives none.
  std::string serialNumber;
  /// The accessory's firmware revision; empty when the descriptor gives none.
  std::string firmwareRevision;
  /// The accessory's hardware revision; empty when the descriptor gives none.
  std::string hardwareRevision;
  /// The protocols the accessory speaks, in the descriptor's order.
  std::vector<std::string> protocolStrings;
  /// Where the accessory is reached.
  AccessoryEndpoint endpoint;

  /// Equal when every field is equal, the connection ID included.
  bool operator==(const EAAccessory&) const = default;
};

/// A readable one-line account of the accessory, for logs.
TESSARYN_EXPORT std::string description(const EAAccessory& accessory);

/// The accessory folder, where the case's descriptor appears when it connects:
/// $TESSARYN_ACCESSORY_DIR when set and not empty, else `<root>/Accessories` under the SDK's
/// root folder ($TESSARYN_HOME, else $XDG_DATA_HOME/tessaryn, else ~/.local/share/tessaryn).
/// Created owner-only when missing; an existing folder must be a real folder (not a link) owned
/// by this user with no access for group or others. Otherwise the error is
/// AccessoryErrorCode::folderNotOwnerOnly, saying which (no home folder; the folder cannot be
/// created or read, is a symbolic link, a file, another user's, or open to others) and naming
/// the setting the folder came from.
TESSARYN_EXPORT AccessoryResult<std::filesystem::path> accessoryDirectory();

/// `folder` when it passes accessoryDirectory()'s checks (a real folder, owned by this user,
/// closed to everyone else), else the AccessoryErrorCode::folderNotOwnerOnly error saying why.
TESSARYN_EXPORT AccessoryResult<std::filesystem::path> checkAccessoryDirectory(
    const std::filesystem::path& folder);

/// True for a plain file name that stays inside its folder: not empty, not "." or "..", and
/// free of '/' and NUL.
TESSARYN_EXPORT bool isPlainFileName(std::string_view name);

/// Reads a descriptor. Required: `connectionID` (a non-negative integer), `protocolStrings`
/// (texts) and exactly one endpoint, `socket` (a plain file name in `folder`) or `device` (an
/// absolute path). The identity texts may be left out (empty) but must be texts when given.
/// Errors: AccessoryErrorCode::invalidDescriptor for text that is not such an object (its
/// description says what is wrong), AccessoryErrorCode::unsafeEndpoint for a socket name that is
/// not a plain file name or a device path that is not absolute.
TESSARYN_EXPORT AccessoryResult<EAAccessory> parseAccessoryDescriptor(
    std::string_view json, const std::filesystem::path& folder);

/// The descriptor text of `accessory`, as parseAccessoryDescriptor() reads it.
TESSARYN_EXPORT std::string accessoryDescriptorJSON(const EAAccessory& accessory);

/// Writes `<folder>/<stem>.json` atomically (a reader sees the old file, or the new one whole).
/// Returns no error on success; std::errc::invalid_argument, writing nothing, for a `stem` that
/// is not a plain file name; else the file system's error.
TESSARYN_EXPORT std::error_code writeAccessoryDescriptor(const std::filesystem::path& folder,
                                                         std::string_view stem,
                                                         const EAAccessory& accessory);

/// A path to a Unix-domain socket that fits a socket address, however deep its folder lies.
/// A socket whose own path is too long (a folder deep below the home) is reached through an
/// open descriptor of its folder, as `/proc/self/fd/<descriptor>/<name>`; the descriptor stays
/// open while the value lives. Too long even so, or a folder that cannot be opened: a clear
/// error.
///
/// Thread safety: a value; copies share the folder's descriptor, which closes with the last.
class TESSARYN_EXPORT UnixSocketPath {
 public:
  /// The path as it is when it fits a socket address, else the path through the folder's
  /// descriptor. Fails with AccessoryErrorCode::endpointUnavailable when the folder cannot be
  /// opened or the shortened path still does not fit. Any thread.
  static AccessoryResult<UnixSocketPath> make(const std::filesystem::path& socket);

  /// The path to pass to connect() or bind(); valid while this value (or a copy) lives.
  const std::string& path() const { return path_; }

 private:
  UnixSocketPath(std::string path, std::shared_ptr<const void> folder)
      : path_(std::move(path)), folder_(std::move(folder)) {}

  std::string path_;
  std::shared_ptr<const void> folder_;  // the folder's descriptor, when it is used
};

}  // namespace tessaryn::platform
