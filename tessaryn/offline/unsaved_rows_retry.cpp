// The retry of what the store could not take: the case row, the held scans and shock events,
// and the synced marks.
#include "tessaryn/offline/unsaved_rows_retry.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <variant>

#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/offline/offline_db_synchroniser.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/store/value.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/retry_policy.h"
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
    // The server back: what is held goes at once, not at the next look.
    RetryPolicy::shared().onResume([] {
      if (!UnsavedLiveRows::shared().empty()) UnsavedRowsRetry::shared().wake(true);
    });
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
  // The stop's count says what became of the rows once the wait is over: the uploads under way
  // at the stop, of stored rows as of rows from memory, may still take the rows it counts.
  const auto countWhenOver = [this](bool over) {
    if (over) logUnstoredAtStop();
    return false;
  };
  if (UnsavedLiveRows::shared().empty()) return countWhenOver;
  saveHeldCaseRowsOnMain();
  storeAtStop(false);
  // What the store still cannot take has no next session: it is sent now, and the wait below
  // gives the server the stop's bound to answer.
  sendFromMemory(true);
  if (UnsavedLiveRows::shared().sendingCount() == 0) {
    storeAtStop(true);
    return countWhenOver;
  }
  // The uploads from memory under way decide whether their rows are stored synced; the stop
  // waits for them as it waits for the other uploads, and no longer. However the wait ends (a
  // second stop among the ways), what is held is stored and the rows never stored counted.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          tessaryn::platform::toDuration(kCleanStopWaitSeconds));
  return [this, deadline, countWhenOver, stored = false](bool over) mutable {
    if (!stored) {
      if (!over && UnsavedLiveRows::shared().sendingCount() > 0 &&
          std::chrono::steady_clock::now() < deadline) {
        return true;
      }
      stored = true;
      storeAtStop(true);
    }
    return countWhenOver(over);
  };
}

void UnsavedRowsRetry::storeAtStop(bool withUploadsUnderWay) {
  // The rows stored now stay unsynced for the next session's flush: an upload begun now would
  // outlive the process.
  UnsavedLiveRows::shared().storeHeld(withUploadsUnderWay);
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
  // Rows the server took whose synced mark the store could not keep: they are stored
  // unsynced, and the next launch sends them again.
  if (const auto marks = unsavedSyncMarks(); marks > 0) {
    const auto cause = unsavedSyncMarksCause();
    const std::string why =
        " (" + (cause ? tessaryn::platform::store::describeSaveFailure(*cause)
                      : std::string("the save failed")) +
        "): ";
    print(PrintCategory::Error | PrintCategory::PublicRelease,
          "Stopping: " + std::to_string(marks) +
              (marks == 1 ? " stored row the server took could not be marked synced" + why +
                                "the server has it, and it may go again at a later launch"
                          : " stored rows the server took could not be marked synced" + why +
                                "the server has them, and they may go again at a later launch"));
  }
  // The stored rows that have not reached the server (it was in trouble, refused them, or the
  // case or network kept them back): nothing is lost, but the user learns they wait.
  // Those the line above counts are left out: each row is counted once.
  auto waiting = TessarynOfflineDBSynchroniser::countWaitingRows();
  if (waiting) *waiting -= static_cast<std::int64_t>(unsavedSyncMarksOfUnsyncedRows());
  if (waiting && *waiting > 0) {
    print(PrintCategory::PublicRelease,
          "Stopping: " + std::to_string(*waiting) +
              (*waiting == 1 ? " stored scan or shock event waits to be sent; it goes at a later "
                               "launch, once its case is connected and the server takes it"
                             : " stored scans and shock events wait to be sent; they go at a "
                               "later launch, once their case is connected and the server takes "
                               "them"));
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
            std::to_string(unstored.lost()) + " never sent: lost" +
            (unstored.refusedWithOthers > 0
                 ? "; " + std::to_string(unstored.refusedWithOthers) +
                       " went only in requests it refused for other rows among them (not known "
                       "to be refused themselves): lost"
                 : std::string()));
}

void UnsavedRowsRetry::storeHeldRows() {
  auto stored = UnsavedLiveRows::shared().storeHeld();
  // Rows stored now go to the server as the flush sends rows that waited, in full requests, as
  // the retry policy gives their endpoint a turn; those that cannot go now (the endpoint in
  // trouble, the login refused, the drain's pace, or the settings or network keep scans back)
  // stay unsynced for the offline flush, which the policy runs when a turn may go.
  // The probe's answer decides what follows: it carries one row.
  const auto sendStored = [](auto& rows, const auto& submit) {
    if (rows.empty()) return;
    const auto turn = RetryPolicy::shared().takeTurn(
        RetryPolicy::Work::waited, RetryPolicy::Needs::login, storedRowEndpoint(*rows.front()),
        /*bulk=*/true);
    if (!turn) return;
    if (turn->probe) rows.resize(1);
    submit(turn->spent, turn->single() ? std::size_t{1} : SIZE_MAX);
  };
  if (BarcodeDBSynchroniser::barcodesAllowed()) {
    sendStored(stored.barcodes, [&](double spent, std::size_t requests) {
      std::vector<AddBarcodeService::StoredScan> scans;
      for (auto& row : stored.barcodes) scans.push_back({std::move(row), {}});
      AddBarcodeService::submitStoredBarcodes(std::move(scans), spent, requests);
    });
  }
  sendStored(stored.shockEvents, [&](double spent, std::size_t requests) {
    std::vector<AddShockEventService::StoredShockEvent> events;
    for (auto& row : stored.shockEvents) events.push_back({std::move(row), {}});
    AddShockEventService::submitStoredShockEvents(std::move(events), spent, requests);
  });
}

void UnsavedRowsRetry::heldRowEnded(std::uint64_t id, const HeldRowUploadOutcome& outcome) {
  std::lock_guard lock(probeMutex_);
  if (outcome.silentAmong > 0) {
    // A request of several rows that got no answer: either the server answered no one, or a
    // row of it is one it drops, or it is too large for a proxy on the way. Its rows go again
    // half as many at a time, as a probe, and every probe of the spell carries no more than half
    // the smallest request left without an answer in it: the split goes on down.
    const auto spell = RetryPolicy::shared().troubleSpells();
    if (spell != silentSpell_) {
      silentSpell_ = spell;
      spellSilent_ = SIZE_MAX;
    }
    spellSilent_ = std::min(spellSilent_, outcome.silentAmong);
    const auto half = std::max<std::size_t>(1, outcome.silentAmong / 2);
    auto [entry, added] = suspects_.try_emplace(id, half);
    if (!added) entry->second = std::min(entry->second, half);
  } else if (outcome.taken || outcome.refusedWith || outcome.setAside) {
    suspects_.erase(id);
    probedAt_.erase(id);
  }
}

std::size_t UnsavedRowsRetry::probeRows(std::vector<UnsavedLiveRows::Held>& unsent) {
  std::lock_guard lock(probeMutex_);
  // The rows tried as a probe longest ago (or never) go first, so that rows the server always
  // drops do not stand for it probe after probe; a probe carries no more than the half of the
  // silent request its first row went in.
  const auto triedAt = [this](const UnsavedLiveRows::Held& held) {
    const auto found = probedAt_.find(held.id);
    return found == probedAt_.end() ? std::uint64_t{0} : found->second;
  };
  std::stable_sort(unsent.begin(), unsent.end(),
                   [&](const auto& a, const auto& b) { return triedAt(a) < triedAt(b); });
  std::size_t rows = kMaxUnsavedRowsPerRequest;
  if (!unsent.empty()) {
    if (const auto found = suspects_.find(unsent.front().id); found != suspects_.end()) {
      rows = found->second;
    }
  }
  if (silentSpell_ == RetryPolicy::shared().troubleSpells() && spellSilent_ != SIZE_MAX) {
    rows = std::min(rows, std::max<std::size_t>(1, spellSilent_ / 2));
  }
  ++probes_;
  for (std::size_t i = 0; i < unsent.size() && i < rows; ++i) probedAt_[unsent[i].id] = probes_;
  return rows;
}

std::size_t UnsavedRowsRetry::goesWithAtMost(const UnsavedLiveRows::Held& held) {
  std::lock_guard lock(probeMutex_);
  // The server answers again. A spell that a probe or two ended was the rows' doing, not the
  // server's: the rows it left without an answer go split. After a longer one it was the
  // server's: they go whole again.
  auto& policy = RetryPolicy::shared();
  // The server answers again. A spell that a probe or two ended was the rows' doing, not the
  // server's: the rows it left without an answer go split. After a longer one it was the
  // server's: they go whole again, as large as the endpoint was seen to take (the uploads keep
  // what each endpoint showed of the size of the requests it takes).
  const auto spell = policy.troubleSpells();
  if (decidedSpell_ != spell && !policy.serverInTrouble()) {
    decidedSpell_ = spell;
    if (policy.lastSpellSeconds() > kShortSpellSeconds) {
      suspects_.clear();
      probedAt_.clear();
    }
  }
  const auto found = suspects_.find(held.id);
  if (found == suspects_.end()) return held.goesWithAtMost;
  return held.goesWithAtMost == 0 ? found->second : std::min(held.goesWithAtMost, found->second);
}

void UnsavedRowsRetry::sendFromMemory(bool atStop) {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return;
  double spent = 0;
  bool single = false;
  std::size_t limit = kMaxUnsavedRowsPerRequest;
  auto unsent = UnsavedLiveRows::shared().takeUnsent(*serialNumber);
  if (unsent.empty()) return;
  // While the server is in trouble or refuses the case's login, the rows wait whole on its
  // back-off and go together, as the probe, when it is over; after the server's return they go
  // a request at a time, at the drain's pace. A stop is the last chance: whatever the server's
  // state, what is held goes.
  if (!atStop) {
    // The endpoint of the oldest row held asks for the turn.
    const auto endpoint =
        std::visit([](const auto& value) { return heldRowEndpoint(value); }, unsent.front().value);
    const auto turn = RetryPolicy::shared().takeTurn(
        RetryPolicy::Work::waited, RetryPolicy::Needs::login, endpoint, /*bulk=*/true);
    if (!turn) {
      for (const auto& held : unsent) UnsavedLiveRows::shared().uploadEnded(held.id, {});
      return;
    }
    spent = turn->spent;
    single = turn->single();
    if (turn->probe) limit = probeRows(unsent);
  }
  const bool barcodesAllowed = BarcodeDBSynchroniser::barcodesAllowed();
  // The scans in one request body, the shock events in one per endpoint, as far as the bounds
  // of a request allow.
  std::vector<AddBarcodeService::UnsavedScan> scans;
  std::vector<AddShockEventService::UnsavedShockEvent> events;
  std::size_t taken = 0;
  // A row the server refused waits out its back-off from its refusal, at a stop too: it goes
  // less often after each refusal, alone or with no more rows than it was refused with.
  for (auto& held : unsent) {
    const auto id = held.id;
    if ((single && taken >= limit) ||
        (std::holds_alternative<Barcode>(held.value) && !barcodesAllowed)) {
      UnsavedLiveRows::shared().uploadEnded(id, {});
      continue;
    }
    ++taken;
    UnsavedRowUpload keeper{[this, id,
                             refusals = held.refusals](const HeldRowUploadOutcome& outcome) {
                              heldRowEnded(id, outcome);
                              UnsavedLiveRows::shared().uploadEnded(
                                  id, outcome,
                                  tessaryn::platform::toDuration(
                                      RetryPolicy::shared().rowDelay(refusals + 1)));
                            },
                            [id] { UnsavedLiveRows::shared().uploadLeft(id); },
                            atStop ? held.goesWithAtMost : goesWithAtMost(held), held.refusedWith};
    if (auto* barcode = std::get_if<Barcode>(&held.value)) {
      scans.push_back({std::move(*barcode), std::move(keeper)});
    } else {
      events.push_back({std::move(std::get<ShockEvent>(held.value)), std::move(keeper)});
    }
  }
  if (!scans.empty()) {
    AddBarcodeService::submitUnsavedBarcodes(std::move(scans), std::exchange(spent, 0.0));
  }
  if (!events.empty()) AddShockEventService::submitUnsavedShockEvents(std::move(events), spent);
}

}  // namespace tessaryn
