// The gpsd watch: one connection while started, read with a short wait so that a stop is seen
// at once, closed and tried again when gpsd goes away.
#include "tessaryn/platform/location/gpsd_location_source.h"

#include <gps.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tessaryn/platform/log.h"

namespace tessaryn::platform {

namespace {

// How long one wait for gpsd's next report lasts before the thread looks at its state again.
constexpr int kReadWaitMicroseconds = 100'000;

std::optional<CLLocation> fixOf(const gps_data_t& data) {
  const gps_fix_t& fix = data.fix;
  if (fix.mode < MODE_2D || !(data.set & LATLON_SET)) return std::nullopt;
  const CLLocationCoordinate2D coordinate{fix.latitude, fix.longitude};
  if (!CLLocationCoordinate2DIsValid(coordinate)) return std::nullopt;
  // The receiver's own time when it gave one, else the moment of reading.
  Date timestamp = now();
  if ((data.set & TIME_SET) && fix.time.tv_sec > 0) {
    timestamp = Date::fromUnix(static_cast<double>(fix.time.tv_sec) +
                               static_cast<double>(fix.time.tv_nsec) / 1e9);
  }
  const auto known = [](double value) { return std::isfinite(value) ? value : -1.0; };
  double altitude = 0;
  if (fix.mode >= MODE_3D) {
    if (std::isfinite(fix.altMSL)) {
      altitude = fix.altMSL;
    } else if (std::isfinite(fix.altHAE)) {
      altitude = fix.altHAE;
    }
  }
  double accuracy = -1;
  if (std::isfinite(fix.epx) && std::isfinite(fix.epy)) {
    accuracy = std::sqrt(fix.epx * fix.epx + fix.epy * fix.epy);
  }
  return CLLocation(coordinate, timestamp, known(fix.speed), known(fix.track), altitude, accuracy);
}

}  // namespace

std::optional<GpsdAddress> GpsdAddress::parse(std::string_view text) {
  GpsdAddress address;
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  for (char c : host) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                         c == ':' || c == '_';
    if (!allowed) return std::nullopt;
  }
  if (!host.empty()) address.host = std::string(host);
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    address.port = std::string(port);
  }
  return address;
}

GpsdAddress GpsdAddress::fromEnvironment() {
  const char* value = std::getenv("TESSARYN_GPSD");
  if (!value || !*value) return GpsdAddress{};
  if (auto address = parse(value)) return *address;
  NSLog(std::string("TESSARYN_GPSD is not host:port (") + value + "); using localhost:2947");
  return GpsdAddress{};
}

std::string GpsdAddress::description() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

GpsdLocationSource::GpsdLocationSource(GpsdAddress address,
                                       std::chrono::milliseconds retryInterval)
    : address_(std::move(address)), retryInterval_(retryInterval) {}

GpsdLocationSource::~GpsdLocationSource() {
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    started_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GpsdLocationSource::setHandlers(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

void GpsdLocationSource::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || exiting_) return;
    started_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void GpsdLocationSource::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    started_ = false;
    ++generation_;
  }
  changed_.notify_all();
}

void GpsdLocationSource::run() {
  // libgps writes to gpsd on this thread; a gpsd that went away must show as a failed write,
  // not as SIGPIPE ending the host. A blocked signal raised by a write stays with this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  gps_data_t data;
  bool connected = false;
  // An outage is reported once, and its end once.
  bool failing = false;
  const auto disconnect = [&] {
    if (!connected) return;
    gps_stream(&data, WATCH_DISABLE, nullptr);
    gps_close(&data);
    connected = false;
  };
  // Reports through a handler unless a stop came since `generation` was read.
  const auto report = [this](std::uint64_t generation, auto member, auto&&... args) {
    Handlers handlers;
    {
      std::lock_guard lock(mutex_);
      if (!started_ || generation != generation_) return;
      handlers = handlers_;
    }
    if (auto& handler = handlers.*member) handler(args...);
  };

  // The wait before the next try while gpsd fails: the retry interval, doubled after each
  // failure up to kMaxRetryInterval, and the retry interval again once gpsd has said anything,
  // so that a host without gpsd is not asked every few seconds for as long as it runs.
  auto retryDelay = retryInterval_;
  const auto backOff = [&](std::uint64_t generation) {
    std::unique_lock waiting(mutex_);
    changed_.wait_for(waiting, retryDelay, [&] { return exiting_ || generation != generation_; });
    retryDelay = std::min(std::max(retryDelay * 2, retryInterval_), std::max(kMaxRetryInterval, retryInterval_));
  };

  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return started_ || exiting_; });
    if (exiting_) break;
    const std::uint64_t generation = generation_;
    lock.unlock();

    if (!connected) {
      std::memset(&data, 0, sizeof data);
      if (gps_open(address_.host.c_str(), address_.port.c_str(), &data) == 0) {
        connected = true;
        gps_stream(&data, WATCH_ENABLE | WATCH_JSON, nullptr);
        if (failing) {
          failing = false;
          report(generation, &Handlers::resumed);
        }
      } else {
        if (!failing) {
          failing = true;
          report(generation, &Handlers::failure,
                 makeLocationError(CLError::locationUnknown,
                                   "gpsd at " + address_.description() + " is not reachable"));
        }
        backOff(generation);
        lock.lock();
        continue;
      }
    }

    if (gps_waiting(&data, kReadWaitMicroseconds)) {
      char message[4096];
      message[0] = '\0';
      const int read = gps_read(&data, message, sizeof message);
      if (read < 0) {
        disconnect();
        if (!failing) {
          failing = true;
          report(generation, &Handlers::failure,
                 makeLocationError(CLError::locationUnknown,
                                   "gpsd at " + address_.description() + " stopped answering"));
        }
        // A gpsd that takes connections and drops them is retried no sooner than one that
        // refuses them.
        backOff(generation);
      } else if (read > 0) {
        retryDelay = retryInterval_;
        if (std::strncmp(message, "{\"class\":\"TPV\"", 14) == 0) {
          if (auto fix = fixOf(data)) report(generation, &Handlers::fix, *fix);
        }
      }
    }

    lock.lock();
    if (!started_) {
      lock.unlock();
      disconnect();
      lock.lock();
    }
  }
  lock.unlock();
  disconnect();
}

}  // namespace tessaryn::platform
