// The database copy: a consistent snapshot of a store in write-ahead mode taken while rows keep
// arriving, without the credential rows, in a private folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_home.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/diagnostics/tessaryn_logger.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::TessarynCoreDataHelper;

// Holds one SQLite connection for the length of a scope. Failures in opening and in exec are
// recorded with ADD_FAILURE, which fails the test but lets it run on, so a writer thread can still
// finish and be joined.
struct Db {
  sqlite3* handle = nullptr;
  // The default flags create a missing file. A finished copy is opened with SQLITE_OPEN_READONLY
  // instead, so a copy that was not written shows up as a failure and not as a new, empty
  // database.
  explicit Db(const fs::path& file, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(file.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
    }
    // Waits up to five seconds for a lock held by another connection, since the writer thread and
    // the copy use the same store at once.
    sqlite3_busy_timeout(handle, 5000);
  }
  ~Db() { sqlite3_close_v2(handle); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }
  // Gives the first column of the first row as text. No row, a NULL and a failed prepare come back
  // as different marked strings, so a failed comparison tells them apart.
  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string value = "<none>";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return "<error: " + std::string(sqlite3_errmsg(handle)) + ">";
    }
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* raw = sqlite3_column_text(statement, 0);
      // The text belongs to the statement, so it is copied into value before sqlite3_finalize
      // frees it.
      value = raw ? reinterpret_cast<const char*>(raw) : "<null>";
    }
    sqlite3_finalize(statement);
    return value;
  }
  long long number(const std::string& sql) { return std::stoll(text(sql)); }
};

// A store shaped like the framework's: the credential row, the host-device row with its push
// token, and a table of samples; in write-ahead mode with checkpoints off, so every row lives in
// the log and none in the main file.
void makeStore(const fs::path& file) {
  Db db(file);
  db.exec("PRAGMA journal_mode=WAL");
  // This setting belongs to the connection and is not stored in the file, unlike write-ahead mode,
  // so a later connection has to set it again for itself.
  db.exec("PRAGMA wal_autocheckpoint=0");
  db.exec(
      R"(CREATE TABLE "MOAuthToken" (Z_PK INTEGER PRIMARY KEY, "accessToken" TEXT, "clientSecret" TEXT))");
  db.exec(
      R"(CREATE TABLE "MOHostDevice" (Z_PK INTEGER PRIMARY KEY, "apnsToken" TEXT, "serialNumber" TEXT))");
  db.exec(R"(CREATE TABLE "MOEnvironment" (Z_PK INTEGER PRIMARY KEY, "temperature" REAL))");
  db.exec(R"(INSERT INTO "MOAuthToken" VALUES (1, 'access-SECRET-1', 'client-SECRET-2'))");
  db.exec(R"(INSERT INTO "MOHostDevice" VALUES (1, 'push-SECRET-3', 'HOST-1'))");
}

// Searches the raw bytes and not the rows, because SQLite can leave deleted text in unused space
// that no query shows. A file that cannot be read counts as empty and gives false.
bool fileHolds(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

class DatabaseCopy : public ::testing::Test {
 protected:
  test_support::TempHome home_;
};

TEST_F(DatabaseCopy, ACopyTakenDuringWritesIsWholeAndHoldsNoCredentials) {
  const auto store = home_.path() / "store.sqlite";
  makeStore(store);
  // Stays open to the end of the test. When the last connection to a store closes, SQLite normally
  // moves the log into the main file, and the copy would then no longer have to read the log.
  Db writerDb(store);
  writerDb.exec("PRAGMA wal_autocheckpoint=0");
  for (int i = 0; i < 200; ++i)
    writerDb.exec("INSERT INTO \"MOEnvironment\" (temperature) VALUES (20.5)");

  std::atomic<bool> stop{false};
  std::atomic<long long> written{200};
  std::thread writer([&] {
    Db db(store);
    while (!stop) {
      db.exec(
          "BEGIN; INSERT INTO \"MOEnvironment\" (temperature) VALUES (21.0); "
          "INSERT INTO \"MOEnvironment\" (temperature) VALUES (22.0); COMMIT");
      // Raised after exec returns, so the count can lag behind the committed rows but does not run
      // ahead of them.
      written += 2;
    }
  });
  while (written < 400) std::this_thread::yield();
  // Read before the copy starts, so it is a lower bound for the rows the copy must hold: at least
  // 400, the 200 first rows and 100 pairs.
  const long long before = written;
  const auto copy = home_.path() / "Copies" / "Tessaryn_1.2.sqlite";
  fs::create_directories(copy.parent_path());
  const auto error = TessarynCoreDataHelper::copyDatabase(store, copy);
  // The writer is stopped and joined before the first ASSERT, which returns from the test on
  // failure; destroying a thread that is still joinable would end the process.
  stop = true;
  writer.join();
  ASSERT_FALSE(error) << error->localizedDescription;

  Db result(copy, SQLITE_OPEN_READONLY);
  EXPECT_EQ(result.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(result.text("PRAGMA journal_mode"), "delete");
  // Rows still in the write-ahead log are in the copy, and pairs of one transaction stay whole.
  const auto rows = result.number("SELECT count(*) FROM \"MOEnvironment\"");
  EXPECT_GE(rows, before);
  // The store starts with 200 rows and grows by two per transaction, so an odd count would mean
  // that half a transaction was copied.
  EXPECT_EQ(rows % 2, 0);
  EXPECT_EQ(result.number("SELECT count(*) FROM \"MOAuthToken\""), 0);
  EXPECT_EQ(result.text("SELECT apnsToken FROM \"MOHostDevice\""), "<null>");
  EXPECT_EQ(result.text("SELECT serialNumber FROM \"MOHostDevice\""), "HOST-1");
  for (const char* secret : {"access-SECRET-1", "client-SECRET-2", "push-SECRET-3"}) {
    EXPECT_FALSE(fileHolds(copy, secret)) << secret;
  }
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
  // The source keeps its secrets.
  EXPECT_EQ(writerDb.number("SELECT count(*) FROM \"MOAuthToken\""), 1);
}

TEST_F(DatabaseCopy, TheStoreIsCopiedIntoAPrivateFolderReplacingTheEarlierCopy) {
  tessaryn::TessarynFileManager::setAppGroupIdentifierSource(
      [] { return std::optional<std::string>("group.com.example.copy"); });
  const auto store = TessarynCoreDataHelper::getSQLFilePath();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->filename(), "Tessaryn_1.2.sqlite");
  fs::create_directories(store->parent_path());
  makeStore(*store);

  const auto first = TessarynCoreDataHelper::moveSQLFile();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, home_.path() / "Caches" / "DatabaseCopies" / "Tessaryn_1.2.sqlite");
  EXPECT_EQ(fs::status(first->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  {
    // The first copy was made with no samples in the store, so the count of 1 below can only come
    // from the second call having replaced it.
    Db db(*store);
    db.exec("INSERT INTO \"MOEnvironment\" (temperature) VALUES (30.0)");
  }
  ASSERT_TRUE(TessarynCoreDataHelper::moveSQLFile());
  Db copy(*first, SQLITE_OPEN_READONLY);
  EXPECT_EQ(copy.number("SELECT count(*) FROM \"MOEnvironment\""), 1);
  EXPECT_FALSE(fs::exists(home_.path() / "Documents" / "Tessaryn_1.2.sqlite"));
}

TEST_F(DatabaseCopy, AFailedCopyKeepsTheEarlierOneAndLeavesNoPartialFile) {
  const auto folder = home_.path() / "Copies";
  fs::create_directories(folder);
  const auto copy = folder / "Tessaryn_1.2.sqlite";
  std::ofstream(copy) << "earlier";

  auto error = TessarynCoreDataHelper::copyDatabase(home_.path() / "missing.sqlite", copy);
  ASSERT_TRUE(error);
  const auto notADatabase = home_.path() / "not.sqlite";
  // As long as a common database page but without the SQLite header, so the source exists and
  // opens as a file yet cannot be read as a database.
  std::ofstream(notADatabase) << std::string(4096, 'x');
  error = TessarynCoreDataHelper::copyDatabase(notADatabase, copy);
  ASSERT_TRUE(error);

  EXPECT_TRUE(fileHolds(copy, "earlier"));
  std::size_t files = 0;
  // Counts whatever is in the folder, so a partial file left under another name would make it two.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
