// Brings the rows the store could not take (UnsavedLiveRows) to the store and the server: while
// any are held, it looks every few seconds whether the store takes them, with the row of a case
// whose row could not be saved, and sends the connected case's rows from memory in the
// meantime; and it saves the synced marks that could not be saved. A case row that becomes
// current has the rows held for it stored at once, and a clean stop stores what is held before
// the process ends, sends within its wait what the store still cannot take, and logs how many
// rows were never stored since launch and what became of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {

// Thread safety: any thread. Its work runs on a serial queue of its own.
class UnsavedRowsRetry {
 public:
  // Seconds between two looks while something is held. Whether a look sends from memory is
  // the retry policy's (webservice/retry_policy.h): the server's back-off after trouble or no
  // answer, a row's own after the server refused it, a login refused.
  static constexpr double kInterval = 2.0;

  static UnsavedRowsRetry& shared();

  // Installs the waker of UnsavedLiveRows and the store at a clean stop of the main loop.
  void install();
  // Looks soon (`atOnce`: now), and then every kInterval seconds while something is held.
  void wake(bool atOnce = false);
  // One look now, on the calling thread (tests).
  void retryNow();
  // Counts, as the process ends, every scan and shock event never stored since launch, those
  // stored that still wait for their case, and the stored rows the server took whose synced
  // mark the store could not keep. A clean stop's last word (tests call it too).
  void logUnstoredAtStop();

  UnsavedRowsRetry(const UnsavedRowsRetry&) = delete;
  UnsavedRowsRetry& operator=(const UnsavedRowsRetry&) = delete;

 private:
  UnsavedRowsRetry();
  void look();
  void saveHeldCaseRow();
  // On the main queue, where the case rows live: writes the held case rows the store takes
  // now; answers whether the connected case's row became current.
  bool saveHeldCaseRowsOnMain();
  // At a stop of the main loop, on its thread: stores what is held, sends what the store
  // still cannot take, and waits (within the stop's bound) for the uploads from memory under
  // way; once the stop's wait is over (for every upload under way), the stop's count.
  tessaryn::platform::detail::StopWaitCheck atStop();
  void storeAtStop(bool withUploadsUnderWay);
  void storeHeldRows();
  // Sends the connected case's held rows the server has not taken; `atStop`: a clean stop's
  // last chance, whatever an earlier failure.
  void sendFromMemory(bool atStop = false);
  // The rows the probe of a server in trouble carries (put first in `unsent`): those tried as
  // a probe longest ago, as many as half the silent request the first of them went in (a
  // request carries, when it went in none).
  std::size_t probeRows(std::vector<UnsavedLiveRows::Held>& unsent);
  // What a held row's upload ended with, as the probes read it.
  void heldRowEnded(std::uint64_t id, const HeldRowUploadOutcome& outcome);
  // The most rows the row goes with now that the server answers.
  std::size_t goesWithAtMost(const UnsavedLiveRows::Held& held);

  tessaryn::platform::DispatchQueue queue_;
  std::mutex mutex_;
  bool scheduled_ = false;
  // The probes of held rows: the spell of trouble whose end was read, when each row last went
  // in a probe, and the rows left without an answer with how many may go together.
  std::mutex probeMutex_;
  std::uint64_t decidedSpell_ = 0;
  std::uint64_t probes_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> probedAt_;
  std::unordered_map<std::uint64_t, std::size_t> suspects_;
  // A spell of trouble no longer than this (the server's first two back-offs) was the held
  // rows' doing, not the server's.
  static constexpr double kShortSpellSeconds = 3.0;
  // The smallest request left without an answer in the spell of trouble `silentSpell_`.
  std::uint64_t silentSpell_ = 0;
  std::size_t spellSilent_ = SIZE_MAX;
};

}  // namespace tessaryn
