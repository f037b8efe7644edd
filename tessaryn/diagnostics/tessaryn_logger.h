// Log recording and the database copy of the debug tools.
//
// TessarynLogger sends the process's standard output and standard error into a log file of its
// own, so that every line of the categorised print (which writes standard error in this build)
// and anything else the process writes lands there. TessarynCoreDataHelper names the store file
// and makes copies of it that are safe to take while the framework writes and safe to hand on:
// made through SQLite's backup interface (a store in write-ahead mode keeps its recent rows
// outside the main file) and without the token and credential rows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"

namespace tessaryn {

// Thread safety: any thread; recording and clearing are serialised with the print lock, so no
// line is half written when the file changes.
class TessarynLogger {
 public:
  // Starts a new file Logs/TessarynLogs_<yyyy-MM-dd_HH-mm-ss>.log (UTC) under CachesDirectory(),
  // owner-only, and moves standard output and standard error onto it. The file is opened and
  // checked (a regular file of ours) before either stream moves: on any failure the reason is
  // printed (Error) and both streams stay where they were. Two calls within the same second
  // continue the same file. True when recording into the new file.
  static bool recordLogs();
  // Empties the file being recorded; later lines go on at its start. Nothing without a
  // recording in this process.
  static void clearText();
  // Ends the recording: standard output and standard error go back where they were before the
  // first recording, and the file is closed. Nothing while not recording.
  static void stopRecordingLogs();
  // The file being recorded; no value until recordLogs() has succeeded in this process.
  static std::optional<std::filesystem::path> URLForLogFile();
  // The caches folder, the parent of "Logs"; no value when there is no home folder.
  static std::optional<std::filesystem::path> CachesDirectory();
  // CachesDirectory()/Logs (not created here).
  static std::optional<std::filesystem::path> logsDirectory();
  // "TessarynLogs_" + the date as yyyy-MM-dd_HH-mm-ss in UTC, Gregorian, fixed digits: the
  // names of one folder sort by time.
  static std::string fileName(tessaryn::platform::Date date);

  TessarynLogger() = delete;
};

// Thread safety: any thread.
class TessarynCoreDataHelper {
 public:
  // The store file: the database folder followed by DatabaseFileName; no value without a
  // database folder. The file's existence is not tested.
  static std::optional<std::filesystem::path> getSQLFilePath();
  // The private folder the copies go to: CachesDirectory()/DatabaseCopies (created owner-only
  // on use). Not the documents folder, which a phone may share.
  static std::optional<std::filesystem::path> databaseCopiesDirectory();
  // Copies the store into databaseCopiesDirectory() under DatabaseFileName, replacing an
  // earlier copy, and gives the copy's path. Failures are printed (Error) and give no value;
  // `failure`, when given, receives why (also that there is no database folder, which is not
  // printed).
  static std::optional<std::filesystem::path> moveSQLFile(std::string* failure = nullptr);
  // The copy itself: a consistent snapshot of the SQLite file `source` (its write-ahead log
  // included) written to `destination` (owner-only, replaced atomically), with the token and
  // credential rows left out and the freed pages wiped. The source is only read.
  static std::optional<tessaryn::platform::NSError> copyDatabase(
      const std::filesystem::path& source, const std::filesystem::path& destination);
  // Removes from databaseCopiesDirectory() what copies cut off (a kill, a crash) left, under
  // the folder's lock that every copy holds; the number removed. The SDK's start calls it.
  static std::size_t removeUnfinishedCopies();

  TessarynCoreDataHelper() = delete;
};

}  // namespace tessaryn
