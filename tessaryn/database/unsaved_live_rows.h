// Scans and shock events that cannot go to their case's row yet. Those that come before the
// session's case row is current are stored at once with no case, so that a kill loses nothing
// the host was handed, and go to their case once its row is current; each keeps the serial
// number of the accessory it came from (its descriptor's), so that rows a killed or stopped
// process left, or a connection that ended before its case was known, go to that accessory's
// case when it is next current, and never to another case. Those the store could not take (a
// full disk), or whose case's own row could not be saved, are kept in memory until it can,
// with that case row's values. Each held row remembers whether the server already took it, so
// that it is stored as synced and never sent twice, or the status with which the server last
// refused it, so that it waits before it goes again and goes with fewer rows. Every row that
// is never stored is counted: in the log, to the host (UnsavedRowsDropped) and at a clean stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaryn/database/held_row_upload.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/model/shock_event.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn {

// Thread safety: any thread.
class UnsavedLiveRows {
 public:
  // The most rows held at once; past it the oldest go first. Every dropped row is counted in
  // the log: at the first drop, then at most one line a kDropLogInterval with the drops since,
  // the last one at the end of the interval in which dropping stopped.
  static constexpr std::size_t kCapacity = 2000;
  static constexpr auto kDropLogInterval = std::chrono::minutes(1);
  // The attribute of a scan's or shock event's row stored with no case that names the
  // accessory it came from (absent when its descriptor named none).
  static constexpr const char* kAccessoryAttribute = "accessorySerialNumber";

  using Value = std::variant<Barcode, ShockEvent>;
  struct Held {
    std::uint64_t id = 0;
    Value value;
    // The case the row belongs to; none for a row that came before this session's case row
    // was current (it goes to that row once it is).
    std::optional<std::string> serialNumber;
    // The server took it: stored as synced, never sent again.
    bool sent = false;
    // Its upload from memory is under way.
    bool sending = false;
    // That upload's request has left for the server (the answer has not come).
    bool left = false;
    // The session it came in (rows without a case go to that session's case, or once it
    // ended, to the case of their accessory).
    std::uint64_t session = 0;
    // The serial number of the session's accessory (empty: its descriptor named none).
    std::string accessory;
    // The status of the server's last refusal of it, how often it was refused, and when it
    // may go again.
    std::optional<long> refusedWith = std::nullopt;
    std::size_t refusals = 0;
    std::optional<tessaryn::platform::Clock::Duration> goesAgainAt = std::nullopt;
    // The most rows it goes with in one request (0: as many as a request carries): the size
    // of the last request it was refused in, so that a batch refused whole goes smaller next.
    // 1: the server refused it alone.
    std::size_t goesWithAtMost = 0;
    // The last request that carried it went out and got no answer: the server may have it.
    bool sentUnanswered = false;
  };

  static UnsavedLiveRows& shared();

  // Keeps a row; runs the installed waker so that whoever stores and sends held rows looks.
  void hold(Value value, std::optional<std::string> serialNumber);
  // A row handed over while no case row is current: stored at once with no case (the case it
  // goes to is `serialNumber` when known, else the session's), or held when the store cannot
  // take it.
  void keepForCase(Value value, std::optional<std::string> serialNumber);
  // The case row values whose save failed, kept until they can be written (the newest for a
  // serial number replaces an older one).
  void holdCaseRow(const VevezIrodRowValues& values);
  std::optional<VevezIrodRowValues> heldCaseRow(const std::string& serialNumber) const;
  std::vector<VevezIrodRowValues> heldCaseRows() const;
  void caseRowSaved(const std::string& serialNumber);

  // Stores what can be stored now, in one save: the rows of a case whose row is in the store,
  // and the rows held for no case yet when a case row is current; the rows stored with no case
  // go to their case the same way (those a killed process left, or a session that ended before
  // its case row was current, to the current case row when it is their accessory's case, or
  // they named none). Rows the server took are
  // stored synced. Rows whose upload from memory is under way are left for its outcome, unless
  // `withUploadsUnderWay` (a stop that cannot wait longer): those are stored unsynced and go
  // again. Answers the rows saved now that the server has not taken yet (each keeps its
  // context), for their upload; nothing when there was nothing to store or the save failed.
  // One store at a time, so that no row is stored twice.
  struct Stored {
    std::vector<std::shared_ptr<MOBarcode>> barcodes;
    std::vector<std::shared_ptr<MOShockEvent>> shockEvents;
  };
  Stored storeHeld(bool withUploadsUnderWay = false);

  // A case row became current: whoever stores held rows looks at once, rather than at its
  // next look, so that a stop or a kill soon after finds them stored.
  void caseRowBecameCurrent();

  // The session's case is known: the rows held for it before are its rows from now on, so
  // they stay with it even when its own row cannot be saved.
  void caseIdentified(const std::string& serialNumber);

  // Held rows of that case the server has not taken, whose upload is not under way and whose
  // wait after a refusal is over; each is marked sending until uploadEnded() is told its
  // outcome.
  std::vector<Held> takeUnsent(const std::string& serialNumber);
  // The upload's request has left for the server.
  void uploadLeft(std::uint64_t id);
  // `afterRefusal`: how long a row the server refused waits before it goes again.
  void uploadEnded(std::uint64_t id, const HeldRowUploadOutcome& outcome,
                   tessaryn::platform::Clock::Duration afterRefusal = {});

  // The session ended: the rows held or stored for its case before its row was current wait
  // for the case of its accessory, as those a killed process left (logged).
  void sessionEnded();
  // The session's accessory connected, with the serial number its descriptor gives (empty:
  // none). Rows stored with no case from now on keep it, and the rows a process that ended
  // before its case row was current left with it go to this session's case row.
  void accessoryConnected(std::string accessorySerialNumber);
  // That serial number, for the session under way; empty when none.
  std::string sessionAccessory() const;

  // The rows never stored since launch, as a clean stop counts them: those held now, those
  // dropped (over the bound), and of all of them how many the server took, how many it
  // refused alone (by the status of its last answer), how many went only in requests it
  // refused beside other rows (the refusal may be another row's), and how many were sent whose
  // answer has not come or never came. The rest never reached the server: lost.
  struct Unstored {
    std::size_t held = 0;
    std::int64_t dropped = 0;
    std::int64_t reachedServer = 0;
    std::map<long, std::int64_t> refusedByStatus;
    std::int64_t sentUnconfirmed = 0;
    std::int64_t refusedWithOthers = 0;
    std::int64_t total() const { return static_cast<std::int64_t>(held) + dropped; }
    std::int64_t refused() const {
      std::int64_t count = 0;
      for (const auto& [status, rows] : refusedByStatus) count += rows;
      return count;
    }
    std::int64_t lost() const {
      return total() - reachedServer - refused() - refusedWithOthers - sentUnconfirmed;
    }
  };
  Unstored unstored() const;
  // Logs now the drops the once-a-minute limit holds back (a stop that will not see the
  // minute's end).
  void logDropsHeldBack();

  bool empty() const;
  std::size_t count() const;
  // Rows stored with no case that wait for it in a session of this process (not those left
  // over from a connection that ended or an earlier process).
  std::size_t storedWithoutCaseCount() const;
  // The rows this process stored with no case that still wait for it, those of its sessions
  // that ended before their case was known among them, by the serial number of the accessory
  // whose case they go to (empty: the case connected next).
  std::map<std::string, std::size_t> waitingForTheirCase() const;
  // The same for a stop's count: a row stored with no case after it (the case scans on while
  // the process ends) is logged as it is stored, so that the stop's lines count every one.
  std::map<std::string, std::size_t> waitingForTheirCaseAtStop();
  // The serial number of the accessory whose connection the frame being handled came on, when
  // that connection has ended (it is not the session's): what the frame carries goes to that
  // accessory's case, never to the session's. Null outside a frame's handler.
  std::optional<std::string> endedConnectionAccessory() const;
  // Held rows whose upload from memory is under way, and held rows the server took.
  std::size_t sendingCount() const;
  std::size_t sentCount() const;
  // Called (outside the lock) whenever something is held, with `atOnce` when a case row
  // became current; the offline layer installs it.
  static void setWaker(std::function<void(bool atOnce)> waker);
  // Runs the waker: something else waits for the store (a synced mark not saved).
  static void wakeRetry();

  void resetForTesting();

 private:
  // A row stored with no case, as it waits for its case in its session.
  struct StoredWithoutCase {
    tessaryn::platform::store::ObjectID id;
    std::optional<std::string> serialNumber;
    std::uint64_t session = 0;
  };

  // The session of a held row that came on a connection already ended.
  static constexpr std::uint64_t kNoSession = ~std::uint64_t{0};

  UnsavedLiveRows() = default;
  // Counts a row dropped unstored, and not taken, by what the server made of its last request:
  // refused (alone, or among `refusedAmong` rows), or sent without an answer.
  void countDroppedLocked(std::optional<long> refusedWith, std::size_t refusedAmong,
                          bool unanswered);
  // Holds a row; `endedAccessory` names the accessory of the ended connection it came on.
  void holdFrom(Value value, std::optional<std::string> serialNumber,
                std::optional<std::string> endedAccessory);
  void dropOldestLocked();
  void logDropsLocked(tessaryn::platform::Clock::Duration now);
  // The line at the end of an interval with drops held back.
  void logHeldBackDrops();
  // Counts rows lost since launch and tells the host, on the main queue, in one post for
  // those dropped until it runs.
  void countLostLocked(std::int64_t count, std::int64_t reachedServer);
  // Stores the row with no case, naming the accessory it came from; null when the store did
  // not take it.
  std::optional<tessaryn::platform::store::ObjectID> storeWithoutCase(
      const Value& value, const std::string& accessorySerialNumber);
  // Whether a held row with no case goes to the case of the session under way.
  bool goesToSessionCaseLocked(const Held& held) const;
  std::map<std::string, std::size_t> waitingForTheirCaseLocked() const;

  mutable std::mutex mutex_;
  // Held for a whole storeHeld(), before mutex_.
  std::mutex storeMutex_;
  std::deque<Held> rows_;
  std::vector<VevezIrodRowValues> caseRows_;
  std::vector<StoredWithoutCase> storedWithoutCase_;
  // Those of sessions that ended first, with the accessory whose case they wait for, until a
  // save gives them a case.
  std::vector<std::pair<tessaryn::platform::store::ObjectID, std::string>> leftBehind_;
  // The rows an earlier process stored with no case have been looked at for this session's
  // case row.
  bool leftoversAdopted_ = false;
  // The serial number the session's accessory descriptor gives; empty: none, or no session.
  std::string accessory_;
  // Rows never stored since launch (dropped over the bound), those of them the server took, and
  // the held rows that were dropped while their upload from memory was under way (its outcome
  // still counts).
  std::int64_t dropped_ = 0;
  std::int64_t droppedReachedServer_ = 0;
  // Of those, the ones the server had refused alone, by the status of its last answer, those
  // it had refused only beside other rows, and those sent without an answer.
  std::map<long, std::int64_t> droppedRefused_;
  std::int64_t droppedRefusedWithOthers_ = 0;
  std::int64_t droppedUnanswered_ = 0;
  // Each with whether its request had left for the server.
  std::unordered_map<std::uint64_t, bool> droppedWhileSending_;
  // Drops not yet told to the host; a post for them is on the main queue.
  std::int64_t droppedUntold_ = 0;
  std::uint64_t nextId_ = 1;
  std::uint64_t session_ = 0;
  std::int64_t droppedUnlogged_ = 0;
  std::optional<tessaryn::platform::Clock::Duration> droppedLogged_;
  // A line for the held-back drops is scheduled.
  bool dropLineDue_ = false;
  bool stopCounted_ = false;
};

}  // namespace tessaryn
