// The shared queries on a small fixture of two cases: every case-scoped read selects only the
// connected case's rows, date bounds are strict or inclusive as each query says, history lists
// come oldest or newest first, aggregates give one row, and get-or-insert neither duplicates
// nor loses rows.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "database_fixture.h"
#include "tessaryn/database/db_query.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"

namespace {

using database_test::DatabaseFixture;
using tessaryn::platform::Date;
using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::Dictionary;
using tessaryn::platform::store::ManagedObject;
using tessaryn::platform::store::Predicate;
using tessaryn::platform::store::Value;
using tessaryn::DBQuery;
using tessaryn::MOSensor;
using tessaryn::MOVevezIrod;
using tessaryn::TSDatabaseManager;

// Result type for fetchEntries, which builds one entry per row through fromManagedObject. An empty
// result means the row is declined and left out of the list.
struct SensorEntry {
  std::int64_t id = 0;
  Date createdAt;

  static std::optional<SensorEntry> fromManagedObject(const ManagedObject& object) {
    // The entity is compared by name, so a row of another class is declined before its fields are
    // read.
    if (object.entity().name() != MOSensor::entityName) return std::nullopt;
    const auto id = object.value("id").integerValue();
    const auto createdAt = object.value("createdAt").dateValue();
    // Both fields must be present with the expected type. A row without a creation date gives no
    // entry rather than one with a default date.
    if (!id || !createdAt) return std::nullopt;
    return SensorEntry{*id, *createdAt};
  }
};

// Declines rows with an odd identifier, to show that declined rows are left out.
struct EvenSensorEntry {
  std::int64_t id = 0;
  static std::optional<EvenSensorEntry> fromManagedObject(const ManagedObject& object) {
    const auto id = object.value("id").integerValue();
    if (!id || *id % 2 != 0) return std::nullopt;
    return EvenSensorEntry{*id};
  }
};

// Result type for getDetails. Its fromResponse looks figures up by the result names given in
// kTotals, so the two must change together.
struct SensorTotals {
  double statusSum = 0;
  std::int64_t entries = 0;
  Date latest;

  static std::optional<SensorTotals> fromResponse(const Dictionary& response) {
    const auto sum = response.find("statusSum");
    const auto entries = response.find("entriesCount");
    const auto latest = response.find("createdDate");
    // One missing key declines the whole answer. This is how an empty range ends as no result even
    // though its count of 0 is there.
    if (sum == response.end() || entries == response.end() || latest == response.end()) {
      return std::nullopt;
    }
    // The fallbacks cover a key that is present but whose value does not convert to the expected
    // type.
    return SensorTotals{sum->second.doubleValue().value_or(0),
                        entries->second.integerValue().value_or(0),
                        latest->second.dateValue().value_or(Date{})};
  }
};

// Each query gives the function, the stored field it reads, the name of the figure in the answer,
// and its type. Both the newest date and the row count are taken over createdAt.
const std::vector<DBQuery> kTotals = {
    {DBQuery::Function::sum, "status", "statusSum", AttributeType::float32},
    {DBQuery::Function::max, "createdAt", "createdDate", AttributeType::date},
    {DBQuery::Function::count, "createdAt", "entriesCount", AttributeType::integer64},
};

// Keeps the order of the entries, so one comparison checks which rows came back and how they were
// sorted.
std::vector<std::int64_t> ids(const std::vector<SensorEntry>& entries) {
  std::vector<std::int64_t> result;
  for (const auto& entry : entries) result.push_back(entry.id);
  return result;
}

class QueryHelpersTest : public DatabaseFixture {
 protected:
  // The base set-up comes first, before any row is written. Neither case is connected here, so
  // each test that reads case rows calls connect itself.
  void SetUp() override {
    DatabaseFixture::SetUp();
    caseA_ = saveCase("CASE-A");
    caseB_ = saveCase("CASE-B");
    // Case A: sensors 1..8, one second apart from t0+1; case B: 101..103 at the same times.
    for (int i = 1; i <= 8; ++i) addSensor(caseA_, i, i % 3, at(i));
    // Case B shares its three times with sensors 1 to 3 of case A, so a date bound cannot tell the
    // cases apart. Identifiers above 100 and status 7 make a row from the wrong case show up.
    for (int i = 1; i <= 3; ++i) addSensor(caseB_, 100 + i, 7, at(i));
  }

  // Uses EXPECT because the function returns a value, and the fatal ASSERT macros work only in
  // functions returning void. Callers may therefore get a null row after a failure.
  std::shared_ptr<MOVevezIrod> saveCase(const std::string& serialNumber) {
    auto row = MOVevezIrod::saveVevezIrod({serialNumber, "2.5.4", "VX-1", true, false});
    EXPECT_TRUE(row);
    return row;
  }

  Date at(int seconds) const { return t0_ + seconds; }

  // Writes one sensor through a background context. The case row is looked up again in that
  // context first, so that the sensor and the case it is linked to belong to the same one.
  void addSensor(const std::shared_ptr<MOVevezIrod>& vevezIrod, int id, int status,
                 Date createdAt) {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto caseRow = tessaryn::getObject<MOVevezIrod>(*vevezIrod, *context);
    ASSERT_TRUE(caseRow);
    auto sensor = MOSensor::insert(static_cast<std::uint16_t>(id),
                                   static_cast<std::uint8_t>(status), 0, caseRow, *context);
    ASSERT_TRUE(sensor);
    // Replaces whatever date the insert set, so that the date bounds in the tests meet exact
    // times. It must come before the save to reach the store.
    sensor->setValue("createdAt", createdAt);
    ASSERT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
  }

  // A fixed start time keeps the expected dates independent of the day the tests run.
  const Date t0_{700'000'000.0};
  std::shared_ptr<MOVevezIrod> caseA_;
  std::shared_ptr<MOVevezIrod> caseB_;
};

TEST_F(QueryHelpersTest, HistoryListsHoldOnlyTheConnectedCaseOldestOrNewestFirst) {
  connect("CASE-A");
  // The date form: no start bound, and an end far past the last row at t0+8, so all eight rows
  // come back, oldest first.
  const auto all = TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(std::nullopt, at(100));
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The form with a number instead of an end date takes a row limit and sorts newest first, so 5
  // of the 8 rows gives 8 down to 4.
  const auto newest = TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(std::nullopt, 5);
  ASSERT_TRUE(newest);
  EXPECT_EQ(ids(*newest), (std::vector<std::int64_t>{8, 7, 6, 5, 4}));

  connect("CASE-B");
  // A limit of 0 means no limit: all three rows of case B are returned.
  const auto other = TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(std::nullopt, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(ids(*other), (std::vector<std::int64_t>{103, 102, 101}));
}

TEST_F(QueryHelpersTest, RequiredPredicatesNarrowTheNewestRows) {
  connect("CASE-A");
  // The filter applies before the limit. Taking the newest two rows first would give 8 and 7, and
  // of these just 7 has status 1.
  const auto entries = TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(
      std::vector<Predicate>{Predicate::equal("status", 1)}, 2);
  ASSERT_TRUE(entries);
  EXPECT_EQ(ids(*entries), (std::vector<std::int64_t>{7, 4}));  // status 1: ids 1, 4, 7
}

TEST_F(QueryHelpersTest, DetailsExcludeBothBoundsHistoryIncludesItsStart) {
  connect("CASE-A");
  // Rows at t0+3 .. t0+6: details leave out 3 and 6, history keeps 3 and leaves out 6.
  const auto details = TSDatabaseManager::getDetails<MOSensor, SensorTotals>(kTotals, at(3), at(6));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->entries, 2);
  // Sensors 4 and 5 remain, with statuses 1 and 2, so the sum is 3. Counting either bound would
  // not change the sum, since 3 and 6 have status 0, which is why the row count is checked as
  // well.
  EXPECT_EQ(details->statusSum, (4 % 3) + (5 % 3));
  EXPECT_EQ(details->latest, at(5));

  const auto history = TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(at(3), at(6));
  ASSERT_TRUE(history);
  EXPECT_EQ(ids(*history), (std::vector<std::int64_t>{3, 4, 5}));
}

TEST_F(QueryHelpersTest, DetailsOfAnEmptyRangeAreWhatTheResultTypeMakesOfThem) {
  connect("CASE-A");
  // The store answers with one row (a count of 0, no sum, no latest date): these totals
  // decline it.
  EXPECT_FALSE((TSDatabaseManager::getDetails<MOSensor, SensorTotals>(kTotals, at(50), at(60))));
}

TEST_F(QueryHelpersTest, HistoryDropsRowsTheResultTypeDeclines) {
  connect("CASE-A");
  const auto entries =
      TSDatabaseManager::fetchEntries<MOSensor, EvenSensorEntry>(std::nullopt, at(100));
  ASSERT_TRUE(entries);
  // Of identifiers 1 to 8, the four even ones remain: 2, 4, 6 and 8.
  EXPECT_EQ(entries->size(), 4u);
}

TEST_F(QueryHelpersTest, NoConnectedCaseGivesNothingWithoutAnyLogLine) {
  // A missing serial number and an empty one must both count as no connected case.
  for (const auto& serial : {std::optional<std::string>(), std::optional<std::string>("")}) {
    connect(serial);
    // Cleared after connecting, so that the check below sees just what the three reads write.
    clearLog();
    EXPECT_FALSE((TSDatabaseManager::getDetails<MOSensor, SensorTotals>(kTotals, at(0), at(100))));
    EXPECT_FALSE((TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(std::nullopt, at(100))));
    EXPECT_FALSE((TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(std::nullopt, 5)));
    EXPECT_TRUE(logLines().empty());
  }
  // Get-or-insert is not case-scoped and still works.
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto found = TSDatabaseManager::createOrUpdateManagedObject<MOVevezIrod>(*context, "serialNumber",
                                                                           "CASE-A");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->serialNumber(), "CASE-A");
}

TEST_F(QueryHelpersTest, UnsupportedAggregateIsLoggedAndGivesNothing) {
  connect("CASE-A");
  // The function is a valid DBQuery value, so the failure comes from running it as an aggregate
  // and not from an unknown name. It leaves one log line naming the entity.
  const std::vector<DBQuery> median = {
      {DBQuery::Function::median, "status", "statusSum", AttributeType::double64}};
  EXPECT_FALSE((TSDatabaseManager::getDetails<MOSensor, SensorTotals>(median, at(0), at(100))));
  EXPECT_EQ(logged("MOSensor details error: "), 1u);
}

TEST_F(QueryHelpersTest, GetOrInsertReturnsTheLatestMatchOrInsertsOneUnsavedRow) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  // A second row for case A, written later.
  auto duplicate = context->insertNewObject<MOVevezIrod>();
  // Written in the same context that the lookup uses below, so the lookup can hand back this very
  // object.
  duplicate->setSerialNumber("CASE-A");
  duplicate->setModelNumber("later");
  duplicate->setCreatedAt(at(0));
  duplicate->setUpdatedAt(at(0));
  ASSERT_FALSE(context->save());

  auto found = TSDatabaseManager::createOrUpdateManagedObject<MOVevezIrod>(*context, "serialNumber",
                                                                           "CASE-A");
  ASSERT_TRUE(found.ok());
  // Compares pointers: within one context the stored row and the object inserted above are the
  // same instance.
  EXPECT_EQ(found.value(), duplicate);
  // Finding a row must leave nothing to save, or a plain lookup would cause a write.
  EXPECT_FALSE(context->hasChanges());

  auto made = TSDatabaseManager::createOrUpdateManagedObject<MOVevezIrod>(*context, "serialNumber",
                                                                          "CASE-C");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made.value());
  // Nothing matches CASE-C, so a new row is made in the context. Saving it is left to the caller.
  EXPECT_TRUE(made.value()->isInserted());
  EXPECT_TRUE(made.value()->value("serialNumber").isNil());  // the caller sets it

  // A key path through the case relationship, as the credential rows use.
  auto sensor = TSDatabaseManager::createOrUpdateManagedObject<MOSensor>(
      *context, "vevezIrod.serialNumber", "CASE-B");
  ASSERT_TRUE(sensor.ok());
  // Three sensors belong to case B, and the one with the latest creation date, 103, is chosen.
  EXPECT_EQ(sensor.value()->id(), 103);
}

TEST_F(QueryHelpersTest, GetOrInsertWhoseLookupFailsInsertsNothing) {
  // A regular file stands at the path given as the store folder, so the store cannot be opened
  // there. The inner block closes the file before the store is installed.
  const auto blocked = home_.path() / "blocked";
  { std::ofstream(blocked) << "a file where the store folder should be"; }
  installStore(blocked);
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  // Drops lines logged during installation, so the single error counted below comes from the
  // lookup.
  clearLog();
  auto result = TSDatabaseManager::createOrUpdateManagedObject<MOVevezIrod>(
      *context, "serialNumber", "CASE-A");
  // A failed lookup is reported as an error and not as "no match". Inserting here could duplicate
  // a row that exists but could not be read.
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(context->hasChanges());
  EXPECT_EQ(logged("ER|"), 1u);
  // Saving a case goes the same way: it returns no row and leaves no pending change in the
  // context.
  EXPECT_FALSE(MOVevezIrod::saveVevezIrod({"CASE-A", {}, {}, true, false}));
  EXPECT_FALSE(context->hasChanges());
}

TEST_F(QueryHelpersTest, SerialNumbersFullOfQuotesAndSqlArePlainValues) {
  const std::vector<std::string> serials = {"' OR '1'='1", "A'); DROP TABLE MOSensor; --",
                                            "\"double\" and 'single'"};
  int id = 200;
  for (const auto& serial : serials) {
    auto row = saveCase(serial);
    ASSERT_TRUE(row);
    // Saving the same serial number again gives the same row, so the quotes must match exactly in
    // the lookup too.
    EXPECT_EQ(MOVevezIrod::saveVevezIrod({serial, {}, {}, true, false}), row);  // one row per case
    addSensor(row, ++id, 1, at(1));
  }
  for (std::size_t i = 0; i < serials.size(); ++i) {
    connect(serials[i]);
    const auto entries = TSDatabaseManager::fetchEntries<MOSensor, SensorEntry>(std::nullopt, 0);
    ASSERT_TRUE(entries);
    // The identifier is raised before use, starting from 200, so the serials own sensors 201, 202
    // and 203 in order. A serial read as SQL would bring in other rows or none.
    EXPECT_EQ(ids(*entries), (std::vector<std::int64_t>{201 + static_cast<std::int64_t>(i)}));
  }
  auto context = TSDatabaseManager::shared().memorySaveContext();
  // Two cases from SetUp and three from here make 5. Sensors come to 8 + 3 + 3 = 14, which also
  // shows that the DROP TABLE text was never run.
  EXPECT_EQ(context->count(tessaryn::fetchRequest<MOVevezIrod>()).value(), 5);
  EXPECT_EQ(context->count(tessaryn::fetchRequest<MOSensor>()).value(), 14);
}

TEST_F(QueryHelpersTest, GetObjectFindsSavedRowsOfTheRightClassOnly) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto copy = tessaryn::getObject<MOVevezIrod>(*caseA_, *context);
  ASSERT_TRUE(copy);
  // The same stored row is a different object in another context, so changes to one are not made
  // on the other directly.
  EXPECT_NE(copy, caseA_);
  EXPECT_EQ(copy->serialNumber(), "CASE-A");
  EXPECT_FALSE(tessaryn::getObject<MOSensor>(*caseA_, *context));

  auto unsaved = TSDatabaseManager::shared().databaseSaveContext()->insertNewObject<MOVevezIrod>();
  // A row that has not been saved cannot be found from another context.
  EXPECT_FALSE(tessaryn::getObject<MOVevezIrod>(*unsaved, *context));
  // Discards the unsaved row so that it does not stay pending in the context.
  TSDatabaseManager::shared().databaseSaveContext()->rollback();
}

TEST(DBQueryTest, FunctionsComeOnlyFromTheirExactNames) {
  // An empty function marks a name that must be refused: an abbreviation, a capitalised form and
  // the empty string.
  const struct {
    const char* raw;
    std::optional<DBQuery::Function> function;
  } cases[] = {
      {"sum", DBQuery::Function::sum},
      {"count", DBQuery::Function::count},
      {"min", DBQuery::Function::min},
      {"max", DBQuery::Function::max},
      {"average", DBQuery::Function::average},
      {"median", DBQuery::Function::median},
      {"ceiling", DBQuery::Function::ceiling},
      {"floor", DBQuery::Function::floor},
      {"abs", DBQuery::Function::abs},
      {"avg", std::nullopt},
      {"Average", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DBQuery::functionFromRawValue(c.raw), c.function);
    // The way back from function to name is checked just for accepted names, as a refused one has
    // no function to convert.
    if (c.function) {
      EXPECT_EQ(DBQuery::rawValue(*c.function), c.raw);
    }
  }
}

TEST(DBQueryTest, PropertiesKeepTheQueriesOrderAndNames) {
  auto properties = TSDatabaseManager::getPropertiesToFetch(kTotals);
  ASSERT_TRUE(properties.ok());
  // Fatal on a wrong size, because the lines below index into the list.
  ASSERT_EQ(properties.value().size(), 3u);
  EXPECT_EQ(properties.value()[0].name, "statusSum");
  EXPECT_EQ(properties.value()[0].function, tessaryn::platform::store::AggregateFunction::sum);
  EXPECT_EQ(properties.value()[0].keyPath, "status");
  EXPECT_EQ(properties.value()[1].resultType, AttributeType::date);
  EXPECT_EQ(properties.value()[2].name, "entriesCount");
}

}  // namespace
