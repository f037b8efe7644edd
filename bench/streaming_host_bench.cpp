// The example host's CPU while a case streams, against its floor. tessaryn-host runs as the core
// app in a process of its own, against the case simulator and the organisation simulator in
// theirs, as scripts/run-example runs them; after a warm-up, the host's utime+stime
// (/proc/PID/stat) is read over a window. The floor is a bare client in this process: it sets
// the same sensor rates on a simulated case of its own, reads the frames the case streams and
// inserts the same rows with SQLite (write-ahead log, synchronous=NORMAL, as the store) in one
// transaction a second; only this process's CPU counts. Printed: both as a share of one core,
// and their ratio. BM_HostWithoutCase is the host with no case at all.
//
// TESSARYN_STREAMING_WARM_UP and TESSARYN_STREAMING_WINDOW (seconds, default 20 and 30) set the
// times; TESSARYN_STREAMING_CPUS ("HOST,PEERS", default the last two allowed cores) pins the
// host (and the floor's client) to HOST and the simulators to PEERS.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_processes.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/clock.h"

namespace {

using namespace host_processes;

// The host's core and the simulators' cores.
struct Pinning {
  // Stays -1 when neither the variable nor the affinity mask supplies a core.
  int host = -1;
  int peers = -1;
};

// Picks from the cores this process may use, not from those the machine has. With cores 0 to 3
// allowed the host gets 3 and the simulators 2; with a single allowed core both share it.
Pinning pinning() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
    }
  }
  Pinning pins;
  if (const char* text = std::getenv("TESSARYN_STREAMING_CPUS"); text && *text) {
    // Both numbers must parse. A text such as "3" fills only the host, fails this test and is then
    // overwritten by the default choice below.
    if (std::sscanf(text, "%d,%d", &pins.host, &pins.peers) == 2) return pins;
  }
  if (cores.empty()) return pins;
  pins.host = cores.back();
  pins.peers = cores.size() > 1 ? cores[cores.size() - 2] : cores.back();
  return pins;
}

// What the host (or the floor) stored: one figure per sensor.
struct Counts {
  // Standalone samples only: the acceleration rows that belong to inertial rows are taken off.
  // With 500 acceleration rows and 200 inertial rows in the store this is 300.
  std::int64_t acceleration = 0;
  std::int64_t imu = 0;
  std::int64_t environment = 0;
};

// Walks the tree below `home` and returns the first regular file whose extension is exactly
// ".sqlite"; the "-wal" and "-shm" companions have other extensions and are passed over. An error
// that ends the walk gives nullopt, just as finding nothing does.
std::optional<fs::path> storeFile(const fs::path& home) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The store's folder is named like a store file too.
    if (it->path().extension() == ".sqlite" && it->is_regular_file(error)) return it->path();
  }
  return std::nullopt;
}

// Counts 0 when the table does not exist or the query fails, so a caller cannot tell that from an
// empty table. The name is pasted into the SQL because a table name cannot be bound as a
// parameter.
std::int64_t countRows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* statement = nullptr;
  std::int64_t rows = 0;
  const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\"";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    rows = sqlite3_column_int64(statement, 0);
  }
  // Also runs after a failed prepare, where the statement is null and finalizing it does nothing.
  sqlite3_finalize(statement);
  return rows;
}

// Reads the store through a connection of its own while the host may still be writing to it, hence
// read-only and with a wait of up to five seconds on a lock. A file that cannot be opened gives
// all zeros.
Counts storedCounts(const fs::path& file) {
  Counts counts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    counts.imu = countRows(db, "MOIMU");
    // The inertial rows each hold an acceleration row of their own.
    counts.acceleration = countRows(db, "MOAcceleration") - counts.imu;
    counts.environment = countRows(db, "MOEnvironment");
  }
  // Closed after a failed open too, since SQLite usually hands back a connection even then.
  sqlite3_close(db);
  return counts;
}

// Each object reads the environment afresh. The host's run and the floor's use separate objects,
// so the variables must not change while the benchmark runs, or the two lengths would differ.
struct Window {
  double warmUp = secondsFromEnvironment("TESSARYN_STREAMING_WARM_UP", 20);
  double length = secondsFromEnvironment("TESSARYN_STREAMING_WINDOW", 30);
};

// The host's share of a core over the window, and the rows it stored each second.
struct HostFigure {
  // CPU seconds per second of window: 0.25 is a quarter of one core.
  double cpuShare = 0;
  double rowsPerSecond = 0;
  // Rows added during the window, not totals; measureFloor derives its sensor rates from them.
  Counts perWindow;
};

// Starts the simulators, then the host, lets it warm up and takes the difference of two readings
// of its CPU time and row counts. On failure it returns nullopt with the reason in `failure`.
// Without a case it runs the same steps, so that figure can be set beside the streaming one.
std::optional<HostFigure> measureHost(bool withCase, std::string& failure) {
  const Window window;
  const auto pins = pinning();
  const auto home = makeTemporaryFolder("tessaryn-streaming-host");
  std::unique_ptr<Child> caseSim;
  if (withCase) {
    caseSim = startCase(home, pins.peers);
    if (!caseSim) {
      failure = "the case simulator did not start";
      return std::nullopt;
    }
  }
  const auto orgSim = startOrgSim(home, pins.peers, {"--quiet", "--auto-enrol", "1"});
  if (orgSim.url.empty()) {
    failure = "the organisation simulator did not start";
    return std::nullopt;
  }
  // Declared after the simulators, so on an early return the host is destroyed before them.
  Child host({TESSARYN_HOST_PROGRAM, "--core-app", "--server", orgSim.url, "--ca-file",
              orgSim.caFile.string(), "--push-token", "example-push-token"},
             environmentWithHome(home), home / "host.out", pins.host);
  std::this_thread::sleep_for(std::chrono::duration<double>(window.warmUp));
  // Looked up once, after the warm-up, by which time the host must have made its store. If it has
  // not, both counts are zero and so are the reported rows.
  const auto store = storeFile(home);
  const auto countsNow = [&] {
    return store ? storedCounts(*store) : Counts{};
  };
  const auto before = host.cpuSeconds();
  const auto rowsBefore = countsNow();
  std::this_thread::sleep_for(std::chrono::duration<double>(window.length));
  // Taken before the pause below, so the host's work during that pause does not enter its CPU
  // share.
  const auto after = host.cpuSeconds();
  // Rows the last window holds are stored within a second of its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto rowsAfter = countsNow();
  // The host is checked once more after the last count, so a host that died late does not yield a
  // figure.
  if (!before || !after || !host.running()) {
    failure = "the host ended early";
    return std::nullopt;
  }
  HostFigure figure;
  // For example, 1.5 CPU seconds over a 30 second window give 0.05, printed as 5 percent.
  figure.cpuShare = (*after - *before) / window.length;
  figure.perWindow = {rowsAfter.acceleration - rowsBefore.acceleration,
                      rowsAfter.imu - rowsBefore.imu,
                      rowsAfter.environment - rowsBefore.environment};
  // An inertial sample weighs four rows: its own and the three vectors it refers to, the same
  // weight the floor uses. 300 acceleration, 150 inertial and 30 environment samples in 30 seconds
  // give (300 + 600 + 30) / 30 = 31 rows a second.
  figure.rowsPerSecond = static_cast<double>(figure.perWindow.acceleration +
                                             4 * figure.perWindow.imu +
                                             figure.perWindow.environment) /
                         window.length;
  caseSim.reset();
  std::error_code error;
  fs::remove_all(home, error);
  return figure;
}

// --- The floor ---------------------------------------------------------------------------

float floatAt(const std::uint8_t* bytes, std::size_t offset) {
  // Copied byte by byte because the offsets used, such as 9 and 13, are not aligned for a float.
  // There is no bounds check: the caller must already know that offset + 4 lies within the
  // payload.
  float value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Wall time for the rows' timestamps only; the window itself is timed with Clock.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A request frame: type 0, the opcode low byte first, the count and the payload.
tessaryn::Bytes requestFrame(std::uint16_t opCode, const tessaryn::Bytes& payload) {
  // Opcode 0x0410 with payload 0A 00 becomes 00 10 04 02 0A 00. The count is one byte, so a
  // payload may hold at most 255 bytes.
  tessaryn::Bytes frame{0x00, static_cast<std::uint8_t>(opCode & 0xFF),
                        static_cast<std::uint8_t>(opCode >> 8),
                        static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The floor's database: one connection and four inserts, prepared once and reused for each row so
// that no SQL is parsed during the window. The object owns the raw handles and releases them in
// its destructor, so it must not be copied.
struct Statements {
  sqlite3* db = nullptr;
  sqlite3_stmt* vector = nullptr;
  sqlite3_stmt* acceleration = nullptr;
  sqlite3_stmt* imu = nullptr;
  sqlite3_stmt* environment = nullptr;

  // Needs a new file: the CREATE statements fail if the tables already exist. The schema has to
  // run before the inserts are prepared, because preparing looks up the tables. After a false
  // return the destructor still releases whatever was opened.
  bool open(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    const char* schema =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE raw_acceleration (pk INTEGER PRIMARY KEY AUTOINCREMENT, x REAL, y REAL,"
        " z REAL, total REAL, createdAt REAL, updatedAt REAL, isSynced INTEGER, vevezIrod INTEGER);"
        "CREATE INDEX raw_acceleration_case ON raw_acceleration (vevezIrod, createdAt);"
        "CREATE TABLE raw_vector (pk INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER, x REAL,"
        " y REAL, z REAL, total REAL, createdAt REAL, updatedAt REAL, isSynced INTEGER);"
        "CREATE TABLE raw_imu (pk INTEGER PRIMARY KEY AUTOINCREMENT, acceleration INTEGER,"
        " angularVelocity INTEGER, direction INTEGER, createdAt REAL, updatedAt REAL,"
        " isSynced INTEGER, vevezIrod INTEGER);"
        "CREATE TABLE raw_environment (pk INTEGER PRIMARY KEY AUTOINCREMENT, temperature REAL,"
        " humidity REAL, pressure REAL, heatIndex REAL, createdAt REAL, updatedAt REAL,"
        " isSynced INTEGER, vevezIrod INTEGER);"
        "CREATE INDEX raw_environment_case ON raw_environment (vevezIrod, createdAt);";
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return prepare("INSERT INTO raw_acceleration (x, y, z, total, createdAt, updatedAt, isSynced,"
                   " vevezIrod) VALUES (?, ?, ?, ?, ?, ?, 0, 1)",
                   acceleration) &&
           prepare("INSERT INTO raw_vector (kind, x, y, z, total, createdAt, updatedAt, isSynced)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                   vector) &&
           prepare("INSERT INTO raw_imu (acceleration, angularVelocity, direction, createdAt,"
                   " updatedAt, isSynced, vevezIrod) VALUES (?, ?, ?, ?, ?, 0, 1)",
                   imu) &&
           prepare("INSERT INTO raw_environment (temperature, humidity, pressure, heatIndex,"
                   " createdAt, updatedAt, isSynced, vevezIrod) VALUES (?, ?, ?, ?, ?, ?, 0, 1)",
                   environment);
  }
  // Takes the pointer by reference so that the member named by the caller is the one filled in.
  bool prepare(const char* sql, sqlite3_stmt*& statement) {
    return sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
  }
  ~Statements() {
    // Statements go before the connection: sqlite3_close refuses to close while any are left.
    // Those never prepared are null and harmless here.
    for (auto* statement : {vector, acceleration, imu, environment}) sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  // The reset makes the statement ready for its next row. It does not clear the bound values, so
  // each insert has to bind every parameter again.
  static void run(sqlite3_stmt* statement) {
    sqlite3_step(statement);
    sqlite3_reset(statement);
  }
  void insertAcceleration(const float (&v)[3], double at) {
    // SQLite numbers parameters from 1, hence i + 1.
    for (int i = 0; i < 3; ++i) sqlite3_bind_double(acceleration, i + 1, v[i]);
    // The total is the vector's length: (3, 4, 0) gives 5.
    sqlite3_bind_double(acceleration, 4, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    sqlite3_bind_double(acceleration, 5, at);
    sqlite3_bind_double(acceleration, 6, at);
    run(acceleration);
  }
  // Returns the new row's key, which the inertial row stores as its reference. The key must be
  // read before the next insert on this connection replaces it.
  std::int64_t insertVector(int kind, const float* v, double at) {
    sqlite3_bind_int(vector, 1, kind);
    for (int i = 0; i < 3; ++i) sqlite3_bind_double(vector, i + 2, v[i]);
    sqlite3_bind_double(vector, 5, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    sqlite3_bind_double(vector, 6, at);
    sqlite3_bind_double(vector, 7, at);
    run(vector);
    return sqlite3_last_insert_rowid(db);
  }
};

struct Frame {
  std::uint16_t opCode = 0;
  std::vector<std::uint8_t> payload;
  // When the frame was cut from the stream, not when it was committed, which can be up to about a
  // second later.
  double at = 0;
};

// Reads the frames the case streams, each as it comes, and stores the window's rows in one
// transaction a second. Returns this process's CPU share over `length` seconds and the rows
// stored per second.
std::optional<std::pair<double, double>> measureFloor(const Counts& hostRows, double length,
                                                      std::string& failure) {
  const auto pins = pinning();
  // Done before the window opens, so the client's measured work runs under the same pinning
  // setting as the host's.
  pinTo(0, pins.host);
  const auto home = makeTemporaryFolder("tessaryn-streaming-floor");
  auto caseSim = startCase(home, pins.peers);
  if (!caseSim) {
    failure = "the case simulator did not start";
    return std::nullopt;
  }
  // The case listens beside its descriptor.
  auto socketPath = *accessoryDescriptor(home);
  socketPath.replace_extension(".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the array is copied; the zeroed last byte keeps the path terminated, even
  // when a long path is cut.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    failure = "cannot reach the simulated case's socket";
    return std::nullopt;
  }
  // Closes the socket on every return from here on; the failed connection above closes its own
  // because this object does not exist yet.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The rates that give the rows the host stored, in tenths of a second per sample.
  const auto tenths = [&](std::int64_t rows) -> std::uint16_t {
    // No stored rows means a rate of 0, which also avoids dividing by zero.
    if (rows <= 0) return 0;
    // With a 30 second window, 300 rows give 1 (a sample every 0.1 s) and 30 rows give 10 (one a
    // second). The clamp keeps the result between 0.1 s and 60 s, so a very high row count cannot
    // round down to 0.
    return static_cast<std::uint16_t>(std::clamp(std::lround(10.0 * length / rows), 1L, 600L));
  };
  // Request opcodes paired with their rates. The samples come back under other opcodes, which
  // `commit` matches below.
  const std::array<std::pair<std::uint16_t, std::uint16_t>, 3> rates{{
      {0x0303, tenths(hostRows.acceleration)},
      {0x0410, tenths(hostRows.imu)},
      {0x0313, tenths(hostRows.environment)},
  }};
  for (const auto& [opCode, rate] : rates) {
    // Two bytes, low byte first: a rate of 300 is sent as 2C 01.
    const auto frame = requestFrame(opCode, {static_cast<std::uint8_t>(rate & 0xFF),
                                             static_cast<std::uint8_t>(rate >> 8)});
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      failure = "cannot write to the simulated case";
      return std::nullopt;
    }
  }

  Statements store;
  if (!store.open(home / "floor.sqlite")) {
    failure = "cannot make the floor's store";
    return std::nullopt;
  }
  rusage before{};
  // Read only after the connection, the rate requests and the schema, so set-up costs stay out of
  // the floor. The figure covers all threads of this process, but not the simulator, which is a
  // process of its own.
  getrusage(RUSAGE_SELF, &before);
  const auto started = Clock::now();
  const auto end =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length));
  auto nextCommit = started + std::chrono::seconds(1);
  std::vector<Frame> window;
  std::vector<std::uint8_t> buffer;
  std::int64_t rows = 0;
  // Writes the frames gathered since the last call in one transaction and empties the list. Frames
  // with another opcode, or too short for the fields read from them, are passed over and not
  // counted.
  const auto commit = [&] {
    sqlite3_exec(store.db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& frame : window) {
      const auto* p = frame.payload.data();
      // Three floats at 9, 13 and 17 end at byte 21, hence the minimum size.
      if (frame.opCode == 0x0302 && frame.payload.size() >= 21) {
        const float v[3] = {floatAt(p, 9), floatAt(p, 13), floatAt(p, 17)};
        store.insertAcceleration(v, frame.at);
        rows += 1;
      } else if (frame.opCode == 0x034C && frame.payload.size() >= 44) {
        float v[9];
        // Nine floats from byte 8 end at 8 + 36 = 44. They are three vectors in a row, which is
        // why the inserts below start at v, v + 3 and v + 6.
        for (int i = 0; i < 9; ++i) v[i] = floatAt(p, 8 + 4 * static_cast<std::size_t>(i));
        // The vectors go in first because the inertial row needs their keys.
        const auto a = store.insertVector(0, v, frame.at);
        const auto g = store.insertVector(1, v + 3, frame.at);
        const auto d = store.insertVector(2, v + 6, frame.at);
        sqlite3_bind_int64(store.imu, 1, a);
        sqlite3_bind_int64(store.imu, 2, g);
        sqlite3_bind_int64(store.imu, 3, d);
        sqlite3_bind_double(store.imu, 4, frame.at);
        sqlite3_bind_double(store.imu, 5, frame.at);
        Statements::run(store.imu);
        rows += 4;
      } else if (frame.opCode == 0x0312 && frame.payload.size() >= 23) {
        for (int i = 0; i < 3; ++i) {
          // Offsets 11, 15 and 19, so the last float ends at byte 23.
          sqlite3_bind_double(store.environment, i + 1, floatAt(p, 11 + 4 * static_cast<std::size_t>(i)));
        }
        sqlite3_bind_double(store.environment, 4, floatAt(p, 11));
        sqlite3_bind_double(store.environment, 5, frame.at);
        sqlite3_bind_double(store.environment, 6, frame.at);
        Statements::run(store.environment);
        rows += 1;
      }
    }
    sqlite3_exec(store.db, "COMMIT", nullptr, nullptr, nullptr);
    window.clear();
  };
  while (Clock::now() < end) {
    // Sleeps no longer than the next commit or the end of the window, whichever is nearer, so a
    // silent case delays neither. The time may already have passed; the negative wait is then
    // raised to 0, since poll would take it as no limit.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(nextCommit, end) - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(wait.count(), 0))) > 0) {
      std::uint8_t chunk[4096];
      const auto got = ::read(fd, chunk, sizeof chunk);
      // The case has closed the connection or the read failed. The loop ends early, and the rows
      // gathered so far are still committed below.
      if (got <= 0) break;
      buffer.insert(buffer.end(), chunk, chunk + got);
      // Reply and notification frames: type, opcode (low byte first), status, count, payload.
      std::size_t at = 0;
      // One read may hold several frames or part of one. A frame is cut only when its five header
      // bytes and its whole payload are there: a count of 21 needs 26 bytes. The remainder waits
      // in `buffer` for the next read.
      while (buffer.size() - at >= 5 && buffer.size() - at >= 5u + buffer[at + 4]) {
        Frame frame;
        frame.opCode = static_cast<std::uint16_t>(buffer[at + 1] | buffer[at + 2] << 8);
        frame.payload.assign(buffer.begin() + static_cast<long>(at) + 5,
                             buffer.begin() + static_cast<long>(at) + 5 + buffer[at + 4]);
        frame.at = nowSeconds();
        // Only notifications are kept; replies, such as those to the rate requests, are cut from
        // the stream and dropped.
        if (buffer[at] == 0x02) window.push_back(std::move(frame));
        at += 5u + buffer[at + 4];
      }
      // Erased once after all whole frames are cut, so the remaining bytes move once per read and
      // not once per frame.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
    }
    if (Clock::now() >= nextCommit) {
      commit();
      // Advances from the planned time, not from now, so a late commit does not shift the ones
      // after it.
      nextCommit += std::chrono::seconds(1);
    }
  }
  // Stores what arrived since the last commit, and does so before the CPU time is read, so that
  // this work counts as well.
  commit();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto seconds = [](const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  caseSim.reset();
  std::error_code error;
  fs::remove_all(home, error);
  return std::pair{(seconds(after) - seconds(before)) / length, rows / length};
}

void BM_HostStreamingAgainstFloor(benchmark::State& state) {
  // Static, so that a failure recorded in one repetition is still known when the library calls
  // this function for the next.
  static RepeatedFailure failed;
  if (failed.failedBefore(state)) return;
  for (auto _ : state) {
    std::string failure;
    // The host has to go first: the rows it stored set the floor's sensor rates. Running one after
    // the other also keeps the two loads apart.
    const auto host = measureHost(true, failure);
    if (!host) {
      failed.fail(state, failure);
      return;
    }
    const auto floor = measureFloor(host->perWindow, Window().length, failure);
    if (!floor) {
      failed.fail(state, failure);
      return;
    }
    // Reports the window as the iteration's time, leaving out warm-up and start-up; the results
    // proper are in the counters.
    state.SetIterationTime(Window().length);
    state.counters["host_cpu_pct"] = 100 * host->cpuShare;
    state.counters["host_rows_per_s"] = host->rowsPerSecond;
    state.counters["floor_cpu_pct"] = 100 * floor->first;
    state.counters["floor_rows_per_s"] = floor->second;
    // A floor with no measurable CPU time gives 0 instead of a division by zero.
    state.counters["host_per_floor"] = floor->first > 0 ? host->cpuShare / floor->first : 0;
  }
}
// One iteration is a complete run. With the default times it takes at least 20 + 30 + 1.5 seconds
// for the host and 30 for the floor, so three repetitions need over four minutes.
BENCHMARK(BM_HostStreamingAgainstFloor)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

// The host's idle cost: the organisation simulator still runs, but no case streams. There is no
// floor to compare with, so only the CPU share is reported.
void BM_HostWithoutCase(benchmark::State& state) {
  static RepeatedFailure failed;
  if (failed.failedBefore(state)) return;
  for (auto _ : state) {
    std::string failure;
    const auto host = measureHost(false, failure);
    if (!host) {
      failed.fail(state, failure);
      return;
    }
    state.SetIterationTime(Window().length);
    state.counters["host_cpu_pct"] = 100 * host->cpuShare;
  }
}
BENCHMARK(BM_HostWithoutCase)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
