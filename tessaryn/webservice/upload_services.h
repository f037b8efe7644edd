/// @file
/// The uploads of stored rows: a live one, one shock event (with its acceleration samples) or
/// one barcode scan per request, through the secure request path; the rows that waited (the
/// offline flush's, and rows kept in memory because the store could not take them) several to
/// a request, and a request the server refuses is split until the rows it refuses stand alone.
/// A row the server accepts is marked synced (isSynced true, updatedAt now) on the database
/// queue; a failed upload leaves it unsynced for the offline flush. A row the server refuses is
/// named in the log with the status of its answer. The live barcode path goes through the
/// data-transfer settings and the network first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaryn/database/held_row_upload.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/model/shock_event.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn {

class MOShockEvent;
class MOBarcode;

/// Where a stored scan goes to be uploaded: the barcode upload below (the end caps' default),
/// which applies the data-transfer settings (upload at all, and whether over cellular) and the
/// network state, and marks the row synced once the server took it.
class BarcodeUploadService {
 public:
  virtual ~BarcodeUploadService() = default;
  /// The scan's row: saved, or unsaved when the save failed.
  virtual void submitBarcodeData(std::shared_ptr<MOBarcode> row) = 0;
};

/// Where a stored shock event goes to be uploaded: the shock-event upload below (the sensors'
/// default; "rest/shockEvent/add" for user-defined rows, "rest/tessarynAdminShockEvent/add" for
/// the others), which marks the row uploaded once the server took it; a row the server did not
/// take stays marked not uploaded for the later upload of such rows.
class ShockEventUploadService {
 public:
  virtual ~ShockEventUploadService() = default;
  /// Sends the stored event to the server.
  virtual void submitShockEventData(const std::shared_ptr<MOShockEvent>& row) = 0;
};

/// The outcome of one row's upload.
enum class RowUploadOutcome {
  /// The row is stored as synced, or, for a row that was never saved (one kept in memory while
  /// the store is full; nothing to mark), the server took it.
  synced,
  /// The server answered with a status that refuses the row itself (refusesTheRows()), or
  /// closed the request of the row alone without an answer while it answers the others; the row
  /// stays unsynced, and a stored one waits the row back-off (refusedRowsWaiting()).
  refused,
  /// Not sent (no URL), no answer, an answer that refuses the credentials or the pace rather
  /// than the row, or the marking failed. A row whose marking failed stays in flight (it is not
  /// sent again) until its mark is saved with a later marking or retryUnsavedSyncMarks().
  failed,
  /// Not sent: the same row's upload is under way by another path (the live upload, another
  /// flush), or was taken and its mark is being saved; that upload says how it ends.
  alreadyUnderWay,
};
/// Runs on the database queue, on the main queue for a row not marked, or at once on the
/// calling thread when nothing was sent.
using RowUploadCompletion = std::function<void(RowUploadOutcome)>;

/// Whether an answer with this HTTP status refuses the rows its request carried (a row the
/// server will not take: 400, 404, 409, 413, 422 ...), rather than the credentials (401, 403,
/// 407), the pace (408, 429) or the server's own state (5xx): readAnswer() reads it as
/// ServerAnswer::rowRefused. A request of several rows is split on it, and a flush goes on
/// past it.
bool refusesTheRows(long status);

/// How long a clean stop (the host stopping the main loop it runs) goes on running the loop for
/// the uploads under way when it came, so that a row the server takes is marked synced rather
/// than sent again next session. From the stop until the loop runs again no new upload of a
/// stored row starts (its row stays unsynced for the next session); a row the store could not
/// take may still be sent, as it has no next session. Delivery of stored rows stays at least
/// once: an upload the server answers later, or a process that is killed, leaves its row
/// unsynced, and it goes again.
inline constexpr double kCleanStopWaitSeconds = 5.0;
/// Makes a stop of the main loop wait for the uploads under way, as above; once for the
/// process (TessarynManager::build() asks for it). Thread safety: any thread.
void waitForUploadsOnCleanStop();

/// The keeper of a row kept in memory (the store could not take it) whose upload from memory is
/// asked for: `goesOut` is told, on the HTTP client's thread, each time a request carrying the
/// row goes out to the server on an open connection; `completion` once, on the main queue (at
/// once when nothing was sent), with what the server made of it: taken, refused (the status of
/// its answer, and how many rows the request it was refused in carried, after any splitting),
/// or neither. The row goes in a request of at most `goesWithAtMost` rows (0: no bound of its
/// own); `refusedWith`, the status the server last refused it with, keeps a repeated refusal
/// out of the log.
struct UnsavedRowUpload {
  std::function<void(const HeldRowUploadOutcome&)> completion;
  std::function<void()> goesOut;
  std::size_t goesWithAtMost = 0;
  std::optional<long> refusedWith = std::nullopt;
};
/// The most rows, and the most bytes of JSON, one request of rows kept in memory carries (a
/// single row larger than that goes alone): a full store can hold up to the 2000 rows kept in
/// memory, and a body of them all would be one long request for a slow server.
inline constexpr std::size_t kMaxUnsavedRowsPerRequest = 200;
inline constexpr std::size_t kMaxUnsavedBodyBytes = 256 * 1024;

/// Thread safety: any thread. A row's attributes are read on the calling thread before the
/// request leaves; the row is then only reached through its identifier. A row whose upload is
/// in flight is not sent a second time until that upload has ended.
class AddShockEventService {
 public:
  /// Type 0 (user-defined) to rest/shockEvent/add, every other type to
  /// rest/tessarynAdminShockEvent/add.
  /// `retryCost`: what sending it took from the retry budget (RetryPolicy), given back when
  /// the server takes it.
  static void submitShockEventData(std::shared_ptr<MOShockEvent> row,
                                   RowUploadCompletion completion = {}, double retryCost = 0);
  /// [{"time": "<ms since 1970>", "acceleration_vector": [{"x","y","z","total"}...],
  ///   "freefall_time", "height_cm", "height_in"}].
  static nlohmann::json prepareShockEventRequest(const MOShockEvent& shockData);
  /// Events kept in memory (the store could not take them), each object as a stored one's
  /// upload carries it, also during a clean stop's wait; several go in one request's array body
  /// (per endpoint, up to kMaxUnsavedRowsPerRequest and kMaxUnsavedBodyBytes). A request whose
  /// rows the server refuses (refusesTheRows()), or that went out and got no answer (a proxy
  /// that drops a body it finds too large), is sent again at once in two halves, and each half
  /// on as its answer says, until each refused row stands alone, while the retry budget
  /// (RetryPolicy) pays for the halves; past it the rows are told refused with the size of
  /// their request, and go again no larger. A server in trouble (5xx, 429) splits nothing: its
  /// rows are told neither taken nor refused, and wait whole. `spent`: what this resend took
  /// from the budget.
  struct UnsavedShockEvent {
    ShockEvent value;
    UnsavedRowUpload keeper;
  };
  static void submitUnsavedShockEvents(std::vector<UnsavedShockEvent> events, double spent = 0);
  /// Stored events that waited (the offline flush's), each with its completion: they go as
  /// events kept in memory go, several to a request of each endpoint, at most `requests`
  /// requests (the rest are told failed, unsent), split on a refusal until the refused row
  /// stands alone; the rows a request carried the server took are marked synced in one save.
  /// A row already on its way with another path is told alreadyUnderWay and not sent.
  struct StoredShockEvent {
    std::shared_ptr<MOShockEvent> row;
    RowUploadCompletion completion;
  };
  static void submitStoredShockEvents(std::vector<StoredShockEvent> events, double spent = 0,
                                      std::size_t requests = SIZE_MAX);

  AddShockEventService() = delete;
};

/// Sends stored barcode scans to the server. Thread safety: any thread.
class AddBarcodeService {
 public:
  /// To rest/barcodeTransation/add, whatever the settings say (the offline flush decides for
  /// itself).
  static void submitBarcodeData(std::shared_ptr<MOBarcode> row, RowUploadCompletion completion = {},
                                double retryCost = 0);
  /// [{"time": ms since 1970, "barcodeString", "scanModeId", "barcodeTypeId"}]. A scan that is
  /// not UTF-8 goes with each byte as the ISO 8859-1 character it stands for.
  static nlohmann::json prepareBarcodeRequest(const MOBarcode& barcode);
  /// Scans kept in memory (the store could not take them), sent as
  /// submitUnsavedShockEvents() sends events.
  struct UnsavedScan {
    Barcode value;
    UnsavedRowUpload keeper;
  };
  static void submitUnsavedBarcodes(std::vector<UnsavedScan> scans, double spent = 0);
  /// Stored scans that waited, sent as submitStoredShockEvents() sends events.
  struct StoredScan {
    std::shared_ptr<MOBarcode> row;
    RowUploadCompletion completion;
  };
  static void submitStoredBarcodes(std::vector<StoredScan> scans, double spent = 0,
                                   std::size_t requests = SIZE_MAX);

  AddBarcodeService() = delete;
};

/// The stored rows whose upload is under way, and those the server took whose synced mark waits
/// to be saved: a flush leaves them out. Thread safety: any thread.
std::unordered_set<tessaryn::platform::store::ObjectID, tessaryn::platform::store::ObjectIDHash>
storedRowsUnderWay();

/// The endpoint a stored row's upload goes to, as the retry policy keeps trouble (endpointOf()).
std::string storedRowEndpoint(const MOBarcode& row);
std::string storedRowEndpoint(const MOShockEvent& row);
/// The same for a row kept in memory.
std::string heldRowEndpoint(const Barcode& row);
std::string heldRowEndpoint(const ShockEvent& row);

/// Saves the synced marks that could not be saved before (see RowUploadCompletion), on the
/// database queue; how many are waiting.
void retryUnsavedSyncMarks();
/// How many synced marks wait to be saved.
std::size_t unsavedSyncMarks();
/// How many of the rows whose synced mark waits the store holds unsynced: rows that a count of
/// the stored rows waiting to be sent counts too. On the calling thread, on a fresh context.
std::size_t unsavedSyncMarksOfUnsyncedRows();
/// The store's error for the last save of them that failed; nothing when none waits.
std::optional<tessaryn::platform::NSError> unsavedSyncMarksCause();

/// The stored rows the server refused (a status about the row, or a request of the row alone
/// closed without an answer while the server answers the others), whose wait before they go
/// again (RetryPolicy::rowDelay: 10 s, 20 s ... 640 s, longer after each refusal) is not over:
/// the flush leaves them out. Thread safety: any thread.
std::unordered_set<tessaryn::platform::store::ObjectID, tessaryn::platform::store::ObjectIDHash>
refusedRowsWaiting();
/// `listener` runs on the main queue each time a refused row's wait is over (the last one set
/// replaces the one before).
void onRefusedRowDue(std::function<void()> listener);

/// The barcode upload of the live scan path: a scan is sent only while the settings document
/// switches barcode transactions on and the network allows it (Wi-Fi, or cellular when the
/// document allows cellular); otherwise it stays unsynced for the offline flush.
std::shared_ptr<BarcodeUploadService> makeLiveBarcodeUpload();

/// The shock-event upload of the live shock path: each stored event goes to its endpoint at once.
std::shared_ptr<ShockEventUploadService> makeLiveShockEventUpload();

}  // namespace tessaryn
