// The error of a connection's last failed call, or of a call on its file, as the store reports
// it: SQLite's own code and message, with the system's error beside it where the file itself
// failed.
#pragma once

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <utility>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn::platform::store::detail {

namespace sqlite_error_detail {

inline NSError withSystemError(int code, std::string message, int systemError) {
  NSError error{std::string(kSQLiteErrorDomain), code, std::move(message)};
  // "disk I/O error" alone does not say that the disk is full or the file too large: the
  // system's own error does. Only for failures of the file itself, where it is current.
  const int primary = code & 0xFF;
  if ((primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) &&
      systemError != 0) {
    error.localizedDescription += " (" + std::system_category().message(systemError) + ")";
  }
  return error;
}

}  // namespace sqlite_error_detail

inline NSError sqliteError(sqlite3* db) {
  return sqlite_error_detail::withSystemError(sqlite3_extended_errcode(db), sqlite3_errmsg(db),
                                              sqlite3_system_errno(db));
}

// The error of a call made on a connection's file itself, with the system's error (0: none).
inline NSError fileError(int code, int systemError) {
  return sqlite_error_detail::withSystemError(code, sqlite3_errstr(code), systemError);
}

}  // namespace tessaryn::platform::store::detail
