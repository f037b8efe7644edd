// The host's own location source: gpsd, the daemon that a Linux host with a GNSS receiver runs,
// reached through libgps. While started, a thread of the source watches gpsd and reports each
// fix (a report of mode 2D or 3D); when gpsd stops answering, or cannot be reached, that is
// reported once, and the source tries again until gpsd answers, which it reports as resumed:
// first after the retry interval, then after twice the previous wait, up to a minute, and after
// the retry interval again once gpsd has answered. Stopped, it keeps no connection, so the
// receiver may sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tessaryn/platform/location/location_source.h"

namespace tessaryn::platform {

struct GpsdAddress {
  std::string host = "localhost";
  std::string port = "2947";

  // "host:port", "host", ":port" or "[v6-address]:port"; missing parts take the defaults.
  // Nothing for text that is not one of these.
  static std::optional<GpsdAddress> parse(std::string_view text);
  // TESSARYN_GPSD, else the default (an unusable value is logged and the default used).
  static GpsdAddress fromEnvironment();
  std::string description() const;
};

// Thread safety: every member may be called from any thread. Handlers run on the source's
// thread, never while its lock is held.
class GpsdLocationSource final : public LocationSource {
 public:
  static constexpr std::chrono::milliseconds kDefaultRetryInterval{2000};
  // The longest wait between two tries while gpsd fails.
  static constexpr std::chrono::milliseconds kMaxRetryInterval{60000};

  explicit GpsdLocationSource(GpsdAddress address = GpsdAddress::fromEnvironment(),
                              std::chrono::milliseconds retryInterval = kDefaultRetryInterval);
  // Stops and joins the thread.
  ~GpsdLocationSource() override;
  GpsdLocationSource(const GpsdLocationSource&) = delete;
  GpsdLocationSource& operator=(const GpsdLocationSource&) = delete;

  void setHandlers(Handlers handlers) override;
  void start() override;
  void stop() override;

  const GpsdAddress& address() const { return address_; }

 private:
  void run();

  const GpsdAddress address_;
  const std::chrono::milliseconds retryInterval_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Handlers handlers_;
  bool started_ = false;
  bool exiting_ = false;
  // Bumped by every stop(), so that a fix read before it is not reported after it.
  std::uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace tessaryn::platform
