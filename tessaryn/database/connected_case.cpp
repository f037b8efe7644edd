// The seam through which the store learns which case is connected.
#include "tessaryn/database/connected_case.h"

#include <mutex>

namespace tessaryn {

namespace {
std::mutex serialSourceMutex;
ConnectedSerialNumberSource serialSource;
}  // namespace

void setConnectedSerialNumberSource(ConnectedSerialNumberSource source) {
  std::lock_guard lock(serialSourceMutex);
  serialSource = std::move(source);
}

std::optional<std::string> connectedSerialNumber() {
  ConnectedSerialNumberSource source;
  {
    std::lock_guard lock(serialSourceMutex);
    source = serialSource;
  }
  if (!source) return std::nullopt;
  auto serial = source();
  if (!serial || serial->empty()) return std::nullopt;
  return serial;
}

tessaryn::platform::store::Predicate caseFilter(const std::string& serialNumber) {
  return tessaryn::platform::store::Predicate::equal("vevezIrod.serialNumber", serialNumber);
}

}  // namespace tessaryn
