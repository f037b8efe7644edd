// One lock keeps lines from different threads whole, and lets a test swap the writer while
// other threads log.
#include "tessaryn/platform/log.h"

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

}  // namespace

void NSLog(std::string_view text) {
  std::lock_guard lock(logMutex());
  if (auto& writer = logWriter()) {
    writer(text);
    return;
  }
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void setNSLogWriter(NSLogWriter writer) {
  std::lock_guard lock(logMutex());
  logWriter() = std::move(writer);
}

}  // namespace tessaryn::platform
