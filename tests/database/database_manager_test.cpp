// The app-group folders, where the store lies, the manager's contexts, its background queue,
// its save, and the insertion stamps of the managed-object base.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <vector>

#include "database_fixture.h"
#include "tessaryn/platform/files.h"
#include "support/temp_home.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/database/ts_database_manager.h"

namespace {

using database_test::DatabaseFixture;
using tessaryn::platform::store::Value;
using tessaryn::AppGroupFolders;
using tessaryn::TSDatabaseManager;

constexpr const char* kGroup = "group.com.vintra.tests";

class AppGroupFolderTest : public DatabaseFixture {};

TEST_F(AppGroupFolderTest, FoldersAreMadeOnceInsideTheAppGroupContainer) {
  // The group identifier comes through a callable, so each test can give its own folders object a
  // different group without touching the process-wide setting.
  AppGroupFolders folders([] { return std::optional<std::string>(kGroup); });
  const auto container = tessaryn::platform::containerURL(kGroup);
  ASSERT_TRUE(container);

  const auto database = folders.databaseDirectory();
  ASSERT_TRUE(database);
  EXPECT_EQ(*database, (*container / "Tessaryn").string() + "/Database");
  EXPECT_TRUE(std::filesystem::is_directory(*database));
  EXPECT_EQ(folders.tessarynDirectory(), (*container / "Tessaryn").string());
  EXPECT_EQ(folders.firmwareDirectory(), (*container / "Tessaryn").string() + "/Firmware");

  const auto certificate = folders.certificateDirectory();
  ASSERT_TRUE(certificate);
  // Removing the folder shows that a second request answers from what was remembered: the same
  // path comes back, and the folder stays gone. Code that deletes such a folder cannot count on a
  // later request to restore it.
  std::filesystem::remove(*certificate);
  EXPECT_EQ(folders.certificateDirectory(), certificate);
  EXPECT_FALSE(std::filesystem::exists(*certificate));  // not made again within the process
}

TEST_F(AppGroupFolderTest, WrongAppGroupLogsItOnceAndGivesNoFolders) {
  // The identifier would lead out of the place where group containers live, so no container is
  // found and all three folder requests come back empty.
  AppGroupFolders folders([] { return std::optional<std::string>("../outside"); });
  EXPECT_FALSE(folders.databaseDirectory());
  EXPECT_FALSE(folders.certificateDirectory());
  EXPECT_FALSE(folders.tessarynDirectory());
  // Three requests failed above, yet the message appears once, with the identifier that was tried.
  EXPECT_EQ(logged("Unable to retrieve container directory, please verify "
                   "applicationGroupIdentifier. We are trying ../outside"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "outside"));
}

TEST_F(AppGroupFolderTest, PlainFileWhereTheDatabaseFolderGoesIsHandedOut) {
  AppGroupFolders folders([] { return std::optional<std::string>(kGroup); });
  const auto top = folders.tessarynDirectory();
  ASSERT_TRUE(top);
  { std::ofstream(*top + "/Database") << "not a folder"; }
  // The path is handed out even though a plain file sits there, so having a path does not prove
  // that the folder is usable.
  EXPECT_EQ(folders.databaseDirectory(), *top + "/Database");
}

TEST_F(AppGroupFolderTest, StoreLiesInItsOwnFolderInsideTheDatabaseFolder) {
  // This source is shared by the whole process, unlike the folders objects above, which is why the
  // test clears it again at its end.
  tessaryn::TessarynFileManager::setAppGroupIdentifierSource(
      [] { return std::optional<std::string>(kGroup); });
  const auto database = tessaryn::TessarynFileManager::DatabaseDirectory();
  ASSERT_TRUE(database);
  // Despite its ending this is a folder; the SQLite file itself, Tessaryn.sqlite, lies inside it.
  const auto expected = std::filesystem::path(*database) / "Tessaryn_1.2.sqlite";
  EXPECT_EQ(tessaryn::TessarynPersistentContainer::defaultDirectoryURL(), expected);

  tessaryn::TessarynPersistentContainer container("Tessaryn",
                                                  TSDatabaseManager::shared().managedObjectModel());
  EXPECT_EQ(container.directory(), expected);
  EXPECT_FALSE(std::filesystem::exists(expected));  // made when the store is first opened
  // Loading returns an error when it fails, so a false value here means that the store opened.
  // This is the step that creates the folder.
  ASSERT_FALSE(container.loadPersistentStores());
  EXPECT_TRUE(std::filesystem::is_regular_file(expected / "Tessaryn.sqlite"));
  tessaryn::TessarynFileManager::setAppGroupIdentifierSource(nullptr);
}

TEST_F(AppGroupFolderTest, WithoutAnAppGroupTheStoreMovesToDocuments) {
  const auto directory = tessaryn::TessarynPersistentContainer::directoryURL(std::nullopt);
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory, *tessaryn::platform::documentsDirectory() / "Tessaryn_1.2.sqlite");
  // With no directory to name, the message carries a fixed text in the place where the identifier
  // otherwise stands.
  EXPECT_EQ(logged("Unable to retrieve container directory, please verify "
                   "applicationGroupIdentifier. We are trying Error while getting database "
                   "directory"),
            1u);
}

class DatabaseManagerTest : public DatabaseFixture {};

TEST_F(DatabaseManagerTest, ViewContextIsAlwaysTheSameBackgroundContextsAreNew) {
  auto& manager = TSDatabaseManager::shared();
  EXPECT_EQ(manager.databaseSaveContext(), manager.databaseSaveContext());
  EXPECT_EQ(manager.databaseSaveContext()->concurrencyType(),
            tessaryn::platform::store::ManagedObjectContext::ConcurrencyType::mainQueue);
  // Both contexts are alive during the comparison, so different addresses do prove different
  // objects.
  EXPECT_NE(manager.memorySaveContext(), manager.memorySaveContext());
  EXPECT_EQ(&TSDatabaseManager::shared(), &manager);
}

TEST_F(DatabaseManagerTest, FailedSaveIsLoggedRolledBackAndDoesNotBlockLaterSaves) {
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  // Saving a context without changes counts as success and logs nothing; the function returns an
  // error only on failure.
  EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  EXPECT_EQ(logged("Save context error: "), 0u);

  context->insertNewObject<tessaryn::MOVevezIrod>();  // no serial number: cannot be saved
  // Shares the failing save with the invalid row above. A save is all or nothing, so this valid
  // row is lost in the rollback too, and only "B" is in the store at the end.
  auto good = context->insertNewObject<tessaryn::MOVevezIrod>();
  good->setSerialNumber("A");
  good->setCreatedAt(tessaryn::platform::now());
  good->setUpdatedAt(tessaryn::platform::now());
  const auto error = TSDatabaseManager::saveManagedObjectContext(*context);
  ASSERT_TRUE(error);
  EXPECT_EQ(logged("Save context error: "), 1u);
  // If the rejected row stayed in the context, it would make the later saves fail as well.
  EXPECT_FALSE(context->hasChanges());

  auto later = context->insertNewObject<tessaryn::MOVevezIrod>();
  later->setSerialNumber("B");
  later->setCreatedAt(tessaryn::platform::now());
  later->setUpdatedAt(tessaryn::platform::now());
  EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  auto rows = TSDatabaseManager::shared().memorySaveContext()->fetch(
      tessaryn::fetchRequest<tessaryn::MOVevezIrod>());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0]->value("serialNumber"), Value("B"));
}

// A spell of failures shorter than a minute still has its count told: when saves go through
// again.
TEST_F(DatabaseManagerTest, FailuresHeldBackAreCountedWhenSavesGoThroughAgain) {
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  // The first of the five failures is logged at once and the other four are held back, hence the
  // "4 more" reported after the next good save.
  for (int i = 0; i < 5; ++i) {
    context->insertNewObject<tessaryn::MOVevezIrod>();  // no serial number: cannot be saved
    ASSERT_TRUE(TSDatabaseManager::saveManagedObjectContext(*context));
  }
  EXPECT_EQ(logged("Save context error: "), 1u);
  auto good = context->insertNewObject<tessaryn::MOVevezIrod>();
  good->setSerialNumber("A");
  good->setCreatedAt(tessaryn::platform::now());
  good->setUpdatedAt(tessaryn::platform::now());
  EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  EXPECT_EQ(logged("Saves go through again after 4 more failed saves"), 1u);
  // Gives the context something to write, so that this is a real second save. The count was
  // already told and cleared, so the message must not come again.
  good->setModelNumber("VX-2");
  EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  EXPECT_EQ(logged("Saves go through again"), 1u);
}

// A store that keeps failing under a stream of samples (a full disk) says so once a minute,
// with the number of failures, instead of a line per sample.
TEST_F(DatabaseManagerTest, RepeatedSaveFailuresAreLoggedOnceAMinuteWithACount) {
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  const auto failSave = [&] {
    context->insertNewObject<tessaryn::MOVevezIrod>();  // no serial number: cannot be saved
    ASSERT_TRUE(TSDatabaseManager::saveManagedObjectContext(*context));
  };
  // One failure is reported and eleven are held back; no count is printed yet.
  for (int i = 0; i < 12; ++i) failSave();
  EXPECT_EQ(logged("Save context error: "), 1u);
  EXPECT_EQ(logged("failed saves"), 0u);

  // At 59 s the minute is not over, so these twelve join the eleven and 23 are now held.
  clock().advance(59.0);
  for (int i = 0; i < 12; ++i) failSave();
  EXPECT_EQ(logged("Save context error: "), 1u);

  // Exactly 60 s after the first report the next failure is logged. It counts itself: 11 + 12 + 1
  // = 24.
  clock().advance(1.0);
  failSave();
  EXPECT_EQ(logged("Save context error: "), 2u);
  EXPECT_EQ(logged("(24 failed saves since the last report)"), 1u);

  // A new store starts its own count.
  installStore(home_.path() / "Other");
  // The old context belongs to the previous container and has to be fetched anew; failSave holds
  // the variable by reference and so uses the new one.
  context = TSDatabaseManager::shared().databaseSaveContext();
  failSave();
  // Reported at once, although no time has passed since the last report, because the new store
  // does not inherit the old one's minute.
  EXPECT_EQ(logged("Save context error: "), 3u);
}

TEST_F(DatabaseManagerTest, BackgroundBlocksRunOneAtATimeInOrderOnFreshContexts) {
  constexpr int kBlocks = 30;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> reused{false};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < kBlocks; ++i) {
    // The blocks refer to this test's local variables, so the test may not go on to its checks
    // until the last block has signalled.
    TSDatabaseManager::performBlock([&, i](const auto& context) {
      // fetch_add returns the earlier value; anything but 0 means that another block was still
      // between here and its fetch_sub.
      if (running.fetch_add(1) != 0) overlapped = true;
      // A context that an earlier block had used could still have that block's sensor registered,
      // so an empty one points to a fresh context.
      if (context->registeredObjectCount() != 0) reused = true;
      // The context's type depends on the generic lambda's parameter, so the template keyword is
      // needed for the call to parse.
      auto row = context->template insertNewObject<tessaryn::MOSensor>();
      row->setValue("id", i);
      TSDatabaseManager::saveManagedObjectContext(*context);
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      // The last block queued gives the signal. That means all are done only if they run in order,
      // which the comparison of the order then confirms.
      if (i == kBlocks - 1) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(reused);
  std::vector<int> expected(kBlocks);
  for (int i = 0; i < kBlocks; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // Counted through a separate context, so the 30 rows must have reached the store and not just
  // the blocks' own contexts.
  EXPECT_EQ(TSDatabaseManager::shared()
                .memorySaveContext()
                ->count(tessaryn::fetchRequest<tessaryn::MOSensor>())
                .value(),
            kBlocks);
}

TEST_F(DatabaseManagerTest, StoreHasOneTablePerEntityOfTheCatalogue) {
  auto container = TSDatabaseManager::shared().persistentContainer();
  std::set<std::string> entities;
  for (const auto& entity : container->model().entities()) entities.insert(entity.name());
  EXPECT_EQ(entities.size(), 40u);

  sqlite3* db = nullptr;
  // Opens the store file on a connection of its own, so the tables are read from the file itself
  // and not from what the model claims.
  ASSERT_EQ(sqlite3_open(container->storeURL().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // SQLite creates sqlite_sequence by itself for AUTOINCREMENT columns; it matches no entity and
  // would upset the comparison.
  sqlite3_prepare_v2(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'", -1,
      &statement, nullptr);
  std::set<std::string> tables;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // Comparing whole sets catches a table without an entity as well as an entity without a table.
  EXPECT_EQ(tables, entities);
  for (const char* name : {"MOVevezIrod", "MOShockEvent", "MOShockEventAcceleration", "MOUser",
                           "MOBarcodeCRR", "MOOperationTimeIssue"}) {
    EXPECT_TRUE(tables.contains(name)) << name;
  }
}

TEST_F(DatabaseManagerTest, CountIsLoggedInItsOptionalForm) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  context->insertNewObject<tessaryn::MOSensor>();
  context->insertNewObject<tessaryn::MOSensor>();
  // The rows have to be saved before the count is taken, so that it can find them in the store.
  ASSERT_FALSE(context->save());
  TSDatabaseManager::count("MOSensor");
  EXPECT_EQ(logged("Entity count for MOSensor: Optional(2)"), 1u);
  TSDatabaseManager::count("NoSuchEntity");
  // An unknown entity gives nil in the log instead of 0 or a crash.
  EXPECT_EQ(logged("Entity count for NoSuchEntity: nil"), 1u);
}

TEST_F(DatabaseManagerTest, StoreThatFailsToLoadIsLoggedOnceAndEveryFetchFails) {
  const auto blocked = home_.path() / "blocked";
  { std::ofstream(blocked) << "a file where the store folder should be"; }
  // Installing the container does not open it; the failure comes when the first context is asked
  // for.
  installStore(blocked);
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  // A second context from the same broken store must not log the load error again.
  TSDatabaseManager::shared().memorySaveContext();
  EXPECT_EQ(logged("Unresolved coredata error "), 1u);
  // The fetch reports an error instead of an empty result, so a broken store cannot pass for one
  // without rows.
  EXPECT_FALSE(context->fetch(tessaryn::fetchRequest<tessaryn::MOSensor>()).ok());
}

// Insert defaults, per entity: where the attribute exists and has no value yet.
TEST_F(DatabaseManagerTest, InsertStampsBookkeepingOnlyWhereTheEntityHasIt) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  const auto now = tessaryn::platform::now();
  struct Case {
    const char* entity;
    bool hasSynced;
    bool stamped;
  } cases[] = {
      {"MOEnvironment", true, true},
      {"MOAuthToken", false, true},
      {"MOShockEventAcceleration", false, true},
      {"MOVevezIrod", true, false},  // not derived from the base: its writer sets everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity);
    auto row = context->insertNewObject(c.entity);
    ASSERT_TRUE(row);
    if (c.stamped) {
      EXPECT_EQ(row->value("createdAt"), Value(now));
      EXPECT_EQ(row->value("updatedAt"), Value(now));
      // MOAuthToken and MOShockEventAcceleration have no isSynced attribute; reading it gives an
      // empty value, not false.
      EXPECT_EQ(row->value("isSynced"), c.hasSynced ? Value(false) : Value());
    } else {
      EXPECT_TRUE(row->value("createdAt").isNil());
      EXPECT_TRUE(row->value("updatedAt").isNil());
      EXPECT_EQ(row->value("isSynced"), Value(false));  // the model's default
    }
  }
  // Drops the four trial rows. Otherwise the save below would include the case row without a
  // serial number and fail, and the fetch would find two environments.
  context->rollback();

  // A fetched row keeps what was stored, however much later it is read.
  auto environment = context->insertNewObject("MOEnvironment");
  environment->setValue("isSynced", true);
  ASSERT_FALSE(context->save());
  // An hour passes and a separate context reads the row, so a stamp renewed on fetching would
  // differ from the stored time.
  advance(3600);
  auto fetched = TSDatabaseManager::shared().memorySaveContext()->fetch(
      tessaryn::platform::store::FetchRequest("MOEnvironment"));
  ASSERT_TRUE(fetched.ok());
  ASSERT_EQ(fetched.value().size(), 1u);
  EXPECT_EQ(fetched.value()[0]->value("createdAt"), Value(now));
  EXPECT_EQ(fetched.value()[0]->value("isSynced"), Value(true));
}

TEST_F(DatabaseManagerTest, InsertHookKeepsValuesTheModelAlreadyGives) {
  tessaryn::platform::store::EntityDescription entity;
  entity.name = "Stamped";
  entity.makeObject =
      tessaryn::platform::store::EntityDescription::classOf<tessaryn::TessarynManagedObject>();
  const tessaryn::platform::Date fixed{1000.0};
  // The last entry is the model's default: true for isSynced, a fixed date for createdAt and none
  // for updatedAt.
  entity.attributes = {{"isSynced", tessaryn::platform::store::AttributeType::boolean, true, true},
                       {"createdAt", tessaryn::platform::store::AttributeType::date, true, fixed},
                       {"updatedAt", tessaryn::platform::store::AttributeType::date, true, {}}};
  auto model = tessaryn::platform::store::ManagedObjectModel::make({entity}).value();
  tessaryn::platform::store::PersistentContainer container("Stamped", model, home_.path() / "stamped");
  ASSERT_FALSE(container.loadPersistentStores());
  auto row = container.newBackgroundContext()->insertNewObject("Stamped");
  EXPECT_EQ(row->value("isSynced"), Value(true));
  EXPECT_EQ(row->value("createdAt"), Value(fixed));
  // updatedAt has no default, yet it gets the fixed date and not the clock's time: the hook fills
  // it from createdAt, so both stamps of a new row agree.
  EXPECT_EQ(row->value("updatedAt"), Value(fixed));
}

}  // namespace
