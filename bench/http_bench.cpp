// The web-service HTTP client against libcurl used by hand as well as it can be, both talking to
// the same loopback HTTPS server (cpp-httplib, a throw-away CA, Nagle off, keep-alive on):
// - sequential requests, each waited for, next to one curl easy handle reused for every request:
//   bare (curl_easy_perform alone; goal: bare_ratio under 1.5), and the floor the client's
//   threading sets (the transfer on a worker thread, its reply parsed there and handed to the
//   main queue, where the caller learns of it; goal: floor_ratio under 1.2); "ratio" is against
//   the transfer on the caller's thread with the parse and the main-queue hop; the floor and
//   the client once more with each request sent from the completion of the one before on the
//   main queue ("chained_"), as a host's main loop sends them, with no waiting caller's
//   hand-off in each request;
// - a burst of 800 requests sent at once, next to one curl multi handle running all of them,
//   both on connections already open; goal: at most 8 threads and 30 MB more than before the
//   burst.
// Each iteration runs every way in turn so all see the same machine, once on every processor
// ("cores_two:0") and once confined to two ("cores_two:1"). "cpu" figures are the client's own
// processor time: the server's threads are left out.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "allocation_count.h"
#include "bench_support.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/webservice/http_client.h"
#include "tools/test_pki/test_pki.h"

namespace {

// "Threads:" or "VmRSS:" (kB) of this process.
long statusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = field;
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// A caller's wait for one completion, costing what a wait must and no more: a futex wait when
// the caller has to sleep and one wake when it does. std::promise costs its setter one more
// futex wake on every set_value (glibc's pthread_once behind its once_flag wakes waiters
// whether there are any or not), which would count against every way that waits.
void futexWait(std::atomic<int>& word, int whileEqualTo) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, whileEqualTo, nullptr,
            nullptr, 0);
}
void futexWakeOne(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

class OneShot {
 public:
  void set(bool value) {
    value_ = value;
    if (state_.exchange(kSet) == kWaiting) futexWakeOne(state_);
  }
  bool wait() {
    int expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kWaiting)) {
      while (state_.load() == kWaiting) futexWait(state_, kWaiting);
    }
    return value_;
  }

 private:
  static constexpr int kEmpty = 0, kWaiting = 1, kSet = 2;
  std::atomic<int> state_{kEmpty};
  bool value_ = false;
};

// The server, its CA in a file of a folder unique to this run (removed at exit), and the main
// loop the client's completions run on.
class Fixture {
 public:
  Fixture() {
    const auto authority = test_pki::Authority::generate("Tessaryn bench", "Tessaryn bench CA");
    identity_ = authority.issueServer("127.0.0.1", "IP:127.0.0.1");
    caFile_ = (folder_.path() / "ca.pem").string();
    std::ofstream(caFile_) << authority.certificatePem();
    startServer();
    startClientSide();
  }
  // The server is another machine: its threads' processor time is not the client's.
  void startServer() {
    const bench::PeerThreads peer;
    server_ = std::make_unique<httplib::SSLServer>(identity_.certificate.get(), identity_.key.get());
    server_->set_tcp_nodelay(true);
    // A worker per kept-alive connection: more than either side opens.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->set_keep_alive_max_count(1'000'000);
    server_->Get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"ok":true})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    serverThread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Outside the server's scope: the main loop is the client's.
  void startClientSide() {
    mainThread_ = std::thread([] { tessaryn::platform::RunLoop::main().run(); });
    // The header the client's requests carry, so that both ways send the same bytes.
    headers_ = curl_slist_append(nullptr, "Accept: application/json");
  }
  ~Fixture() {
    curl_slist_free_all(headers_);
    tessaryn::platform::RunLoop::main().stop();
    mainThread_.join();
    server_->stop();
    serverThread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/ping"; }
  const std::string& caFile() const { return caFile_; }

  // The client's request, as the request path makes it.
  tessaryn::HttpRequest request() const {
    tessaryn::HttpRequest request;
    request.url = url();
    request.caFile = caFile_;
    request.headers = {{"Accept", "application/json"}};
    return request;
  }

  // A curl easy handle set up as the client sets up its own.
  CURL* easy(std::string* body) const {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url().c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char* data, size_t size, size_t count, void* user) {
                       static_cast<std::string*>(user)->append(data, size * count);
                       return size * count;
                     });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
    return easy;
  }

 private:
  bench::TemporaryFolder folder_{"http-bench"};
  test_pki::Identity identity_;
  std::string caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread serverThread_;
  std::thread mainThread_;
  curl_slist* headers_ = nullptr;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// One request by hand, answered as the client answers: the reply parsed as JSON and handed to
// the main queue, where the caller learns of it. Without the parse and the hand-over the
// baseline would skip work every host of the client has to do.
bool rawRequest(CURL* easy, std::string& body) {
  body.clear();
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  auto value = nlohmann::json::parse(body, nullptr, false);
  const bool ok = result == CURLE_OK && status >= 200 && status <= 299 && !value.is_discarded();
  OneShot done;
  tessaryn::platform::DispatchQueue::main().async(
      [&done, ok, value = std::move(value)] { done.set(ok && !value.is_null()); });
  return done.wait();
}

// The floor the client's threading sets: transfers run on a worker thread of their own (never
// the caller's, as the client's never run on the main thread), each reply parsed there and
// handed to the main queue, where the caller learns of it. One reused easy handle; nothing
// else between the caller and libcurl.
class CurlWorker {
 public:
  explicit CurlWorker(const Fixture& f) : easy_(f.easy(&body_)), thread_([this] { run(); }) {}
  ~CurlWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    curl_easy_cleanup(easy_);
  }
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;

  // Queues one transfer; `completion` runs on the main queue with its outcome.
  void send(std::function<void(bool)> completion) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(completion));
    }
    wake();
  }

 private:
  // The worker sleeps on a futex word of its own, as the client's engine sleeps on a
  // descriptor of its own: one wake and one wait per hand-off. A condition variable would
  // cost a third call, as glibc takes the mutex back marked contended after the wait.
  void wake() {
    if (sleeping_.exchange(0) == 1) futexWakeOne(sleeping_);
  }
  // The next job; empty once stopping with nothing left.
  std::function<void(bool)> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          auto completion = std::move(jobs_.front());
          jobs_.pop_front();
          return completion;
        }
        if (stopping_) return {};
      }
      sleeping_.store(1);
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty() || stopping_) {
          sleeping_.store(0);
          continue;
        }
      }
      while (sleeping_.load() == 1) futexWait(sleeping_, 1);
    }
  }
  void run() {
    for (;;) {
      std::function<void(bool)> completion = next();
      if (!completion) return;
      body_.clear();
      const CURLcode result = curl_easy_perform(easy_);
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      auto value = nlohmann::json::parse(body_, nullptr, false);
      const bool ok = result == CURLE_OK && status >= 200 && status <= 299 &&
                      !value.is_discarded() && !value.is_null();
      tessaryn::platform::DispatchQueue::main().async(
          [completion = std::move(completion), ok] { completion(ok); });
    }
  }

  std::string body_;
  CURL* easy_;
  std::mutex mutex_;
  std::atomic<int> sleeping_{0};
  std::deque<std::function<void(bool)>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// One request through the floor, waited for.
bool floorRequest(CurlWorker& worker) {
  OneShot done;
  worker.send([&done](bool ok) { done.set(ok); });
  return done.wait();
}

// One request through the client, waited for.
bool clientRequest(const Fixture& f) {
  OneShot done;
  tessaryn::HttpClient::shared().send(f.request(), [&done](tessaryn::HttpResponse response) {
    done.set(response.ok());
  });
  return done.wait();
}

// Sends `count` requests one after another from the main queue, each from the completion of
// the one before, as a host whose main loop drives its requests does; waits for the last and
// returns how many failed. `send(done)` sends one request whose outcome reaches `done` on the
// main queue. The caller's own wait is one hand-off per chain rather than one per request.
template <class Send>
int chainedOnMain(int count, Send send) {
  struct Chain {
    int left = 0;
    int failures = 0;
    std::promise<void> done;
    std::function<void()> next;
  };
  Chain chain;
  chain.left = count;
  chain.next = [&chain, &send] {
    send([&chain](bool ok) {
      if (!ok) ++chain.failures;
      if (--chain.left == 0) {
        chain.done.set_value();
      } else {
        chain.next();
      }
    });
  };
  auto finished = chain.done.get_future();
  tessaryn::platform::DispatchQueue::main().async([&chain] { chain.next(); });
  finished.get();
  return chain.failures;
}

int floorChain(CurlWorker& worker, int count) {
  return chainedOnMain(count, [&worker](std::function<void(bool)> done) {
    worker.send(std::move(done));
  });
}

int clientChain(const Fixture& f, int count) {
  return chainedOnMain(count, [&f](std::function<void(bool)> done) {
    tessaryn::HttpClient::shared().send(
        f.request(), [done = std::move(done)](tessaryn::HttpResponse response) {
          done(response.ok());
        });
  });
}

void BM_SequentialRequestsOverReusedCurl(benchmark::State& state) {
  auto& f = fixture();
  constexpr int kRequests = 50;
  std::string body;
  CURL* easy = f.easy(&body);
  CurlWorker worker(f);
  // Every way starts with a warm connection: the comparison is per request, not per handshake.
  rawRequest(easy, body);
  floorRequest(worker);
  clientRequest(f);
  const bench::TwoProcessors confined(state.range(0) != 0);
  bench::Stopwatch client, raw, bare, floor, chainedFloor, chainedClient;
  int failures = 0;
  for (auto _ : state) {
    bare.start();
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) ++failures;
    }
    bare.stop();
    raw.start();
    for (int i = 0; i < kRequests; ++i) {
      if (!rawRequest(easy, body)) ++failures;
    }
    raw.stop();
    floor.start();
    for (int i = 0; i < kRequests; ++i) {
      if (!floorRequest(worker)) ++failures;
    }
    floor.stop();
    client.start();
    for (int i = 0; i < kRequests; ++i) {
      if (!clientRequest(f)) ++failures;
    }
    client.stop();
    chainedFloor.start();
    failures += floorChain(worker, kRequests);
    chainedFloor.stop();
    chainedClient.start();
    failures += clientChain(f, kRequests);
    chainedClient.stop();
  }
  curl_easy_cleanup(easy);
  if (failures) state.SkipWithError("a request failed");
  const double requests = static_cast<double>(state.iterations()) * kRequests;
  bench::reportComparison(state, client, raw, requests);
  bench::reportFloor(state, client, floor, requests);
  // The transfer alone, neither parsed nor handed on.
  bench::reportRatios(state, "bare_", client, bare);
  bench::reportSide(state, "bare", bare, requests);
  // Each request sent from the completion of the one before, on the main queue: no thread
  // of the caller's waits between them, as in a host driven by its main loop.
  bench::reportRatios(state, "chained_floor_", chainedClient, chainedFloor);
  bench::reportRatios(state, "chained_bare_", chainedClient, bare);
  bench::reportSide(state, "chained_sdk", chainedClient, requests);
  bench::reportSide(state, "chained_floor", chainedFloor, requests);
}
BENCHMARK(BM_SequentialRequestsOverReusedCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(bench::onAllAndTwoProcessors);

// One way alone, for counting what a request costs in system calls and context switches
// with a tool from outside, as the other benchmarks run every way in turn:
//   perf trace -s http_bench --benchmark_filter='BM_OneWay/way:3'
// and add up the threads not named "bench-peer" (the server's). way: 0 bare libcurl, 1 libcurl
// on the caller's thread with the parse and the main-queue hop, 2 the floor (a worker thread),
// 3 the client.
void BM_OneWay(benchmark::State& state) {
  auto& f = fixture();
  std::string body;
  CURL* easy = f.easy(&body);
  CurlWorker worker(f);
  rawRequest(easy, body);
  floorRequest(worker);
  clientRequest(f);
  const auto way = state.range(0);
  int failures = 0;
  const auto allocationsBefore = bench::allocations();
  for (auto _ : state) {
    bool ok = false;
    switch (way) {
      case 0:
        body.clear();
        ok = curl_easy_perform(easy) == CURLE_OK;
        break;
      case 1:
        ok = rawRequest(easy, body);
        break;
      case 2:
        ok = floorRequest(worker);
        break;
      default:
        ok = clientRequest(f);
        break;
    }
    if (!ok) ++failures;
  }
  // The client's allocations alone: the in-process server's threads are left out.
  state.counters["allocations_per_request"] =
      static_cast<double>(bench::allocations() - allocationsBefore) /
      static_cast<double>(state.iterations());
  curl_easy_cleanup(easy);
  if (failures) state.SkipWithError("a request failed");
}
BENCHMARK(BM_OneWay)
    ->ArgName("way")
    ->DenseRange(0, 3)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The floor (way 2) and the client (way 3) with each request sent from the completion of the
// one before on the main queue, 2000 in one chain, for counting from outside as BM_OneWay:
//   perf trace -s http_bench --benchmark_filter='BM_OneChain/way:3'
void BM_OneChain(benchmark::State& state) {
  auto& f = fixture();
  CurlWorker worker(f);
  floorRequest(worker);
  clientRequest(f);
  constexpr int kChain = 2000;
  int failures = 0;
  for (auto _ : state) {
    failures += state.range(0) == 2 ? floorChain(worker, kChain) : clientChain(f, kChain);
  }
  if (failures) state.SkipWithError("a request failed");
}
BENCHMARK(BM_OneChain)
    ->ArgName("way")
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One multi handle running every transfer of a burst at once, on as many connections as the
// client allows itself. The handle lives across bursts, so its connections stay open from one
// to the next as the client's do.
class CurlBurst {
 public:
  CurlBurst() {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
  }
  ~CurlBurst() { curl_multi_cleanup(multi_); }
  CurlBurst(const CurlBurst&) = delete;
  CurlBurst& operator=(const CurlBurst&) = delete;

  // Runs `count` transfers; the number that failed.
  int run(const Fixture& f, int count) {
    std::vector<std::string> bodies(static_cast<std::size_t>(count));
    std::vector<CURL*> handles;
    for (int i = 0; i < count; ++i) {
      handles.push_back(f.easy(&bodies[static_cast<std::size_t>(i)]));
      curl_multi_add_handle(multi_, handles.back());
    }
    int running = 1;
    while (running) {
      curl_multi_perform(multi_, &running);
      if (running) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    int failures = 0;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) ++failures;
    }
    for (CURL* easy : handles) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
    }
    return failures;
  }

 private:
  CURLM* multi_;
};

// Sends `count` requests through the client at once and waits for all; the number that failed.
// `watch` runs about every millisecond while they are outstanding.
template <class Watch>
int clientBurst(const Fixture& f, int count, Watch watch) {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < count; ++i) {
    tessaryn::HttpClient::shared().send(f.request(), [&](tessaryn::HttpResponse response) {
      if (!response.ok()) ++failed;
      ++done;
    });
  }
  while (done < count) {
    watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return failed;
}

void BM_BurstOf800(benchmark::State& state) {
  auto& f = fixture();
  constexpr int kBurst = 800;
  CurlBurst curl;
  // Both ways start with their eight connections open and their TLS sessions made.
  int failures = curl.run(f, 16) + clientBurst(f, 16, [] {});
  const bench::TwoProcessors confined(state.range(0) != 0);
  bench::Stopwatch client, raw;
  long peakThreads = 0, peakRssKb = 0;
  for (auto _ : state) {
    raw.start();
    failures += curl.run(f, kBurst);
    raw.stop();

    const long threadsBefore = statusField("Threads:");
    const long rssBefore = statusField("VmRSS:");
    client.start();
    failures += clientBurst(f, kBurst, [&] {
      peakThreads = std::max(peakThreads, statusField("Threads:") - threadsBefore);
      peakRssKb = std::max(peakRssKb, statusField("VmRSS:") - rssBefore);
    });
    client.stop();
  }
  if (failures) state.SkipWithError("a request failed");
  bench::reportComparison(state, client, raw, static_cast<double>(state.iterations()) * kBurst);
  state.counters["threads_added"] = static_cast<double>(peakThreads);
  state.counters["rss_added_mb"] = static_cast<double>(peakRssKb) / 1024.0;
}
BENCHMARK(BM_BurstOf800)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Apply(bench::onAllAndTwoProcessors);

}  // namespace
