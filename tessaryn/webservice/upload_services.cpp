// The shock-event and barcode uploads and the marking of what the server took.
#include "tessaryn/webservice/upload_services.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/model/environment_helper.h"
#include "tessaryn/model/shock_event.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

using tessaryn::platform::store::ObjectID;
using tessaryn::platform::store::ObjectIDHash;

// The rows whose upload is in flight: a second submission of one of them (a live upload
// meeting the offline flush) is not sent again while the first can still mark it.
// A row marked synced is remembered too (the latest ones): a flush that fetched it just before
// its mark was saved would otherwise send it a second time.
class InFlightRows {
 public:
  static constexpr std::size_t kRecentlySynced = 10000;
  bool begin(const ObjectID& id) {
    std::lock_guard lock(mutex_);
    if (synced_.contains(id)) return false;
    return rows_.insert(id).second;
  }
  void end(const ObjectID& id) {
    std::lock_guard lock(mutex_);
    rows_.erase(id);
  }
  std::unordered_set<ObjectID, ObjectIDHash> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  void endSynced(const ObjectID& id) {
    std::lock_guard lock(mutex_);
    rows_.erase(id);
    if (!synced_.insert(id).second) return;
    syncedOrder_.push_back(id);
    if (syncedOrder_.size() <= kRecentlySynced) return;
    synced_.erase(syncedOrder_.front());
    syncedOrder_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<ObjectID, ObjectIDHash> rows_;
  std::unordered_set<ObjectID, ObjectIDHash> synced_;
  std::deque<ObjectID> syncedOrder_;
};

InFlightRows& inFlight() {
  static auto* rows = new InFlightRows();
  return *rows;
}

// The stored rows the server refused, each waiting the row back-off (10 s, 20 s ... 640 s)
// before it goes again, so that a row the server keeps refusing is tried less and less often
// and never holds the others back. The listener is told, on the main queue, when a wait is
// over. The oldest entries go past kMost rows (those rows are then sent with the next flush).
class RefusedRows {
 public:
  static constexpr std::size_t kMost = 10000;
  using Duration = tessaryn::platform::Clock::Duration;

  // One refusal more: the row's wait, in seconds.
  double refused(const ObjectID& id) {
    const auto now = tessaryn::platform::Clock::current().uptime();
    double wait = 0;
    {
      std::lock_guard lock(mutex_);
      auto [entry, added] = rows_.try_emplace(id);
      if (added) {
        order_.push_back(id);
        if (order_.size() > kMost) {
          rows_.erase(order_.front());
          order_.pop_front();
        }
      }
      wait = RetryPolicy::shared().rowDelay(++entry->second.refusals);
      entry->second.due = now + tessaryn::platform::toDuration(wait);
    }
    tessaryn::platform::DispatchQueue::main().asyncAfter(wait, [this] {
      std::function<void()> listener;
      {
        std::lock_guard lock(mutex_);
        listener = listener_;
      }
      if (listener) listener();
    });
    return wait;
  }
  void taken(const ObjectID& id) {
    std::lock_guard lock(mutex_);
    if (rows_.erase(id) > 0) std::erase(order_, id);
  }
  std::unordered_set<ObjectID, ObjectIDHash> waiting() {
    const auto now = tessaryn::platform::Clock::current().uptime();
    std::lock_guard lock(mutex_);
    std::unordered_set<ObjectID, ObjectIDHash> ids;
    for (const auto& [id, entry] : rows_) {
      if (entry.due > now) ids.insert(id);
    }
    return ids;
  }
  void onDue(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

 private:
  struct Entry {
    std::size_t refusals = 0;
    Duration due{};
  };
  std::mutex mutex_;
  std::unordered_map<ObjectID, Entry, ObjectIDHash> rows_;
  std::deque<ObjectID> order_;
  std::function<void()> listener_;
};

RefusedRows& refusedRows() {
  static auto* rows = new RefusedRows();
  return *rows;
}

void finish(const RowUploadCompletion& completion, RowUploadOutcome outcome) {
  if (completion) completion(outcome);
}

// How the log names a row by what its upload carries: a scan by its text (quoted, cut to 60
// bytes), each row by the time the server gets.
std::string rowName(const nlohmann::json& object) {
  std::string name = "the shock event";
  if (const auto text = object.find("barcodeString"); text != object.end() && text->is_string()) {
    const auto& whole = text->get_ref<const std::string&>();
    name = "the scan " + nlohmann::json(whole.substr(0, 60))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (whole.size() > 60) name += "...";
  }
  if (const auto time = object.find("time"); time != object.end()) {
    name += " of time " + (time->is_string() ? time->get<std::string>() : time->dump());
  }
  return name;
}

// The uploads under way, from their request to the save of their synced mark: a clean stop
// (the host stopping the main loop) gives those under way at that moment up to
// kCleanStopWaitSeconds to end, so that a row the server took is not sent again next session.
// From the stop until the main loop runs again no new upload of a stored row starts (during the
// wait the loop still runs the framework's work, a flush among it, and after it the process is
// ending): one the process would leave unanswered would go twice; its row stays unsynced for
// next session. A row the store could not take has no next session: its upload may start
// during the wait, its only chance.
class UploadsUnderWay {
 public:
  void waitOnCleanStop() {
    std::call_once(registered_, [this] {
      tessaryn::platform::detail::addStopWait(
          tessaryn::platform::RunLoop::main(), [this] { return atStop(); },
          kCleanStopWaitSeconds);
    });
  }
  // One ticket a request, for the `rows` it carries. No ticket for a stored row while a stop
  // waits.
  std::optional<std::uint64_t> begin(bool stored, std::size_t rows = 1) {
    std::lock_guard lock(mutex_);
    if (stopping_ && stored) return std::nullopt;
    const auto ticket = ++last_;
    tickets_.emplace(ticket, Upload{false, stored, rows});
    return ticket;
  }
  // Its request has gone out to the server on an open connection.
  void sent(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (const auto found = tickets_.find(ticket); found != tickets_.end()) found->second.sent = true;
  }
  void end(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    tickets_.erase(ticket);
  }

 private:
  // A check of the uploads under way now; those begun later do not hold the stop.
  tessaryn::platform::detail::StopWaitCheck atStop() {
    std::size_t count = 0;
    std::size_t sent = 0;
    std::uint64_t upTo = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [ticket, upload] : tickets_) {
        count += upload.rows;
        sent += upload.sent ? upload.rows : 0;
      }
      upTo = last_;
      stopping_ = true;
    }
    if (count == 0) {
      goOnWhenTheLoopRuns();
      return nullptr;
    }
    print(PrintCategory::WebService | PrintCategory::PublicRelease,
          "Stopping: waiting up to " + std::to_string(static_cast<int>(kCleanStopWaitSeconds)) +
              " s for " + std::to_string(count) + " uploads under way: " +
              std::to_string(sent) + " sent, " + std::to_string(count - sent) +
              " still queued.");
    const auto started = std::chrono::steady_clock::now();
    const auto deadline =
        started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      tessaryn::platform::toDuration(kCleanStopWaitSeconds));
    return [this, upTo, deadline, said = false](bool over) mutable {
      std::size_t left = 0;
      Unanswered unanswered;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [ticket, upload] : tickets_) {
          if (ticket > upTo) break;
          left += upload.rows;
          if (upload.stored) {
            unanswered.stored += upload.rows;
          } else if (upload.sent) {
            unanswered.unstoredSent += upload.rows;
          } else {
            unanswered.unstoredQueued += upload.rows;
          }
        }
      }
      if (said) return false;
      if (left == 0) {
        said = true;
        goOnWhenTheLoopRuns();
        print(PrintCategory::WebService | PrintCategory::PublicRelease,
              "Stopping: the uploads under way have ended.");
        return false;
      }
      const bool timedOut = std::chrono::steady_clock::now() >= deadline;
      if (timedOut || over) {
        said = true;
        goOnWhenTheLoopRuns();
        print(PrintCategory::WebService | PrintCategory::PublicRelease,
              "Stopping with " + std::to_string(left) + " uploads unanswered" +
                  (timedOut ? "" : " (a second stop ended the wait)") + ": " +
                  unanswered.describe() + ".");
        return false;
      }
      return true;
    };
  }

  // The wait is over: uploads start again once the host runs the loop once more (a block the
  // stopped loop runs only then).
  void goOnWhenTheLoopRuns() {
    tessaryn::platform::RunLoop::main().async([this] {
      std::lock_guard lock(mutex_);
      stopping_ = false;
    });
  }

  struct Upload {
    // Its request has gone out to the server (not merely left the HTTP client's queue: a
    // request whose connection cannot be made never reaches the server).
    bool sent = false;
    // Its rows are in the store (they go again next session when unanswered).
    bool stored = true;
    // The rows its request carries.
    std::size_t rows = 1;
  };
  // What becomes of the rows whose uploads are left unanswered.
  struct Unanswered {
    std::size_t stored = 0;
    std::size_t unstoredSent = 0;
    std::size_t unstoredQueued = 0;
    std::string describe() const {
      std::vector<std::string> parts;
      if (stored > 0) {
        parts.push_back(std::to_string(stored) +
                        " of stored rows, which stay unsynced and go again next session");
      }
      if (unstoredSent > 0) {
        parts.push_back(std::to_string(unstoredSent) +
                        " of rows the store could not take, sent, not confirmed");
      }
      if (unstoredQueued > 0) {
        parts.push_back(std::to_string(unstoredQueued) +
                        " of rows the store could not take, never sent: lost");
      }
      std::string text;
      for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
      return text;
    }
  };

  std::once_flag registered_;
  std::mutex mutex_;
  // Each upload under way.
  std::map<std::uint64_t, Upload> tickets_;
  std::uint64_t last_ = 0;
  bool stopping_ = false;
};

UploadsUnderWay& uploadsUnderWay() {
  static auto* uploads = new UploadsUnderWay();
  return *uploads;
}

// The rows the server took whose synced mark could not be saved (a full disk). Each stays in
// flight, so that nothing sends it again, and waits here until a marking saves its mark with
// its own. Markings run on the database queue, one at a time.
class UnsavedMarks {
 public:
  static constexpr std::size_t kCapacity = 20000;

  // The marks that wait, for the next marking to save with its own.
  std::vector<ObjectID> waiting() const {
    std::lock_guard lock(mutex_);
    return {ids_.begin(), ids_.end()};
  }
  // The save of `ids` failed with `cause`: those not waiting yet wait from now on. Answers
  // whether this begins a spell: no mark was refused since the last one saved.
  bool failed(const std::vector<ObjectID>& ids, tessaryn::platform::NSError cause) {
    std::lock_guard lock(mutex_);
    cause_ = std::move(cause);
    for (const auto& id : ids) {
      if (!known_.insert(id).second) continue;
      if (ids_.size() >= kCapacity) {
        // Past the bound the oldest is let go: it may be sent once more, never lost.
        inFlight().end(ids_.front());
        known_.erase(ids_.front());
        ids_.pop_front();
      }
      ids_.push_back(id);
    }
    return !std::exchange(spell_, true);
  }
  // The marks of `ids` are saved: none of them waits, and a spell of refusals is over.
  void saved(const std::vector<ObjectID>& ids) {
    std::lock_guard lock(mutex_);
    spell_ = false;
    for (const auto& id : ids) known_.erase(id);
    std::erase_if(ids_, [this](const ObjectID& id) { return !known_.contains(id); });
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }
  std::optional<tessaryn::platform::NSError> cause() const {
    std::lock_guard lock(mutex_);
    if (ids_.empty()) return std::nullopt;
    return cause_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ObjectID> ids_;  // oldest first
  std::unordered_set<ObjectID, ObjectIDHash> known_;  // the same rows, to find one
  bool spell_ = false;
  tessaryn::platform::NSError cause_;  // of the last save that failed
};

UnsavedMarks& unsavedMarks() {
  static auto* marks = new UnsavedMarks();
  return *marks;
}

// Marks the rows synced on a fresh context of the database queue (those whose mark waits
// among them). A row that is gone (the 30-day clean-up) is left alone. Answers whether the
// save went through; when it did not, every one of them waits as unmarked.
bool markRows(const std::vector<ObjectID>& ids, TSDatabaseManager::Context& context) {
  for (const auto& id : ids) {
    auto row = context.existingObject(id);
    if (!row || !row.value()) continue;
    row.value()->setValue("isSynced", true);
    row.value()->setValue("updatedAt", tessaryn::platform::now());
  }
  if (auto error = TSDatabaseManager::saveManagedObjectContext(context)) {
    // The failed saves themselves are logged, with their count, by the save; this says once
    // per spell what becomes of the rows, however often the marks are tried again.
    if (unsavedMarks().failed(ids, std::move(*error))) {
      print(PrintCategory::Error, "Synced mark not saved for " +
                                      std::to_string(unsavedMarks().size()) +
                                      " uploaded rows; kept so that they are not sent again");
    }
    UnsavedLiveRows::wakeRetry();
    return false;
  }
  unsavedMarks().saved(ids);
  for (const auto& id : ids) inFlight().endSynced(id);
  return true;
}

void markAsSynched(ObjectID id, RowUploadCompletion completion) {
  TSDatabaseManager::performBlock([id, completion = std::move(completion)](
                                      const TSDatabaseManager::ContextPtr& context) {
    auto ids = unsavedMarks().waiting();
    ids.push_back(id);
    const bool synced = markRows(ids, *context);
    finish(completion, synced ? RowUploadOutcome::synced : RowUploadOutcome::failed);
  });
}

}  // namespace

void waitForUploadsOnCleanStop() { uploadsUnderWay().waitOnCleanStop(); }

std::unordered_set<tessaryn::platform::store::ObjectID, tessaryn::platform::store::ObjectIDHash>
refusedRowsWaiting() {
  return refusedRows().waiting();
}

void onRefusedRowDue(std::function<void()> listener) { refusedRows().onDue(std::move(listener)); }

bool refusesTheRows(long status) { return readAnswer(status) == ServerAnswer::rowRefused; }

namespace {

// Sends one row's array body and marks the row on success.
void upload(const ObjectID& id, WebServiceURL endpoint, nlohmann::json body,
            RowUploadCompletion completion, double retryCost) {
  const auto url = endpointUrl(endpoint);
  if (!url || !id.isValid()) return finish(completion, RowUploadOutcome::failed);
  // A row that was never saved (one kept in memory while the store is full) has nothing to
  // mark, and the offline flush never meets it, so it is neither marked nor kept among the
  // rows in flight; its keeper learns from the completion whether the server took it.
  const bool stored = !id.isTemporaryID();
  if (stored && !inFlight().begin(id)) {
    print(PrintCategory::WebService, "This row's upload is already in flight; not sent again.");
    return finish(completion, RowUploadOutcome::alreadyUnderWay);
  }
  // Under way until the row's outcome is known and, when the server took it, its mark saved.
  const auto ticket = uploadsUnderWay().begin(stored);
  if (!ticket) {
    if (stored) inFlight().end(id);
    return finish(completion, RowUploadOutcome::failed);
  }
  completion = [ticket = *ticket, completion = std::move(completion)](RowUploadOutcome outcome) {
    finish(completion, outcome);
    uploadsUnderWay().end(ticket);
  };
  auto status = std::make_shared<std::optional<long>>();
  auto reading = std::make_shared<ServerAnswer>(ServerAnswer::noAnswer);
  auto name = body.empty() ? std::string("a row") : rowName(body.at(0));
  RequestModel model{*url, std::nullopt, std::move(body), HTTPMethod::post, /*bulk=*/true,
                     [ticket = *ticket] { uploadsUnderWay().sent(ticket); },
                     [status](long answered) { *status = answered; }, retryCost};
  // The caller took the turn (a live upload, a flush), and the path reads a missing answer.
  model.turnTaken = true;
  model.read = [reading](ServerAnswer answer) { *reading = answer; };
  SecureWebService::sendRequest(
      std::move(model),
      [id, stored, status, reading, name = std::move(name), completion = std::move(completion)](
          std::optional<nlohmann::json>, std::optional<tessaryn::platform::NSError> error) {
        if (!error) {
          if (!stored) return finish(completion, RowUploadOutcome::synced);
          refusedRows().taken(id);
          return markAsSynched(id, completion);
        }
        if (stored) inFlight().end(id);
        const bool closed = !*status && *reading == ServerAnswer::requestDropped;
        if (!closed && (!*status || !refusesTheRows(**status))) {
          return finish(completion, RowUploadOutcome::failed);
        }
        // A stored row waits the row back-off; one never stored has no later flush: its
        // keeper decides.
        const auto again =
            stored ? "; it stays unsynced and goes again in " +
                         std::to_string(static_cast<int>(refusedRows().refused(id))) + " s"
                   : std::string();
        print(PrintCategory::Error | PrintCategory::WebService,
              closed ? "The server closed the request of " + name +
                           " without an answer, while it answers the others" + again
                     : "The server refused " + name + ": status " + std::to_string(**status) +
                           again);
        finish(completion, RowUploadOutcome::refused);
      });
}

// The scanner's bytes are kept one character each, so a scan may hold bytes past 0x7F that are
// not UTF-8, which JSON cannot carry (the body would go out empty). Such text is sent as the
// characters its bytes stand for in ISO 8859-1; text that is UTF-8 already goes unchanged.
std::string jsonText(const std::string& text) {
  try {
    static_cast<void>(nlohmann::json(text).dump());
    return text;
  } catch (const nlohmann::json::type_error&) {
  }
  std::string latin1;
  latin1.reserve(text.size() * 2);
  for (const unsigned char byte : text) {
    if (byte < 0x80) {
      latin1 += static_cast<char>(byte);
    } else {
      latin1 += static_cast<char>(0xC0 | (byte >> 6));
      latin1 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return latin1;
}

class LiveBarcodeUpload final : public BarcodeUploadService {
 public:
  void submitBarcodeData(std::shared_ptr<MOBarcode> row) override {
    if (!row) return;
    const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
    const auto network = TessarynReachability::shared().reachabilityStatus();
    const bool allowed = settings && settings->barcodeTransactionRecords &&
                         (network == tessaryn::platform::NetworkStatus::reachableViaWiFi ||
                          (network == tessaryn::platform::NetworkStatus::reachableViaWWAN &&
                           settings->barcodeTransactionCellularOrWifi));
    if (!allowed) {
      // Kept for the flush: work the phone will ask of the server all the same, which sets the
      // pace its backlog drains at after an outage.
      RetryPolicy::shared().noteDemand(1);
      return;
    }
    // While the endpoint is in trouble or the server refuses the case's login, the scan waits
    // in the store (the flush sends it once the server is back), unless it is the probe that
    // asks again.
    const auto turn = RetryPolicy::shared().takeTurn(RetryPolicy::Work::firstTry,
                                                     RetryPolicy::Needs::login,
                                                     storedRowEndpoint(*row), /*bulk=*/true);
    if (!turn) return;
    AddBarcodeService::submitBarcodeData(std::move(row), {}, turn->spent);
  }
};

}  // namespace

nlohmann::json AddShockEventService::prepareShockEventRequest(const MOShockEvent& shockData) {
  nlohmann::json samples = nlohmann::json::array();
  for (const auto& sample : shockData.shockEventAccelerations()) {
    samples.push_back(
        {{"x", sample->x()}, {"y", sample->y()}, {"z", sample->z()}, {"total", sample->total()}});
  }
  const float height = shockData.height();
  return nlohmann::json::array(
      {{{"time", std::to_string(millisecondsSince1970(shockData.createdAt()))},
        {"acceleration_vector", std::move(samples)},
        {"freefall_time", shockData.fallTime()},
        {"height_cm", height},
        {"height_in", centimeterToInch(height)}}});
}

namespace {

WebServiceURL shockEventEndpoint(std::uint16_t type) {
  return type == static_cast<std::uint16_t>(ShockEvent::ShockType::userDefined)
             ? WebServiceURL::addUserDefinedShockEvent
             : WebServiceURL::addTessarynDefinedShockEvent;
}

void uploadShockEvent(const std::shared_ptr<MOShockEvent>& row, RowUploadCompletion completion,
                      double retryCost) {
  if (!row) return finish(completion, RowUploadOutcome::failed);
  upload(row->objectID(), shockEventEndpoint(row->type()),
         AddShockEventService::prepareShockEventRequest(*row), std::move(completion), retryCost);
}

void uploadBarcode(const std::shared_ptr<MOBarcode>& row, RowUploadCompletion completion,
                   double retryCost) {
  if (!row) return finish(completion, RowUploadOutcome::failed);
  upload(row->objectID(), WebServiceURL::addBarcodeData,
         AddBarcodeService::prepareBarcodeRequest(*row), std::move(completion), retryCost);
}

// Rows kept in memory going to one endpoint, each row's object as its own upload would carry
// it, with the row's keeper.
struct UnsavedBatchRow {
  nlohmann::json object;
  std::size_t bytes = 0;
  UnsavedRowUpload keeper;
  // A stored row (the offline flush's): its identity, among the rows in flight until its
  // outcome is known, and its completion. Invalid for a row kept in memory.
  ObjectID stored{};
  RowUploadCompletion storedCompletion{};
};
using UnsavedBatch = std::vector<UnsavedBatchRow>;

// What the server said to one request of rows kept in memory, as every path reads it, with its
// status, and whether the request went out to the server (a connection that closed after it
// did may have met the rows' size; one that never opened says nothing of them).
struct UnsavedAnswer {
  ServerAnswer answer = ServerAnswer::noAnswer;
  std::optional<long> status;
  bool wentOut = false;
  // When the request was sent (platform uptime), and what it took from the retry budget.
  tessaryn::platform::Clock::Duration sentAt{};
  double spent = 0;
  bool taken() const { return answer == ServerAnswer::taken; }
  // No status to a request that went out, not yet read (the halves of a split are read
  // together).
  bool unread() const { return answer == ServerAnswer::noAnswer && wentOut && !read; }
  bool read = false;
  // What the rows are told when splitting is over: taken; refused by the server with its
  // status and the size of the request (1: the row alone); the row alone closed without an
  // answer while the server answers the others (set aside as a refused one is); or neither:
  // trouble, no answer.
  HeldRowUploadOutcome outcome(std::size_t rows) const {
    if (taken()) return {true, std::nullopt, 0};
    if (answer == ServerAnswer::rowRefused) return {false, status, rows};
    if (answer == ServerAnswer::requestDropped && rows == 1) {
      return {false, std::nullopt, 1, /*setAside=*/true};
    }
    if (wentOut && (answer == ServerAnswer::noAnswer || answer == ServerAnswer::requestDropped)) {
      return {false, std::nullopt, 0, false, rows};
    }
    return {};
  }
  // The budget a split after this answer spends on each half: only an answer about the rows
  // (a refusal, or a request dropped while the server answers the others) is worth a split;
  // no answer while the server answers no one is its trouble, which the rows wait out whole.
  std::optional<double> splitCost() const {
    if (answer == ServerAnswer::rowRefused) return RetryPolicy::kRetryCost;
    if (answer == ServerAnswer::requestDropped) return RetryPolicy::kNoAnswerCost;
    return std::nullopt;
  }
};

// The ticket of a batch's first request: the batch stays under way (for a clean stop) until
// every row it carried has its outcome, however often a refusal split it.
class UnsavedTicket {
 public:
  UnsavedTicket(std::uint64_t ticket, std::size_t rows) : ticket_(ticket), untold_(rows) {}
  void sent() const { uploadsUnderWay().sent(ticket_); }
  // Tells the rows their outcome, each once; the last of the batch ends the ticket.
  void tell(const UnsavedBatch& rows, const HeldRowUploadOutcome& outcome) {
    for (const auto& row : rows) {
      if (row.keeper.completion) row.keeper.completion(outcome);
    }
    told(rows.size());
  }
  // `rows` of the batch have their outcome, told by the caller.
  void told(std::size_t rows) {
    if (untold_.fetch_sub(rows) == rows) uploadsUnderWay().end(ticket_);
  }

 private:
  const std::uint64_t ticket_;
  std::atomic<std::size_t> untold_;
};

void tellUnsent(const UnsavedBatchRow& row) {
  if (row.stored.isValid()) {
    inFlight().end(row.stored);
    return finish(row.storedCompletion, RowUploadOutcome::failed);
  }
  if (row.keeper.completion) row.keeper.completion(HeldRowUploadOutcome{});
}

// What each endpoint showed of the size of the requests it takes: a request of several rows
// closed without an answer while the endpoint answers (a proxy's body limit), and a smaller
// one taken since, bound its requests to what it took; one as large as the closed one taken
// shows the size was never the matter. Silences of an endpoint in trouble say nothing of size.
class RequestSizes {
 public:
  std::size_t most(const std::string& url) {
    std::lock_guard lock(mutex_);
    const auto found = sizes_.find(url);
    return found == sizes_.end() ? kMaxUnsavedRowsPerRequest : found->second.most;
  }
  void taken(const std::string& url, std::size_t rows) {
    std::lock_guard lock(mutex_);
    lastTaken_[url] = rows;
    const auto found = sizes_.find(url);
    if (found == sizes_.end()) return;
    auto& size = found->second;
    if (rows >= size.smallestClosed) {
      sizes_.erase(found);
      return;
    }
    // The largest taken below the closed size, doubling towards it as requests are taken.
    size.most = std::max(size.most < size.smallestClosed ? size.most : std::size_t{0}, rows);
    if (rows == size.most) size.most = std::min(size.smallestClosed - 1, rows * 2);
  }
  void closed(const std::string& url, std::size_t rows) {
    if (rows < 2) return;
    std::lock_guard lock(mutex_);
    // A request as large was taken just before: a row of this one is the matter, not its size.
    if (const auto last = lastTaken_.find(url); last != lastTaken_.end() && last->second >= rows) {
      return;
    }
    auto& size = sizes_.try_emplace(url, Size{}).first->second;
    size.smallestClosed = std::min(size.smallestClosed, rows);
    size.most = std::min(size.most, std::max<std::size_t>(1, rows / 2));
  }

 private:
  struct Size {
    std::size_t most = kMaxUnsavedRowsPerRequest;
    std::size_t smallestClosed = SIZE_MAX;
  };
  std::mutex mutex_;
  std::map<std::string, Size> sizes_;
  // The rows of the request each endpoint took last.
  std::map<std::string, std::size_t> lastTaken_;
};

RequestSizes& requestSizes() {
  static auto* sizes = new RequestSizes();
  return *sizes;
}

// The stored rows' outcome, told once splitting is over: taken rows are marked synced in one
// save (with any marks that waited); a row the server refused alone, or closed on alone while
// it answers the others, waits the row back-off; the others stay unsynced for a later flush.
void settleStored(const std::shared_ptr<UnsavedTicket>& ticket, const UnsavedBatch& rows,
                  const UnsavedAnswer& answer) {
  const auto outcome = answer.outcome(rows.size());
  std::vector<std::pair<ObjectID, RowUploadCompletion>> told;
  for (const auto& row : rows) told.emplace_back(row.stored, row.storedCompletion);
  if (outcome.taken) {
    for (const auto& [id, completion] : told) refusedRows().taken(id);
    TSDatabaseManager::performBlock([ticket, told = std::move(told), count = rows.size()](
                                        const TSDatabaseManager::ContextPtr& context) {
      auto ids = unsavedMarks().waiting();
      for (const auto& [id, completion] : told) ids.push_back(id);
      const bool synced = markRows(ids, *context);
      for (const auto& [id, completion] : told) {
        finish(completion, synced ? RowUploadOutcome::synced : RowUploadOutcome::failed);
      }
      ticket->told(count);
    });
    return;
  }
  const bool alone = rows.size() == 1 && (outcome.setAside || (outcome.refusedWith &&
                                                               outcome.refusedAmong == 1));
  for (const auto& [id, completion] : told) inFlight().end(id);
  if (alone) {
    const auto& [id, completion] = told.front();
    const auto again = "; it stays unsynced and goes again in " +
                       std::to_string(static_cast<int>(refusedRows().refused(id))) + " s";
    print(PrintCategory::Error | PrintCategory::WebService,
          outcome.setAside ? "The server closed the request of " + rowName(rows.front().object) +
                                 " without an answer, while it answers the others" + again
                           : "The server refused " + rowName(rows.front().object) + ": status " +
                                 std::to_string(*outcome.refusedWith) + again);
    finish(completion, RowUploadOutcome::refused);
  } else {
    for (const auto& [id, completion] : told) finish(completion, RowUploadOutcome::failed);
  }
  ticket->told(rows.size());
}

// The rows' outcome, told once splitting is over; a row the server refused alone is named in
// the log, unless it was refused with the same status before.
void settle(const std::shared_ptr<UnsavedTicket>& ticket, const UnsavedBatch& rows,
            const UnsavedAnswer& answer) {
  if (!rows.empty() && rows.front().stored.isValid()) return settleStored(ticket, rows, answer);
  if (rows.size() == 1 && answer.answer == ServerAnswer::rowRefused &&
      rows.front().keeper.refusedWith != answer.status) {
    print(PrintCategory::Error | PrintCategory::WebService,
          "The server refused " + rowName(rows.front().object) +
              ", kept in memory while the store cannot take it: status " +
              std::to_string(*answer.status) + "; it stays held and goes again later, alone");
  }
  if (rows.size() == 1 && answer.answer == ServerAnswer::requestDropped) {
    print(PrintCategory::Error | PrintCategory::WebService,
          "The server closed the request of " + rowName(rows.front().object) +
              ", kept in memory while the store cannot take it, without an answer, while it "
              "answers the others; it stays held and goes again later, alone");
  }
  ticket->tell(rows, answer.outcome(rows.size()));
}

// Sends the rows in one request; `answered` gets them back with the server's answer, on the
// main queue. `spent`: what the request took from the retry budget.
// `half`: one of several requests sent together, whose missing answer is read with the others'
// answers (answeredTogether()), not at once.
void sendUnsaved(const std::string& url, UnsavedBatch rows,
                 const std::shared_ptr<UnsavedTicket>& ticket, double spent, bool half,
                 std::function<void(UnsavedBatch, UnsavedAnswer)> answered) {
  nlohmann::json body = nlohmann::json::array();
  for (const auto& row : rows) body.push_back(row.object);
  // Read by the HTTP client's thread as the request goes out, and handed back with the answer
  // that comes after it.
  auto carried = std::make_shared<UnsavedBatch>(std::move(rows));
  auto status = std::make_shared<std::optional<long>>();
  auto wentOut = std::make_shared<std::atomic<bool>>(false);
  auto reading = std::make_shared<ServerAnswer>(ServerAnswer::noAnswer);
  RequestModel model{url,
                     std::nullopt,
                     std::move(body),
                     HTTPMethod::post,
                     /*bulk=*/true,
                     [ticket, carried, wentOut] {
                       wentOut->store(true);
                       ticket->sent();
                       for (const auto& row : *carried) {
                         if (row.keeper.goesOut) row.keeper.goesOut();
                       }
                     },
                     [status](long answer) { *status = answer; },
                     spent};
  // The held rows took their turn (UnsavedRowsRetry), and their split is paid from the budget.
  model.turnTaken = true;
  model.readsOwnSilence = half;
  model.read = [reading](ServerAnswer answer) { *reading = answer; };
  const auto sentAt = tessaryn::platform::Clock::current().uptime();
  SecureWebService::sendRequest(
      std::move(model),
      [carried, status, wentOut, reading, sentAt, spent, half, answered = std::move(answered)](
          std::optional<nlohmann::json>, std::optional<tessaryn::platform::NSError> error) {
        UnsavedAnswer answer{error ? *reading : ServerAnswer::taken, *status, wentOut->load(),
                             sentAt, spent};
        answer.read = !half;
        // A 2xx whose reply could not be read: not known to be taken, so not told so.
        if (error && answer.taken()) answer.answer = ServerAnswer::serverTrouble;
        answered(std::move(*carried), answer);
      });
}

void sendHalves(const std::string& url, UnsavedBatch rows, std::shared_ptr<UnsavedTicket> ticket,
                double costEach);

// The rows' answer: a request of several rows refused, or dropped without an answer while the
// server answers the others, is split in two while the retry budget pays for the halves (the
// server may refuse every row now: the budget stops the splitting then); any other answer is
// the rows' own: no answer while the server answers no one is its trouble, waited out whole.
void answeredOrSplit(const std::string& url, UnsavedBatch rows, const UnsavedAnswer& answer,
                     const std::shared_ptr<UnsavedTicket>& ticket) {
  if (answer.taken()) requestSizes().taken(url, rows.size());
  if (answer.answer == ServerAnswer::requestDropped) requestSizes().closed(url, rows.size());
  const auto cost = answer.splitCost();
  if (rows.size() > 1 && cost && RetryPolicy::shared().spend(2 * *cost)) {
    print(PrintCategory::WebService,
          "The server " +
              (answer.status ? "refused a request of " + std::to_string(rows.size()) +
                                   " rows kept in memory: status " + std::to_string(*answer.status)
                             : "closed a request of " + std::to_string(rows.size()) +
                                   " rows kept in memory without an answer, while it answers "
                                   "the others") +
              "; sent again in halves, to find the rows it refuses");
    return sendHalves(url, std::move(rows), ticket, *cost);
  }
  if (rows.size() > 1 && cost) {
    print(PrintCategory::WebService,
          "A request of " + std::to_string(rows.size()) +
              " rows kept in memory was not taken, and the retry budget is spent: they go again "
              "later" +
              (answer.answer == ServerAnswer::rowRefused ? ", in requests no larger" : ""));
  }
  settle(ticket, rows, answer);
}

// Sends the rows; a refusal of a request of several rows sends them again in halves.
void sendSplitting(const std::string& url, UnsavedBatch rows,
                   std::shared_ptr<UnsavedTicket> ticket, double spent) {
  sendUnsaved(url, std::move(rows), ticket, spent, /*half=*/false,
              [url, ticket](UnsavedBatch answered, UnsavedAnswer answer) {
                answeredOrSplit(url, std::move(answered), answer, ticket);
              });
}

// Requests of rows sent together (the halves of a split, or the requests of one sending) and
// their answers, read together once all are in: a request left without an answer while another
// of them was answered is its own (the server answers the others) and is split on; when none of
// several was answered, that is the server's trouble, and their rows wait whole. A request sent
// alone is read at once (RetryPolicy::readSilence).
struct SentTogether {
  struct Member {
    std::string url;
    std::shared_ptr<UnsavedTicket> ticket;
    std::optional<std::pair<UnsavedBatch, UnsavedAnswer>> answered;
  };
  std::mutex mutex;
  std::vector<Member> members;
  std::size_t waiting = 0;
};

void answeredTogether(const std::shared_ptr<SentTogether>& group) {
  auto& policy = RetryPolicy::shared();
  const bool noneAnswered = std::ranges::all_of(
      group->members, [](const auto& member) { return member.answered->second.unread(); });
  for (auto& member : group->members) {
    auto& answer = member.answered->second;
    if (!answer.unread()) continue;
    if (noneAnswered) {
      policy.record(ServerAnswer::noAnswer, answer.spent, answer.sentAt, false, std::nullopt,
                    endpointOf(member.url));
      answer.answer = ServerAnswer::noAnswer;
    } else {
      answer.answer = policy.readSilence(answer.sentAt, answer.spent, endpointOf(member.url));
    }
    answer.read = true;
  }
  // What the endpoint took of the requests sent together is known before any silence is read
  // for the size of its request.
  for (const auto& member : group->members) {
    const auto& [rows, answer] = *member.answered;
    if (answer.taken()) requestSizes().taken(member.url, rows.size());
  }
  for (auto& member : group->members) {
    auto& [rows, answer] = *member.answered;
    answeredOrSplit(member.url, std::move(rows), answer, member.ticket);
  }
}

// A batch to send with others: its rows, its ticket, and what its request took from the budget.
struct Outgoing {
  UnsavedBatch rows;
  std::shared_ptr<UnsavedTicket> ticket;
  double spent = 0;
};

// Sends each batch in a request of its own, at once; each batch's answer is split on as the
// answers of all say.
void sendTogether(const std::string& url, std::vector<Outgoing> batches) {
  if (batches.size() == 1) {
    auto& only = batches.front();
    sendSplitting(url, std::move(only.rows), only.ticket, only.spent);
    return;
  }
  auto group = std::make_shared<SentTogether>();
  group->members.resize(batches.size());
  group->waiting = batches.size();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    group->members[i].url = url;
    group->members[i].ticket = batches[i].ticket;
  }
  for (std::size_t i = 0; i < batches.size(); ++i) {
    sendUnsaved(url, std::move(batches[i].rows), batches[i].ticket, batches[i].spent,
                /*half=*/true, [group, i](UnsavedBatch answered, UnsavedAnswer answer) {
                  {
                    std::lock_guard lock(group->mutex);
                    group->members[i].answered.emplace(std::move(answered), answer);
                    if (--group->waiting != 0) return;
                  }
                  answeredTogether(group);
                });
  }
}

// The two halves of a request the server refused or dropped, sent at once, each split on as
// the answers of both say; each pays its share of the split.
void sendHalves(const std::string& url, UnsavedBatch rows, std::shared_ptr<UnsavedTicket> ticket,
                double costEach) {
  const auto middle = rows.begin() + static_cast<std::ptrdiff_t>((rows.size() + 1) / 2);
  std::vector<Outgoing> halves(2);
  halves[0].rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(middle));
  halves[1].rows.assign(std::make_move_iterator(middle), std::make_move_iterator(rows.end()));
  for (auto& half : halves) {
    half.ticket = ticket;
    half.spent = costEach;
  }
  sendTogether(url, std::move(halves));
}

// Sends the rows in as few requests as the endpoint's array body takes, each request at most
// kMaxUnsavedRowsPerRequest rows (and no more than any of its rows goes with) and
// kMaxUnsavedBodyBytes of JSON (a row larger than that goes alone). These rows were never
// saved: there is nothing to mark, and the offline flush never meets them; each keeper learns
// from its completion what the server made of its row.
void uploadUnsaved(WebServiceURL endpoint, UnsavedBatch rows, double spent, bool stored = false,
                   std::size_t requests = SIZE_MAX) {
  const auto url = endpointUrl(endpoint);
  // No request larger than the endpoint was seen to take.
  const auto most = url ? requestSizes().most(*url) : kMaxUnsavedRowsPerRequest;
  const auto bound = [most](const UnsavedBatchRow& row) {
    const auto own = row.keeper.goesWithAtMost;
    return std::min(most, own == 0 ? kMaxUnsavedRowsPerRequest
                                   : std::min(own, kMaxUnsavedRowsPerRequest));
  };
  // The rows with the tightest bound first: each request's first row bounds it.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const UnsavedBatchRow& a, const UnsavedBatchRow& b) {
                     return bound(a) < bound(b);
                   });
  std::vector<Outgoing> batches;
  std::size_t first = 0;
  while (first < rows.size()) {
    if (batches.size() >= requests) {
      // Past the requests the turn allows: the rest wait for the next.
      for (auto row = rows.begin() + static_cast<std::ptrdiff_t>(first); row != rows.end(); ++row) {
        tellUnsent(*row);
      }
      break;
    }
    const auto most = bound(rows[first]);
    std::size_t end = first;
    std::size_t bytes = 0;
    while (end < rows.size() && end - first < most &&
           (end == first || bytes + rows[end].bytes <= kMaxUnsavedBodyBytes)) {
      bytes += rows[end].bytes;
      ++end;
    }
    UnsavedBatch batch(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(first)),
                       std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    first = end;
    // A row the store could not take has no next session: a ticket is had during a stop too.
    const auto ticket = url ? uploadsUnderWay().begin(stored, batch.size()) : std::nullopt;
    if (!ticket) {
      for (const auto& row : batch) tellUnsent(row);
      continue;
    }
    const auto size = batch.size();
    // Only the first request carries what the resend took from the budget.
    batches.push_back({std::move(batch), std::make_shared<UnsavedTicket>(*ticket, size),
                       std::exchange(spent, 0.0)});
  }
  if (!batches.empty()) sendTogether(*url, std::move(batches));
}

UnsavedBatchRow batchRow(nlohmann::json array, UnsavedRowUpload keeper) {
  auto object = std::move(array.at(0));
  const auto bytes = object.dump().size() + 1;
  return {std::move(object), bytes, std::move(keeper)};
}

}  // namespace

void AddShockEventService::submitShockEventData(std::shared_ptr<MOShockEvent> row,
                                                RowUploadCompletion completion, double retryCost) {
  uploadShockEvent(row, std::move(completion), retryCost);
}

nlohmann::json AddBarcodeService::prepareBarcodeRequest(const MOBarcode& barcode) {
  return nlohmann::json::array(
      {{{"time", millisecondsSince1970(barcode.createdAt().value_or(tessaryn::platform::Date{}))},
        {"barcodeString", jsonText(barcode.barcode())},
        {"scanModeId", barcode.scanMode()},
        {"barcodeTypeId", barcode.barcodeType()}}});
}

void AddBarcodeService::submitBarcodeData(std::shared_ptr<MOBarcode> row,
                                          RowUploadCompletion completion, double retryCost) {
  uploadBarcode(row, std::move(completion), retryCost);
}

void retryUnsavedSyncMarks() {
  if (unsavedMarks().size() == 0) return;
  TSDatabaseManager::performBlock([](const TSDatabaseManager::ContextPtr& context) {
    const auto ids = unsavedMarks().waiting();
    if (!ids.empty()) markRows(ids, *context);
  });
}

std::size_t unsavedSyncMarks() { return unsavedMarks().size(); }

std::size_t unsavedSyncMarksOfUnsyncedRows() {
  // A row the server took is never flagged as one it will not take, so unsynced is all the
  // count of rows waiting to be sent asks of it.
  auto context = TSDatabaseManager::shared().memorySaveContext();
  std::size_t count = 0;
  for (const auto& id : unsavedMarks().waiting()) {
    const auto row = context->existingObject(id);
    if (row && row.value() && !row.value()->value("isSynced").boolValue().value_or(false)) {
      ++count;
    }
  }
  return count;
}

std::unordered_set<ObjectID, ObjectIDHash> storedRowsUnderWay() {
  // A row whose mark waits stays among the rows in flight until it is saved.
  return inFlight().rows();
}

std::optional<tessaryn::platform::NSError> unsavedSyncMarksCause() {
  return unsavedMarks().cause();
}

void AddBarcodeService::submitUnsavedBarcodes(std::vector<UnsavedScan> scans, double spent) {
  // Their objects are those of rows made in memory, as the stored rows' uploads carry them.
  std::vector<UnsavedBatchRow> rows;
  rows.reserve(scans.size());
  auto context = TSDatabaseManager::shared().memorySaveContext();
  context->performAndWait([&] {
    for (auto& scan : scans) {
      const auto row = MOBarcode::insert(scan.value, nullptr, *context);
      if (!row) {
        tellUnsent({{}, 0, std::move(scan.keeper)});
        continue;
      }
      rows.push_back(batchRow(prepareBarcodeRequest(*row), std::move(scan.keeper)));
    }
  });
  uploadUnsaved(WebServiceURL::addBarcodeData, std::move(rows), spent);
}

namespace {

// A stored row in the batch of its endpoint: counted in flight (a row already on its way with
// another path is told so and left out), with its completion.
template <class Row>
std::optional<UnsavedBatchRow> storedBatchRow(const std::shared_ptr<Row>& row,
                                              RowUploadCompletion& completion,
                                              std::size_t& underWay, nlohmann::json array) {
  const auto id = row->objectID();
  if (!id.isValid() || id.isTemporaryID()) {
    finish(completion, RowUploadOutcome::failed);
    return std::nullopt;
  }
  if (!inFlight().begin(id)) {
    ++underWay;
    finish(completion, RowUploadOutcome::alreadyUnderWay);
    return std::nullopt;
  }
  auto batchRowOf = batchRow(std::move(array), {});
  batchRowOf.stored = id;
  batchRowOf.storedCompletion = std::move(completion);
  return batchRowOf;
}

void logUnderWay(std::size_t underWay) {
  if (underWay == 0) return;
  print(PrintCategory::WebService,
        underWay == 1 ? std::string("This row's upload is already in flight; not sent again.")
                      : std::to_string(underWay) +
                            " rows' uploads are already in flight; not sent again.");
}

}  // namespace

std::string storedRowEndpoint(const MOBarcode&) {
  return endpointOf(endpointUrl(WebServiceURL::addBarcodeData).value_or(std::string()));
}

std::string storedRowEndpoint(const MOShockEvent& row) {
  return endpointOf(endpointUrl(shockEventEndpoint(row.type())).value_or(std::string()));
}

std::string heldRowEndpoint(const Barcode&) {
  return endpointOf(endpointUrl(WebServiceURL::addBarcodeData).value_or(std::string()));
}

std::string heldRowEndpoint(const ShockEvent& row) {
  return endpointOf(endpointUrl(shockEventEndpoint(static_cast<std::uint16_t>(row.shockType())))
                        .value_or(std::string()));
}

void AddBarcodeService::submitStoredBarcodes(std::vector<StoredScan> scans, double spent,
                                             std::size_t requests) {
  std::vector<UnsavedBatchRow> rows;
  std::size_t underWay = 0;
  for (auto& [row, completion] : scans) {
    if (!row) {
      finish(completion, RowUploadOutcome::failed);
      continue;
    }
    if (auto batched = storedBatchRow(row, completion, underWay, prepareBarcodeRequest(*row))) {
      rows.push_back(std::move(*batched));
    }
  }
  logUnderWay(underWay);
  if (!rows.empty()) {
    uploadUnsaved(WebServiceURL::addBarcodeData, std::move(rows), spent, /*stored=*/true,
                  requests);
  }
}

void AddShockEventService::submitStoredShockEvents(std::vector<StoredShockEvent> events,
                                                   double spent, std::size_t requests) {
  std::map<WebServiceURL, std::vector<UnsavedBatchRow>> byEndpoint;
  std::size_t underWay = 0;
  for (auto& [row, completion] : events) {
    if (!row) {
      finish(completion, RowUploadOutcome::failed);
      continue;
    }
    if (auto batched =
            storedBatchRow(row, completion, underWay, prepareShockEventRequest(*row))) {
      byEndpoint[shockEventEndpoint(row->type())].push_back(std::move(*batched));
    }
  }
  logUnderWay(underWay);
  for (auto& [endpoint, rows] : byEndpoint) {
    uploadUnsaved(endpoint, std::move(rows), std::exchange(spent, 0.0), /*stored=*/true,
                  requests);
  }
}

void AddShockEventService::submitUnsavedShockEvents(std::vector<UnsavedShockEvent> events,
                                                    double spent) {
  std::map<WebServiceURL, std::vector<UnsavedBatchRow>> byEndpoint;
  auto context = TSDatabaseManager::shared().memorySaveContext();
  context->performAndWait([&] {
    for (auto& event : events) {
      const auto row = MOShockEvent::insert(event.value, nullptr, *context);
      if (!row) {
        tellUnsent({{}, 0, std::move(event.keeper)});
        continue;
      }
      byEndpoint[shockEventEndpoint(row->type())].push_back(
          batchRow(prepareShockEventRequest(*row), std::move(event.keeper)));
    }
  });
  for (auto& [endpoint, rows] : byEndpoint) {
    uploadUnsaved(endpoint, std::move(rows), std::exchange(spent, 0.0));
  }
}

std::shared_ptr<BarcodeUploadService> makeLiveBarcodeUpload() {
  return std::make_shared<LiveBarcodeUpload>();
}

namespace {

class LiveShockEventUpload final : public ShockEventUploadService {
 public:
  void submitShockEventData(const std::shared_ptr<MOShockEvent>& row) override {
    // As a scan does, the event waits in the store while uploads wait.
    if (!row) return;
    const auto turn = RetryPolicy::shared().takeTurn(RetryPolicy::Work::firstTry,
                                                     RetryPolicy::Needs::login,
                                                     storedRowEndpoint(*row), /*bulk=*/true);
    if (!turn) return;
    AddShockEventService::submitShockEventData(row, {}, turn->spent);
  }
};

}  // namespace

std::shared_ptr<ShockEventUploadService> makeLiveShockEventUpload() {
  return std::make_shared<LiveShockEventUpload>();
}

}  // namespace tessaryn
