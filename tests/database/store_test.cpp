// The object store over a real SQLite file: saves that survive a reopen and a crash, the
// all-or-nothing save and its rollback, predicates that mean the same in the store and in
// memory, relationships, aggregates and batch deletion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"

namespace {

using tessaryn::platform::Date;
using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::BatchDeleteRequest;
using tessaryn::platform::store::DeleteRule;
using tessaryn::platform::store::EntityDescription;
using tessaryn::platform::store::FetchRequest;
using tessaryn::platform::store::ManagedObject;
using tessaryn::platform::store::ManagedObjectContext;
using tessaryn::platform::store::ManagedObjectModel;
using tessaryn::platform::store::PersistentContainer;
using tessaryn::platform::store::Predicate;
using tessaryn::platform::store::Value;

// The crash test's child is this test binary again, told so by these variables.
constexpr const char* kCrashChildVariable = "TESSARYN_STORE_CRASH_CHILD";
// Number of the first batch the child writes. The parent sets it to one past the highest batch in
// the store, so the numbers run on from 1 without gaps or repeats across the rounds.
constexpr const char* kCrashFirstBatchVariable = "TESSARYN_STORE_CRASH_FIRST_BATCH";
constexpr const char* kCrashProgressVariable = "TESSARYN_STORE_CRASH_PROGRESS";
// Must stay at 1000 or below: a row's tag is batch * 1000 + row, and the parent gets the batch
// back as tag / 1000. With 20 rows, batch 3 takes the tags 3000 to 3019.
constexpr int kCrashBatchRows = 20;

// The third field of an attribute says whether it may be nil: Owner.name is the required one here,
// and the validation test relies on that. Reading has one attribute for each kind of value the
// tests store.
std::shared_ptr<const ManagedObjectModel> testModel() {
  EntityDescription owner{"Owner", {{"name", AttributeType::string, false, {}}}, {}, {}, {}};
  EntityDescription reading{"Reading",
                            {{"tag", AttributeType::integer64, true, {}},
                             {"value", AttributeType::double64, true, {}},
                             {"label", AttributeType::string, true, {}},
                             {"takenAt", AttributeType::date, true, {}},
                             {"flag", AttributeType::boolean, true, {}},
                             {"note", AttributeType::string, true, {}},
                             {"level", AttributeType::float32, true, {}}},
                            {{"owner", "Owner", false, false, {}, DeleteRule::nullify}},
                            {{"owner", "takenAt"}},
                            {}};
  // The to-many side is ordered, cascades on deletion and is paired with EventSample.event. The
  // order test and the batch delete test depend on these three settings.
  EntityDescription event{"Event",
                          {{"name", AttributeType::string, true, {}}},
                          {{"samples", "EventSample", true, true, "event", DeleteRule::cascade}},
                          {},
                          {}};
  EntityDescription sample{"EventSample",
                           {{"x", AttributeType::double64, true, {}}},
                           {{"event", "Event", false, false, {}, DeleteRule::nullify}},
                           {},
                           {}};
  // A failed make is reported with EXPECT, since ASSERT contains a bare return and cannot be used
  // in a function that returns a value.
  auto model = ManagedObjectModel::make({owner, reading, event, sample});
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error().localizedDescription);
  return model.value();
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store in a
// home of its own. Tests write through a context of container_, then read back through a new
// context, or through a new container from open() when the check must not lean on objects already
// in memory.
class StoreTest : public ::testing::Test {
 protected:
  // directory_ has to be set before open() is called, because open() reads it.
  void SetUp() override {
    directory_ = home_.path() / "store";
    container_ = open();
  }

  // Builds another container over the same folder at each call and leaves container_ as it is, so
  // a test can read the file a second way while the first container is still in use.
  // loadPersistentStores returns an error or nothing, so a false result is success; the message is
  // dereferenced only when the expectation fails.
  std::shared_ptr<PersistentContainer> open() {
    auto container = std::make_shared<PersistentContainer>("Test", model_, directory_);
    const auto error = container->loadPersistentStores();
    EXPECT_FALSE(error) << *error;
    return container;
  }

  // The row stays pending in the context until the caller saves. A default Value() stands for nil,
  // and "note" and "level" are left unset. The owner must come from the same context, as setObject
  // refuses an object of another one.
  std::shared_ptr<ManagedObject> insertReading(
      ManagedObjectContext& context, std::int64_t tag, Value value, Value label, Date takenAt,
      Value flag = Value(), const std::shared_ptr<ManagedObject>& owner = nullptr) {
    auto row = context.insertNewObject("Reading");
    EXPECT_TRUE(row->setValue("tag", tag));
    EXPECT_TRUE(row->setValue("value", value));
    EXPECT_TRUE(row->setValue("label", label));
    EXPECT_TRUE(row->setValue("takenAt", takenAt));
    EXPECT_TRUE(row->setValue("flag", flag));
    // Without an owner the link stays empty, which the predicate tests match as a nil
    // "owner.name".
    if (owner) {
      EXPECT_TRUE(row->setObject("owner", owner));
    }
    return row;
  }

  std::shared_ptr<ManagedObject> insertOwner(ManagedObjectContext& context,
                                             const std::string& name) {
    auto owner = context.insertNewObject("Owner");
    owner->setValue("name", name);
    return owner;
  }

  // Dereferences the tag without a check, so every row passed in must have one; insertReading sets
  // it.
  static std::vector<std::int64_t> tags(const std::vector<std::shared_ptr<ManagedObject>>& rows) {
    std::vector<std::int64_t> result;
    for (const auto& row : rows) result.push_back(*row->value("tag").integerValue());
    return result;
  }

  // Sorting by tag lets callers compare the result with a literal list, whatever order the rows
  // were written in. No predicate means every Reading. A failed fetch is recorded as a test
  // failure and gives an empty list, so the caller's comparison still runs.
  std::vector<std::int64_t> fetchTags(ManagedObjectContext& context,
                                      std::optional<Predicate> predicate = std::nullopt) {
    FetchRequest request("Reading");
    request.predicate = std::move(predicate);
    // The flag is the direction: true sorts ascending, false descending.
    request.sortDescriptors = {{"tag", true}};
    auto rows = context.fetch(request);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().localizedDescription);
    return rows.ok() ? tags(rows.value()) : std::vector<std::int64_t>{};
  }

  // Declared before container_, and members are destroyed in reverse order, so the container goes
  // before the home its files lie in.
  test_support::TempHome home_;
  std::filesystem::path directory_;
  std::shared_ptr<const ManagedObjectModel> model_ = testModel();
  std::shared_ptr<PersistentContainer> container_;
  // A fixed date instead of the current time, so that the offsets the tests add give the same
  // dates on every run.
  const Date start_{700'000'000.0};
};

TEST_F(StoreTest, SavedRowsSurviveReopenInWalMode) {
  auto context = container_->newBackgroundContext();
  auto owner = insertOwner(*context, "case-1");
  insertReading(*context, 1, 1.5, "first", start_, true, owner);
  // A row with nil value, nil label and no owner, to show that nil comes back as nil and not as
  // zero or an empty string.
  insertReading(*context, 2, Value(), Value(), start_ + 1);
  // save returns an error or nothing, so a false result means the rows were written.
  ASSERT_FALSE(context->save());
  // The container and the context are both let go before the file is looked at, and the rows below
  // are fetched through a newly built container.
  container_.reset();
  context.reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory_ / "Test.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // WAL mode is recorded in the database file itself, so a plain SQLite connection that sets
  // nothing still reports it.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
  sqlite3_close(db);

  auto reopened = open();
  auto reader = reopened->newBackgroundContext();
  FetchRequest request("Reading");
  request.sortDescriptors = {{"tag", true}};
  auto rows = reader->fetch(request);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 2u);
  const auto& first = rows.value()[0];
  EXPECT_EQ(first->value("value"), Value(1.5));
  EXPECT_EQ(first->value("label"), Value("first"));
  EXPECT_EQ(first->value("takenAt"), Value(start_));
  EXPECT_EQ(first->value("flag"), Value(true));
  ASSERT_TRUE(first->object("owner"));
  EXPECT_EQ(first->object("owner")->value("name"), Value("case-1"));
  EXPECT_TRUE(rows.value()[1]->value("label").isNil());
  EXPECT_FALSE(rows.value()[1]->object("owner"));
}

// The crash test's child: saves batches of rows in a loop, from `firstBatch` on, and records
// each batch whose save returned in `progressFile`, until it is killed. Never returns.
[[noreturn]] void saveUntilKilled(const std::shared_ptr<const ManagedObjectModel>& model,
                                  const std::filesystem::path& folder, int firstBatch,
                                  const std::filesystem::path& progressFile, Date takenAt,
                                  const std::filesystem::path& ownHome) {
  // The child's own fixture home would outlive it: nothing removes it after the kill.
  std::error_code ignored;
  // The parent's store and progress file lie under the parent's home, so this removes nothing the
  // parent will look at. The overload with an error code is used so that a failed removal does not
  // throw.
  std::filesystem::remove_all(ownHome, ignored);
  auto container = std::make_shared<PersistentContainer>("Test", model, folder);
  // _Exit ends the process without destructors or GoogleTest's own reporting. Each failing step
  // has its own code: 2 for the load, 3 for a save, 4 for opening the progress file and 5 for
  // writing to it. The parent prints the code if the child ends by itself.
  if (container->loadPersistentStores()) std::_Exit(2);
  auto context = container->newBackgroundContext();
  // Appending keeps the records of earlier rounds, so the last number in the file is the newest
  // batch over the whole test. The first child creates the file.
  const int progress = ::open(progressFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (progress < 0) std::_Exit(4);
  for (int batch = firstBatch;; ++batch) {
    for (int row = 0; row < kCrashBatchRows; ++row) {
      auto reading = context->insertNewObject("Reading");
      // Puts the batch number into the tag: row 5 of batch 3 becomes 3005, which the parent
      // divides by 1000 to get 3 again.
      reading->setValue("tag", std::int64_t{batch} * 1000 + row);
      reading->setValue("label", "batch " + std::to_string(batch));
      reading->setValue("takenAt", takenAt + row);
    }
    // The save has to return before the batch is recorded. Then a recorded batch is surely a saved
    // one, and a kill between the two steps leaves at most one saved batch without a record.
    if (context->save()) std::_Exit(3);
    // A write to the kernel survives the process being killed.
    if (::write(progress, &batch, sizeof batch) != sizeof batch) std::_Exit(5);
  }
}

// The last batch the child recorded as saved; 0 for none.
int lastRecordedBatch(const std::filesystem::path& progressFile) {
  // If the file does not exist yet, the stream fails to open, the loop body is not entered and the
  // result is 0.
  std::ifstream in(progressFile, std::ios::binary);
  int batch = 0;
  // Kept apart from the read buffer: a short read at the end of the file may overwrite part of
  // `batch`, while `last` changes only after a complete number was read.
  int last = 0;
  while (in.read(reinterpret_cast<char*>(&batch), sizeof batch)) last = batch;
  return last;
}

// A child process saves through the library in a loop and is killed at a random moment, so
// that the kill lands inside the library's own saves; round after round on the same store.
// After each kill the store must be whole, hold every batch whose save returned, and hold each
// batch entirely or not at all.
TEST_F(StoreTest, CrashDuringSavesLosesNothingThatWasSaved) {
  const auto folder = home_.path() / "crash";
  const auto progressFile = home_.path() / "crash-progress";
  // Parent and child run this same test body, and the variable decides which one this is. The
  // child takes the folder and the progress file from its environment because its own home_ is a
  // different directory. The call does not return, so the child gets no further than this branch.
  if (const char* child = std::getenv(kCrashChildVariable)) {
    saveUntilKilled(model_, child, std::atoi(std::getenv(kCrashFirstBatchVariable)),
                    std::getenv(kCrashProgressVariable), start_, home_.path());
  }

  // Seeded anew on each run, so the kills land at different moments from run to run.
  std::mt19937 random(std::random_device{}());
  // On Linux this link names the running executable, so the child is the same binary however the
  // test was started.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Built from the running test's own suite and name, so the child runs this one test, and a
  // rename of the test cannot leave the filter behind.
  const std::string filter =
      "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
      "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  int nextBatch = 1;
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Read before the child starts, so any later change of the last recorded batch comes from this
    // round's child.
    const int recordedBefore = lastRecordedBatch(progressFile);
    // The three variables must be in place before posix_spawn, which hands this process's
    // environment to the child.
    test_support::ScopedEnvironment childFolder(kCrashChildVariable, folder.string());
    test_support::ScopedEnvironment firstBatch(kCrashFirstBatchVariable, std::to_string(nextBatch));
    test_support::ScopedEnvironment progress(kCrashProgressVariable, progressFile.string());
    // posix_spawn needs a list of non-const pointers that ends in null. The pointers lead into
    // `self` and `filter`, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's GoogleTest output would mix with the parent's. With both streams sent to
    // /dev/null, the exit code tells why a child ended early.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn returns the error number itself, so strerror gets the result and not errno.
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);

    // Once the child is saving, kill it a random moment later.
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kSafetyTimeout;
    // Waits for the first new record, for an early end of the child, or for the deadline,
    // whichever comes first. Without the wait, the kill could land while the child is still
    // starting up, before it has saved anything.
    while (!ended && lastRecordedBatch(progressFile) == recordedBefore &&
           std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. In the
      // second case the child is also reaped and its pid may be reused, so the code below must
      // neither signal it nor wait for it again.
      ended = ::waitpid(child, &status, WNOHANG) == child;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      // A delay of 0 to 3000 microseconds moves the kill around between inserting rows, saving and
      // recording.
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      ::kill(child, SIGKILL);
      // Blocks until the child is really gone, so the checks below look at a store that nobody is
      // writing to.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    // A child that ended by itself fails here with its exit code in the message, for example 3
    // when a save returned an error. The message shows -1 if a different signal ended it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // Read again after the child's death, because it may have recorded more batches during the
    // random delay.
    const int recorded = lastRecordedBatch(progressFile);
    ASSERT_GT(recorded, recordedBefore) << "the child never saved";

    // Whole, as SQLite sees it.
    sqlite3* db = nullptr;
    // The first connection after the kill, so SQLite replays here what the dead process left in
    // the write-ahead log.
    ASSERT_EQ(sqlite3_open((folder / "Test.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // SQLite answers with a single row "ok" when it finds nothing wrong, and with descriptions of
    // the problems otherwise.
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
    sqlite3_finalize(statement);
    sqlite3_close(db);

    // Every returned save is there, and no save is there in part, as the library reads it.
    auto container = std::make_shared<PersistentContainer>("Test", model_, folder);
    ASSERT_FALSE(container->loadPersistentStores());
    std::map<std::int64_t, int> rowsPerBatch;
    // Whole-number division maps a tag to its batch: 3000 to 3019 all count towards batch 3.
    for (const auto tag : fetchTags(*container->newBackgroundContext())) ++rowsPerBatch[tag / 1000];
    ASSERT_FALSE(rowsPerBatch.empty());
    // The map is sorted by batch number, so its last key is the highest batch in the store.
    const auto lastBatch = rowsPerBatch.rbegin()->first;
    // If batch 7 was the last one recorded, the store may end at 7, or at 8 when the kill came
    // after the commit of 8 but before its record.
    EXPECT_GE(lastBatch, recorded);
    EXPECT_LE(lastBatch, recorded + 1) << "at most the save the kill interrupted after its commit";
    // Batches are numbered from 1, so as many different batches as the highest number means that
    // none is missing: 8 keys up to batch 8 can only be 1 to 8. This covers the batches of earlier
    // rounds too.
    EXPECT_EQ(rowsPerBatch.size(), static_cast<std::size_t>(lastBatch));
    for (const auto& [batch, rows] : rowsPerBatch) {
      // Fewer than 20 rows would be a save stored in part; more would be a batch number written
      // twice.
      EXPECT_EQ(rows, kCrashBatchRows) << "batch " << batch;
    }
    // Counts on from the store and not from the record. With 7 recorded but 8 stored, starting
    // again at 8 would give that batch 40 rows.
    nextBatch = static_cast<int>(lastBatch) + 1;
  }
}

// SQLite would make its files as the umask allows (0644 under the usual 022); the store's
// rows are the user's alone.
TEST_F(StoreTest, TheStoreFilesAreOwnerOnlyWhateverTheUmask) {
  // The umask belongs to the whole process, so it is put back straight after the load and before
  // the first ASSERT, which could leave the test early.
  const mode_t previous = ::umask(022);
  const auto folder = home_.path() / "private";
  auto container = std::make_shared<PersistentContainer>("Test", model_, folder);
  const auto loaded = container->loadPersistentStores();
  ::umask(previous);
  ASSERT_FALSE(loaded) << *loaded;
  auto context = container->newBackgroundContext();
  insertReading(*context, 1, 1.0, "one", start_);
  ASSERT_FALSE(context->save());
  // The container and the context are still alive at this point. SQLite removes the -wal and -shm
  // files when the last connection closes, so they must be checked while the store is open.
  for (const char* name : {"Test.sqlite", "Test.sqlite-wal", "Test.sqlite-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((folder / name).c_str(), &info), 0) << name;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// The failing save mixes an update of a stored row, a valid insert and an invalid one, so the
// rollback has to undo all three kinds of change.
TEST_F(StoreTest, FailedValidationRollsContextBackAndLaterSavesWork) {
  auto context = container_->viewContext();
  auto kept = insertOwner(*context, "kept");
  ASSERT_FALSE(context->save());

  ASSERT_TRUE(kept->setValue("name", "renamed"));
  insertOwner(*context, "good");
  auto bad = context->insertNewObject("Owner");  // its required name is missing
  const auto error = context->save();
  ASSERT_TRUE(error);
  // The message names the entity and the attribute, so the caller can tell which rule was broken.
  EXPECT_NE(error->localizedDescription.find("Owner.name"), std::string::npos);

  // Nothing of the failed save was written, and nothing of it is left pending.
  EXPECT_FALSE(context->hasChanges());
  EXPECT_FALSE(bad->managedObjectContext());
  // The stored object gets its saved name back, while the object that was never stored is detached
  // from its context.
  EXPECT_EQ(kept->value("name"), Value("kept"));
  EXPECT_FALSE(kept->isUpdated());

  insertOwner(*context, "later");
  ASSERT_FALSE(context->save());
  auto reader = open()->newBackgroundContext();
  FetchRequest request("Owner");
  request.sortDescriptors = {{"name", true}};
  auto owners = reader->fetch(request);
  ASSERT_TRUE(owners.ok());
  std::vector<std::string> names;
  for (const auto& owner : owners.value()) names.push_back(*owner->value("name").stringValue());
  // "good" was valid by itself but shared the failed save, so it is missing too. "renamed" must
  // not turn up either, which shows that the later save carried nothing over.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "later"}));
}

// A failure inside SQLite, after some rows of the save were already written.
TEST_F(StoreTest, FailedWriteInsideTransactionWritesNothingAndLaterSavesWork) {
  // The trigger is added through a separate SQLite connection, and it relies on the table and the
  // column bearing the names of the entity and the attribute. RAISE(ABORT) undoes just the
  // statement that failed and leaves the transaction open, so rows written earlier in it go away
  // only if the library rolls back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((directory_ / "Test.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER poison BEFORE INSERT ON Reading WHEN NEW.label = 'poison' "
                         "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto context = container_->newBackgroundContext();
  insertReading(*context, 1, 1.0, "fine", start_);
  insertReading(*context, 2, 2.0, "poison", start_);
  const auto error = context->save();
  ASSERT_TRUE(error);
  // The trigger's own text must reach the caller through the error.
  EXPECT_NE(error->localizedDescription.find("poisoned row"), std::string::npos);
  EXPECT_FALSE(context->hasChanges());

  insertReading(*context, 3, 3.0, "fine", start_);
  ASSERT_FALSE(context->save());
  // Row 1 would be here if the failed transaction had been kept, and the second save would have
  // hit the trigger again if row 2 were still pending.
  EXPECT_EQ(fetchTags(*open()->newBackgroundContext()), (std::vector<std::int64_t>{3}));
}

// Every predicate must select the same rows whether the store evaluates it (a context
// without changes) or the context does (a context with an unsaved change to the entity).
TEST_F(StoreTest, PredicatesMeanTheSameInTheStoreAndInMemory) {
  // Row 3 has no value, label, flag or owner, so it shows how each kind of predicate treats nil.
  // Row 2 differs from rows 1 and 4 in owner and flag.
  auto writer = container_->newBackgroundContext();
  auto a = insertOwner(*writer, "A");
  auto b = insertOwner(*writer, "B");
  insertReading(*writer, 1, 1.0, "a", start_ + 10, true, a);
  insertReading(*writer, 2, 2.5, "b", start_ + 20, false, b);
  insertReading(*writer, 3, Value(), Value(), start_ + 30);
  insertReading(*writer, 4, 4.0, "a'b", start_ + 40, true, a);
  ASSERT_FALSE(writer->save());

  using V = std::vector<std::int64_t>;
  // The expected tags follow the store's own rules, which differ from plain SQL in places. "Not
  // equal" also matches nil, so label != "a" gives 2, 3 and 4, where SQL's <> would drop row 3.
  // Ordering against nil matches nothing, an empty conjunction matches every row, and the integer
  // 1 equals the stored 1.0.
  const struct {
    const char* name;
    Predicate predicate;
    V expected;
  } cases[] = {
      {"equal text", Predicate::equal("label", "a"), V{1}},
      {"equal nil", Predicate::equal("label", Value()), V{3}},
      {"not equal matches nil", Predicate::notEqual("label", "a"), V{2, 3, 4}},
      {"less", Predicate::less("value", 2.5), V{1}},
      {"less or equal", Predicate::lessOrEqual("value", 2.5), V{1, 2}},
      {"ordering against nil", Predicate::greater("value", Value()), V{}},
      {"date from", Predicate::greaterOrEqual("takenAt", start_ + 20), V{2, 3, 4}},
      {"strict date range",
       Predicate::andAll(
           {Predicate::greater("takenAt", start_ + 10), Predicate::less("takenAt", start_ + 40)}),
       V{2, 3}},
      {"empty conjunction", Predicate::andAll({}), V{1, 2, 3, 4}},
      {"through relationship", Predicate::equal("owner.name", "A"), V{1, 4}},
      {"through empty relationship", Predicate::equal("owner.name", Value()), V{3}},
      {"not equal through relationship", Predicate::notEqual("owner.name", "A"), V{2, 3}},
      {"boolean", Predicate::equal("flag", true), V{1, 4}},
      {"quote in value", Predicate::equal("label", "a'b"), V{4}},
      {"integer against double column", Predicate::equal("value", 1), V{1}},
  };

  auto clean = container_->newBackgroundContext();
  auto changed = container_->newBackgroundContext();
  auto toChange = changed->fetch(FetchRequest("Reading"));
  ASSERT_TRUE(toChange.ok());
  // The pending change puts this context on the in-memory path. No predicate above looks at
  // "note", so the expected rows are the same for both contexts.
  ASSERT_TRUE(toChange.value().at(1)->setValue("note", "pending"));
  ASSERT_TRUE(changed->hasChanges());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetchTags(*clean, c.predicate), c.expected);
    EXPECT_EQ(fetchTags(*changed, c.predicate), c.expected);
    // Counting has to agree with fetching for the same predicate. The lambda is called on the spot
    // to build the request inside the expression.
    EXPECT_EQ(clean
                  ->count([&] {
                    FetchRequest request("Reading");
                    request.predicate = c.predicate;
                    return request;
                  }())
                  .value(),
              static_cast<std::int64_t>(c.expected.size()));
  }
}

TEST_F(StoreTest, ValuesFullOfQuotesAndSqlStayPlainValues) {
  // Pasted into the SQL text, the first name would make a condition true for every row and the
  // second would end the statement and drop the table. They must be stored and compared as plain
  // text.
  const std::vector<std::string> names = {"x' OR '1'='1", "'); DROP TABLE Owner; --", "\"quoted\"",
                                          "plain"};
  auto context = container_->newBackgroundContext();
  for (const auto& name : names) insertOwner(*context, name);
  ASSERT_FALSE(context->save());

  auto reader = container_->newBackgroundContext();
  for (const auto& name : names) {
    FetchRequest request("Owner");
    request.predicate = Predicate::equal("name", name);
    auto rows = reader->fetch(request);
    ASSERT_TRUE(rows.ok());
    // Exactly one match: a condition widened by the quotes in the name would return more rows.
    ASSERT_EQ(rows.value().size(), 1u) << name;
    EXPECT_EQ(rows.value()[0]->value("name"), Value(name));
  }
  // The table still exists and holds the four names and nothing else.
  EXPECT_EQ(reader->count(FetchRequest("Owner")).value(), 4);
}

TEST_F(StoreTest, FetchSeesUnsavedInsertsWithSortAndLimit) {
  auto context = container_->newBackgroundContext();
  for (int tag = 1; tag <= 3; ++tag) insertReading(*context, tag, 0.0, "x", start_ + tag);
  ASSERT_FALSE(context->save());
  insertReading(*context, 4, 0.0, "x", start_ + 4);
  // Inserted last but dated earliest: by date from the newest the tags run 4, 3, 2, 1, 5.
  insertReading(*context, 5, 0.0, "x", start_ + 0.5);

  FetchRequest newest("Reading");
  newest.sortDescriptors = {{"takenAt", false}};
  // The limit has to apply after saved and unsaved rows are merged and sorted. Limiting the stored
  // rows alone would give 3, 2, 1 and miss the unsaved row 4.
  newest.fetchLimit = 3;
  auto rows = context->fetch(newest);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(tags(rows.value()), (std::vector<std::int64_t>{4, 3, 2}));
  // Three saved rows plus two unsaved ones.
  EXPECT_EQ(context->count(FetchRequest("Reading")).value(), 5);

  // Another context sees only what was saved.
  EXPECT_EQ(container_->newBackgroundContext()->count(FetchRequest("Reading")).value(), 3);
}

// All four rows have the same date, so the sort key cannot order them. Ascending keeps the order
// of insertion, and descending turns it round completely; a stable descending sort would have left
// 1, 2, 3, 4.
TEST_F(StoreTest, EqualSortKeysKeepStoreOrderReversedWhenDescending) {
  auto context = container_->newBackgroundContext();
  for (int tag = 1; tag <= 4; ++tag) insertReading(*context, tag, 0.0, "same", start_);
  ASSERT_FALSE(context->save());
  FetchRequest request("Reading");
  request.sortDescriptors = {{"takenAt", true}};
  EXPECT_EQ(tags(context->fetch(request).value()), (std::vector<std::int64_t>{1, 2, 3, 4}));
  request.sortDescriptors = {{"takenAt", false}};
  EXPECT_EQ(tags(context->fetch(request).value()), (std::vector<std::int64_t>{4, 3, 2, 1}));
}

TEST_F(StoreTest, AggregatesGiveOneRowAndLeaveOutNilResults) {
  auto context = container_->newBackgroundContext();
  insertReading(*context, 1, 1.0, "a", start_ + 1);
  insertReading(*context, 2, 2.0, "a", start_ + 2);
  insertReading(*context, 3, 6.0, "a", start_ + 3);
  // Does not match the predicate. If it were counted, the total would be 109 instead of 9 and the
  // latest date would be start_ + 4.
  insertReading(*context, 4, 100.0, "other", start_ + 4);
  ASSERT_FALSE(context->save());

  using tessaryn::platform::store::AggregateFunction;
  FetchRequest request("Reading");
  request.predicate = Predicate::equal("label", "a");
  // Each entry gives the key in the result, the function, the attribute it works on and the type
  // of the result.
  request.propertiesToFetch = {
      {"total", AggregateFunction::sum, "value", AttributeType::double64},
      {"entries", AggregateFunction::count, "takenAt", AttributeType::integer64},
      {"smallest", AggregateFunction::min, "value", AttributeType::double64},
      {"latest", AggregateFunction::max, "takenAt", AttributeType::date},
      {"mean", AggregateFunction::average, "value", AttributeType::float32},
  };
  auto rows = context->fetchDictionaries(request);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  const auto& row = rows.value()[0];
  // The three matching values are 1, 2 and 6: their sum is 9, the smallest is 1 and the mean is 9
  // / 3 = 3.
  EXPECT_EQ(row.at("total"), Value(9.0));
  EXPECT_EQ(row.at("entries"), Value(3));
  EXPECT_EQ(row.at("smallest"), Value(1.0));
  EXPECT_EQ(row.at("latest"), Value(start_ + 3));
  EXPECT_EQ(row.at("mean"), Value(3.0));

  request.predicate = Predicate::equal("label", "none");
  auto empty = context->fetchDictionaries(request);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty.value().size(), 1u);
  // With no matching rows there is still one dictionary. A count of nothing is 0 and stays, while
  // the sum, minimum, maximum and average of nothing are nil, so their keys are left out.
  EXPECT_EQ(empty.value()[0], (tessaryn::platform::store::Dictionary{{"entries", Value(0)}}));
}

TEST_F(StoreTest, BatchDeleteCountsRowsAndTakesOrderedChildrenAlong) {
  auto context = container_->newBackgroundContext();
  auto a = insertOwner(*context, "A");
  auto b = insertOwner(*context, "B");
  insertReading(*context, 1, 0.0, "x", start_ + 1, Value(), a);
  insertReading(*context, 2, 0.0, "x", start_ + 2, Value(), a);
  insertReading(*context, 3, 0.0, "x", start_ + 3, Value(), b);
  auto event = context->insertNewObject("Event");
  for (int i = 0; i < 3; ++i) {
    auto sample = context->insertNewObject("EventSample");
    sample->setValue("x", i);
    ASSERT_TRUE(event->addObject("samples", sample));
  }
  ASSERT_FALSE(context->save());

  // Owner A has readings 1 and 2, but reading 2 lies exactly on start_ + 2 and the comparison is
  // strict, so just reading 1 is deleted.
  auto deleted = context->execute(
      BatchDeleteRequest{"Reading", Predicate::andAll({Predicate::equal("owner.name", "A"),
                                                       Predicate::less("takenAt", start_ + 2)})});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted.value(), 1);
  // Read through a new context, which holds no objects from before the deletion.
  EXPECT_EQ(fetchTags(*container_->newBackgroundContext()), (std::vector<std::int64_t>{2, 3}));

  // Without a predicate every Event is chosen. The result is 1, as the three samples deleted with
  // their event are not counted.
  EXPECT_EQ(context->execute(BatchDeleteRequest{"Event", std::nullopt}).value(), 1);
  EXPECT_EQ(container_->newBackgroundContext()->count(FetchRequest("EventSample")).value(), 0);
}

TEST_F(StoreTest, BatchDeleteKeepsRowsThatChosenReferrersPointAt) {
  auto context = container_->newBackgroundContext();
  auto a = insertOwner(*context, "A");
  auto b = insertOwner(*context, "B");
  // C has no readings at all, so nothing can keep it.
  insertOwner(*context, "C");
  insertReading(*context, 1, 0.0, "x", start_ + 1, true, a);
  insertReading(*context, 2, 0.0, "x", start_ + 2, false, b);
  ASSERT_FALSE(context->save());
  using tessaryn::platform::store::KeepingReference;

  // Only a flagged reading keeps its owner; the others' readings lose their owner.
  BatchDeleteRequest request{"Owner", Predicate::notEqual("name", "Z"),
                             {KeepingReference{"Reading", "owner", Predicate::equal("flag", true)}}};
  // The predicate chooses A, B and C, as none is called "Z". Flagged reading 1 keeps A. Reading 2
  // points at B but is not flagged, and C has no referrer, so two owners go.
  auto deleted = context->execute(request);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted.value(), 2);
  auto reading = container_->newBackgroundContext();
  EXPECT_EQ(fetchTags(*reading, Predicate::equal("owner.name", "A")), (std::vector<std::int64_t>{1}));
  // Reading 2 outlives its owner: the nullify rule empties the link and does not delete the row.
  EXPECT_EQ(fetchTags(*reading, Predicate::equal("owner.name", Value())),
            (std::vector<std::int64_t>{2}));
  // Without a predicate any referrer keeps, and without a predicate of the request too.
  EXPECT_EQ(context->execute(BatchDeleteRequest{"Owner", std::nullopt,
                                                {KeepingReference{"Reading", "owner", {}}}})
                .value(),
            0);

  // A referrer that is not one, or not there, is an error and deletes nothing.
  for (const auto& keeping : {KeepingReference{"Reading", "takenAt", {}},
                              KeepingReference{"Nowhere", "owner", {}},
                              KeepingReference{"EventSample", "event", {}}}) {
    // In turn: takenAt is an attribute and not a relationship, Nowhere is not an entity, and
    // EventSample.event leads to Event and not to Owner. An error is needed here, as ignoring a
    // bad reference would delete owners that the caller meant to keep.
    EXPECT_FALSE(context->execute(BatchDeleteRequest{"Owner", std::nullopt, {keeping}}).ok());
  }
  // A, the owner left over from the first deletion, is still there after the refused requests.
  EXPECT_EQ(container_->newBackgroundContext()->count(FetchRequest("Owner")).value(), 1);
}

TEST_F(StoreTest, OrderedToManyKeepsItsOrderAcrossSaveAndReopen) {
  auto context = container_->newBackgroundContext();
  // Samples inserted before the event they join: both are new in the same save.
  std::vector<std::shared_ptr<ManagedObject>> samples;
  for (int i = 0; i < 5; ++i) {
    samples.push_back(context->insertNewObject("EventSample"));
    // The values fall from 10 to 6 as the samples are added, so reading them back sorted by value
    // would give the wrong order.
    samples.back()->setValue("x", 10 - i);
  }
  auto event = context->insertNewObject("Event");
  event->setValue("name", "drop");
  for (auto& sample : samples) ASSERT_TRUE(event->addObject("samples", sample));
  ASSERT_FALSE(context->save());

  // A new container, so the order has to come from the file and not from the objects above.
  auto reader = open()->newBackgroundContext();
  auto events = reader->fetch(FetchRequest("Event"));
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events.value().size(), 1u);
  std::vector<double> xs;
  for (const auto& sample : events.value()[0]->objects("samples")) {
    xs.push_back(*sample->value("x").doubleValue());
    // The test set just the event's side of the link; the sample's side followed. Inside one
    // context both ways lead to the same object, so comparing pointers is enough.
    EXPECT_EQ(sample->object("event"), events.value()[0]);
  }
  EXPECT_EQ(xs, (std::vector<double>{10, 9, 8, 7, 6}));

  // Appending to a stored event continues the order.
  auto more = reader->insertNewObject("EventSample");
  more->setValue("x", 1);
  // The event was loaded from the store this time, so the new sample's place has to follow on from
  // the five saved ones.
  ASSERT_TRUE(events.value()[0]->addObject("samples", more));
  ASSERT_FALSE(reader->save());
  auto third = open()->newBackgroundContext();
  auto again = third->fetch(FetchRequest("Event")).value();
  const auto all = again[0]->objects("samples");
  ASSERT_EQ(all.size(), 6u);
  // The appended sample has the smallest value yet comes last, which shows again that position and
  // not value decides.
  EXPECT_EQ(all.back()->value("x"), Value(1.0));
}

TEST_F(StoreTest, SavedObjectsAreFoundByIdentifierInOtherContexts) {
  auto view = container_->viewContext();
  // There is one view context for the container, while each call for a background context makes a
  // new one.
  EXPECT_EQ(view, container_->viewContext());
  EXPECT_NE(container_->newBackgroundContext(), container_->newBackgroundContext());

  auto owner = insertOwner(*view, "A");
  // Taken before the save and kept, because the owner answers with a permanent identifier
  // afterwards.
  const auto temporary = owner->objectID();
  EXPECT_TRUE(temporary.isTemporaryID());
  auto other = container_->newBackgroundContext();
  // A temporary identifier means nothing outside the context that made it.
  EXPECT_FALSE(other->existingObject(temporary).ok());

  ASSERT_FALSE(view->save());
  EXPECT_FALSE(owner->objectID().isTemporaryID());
  // After the save the old identifier still leads to the same object in its own context.
  EXPECT_EQ(view->existingObject(temporary).value(), owner);
  auto copy = other->existingObject(owner->objectID());
  ASSERT_TRUE(copy.ok());
  // Each context has an object of its own for the same row, so the pointers differ while the
  // values agree.
  EXPECT_NE(copy.value(), owner);
  EXPECT_EQ(copy.value()->value("name"), Value("A"));

  // A row written elsewhere can be linked here once re-fetched.
  insertReading(*other, 1, 0.0, "x", start_, Value(), copy.value());
  ASSERT_FALSE(other->save());
  // The view context finds the row saved by the other context, and follows its link to the owner
  // as well.
  EXPECT_EQ(fetchTags(*view, Predicate::equal("owner.name", "A")), (std::vector<std::int64_t>{1}));
}

// Several saves in one context, with unsaved insertions around a dropped one: every object
// answers to the identifier it was inserted with, before its save and after it.
TEST_F(StoreTest, ObjectsAnswerToTheirTemporaryIdentifiersAcrossSaves) {
  auto context = container_->newBackgroundContext();
  std::vector<std::shared_ptr<ManagedObject>> owners;
  std::vector<tessaryn::platform::store::ObjectID> temporary;
  // Adds to both lists in step, so temporary[i] is the identifier that owners[i] had on insertion.
  // The name takes its number from the index: owners[5] is "owner 5".
  const auto insert = [&](int count) {
    for (int i = 0; i < count; ++i) {
      owners.push_back(insertOwner(*context, "owner " + std::to_string(owners.size())));
      temporary.push_back(owners.back()->objectID());
    }
  };
  const auto expectAllFound = [&](const char* when) {
    for (std::size_t i = 0; i < owners.size(); ++i) {
      // Index 1 is the owner deleted before its first save; its identifier is checked separately.
      if (i == 1) continue;
      auto found = context->existingObject(temporary[i]);
      ASSERT_TRUE(found.ok()) << when << ", owner " << i;
      EXPECT_EQ(found.value(), owners[i]) << when << ", owner " << i;
    }
  };
  insert(4);
  // Leaves a hole in the middle of the unsaved insertions, so the identifiers left, those of
  // owners 0, 2 and 3, are no longer consecutive when they are saved.
  context->deleteObject(owners[1]);
  EXPECT_FALSE(context->existingObject(temporary[1]).ok());
  expectAllFound("before the first save");
  ASSERT_FALSE(context->save());
  insert(3);
  expectAllFound("between the saves");
  ASSERT_FALSE(context->save());
  expectAllFound("after both saves");
  EXPECT_FALSE(context->existingObject(temporary[1]).ok());
  // Four and then three were inserted and one was dropped, which leaves 6.
  EXPECT_EQ(context->registeredObjectCount(), 6u);

  // A link made through an object found by its old identifier is stored.
  insertReading(*context, 1, 0.0, "x", start_, Value(),
                context->existingObject(temporary[5]).value());
  // temporary[5] belongs to the second group, so its owner already had a permanent identifier when
  // the link was made. The link must be stored with that one for the query below to find "owner
  // 5".
  ASSERT_FALSE(context->save());
  EXPECT_EQ(fetchTags(*open()->newBackgroundContext(), Predicate::equal("owner.name", "owner 5")),
            (std::vector<std::int64_t>{1}));
}

// A rollback returns saved objects to what the store holds, whatever was changed since: values,
// links, and objects changed and then deleted; changing them again afterwards saves normally.
TEST_F(StoreTest, RollbackRestoresChangedValuesAndLinksOfSavedObjects) {
  auto context = container_->newBackgroundContext();
  auto first = insertOwner(*context, "first");
  auto second = insertOwner(*context, "second");
  // Both readings start out linked to `first`, which is what the rollback has to bring back.
  auto reading = insertReading(*context, 1, 1.0, "one", start_, Value(), first);
  auto other = insertReading(*context, 2, 2.0, "two", start_, Value(), first);
  ASSERT_FALSE(context->save());

  ASSERT_TRUE(reading->setValue("label", "changed"));
  ASSERT_TRUE(reading->setObject("owner", second));
  ASSERT_TRUE(other->setValue("value", 20.0));
  // Changed and then deleted: the rollback must undo both, not just bring the object back with its
  // changed value of 20.
  context->deleteObject(other);
  // The owner that the unsaved link points at is deleted as well, so the restored link must not
  // depend on it.
  context->deleteObject(second);
  context->rollback();

  EXPECT_FALSE(context->hasChanges());
  EXPECT_EQ(reading->value("label"), Value("one"));
  EXPECT_EQ(reading->object("owner"), first);
  EXPECT_EQ(other->value("value"), Value(2.0));
  EXPECT_FALSE(other->isDeleted());
  EXPECT_FALSE(second->isDeleted());

  // Changes another attribute than before. If the undone label were still marked as changed, this
  // save would write "changed" to the store.
  ASSERT_TRUE(reading->setValue("note", "kept"));
  ASSERT_FALSE(context->save());
  auto reader = open()->newBackgroundContext();
  auto stored = reader->fetch(FetchRequest("Reading")).value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]->value("label"), Value("one"));
  EXPECT_EQ(stored[0]->value("note"), Value("kept"));
  ASSERT_TRUE(stored[0]->object("owner"));
  EXPECT_EQ(stored[0]->object("owner")->value("name"), Value("first"));
  EXPECT_EQ(stored[1]->value("value"), Value(2.0));
}

TEST_F(StoreTest, ConcurrentUpdatesOfDifferentAttributesBothSurvive) {
  auto writer = container_->newBackgroundContext();
  insertReading(*writer, 1, 1.0, "old", start_);
  ASSERT_FALSE(writer->save());

  auto first = container_->newBackgroundContext();
  auto second = container_->newBackgroundContext();
  // Both contexts load the row before either one saves, so the second still holds the label "old"
  // when it writes.
  auto one = first->fetch(FetchRequest("Reading")).value().at(0);
  auto two = second->fetch(FetchRequest("Reading")).value().at(0);
  one->setValue("label", "new");
  two->setValue("flag", true);
  ASSERT_FALSE(first->save());
  // This save must write just the flag. Writing the whole row would put "old" back over the label
  // that the first context saved.
  ASSERT_FALSE(second->save());

  auto row = open()->newBackgroundContext()->fetch(FetchRequest("Reading")).value().at(0);
  EXPECT_EQ(row->value("label"), Value("new"));
  EXPECT_EQ(row->value("flag"), Value(true));
}

TEST_F(StoreTest, RefetchRefreshesUnchangedObjectsOnly) {
  auto writer = container_->newBackgroundContext();
  insertReading(*writer, 1, 1.0, "one", start_);
  insertReading(*writer, 2, 2.0, "two", start_);
  ASSERT_FALSE(writer->save());

  auto reader = container_->newBackgroundContext();
  auto rows = reader->fetch(FetchRequest("Reading")).value();
  // Gives the second row an unsaved change, while the first stays unchanged.
  rows[1]->setValue("note", "mine");
  for (auto& row : writer->fetch(FetchRequest("Reading")).value())
    row->setValue("label", "changed");
  ASSERT_FALSE(writer->save());

  auto again = reader->fetch(FetchRequest("Reading")).value();
  // The fetch updates the existing object and returns that one, not a new object for the row.
  EXPECT_EQ(again[0], rows[0]);
  EXPECT_EQ(again[0]->value("label"), Value("changed"));
  EXPECT_EQ(again[1]->value("label"), Value("two"));  // has unsaved changes of its own
}

TEST_F(StoreTest, DeletedObjectsLeaveFetchesAndTheStore) {
  auto context = container_->newBackgroundContext();
  for (int tag = 1; tag <= 3; ++tag) insertReading(*context, tag, 0.0, "x", start_);
  auto unsaved = insertReading(*context, 4, 0.0, "x", start_);
  ASSERT_FALSE(context->save());
  auto rows = context->fetch(FetchRequest("Reading")).value();
  // The fetch has no sort, so the rows come in store order and rows[1] is tag 2.
  context->deleteObject(rows[1]);
  // A deletion that is not yet saved already hides the row from fetches in its own context.
  EXPECT_EQ(fetchTags(*context), (std::vector<std::int64_t>{1, 3, 4}));
  ASSERT_FALSE(context->save());
  // Once the deletion is saved, the object no longer belongs to a context.
  EXPECT_FALSE(rows[1]->managedObjectContext());
  EXPECT_EQ(fetchTags(*container_->newBackgroundContext()), (std::vector<std::int64_t>{1, 3, 4}));
}

TEST_F(StoreTest, SetValueRefusesWrongKindsAndUnknownKeys) {
  auto context = container_->newBackgroundContext();
  auto row = context->insertNewObject("Reading");
  // A refused value gives false: text for an integer, a bare number for a date, and a key the
  // entity does not have.
  EXPECT_FALSE(row->setValue("tag", "text"));
  EXPECT_FALSE(row->setValue("takenAt", 5));
  EXPECT_FALSE(row->setValue("missing", 1));
  EXPECT_TRUE(row->setValue("value", 3));
  // An integer is accepted for a double attribute and is read back as a double.
  EXPECT_EQ(row->value("value"), Value(3.0));
  EXPECT_TRUE(row->setValue("level", 0.1));
  // The value is narrowed to float when it is set, so it reads back as about 0.1000000015 and not
  // as 0.1.
  EXPECT_EQ(row->value("level"), Value(static_cast<double>(0.1f)));
  // The relationship leads to Owner, so an Event is refused.
  EXPECT_FALSE(row->setObject("owner", context->insertNewObject("Event")));
  // Right entity but wrong context: objects of two contexts cannot be linked.
  EXPECT_FALSE(
      row->setObject("owner", container_->newBackgroundContext()->insertNewObject("Owner")));
  EXPECT_EQ(context->insertNewObject("NoSuchEntity"), nullptr);
}

TEST_F(StoreTest, StoreThatFailedToLoadFailsEveryFetchAndSave) {
  // A plain file takes the path of the store's folder, so the folder cannot be made and the load
  // has to fail.
  const auto blocked = home_.path() / "blocked";
  std::filesystem::create_directories(blocked.parent_path());
  { std::ofstream(blocked) << "a file where the store directory should be"; }
  PersistentContainer container("Test", model_, blocked);
  EXPECT_TRUE(container.loadPersistentStores());
  auto context = container.newBackgroundContext();
  EXPECT_FALSE(context->fetch(FetchRequest("Owner")).ok());
  insertOwner(*context, "A");
  // The save gives an error here, and the pending insert is dropped as after any other failed save
  // in these tests.
  EXPECT_TRUE(context->save());
  EXPECT_FALSE(context->hasChanges());
}

TEST_F(StoreTest, ModelAddsMissingColumnsToAnExistingStore) {
  auto context = container_->newBackgroundContext();
  insertOwner(*context, "A");
  ASSERT_FALSE(context->save());
  // The first container and its context are released before the same folder is opened with another
  // model.
  container_.reset();
  context.reset();

  // The same Owner with a new required attribute whose default is 7. The existing row has no rank,
  // so it needs the default to meet the new rule.
  EntityDescription owner{
      "Owner",
      {{"name", AttributeType::string, false, {}}, {"rank", AttributeType::integer32, false, 7}},
      {},
      {},
      {}};
  auto grown = ManagedObjectModel::make({owner}).value();
  PersistentContainer container("Test", grown, directory_);
  ASSERT_FALSE(container.loadPersistentStores());
  auto rows = container.newBackgroundContext()->fetch(FetchRequest("Owner"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  // The old row reads as if it had been saved with the default.
  EXPECT_EQ(rows.value()[0]->value("rank"), Value(7));
}

TEST(StoreModel, RejectsDeclarationsThatCannotBeTables) {
  // Reduces the result to yes or no, as the test does not look at the error text.
  const auto make = [](std::vector<EntityDescription> entities) {
    return ManagedObjectModel::make(std::move(entities)).ok();
  };
  // Names with a space or a quote are refused. Z_PK has neither and is refused all the same.
  EXPECT_FALSE(make({{"Bad Name", {}, {}, {}, {}}}));
  EXPECT_FALSE(make({{"A", {{"x\"; DROP", AttributeType::string, true, {}}}, {}, {}, {}}}));
  EXPECT_FALSE(make({{"A", {{"Z_PK", AttributeType::string, true, {}}}, {}, {}, {}}}));
  // The destination entity is not part of the model.
  EXPECT_FALSE(
      make({{"A", {}, {{"b", "Missing", false, false, {}, DeleteRule::nullify}}, {}, {}}}));
  // The inverse that is named does not exist on the destination entity.
  EXPECT_FALSE(
      make({{"A", {}, {{"bs", "A", true, false, "nothing", DeleteRule::nullify}}, {}, {}}}));
  // This declaration and the next differ in one name: "y" is not an attribute of the entity and
  // "x" is. The accepted one shows that the refusal comes from the unknown name and not from the
  // rest of the declaration.
  EXPECT_FALSE(make({{"A", {{"x", AttributeType::string, true, {}}}, {}, {{"y"}}, {}}}));
  EXPECT_TRUE(make({{"A", {{"x", AttributeType::string, true, {}}}, {}, {{"x"}}, {}}}));
}

class StoreQueueTest : public test_support::MainLoopFixture {};

// The waits below block the test's own thread, so the main queue has to be served by another
// thread, or the first wait would run into its timeout.
TEST_F(StoreQueueTest, PerformRunsLaterOnTheContextsQueue) {
  test_support::TempHome home;
  PersistentContainer container("Test", testModel(), home.path() / "store");
  ASSERT_FALSE(container.loadPersistentStores());

  std::promise<bool> onMain;
  auto view = container.viewContext();
  view->perform([&] { onMain.set_value(tessaryn::platform::DispatchQueue::main().isCurrent()); });
  // Taking the future after the block was queued is fine: the promise keeps a value that was set
  // before.
  auto viewDone = onMain.get_future();
  ASSERT_EQ(viewDone.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  EXPECT_TRUE(viewDone.get());

  std::promise<std::thread::id> background;
  auto context = container.newBackgroundContext();
  context->perform([&] { background.set_value(std::this_thread::get_id()); });
  auto done = background.get_future();
  ASSERT_EQ(done.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  // Work of a background context must not run on the thread that asked for it.
  EXPECT_NE(done.get(), std::this_thread::get_id());

  // From another thread, performAndWait on the view context runs on the main thread.
  bool waitedOnMain = false;
  // The join makes the thread's write to the flag visible before it is read, and keeps the
  // captured locals alive while the thread uses them.
  std::thread([&] {
    view->performAndWait([&] { waitedOnMain = tessaryn::platform::DispatchQueue::main().isCurrent(); });
  }).join();
  EXPECT_TRUE(waitedOnMain);
}

}  // namespace
