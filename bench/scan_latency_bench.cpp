// How long a scan takes from the case to the store and to the host, with the store syncing
// each commit before the save returns (the old way, TESSARYN_STORE_FULL_SYNC) and syncing on a
// thread of its own (the default), on a quiet disk and beside two processes that keep the disk
// busy (each writes 64 MiB and syncs it, over and over, on the processors this process may use
// that the client does not, else on the client's, as an app update or a backup would). The
// simulated case scans at a cashier's quickest pace over the whole case link: the handler
// acknowledges and types each barcode, stores its row and hands it to the scan observers on the
// main queue and to the upload.
//
// Per scan: case → store is the time from the case's send to the upload being handed the
// stored row, right after its commit; case → host the time to the host's scan observer. Each
// row prints their p50, p99 and largest in milliseconds, the client's processor time per scan
// (the in-process case and the writers left out) beside the burst's wall time, and, when the
// store syncs on its own thread, how long a commit waited for that sync to end (what a power
// cut could take: `power_cut_window_*`), read off SQLite's file layer. `checkpoints` counts
// the copies of the log into the database file during a row: the commits right after a copy
// are where a commit could meet the disk, so a row that counts none has not tried them (run
// more scans); `commit_thread_syncs` counts the syncs made on the threads that committed the
// scans.
//
// The client is confined to two processors (TESSARYN_BENCH_CORES, else the last two allowed);
// TESSARYN_SCAN_BENCH_SCANS sets the scans per row (default 600, 50 ms apart).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "simulated_case_session.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/barcode_upload_seam.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/upload_services.h"
#include "tests/endcaps/connected_case.h"
#include "tests/support/watched_syncs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessaryn::platform::store::SyncMode;

constexpr auto kPace = std::chrono::milliseconds(50);
constexpr auto kDrainLimit = std::chrono::seconds(120);
constexpr auto kDiskWarmUp = std::chrono::seconds(2);

int scansPerRow() {
  const char* text = std::getenv("TESSARYN_SCAN_BENCH_SCANS");
  const int count = text ? std::atoi(text) : 0;
  return count > 0 ? count : 600;
}

// When each scan was sent, stored and handed to the host.
struct ScanTimes {
  Clock::time_point sent;
  std::optional<Clock::time_point> stored;
  std::optional<Clock::time_point> delivered;
};

// Stamps the moment the upload is handed each stored row, instead of sending it. It is handed
// the row on the thread that committed it, right after the commit.
class StoredStamps : public tessaryn::BarcodeUploadService {
 public:
  explicit StoredStamps(std::function<void(const std::string&)> stamp) : stamp_(std::move(stamp)) {}
  void submitBarcodeData(std::shared_ptr<tessaryn::MOBarcode> row) override {
    if (row) stamp_(row->barcode());
  }

 private:
  std::function<void(const std::string&)> stamp_;
};

// The scan path, wired once: the simulated case with the scanner on end cap 1, the
// process-wide request queue and the barcode handler, the host's observer and the stamping
// upload. A store of its own for each row.
class ScanPath {
 public:
  static ScanPath& get() {
    static ScanPath path;
    return path;
  }

  // Takes the case away, lets the last store go and leaves nothing in the temporary folder.
  ~ScanPath() {
    tessaryn::BarcodeScanReport::deRegisterForNotification("scan_latency_bench");
    tessaryn::setBarcodeUploadService(nullptr);
    session_.close();
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(nullptr);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
    tessaryn::setConnectedSerialNumberSource(nullptr);
  }
  ScanPath(const ScanPath&) = delete;
  ScanPath& operator=(const ScanPath&) = delete;

  bool ready() const { return ready_; }
  const fs::path& home() const { return home_.path(); }

  // Makes a new store in `mode` the database manager's, with a current case row.
  bool useStore(SyncMode mode) {
    ++stores_;
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(),
        home_.path() / ("store-" + std::to_string(stores_)), mode);
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({"BENCH-CASE", "2.5.4", "VX-1", true, false});
    if (!row) return false;
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    return true;
  }

  // The threads that committed the scans' rows since the last scan().
  std::set<std::thread::id> committingThreads() {
    std::lock_guard lock(mutex_);
    return committing_;
  }

  // Scans `count` barcodes `kPace` apart and waits until each is stored and delivered;
  // nothing when one was not within kDrainLimit.
  std::optional<std::vector<ScanTimes>> scan(int count) {
    // Appended, not concatenated: g++ 12 warns falsely (-Wrestrict) on "B" + std::string.
    std::string prefix("B");
    prefix += std::to_string(stores_);
    prefix += '-';
    {
      std::lock_guard lock(mutex_);
      times_.clear();
      committing_.clear();
    }
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      const std::string text = prefix + std::to_string(i);
      {
        std::lock_guard lock(mutex_);
        times_[text].sent = Clock::now();
      }
      session_.simulator().scanBarcode(text);
      next += kPace;
    }
    const auto deadline = Clock::now() + kDrainLimit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        const bool done = std::all_of(times_.begin(), times_.end(), [](const auto& entry) {
          return entry.second.stored && entry.second.delivered;
        });
        if (done && static_cast<int>(times_.size()) == count) {
          std::vector<ScanTimes> all;
          for (const auto& [text, times] : times_) all.push_back(times);
          return all;
        }
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  ScanPath() {
    tessaryn::printCategory = tessaryn::PrintCategory::none;
    if (home_.path().empty()) return;
    tessaryn::setConnectedSerialNumberSource([]() -> std::optional<std::string> { return "BENCH-CASE"; });
    tessaryn::setBarcodeUploadService(std::make_shared<StoredStamps>([this](const std::string& text) {
      stamp(text, &ScanTimes::stored);
      std::lock_guard lock(mutex_);
      committing_.insert(std::this_thread::get_id());
    }));
    tessaryn::BarcodeScanReport::registerForBarcodeScanNotification(
        "scan_latency_bench",
        [this](const tessaryn::Barcode& barcode) { stamp(barcode.barcode(), &ScanTimes::delivered); });
    auto handlers = std::make_shared<tessaryn::NotificationHandlerTable>();
    handlers->registerHandler<tessaryn::BarcodeScannerNotificationHandler>(
        tessaryn::OPCode::OPC_ENDCAP_A_DATA_OUT);
    bench::SimulatedCaseSession::Wiring wiring;
    wiring.taskQueue = tessaryn::TessarynTaskQueue::shared();
    wiring.handlers = std::move(handlers);
    wiring.profile.endCap1PartNumber = 0x21;  // the barcode scanner
    ready_ = session_.open(home_.path() / "Accessories", std::move(wiring));
    // As the connection manager does before it opens a session: its frames are its own.
    if (ready_) {
      tessaryn::UnsavedLiveRows::shared().accessoryConnected(
          session_.simulator().accessory().serialNumber);
    }
  }

  void stamp(const std::string& text, std::optional<Clock::time_point> ScanTimes::*field) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (auto it = times_.find(text); it != times_.end()) it->second.*field = now;
  }

  bench::TemporaryFolder home_{"scan_latency_bench"};
  endcaps_test::ConnectedCase connected_{
      {{tessaryn::PeripheralId::zebraBCS, tessaryn::EndCapNumber::endCapOne}}};
  bench::SimulatedCaseSession session_;
  bool ready_ = false;
  int stores_ = 0;
  std::mutex mutex_;
  std::map<std::string, ScanTimes> times_;
  std::set<std::thread::id> committing_;
};

// Two processes that keep the disk busy while alive, each writing a 64 MiB file in `folder`
// and syncing it, over and over, on the processors the run was given that the client does not
// use (where there are any; else beside the client).
class DiskWriters {
 public:
  explicit DiskWriters(const fs::path& folder) {
    static const std::vector<char> block(1 << 20, 1);  // made before the fork
    // The set the run was given (taskset, a container's CPUs), read before the client is
    // confined within it: the writers stay inside it too.
    const cpu_set_t allowed = runProcessors();
    const cpu_set_t client = bench::twoProcessors(allowed);
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed) && !CPU_ISSET(cpu, &client)) CPU_SET(cpu, &others);
    }
    for (int i = 0; i < 2; ++i) {
      const std::string path = (folder / ("disk-writer-" + std::to_string(i))).string();
      const pid_t child = ::fork();
      if (child == 0) {
        // Only calls that are safe after a fork of a threaded process.
        if (CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
        for (;;) {
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0) ::_exit(1);
          for (int written = 0; written < 64; ++written) {
            if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
          }
          ::fsync(fd);
          ::close(fd);
        }
      }
      if (child > 0) children_.push_back(child);
    }
    paths_ = {folder / "disk-writer-0", folder / "disk-writer-1"};
  }
  ~DiskWriters() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    std::error_code ignored;
    for (const auto& path : paths_) fs::remove(path, ignored);
  }
  DiskWriters(const DiskWriters&) = delete;
  DiskWriters& operator=(const DiskWriters&) = delete;

  bool running() const { return children_.size() == 2; }

  // The processors this process was started on, before any of its threads was confined.
  static cpu_set_t runProcessors() {
    static const cpu_set_t whole = [] {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      ::sched_getaffinity(0, sizeof allowed, &allowed);
      return allowed;
    }();
    return whole;
  }

 private:
  std::vector<pid_t> children_;
  std::vector<fs::path> paths_;
};

double percentileMs(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

void reportLatency(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  state.counters[name + "_p50_ms"] = percentileMs(ms, 0.50);
  state.counters[name + "_p99_ms"] = percentileMs(ms, 0.99);
  state.counters[name + "_max_ms"] = percentileMs(ms, 1.0);
}

// How long each scan's commit stayed off the disk: from the last write to the log by a
// committing thread before its row was handed on (the commit's own; the scans come far enough
// apart that no other commit comes between) to the end of the first sync of the log begun
// after that write.
std::vector<double> syncWaits(const std::vector<ScanTimes>& scans,
                              const test_support::WatchedSyncs& watched,
                              const std::set<std::thread::id>& committing) {
  std::vector<Clock::time_point> writes;
  for (const auto& write : watched.logWrites()) {
    if (committing.contains(write.thread)) writes.push_back(write.ended);
  }
  const auto syncs = watched.syncs();
  std::vector<double> waits;
  for (const auto& scan : scans) {
    const auto after = std::upper_bound(writes.begin(), writes.end(), *scan.stored);
    if (after == writes.begin()) continue;
    const auto committed = *std::prev(after);
    std::optional<Clock::time_point> synced;
    for (const auto& sync : syncs) {
      if (!sync.log || sync.failed || sync.began < committed) continue;
      if (!synced || sync.ended < *synced) synced = sync.ended;
    }
    if (synced) waits.push_back(milliseconds(*synced - committed));
  }
  return waits;
}

void BM_ScanLatency(benchmark::State& state) {
  const auto mode = state.range(0) != 0 ? SyncMode::background : SyncMode::eachCommit;
  const bool busy = state.range(1) != 0;
  DiskWriters::runProcessors();  // before any thread is confined
  auto& path = ScanPath::get();
  if (!path.ready()) {
    state.SkipWithError("the simulated case could not be reached");
    return;
  }
  const bench::TwoProcessors confined(true);
  for (auto _ : state) {
    const test_support::WatchedSyncs watched;
    if (!path.useStore(mode)) {
      state.SkipWithError("the case row could not be stored");
      return;
    }
    std::optional<DiskWriters> writers;
    if (busy) {
      writers.emplace(path.home());
      if (!writers->running()) {
        state.SkipWithError("the disk writers did not start");
        return;
      }
      std::this_thread::sleep_for(kDiskWarmUp);
    }
    bench::Stopwatch client;
    const auto scansBegan = Clock::now();
    client.start();
    const auto scans = path.scan(scansPerRow());
    const double wall = client.stop();
    writers.reset();
    if (!scans) {
      state.SkipWithError("a scan was not stored and delivered in time");
      return;
    }
    state.SetIterationTime(wall);
    std::vector<double> toStore;
    std::vector<double> toHost;
    for (const auto& scan : *scans) {
      toStore.push_back(milliseconds(*scan.stored - scan.sent));
      toHost.push_back(milliseconds(*scan.delivered - scan.sent));
    }
    reportLatency(state, "case_to_store", toStore);
    reportLatency(state, "case_to_host", toHost);
    const auto committing = path.committingThreads();
    if (mode == SyncMode::background) {
      reportLatency(state, "power_cut_window", syncWaits(*scans, watched, committing));
    }
    int checkpoints = 0;
    int committingSyncs = 0;
    for (const auto& sync : watched.syncs()) {
      if (sync.began < scansBegan) continue;  // the store's creation
      checkpoints += !sync.log && !sync.failed;
      committingSyncs += committing.contains(sync.thread);
    }
    state.counters["checkpoints"] = checkpoints;
    state.counters["commit_thread_syncs"] = committingSyncs;
    state.counters["client_cpu_us_per_scan"] = 1e6 * client.cpu() / static_cast<double>(scans->size());
    state.counters["wall_s"] = wall;
  }
}
// Old and new side by side: quiet disk, then busy disk.
BENCHMARK(BM_ScanLatency)
    ->ArgNames({"background_sync", "disk_busy"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
