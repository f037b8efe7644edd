// A fleet of example hosts through an outage of the organisation's server, seen from the
// server's side. One tessaryn-org-sim (auto-enrolment, its request log in a file) is healthy for
// a while, then answers every request of the web API 500 for five minutes (--outage-from,
// --outage), or as TESSARYN_FLEET_OUTAGE_ANSWER says (--outage-answer: hang holds each request
// 30 s without an answer and then closes it); each of TESSARYN_FLEET_HOSTS (default 20) hosts
// runs as the core app in a process of its own, with a private home and a case simulator of its
// own that scans a text of its own every 2 s. The simulator's count of requests to the web API
// (GET sim/stats, its sim/ paths left out) is sampled every second: once every host is enrolled
// and its scans arrive, through a healthy minute, the outage, and after it until every scan the
// hosts had been handed by the return has arrived (at most 10 minutes), and a minute more.
//
// Printed: the requests of the healthy minute just before the outage (the one minute aligned to
// its beginning: the fleet is steady then), of the busiest minute during it and of the busiest
// after the return (sliding 60 s windows, moved a sample at a time, so a burst is not split
// between two aligned minutes), the after/before ratio (the server's return should cost it no
// more than twice a healthy minute), the seconds from the return until the last scan held
// through the outage arrived (drain_s, -1 past the bound), and the scans the hosts had been
// handed by the end against those of them the server took, a scan told by its text and time
// (each once: a scan taken again counts in scans_duplicated).
//
// With TESSARYN_FLEET_STORED_SCANS (a count), each host also holds that many scans stored by an
// earlier launch that could not send them: a minute into the outage each host is stopped, the
// scans are written into its store (fleet-stored-scans, times an hour before), and it is
// launched again, so that at the return every phone holds them beside the outage's own scans;
// they count among the scans handed by the return. hosts_cpu_s is the CPU the hosts' processes
// used over the run (the SDK and the example host around it), beside the run's wall time.
//
// TESSARYN_FLEET_SCALE multiplies every duration (scripts/check-benchmarks runs it short, where
// no figure means anything: it only has to run). The outage's beginning is fixed when the
// simulator starts, so the fleet has a bound to be ready in (a minute, scaled, at least 10 s)
// before its healthy minute; at full scale a fleet not ready by then fails the run, as its
// figures would not be those of a steady fleet.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_processes.h"

namespace {

using namespace host_processes;

struct Timeline {
  double scale = secondsFromEnvironment("TESSARYN_FLEET_SCALE", 1);
  int hosts = static_cast<int>(secondsFromEnvironment("TESSARYN_FLEET_HOSTS", 20));
  double minute = 60 * scale;
  double outage = 300 * scale;
  double readyBound = std::max(60 * scale, 10.0);
  // From the simulator's start to the outage: the bound to be ready in, then the healthy minute.
  double outageFrom = readyBound + minute;
  double drainBound = 600 * scale;
  bool fullScale = scale >= 1;
  // How the outage answers (--outage-answer): TESSARYN_FLEET_OUTAGE_ANSWER, 500 unless set
  // (hang: every request held 30 s without an answer, then closed).
  std::string outageAnswer = textFromEnvironment("TESSARYN_FLEET_OUTAGE_ANSWER", "500");
  // Scans each host holds from an earlier launch, written while it is stopped a minute into the
  // outage (0: none, no relaunch).
  int storedScans = static_cast<int>(secondsFromEnvironment("TESSARYN_FLEET_STORED_SCANS", 0));
  double relaunchAt = outageFrom + minute;
};

// A file another process appends lines to, read a whole line at a time as it grows.
class GrowingFile {
 public:
  explicit GrowingFile(fs::path path) : path_(std::move(path)) {}

  template <typename Each>
  void readNewLines(Each each) {
    std::ifstream file(path_, std::ios::binary);
    if (!file) return;
    file.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(file, line)) {
      if (file.eof()) break;  // no newline yet: the writer is still at it
      offset_ += line.size() + 1;
      each(line);
    }
  }

 private:
  fs::path path_;
  std::size_t offset_ = 0;
};

std::string scanText(int host) {
  char text[32];
  std::snprintf(text, sizeof text, "FLEET-SCAN-%03d", host);
  return text;
}

// A case serial of its own for each host (Base32, five bytes), so the server sees as many cases.
std::string caseSerial(int host) {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  return std::string("FLEET") + kBase32[(host / 1024) % 32] + kBase32[(host / 32) % 32] +
         kBase32[host % 32];
}

struct HostProcesses {
  fs::path home;
  std::unique_ptr<Child> caseSim;
  std::unique_ptr<Child> host;
  std::unique_ptr<GrowingFile> output;
  std::int64_t scansHanded = 0;  // the scans the host printed, and those stored for it
  int launches = 0;
  double cpuEarlier = 0;  // of the launches that ended
  double cpuNow = 0;      // of the running one, as last read
};

// Milliseconds since the epoch, as a scan's time is sent.
std::int64_t epochMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The scans the server took, from its request log: each by its text and its time, so that the
// scans a host had made by a moment can be told from those it made after.
class ScansTaken {
 public:
  explicit ScansTaken(fs::path log) : log_(std::move(log)) {}

  void update() {
    log_.readNewLines([&](const std::string& line) {
      if (line.find("rest/barcodeTransation/add") == std::string::npos) return;
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("status", 0) != 200) return;
      const auto& body = entry["body"];
      if (!body.is_array()) return;
      for (const auto& row : body) {
        if (!row.is_object() || !row.contains("barcodeString") ||
            !row["barcodeString"].is_string()) {
          continue;
        }
        ++rows_;
        const auto time = row.value("time", std::int64_t{0});
        if (times_[row["barcodeString"].get<std::string>()].insert(time).second) ++distinct_;
      }
    });
  }
  // The scans of `text` made by `until` (milliseconds since the epoch) that were taken.
  std::int64_t of(const std::string& text, std::int64_t until) const {
    const auto found = times_.find(text);
    if (found == times_.end()) return 0;
    return std::distance(found->second.begin(), found->second.upper_bound(until));
  }
  std::int64_t distinct() const { return distinct_; }
  std::int64_t rows() const { return rows_; }

 private:
  GrowingFile log_;
  std::map<std::string, std::set<std::int64_t>> times_;
  std::int64_t distinct_ = 0;
  std::int64_t rows_ = 0;
};

// The simulator's request count, sampled.
struct Sample {
  double at = 0;  // seconds from the simulator's start
  std::uint64_t requests = 0;
};

// The requests from `from` to `to`, read from the samples at or before each.
std::uint64_t requestsBetween(const std::vector<Sample>& samples, double from, double to) {
  const auto countAt = [&](double at) -> std::uint64_t {
    std::uint64_t count = 0;
    for (const auto& sample : samples) {
      if (sample.at > at) break;
      count = sample.requests;
    }
    return count;
  };
  return countAt(to) - countAt(from);
}

// The most requests of a window of `length` that begins at a sample from `from` on and ends by
// `to`.
std::uint64_t busiestWindow(const std::vector<Sample>& samples, double from, double to,
                            double length) {
  std::uint64_t busiest = 0;
  for (const auto& sample : samples) {
    if (sample.at < from || sample.at + length > to) continue;
    busiest = std::max(busiest, requestsBetween(samples, sample.at, sample.at + length));
  }
  return busiest;
}

struct Figures {
  double readySeconds = 0;
  std::uint64_t before = 0;
  std::uint64_t during = 0;
  std::uint64_t after = 0;
  double drainSeconds = -1;  // -1: not drained within the bound
  std::int64_t scansHanded = 0;
  std::int64_t scansTaken = 0;
  std::int64_t scansDuplicated = 0;
  double hostsCpuSeconds = 0;
};

std::optional<Figures> runFleet(std::string& failure) {
  const Timeline timeline;
  const auto root = makeTemporaryFolder("tessaryn-fleet");
  struct Remover {
    fs::path root;
    ~Remover() {
      std::error_code error;
      fs::remove_all(root, error);
    }
  } remover{root};
  const auto simHome = root / "server";
  fs::create_directories(simHome);
  const auto log = simHome / "requests.log";
  const auto number = [](double seconds) { return std::to_string(seconds); };
  auto sim = startOrgSim(simHome, -1,
                         {"--log", log.string(), "--auto-enrol", "1", "--outage",
                          number(timeline.outage), "--outage-from", number(timeline.outageFrom),
                          "--outage-answer", timeline.outageAnswer});
  // The outage is timed from just before the simulator says it serves.
  const auto started = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  if (sim.url.empty()) {
    failure = "the organisation simulator did not start";
    return std::nullopt;
  }
  // https://127.0.0.1:PORT/PREFIX/
  const auto hostStart = sim.url.find("://") + 3;
  const auto portStart = sim.url.find(':', hostStart) + 1;
  const auto pathStart = sim.url.find('/', portStart);
  httplib::SSLClient stats(sim.url.substr(hostStart, portStart - 1 - hostStart),
                           std::stoi(sim.url.substr(portStart, pathStart - portStart)));
  stats.set_ca_cert_path(sim.caFile.c_str());
  stats.enable_server_certificate_verification(true);
  const auto statsPath = sim.url.substr(pathStart) + "sim/stats";

  std::vector<HostProcesses> fleet(static_cast<std::size_t>(timeline.hosts));
  for (int i = 0; i < timeline.hosts; ++i) {
    auto& member = fleet[static_cast<std::size_t>(i)];
    member.home = root / ("host-" + std::to_string(i));
    fs::create_directories(member.home);
    std::ofstream(member.home / "profile.json")
        << R"({"serialNumber": ")" << caseSerial(i) << R"("})";
    member.caseSim =
        startCase(member.home, -1,
                  {"--profile", (member.home / "profile.json").string(), "--scan", scanText(i)});
    if (!member.caseSim) {
      failure = "a case simulator did not start";
      return std::nullopt;
    }
  }
  const auto launch = [&](int i) {
    auto& member = fleet[static_cast<std::size_t>(i)];
    const auto output = member.home / ("host-" + std::to_string(member.launches++) + ".out");
    member.host = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_HOST_PROGRAM, "--core-app", "--scans", "--server",
                                 sim.url, "--ca-file", sim.caFile.string(), "--push-token",
                                 "fleet-push-" + std::to_string(i)},
        environmentWithHome(member.home), output);
    member.output = std::make_unique<GrowingFile>(output);
  };
  for (int i = 0; i < timeline.hosts; ++i) launch(i);
  const auto readCpu = [&] {
    for (auto& member : fleet) {
      if (const auto seconds = member.host->cpuSeconds()) member.cpuNow = *seconds;
    }
  };

  ScansTaken taken(log);
  const auto countHandedBy = [&](int i) {
    auto& member = fleet[static_cast<std::size_t>(i)];
    const auto printed = "scan: " + scanText(i) + " (";
    member.output->readNewLines([&](const std::string& line) {
      if (line.find(printed) != std::string::npos) ++member.scansHanded;
    });
  };
  const auto countHanded = [&] {
    for (int i = 0; i < timeline.hosts; ++i) countHandedBy(i);
  };
  const auto everyHost = [&](auto condition) {
    for (int i = 0; i < timeline.hosts; ++i) {
      if (!condition(i, fleet[static_cast<std::size_t>(i)])) return false;
    }
    return true;
  };
  const auto processesRunning = [&] {
    return sim.process->running() && everyHost([](int, const HostProcesses& member) {
             return member.host->running() && member.caseSim->running();
           });
  };

  const double outageBegins = timeline.outageFrom;
  const double outageEnds = outageBegins + timeline.outage;
  Figures figures;
  std::optional<double> readyAt;
  std::optional<double> drainedAt;
  std::vector<std::int64_t> handedAtReturn;
  std::int64_t returnedAt = 0;
  std::vector<Sample> samples;
  bool relaunched = timeline.storedScans == 0;
  // Each host stopped, its earlier launch's scans written into its store, and launched again.
  const auto relaunchWithStoredScans = [&]() -> bool {
    const double firstScan =
        static_cast<double>(epochMilliseconds()) / 1000.0 - 3600.0 - timeline.storedScans;
    for (int i = 0; i < timeline.hosts; ++i) {
      auto& member = fleet[static_cast<std::size_t>(i)];
      if (const auto seconds = member.host->cpuSeconds()) member.cpuNow = *seconds;
      member.cpuEarlier += member.cpuNow;
      member.cpuNow = 0;
      member.host.reset();
      // What it printed up to its stop, the hosts stopped before it taking their time.
      countHandedBy(i);
      Child writer({TESSARYN_STORED_SCANS_PROGRAM, caseSerial(i), scanText(i),
                    std::to_string(timeline.storedScans), std::to_string(firstScan)},
                   environmentWithHome(member.home), member.home / "stored-scans.out");
      if (writer.wait() != 0) return false;
      member.scansHanded += timeline.storedScans;
      launch(i);
    }
    return true;
  };
  for (auto tick = started;; tick += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(tick);
    const double now = elapsed();
    if (const auto reply = stats.Get(statsPath)) {
      const auto body = nlohmann::json::parse(reply->body, nullptr, false);
      if (reply->status == 200 && body.is_object()) {
        // The web API's alone: the hosts' polls of sim/push stand in for a push service, which
        // is not the server and goes on through the outage.
        std::uint64_t requests = 0;
        const auto byPath = body.value("byPath", nlohmann::json::object());
        for (const auto& entry : byPath.items()) {
          if (!entry.key().starts_with("sim/") && entry.value().is_number_unsigned()) {
            requests += entry.value().get<std::uint64_t>();
          }
        }
        samples.push_back({now, requests});
      }
    }
    taken.update();
    countHanded();
    readCpu();
    if (!processesRunning()) {
      failure = "a host, a case simulator or the organisation simulator ended early";
      return std::nullopt;
    }
    if (!readyAt && everyHost([&](int i, const HostProcesses&) {
          return taken.of(scanText(i), epochMilliseconds()) > 0;
        })) {
      readyAt = now;
    }
    if (!readyAt) {
      if (timeline.fullScale && now >= outageBegins - timeline.minute) {
        failure = "the fleet was not enrolled and scanning a minute before the outage";
        return std::nullopt;
      }
      // However short the run, a loaded machine gets as long as a simulator may take to start.
      if (now >= std::max(outageEnds + timeline.drainBound,
                          std::chrono::duration<double>(kStartBound).count())) {
        failure = "the hosts were never enrolled, or their scans never arrived";
        return std::nullopt;
      }
      continue;
    }
    if (!relaunched && now >= timeline.relaunchAt) {
      relaunched = true;
      if (!relaunchWithStoredScans()) {
        failure = "the stored scans could not be written into a host's store";
        return std::nullopt;
      }
    }
    if (now < outageEnds) continue;
    if (handedAtReturn.empty()) {
      returnedAt = epochMilliseconds();
      for (const auto& member : fleet) handedAtReturn.push_back(member.scansHanded);
    }
    if (!drainedAt && everyHost([&](int i, const HostProcesses&) {
          return taken.of(scanText(i), returnedAt) >= handedAtReturn[static_cast<std::size_t>(i)];
        })) {
      drainedAt = now;
    }
    // A minute past the drain, for the busiest minute after the return to hold all of it.
    if (drainedAt && now >= *drainedAt + timeline.minute && now >= outageEnds + timeline.minute) {
      break;
    }
    if (now >= outageEnds + timeline.drainBound + timeline.minute) break;
  }

  // The scans made by now, and a while for the last of them to arrive (the cases stay: a host
  // sends what it stored while its case is connected).
  countHanded();
  const auto ended = epochMilliseconds();
  std::vector<std::int64_t> handed;
  for (const auto& member : fleet) handed.push_back(member.scansHanded);
  const auto takenOfHanded = [&] {
    std::int64_t count = 0;
    for (int i = 0; i < timeline.hosts; ++i) count += taken.of(scanText(i), ended);
    return count;
  };
  waitFor(
      [&] {
        taken.update();
        return everyHost([&](int i, const HostProcesses&) {
          return taken.of(scanText(i), ended) >= handed[static_cast<std::size_t>(i)];
        });
      },
      std::chrono::seconds(60));
  if (samples.empty()) {
    failure = "GET sim/stats never answered";
    return std::nullopt;
  }
  figures.readySeconds = *readyAt;
  figures.before = requestsBetween(samples, outageBegins - timeline.minute, outageBegins);
  figures.during = busiestWindow(samples, outageBegins, outageEnds, timeline.minute);
  figures.after = busiestWindow(samples, outageEnds, samples.back().at, timeline.minute);
  if (drainedAt) figures.drainSeconds = *drainedAt - outageEnds;
  for (const auto count : handed) figures.scansHanded += count;
  figures.scansTaken = takenOfHanded();
  figures.scansDuplicated = taken.rows() - taken.distinct();
  readCpu();
  for (const auto& member : fleet) figures.hostsCpuSeconds += member.cpuEarlier + member.cpuNow;
  return figures;
}

void BM_FleetThroughOutage(benchmark::State& state) {
  static RepeatedFailure failed;
  if (failed.failedBefore(state)) return;
  for (auto _ : state) {
    const auto began = Clock::now();
    std::string failure;
    const auto figures = runFleet(failure);
    if (!figures) {
      failed.fail(state, failure);
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    state.counters["hosts"] = Timeline().hosts;
    state.counters["ready_s"] = figures->readySeconds;
    state.counters["before_per_min"] = static_cast<double>(figures->before);
    state.counters["during_max_per_min"] = static_cast<double>(figures->during);
    state.counters["after_max_per_min"] = static_cast<double>(figures->after);
    state.counters["after_per_before"] =
        figures->before > 0
            ? static_cast<double>(figures->after) / static_cast<double>(figures->before)
            : 0;
    state.counters["drain_s"] = figures->drainSeconds;
    state.counters["scans_made"] = static_cast<double>(figures->scansHanded);
    state.counters["scans_taken"] = static_cast<double>(figures->scansTaken);
    state.counters["scans_duplicated"] = static_cast<double>(figures->scansDuplicated);
    state.counters["stored_scans"] = Timeline().storedScans;
    state.counters["hosts_cpu_s"] = figures->hostsCpuSeconds;
  }
}
BENCHMARK(BM_FleetThroughOutage)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
