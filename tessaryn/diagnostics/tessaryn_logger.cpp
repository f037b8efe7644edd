// Log recording onto owner-only files and the sanitised database copy.
#include "tessaryn/diagnostics/tessaryn_logger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/files.h"

namespace tessaryn {

namespace fs = std::filesystem;
using tessaryn::platform::NSError;

namespace {

constexpr std::string_view kErrorDomain = "TessarynFramework.Diagnostics";

NSError diagnosticsError(std::int64_t code, std::string text) {
  return NSError{std::string(kErrorDomain), code, std::move(text)};
}

std::string errnoText(int error) {
  return std::strerror(error);
}

struct Recording {
  std::optional<fs::path> file;
  // Our own descriptor of the file, kept to empty it without reopening anything by name.
  int fd = -1;
  // Where standard output and standard error went before the first recording, to put them
  // back when recording stops.
  int originalOut = -1;
  int originalErr = -1;
};

// Written under the print lock only; read under it too.
Recording& recording() {
  static auto* instance = new Recording();
  return *instance;
}

// Opens the log file for appending: created owner-only, never through a symbolic link, and
// accepted only as a regular file of this user.
int openLogFile(const fs::path& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = errnoText(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    why = "not a regular file of this user";
    ::close(fd);
    return -1;
  }
  if ((info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    why = errnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Points standard output and standard error at `fd`; both or neither.
bool moveStandardStreams(int fd, std::string& why) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(STDOUT_FILENO);
  if (::dup2(fd, STDOUT_FILENO) < 0) {
    why = errnoText(errno);
    if (savedOut >= 0) ::close(savedOut);
    return false;
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    why = errnoText(errno);
    if (savedOut >= 0) {
      ::dup2(savedOut, STDOUT_FILENO);
      ::close(savedOut);
    }
    return false;
  }
  if (savedOut >= 0) ::close(savedOut);
  return true;
}

}  // namespace

std::string TessarynLogger::fileName(tessaryn::platform::Date date) {
  return "TessarynLogs_" + tessaryn::platform::formatDate(date, "yyyy-MM-dd_HH-mm-ss",
                                                          tessaryn::platform::TimeZone::utc());
}

std::optional<fs::path> TessarynLogger::CachesDirectory() {
  return tessaryn::platform::cachesDirectory();
}

std::optional<fs::path> TessarynLogger::logsDirectory() {
  auto caches = CachesDirectory();
  if (!caches) return std::nullopt;
  return *caches / "Logs";
}

bool TessarynLogger::recordLogs() {
  const auto folder = logsDirectory();
  if (!folder) {
    print(PrintCategory::Error, "Error while creating logs folder : no caches folder");
    return false;
  }
  if (const auto error = tessaryn::platform::createOwnerOnlyDirectory(*folder)) {
    print(PrintCategory::Error, "Error while creating logs folder : " + error.message());
    return false;
  }
  const auto path = *folder / (fileName(tessaryn::platform::now()) + ".log");
  bool moved = false;
  std::string why;
  withPrintLock([&] {
    const int fd = openLogFile(path, why);
    if (fd < 0) return;
    auto& before = recording();
    if (before.originalOut < 0) {
      before.originalOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      before.originalErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    }
    if (!moveStandardStreams(fd, why)) {
      ::close(fd);
      return;
    }
    auto& state = recording();
    if (state.fd >= 0) ::close(state.fd);
    state.fd = fd;
    state.file = path;
    moved = true;
  });
  if (!moved) {
    print(PrintCategory::Error, "Error while opening log file " + path.string() + " : " + why);
  }
  return moved;
}

void TessarynLogger::clearText() {
  withPrintLock([] {
    auto& state = recording();
    if (state.fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Every stream on the file appends, so writing goes on at the new end, the start.
    if (::ftruncate(state.fd, 0) != 0) {
      print(PrintCategory::Error, "Error while clearing log file : " + errnoText(errno));
    }
  });
}

void TessarynLogger::stopRecordingLogs() {
  withPrintLock([] {
    auto& state = recording();
    if (state.fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    if (state.originalOut >= 0) ::dup2(state.originalOut, STDOUT_FILENO);
    if (state.originalErr >= 0) ::dup2(state.originalErr, STDERR_FILENO);
    ::close(state.fd);
    state.fd = -1;
    state.file.reset();
  });
}

std::optional<fs::path> TessarynLogger::URLForLogFile() {
  std::optional<fs::path> file;
  withPrintLock([&file] { file = recording().file; });
  return file;
}

// --- Database copy --------------------------------------------------------------------------

namespace {

// Rows that never leave the store: the credential row (tokens, client secret, key) whole, and
// the push token of the host-device row.
constexpr std::string_view kLeftOutTables[] = {"MOAuthToken"};
struct LeftOutColumn {
  std::string_view table;
  std::string_view column;
};
constexpr LeftOutColumn kBlankedColumns[] = {{"MOHostDevice", "apnsToken"}};

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

std::string quoted(std::string_view identifier) {
  std::string out = "\"";
  for (const char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool hasColumn(sqlite3* db, std::string_view table, std::string_view column) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(statement, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, column.data(), static_cast<int>(column.size()), SQLITE_TRANSIENT);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return found;
}

bool hasTable(sqlite3* db, std::string_view table) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(statement, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return found;
}

std::optional<NSError> execute(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return diagnosticsError(3, "Database copy failed: " + text);
}

// The snapshot into the open, empty destination, then the secrets out of it.
std::optional<NSError> backUpAndSanitise(sqlite3* source, sqlite3* destination) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup)
    return diagnosticsError(3, std::string("Database copy failed: ") + sqlite3_errmsg(destination));
  int rc = SQLITE_OK;
  // One step copies every page inside one read transaction: a consistent snapshot even while
  // the framework writes. A writer that holds the lock only delays it.
  for (int attempt = 0; attempt < 500; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return diagnosticsError(3, std::string("Database copy failed: ") + sqlite3_errstr(rc));
  }
  // A single file that opens anywhere, whose deleted rows leave no trace in free pages.
  if (auto error = execute(destination, "PRAGMA journal_mode=DELETE")) return error;
  if (auto error = execute(destination, "PRAGMA secure_delete=ON")) return error;
  for (const auto table : kLeftOutTables) {
    if (!hasTable(destination, table)) continue;
    if (auto error = execute(destination, "DELETE FROM " + quoted(table))) return error;
  }
  for (const auto& [table, column] : kBlankedColumns) {
    if (!hasColumn(destination, table, column)) continue;
    if (auto error = execute(destination,
                             "UPDATE " + quoted(table) + " SET " + quoted(column) + " = NULL")) {
      return error;
    }
  }
  return execute(destination, "VACUUM");
}

}  // namespace

std::optional<fs::path> TessarynCoreDataHelper::getSQLFilePath() {
  const auto folder = TessarynFileManager::DatabaseDirectory();
  if (!folder) return std::nullopt;
  return fs::path(*folder) / std::string(DatabaseFileName);
}

std::optional<fs::path> TessarynCoreDataHelper::databaseCopiesDirectory() {
  auto caches = TessarynLogger::CachesDirectory();
  if (!caches) return std::nullopt;
  return *caches / "DatabaseCopies";
}

std::size_t TessarynCoreDataHelper::removeUnfinishedCopies() {
  const auto folder = databaseCopiesDirectory();
  std::error_code ignored;
  if (!folder || !fs::is_directory(*folder, ignored)) return 0;
  const tessaryn::platform::FolderLock lock(*folder);
  if (!lock.locked()) return 0;
  const std::string name(DatabaseFileName);
  std::size_t removed = tessaryn::platform::removeStaleTemporaries(*folder / name);
  // Copies once took the copy's name and six characters, unhidden, before they took the lock.
  for (fs::directory_iterator entry(*folder, ignored), end; !ignored && entry != end; entry.increment(ignored)) {
    const std::string fileName = entry->path().filename().string();
    std::string_view rest = fileName;
    if (!rest.starts_with(name + ".")) continue;
    rest.remove_prefix(name.size() + 1);
    if (rest.ends_with("-journal")) rest.remove_suffix(std::string_view("-journal").size());
    std::error_code failed;
    if (rest.size() != 6 || !fs::is_regular_file(entry->symlink_status(failed)) ||
        !fs::remove(entry->path(), failed)) {
      continue;
    }
    ++removed;
  }
  return removed;
}

std::optional<fs::path> TessarynCoreDataHelper::moveSQLFile(std::string* failure) {
  const auto fail = [failure](std::string why) -> std::optional<fs::path> {
    print(PrintCategory::Error, "Copy error : " + why);
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  const auto source = getSQLFilePath();
  if (!source) {
    if (failure) *failure = "there is no database folder (the app has no app group configured)";
    return std::nullopt;
  }
  const auto folder = databaseCopiesDirectory();
  if (!folder) return fail("no caches folder");
  if (const auto error = tessaryn::platform::createOwnerOnlyDirectory(*folder)) {
    return fail(error.message());
  }
  const auto destination = *folder / std::string(DatabaseFileName);
  if (const auto error = copyDatabase(*source, destination)) return fail(error->localizedDescription);
  print(PrintCategory::General, "Copied successfully");
  return destination;
}

std::optional<NSError> TessarynCoreDataHelper::copyDatabase(const fs::path& source,
                                                            const fs::path& destination) {
  std::error_code ignored;
  if (!fs::is_regular_file(source, ignored)) {
    return diagnosticsError(1, "Database copy failed: no store file at " + source.string());
  }
  // The copy is built beside its destination under a name of its own and renamed over it
  // once whole, so a reader never sees half a copy and a failure leaves the earlier one. All
  // under the folder's lock, so that what a copy cut off left (the store before its secrets
  // were blanked, maybe) is told from a copy under way and removed, here and at the start.
  const tessaryn::platform::FolderLock lock(destination.parent_path());
  if (!lock.locked()) return diagnosticsError(2, "Database copy failed: " + errnoText(errno));
  tessaryn::platform::removeStaleTemporaries(destination);
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + std::string.
  std::string partialName = ".";
  partialName += destination.filename().string();
  partialName += ".XXXXXX";
  std::string partial = (destination.parent_path() / partialName).string();
  const int fd = ::mkstemp(partial.data());  // mode 0600
  if (fd < 0) return diagnosticsError(2, "Database copy failed: " + errnoText(errno));
  ::close(fd);
  const auto discard = [&partial] {
    std::error_code e;
    fs::remove(partial, e);
    fs::remove(partial + "-journal", e);
  };

  std::optional<NSError> error;
  {
    Connection from;
    Connection to;
    if (sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      error = diagnosticsError(3, std::string("Database copy failed: ") + sqlite3_errmsg(from.db));
    } else if (sqlite3_open_v2(partial.c_str(), &to.db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                               nullptr) != SQLITE_OK) {
      error = diagnosticsError(3, std::string("Database copy failed: ") + sqlite3_errmsg(to.db));
    } else {
      sqlite3_busy_timeout(from.db, 2000);
      error = backUpAndSanitise(from.db, to.db);
    }
  }
  if (error) {
    discard();
    return error;
  }
  ::chmod(partial.c_str(), 0600);
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    const int e = errno;
    discard();
    return diagnosticsError(2, "Database copy failed: " + errnoText(e));
  }
  return std::nullopt;
}

}  // namespace tessaryn
