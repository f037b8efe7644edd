// The retry of what the store could not take: the case row, the held scans and shock events,
// and the synced marks.
#include "tessaryn/offline/unsaved_rows_retry.h"

#include <chrono>
#include <future>
#include <utility>

#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/offline/offline_db_synchroniser.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/upload_services.h"

namespace tessaryn {

UnsavedRowsRetry::UnsavedRowsRetry() : queue_("UnsavedRowsRetryQueue") {}

UnsavedRowsRetry& UnsavedRowsRetry::shared() {
  static auto* instance = new UnsavedRowsRetry();
  return *instance;
}

void UnsavedRowsRetry::install() {
  UnsavedLiveRows::setWaker([](bool atOnce) { UnsavedRowsRetry::shared().wake(atOnce); });
  static std::once_flag stopWait;
  std::call_once(stopWait, [] {
    tessaryn::platform::detail::addStopWait(
        tessaryn::platform::RunLoop::main(), [] { return UnsavedRowsRetry::shared().atStop(); },
        kCleanStopWaitSeconds);
  });
}

void UnsavedRowsRetry::wake(bool atOnce) {
  // A case row became current: one look now, beside the looks every few seconds.
  if (atOnce) queue_.async([this] { retryNow(); });
  {
    std::lock_guard lock(mutex_);
    if (scheduled_) return;
    scheduled_ = true;
  }
  // The first look waits a moment, so that a burst of rows is stored in one save.
  queue_.asyncAfter(0.2, [this] { look(); });
}

void UnsavedRowsRetry::retryNow() {
  saveHeldCaseRow();
  storeHeldRows();
  sendFromMemory();
  retryUnsavedSyncMarks();
}

void UnsavedRowsRetry::look() {
  retryNow();
  {
    std::lock_guard lock(mutex_);
    if (UnsavedLiveRows::shared().empty() && unsavedSyncMarks() == 0) {
      scheduled_ = false;
      return;
    }
  }
  queue_.asyncAfter(kInterval, [this] { look(); });
}

void UnsavedRowsRetry::saveHeldCaseRow() {
  if (UnsavedLiveRows::shared().heldCaseRows().empty()) return;
  // The case rows live in the view context, on the main queue, where the connection saved
  // them; the answer is awaited so that the held rows can go to the row in this same look.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  tessaryn::platform::DispatchQueue::main().async([this, done] {
    const bool becameCurrent = saveHeldCaseRowsOnMain();
    done->set_value();
    // The server steps this session held back for want of the row go on now, after this
    // look has let go of the retry's queue.
    if (becameCurrent) {
      if (auto* steps = postConnectControl()) steps->caseRowBecameCurrent();
    }
  });
  // A main queue that does not run (a host that stopped its loop) must not hold this queue.
  future.wait_for(std::chrono::seconds(10));
}

bool UnsavedRowsRetry::saveHeldCaseRowsOnMain() {
  bool becameCurrent = false;
  const auto connected = connectedSerialNumber();
  for (auto values : UnsavedLiveRows::shared().heldCaseRows()) {
    const bool isConnected = connected == values.serialNumber;
    // The connected case's update is written (its stored row may be current already); a case
    // that has gone is written inactive, so that its kept rows have a row to go to.
    values.isActive = isConnected;
    auto saved = MOVevezIrod::saveVevezIrodRow(values);
    if (!saved.written) break;  // still no room
    UnsavedLiveRows::shared().caseRowSaved(values.serialNumber);
    if (!isConnected || currentVevezIrodRow() == saved.row) continue;
    TessarynSettingsAccess::setVevezIrodMO(std::move(saved.row));
    print(PrintCategory::CoreData, "The connected case's row is stored now");
    becameCurrent = true;
  }
  return becameCurrent;
}

tessaryn::platform::detail::StopWaitCheck UnsavedRowsRetry::atStop() {
  if (UnsavedLiveRows::shared().empty()) {
    logUnstoredAtStop();
    return nullptr;
  }
  saveHeldCaseRowsOnMain();
  storeAtStop(false);
  // What the store still cannot take has no next session: it is sent now, and the wait below
  // gives the server the stop's bound to answer.
  sendFromMemory(true);
  if (UnsavedLiveRows::shared().sendingCount() == 0) {
    storeAtStop(true);
    return nullptr;
  }
  // The uploads from memory under way decide whether their rows are stored synced; the stop
  // waits for them as it waits for the other uploads, and no longer. However the wait ends (a
  // second stop among the ways), what is held is stored and the rows never stored counted.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          tessaryn::platform::toDuration(kCleanStopWaitSeconds));
  return [this, deadline, done = false](bool over) mutable {
    if (done) return false;
    if (!over && UnsavedLiveRows::shared().sendingCount() > 0 &&
        std::chrono::steady_clock::now() < deadline) {
      return true;
    }
    done = true;
    storeAtStop(true);
    return false;
  };
}

void UnsavedRowsRetry::storeAtStop(bool withUploadsUnderWay) {
  // The rows stored now stay unsynced for the next session's flush: an upload begun now would
  // outlive the process.
  UnsavedLiveRows::shared().storeHeld(withUploadsUnderWay);
  if (withUploadsUnderWay) logUnstoredAtStop();
}

void UnsavedRowsRetry::logUnstoredAtStop() {
  auto& rows = UnsavedLiveRows::shared();
  // The minute's line of drops would come after the process has ended.
  rows.logDropsHeldBack();
  // Those of a connection that ended before its case was known too: they wait all the same.
  for (const auto& [accessory, waiting] : rows.waitingForTheirCaseAtStop()) {
    print(PrintCategory::PublicRelease,
          "Stopping: " + std::to_string(waiting) +
              " scans and shock events are stored without their case, whose identity has not "
              "come yet; they go to " +
              (accessory.empty() ? std::string("the case connected next")
                                 : "the case of accessory " + accessory + " when it connects"));
  }
  const auto unstored = rows.unstored();
  if (unstored.total() == 0) return;
  // Of the rows never stored, those whose upload was sent and not answered may be at the
  // server, and those it refused it has seen; only those that never reached it are lost for
  // certain.
  std::string statuses;
  for (const auto& [status, count] : unstored.refusedByStatus) {
    statuses += std::string(statuses.empty() ? " (" : ", ") +
                (unstored.refusedByStatus.size() == 1 ? std::string()
                                                      : std::to_string(count) + " with ") +
                "status " + std::to_string(status);
  }
  if (!statuses.empty()) statuses += ")";
  print(PrintCategory::Error,
        "Stopping: " + std::to_string(unstored.total()) +
            " scans and shock events since launch are not stored (" +
            std::to_string(unstored.held) + " held that the store could not take, " +
            std::to_string(unstored.dropped) + " dropped earlier): " +
            std::to_string(unstored.reachedServer) + " reached the server; " +
            std::to_string(unstored.refused()) + " refused by it" + statuses + "; " +
            std::to_string(unstored.sentUnconfirmed) + " sent, not confirmed; " +
            std::to_string(unstored.lost()) + " never sent: lost");
}

void UnsavedRowsRetry::storeHeldRows() {
  auto stored = UnsavedLiveRows::shared().storeHeld();
  // Rows stored now go to the server as the live paths send theirs; those that cannot go now
  // stay unsynced for the offline flush.
  if (!stored.barcodes.empty() && BarcodeDBSynchroniser::barcodesAllowed()) {
    for (auto& row : stored.barcodes) AddBarcodeService::submitBarcodeData(std::move(row));
  }
  for (auto& row : stored.shockEvents) AddShockEventService::submitShockEventData(std::move(row));
}

void UnsavedRowsRetry::sendFromMemory(bool atStop) {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return;
  const auto now = tessaryn::platform::Clock::current().uptime();
  {
    std::lock_guard lock(mutex_);
    // A stop is the last chance: no back-off.
    if (!atStop && sendFailedAt_ &&
        now - *sendFailedAt_ < tessaryn::platform::toDuration(kSendBackoff)) {
      return;
    }
  }
  const bool barcodesAllowed = BarcodeDBSynchroniser::barcodesAllowed();
  // The scans in one request body, the shock events in one per endpoint, as far as the bounds
  // of a request allow.
  std::vector<AddBarcodeService::UnsavedScan> scans;
  std::vector<AddShockEventService::UnsavedShockEvent> events;
  // A row the server refused waits out the back-off from its refusal, at a stop too: it goes
  // no more often than that, alone or with no more rows than it was refused with.
  for (auto& held : UnsavedLiveRows::shared().takeUnsent(
           *serialNumber, tessaryn::platform::toDuration(kSendBackoff))) {
    const auto id = held.id;
    UnsavedRowUpload keeper{[this, id](const HeldRowUploadOutcome& outcome) {
                              UnsavedLiveRows::shared().uploadEnded(id, outcome);
                              // No answer holds back every row; a refusal, its rows alone.
                              if (outcome.taken || outcome.refusedWith) return;
                              std::lock_guard lock(mutex_);
                              sendFailedAt_ = tessaryn::platform::Clock::current().uptime();
                            },
                            [id] { UnsavedLiveRows::shared().uploadLeft(id); },
                            held.goesWithAtMost, held.refusedWith};
    if (auto* barcode = std::get_if<Barcode>(&held.value)) {
      if (!barcodesAllowed) {
        UnsavedLiveRows::shared().uploadEnded(id, {});
        continue;
      }
      scans.push_back({std::move(*barcode), std::move(keeper)});
    } else {
      events.push_back({std::move(std::get<ShockEvent>(held.value)), std::move(keeper)});
    }
  }
  if (!scans.empty()) AddBarcodeService::submitUnsavedBarcodes(std::move(scans));
  if (!events.empty()) AddShockEventService::submitUnsavedShockEvents(std::move(events));
}

}  // namespace tessaryn
