// The web-service HTTP client against libcurl used by hand as well as it can be, both talking to
// the same loopback HTTPS server (cpp-httplib, a throw-away CA, Nagle off, keep-alive on):
// - sequential requests, each waited for, next to one curl easy handle reused for every request
//   whose reply is parsed and handed to the main queue as the client's is; goal: ratio under 1.5;
// - a burst of 800 requests sent at once, next to one curl multi handle running all of them;
//   goal: at most 8 threads and 30 MB more than before the burst.
// Each iteration runs both ways in turn so both see the same machine, once on every processor
// ("cores_two:0") and once confined to two ("cores_two:1"). "cpu" figures are the whole
// process's processor time (the server's share included, the same for both ways).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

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

// The server, its CA in a file of a folder unique to this run (removed at exit), and the main
// loop the client's completions run on.
class Fixture {
 public:
  Fixture() {
    const auto authority = test_pki::Authority::generate("Tessaryn bench", "Tessaryn bench CA");
    identity_ = authority.issueServer("127.0.0.1", "IP:127.0.0.1");
    caFile_ = (folder_.path() / "ca.pem").string();
    std::ofstream(caFile_) << authority.certificatePem();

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
  std::promise<bool> done;
  auto future = done.get_future();
  tessaryn::platform::DispatchQueue::main().async(
      [&done, ok, value = std::move(value)] { done.set_value(ok && !value.is_null()); });
  return future.get();
}

// One request through the client, waited for.
bool clientRequest(const Fixture& f) {
  std::promise<bool> done;
  auto future = done.get_future();
  tessaryn::HttpClient::shared().send(f.request(), [&done](tessaryn::HttpResponse response) {
    done.set_value(response.ok());
  });
  return future.get();
}

void BM_SequentialRequestsOverReusedCurl(benchmark::State& state) {
  auto& f = fixture();
  const bench::TwoProcessors confined(state.range(0) != 0);
  constexpr int kRequests = 50;
  std::string body;
  CURL* easy = f.easy(&body);
  // Both ways start with a warm connection: the comparison is per request, not per handshake.
  rawRequest(easy, body);
  clientRequest(f);
  bench::Stopwatch client, raw, bare;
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
    client.start();
    for (int i = 0; i < kRequests; ++i) {
      if (!clientRequest(f)) ++failures;
    }
    client.stop();
  }
  curl_easy_cleanup(easy);
  if (failures) state.SkipWithError("a request failed");
  const double requests = static_cast<double>(state.iterations()) * kRequests;
  bench::reportComparison(state, client, raw, requests);
  // The transfer alone, neither parsed nor handed on: what the main-queue hop costs either way.
  state.counters["bare_us"] = 1e6 * bare.wall() / requests;
  state.counters["bare_cpu_us"] = 1e6 * bare.cpu() / requests;
  state.counters["bare_ratio"] = client.wall() / bare.wall();
}
BENCHMARK(BM_SequentialRequestsOverReusedCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(bench::onAllAndTwoProcessors);

void BM_BurstOf800(benchmark::State& state) {
  auto& f = fixture();
  const bench::TwoProcessors confined(state.range(0) != 0);
  constexpr int kBurst = 800;
  clientRequest(f);
  bench::Stopwatch client, raw;
  long peakThreads = 0, peakRssKb = 0;
  int failures = 0;
  for (auto _ : state) {
    // libcurl by hand: one multi handle with every transfer added at once, on as many
    // connections as the client allows itself.
    raw.start();
    {
      CURLM* multi = curl_multi_init();
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
      std::vector<std::string> bodies(kBurst);
      std::vector<CURL*> handles;
      for (int i = 0; i < kBurst; ++i) {
        handles.push_back(f.easy(&bodies[i]));
        curl_multi_add_handle(multi, handles.back());
      }
      int running = 1;
      while (running) {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) ++failures;
      }
      for (CURL* easy : handles) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
      }
      curl_multi_cleanup(multi);
    }
    raw.stop();

    const long threadsBefore = statusField("Threads:");
    const long rssBefore = statusField("VmRSS:");
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    client.start();
    for (int i = 0; i < kBurst; ++i) {
      tessaryn::HttpClient::shared().send(f.request(), [&](tessaryn::HttpResponse response) {
        if (!response.ok()) ++failed;
        ++done;
      });
    }
    while (done < kBurst) {
      peakThreads = std::max(peakThreads, statusField("Threads:") - threadsBefore);
      peakRssKb = std::max(peakRssKb, statusField("VmRSS:") - rssBefore);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.stop();
    failures += failed;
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
