// Crash safety of the live-sample writer: a process that stores samples and shock events
// without pause is killed with SIGKILL; the store it leaves passes SQLite's integrity check,
// opens again, and holds every shock event whose save had returned. And a process that ends
// normally keeps the samples still waiting in the writer's window.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaryn/platform/store/persistent_container.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

constexpr const char* kStoreVariable = "TESSARYN_WRITER_CRASH_STORE";
constexpr const char* kPipeVariable = "TESSARYN_WRITER_CRASH_FD";
constexpr const char* kExitVariable = "TESSARYN_WRITER_EXIT_STORE";
constexpr int kConfirmedBeforeKill = 300;
constexpr int kSamplesBeforeExit = 500;

// Opens the store in `directory` and makes its one case row current.
void openStoreWithCase(const char* directory) {
  auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
      "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(), directory);
  tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
  auto view = tessaryn::TSDatabaseManager::shared().databaseSaveContext();
  auto caseRow = view->insertNewObject<tessaryn::MOVevezIrod>();
  caseRow->setSerialNumber("CRASH-1");
  caseRow->setCreatedAt(tessaryn::platform::now());
  caseRow->setUpdatedAt(tessaryn::platform::now());
  ASSERT_FALSE(view->save());
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(caseRow);
}

// The writer's side: runs only in the child the crash test starts, and never returns.
TEST(WriterCrashChild, StoresUntilKilled) {
  const char* directory = std::getenv(kStoreVariable);
  const char* pipe = std::getenv(kPipeVariable);
  if (!directory || !pipe) GTEST_SKIP() << "started by the crash-safety test only";
  const int confirmations = std::atoi(pipe);
  openStoreWithCase(directory);

  auto& writer = tessaryn::PrimaryCoreDataSynchroniser::shared();
  std::thread samples([&writer] {
    std::vector<std::uint8_t> bytes(tessaryn::Acceleration::kResponseSize, 1);
    for (int i = 0;; ++i) {
      writer.saveAcceleration(*tessaryn::Acceleration::fromResponse(bytes));
      writer.saveEnvironment(tessaryn::Environment(20, 50, 1, tessaryn::platform::now()));
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0;; ++i) {
    const tessaryn::ShockEvent event("id", std::to_string(i), 1600, 0.2f,
                                     {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}, tessaryn::platform::now(),
                                     tessaryn::ShockEvent::ShockType::userDefined);
    if (const auto row = writer.saveShockEvent(event); row && !row->objectID().isTemporaryID()) {
      const std::string line = std::to_string(i) + "\n";
      if (write(confirmations, line.data(), line.size()) < 0) std::_Exit(1);
    }
  }
}

std::string scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string answer;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return answer;
}

TEST(WriterCrashSafety, AKilledWriterLeavesASoundStoreWithEverySavedRow) {
  test_support::TempHome home;
  const auto directory = home.path() / "store";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  const pid_t child = test_support::startThisProgramAgain(
      "WriterCrashChild.*", {std::string(kStoreVariable) + "=" + directory.string(),
                             std::string(kPipeVariable) + "=" + std::to_string(fds[1])});
  ASSERT_GT(child, 0);
  close(fds[1]);

  std::set<std::string> confirmed;
  std::string buffer;
  const auto readAvailable = [&](int timeoutMilliseconds) {
    pollfd poll{fds[0], POLLIN, 0};
    if (::poll(&poll, 1, timeoutMilliseconds) <= 0) return false;
    char chunk[4096];
    const auto got = read(fds[0], chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      confirmed.insert(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (confirmed.size() < kConfirmedBeforeKill && std::chrono::steady_clock::now() < deadline) {
    if (!readAvailable(1000)) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) FAIL() << "the writer ended on its own";
    }
  }
  // Samples are stored a window at a time: the kill comes once a window has been committed,
  // so that the store holds samples as well as events.
  const auto file = directory / "Tessaryn.sqlite";
  const auto samplesStored = [&] {
    sqlite3* reader = nullptr;
    bool stored = false;
    if (sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(reader, 1000);
      const auto rows = scalar(reader, "SELECT COUNT(*) FROM MOAcceleration");
      stored = !rows.empty() && rows != "0";
    }
    sqlite3_close(reader);
    return stored;
  };
  while (!samplesStored() && std::chrono::steady_clock::now() < deadline) {
    readAvailable(100);
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Confirmations written just before the kill still count.
  while (readAvailable(0)) {
  }
  close(fds[0]);
  ASSERT_GE(confirmed.size(), static_cast<std::size_t>(kConfirmedBeforeKill));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_key_check"), "");
  std::set<std::string> stored;
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT eventName FROM MOShockEvent", -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  EXPECT_GT(std::stoll(scalar(db, "SELECT COUNT(*) FROM MOAcceleration")), 0);
  sqlite3_close(db);
  for (const auto& name : confirmed) EXPECT_TRUE(stored.contains(name)) << "lost event " << name;

  // The framework opens the store again.
  tessaryn::platform::store::PersistentContainer again(
      "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(), directory);
  ASSERT_FALSE(again.loadPersistentStores());
  const auto events = again.newBackgroundContext()->count(tessaryn::platform::store::FetchRequest("MOShockEvent"));
  ASSERT_TRUE(events);
  EXPECT_GE(events.value(), static_cast<std::int64_t>(confirmed.size()));
}

}  // namespace

namespace {

// The writer's side of the exit test: hands samples over, then ends the process at once.
TEST(WriterExitChild, HandsSamplesOverAndExits) {
  const char* directory = std::getenv(kExitVariable);
  if (!directory) GTEST_SKIP() << "started by the exit test only";
  openStoreWithCase(directory);
  std::vector<std::uint8_t> bytes(tessaryn::Acceleration::kResponseSize, 1);
  for (int i = 0; i < kSamplesBeforeExit; ++i) {
    tessaryn::PrimaryCoreDataSynchroniser::shared().saveAcceleration(
        *tessaryn::Acceleration::fromResponse(bytes));
  }
  std::exit(0);
}

// A host that ends normally right after samples came keeps every one of them: the window still
// open at exit is stored before the process goes.
TEST(WriterExit, TheOpenWindowIsStoredAtExit) {
  test_support::TempHome home;
  const auto directory = home.path() / "store";
  const pid_t child = test_support::startThisProgramAgain(
      "WriterExitChild.*", {std::string(kExitVariable) + "=" + directory.string()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory / "Tessaryn.sqlite").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM MOAcceleration"), std::to_string(kSamplesBeforeExit));
  sqlite3_close(db);
}

}  // namespace
