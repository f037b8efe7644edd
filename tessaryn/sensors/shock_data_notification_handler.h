// Shock events as the case reports them: a run of notification packets per event (a first
// packet with the header and the first samples, any number of further packets, a last packet
// that closes it), on 0x030F for user-defined events and 0x031F for Tessaryn-defined ones.
// The assembler rebuilds events from packets; the handlers post finished user-defined events to
// the shock observers, store every finished event and hand the stored row to the upload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/model/shock_event.h"
#include "tessaryn/webservice/upload_services.h"

namespace tessaryn {

// The first byte of every shock packet. Matched exactly: any other byte, a combination of
// these bits included (0xC0), marks a packet that neither starts nor finishes an event.
enum class PacketStatus : std::uint8_t {
  firstPacketInLog = 0x80,
  lastPacketInLog = 0x40,
  firstPacketInEvent = 0x20,
  lastPacketInEvent = 0x10,
};

// Rebuilds shock events from their packets, one pending event per kind of shock event, so the
// packets of a user-defined and a Tessaryn-defined event that arrive interleaved never mix.
// Packets are taken as they come: a count claiming more samples than the packet holds keeps
// the samples it holds; a packet too short for its header is dropped; a first packet that
// arrives while an event of its kind is still open replaces that event. Each is logged.
// Thread safety: one object is used by one thread at a time.
class ShockEventAssembler {
 public:
  // Status and sample count.
  static constexpr std::size_t kPacketHeaderSize = 2;

  // The payload of one shock notification of the given kind. Gives the event its last packet
  // finished, if this was one.
  std::optional<ShockEvent> receive(ByteSpan payload, ShockEvent::ShockType kind);

  bool isAssembling(ShockEvent::ShockType kind) const;
  // Samples gathered so far for the open event of that kind; 0 when none is open.
  std::size_t pendingSamples(ShockEvent::ShockType kind) const;
  void reset();

 private:
  std::optional<ShockEvent>& pending(ShockEvent::ShockType kind);
  const std::optional<ShockEvent>& pending(ShockEvent::ShockType kind) const;

  std::array<std::optional<ShockEvent>, 2> pending_;
};

// Where a stored shock event goes to be uploaded (`ShockEventUploadService`); by default the
// web service's live shock-event upload.
// Thread safety: any thread.
std::shared_ptr<ShockEventUploadService> shockEventUploadService();
// Null puts the live upload back.
void setShockEventUploadService(std::shared_ptr<ShockEventUploadService> service);

// The handler family's shared part: the one assembler and the observers of finished
// user-defined events (ShockEventReport registers them).
// Thread safety: parseData() runs on the session's processing thread, one notification at a
// time (it also takes a lock of its own, so tests may feed it from elsewhere); the registry
// may be used from any thread; observers run on the main queue. A finished event is stored on
// the calling thread and its upload returns at once.
class ShockDataNotificationHandler {
 public:
  ShockDataNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data, ShockEvent::ShockType kind);
  static TessarynNotificationCenter<ShockEvent>& observers();
  // Forgets the events being assembled (for tests).
  static void resetAssembly();
};

// OPC_SHOCK_ALERT_EVENT (0x030F): finished events are posted to the observers, then stored
// with type 0 and uploaded.
class UserDefinedShockDataNotificationHandler {
 public:
  UserDefinedShockDataNotificationHandler() = delete;
  static void parseData(const std::optional<Bytes>& data);
};

// OPC_PERMANENT_SHOCK_ALERT_EVENT (0x031F): finished events are never posted; they are stored
// with type 1 and uploaded.
class TessarynDefinedShockDataNotificationHandler {
 public:
  TessarynDefinedShockDataNotificationHandler() = delete;
  static void parseData(const std::optional<Bytes>& data);
};

}  // namespace tessaryn
