// One lock keeps lines from different threads whole, and lets a test swap the writer while
// other threads log. The route is called outside that lock: it takes the framework logger's
// own lock, and a writer behind it may log again.
#include "tessaryn/platform/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace tessaryn::platform {
namespace {

std::mutex& logMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

NSLogWriter& logWriter() {
  static auto* writer = new NSLogWriter;
  return *writer;
}

std::atomic<NSLogRoute> logRoute{nullptr};
std::atomic<NSLogRoute> debugRoute{nullptr};
std::atomic<NSLogRoute> errorRoute{nullptr};

}  // namespace

void NSLog(std::string_view text) {
  {
    std::lock_guard lock(logMutex());
    if (auto& writer = logWriter()) {
      writer(text);
      return;
    }
  }
  if (const auto route = logRoute.load()) {
    route(text);
    return;
  }
  std::lock_guard lock(logMutex());
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void NSLogDebug(std::string_view text) {
  {
    std::lock_guard lock(logMutex());
    if (auto& writer = logWriter()) {
      writer(text);
      return;
    }
  }
  if (const auto route = debugRoute.load()) route(text);
}

void NSLogError(std::string_view text) {
  if (const auto route = errorRoute.load()) {
    {
      std::lock_guard lock(logMutex());
      if (auto& writer = logWriter()) {
        writer(text);
        return;
      }
    }
    route(text);
    return;
  }
  NSLog(text);
}

void setNSLogWriter(NSLogWriter writer) {
  std::lock_guard lock(logMutex());
  logWriter() = std::move(writer);
}

void setNSLogRoute(NSLogRoute route) { logRoute.store(route); }

void setNSLogDebugRoute(NSLogRoute route) { debugRoute.store(route); }

void setNSLogErrorRoute(NSLogRoute route) { errorRoute.store(route); }

}  // namespace tessaryn::platform
