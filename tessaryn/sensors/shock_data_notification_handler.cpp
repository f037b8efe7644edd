// Reassembly of shock events from their packets, and what becomes of a finished event.
#include "tessaryn/sensors/shock_data_notification_handler.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

namespace {

// Shock events arrive split over several notifications and are put together here. The two handlers
// at the end each name a kind and pass the bytes to one shared parseData, which feeds a
// process-wide assembler under a lock. The assembler keeps at most one unfinished event for each
// kind and gives the event back when its last packet arrives. A finished event is saved, then
// posted to observers if it is user-defined, then submitted for upload. Packets of one event must
// be handed over in the order they were sent.
constexpr const char* kMissingFirstPacket =
    "ShockDataNotificationHandler: Something went wrong! First packet not received/processed.";

std::string kindName(ShockEvent::ShockType kind) {
  return std::string(caseName(kind));
}

// Guards the pointer in the slot, not the service it points to: one thread may copy the pointer
// while another replaces it. Code that uses shockUploadServiceSlot() must hold it.
std::mutex shockUploadMutex;
// Never destroyed: the case link's threads hand events over while the process exits.
std::shared_ptr<ShockEventUploadService>& shockUploadServiceSlot() {
  // The first access builds the live service, even when that access is there to install another
  // one.
  static auto* service = new std::shared_ptr<ShockEventUploadService>(makeLiveShockEventUpload());
  return *service;
}

// The assembler does no locking of its own, so it is kept beside the mutex that must be held
// around each use.
struct ShockAssembly {
  std::mutex mutex;
  ShockEventAssembler assembler;
};

ShockAssembly& shockAssembly() {
  static auto* instance = new ShockAssembly();
  return *instance;
}

}  // namespace

// --- Assembler -------------------------------------------------------------------------------

std::optional<ShockEvent>& ShockEventAssembler::pending(ShockEvent::ShockType kind) {
  // Each kind has its own slot, so packets of the two kinds may interleave without mixing. The
  // const overload must use the same mapping.
  return pending_[kind == ShockEvent::ShockType::userDefined ? 0 : 1];
}

const std::optional<ShockEvent>& ShockEventAssembler::pending(ShockEvent::ShockType kind) const {
  return pending_[kind == ShockEvent::ShockType::userDefined ? 0 : 1];
}

bool ShockEventAssembler::isAssembling(ShockEvent::ShockType kind) const {
  return pending(kind).has_value();
}

// Gives 0 both when no event is open and when an open one has no samples yet; isAssembling() tells
// them apart.
std::size_t ShockEventAssembler::pendingSamples(ShockEvent::ShockType kind) const {
  const auto& event = pending(kind);
  return event ? event->shocks.size() : 0;
}

// Drops the unfinished events of both kinds. Packets that still arrive for them are then ignored
// until a new first packet.
void ShockEventAssembler::reset() {
  for (auto& event : pending_) event.reset();
}

std::optional<ShockEvent> ShockEventAssembler::receive(ByteSpan payload,
                                                       ShockEvent::ShockType kind) {
  const std::uint8_t statusByte = payload.empty() ? 0 : payload[0];
  // The status is compared as a whole value, not as flags; a packet that is neither first nor last
  // just continues the open event.
  const bool isFirst = statusByte == static_cast<std::uint8_t>(PacketStatus::firstPacketInLog);
  const bool isLast = statusByte == static_cast<std::uint8_t>(PacketStatus::lastPacketInLog);
  const std::size_t samplesStart = isFirst ? ShockEvent::kHeaderSize : kPacketHeaderSize;
  if (payload.size() < samplesStart) {
    // Without its count (or, for a first packet, its header) nothing in it can be trusted.
    print(PrintCategory::Error, "ShockDataNotificationHandler: " + kindName(kind) + " packet of " +
                                    std::to_string(payload.size()) +
                                    " bytes is too short for its header; dropped");
    return std::nullopt;
  }

  // Reading index 1 relies on the size check above, so both header sizes must stay at least 2.
  const std::size_t claimed = payload[1];
  const std::size_t held = (payload.size() - samplesStart) / ShockData::kPacketSize;
  // With 5 claimed and 3 held, 3 are read and the mismatch is logged. With 2 claimed and 3 held, 2
  // are read and the rest is ignored. The division above leaves out a partial sample at the end.
  const std::size_t count = std::min(claimed, held);
  if (claimed > held) {
    print(PrintCategory::Error, "ShockDataNotificationHandler: " + kindName(kind) +
                                    " packet claims " + std::to_string(claimed) +
                                    " samples but holds " + std::to_string(held) + "; " +
                                    std::to_string(held) + " kept");
  }
  std::vector<ShockData> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // `i` stays below `held`, so at least one full sample remains at this offset. A sample that
    // does not decode is skipped.
    if (auto sample =
            ShockData::fromResponse(payload.subspan(samplesStart + i * ShockData::kPacketSize))) {
      samples.push_back(*sample);
    }
  }

  // A reference to the slot itself: the assignment and the exchange below change the assembler's
  // state.
  auto& event = pending(kind);
  if (isFirst) {
    if (event) {
      print(PrintCategory::Error, "ShockDataNotificationHandler: " + kindName(kind) +
                                      " event with " + std::to_string(event->shocks.size()) +
                                      " samples dropped: a new first packet came before its "
                                      "last packet");
    }
    event = ShockEvent::fromResponse(payload, kind);
  }
  if (!event) {
    print(PrintCategory::HwCommunication, kMissingFirstPacket);
    return std::nullopt;
  }
  event->addShockData(samples);
  if (!isLast) return std::nullopt;
  // Empties the slot while handing the event out, so a stray later packet cannot add to a finished
  // event.
  return std::exchange(event, std::nullopt);
}

// --- Upload seam -----------------------------------------------------------------------------

std::shared_ptr<ShockEventUploadService> shockEventUploadService() {
  // The caller gets its own shared_ptr and uses it after the lock is released, so a service
  // replaced meanwhile stays alive until that caller is done.
  std::lock_guard lock(shockUploadMutex);
  return shockUploadServiceSlot();
}

void setShockEventUploadService(std::shared_ptr<ShockEventUploadService> service) {
  std::lock_guard lock(shockUploadMutex);
  // Null brings back the live service instead of emptying the slot, since parseData uses the
  // service without a null test. makeLiveShockEventUpload() may run under this lock, so it must
  // not call back into these two functions.
  shockUploadServiceSlot() =
      service ? std::move(service) : makeLiveShockEventUpload();
}

// --- Handlers --------------------------------------------------------------------------------

TessarynNotificationCenter<ShockEvent>& ShockDataNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<ShockEvent>();
  return *registry;
}

void ShockDataNotificationHandler::resetAssembly() {
  auto& state = shockAssembly();
  std::lock_guard lock(state.mutex);
  state.assembler.reset();
}

void ShockDataNotificationHandler::parseData(const std::optional<Bytes>& data,
                                             ShockEvent::ShockType kind) {
  if (!data) {
    print(PrintCategory::Error, "ShockDataNotificationHandler: Notification without data");
    return;
  }
  // Declared outside the block so that the lock covers only the assembly. Saving, posting and
  // uploading run unlocked; otherwise they would hold up the next packet, and a call back to
  // resetAssembly() would lock the same mutex twice.
  std::optional<ShockEvent> finished;
  {
    auto& state = shockAssembly();
    std::lock_guard lock(state.mutex);
    finished = state.assembler.receive(*data, kind);
  }
  if (!finished) return;

  // Stored before the host is handed it, so that a process killed after the host saw it still
  // has it. Without a current case it is stored with no case and uploaded once it has one; one
  // whose save failed is kept in memory and uploaded from there.
  auto row = PrimaryCoreDataSynchroniser::shared().saveShockEvent(finished->copyObject());
  // Events of the other kind are stored and uploaded but not posted to observers.
  if (kind == ShockEvent::ShockType::userDefined) {
    NotificationPosting::post(observers(), *finished);
  }
  if (row) {
    shockEventUploadService()->submitShockEventData(row);
  } else {
    // Kept for later: work the phone asks of the server all the same, which sets the pace a
    // backlog drains at after an outage.
    RetryPolicy::shared().noteDemand(1);
  }
  print(PrintCategory::HwCommunication, finished->description());
}

// The kind comes from which handler received the notification; it is not read from the payload.
void UserDefinedShockDataNotificationHandler::parseData(const std::optional<Bytes>& data) {
  ShockDataNotificationHandler::parseData(data, ShockEvent::ShockType::userDefined);
}

void TessarynDefinedShockDataNotificationHandler::parseData(const std::optional<Bytes>& data) {
  ShockDataNotificationHandler::parseData(data, ShockEvent::ShockType::tessarynDefined);
}

}  // namespace tessaryn
