// The SQLite side of the store: tables laid out from the model, predicates compiled to SQL
// with every value bound as a parameter, cached prepared statements, and write
// transactions.
#include "tessaryn/platform/store/detail/store_coordinator.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <variant>

#include "tessaryn/platform/log.h"
#include "tessaryn/platform/store/detail/sqlite_error.h"
#include "tessaryn/platform/store/detail/wal_syncer.h"

namespace tessaryn::platform::store::detail {

namespace {

// Turns requests on model entities into SQLite statements on one connection, and the rows that
// come back into values. Opening creates or migrates the tables, then settles how commits reach
// the disk. A read compiles its predicate if it has one, takes mutex_, prepares or reuses a
// statement and steps it. Writes first pass beforeWrite(), which may refuse them or go back to
// synced commits; begin() then hands the lock on mutex_ to the Transaction it returns. The SELECT
// and INSERT texts built in the constructor fix the column order that readRow() and
// Transaction::insert() follow.
constexpr std::string_view kPrimaryKey = "\"Z_PK\"";
// How long SQLite retries a lock held by another connection before the call fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMilliseconds = 5000;

// Gives each coordinator a number of its own within the process: fetch_add returns the value
// before the addition, so the first one gets 1.
std::atomic<std::uint64_t> nextStoreIdentifier{1};

// Names come from the model, which admits only plain identifiers, so quoting cannot be
// escaped by them.
std::string sqlName(std::string_view identifier) {
  return "\"" + std::string(identifier) + "\"";
}

// A to-one relationship takes two columns: the destination's key under its own name, and the row's
// position among those pointing at the same destination. For owner they are owner and owner_order.
std::string orderColumn(std::string_view relationship) {
  return std::string(relationship) + "_order";
}

// The types follow how bind() stores each value: booleans as 0 or 1, dates as seconds in a REAL.
// readColumn() must read them back the same way.
const char* columnType(AttributeType type) {
  switch (type) {
    case AttributeType::integer16:
    case AttributeType::integer32:
    case AttributeType::integer64:
    case AttributeType::boolean:
      return "INTEGER";
    case AttributeType::double64:
    case AttributeType::float32:
    case AttributeType::date:
      return "REAL";
    case AttributeType::string:
      return "TEXT";
    case AttributeType::binaryData:
      return "BLOB";
  }
  return "BLOB";
}

// toOneIndex counts only the to-one relationships; entity.toOne maps it to the place in the full
// relationship list. Passing an index into that full list here would name the wrong column.
const std::string& toOneName(const CompiledEntity& entity, std::size_t toOneIndex) {
  return entity.description.relationships[entity.toOne[toOneIndex]].name;
}

// Binds by the type the value holds, not by the column's declared type. SQLITE_TRANSIENT makes
// SQLite copy text and blobs, so the value may be destroyed before the statement is stepped.
void bind(sqlite3_stmt* statement, int index, const Value& value) {
  std::visit(
      [statement, index](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          sqlite3_bind_null(statement, index);
        } else if constexpr (std::is_same_v<T, bool>) {
          sqlite3_bind_int64(statement, index, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_bind_int64(statement, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          sqlite3_bind_double(statement, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, Date>) {
          sqlite3_bind_double(statement, index, v.sinceReferenceDate);
        } else {
          // An empty vector's data() may be null, and SQLite binds a null blob pointer as NULL.
          // The zero-length blob keeps empty data distinct from nil.
          if (v.empty()) {
            sqlite3_bind_zeroblob(statement, index, 0);
          } else {
            sqlite3_bind_blob64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT);
          }
        }
      },
      value.storage());
}

Value readColumn(sqlite3_stmt* statement, int column, AttributeType type) {
  // Tested before any conversion: the column getters turn NULL into 0 or a null pointer, which
  // would read as a real zero or build a string from null.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return Value();
  switch (type) {
    case AttributeType::integer16:
    case AttributeType::integer32:
    case AttributeType::integer64:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case AttributeType::boolean:
      return Value(sqlite3_column_int64(statement, column) != 0);
    case AttributeType::double64:
    case AttributeType::float32:
      return Value(sqlite3_column_double(statement, column));
    case AttributeType::date:
      return Value(Date{sqlite3_column_double(statement, column)});
    case AttributeType::string: {
      // The text is fetched before its length, because sqlite3_column_text may convert the value
      // and so change the byte count. Building from the length also keeps any zero bytes inside
      // the text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return Value(
          std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case AttributeType::binaryData: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      return Value(Bytes(data, data + size));
    }
  }
  return Value();
}

// A WHERE clause and the values bound to its parameters, in order.
struct Clause {
  std::string sql;
  // Must stay in the order of the question marks in sql; whoever joins clauses appends both
  // together.
  std::vector<Value> parameters;
};

// IS and IS NOT treat NULL as an ordinary value, as nil is treated here. With = and <>, a
// comparison against NULL would yield NULL and match no row, so "equal to nil" would find nothing
// and "not equal to x" would lose the rows holding nil.
const char* operatorSql(Predicate::Operator op) {
  switch (op) {
    case Predicate::Operator::equal:
      return " IS ";
    case Predicate::Operator::notEqual:
      return " IS NOT ";
    case Predicate::Operator::less:
      return " < ";
    case Predicate::Operator::lessOrEqual:
      return " <= ";
    case Predicate::Operator::greater:
      return " > ";
    case Predicate::Operator::greaterOrEqual:
      return " >= ";
  }
  return " IS ";
}

bool isOrdering(Predicate::Operator op) {
  return op != Predicate::Operator::equal && op != Predicate::Operator::notEqual;
}

// Builds the condition recursively, with each column qualified by its table so that it stays
// unambiguous inside a subquery. For entity T, the conjunction of a equal to 1 and b greater than
// 2 gives (("T"."a" IS ?) AND ("T"."b" > ?)) with the parameters 1 and 2. An unknown key path
// anywhere fails the whole predicate.
Result<Clause> compile(const ManagedObjectModel& model, const CompiledEntity& entity,
                       const Predicate& predicate) {
  const std::string table = sqlName(entity.name());
  if (const auto* parts = predicate.conjunction()) {
    // A conjunction of nothing holds for every row.
    if (parts->empty()) return Clause{"1", {}};
    Clause clause{"(", {}};
    for (std::size_t i = 0; i < parts->size(); ++i) {
      auto part = compile(model, entity, (*parts)[i]);
      if (!part) return part.error();
      if (i > 0) clause.sql += " AND ";
      clause.sql += part.value().sql;
      for (auto& parameter : part.value().parameters)
        clause.parameters.push_back(std::move(parameter));
    }
    clause.sql += ")";
    return clause;
  }

  const auto& comparison = *predicate.comparison();
  const std::string& keyPath = comparison.keyPath;
  const auto unknown = [&] {
    return storeError(StoreErrorCode::unknownKeyPath,
                      "Unknown key path " + keyPath + " for entity " + entity.name());
  };
  // An ordering against nil holds for no row.
  if (isOrdering(comparison.op) && comparison.value.isNil()) return Clause{"0", {}};

  // Only one step through a relationship is understood. The split is at the first dot, so
  // owner.pet.name looks for an attribute called pet.name, finds none and is reported as unknown.
  const auto dot = keyPath.find('.');
  if (dot == std::string::npos) {
    // Only a name found in the model gets into the SQL text; the value compared with goes in as a
    // parameter.
    if (!entity.attributeIndex(keyPath)) return unknown();
    return Clause{"(" + table + "." + sqlName(keyPath) + operatorSql(comparison.op) + "?)",
                  {comparison.value}};
  }
  const std::string relationship = keyPath.substr(0, dot);
  const std::string attribute = keyPath.substr(dot + 1);
  const auto toOne = entity.toOneIndex(relationship);
  if (!toOne) return unknown();
  const auto& destination = model.entity(entity.toOneLinks[*toOne].destination);
  if (!destination.attributeIndex(attribute)) return unknown();
  std::string sql = "(";
  // A key path through an empty relationship reads as nil.
  if (comparisonHolds(Value(), comparison.op, comparison.value)) {
    sql += table + "." + sqlName(relationship) + " IS NULL OR ";
  }
  // The subquery collects the keys of the destinations that match. Its attribute needs no table
  // name, since the innermost table is searched first, even when the relationship leads back to
  // the same entity.
  sql += table + "." + sqlName(relationship) + " IN (SELECT " + std::string(kPrimaryKey) +
         " FROM " + sqlName(destination.name()) + " WHERE " + sqlName(attribute) +
         operatorSql(comparison.op) + "?))";
  return Clause{std::move(sql), {comparison.value}};
}

Result<Clause> compileOptional(const ManagedObjectModel& model, const CompiledEntity& entity,
                               const std::optional<Predicate>& predicate) {
  // Without a predicate the clause is empty, so callers can append it to their statement
  // unconditionally and bind no parameters.
  if (!predicate) return Clause{};
  auto clause = compile(model, entity, *predicate);
  if (clause) clause.value().sql = " WHERE " + clause.value().sql;
  return clause;
}

}  // namespace

// The in-memory counterpart of operatorSql(). The two must agree, because compile() uses this one
// to decide how a missing destination compares, while SQLite judges the rows that have one. An
// ordering with nil on either side is false, just as SQL leaves out a row whose comparison yields
// NULL.
bool comparisonHolds(const Value& lhs, Predicate::Operator op, const Value& rhs) {
  if (isOrdering(op) && (lhs.isNil() || rhs.isNil())) return false;
  const auto order = compareValues(lhs, rhs);
  switch (op) {
    case Predicate::Operator::equal:
      return order == 0;
    case Predicate::Operator::notEqual:
      return order != 0;
    case Predicate::Operator::less:
      return order < 0;
    case Predicate::Operator::lessOrEqual:
      return order <= 0;
    case Predicate::Operator::greater:
      return order > 0;
    case Predicate::Operator::greaterOrEqual:
      return order >= 0;
  }
  return false;
}

// One use of a cached statement: bindings are cleared and the statement reset afterwards.
class StoreCoordinator::Statement {
 public:
  // keep saves the clearing when the next use binds every parameter anew; with clear, a parameter
  // left unbound reads as NULL instead of as the value of an earlier use.
  enum class Bindings { clear, keep };
  explicit Statement(sqlite3_stmt* statement, Bindings bindings = Bindings::clear)
      : statement_(statement), bindings_(bindings) {}
  ~Statement() {
    // A statement left unreset stays active: it can hold its read snapshot open, and binding to it
    // again fails. Callers that return lastError() build that error before this destructor runs,
    // so the reset cannot disturb it.
    sqlite3_reset(statement_);
    if (bindings_ == Bindings::clear) sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLite numbers parameters from 1, so values[0] goes to first, values[1] to first + 1, and so
  // on.
  void bindAll(const std::vector<Value>& values, int first = 1) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      bind(statement_, first + static_cast<int>(i), values[i]);
    }
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  // Borrowed from the coordinator's cache, which finalizes it; this class only resets it.
  sqlite3_stmt* statement_;
  Bindings bindings_;
};

StoreCoordinator::StoreCoordinator(std::shared_ptr<const ManagedObjectModel> model,
                                   SyncMode syncMode)
    : model_(std::move(model)),
      identifier_(nextStoreIdentifier.fetch_add(1)),
      syncMode_(syncMode) {
  // Builds both texts once per entity, in the order of model_->entities(), and they are later
  // looked up by entity.index. For an entity T with the attributes name and age and a to-one
  // owner, the SELECT lists Z_PK, name, age, owner and owner_order, and the INSERT names the last
  // four with four question marks. The key is left out of the INSERT because SQLite assigns it.
  for (const auto& entity : model_->entities()) {
    const std::string table = sqlName(entity.name());
    std::string columns = table + "." + std::string(kPrimaryKey);
    std::string insertColumns;
    std::string placeholders;
    auto addColumn = [&](const std::string& name) {
      columns += ", " + table + "." + sqlName(name);
      if (!insertColumns.empty()) {
        insertColumns += ", ";
        placeholders += ", ";
      }
      insertColumns += sqlName(name);
      placeholders += "?";
    };
    for (const auto& attribute : entity.attributes()) addColumn(attribute.name);
    for (std::size_t t = 0; t < entity.toOne.size(); ++t) addColumn(toOneName(entity, t));
    // The order columns follow all the to-one columns rather than alternating with them; readRow()
    // and insert() walk them as separate runs.
    for (std::size_t t = 0; t < entity.toOne.size(); ++t)
      addColumn(orderColumn(toOneName(entity, t)));
    selectSql_.push_back("SELECT " + columns + " FROM " + table);
    // SQL has no form with an empty column list, so an entity without columns of its own inserts a
    // row of defaults.
    insertSql_.push_back(insertColumns.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                               : "INSERT INTO " + table + " (" + insertColumns +
                                                     ") VALUES (" + placeholders + ")");
  }
  // Filled in by the first insert of each entity. The pointers are copies of those in statements_
  // and are not finalized through this list.
  insertStatements_.assign(model_->entities().size(), nullptr);
}

StoreCoordinator::~StoreCoordinator() {
  // The hook holds a bare pointer to the syncer, so it is removed before the syncer goes;
  // otherwise a later commit on the connection would call into a destroyed object.
  if (syncer_) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    syncer_->stop();
    syncer_.reset();
  }
  // Statements are finalized before the close: sqlite3_close_v2 would otherwise keep the
  // connection alive until the last of them is gone.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  if (db_) sqlite3_close_v2(db_);
}

// Reads the connection's most recent error, so it has to be called before another SQLite call
// replaces it, and with mutex_ held so that no other thread's call comes between.
NSError StoreCoordinator::lastError() const {
  if (!db_) return storeError(StoreErrorCode::storeNotLoaded, "The persistent store is not loaded");
  return sqliteError(db_);
}

// Returns the error to pass on, or nothing when the store is loaded; an engaged result means that
// the caller must stop.
std::optional<NSError> StoreCoordinator::notLoaded() const {
  if (db_) return std::nullopt;
  return storeError(StoreErrorCode::storeNotLoaded, "The persistent store is not loaded");
}

// For statements that return no rows of interest and are not worth caching. The result is engaged
// on failure, so "if (execute(...))" is the failure branch. It needs an open connection, which it
// does not check.
std::optional<NSError> StoreCoordinator::execute(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return lastError();
  return std::nullopt;
}

// Returns a statement that the cache owns: callers wrap it in Statement and never finalize it. The
// key is the exact SQL text, which is why values and limits are bound rather than written into it;
// requests of the same shape then share one entry. The caller must hold mutex_, since neither the
// map nor the connection has a lock of its own.
Result<sqlite3_stmt*> StoreCoordinator::prepare(const std::string& sql) {
  if (auto error = notLoaded()) return *error;
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* statement = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept for long, so it avoids
  // using up its small lookaside memory on it.
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    return lastError();
  }
  statements_.emplace(sql, statement);
  return statement;
}

std::optional<NSError> StoreCoordinator::open(const std::filesystem::path& file) {
  std::optional<NSError> error;
  bool opened = false;
  bool background = false;
  {
    std::lock_guard lock(mutex_);
    // Opening a store that is already open succeeds without touching it, and the file passed is
    // ignored.
    if (db_) return std::nullopt;
    error = openLocked(file);
    // Noted under the lock, because the log lines below are written after it is released and
    // syncer_ may change by then.
    opened = db_ != nullptr;
    background = syncer_ != nullptr;
  }
  if (!opened) return error;
  // Which way this launch's saves reach the disk, and so what a power cut can take.
  const std::string store = "The store " + file.filename().string();
  if (syncMode_ == SyncMode::eachCommit) {
    NSLog(store + " syncs each save before it returns, as asked (TESSARYN_STORE_FULL_SYNC)");
  } else if (background) {
    NSLog(store +
          " syncs its saves on a thread of its own: a save returns once written to the file, and "
          "a power cut or a kernel crash can take those of the moment before it "
          "(TESSARYN_STORE_FULL_SYNC=1 makes each save wait for the disk)");
  } else {
    NSLog(store + " syncs each save before it returns: its sync thread could not start");
  }
  return error;
}

// Returns true at once when there is no syncer, since each commit was then synced before it
// returned. Otherwise the result is that of the syncer's wait of at most limit.
bool StoreCoordinator::syncCommitted(std::chrono::nanoseconds limit) {
  std::shared_ptr<WalSyncer> syncer;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the syncer alive during the wait even if beforeWrite() drops
    // syncer_ meanwhile.
    syncer = syncer_;
  }
  // Waited for outside the lock, which the syncer takes for a moment now and then.
  return !syncer || syncer->waitForSync(limit);
}

// Called with mutex_ held. It leaves either a fully prepared connection in db_ or, on any error,
// the state from before the call, so that open() may be tried again.
std::optional<NSError> StoreCoordinator::openLocked(const std::filesystem::path& file) {
  // The store holds credentials. SQLite would create the file with the umask's mode and
  // gives its -wal and -shm files the main file's mode; made owner-only first (an older,
  // wider file too), all three stay so.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0) {
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves the connection without SQLite's own serialising, so each use of db_
  // relies on mutex_.
  const int opened = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    // The handle is null only when SQLite could not even allocate it; the message then comes from
    // the code alone.
    NSError error{std::string(kSQLiteErrorDomain), opened,
                  db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)};
    error.localizedDescription += " (" + file.string() + ")";
    // A failed open usually still yields a handle that has to be released; closing a null one does
    // nothing.
    sqlite3_close_v2(db);
    return error;
  }
  // Set before the setup is complete because execute() and lastError() work on db_; the failure
  // branch at the end takes it back.
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);

  std::optional<NSError> error;
  std::string journalMode;
  if (sqlite3_exec(
          db_, "PRAGMA journal_mode=WAL",
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] ? values[0] : "";
            return 0;
          },
          &journalMode, nullptr) != SQLITE_OK) {
    error = lastError();
  } else if (journalMode != "wal") {
    error =
        storeError(StoreErrorCode::storeNotLoaded,
                   "The store cannot use write-ahead logging (journal mode " + journalMode + ")");
  }
  // The tables are made or brought up to the model with each commit synced, whichever mode
  // the saves use.
  if (!error) error = execute("PRAGMA synchronous=FULL");
  if (!error) error = execute("PRAGMA foreign_keys=ON");
  if (!error) error = createOrMigrate();
  // Last of all, so that the migration has committed with full syncing before commits are relaxed.
  if (!error && syncMode_ == SyncMode::background) syncInBackground(file);
  if (error) {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    // These pointers repeat entries of statements_ that were just finalized. Left in place, the
    // first insert after a later successful open would step a dead statement.
    std::fill(insertStatements_.begin(), insertStatements_.end(), nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  return error;
}

// The order guards the data: the syncer must be running before commits stop syncing themselves. If
// the connection cannot be switched to NORMAL, the syncer is dropped and full syncing simply goes
// on.
void StoreCoordinator::syncInBackground(const std::filesystem::path& file) {
  syncer_ = WalSyncer::start(file, mutex_);
  // Without a syncer each commit stays synced: slower saves, nothing at risk.
  if (!syncer_) return;
  if (execute("PRAGMA synchronous=NORMAL")) {
    syncer_->stop();
    syncer_.reset();
    return;
  }
  // The hook takes the place of SQLite's checkpoint inside the commit that fills the log,
  // which would make that commit wait for two syncs: the syncer checkpoints instead.
  sqlite3_wal_hook(
      db_,
      [](void* syncer, sqlite3*, const char*, int pages) {
        // Runs inside the commit, on the committing thread, which already holds mutex_. SQLite
        // passes the number of pages now in the write-ahead log.
        static_cast<WalSyncer*>(syncer)->committed(pages);
        // Any other code would make the committing statement report an error although its commit
        // has taken place.
        return SQLITE_OK;
      },
      syncer_.get());
}

// Called with mutex_ held before each write, and outside any transaction because SQLite does not
// change the synchronous setting inside one. An engaged result refuses the write. Without a syncer
// there is nothing to check, as commits are synced by SQLite itself; with a working one, the
// syncer decides through refusedAtBound().
std::optional<NSError> StoreCoordinator::beforeWrite() {
  if (!syncer_) return std::nullopt;
  if (!syncer_->failed()) return syncer_->refusedAtBound();
  // Syncing each commit again, the disk's error (if it lasts) fails the next save, which then
  // keeps its rows, rather than every later save returning with nothing on the disk.
  if (execute("PRAGMA synchronous=FULL")) return std::nullopt;
  // This has to precede the reset of the syncer, to which the old hook still points.
  sqlite3_wal_autocheckpoint(db_, WalSyncer::kCheckpointPages);  // replaces the hook
  syncer_->stop();
  syncer_.reset();
  return std::nullopt;
}

// Brings the tables up to the model in one transaction, so a failure part way leaves the file as
// it was. It only adds: columns that the model no longer has stay, and existing ones keep their
// type. Running it on a current file changes nothing.
std::optional<NSError> StoreCoordinator::createOrMigrate() {
  // IMMEDIATE takes the write lock before the columns are read, so two processes opening the same
  // file cannot both find a column missing and both add it. A failure here needs no rollback,
  // since no transaction began.
  if (auto error = execute("BEGIN IMMEDIATE")) return error;
  // The error is passed in ready-made, because the ROLLBACK would replace the connection's last
  // error.
  auto fail = [this](NSError error) {
    execute("ROLLBACK");
    return std::optional<NSError>(std::move(error));
  };

  for (const auto& entity : model_->entities()) {
    const std::string table = sqlName(entity.name());
    // Every column the model declares, with its SQL definition.
    std::vector<std::pair<std::string, std::string>> columns;
    for (const auto& attribute : entity.attributes()) {
      columns.emplace_back(attribute.name,
                           sqlName(attribute.name) + " " + columnType(attribute.type));
    }
    for (std::size_t t = 0; t < entity.toOne.size(); ++t) {
      const auto& link = entity.toOneLinks[t];
      const char* onDelete =
          link.onDestinationDelete == DeleteRule::cascade ? "CASCADE" : "SET NULL";
      // The referenced table may not exist yet when this one is created. SQLite looks it up only
      // when rows are written, so entities can refer to each other in any order.
      columns.emplace_back(toOneName(entity, t),
                           sqlName(toOneName(entity, t)) + " INTEGER REFERENCES " +
                               sqlName(model_->entity(link.destination).name()) + "(" +
                               std::string(kPrimaryKey) + ") ON DELETE " + onDelete);
    }
    for (std::size_t t = 0; t < entity.toOne.size(); ++t) {
      const auto name = orderColumn(toOneName(entity, t));
      columns.emplace_back(name, sqlName(name) + " INTEGER");
    }

    // AUTOINCREMENT keeps SQLite from giving the key of a deleted row to a new one, so a key held
    // from before a deletion cannot come to mean a different row.
    std::string create = "CREATE TABLE IF NOT EXISTS " + table + " (" + std::string(kPrimaryKey) +
                         " INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto& [name, definition] : columns) create += ", " + definition;
    create += ")";
    if (auto error = execute(create)) return fail(*error);

    // Columns added to the model since the table was made.
    std::set<std::string> existing;
    // Prepared directly and finalized below, as these statements run only while opening and would
    // just fill the cache.
    sqlite3_stmt* info = nullptr;
    const std::string infoSql = "PRAGMA table_info(" + table + ")";
    if (sqlite3_prepare_v2(db_, infoSql.c_str(), -1, &info, nullptr) != SQLITE_OK) {
      return fail(lastError());
    }
    while (sqlite3_step(info) == SQLITE_ROW) {
      // Column 1 of table_info is the column's name.
      existing.insert(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    }
    sqlite3_finalize(info);
    for (const auto& [name, definition] : columns) {
      if (existing.contains(name)) continue;
      // New columns go to the end of the table, whatever their place in the model. That is
      // harmless because the SELECT and INSERT texts name their columns instead of relying on the
      // table's order.
      if (auto error = execute("ALTER TABLE " + table + " ADD COLUMN " + definition)) {
        return fail(*error);
      }
      const auto attribute = entity.attributeIndex(name);
      // ADD COLUMN leaves NULL in the rows already there, so an attribute with a default is filled
      // in here. The name of a to-one or order column is no attribute, so those stay NULL: no
      // destination, and a position that reads as 0.
      if (attribute && !entity.attributes()[*attribute].defaultValue.isNil()) {
        sqlite3_stmt* fill = nullptr;
        const std::string fillSql = "UPDATE " + table + " SET " + sqlName(name) + " = ?";
        if (sqlite3_prepare_v2(db_, fillSql.c_str(), -1, &fill, nullptr) != SQLITE_OK) {
          return fail(lastError());
        }
        bind(fill, 1, entity.attributes()[*attribute].defaultValue);
        const int stepped = sqlite3_step(fill);
        // Finalizing a statement whose step failed reports the same error again, so lastError()
        // below still finds it.
        sqlite3_finalize(fill);
        if (stepped != SQLITE_DONE) return fail(lastError());
      }
    }

    // Declared indexes, and one per to-one column that no declared index starts with, so
    // that following a relationship backwards (and deleting its destination) stays cheap.
    std::set<std::string> leading;
    // Creates one index and notes its leading column. For entity Item, the columns owner and date
    // give the index Item_owner_date_index. The list must not be empty, because front() is taken
    // from it.
    auto createIndex = [&](const std::vector<std::string>& indexColumns) {
      std::string name = entity.name();
      std::string list;
      for (const auto& column : indexColumns) {
        name += "_" + column;
        if (!list.empty()) list += ", ";
        list += sqlName(column);
      }
      leading.insert(indexColumns.front());
      return execute("CREATE INDEX IF NOT EXISTS " + sqlName(name + "_index") + " ON " + table +
                     " (" + list + ")");
    };
    for (const auto& index : entity.description.indexes) {
      if (auto error = createIndex(index)) return fail(*error);
    }
    for (std::size_t t = 0; t < entity.toOne.size(); ++t) {
      // SQLite can search an index by its leading column alone, so one on (owner, date) already
      // serves lookups by owner; one on (date, owner) does not, and owner then gets its own.
      if (leading.contains(toOneName(entity, t))) continue;
      if (auto error = createIndex({toOneName(entity, t)})) return fail(*error);
    }
  }
  if (auto error = execute("COMMIT")) return fail(*error);
  return std::nullopt;
}

namespace {

// Reads by position and so depends on the constructor's column order. With two attributes and one
// to-one, column 0 is the key, 1 and 2 the attributes, 3 the destination and 4 its order. The
// statement must be standing on a row.
StoredRow readRow(sqlite3_stmt* statement, const CompiledEntity& entity) {
  StoredRow row;
  row.pk = sqlite3_column_int64(statement, 0);
  int column = 1;
  row.values.reserve(entity.attributes().size());
  for (const auto& attribute : entity.attributes()) {
    row.values.push_back(readColumn(statement, column++, attribute.type));
  }
  row.toOne.reserve(entity.toOne.size());
  for (std::size_t t = 0; t < entity.toOne.size(); ++t, ++column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
      row.toOne.emplace_back();
    } else {
      row.toOne.emplace_back(sqlite3_column_int64(statement, column));
    }
  }
  row.order.reserve(entity.toOne.size());
  for (std::size_t t = 0; t < entity.toOne.size(); ++t) {
    // A NULL order, as in rows older than the column, reads as 0.
    row.order.push_back(sqlite3_column_int64(statement, column++));
  }
  return row;
}

}  // namespace

Result<std::vector<StoredRow>> StoreCoordinator::select(const CompiledEntity& entity,
                                                        const std::optional<Predicate>& predicate,
                                                        const std::vector<SortDescriptor>& sort,
                                                        std::size_t limit) {
  // Compiled before the lock is taken: it reads only the model, which is const, and an invalid
  // request fails without waiting for the connection.
  auto clause = compileOptional(*model_, entity, predicate);
  if (!clause) return clause.error();
  const std::string table = sqlName(entity.name());
  std::string sql = selectSql_[entity.index] + clause.value().sql + " ORDER BY ";
  // The key is the final sort term, so rows that tie on the descriptors still come in a definite
  // order. It follows the direction of the last descriptor: date descending gives date DESC, Z_PK
  // DESC, the exact reverse of date ascending. Without descriptors the rows come by ascending key.
  bool lastAscending = true;
  for (const auto& descriptor : sort) {
    if (!entity.attributeIndex(descriptor.key)) {
      return storeError(StoreErrorCode::unknownKeyPath,
                        "Unknown sort key " + descriptor.key + " for entity " + entity.name());
    }
    sql += table + "." + sqlName(descriptor.key) + (descriptor.ascending ? " ASC, " : " DESC, ");
    lastAscending = descriptor.ascending;
  }
  sql += table + "." + std::string(kPrimaryKey) + (lastAscending ? " ASC" : " DESC");
  // Zero means no limit. The number is bound rather than written out, so fetches that differ only
  // in their limit share a cached statement.
  if (limit > 0) sql += " LIMIT ?";

  std::lock_guard lock(mutex_);
  auto prepared = prepare(sql);
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  statement.bindAll(clause.value().parameters);
  if (limit > 0) {
    // The limit is the last question mark: after a clause with two parameters it is number 3.
    sqlite3_bind_int64(statement.get(), static_cast<int>(clause.value().parameters.size()) + 1,
                       static_cast<sqlite3_int64>(limit));
  }
  std::vector<StoredRow> rows;
  int stepped;
  while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rows.push_back(readRow(statement.get(), entity));
  }
  // Anything but SQLITE_DONE ended the loop early; the rows read so far are dropped so that a
  // partial result is not taken for a full one.
  if (stepped != SQLITE_DONE) return lastError();
  return rows;
}

// Keeps a missing row apart from a failure: no row with that key gives a successful result holding
// an empty optional, and only a failed step gives an error.
Result<std::optional<StoredRow>> StoreCoordinator::selectRow(const CompiledEntity& entity,
                                                             std::int64_t pk) {
  std::lock_guard lock(mutex_);
  auto prepared = prepare(selectSql_[entity.index] + " WHERE " + sqlName(entity.name()) + "." +
                          std::string(kPrimaryKey) + " = ?");
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  sqlite3_bind_int64(statement.get(), 1, pk);
  const int stepped = sqlite3_step(statement.get());
  if (stepped == SQLITE_ROW) return std::optional<StoredRow>(readRow(statement.get(), entity));
  if (stepped == SQLITE_DONE) return std::optional<StoredRow>();
  return lastError();
}

// Follows a to-one relationship backwards, using the index that createOrMigrate() provides for it.
// Rows come by their stored position, then by key where positions are equal; rows with a NULL
// position come first, as SQLite sorts NULL lowest.
Result<std::vector<StoredRow>> StoreCoordinator::selectPointingAt(const CompiledEntity& entity,
                                                                  std::size_t toOneIndex,
                                                                  std::int64_t destinationPk) {
  const std::string table = sqlName(entity.name());
  const std::string& relationship = toOneName(entity, toOneIndex);
  std::lock_guard lock(mutex_);
  auto prepared =
      prepare(selectSql_[entity.index] + " WHERE " + table + "." + sqlName(relationship) +
              " = ? ORDER BY " + table + "." + sqlName(orderColumn(relationship)) + ", " + table +
              "." + std::string(kPrimaryKey));
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  sqlite3_bind_int64(statement.get(), 1, destinationPk);
  std::vector<StoredRow> rows;
  int stepped;
  while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rows.push_back(readRow(statement.get(), entity));
  }
  if (stepped != SQLITE_DONE) return lastError();
  return rows;
}

Result<std::int64_t> StoreCoordinator::count(const CompiledEntity& entity,
                                             const std::optional<Predicate>& predicate) {
  auto clause = compileOptional(*model_, entity, predicate);
  if (!clause) return clause.error();
  std::lock_guard lock(mutex_);
  auto prepared = prepare("SELECT COUNT(*) FROM " + sqlName(entity.name()) + clause.value().sql);
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  statement.bindAll(clause.value().parameters);
  // COUNT(*) yields exactly one row even for an empty table, so any other outcome is an error.
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return lastError();
  return static_cast<std::int64_t>(sqlite3_column_int64(statement.get(), 0));
}

// Computes all the properties in a single row, one column each, over the rows that the predicate
// admits. Only attributes of the entity itself can be aggregated; a path through a relationship is
// rejected as unknown.
Result<Dictionary> StoreCoordinator::aggregate(
    const CompiledEntity& entity, const std::optional<Predicate>& predicate,
    const std::vector<ExpressionDescription>& properties) {
  if (properties.empty()) {
    return storeError(StoreErrorCode::invalidRequest,
                      "A dictionary fetch needs properties to fetch");
  }
  auto clause = compileOptional(*model_, entity, predicate);
  if (!clause) return clause.error();
  const std::string table = sqlName(entity.name());
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const auto& property = properties[i];
    if (!entity.attributeIndex(property.keyPath)) {
      return storeError(StoreErrorCode::unknownKeyPath,
                        "Unknown key path " + property.keyPath + " for entity " + entity.name());
    }
    // Indexed by the numeric value of property.function, so the order of the names must match the
    // order of that enumeration.
    static constexpr const char* kFunctions[] = {"SUM", "COUNT", "MIN", "MAX", "AVG"};
    if (i > 0) sql += ", ";
    sql += std::string(kFunctions[static_cast<int>(property.function)]) + "(" + table + "." +
           sqlName(property.keyPath) + ")";
  }
  sql += " FROM " + table + clause.value().sql;

  std::lock_guard lock(mutex_);
  auto prepared = prepare(sql);
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  statement.bindAll(clause.value().parameters);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return lastError();
  Dictionary result;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const int column = static_cast<int>(i);
    // SUM, MIN, MAX and AVG over no non-null values are NULL, and such a property is left out of
    // the result. COUNT gives 0 in that case and stays in.
    if (sqlite3_column_type(statement.get(), column) == SQLITE_NULL) continue;
    // The result type decides how the value reads: an average asked for as an integer is
    // truncated, a count asked for as a float is a double.
    Value value;
    switch (properties[i].resultType) {
      case AttributeType::string:
      case AttributeType::binaryData:
        value = readColumn(statement.get(), column, properties[i].resultType);
        break;
      case AttributeType::double64:
      case AttributeType::float32:
        value = Value(sqlite3_column_double(statement.get(), column));
        break;
      default:
        value = readColumn(statement.get(), column, properties[i].resultType);
        break;
    }
    // If two properties share a name, the later one with a value replaces the earlier.
    result.insert_or_assign(properties[i].name, std::move(value));
  }
  return result;
}

// Deletes in one statement the rows that match the predicate, except those still pointed at by a
// row of one of the given references. With entity A kept by B's relationship rel, the condition is
// NOT EXISTS (SELECT 1 FROM "B" WHERE "B"."rel" = "A"."Z_PK"), narrowed by the reference's own
// predicate if it has one. With neither predicate nor references, it empties the table.
Result<std::int64_t> StoreCoordinator::deleteWhere(
    const CompiledEntity& entity, const std::optional<Predicate>& predicate,
    const std::vector<KeepingReference>& keptWhileReferencedBy) {
  auto clause = compileOptional(*model_, entity, predicate);
  if (!clause) return clause.error();
  const std::string table = sqlName(entity.name());
  std::string sql = "DELETE FROM " + table + clause.value().sql;
  std::vector<Value> parameters = std::move(clause.value().parameters);
  for (const auto& reference : keptWhileReferencedBy) {
    const CompiledEntity* referrer = model_->entity(reference.entityName);
    if (!referrer) {
      return storeError(StoreErrorCode::unknownEntity, "Unknown entity " + reference.entityName);
    }
    const auto toOne = referrer->toOneIndex(reference.relationship);
    // The relationship must lead to the entity being deleted from; keys of another table would be
    // compared with these by number alone and keep unrelated rows.
    if (!toOne || referrer->toOneLinks[*toOne].destination != entity.index) {
      return storeError(StoreErrorCode::unknownKeyPath,
                        "No relationship " + reference.relationship + " from " +
                            referrer->name() + " to " + entity.name());
    }
    // The tables are not aliased, so in a subquery on the same table both sides of the comparison
    // would refer to the inner row and the link to the row being deleted would be lost.
    if (referrer->index == entity.index) {
      return storeError(StoreErrorCode::invalidRequest,
                        "A row cannot keep rows of its own entity from a batch deletion");
    }
    const std::string referrerTable = sqlName(referrer->name());
    std::string exists = "NOT EXISTS (SELECT 1 FROM " + referrerTable + " WHERE " +
                         referrerTable + "." + sqlName(reference.relationship) + " = " + table +
                         "." + std::string(kPrimaryKey);
    if (reference.predicate) {
      auto condition = compile(*model_, *referrer, *reference.predicate);
      if (!condition) return condition.error();
      exists += " AND " + condition.value().sql;
      // Appended in step with the text, so the outer predicate's values come first and then each
      // reference's in turn.
      for (auto& parameter : condition.value().parameters) parameters.push_back(std::move(parameter));
    }
    exists += ")";
    // The first condition needs WHERE only if the predicate has not already written it; later ones
    // are joined with AND.
    sql += (predicate || &reference != &keptWhileReferencedBy.front() ? " AND " : " WHERE ") + exists;
  }
  std::lock_guard lock(mutex_);
  if (auto refused = beforeWrite()) return *refused;
  auto prepared = prepare(sql);
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  statement.bindAll(parameters);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return lastError();
  // Counts the rows this statement deleted itself; rows that SQLite removes or changes through
  // foreign key rules are not included.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// The lock taken here moves into the Transaction, so other threads' calls on this store wait while
// the transaction is in progress. Keep its life short, and destroy it to let them continue.
Result<std::unique_ptr<StoreCoordinator::Transaction>> StoreCoordinator::begin() {
  std::unique_lock lock(mutex_);
  if (auto error = notLoaded()) return *error;
  if (auto refused = beforeWrite()) return *refused;
  // IMMEDIATE claims the write lock now, so a conflict with another connection shows up here
  // instead of in the middle of the writes.
  auto began = prepare("BEGIN IMMEDIATE");
  if (!began) return began.error();
  {
    // The inner scope resets the BEGIN statement before the transaction is handed out.
    Statement statement(began.value());
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return lastError();
  }
  return std::unique_ptr<Transaction>(new Transaction(*this, std::move(lock)));
}

StoreCoordinator::Transaction::~Transaction() {
  // Covers both a transaction given up early and a failed commit, so the connection never goes
  // back to other callers with a transaction open. An error from the rollback has nowhere to go
  // and is dropped.
  if (!finished_) store_.execute("ROLLBACK");
}

// Binds the attributes, then the destinations, then the positions, in the order of insertSql_. The
// three lists together must supply every placeholder: bindings are kept between uses, so a missing
// value would silently repeat that of the row inserted before. Takes no lock, relying on the one
// held since begin().
Result<std::int64_t> StoreCoordinator::Transaction::insert(
    const CompiledEntity& entity, const std::vector<Value>& values,
    const std::vector<std::optional<std::int64_t>>& toOne, const std::vector<std::int64_t>& order) {
  // A reference into the per-entity list, so that later inserts skip the lookup by SQL text.
  auto& cached = store_.insertStatements_[static_cast<std::size_t>(entity.index)];
  if (!cached) {
    auto prepared = store_.prepare(store_.insertSql_[entity.index]);
    if (!prepared) return prepared.error();
    cached = prepared.value();
  }
  // Every parameter is bound below, so the bindings need no clearing afterwards.
  Statement statement(cached, Statement::Bindings::keep);
  statement.bindAll(values);
  int index = static_cast<int>(values.size()) + 1;
  for (const auto& destination : toOne) {
    if (destination) {
      sqlite3_bind_int64(statement.get(), index++, *destination);
    } else {
      sqlite3_bind_null(statement.get(), index++);
    }
  }
  for (const auto position : order) sqlite3_bind_int64(statement.get(), index++, position);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return store_.lastError();
  // Z_PK is an INTEGER PRIMARY KEY and so is the row id itself, which makes this the key of the
  // new row.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(store_.db_));
}

// Writes only the columns marked dirty. With name and owner changed on Item, the text is UPDATE
// "Item" SET "name" = ?, "owner" = ?, "owner_order" = ? WHERE "Z_PK" = ?. Each combination of
// dirty columns gets its own cached statement. The flag lists must be at least as long as the
// lists they describe. A key that matches no row is not an error.
std::optional<NSError> StoreCoordinator::Transaction::update(
    const CompiledEntity& entity, std::int64_t pk, const std::vector<Value>& values,
    const std::vector<bool>& dirtyAttributes, const std::vector<std::optional<std::int64_t>>& toOne,
    const std::vector<std::int64_t>& order, const std::vector<bool>& dirtyToOne) {
  std::string sql;
  std::vector<Value> parameters;
  auto set = [&](const std::string& column, Value value) {
    // The empty text marks the first column, which brings the UPDATE head with it; later ones only
    // need a comma.
    sql += sql.empty() ? "UPDATE " + sqlName(entity.name()) + " SET " : ", ";
    sql += sqlName(column) + " = ?";
    parameters.push_back(std::move(value));
  };
  for (std::size_t a = 0; a < values.size(); ++a) {
    if (dirtyAttributes[a]) set(entity.attributes()[a].name, values[a]);
  }
  for (std::size_t t = 0; t < toOne.size(); ++t) {
    if (!dirtyToOne[t]) continue;
    set(toOneName(entity, t), toOne[t] ? Value(*toOne[t]) : Value());
    set(orderColumn(toOneName(entity, t)), Value(order[t]));
  }
  // With nothing dirty there is no statement to run, and the update succeeds without touching the
  // file.
  if (sql.empty()) return std::nullopt;
  sql += " WHERE " + std::string(kPrimaryKey) + " = ?";
  // Added last, to match the question mark in the WHERE clause after all the SET columns.
  parameters.emplace_back(pk);
  auto prepared = store_.prepare(sql);
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  statement.bindAll(parameters);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return store_.lastError();
  return std::nullopt;
}

// Deletes one row by its key; SQLite then applies the CASCADE or SET NULL rules to the rows
// pointing at it. A key that matches no row counts as success.
std::optional<NSError> StoreCoordinator::Transaction::remove(const CompiledEntity& entity,
                                                             std::int64_t pk) {
  auto prepared = store_.prepare("DELETE FROM " + sqlName(entity.name()) + " WHERE " +
                                 std::string(kPrimaryKey) + " = ?");
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  sqlite3_bind_int64(statement.get(), 1, pk);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return store_.lastError();
  return std::nullopt;
}

// Ends the SQLite transaction but not the object's hold on the store: the lock lasts until the
// Transaction is destroyed.
std::optional<NSError> StoreCoordinator::Transaction::commit() {
  auto prepared = store_.prepare("COMMIT");
  if (!prepared) return prepared.error();
  Statement statement(prepared.value());
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return store_.lastError();
  // Set only once the COMMIT has gone through, so that after a failure the destructor still rolls
  // back.
  finished_ = true;
  return std::nullopt;
}

}  // namespace tessaryn::platform::store::detail
