// The framework's folders in the host's app-group container: "Tessaryn" and its subfolders
// for the database, the firmware images and the client certificate. Each path is worked out
// (and its folder created) once per process, on first read, and never changes after.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

// The four folders of one app group, each computed on its first read.
// Thread safety: any thread; concurrent first reads wait for one computation.
class AppGroupFolders {
 public:
  // Gives the configured app-group identifier, or nothing before the host configured one.
  using IdentifierSource = std::function<std::optional<std::string>()>;

  explicit AppGroupFolders(IdentifierSource appGroupIdentifier);

  // Absent when the container cannot be found or a folder cannot be made: for the rest of
  // this object's life.
  std::optional<std::string> tessarynDirectory();
  std::optional<std::string> databaseDirectory();
  std::optional<std::string> firmwareDirectory();
  std::optional<std::string> certificateDirectory();

 private:
  struct Once {
    std::once_flag flag;
    std::optional<std::string> path;
  };
  std::optional<std::string> subfolder(Once& once, std::string_view suffix);

  IdentifierSource appGroupIdentifier_;
  Once top_;
  Once database_;
  Once firmware_;
  Once certificate_;
};

// The process-wide folders. Thread safety: any thread.
struct TessarynFileManager {
  static std::optional<std::string> TessarynDirectory();
  static std::optional<std::string> DatabaseDirectory();
  static std::optional<std::string> FirmwareDirectory();
  static std::optional<std::string> CertificateDirectory();

  // Where the folders read the host configuration's appGroupIdentifier. The SDK's start-up
  // installs it before anything reads a folder.
  static void setAppGroupIdentifierSource(AppGroupFolders::IdentifierSource source);

  // Forgets the folders worked out so far: the next read works them out again, under the
  // home and app group in force then. For tests, each of which has a home of its own.
  static void resetForTesting();
};

}  // namespace tessaryn
