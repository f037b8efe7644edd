// Descriptor files and the accessory folder. The folder is the only trust boundary of the
// link: only its owner may place descriptors and sockets there, and no descriptor can point a
// session at a socket outside it.
#include "tessaryn/platform/accessory/accessory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tessaryn/platform/detail/accessory_folder.h"
#include "tessaryn/platform/files.h"

namespace tessaryn::platform {
namespace fs = std::filesystem;

namespace {

// Turns descriptor text into accessory values and back, decides whether a folder may serve as the
// accessory folder, and fits socket paths into a socket address. A folder named by the environment
// or the home folder goes through prepareAccessoryDirectory(), one given directly through
// checkAccessoryDirectory(), and both end in checkFolder(). parseAccessoryDescriptor() only joins
// socket names to the folder it is handed, so the caller must have had that folder checked before.
// The functions here keep no state between calls and report a refusal as a returned error.
constexpr const char* kTextFields[] = {"name",         "manufacturer",     "modelNumber",
                                       "serialNumber", "firmwareRevision", "hardwareRevision"};

// Must be kept in step with kTextFields: the last return answers for every key not matched above
// it, so a new key without its own branch would be stored as the hardware revision.
std::string* textField(EAAccessory& accessory, std::string_view key) {
  if (key == "name") return &accessory.name;
  if (key == "manufacturer") return &accessory.manufacturer;
  if (key == "modelNumber") return &accessory.modelNumber;
  if (key == "serialNumber") return &accessory.serialNumber;
  if (key == "firmwareRevision") return &accessory.firmwareRevision;
  return &accessory.hardwareRevision;
}

NSError invalid(std::string description) {
  return accessoryError(AccessoryErrorCode::invalidDescriptor, std::move(description));
}

}  // namespace

NSError accessoryError(AccessoryErrorCode code, std::string description) {
  return NSError{std::string(kAccessoryErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description)};
}

std::string description(const EAAccessory& accessory) {
  std::ostringstream out;
  out << "EAAccessory(connectionID: " << accessory.connectionID << ", name: \"" << accessory.name
      << "\", manufacturer: \"" << accessory.manufacturer << "\", modelNumber: \""
      << accessory.modelNumber << "\", serialNumber: \"" << accessory.serialNumber
      << "\", firmwareRevision: \"" << accessory.firmwareRevision << "\", hardwareRevision: \""
      << accessory.hardwareRevision << "\", protocolStrings: [";
  // The separator goes before every element but the first: two protocols come out as ["a", "b"],
  // an empty list as [].
  for (std::size_t i = 0; i < accessory.protocolStrings.size(); ++i) {
    out << (i == 0 ? "\"" : ", \"") << accessory.protocolStrings[i] << '"';
  }
  out << "])";
  return out.str();
}

bool isPlainFileName(std::string_view name) {
  // The length 2 is spelled out because a view made from the literal alone would end at its NUL
  // and look for '/' only. "a/b" is refused, "a.b" passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace {

// Why `folder`, which is there, cannot be the accessory folder, or nothing when it can; a
// missing folder cannot be read.
std::optional<std::string> folderProblem(const fs::path& folder) {
  struct stat info {};
  // stat() would describe the target of a link, and the symbolic link test below could then never
  // match.
  if (::lstat(folder.c_str(), &info) != 0) return "cannot be read: " + std::error_code(errno, std::generic_category()).message();
  if (S_ISLNK(info.st_mode)) {
    return std::string("is a symbolic link; it must be a folder itself, owned by this user and closed to "
                       "everyone else (0700)");
  }
  if (S_ISREG(info.st_mode)) return std::string("is a file, not a folder");
  if (!S_ISDIR(info.st_mode)) return std::string("is not a folder");
  if (info.st_uid != ::geteuid()) {
    return std::string("belongs to another user; it must be this user's and closed to everyone else (0700)");
  }
  // Only the bits of group and others count: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes. The owner's own bits are not looked at.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    // The mask leaves at most four octal digits, so with the closing NUL five of the eight bytes
    // are used; 0755 is shown as "0755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "is open to others (mode " + std::string(mode) + "); it must be closed to everyone but this user (0700)";
  }
  return std::nullopt;
}

// `origin` says which setting named the folder, for the error: empty when none did.
AccessoryResult<fs::path> checkFolder(const fs::path& folder, const std::string& origin) {
  // The problem texts start with a verb and `origin` brings its own leading space, so the parts
  // join into one sentence whether or not a setting is named.
  if (auto problem = folderProblem(folder)) {
    return accessoryError(AccessoryErrorCode::folderNotOwnerOnly,
                          "The accessory folder " + folder.string() + origin + " " + *problem + ".");
  }
  return folder;
}

}  // namespace

AccessoryResult<fs::path> checkAccessoryDirectory(const fs::path& folder) { return checkFolder(folder, {}); }

AccessoryResult<fs::path> accessoryDirectory() {
  const char* configured = std::getenv("TESSARYN_ACCESSORY_DIR");
  if (configured != nullptr && *configured != '\0') {
    return detail::prepareAccessoryDirectory(configured, "TESSARYN_ACCESSORY_DIR");
  }
  auto home = homeDirectory();
  if (!home) {
    return accessoryError(AccessoryErrorCode::folderNotOwnerOnly,
                          "No home folder for the accessory folder.");
  }
  return detail::prepareAccessoryDirectory(*home / "Accessories", "under TESSARYN_HOME");
}

AccessoryResult<fs::path> detail::prepareAccessoryDirectory(const fs::path& named,
                                                            std::string_view setting) {
  // Gives, for example, " (TESSARYN_ACCESSORY_DIR)", placed right after the folder's path in both
  // error texts.
  const std::string origin = setting.empty() ? "" : " (" + std::string(setting) + ")";
  std::error_code error;
  // Made absolute first, so that the returned path keeps its meaning if the working directory
  // changes later.
  const fs::path folder = fs::absolute(named, error);
  // Something already there in its place is told for what it is, not as a folder that cannot
  // be made.
  struct stat info {};
  const bool there = !error && ::lstat(folder.c_str(), &info) == 0;
  if (!error && !there) error = createOwnerOnlyDirectory(folder);
  if (error) {
    return accessoryError(AccessoryErrorCode::folderNotOwnerOnly,
                          "The accessory folder " + folder.string() + origin +
                              " cannot be created: " + error.message() + ".");
  }
  // Runs for a folder made just now as well, so the answer rests on what is on disk and not on how
  // it came to be there.
  return checkFolder(folder, origin);
}

AccessoryResult<EAAccessory> parseAccessoryDescriptor(std::string_view json,
                                                      const fs::path& folder) {
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // one test refuses both cases.
  const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return invalid("The descriptor is not a JSON object.");

  EAAccessory accessory;
  const auto id = document.find("connectionID");
  // The parser keeps every non-negative integer as unsigned.
  if (id == document.end() || !id->is_number_unsigned()) {
    return invalid("connectionID must be a non-negative integer.");
  }
  accessory.connectionID = id->get<std::uint64_t>();

  // A missing key leaves the text empty, but a key set to null is there and is not a string, so it
  // is refused.
  for (const char* key : kTextFields) {
    const auto field = document.find(key);
    if (field == document.end()) continue;
    if (!field->is_string()) return invalid(std::string(key) + " must be a text.");
    *textField(accessory, key) = field->get<std::string>();
  }

  const auto protocols = document.find("protocolStrings");
  if (protocols == document.end() || !protocols->is_array()) {
    return invalid("protocolStrings must be a list of texts.");
  }
  // Order and duplicates are kept, and an empty list is accepted.
  for (const auto& protocol : *protocols) {
    if (!protocol.is_string()) return invalid("protocolStrings must be a list of texts.");
    accessory.protocolStrings.push_back(protocol.get<std::string>());
  }

  const auto socket = document.find("socket");
  const auto device = document.find("device");
  // Compares two "is missing" flags: they are equal when both entries are missing and when both
  // are given, and each case is refused. An entry set to null counts as given and fails the type
  // test below.
  if ((socket == document.end()) == (device == document.end())) {
    return invalid("A descriptor names exactly one endpoint: socket or device.");
  }
  if (socket != document.end()) {
    if (!socket->is_string()) return invalid("socket must be a text.");
    const auto name = socket->get<std::string>();
    // Must come before the join below: joining a path with an absolute name drops the folder
    // altogether, and ".." would lead out of it.
    if (!isPlainFileName(name)) {
      return accessoryError(
          AccessoryErrorCode::unsafeEndpoint,
          "The socket \"" + name + "\" must be a plain file name inside the accessory folder.");
    }
    accessory.endpoint = {AccessoryEndpoint::Kind::socket, name, folder / name};
  } else {
    if (!device->is_string()) return invalid("device must be a text.");
    const auto path = device->get<std::string>();
    // The empty test has to stand first, as front() on an empty string is undefined. A NUL is
    // refused because system calls would take the path as ending there.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      return accessoryError(AccessoryErrorCode::unsafeEndpoint,
                            "The device \"" + path + "\" must be an absolute path.");
    }
    accessory.endpoint = {AccessoryEndpoint::Kind::device, path, fs::path(path)};
  }
  return accessory;
}

std::string accessoryDescriptorJSON(const EAAccessory& accessory) {
  nlohmann::json document{
      {"connectionID", accessory.connectionID},
      {"name", accessory.name},
      {"manufacturer", accessory.manufacturer},
      {"modelNumber", accessory.modelNumber},
      {"serialNumber", accessory.serialNumber},
      {"firmwareRevision", accessory.firmwareRevision},
      {"hardwareRevision", accessory.hardwareRevision},
      {"protocolStrings", accessory.protocolStrings},
  };
  // The name is written, not the joined path, so a socket descriptor holds no folder and is joined
  // to whichever folder the reader passes.
  if (accessory.endpoint.kind == AccessoryEndpoint::Kind::socket) {
    document["socket"] = accessory.endpoint.name;
  } else {
    document["device"] = accessory.endpoint.name;
  }
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw instead. Such a text therefore does not read back equal.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::error_code writeAccessoryDescriptor(const fs::path& folder, std::string_view stem,
                                         const EAAccessory& accessory) {
  if (!isPlainFileName(stem)) return std::make_error_code(std::errc::invalid_argument);
  return writeFileAtomically(folder / (std::string(stem) + ".json"),
                             accessoryDescriptorJSON(accessory));
}

AccessoryResult<UnixSocketPath> UnixSocketPath::make(const fs::path& socket) {
  constexpr std::size_t kAddressSize = sizeof(sockaddr_un::sun_path);
  std::string path = socket.string();
  // Strictly less, to leave room for the closing NUL: with the 108 bytes Linux gives sun_path, a
  // path of 107 bytes is used as it is and one of 108 takes the way through the folder. No
  // descriptor is held in the short case.
  if (path.size() < kAddressSize) return UnixSocketPath(std::move(path), nullptr);

  const std::string name = socket.filename().string();
  // A bare file name has no parent path, and opening an empty path would fail.
  const fs::path folder = socket.has_parent_path() ? socket.parent_path() : fs::path(".");
  // O_PATH gives a handle for reaching through the folder without needing read permission on it,
  // O_DIRECTORY fails on anything else, and O_CLOEXEC keeps the handle from programs started
  // later.
  const int opened = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    return accessoryError(AccessoryErrorCode::endpointUnavailable,
                          "The socket path " + path + " is too long for a Unix-domain socket, "
                          "and its folder cannot be opened: " + std::strerror(errno) + ".");
  }
  // Owned from here on, so the error return below releases it too.
  auto descriptor = std::make_shared<FileDescriptor>(opened);
  // With descriptor 7 and the name "case.sock" this is "/proc/self/fd/7/case.sock", 25 bytes
  // however deep the folder lies. It has meaning only in this process and while the descriptor is
  // open, which is why the result takes the descriptor along.
  std::string shortPath = "/proc/self/fd/" + std::to_string(descriptor->get()) + "/" + name;
  // The folder no longer adds to the length, but the name still does: a one-digit descriptor
  // leaves 91 bytes for it. A path ending in '/' has an empty file name and is refused here.
  if (!isPlainFileName(name) || shortPath.size() >= kAddressSize) {
    return accessoryError(AccessoryErrorCode::endpointUnavailable,
                          "The socket path " + path + " is too long for a Unix-domain socket, "
                          "even through its folder's descriptor.");
  }
  return UnixSocketPath(std::move(shortPath), std::move(descriptor));
}

}  // namespace tessaryn::platform
