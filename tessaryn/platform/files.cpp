// The SDK's folders on this host and the shared file primitives, on std::filesystem and
// POSIX calls so that modes and flushing are exactly what the callers ask for.
#include "tessaryn/platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tessaryn/platform/log.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

std::optional<fs::path> nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> userHome() {
  if (auto home = nonEmptyEnvironment("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// The SDK's own folders and files inside are owner-only, but a root that others may enter lets
// them see, and perhaps replace, what sits in it. Said once per root and process.
void warnIfOpenToOthers(const fs::path& root) {
  struct stat info {};
  // Only a folder's mode matters: a file or a missing root is refused where it is used, with
  // that cause, and chmod would not help.
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0) {
    return;
  }
  static std::mutex mutex;
  static auto* warned = new std::set<std::string>();
  {
    std::lock_guard lock(mutex);
    if (!warned->insert(root.string()).second) return;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  NSLog("Warning: TESSARYN_HOME " + root.string() + " is open to other users (mode " + mode +
        "); make it owner-only (chmod 700).");
}

std::optional<fs::path> ownerOnlySubfolder(const char* name) {
  auto root = homeDirectory();
  if (!root) return std::nullopt;
  fs::path folder = *root / name;
  if (createOwnerOnlyDirectory(folder)) return std::nullopt;
  return folder;
}

std::error_code writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

std::optional<fs::path> homeDirectory() {
  if (auto home = nonEmptyEnvironment("TESSARYN_HOME")) {
    warnIfOpenToOthers(*home);
    return home;
  }
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (auto data = nonEmptyEnvironment("XDG_DATA_HOME"); data && data->is_absolute()) {
    return *data / "tessaryn";
  }
  if (auto home = userHome()) return *home / ".local" / "share" / "tessaryn";
  return std::nullopt;
}

bool isValidGroupIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == "..") return false;
  if (identifier.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return false;
  }
  return identifier.find("..") == std::string_view::npos;
}

std::optional<fs::path> containerURL(std::string_view securityApplicationGroupIdentifier) {
  if (!isValidGroupIdentifier(securityApplicationGroupIdentifier)) return std::nullopt;
  auto root = homeDirectory();
  if (!root) return std::nullopt;
  fs::path folder = *root / "AppGroups" / fs::path(securityApplicationGroupIdentifier);
  if (createOwnerOnlyDirectory(folder)) return std::nullopt;
  return folder;
}

std::optional<fs::path> cachesDirectory() {
  return ownerOnlySubfolder("Caches");
}

std::optional<fs::path> documentsDirectory() {
  return ownerOnlySubfolder("Documents");
}

std::error_code createOwnerOnlyDirectory(const fs::path& folder) {
  if (folder.empty()) return std::make_error_code(std::errc::invalid_argument);
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode is filtered by the umask; set it exactly.
      if (::chmod(prefix.c_str(), 0700) != 0) return lastError();
      continue;
    }
    if (errno != EEXIST) return lastError();
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::error_code writeFileAtomically(const fs::path& file, std::span<const std::uint8_t> contents,
                                    fs::perms permissions) {
  if (!file.has_filename()) return std::make_error_code(std::errc::invalid_argument);
  fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // The temporary file sits in the same folder so that the rename cannot cross file systems.
  std::string tempName = ".";
  tempName += file.filename().string();
  tempName += ".tmp.XXXXXX";
  std::string pattern = (folder / tempName).string();
  FileDescriptor temp(::mkostemp(pattern.data(), O_CLOEXEC));
  if (temp.get() < 0) return lastError();

  auto fail = [&pattern](std::error_code error) {
    ::unlink(pattern.c_str());
    return error;
  };
  if (::fchmod(temp.get(), static_cast<mode_t>(permissions & fs::perms::mask)) != 0) {
    return fail(lastError());
  }
  if (auto error = writeAll(temp.get(), contents.data(), contents.size())) return fail(error);
  if (::fsync(temp.get()) != 0) return fail(lastError());
  if (auto error = temp.close()) return fail(error);
  if (::rename(pattern.c_str(), file.c_str()) != 0) return fail(lastError());

  // Makes the rename itself durable. The new file is already in place, so a failure here
  // is not reported as a failed write.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::error_code writeFileAtomically(const fs::path& file, std::string_view contents,
                                    fs::perms permissions) {
  return writeFileAtomically(
      file,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                    contents.size()),
      permissions);
}

FolderLock::FolderLock(const fs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  int result;
  do {
    result = ::flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  locked_ = result == 0;
}

FolderLock::~FolderLock() {
  // Closing the descriptor lets the lock go.
  if (fd_ >= 0) ::close(fd_);
}

std::size_t removeStaleTemporaries(const fs::path& file) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + std::string.
  std::string prefix = ".";
  prefix += file.filename().string();
  prefix += ".";
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const auto name = entry->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::error_code ignored;
    if (!fs::is_regular_file(entry->symlink_status(ignored)) || !fs::remove(entry->path(), ignored)) continue;
    ++removed;
    NSLog("Removed " + entry->path().string() + ", left by a write that was cut off");
  }
  return removed;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code FileDescriptor::close() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? std::error_code{} : lastError();
}

std::optional<std::string> readFile(const fs::path& file, std::error_code& error) {
  error.clear();
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = lastError();
    return std::nullopt;
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      error = lastError();
      return std::nullopt;
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

}  // namespace tessaryn::platform
