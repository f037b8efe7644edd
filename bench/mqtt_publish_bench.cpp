// Publishing to a real mosquitto broker with mutual TLS: batches of records through the
// framework's path (TessarynMQTTQueue, JSON serialisation, the publisher, its client) next to a
// bare libmosquitto loop publishing the same text with the same flags on the same broker. Each
// batch counts once a subscriber has received all of it. The benchmark reports both rates and
// the ratio of their times (framework / bare); the goal is a ratio under 2.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <mosquitto.h>

#include "tessaryn/platform/reachability.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/webservice/auth_token.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tools/test_broker/test_broker.h"

namespace {

namespace fs = std::filesystem;
// Messages each side publishes per iteration. Both halves use the same number, so their times can
// be divided directly.
constexpr int kBatch = 200;
constexpr const char* kSerial = "BENCH-1";
// Upper bound for the publisher's connection and for each wait on the subscriber. Passing it ends
// the run with an error instead of hanging.
constexpr auto kPatience = std::chrono::seconds(20);

// Built once and reused, so building the record costs neither side anything per message. The extra
// braces around acceleration make it an array holding one object.
const nlohmann::json& record() {
  static const nlohmann::json data = {
      {"time", 1700000000123},
      {"token", "benchmark-access-token-0123456789abcdef"},
      {"acceleration", {{{"x", 0.25}, {"y", -0.5}, {"z", 9.75}, {"total", 9.77}}}}};
  return data;
}

// Hands out the same row on every call and stores nothing: an update is refused with false.
struct FixedToken final : tessaryn::AuthTokenStore {
  std::optional<tessaryn::AuthTokenRow> authToken() override {
    return tessaryn::AuthTokenRow{"client", "secret", "key", "benchmark-access-token", "refresh"};
  }
  bool updateAuthToken(const tessaryn::AuthToken&) override { return false; }
};

// Counts what a subscriber receives.
class Counter {
 public:
  // Runs on the subscriber's network thread, while the benchmark's thread sits in waitFor; the
  // mutex covers the count for both.
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // The target is a running total since start-up, not a number of further messages. With 1 message
  // counted after set-up, the first bare batch waits for 201 and the framework's batch after it
  // for 401. Messages that came in before the call count too, and false means the time ran out
  // first.
  bool waitFor(long target) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= target; });
  }
  long count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

// Returns a client that is configured but not connected; the caller must destroy it. The id names
// both the MQTT session and the two PEM files, so it has to be unique within the folder, while
// commonName goes into the certificate.
mosquitto* bareClient(const test_broker::TestBroker& broker, const std::string& id,
                      const std::string& commonName, const fs::path& folder, void* userdata) {
  const auto identity = broker.clientCa().issueClient(commonName);
  const auto certificate = folder / (id + ".pem");
  const auto key = folder / (id + "-key.pem");
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before mosquitto_tls_set is given their paths.
  std::ofstream(certificate) << identity.certificatePem;
  std::ofstream(key) << identity.privateKeyPem;
  mosquitto* mosq = mosquitto_new(id.c_str(), true, userdata);
  mosquitto_tls_set(mosq, broker.serverCaFile().c_str(), nullptr, certificate.c_str(), key.c_str(),
                    nullptr);
  return mosq;
}

// The broker, the main loop, the framework's publisher, the bare client and the subscriber,
// made once.
class Setup {
 public:
  // The first call does all the work and later calls share the result, even when the benchmark
  // function is entered several times. A failed set-up is kept in error, not retried.
  static Setup& get() {
    static Setup setup;
    return setup;
  }

  Counter received;
  mosquitto* bare = nullptr;
  // Serialised once here, so the bare loop's time contains no JSON work.
  std::string text = record().dump();
  // Set when the constructor gives up early; callers have to check it before using the other
  // members.
  std::optional<std::string> error;

 private:
  Setup() {
    mosquitto_lib_init();
    // The process id keeps runs at the same time apart.
    home_ = fs::temp_directory_path() / ("tessaryn-mqtt-bench-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    // Private keys are written here, so only the owner gets access.
    fs::permissions(home_, fs::perms::owner_all);
    ::setenv("TESSARYN_HOME", home_.c_str(), 1);
    // This one name ties together the ACL entry, the framework's PKCS#12 identity and the bare
    // client's certificate; they have to agree.
    const std::string publisher = std::string("tessaryn-") + kSerial;
    test_broker::TestBroker::Options options;
    std::vector<std::string> topics;
    for (const auto& c : tessaryn::TextEnumCases<tessaryn::CRRTopics>::all) topics.emplace_back(c.rawValue);
    options.acl = {{publisher, topics, {}}, {"bench-subscriber", {}, {"#"}}};
    broker_ = std::make_unique<test_broker::TestBroker>(options);

    // The main loop gets its own thread because the benchmark's thread blocks while it waits for
    // messages.
    mainLoop_ = std::thread([] { tessaryn::platform::RunLoop::main().run(); });
    tessaryn::KeychainWrapper::setAccessGroupSource([] { return std::string("group.bench"); });
    tessaryn::setAuthTokenStore(std::make_shared<FixedToken>());
    auto details = std::make_shared<tessaryn::VevezIrodDetails>("80", "1.0", kSerial, "Vintra",
                                                                true, false, "MB", 1, 1);
    tessaryn::setConnectedVevezIrodSource([details] { return details; });
    tessaryn::TessarynReachability::setBaseUrlSource([] { return std::optional<std::string>("https://127.0.0.1/"); });
    // Fixes the status so that the result does not depend on the machine's network.
    tessaryn::TessarynReachability::shared().reachability()->setStatusOverride(
        tessaryn::platform::NetworkStatus::reachableViaWiFi);
    tessaryn::WebServiceSettings::setCaFile(broker_->serverCaFile().string());
    const auto p12 = broker_->clientCa().issueClientPkcs12(publisher, "bench-pass");
    const auto path = tessaryn::MQTTPublisher::saveCertificate(p12, home_);
    tessaryn::KeychainWrapper::setValue(path->string(), tessaryn::KeychainWrapper::Keys::mqttCerP12);
    tessaryn::KeychainWrapper::setValue("bench-pass", tessaryn::KeychainWrapper::Keys::password);

    subscriber_ = bareClient(*broker_, "bench-subscriber", "bench-subscriber", home_, &received);
    // The lambda captures nothing, as the C callback type requires; the counter comes in as the
    // user data given to bareClient. It is set before the network loop starts, so no message can
    // arrive without it.
    mosquitto_message_callback_set(subscriber_, [](mosquitto*, void* counter, const mosquitto_message*) {
      static_cast<Counter*>(counter)->add();
    });
    // Shares the framework's common name but has a session id of its own, since a broker
    // disconnects the older of two clients with the same id.
    bare = bareClient(*broker_, "bench-bare", publisher, home_, nullptr);
    if (mosquitto_connect(subscriber_, "127.0.0.1", broker_->port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(bare, "127.0.0.1", broker_->port(), 60) != MOSQ_ERR_SUCCESS) {
      error = "the bare clients could not connect";
      return;
    }
    mosquitto_loop_start(subscriber_);
    mosquitto_loop_start(bare);
    // The wildcard matches the topic of either side, so one counter serves both, and a batch must
    // be fully received before the other side starts.
    mosquitto_subscribe(subscriber_, nullptr, "#", 0);

    tessaryn::MQTTPublisher::initialiseMQTTPublisher(
        {tessaryn::mqttClientID(kSerial), "ssl://127.0.0.1", broker_->port()});
    const auto framework = tessaryn::MQTTPublisher::shared();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    if (!framework->connectMQTT()) {
      error = "the publisher could not start its connection";
      return;
    }
    // connectMQTT only starts the connection; readiness is polled here until the deadline.
    while (!framework->canPublishMessage() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!framework->canPublishMessage()) {
      error = "the publisher did not connect:\n" + broker_->log();
      return;
    }
    // The subscription is in place once a message comes through.
    mosquitto_publish(bare, nullptr, "crr_imu", static_cast<int>(text.size()), text.data(), 0, true);
    // The probe is published as retained, so the broker still delivers it if the subscription is
    // registered after it.
    if (!received.waitFor(1)) error = "the subscriber receives nothing";
  }

  ~Setup() {
    // An early return in the constructor can leave the publisher uninitialised, hence the null
    // test.
    if (auto framework = tessaryn::MQTTPublisher::shared()) framework->disconnectMQTT();
    for (mosquitto* client : {bare, subscriber_}) {
      if (!client) continue;
      // Disconnecting first lets the network thread finish; loop_stop without force waits for
      // that.
      mosquitto_disconnect(client);
      mosquitto_loop_stop(client, false);
      mosquitto_destroy(client);
    }
    tessaryn::platform::RunLoop::main().stop();
    if (mainLoop_.joinable()) mainLoop_.join();
    broker_.reset();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path home_;
  std::unique_ptr<test_broker::TestBroker> broker_;
  std::thread mainLoop_;
  mosquitto* subscriber_ = nullptr;
};

void BM_PublishBatchFrameworkVsBare(benchmark::State& state) {
  auto& setup = Setup::get();
  if (setup.error) {
    state.SkipWithError(setup.error->c_str());
    return;
  }
  std::chrono::duration<double> bare{0}, framework{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Read while nothing is in flight, as the previous batch has been received in full.
    long target = setup.received.count() + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      mosquitto_publish(setup.bare, nullptr, "crr_imu", static_cast<int>(setup.text.size()),
                        setup.text.data(), 0, true);
    }
    if (!setup.received.waitFor(target)) {
      state.SkipWithError("the bare loop's batch did not arrive");
      return;
    }
    const auto middle = std::chrono::steady_clock::now();
    target = setup.received.count() + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      // Serialisation happens inside the timed span, unlike in the bare loop.
      tessaryn::TessarynMQTTQueue::publishData(tessaryn::MQTTPublish(record(), tessaryn::CRRTopics::imu));
    }
    if (!setup.received.waitFor(target)) {
      state.SkipWithError("the framework's batch did not arrive");
      return;
    }
    const auto end = std::chrono::steady_clock::now();
    bare += middle - start;
    framework += end - middle;
    // Only the framework's half becomes the reported iteration time; the bare half appears in the
    // counters alone.
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  const double messages = static_cast<double>(state.iterations()) * kBatch;
  state.counters["messages_per_second"] = messages / framework.count();
  state.counters["bare_messages_per_second"] = messages / bare.count();
  // For 10 iterations, 2000 messages in 2.0 s against 1.25 s give 1000 and 1600 messages per
  // second and a ratio of 1.6.
  state.counters["ratio_framework_to_bare_time"] = framework.count() / bare.count();
}
BENCHMARK(BM_PublishBatchFrameworkVsBare)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
