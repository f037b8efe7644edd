// Where the SDK keeps its files on this host, and the few file-system primitives every
// persistent layer shares: owner-only folders, whole-file reads, atomic replacement, and the
// folder locks under which what a cut-off replacement left is cleaned up.
// The root folder stands in for the phone's sandbox and app-group containers.
//
// Thread safety: all functions may be called from any thread. They read the environment
// on every call, so a test may point TESSARYN_HOME elsewhere between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaryn::platform {

// The root of everything the SDK stores: $TESSARYN_HOME when set and not empty, else
// $XDG_DATA_HOME/tessaryn, else <home>/.local/share/tessaryn. Nothing is created. No value
// when not even a home folder can be found. A $TESSARYN_HOME that exists and is open to group
// or others is warned about (NSLog), once per process.
std::optional<std::filesystem::path> homeDirectory();

// True when `identifier` can name a folder of its own: not empty, not "." or "..", and
// free of '/', '\\', NUL and "..". Anything else could reach outside the containers.
bool isValidGroupIdentifier(std::string_view identifier);

// <root>/AppGroups/<identifier>, created owner-only when missing. No value for an invalid
// identifier (nothing is touched then) or when the folder cannot be created.
std::optional<std::filesystem::path> containerURL(
    std::string_view securityApplicationGroupIdentifier);

// <root>/Caches and <root>/Documents, created owner-only when missing.
std::optional<std::filesystem::path> cachesDirectory();
std::optional<std::filesystem::path> documentsDirectory();

// Creates `folder` and any missing parents with mode 0700 (whatever the umask). A folder
// that already exists is left as it is; a non-folder in the way is an error.
std::error_code createOwnerOnlyDirectory(const std::filesystem::path& folder);

inline constexpr std::filesystem::perms kOwnerOnlyFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Replaces `file` with `contents` so that a reader sees either the old or the new file,
// never a mix: a temporary file beside it is written, flushed to disk, given `permissions`
// and renamed over `file`. The folder must exist. On failure `file` is unchanged and no
// temporary file is left behind.
std::error_code writeFileAtomically(
    const std::filesystem::path& file, std::span<const std::uint8_t> contents,
    std::filesystem::perms permissions = kOwnerOnlyFile);
std::error_code writeFileAtomically(
    const std::filesystem::path& file, std::string_view contents,
    std::filesystem::perms permissions = kOwnerOnlyFile);

// An exclusive lock of a folder (flock of the folder itself) between threads and processes,
// held while this lives and let go when its process ends, however it ends. The writers of a
// folder's files hold it while they write, so that what they leave unfinished can be told
// from what another writer is writing. locked() is false when the folder cannot be opened.
// Thread safety: one thread at a time; two locks of one folder exclude each other even within
// a process.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Removes what writers of `file` cut off before their rename (a kill, a crash, a power cut)
// left beside it: every regular file named ".", the file's name, "." and a suffix (the
// temporaries of writeFileAtomically, and of the writers that named theirs so before it). Call
// it only while every writer of `file` is shut out, under the FolderLock they all hold while
// they write: a temporary seen then is nobody's work. Each removal is logged; the number
// removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& file);

// The whole file as bytes, or no value with `error` set.
std::optional<std::string> readFile(const std::filesystem::path& file,
                                                    std::error_code& error);

// Owns one POSIX file descriptor (negative: none) and closes it on every path out, so an early
// return cannot leak it.
// Thread safety: one thread at a time.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Closes now and reports the result: a failed close can mean lost data.
  std::error_code close();

 private:
  int fd_;
};

}  // namespace tessaryn::platform
