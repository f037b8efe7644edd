/// @file
/// The uploads of stored rows: one shock event (with its acceleration samples) or one barcode
/// scan per request, through the secure request path. A row the server accepts is marked
/// synced (isSynced true, updatedAt now) on the database queue; a failed upload leaves it
/// unsynced for the offline flush. The live barcode path goes through the data-transfer
/// settings and the network first.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace tessaryn {

class MOShockEvent;
class MOBarcode;
class Barcode;
class ShockEvent;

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

/// The outcome of one row's upload: true once the row is stored as synced, or, for a row that
/// was never saved (one kept in memory while the store is full; nothing to mark), once the
/// server took it; false when it was not sent (no URL, the same row already in flight), the
/// upload failed or the marking failed. A row whose marking failed stays in flight (it is not
/// sent again) until its mark is saved with a later marking or retryUnsavedSyncMarks(). Runs on
/// the database queue, on the main queue for an unsaved row, or at once on the calling thread
/// when nothing was sent.
using RowUploadCompletion = std::function<void(bool synced)>;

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

/// Thread safety: any thread. A row's attributes are read on the calling thread before the
/// request leaves; the row is then only reached through its identifier. A row whose upload is
/// in flight is not sent a second time until that upload has ended.
class AddShockEventService {
 public:
  /// Type 0 (user-defined) to rest/shockEvent/add, every other type to
  /// rest/tessarynAdminShockEvent/add.
  static void submitShockEventData(std::shared_ptr<MOShockEvent> row,
                                   RowUploadCompletion completion = {});
  /// [{"time": "<ms since 1970>", "acceleration_vector": [{"x","y","z","total"}...],
  ///   "freefall_time", "height_cm", "height_in"}].
  static nlohmann::json prepareShockEventRequest(const MOShockEvent& shockData);
  /// An event kept in memory (the store could not take it), sent as a stored one would be, also
  /// during a clean stop's wait; `leaves` is told (on the HTTP client's thread) when its
  /// request leaves for the server.
  static void submitUnsavedShockEvent(const ShockEvent& shockEvent,
                                      RowUploadCompletion completion,
                                      std::function<void()> leaves = {});

  AddShockEventService() = delete;
};

/// Sends stored barcode scans to the server. Thread safety: any thread.
class AddBarcodeService {
 public:
  /// To rest/barcodeTransation/add, whatever the settings say (the offline flush decides for
  /// itself).
  static void submitBarcodeData(std::shared_ptr<MOBarcode> row, RowUploadCompletion completion = {});
  /// [{"time": ms since 1970, "barcodeString", "scanModeId", "barcodeTypeId"}]. A scan that is
  /// not UTF-8 goes with each byte as the ISO 8859-1 character it stands for.
  static nlohmann::json prepareBarcodeRequest(const MOBarcode& barcode);
  /// A scan kept in memory (the store could not take it), sent as submitUnsavedShockEvent().
  static void submitUnsavedBarcode(const Barcode& barcode, RowUploadCompletion completion,
                                   std::function<void()> leaves = {});

  AddBarcodeService() = delete;
};

/// Saves the synced marks that could not be saved before (see RowUploadCompletion), on the
/// database queue; how many are waiting.
void retryUnsavedSyncMarks();
/// How many synced marks wait to be saved.
std::size_t unsavedSyncMarks();

/// The barcode upload of the live scan path: a scan is sent only while the settings document
/// switches barcode transactions on and the network allows it (Wi-Fi, or cellular when the
/// document allows cellular); otherwise it stays unsynced for the offline flush.
std::shared_ptr<BarcodeUploadService> makeLiveBarcodeUpload();

/// The shock-event upload of the live shock path: each stored event goes to its endpoint at once.
std::shared_ptr<ShockEventUploadService> makeLiveShockEventUpload();

}  // namespace tessaryn
