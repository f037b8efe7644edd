/// @file
/// The card reader's small public pieces: the notification of its USB connection changes, the
/// report that switches its end cap on or off and reads its power condition, and the result
/// model of a card read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tessaryn/platform/error.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Whether the card reader is connected over USB.
enum class MPOSDeviceConnection : std::int64_t {
  disconnected = 0,
  connected = 1,
};

/// The cases of MPOSDeviceConnection in declaration order, with their names.
template <>
struct EnumCases<MPOSDeviceConnection> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(MPOSDeviceConnection, disconnected),
      TESSARYN_ENUM_CASE(MPOSDeviceConnection, connected),
  };
};

/// One USB connection change of the card reader, as the case reports it. Each identifier stays
/// as the two bytes the case sends, in its order.
/// Thread safety: immutable; any thread.
class TESSARYN_EXPORT MPOSDeviceConnectionDetails {
 public:
  /// The payload's length in bytes.
  static constexpr std::size_t kPayloadSize = 6;

  /// None for a payload shorter than six bytes or whose first byte is neither 0 nor 1.
  static std::optional<MPOSDeviceConnectionDetails> fromPayload(ByteSpan payload);

  /// Connected or disconnected.
  MPOSDeviceConnection connectionStatus() const { return connectionStatus_; }
  /// @{
  /// A byte of the USB vendor or product identifier, as the case sends it.
  std::int64_t usbVId_SecondPart() const { return usbVId_SecondPart_; }
  std::int64_t usbVId_FirstPart() const { return usbVId_FirstPart_; }
  std::int64_t usbPId_SecondPart() const { return usbPId_SecondPart_; }
  std::int64_t usbPId_FirstPart() const { return usbPId_FirstPart_; }
  /// @}
  /// The back cap the reader is connected to: byte 5 of the payload, as the case sends it.
  std::int64_t connectedToBackCap() const { return connectedToBackCap_; }

 private:
  MPOSDeviceConnectionDetails() = default;

  MPOSDeviceConnection connectionStatus_ = MPOSDeviceConnection::disconnected;
  std::int64_t usbVId_SecondPart_ = 0;
  std::int64_t usbVId_FirstPart_ = 0;
  std::int64_t usbPId_SecondPart_ = 0;
  std::int64_t usbPId_FirstPart_ = 0;
  std::int64_t connectedToBackCap_ = 0;
};

/// Decodes OPC_MPOS_Device_Connection_Status and posts the public MPOSDeviceConnectionEvent
/// with the MPOSDeviceConnectionDetails as its object.
/// Thread safety: runs on the session's processing thread; the host's observers are called
/// there, synchronously.
class TESSARYN_EXPORT MPOSDeviceConnectionNotificationHandler {
 public:
  MPOSDeviceConnectionNotificationHandler() = delete;

 private:
  // Only the case's notification dispatch decodes what the case sent (through
  // link/notification_handler_table.h); a host that called it would fake a reader event.
  friend class NotificationHandlerAccess;

  // Decodes the payload and posts the event; a payload that does not decode is logged.
  static void parseData(const std::optional<Bytes>& data);
};

/// Switches the power of the card reader's (MPOS's) end cap and reads it.
///
/// Each completion is called once, never inside the call; its errors are EndCapReport's, and
/// setMPOSStatus() answers "Device Not Present" (7 of kTessarynErrorDomain) without a card
/// reader.
/// Thread safety: any thread. Completions run where the end-cap requests answer (processing
/// thread or, for a time-out, the main thread); without a case or reader, on the main queue
/// after the call has returned.
class TESSARYN_EXPORT MPOSReport {
 public:
  /// The end cap's condition, with the read's error.
  using StatusCompletion = std::function<void(PowerCondition, std::optional<tessaryn::platform::NSError>)>;

  MPOSReport();

  /// Switches the reader's end cap and leaves the other unchanged. Without a connected case or
  /// a card reader on it, nothing is sent and the completion gets "Device Not Present".
  void setMPOSStatus(PowerCondition status,
                     std::function<void(std::optional<tessaryn::platform::NSError>)> completionHandler);
  /// The reader's end cap's condition; off whenever it cannot tell, with the read's error.
  void getMPOSStatus(StatusCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit MPOSReport(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<EndCapReport> endCapReport_;
};

/// The result of a card read, for hosts; the framework makes none.
struct TESSARYN_EXPORT MPOSCardReadResponse {
  /// A result with `withStatus` as its outcome.
  explicit MPOSCardReadResponse(bool withStatus) : isCardReadSuccessful(withStatus) {}
  bool isCardReadSuccessful;  ///< whether the card was read
};

}  // namespace tessaryn
