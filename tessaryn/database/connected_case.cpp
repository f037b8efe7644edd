// The seam through which the store learns which case is connected, and the current case row.
#include "tessaryn/database/connected_case.h"

#include <utility>

#include "tessaryn/core/installed.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/unsaved_live_rows.h"

namespace tessaryn {

namespace {
Installed<ConnectedSerialNumberSource>& serialSource() {
  static auto* installed = new Installed<ConnectedSerialNumberSource>();
  return *installed;
}
Installed<std::shared_ptr<MOVevezIrod>>& currentRow() {
  static auto* installed = new Installed<std::shared_ptr<MOVevezIrod>>();
  return *installed;
}
}  // namespace

void setConnectedSerialNumberSource(ConnectedSerialNumberSource source) {
  serialSource().set(std::move(source));
}

std::optional<std::string> connectedSerialNumber() {
  const auto source = serialSource().get();
  if (!source) return std::nullopt;
  auto serial = source();
  if (!serial || serial->empty()) return std::nullopt;
  return serial;
}

tessaryn::platform::store::Predicate caseFilter(const std::string& serialNumber) {
  return tessaryn::platform::store::Predicate::equal("vevezIrod.serialNumber", serialNumber);
}

std::shared_ptr<MOVevezIrod> currentVevezIrodRow() {
  return currentRow().get();
}

void setCurrentVevezIrodRow(std::shared_ptr<MOVevezIrod> row) {
  const bool changed = currentRow().get() != row;
  currentRow().set(std::move(row));
  // The live-sample writer's window holds samples of the case that stopped being current (it
  // disconnected, say): they are stored now rather than when the window would have ended.
  if (changed) PrimaryCoreDataSynchroniser::shared().flush();
  // The scans and shock events that came before the row was current go to the store now.
  if (changed && currentRow().get()) UnsavedLiveRows::shared().caseRowBecameCurrent();
}

}  // namespace tessaryn
