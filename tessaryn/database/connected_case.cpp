// The seam through which the store learns which case is connected, and the current case row.
#include "tessaryn/database/connected_case.h"

#include <mutex>
#include <utility>

#include "tessaryn/database/mo_vevez_irod.h"

namespace tessaryn {

namespace {
std::mutex serialSourceMutex;
ConnectedSerialNumberSource serialSource;

std::mutex currentRowMutex;
std::shared_ptr<MOVevezIrod> currentRow;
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

std::shared_ptr<MOVevezIrod> currentVevezIrodRow() {
  std::lock_guard lock(currentRowMutex);
  return currentRow;
}

void setCurrentVevezIrodRow(std::shared_ptr<MOVevezIrod> row) {
  std::shared_ptr<MOVevezIrod> previous;
  {
    std::lock_guard lock(currentRowMutex);
    previous = std::exchange(currentRow, std::move(row));
  }
  // The row this replaces is released here, outside the lock.
}

}  // namespace tessaryn
