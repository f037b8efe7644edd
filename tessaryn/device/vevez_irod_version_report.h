/// @file
/// Reads who the case and its boards are: the case and main-board serial numbers, the firmware
/// version, the model number, and the part, revision and barcode numbers of the main board,
/// battery pack, LED board, connector board and SD card. Each reading is one request without
/// payload whose reply is decoded into a text or a number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/error.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// A text with no error; nothing with the request path's error, or nothing and no error for a
/// reply without payload (or a text payload that is not ASCII).
using TextCompletion =
    std::function<void(std::optional<std::string>, std::optional<tessaryn::platform::NSError>)>;

/// Sends VevezIrodVersionReport's readings to the case and decodes each reply into a text or a
/// number.
///
/// It never reads the request's opcode, so two readings may share one operation. Keeps no
/// state.
/// Thread safety: any thread. Completions run where the request path answers (the processing
/// queue for a reply, the main queue for a time-out, a worker thread for a cancelled request),
/// never inside the call.
class TESSARYN_EXPORT VevezIrodVersionRouter {
 public:
  /// Over the process-wide request path.
  VevezIrodVersionRouter();
  virtual ~VevezIrodVersionRouter() = default;

  /// Base32 of the reversed bytes, padding trimmed.
  virtual void getVevezIrodSerialNumber(std::shared_ptr<VintraMessage> requestMessage,
                                        TextCompletion completionHandler);
  /// Each byte in decimal, joined by ".".
  void getVevezIrodFirmwareVersion(std::shared_ptr<VintraMessage> requestMessage,
                                   TextCompletion completionHandler);
  /// @{
  /// ASCII without NULs.
  void getVevezIrodModelNumber(std::shared_ptr<VintraMessage> requestMessage,
                               TextCompletion completionHandler);
  void getBatteryManufacturingBarcodeNumber(std::shared_ptr<VintraMessage> requestMessage,
                                            TextCompletion completionHandler);
  void getSDCardBarcodeNumber(std::shared_ptr<VintraMessage> requestMessage,
                              TextCompletion completionHandler);
  /// @}
  /// @{
  /// Exactly two bytes, low byte first; any other length gives 0.
  void getVevezIrodPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                              IntegerCompletion completionHandler);
  void getBatteryManufacturingPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                         IntegerCompletion completionHandler);
  void getPCBConnectorPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                 IntegerCompletion completionHandler);
  void getSDCardPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                           IntegerCompletion completionHandler);
  /// @}
  /// @{
  /// The first byte.
  void getVevezIrodRevisionNumber(std::shared_ptr<VintraMessage> requestMessage,
                                  IntegerCompletion completionHandler);
  void getBatteryManufacturingRevisionNumber(std::shared_ptr<VintraMessage> requestMessage,
                                             IntegerCompletion completionHandler);
  void getLEDBoardRevisionNumber(std::shared_ptr<VintraMessage> requestMessage,
                                 IntegerCompletion completionHandler);
  void getPCBConnectorRevision(std::shared_ptr<VintraMessage> requestMessage,
                               IntegerCompletion completionHandler);
  /// @}

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit VevezIrodVersionRouter(std::shared_ptr<HardwareRequester> requester);

  void getText(std::shared_ptr<VintraMessage> requestMessage,
               std::optional<std::string> (*decode)(ByteSpan), TextCompletion completionHandler);
  void getInteger(std::shared_ptr<VintraMessage> requestMessage, std::int64_t (*decode)(ByteSpan),
                  IntegerCompletion completionHandler);

  const std::shared_ptr<HardwareRequester> requester_;
};

/// Reads who the case and its boards are: serial numbers, firmware version, model number, and
/// the part, revision and barcode numbers of the main board, battery pack, LED board,
/// connector board and SD card.
///
/// Each reading is one request; its completion is called once, on the main queue, never
/// inside the call: a text or a number with no error, or nothing (a number 0) with the error.
/// A text reading gives nothing and no error for an empty reply; a number reading gives 0 and
/// no error for a reply it cannot decode (a part number is exactly two bytes).
/// The request path's errors, all of kTessarynErrorDomain: the case's status (ErrorCode, e.g.
/// 7 "Device Not Present"), 253 "Request Timeout" when no reply came within the request's 2 s
/// (as without a connected case), 252 when the request was cancelled (the case went away), 2
/// (invalidData) for a reply without a status, 3 (invalidResponse) for no reply message.
/// Thread safety: any thread; keeps nothing but its router.
class TESSARYN_EXPORT VevezIrodVersionReport {
 public:
  /// Over the process-wide request path.
  VevezIrodVersionReport();
  /// Over `router` instead of the process-wide request path.
  explicit VevezIrodVersionReport(std::shared_ptr<VevezIrodVersionRouter> router);
  virtual ~VevezIrodVersionReport() = default;

  /// The router this report sends through.
  const std::shared_ptr<VevezIrodVersionRouter>& vevezIrodVersionRouter() const {
    return vevezIrodVersionRouter_;
  }

  /// Reads the case's serial number (0x023F), the text the case is known by (base32).
  virtual void getVevezIrodSerialNumber(TextCompletion completionHandler);
  /// Reads the main board's serial number (0x000A), decoded as the case serial number is.
  virtual void getMainBoardSerialNumber(TextCompletion completionHandler);
  /// Reads the case's firmware version (0x000B), e.g. "2.5.4".
  virtual void getVevezIrodFirmwareVersion(TextCompletion completionHandler);
  /// Reads the case's model number (0x0211), ASCII.
  virtual void getVevezIrodModelNumber(TextCompletion completionHandler);
  /// Reads the main board's part number (0x021B).
  virtual void getMainBoardPartNumber(IntegerCompletion completionHandler);
  /// Reads the main board's revision (0x021D).
  virtual void getMainBoardRevisionNumber(IntegerCompletion completionHandler);
  /// Reads the battery pack's part number (0x0217).
  virtual void getBatteryManufacturingPartNumber(IntegerCompletion completionHandler);
  /// Reads the battery pack's revision (0x0219).
  virtual void getBatteryManufacturingRevisionNumber(IntegerCompletion completionHandler);
  /// Reads the battery pack's barcode number (0x024D), ASCII as the model number is.
  virtual void getBatteryManufacturingBarcodeNumber(TextCompletion completionHandler);
  /// Reads the LED board's revision (0x0221).
  virtual void getLEDBoardRevisionNumber(IntegerCompletion completionHandler);
  /// Reads the connector board's part number (0x0239).
  virtual void getPCBConnectorPartNumber(IntegerCompletion completionHandler);
  /// Reads the connector board's revision (0x023B).
  virtual void getPCBConnectorRevision(IntegerCompletion completionHandler);
  /// Reads the SD card's part number (0x0233).
  virtual void getSDCardPartNumber(IntegerCompletion completionHandler);
  /// Reads the SD card's barcode number (0x024B), ASCII as the model number is.
  virtual void getSDCardBarcodeNumber(TextCompletion completionHandler);

 private:
  const std::shared_ptr<VevezIrodVersionRouter> vevezIrodVersionRouter_;
};

}  // namespace tessaryn
