// The serial number of the connected case, as the connection lifecycle knows it
// (TessarynManager.connectedVevezIrod). Every case-scoped query reads it at its start and
// selects only that case's rows. Also the current case row, which the settings hub hands out
// and the store's own records read to find the case they belong to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/store/fetch_request.h"

namespace tessaryn {

class MOVevezIrod;

using ConnectedSerialNumberSource = std::function<std::optional<std::string>()>;

// Installed by the connection lifecycle; without a source no case counts as connected.
// Thread safety: any thread.
void setConnectedSerialNumberSource(ConnectedSerialNumberSource source);

// The connected case's serial number; absent when no case is connected or its serial number
// is absent or empty. Thread safety: any thread; the source runs on the calling thread.
std::optional<std::string> connectedSerialNumber();

// The rows of the case with that serial number: vevezIrod.serialNumber equals it, the serial
// number bound as a value whatever characters it holds.
tessaryn::platform::store::Predicate caseFilter(const std::string& serialNumber);

// The current case row (a row of the view context), or null. Set and cleared only through
// the settings hub (TessarynSettings::setVevezIrodMO()); kept here so that the store's records
// read it without reaching up to the hub. Setting another row (or none) has two side effects:
// the live-sample writer stores the samples still waiting in its window, which belong to the
// row that was current (primary_core_data_synchroniser.h), and a new current row has the
// scans and shock events held until then stored at once (unsaved_live_rows.h).
// Thread safety: any thread.
std::shared_ptr<MOVevezIrod> currentVevezIrodRow();
void setCurrentVevezIrodRow(std::shared_ptr<MOVevezIrod> row);

}  // namespace tessaryn
