// The location stack against a real gpsd fed by gpsfake (Debian package gpsd-clients) on a free
// port: fixes reach the observers, gpsd going away and coming back is reported and recovered
// from, and a replayed track adds up to its known length. Skipped where gpsfake is missing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/case_link_fakes.h"
#include "support/loopback_listener.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/platform/location/gpsd_location_source.h"
#include "tessaryn/platform/location/location_manager.h"
#include "tessaryn/location/distance_travelled_manager.h"
#include "tessaryn/location/location_update_notification_handler.h"
#include "tessaryn/location/ts_location_manager.h"
#include "location/track_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaryn::platform::CLAuthorizationStatus;
using tessaryn::platform::CLLocation;
using tessaryn::platform::CLLocationManager;

std::optional<fs::path> gpsfakeProgram() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "gpsfake";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return std::nullopt;
}

// A port nobody listens on now (the system picks it).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// gpsfake with its gpsd, in a process group of their own so that both end together.
class GpsFake {
 public:
  GpsFake(fs::path program, fs::path log, fs::path output, int port, double cycle, bool once)
      : program_(std::move(program)),
        log_(std::move(log)),
        output_(std::move(output)),
        port_(port),
        cycle_(cycle),
        once_(once) {}
  ~GpsFake() { stop(); }

  // Starts it and waits until its gpsd listens; false when it does not come up.
  bool start() {
    const std::string port = std::to_string(port_);
    const std::string cycle = std::to_string(cycle_);
    std::vector<std::string> args = {program_.string(), "-q", "-P", port, "-c", cycle};
    if (once_) args.push_back("-1");
    args.push_back(log_.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (listening(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // gpsd has gone with its group once nothing listens any more.
    for (int i = 0; i < 100 && listening(port_); ++i) std::this_thread::sleep_for(20ms);
  }

  std::string output() const {
    std::ifstream in(output_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  const fs::path program_, log_, output_;
  const int port_;
  const double cycle_;
  const bool once_;
  pid_t pid_ = -1;
};

class GpsdSourceTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    program_ = gpsfakeProgram();
    if (!program_) GTEST_SKIP() << "gpsfake is not installed (Debian package gpsd-clients)";
    MainLoopFixture::SetUp();
    CLLocationManager::setAuthorizationStatus(CLAuthorizationStatus::authorizedWhenInUse);
    port_ = freePort();
  }
  void TearDown() override {
    if (!program_) return;
    runOnMain([&] {
      distance.reset();
      sampler.reset();
      manager.reset();
    });
    fake.reset();
    CLLocationManager::resetAuthorizationStatus();
    MainLoopFixture::TearDown();
  }

  std::unique_ptr<GpsFake> makeFake(const std::string& nmea, double cycle, bool once) {
    const auto log = home_.path() / "track.nmea";
    std::ofstream(log) << nmea;
    return std::make_unique<GpsFake>(*program_, log, home_.path() / "gpsfake.out", port_, cycle,
                                     once);
  }

  void createStack() {
    auto source = std::make_shared<tessaryn::platform::GpsdLocationSource>(
        tessaryn::platform::GpsdAddress{"127.0.0.1", std::to_string(port_)}, 100ms);
    runOnMain([&] {
      manager = tessaryn::TSLocationManager::create(CLLocationManager::create(source));
      sampler = tessaryn::LocationUpdateNotificationHandler::create(manager);
      distance = tessaryn::DistanceTravelledManager::create(
          sampler, manager, [] { return tessaryn::DistanceTravelledManager::Limits{1, 12}; },
          [this](const tessaryn::DistanceTravelled& hop) {
            std::lock_guard lock(mutex);
            stored.push_back(hop);
          });
    });
  }

  // Ticks the sampler's clock once a tenth of a real second until `condition` holds.
  bool tickUntil(const std::function<bool()>& condition,
                 std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      advance(1);
      std::this_thread::sleep_for(100ms);
    }
    return condition();
  }

  std::optional<fs::path> program_;
  test_support::TempHome home_;
  int port_ = 0;
  std::unique_ptr<GpsFake> fake;
  std::shared_ptr<tessaryn::TSLocationManager> manager;
  std::shared_ptr<tessaryn::LocationUpdateNotificationHandler> sampler;
  std::shared_ptr<tessaryn::DistanceTravelledManager> distance;
  std::mutex mutex;
  std::vector<tessaryn::DistanceTravelled> stored;
};

bool onTrack(const CLLocation& fix) {
  const double start = test_support::kTrackStartMinutes / 60;
  return std::abs(fix.coordinate().longitude - test_support::kTrackLongitudeMinutes / 60) < 1e-7 &&
         fix.coordinate().latitude > start - 1e-7 && fix.coordinate().latitude < start + 0.01;
}

TEST_F(GpsdSourceTest, FixesReachObserversAndGpsdComingBackIsRecovered) {
  // A track that goes round for as long as gpsfake runs.
  fake = makeFake(test_support::meridianTrackNMEA(0, 20, 0), 0.1, false);
  ASSERT_TRUE(fake->start()) << fake->output();
  test_support::CapturedLog log;
  createStack();

  std::mutex samplesMutex;
  std::vector<CLLocation> samples;
  const auto count = [&] {
    std::lock_guard lock(samplesMutex);
    return samples.size();
  };
  sampler->startLocationUpdate("gpsd", 1, [&](const CLLocation& fix) {
    std::lock_guard lock(samplesMutex);
    samples.push_back(fix);
  });
  ASSERT_TRUE(tickUntil([&] { return count() >= 3; })) << fake->output();
  {
    std::lock_guard lock(samplesMutex);
    for (const auto& fix : samples) EXPECT_TRUE(onTrack(fix)) << fix.coordinate().latitude;
  }

  // gpsd stops: said once, in the log.
  fake->stop();
  const std::string address = "gpsd at 127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(waitUntil([&] {
    return !log.linesWith("TSLocation manager didFailWithError: " + address + " stopped answering")
                .empty();
  }));

  // It comes back on the same port: said once, and fixes flow again.
  fake = makeFake(test_support::meridianTrackNMEA(0, 20, 0), 0.1, false);
  ASSERT_TRUE(fake->start()) << fake->output();
  ASSERT_TRUE(waitUntil(
      [&] { return !log.linesWith("TSLocation manager: location updates resumed").empty(); }));
  const auto before = count();
  EXPECT_TRUE(tickUntil([&] { return count() >= before + 3; }));
  // Each outage is said once and its end once. A loaded machine may see the restarting gpsd
  // drop the link a second time before it settles: that is a second outage, said as such.
  const auto outages = log.linesWith("stopped answering").size();
  EXPECT_GE(outages, 1u);
  EXPECT_EQ(log.linesWith("location updates resumed").size(), outages);

  sampler->stopLocationUpdate("gpsd");
  drainMain();
}

TEST_F(GpsdSourceTest, AReplayedTrackAddsUpToItsLength) {
  constexpr int kSteps = 40;
  // Held still long enough at the start for the watch to begin there: 10 s, since gpsfake
  // feeds from its own start, and on a loaded machine (the whole suite at once, under the
  // sanitizers) the stack has been seen to take more than the 4 s this once held.
  fake = makeFake(test_support::meridianTrackNMEA(100, kSteps, 30), 0.1, true);
  ASSERT_TRUE(fake->start()) << fake->output();
  createStack();

  const auto start = test_support::meridianTrack(1, 0, 0).front().coordinate();
  const auto end = test_support::meridianTrack(0, kSteps, 0).back().coordinate();
  const auto at = [&](tessaryn::platform::CLLocationCoordinate2D point) {
    const auto fix = runOnMain([&] { return manager->currentLocation(); });
    return fix && std::abs(fix->coordinate().latitude - point.latitude) < 1e-8;
  };
  ASSERT_TRUE(waitUntil([&] { return at(start); }))
      << "the first fix was not the track's start; " << fake->output();
  distance->startCalculatingDistanceTravelled();
  ASSERT_TRUE(tickUntil([&] { return at(end); }));
  advance(1);  // one more sample, at the end
  drainMain();
  distance->stopCalculatingDistanceTravelled();
  drainMain();

  double total = 0;
  {
    std::lock_guard lock(mutex);
    for (const auto& hop : stored) total += hop.distance * 1000;
  }
  // The geodesic is exact to nanometres; gpsd hands latitudes on to 1e-9 degrees.
  EXPECT_NEAR(total, test_support::meridianTrackLength(kSteps), 0.001);
}

}  // namespace

namespace {

// A "gpsd" that takes each connection and closes it at once, counting them: the source that
// reads it waits its retry interval before the second try and twice the previous wait before
// each further one, rather than trying again at once or at a fixed pace for as long as it runs.
TEST(GpsdSourceRetries, AGpsdThatFailsIsTriedLessAndLessOften) {
  test_support::LoopbackListener loopback;
  ASSERT_TRUE(loopback.listening());
  const int listener = loopback.fd();
  std::atomic<bool> done{false};
  std::atomic<int> tries{0};
  std::thread closing([&] {
    while (!done) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      ++tries;
      ::close(connection);
    }
  });
  {
    tessaryn::platform::GpsdLocationSource source(
        tessaryn::platform::GpsdAddress{"127.0.0.1", std::to_string(loopback.port())}, 50ms);
    const auto started = std::chrono::steady_clock::now();
    source.start();
    // Tries at about 0, 50, 150, 350, 750 and 1550 ms. A loaded machine may take longer for
    // the first three; the count is read no sooner than 1.7 s in either way.
    EXPECT_TRUE(test_support::waitUntil([&] { return tries >= 3; }));
    std::this_thread::sleep_until(started + 1700ms);
    source.stop();
  }
  done = true;
  closing.join();
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 7) << "not backing off";
}

}  // namespace
