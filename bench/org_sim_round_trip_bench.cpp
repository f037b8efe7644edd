// The organisation server simulator's own share of a request, so that timings of the web
// services against it measure the framework: one kept-alive HTTPS connection sending small
// requests, as the framework's uploads and settings fetches are.
//
// BM_OrgSimRoundTrip: one GET of the settings document and one POST of a small upload on one
// connection; goal: well under a millisecond each on loopback, with no 40 ms stall (the delayed
// acknowledgement that Nagle's algorithm waits for when an answer leaves in two writes).
// Run by hand on a Release build: build/release/bench/org_sim_round_trip_bench.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/org_sim/org_simulator.h"

namespace {

void BM_OrgSimRoundTrip(benchmark::State& state) {
  org_sim::OrgSimulator simulator;
  simulator.start();
  const auto token = simulator.issueTokens("BENCHCASE").first;
  const auto caFile = std::filesystem::temp_directory_path() / ("org-sim-bench-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(caFile) << simulator.ca().certificatePem();
  httplib::SSLClient client("127.0.0.1", simulator.port());
  client.set_ca_cert_path(caFile.c_str());
  client.enable_server_certificate_verification(true);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as libcurl, the framework's client, does by default
  const httplib::Headers headers{{"Authorization", "bearer " + token}};
  const std::string upload = R"([{"time": 1700000000000, "shock": 3.5}])";
  for (auto _ : state) {
    const auto settings = client.Get("/tessaryn-web-sensor/rest/settings/get", headers);
    const auto posted = client.Post("/tessaryn-web-sensor/rest/shockEvent/add", headers, upload, "application/json");
    if (!settings || settings->status != 200 || !posted || posted->status != 200) {
      state.SkipWithError("the simulator did not answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
  simulator.stop();
  std::filesystem::remove(caFile);
}
BENCHMARK(BM_OrgSimRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
