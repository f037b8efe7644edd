// The error of a connection's last failed call, as the store reports it: SQLite's own code and
// message, with the system's error beside it where the file itself failed.
#pragma once

#include <sqlite3.h>

#include <string>
#include <system_error>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn::platform::store::detail {

inline NSError sqliteError(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  NSError error{std::string(kSQLiteErrorDomain), code, sqlite3_errmsg(db)};
  // "disk I/O error" alone does not say that the disk is full or the file too large: the
  // system's own error does. Only for failures of the file itself, where it is current.
  const int primary = code & 0xFF;
  const int systemError = sqlite3_system_errno(db);
  if ((primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) &&
      systemError != 0) {
    error.localizedDescription += " (" + std::system_category().message(systemError) + ")";
  }
  return error;
}

}  // namespace tessaryn::platform::store::detail
