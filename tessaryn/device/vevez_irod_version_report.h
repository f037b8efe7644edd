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

/// Sends what it is given and decodes the reply; it never reads the request's opcode, so two
/// readings may share one operation. Keeps no state.
/// Thread safety: any thread. Completions run where the request path answers (the processing
/// queue for a reply, the main queue for a time-out), never inside the call.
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

/// Thread safety: any thread; keeps nothing but its router. Every completion is called once,
/// on the main queue.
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

  /// 0x023F.
  virtual void getVevezIrodSerialNumber(TextCompletion completionHandler);
  /// 0x000A, decoded as the case serial number is.
  virtual void getMainBoardSerialNumber(TextCompletion completionHandler);
  /// 0x000B.
  virtual void getVevezIrodFirmwareVersion(TextCompletion completionHandler);
  /// 0x0211.
  virtual void getVevezIrodModelNumber(TextCompletion completionHandler);
  /// 0x021B.
  virtual void getMainBoardPartNumber(IntegerCompletion completionHandler);
  /// 0x021D.
  virtual void getMainBoardRevisionNumber(IntegerCompletion completionHandler);
  /// 0x0217.
  virtual void getBatteryManufacturingPartNumber(IntegerCompletion completionHandler);
  /// 0x0219.
  virtual void getBatteryManufacturingRevisionNumber(IntegerCompletion completionHandler);
  /// 0x024D, ASCII as the model number is.
  virtual void getBatteryManufacturingBarcodeNumber(TextCompletion completionHandler);
  /// 0x0221.
  virtual void getLEDBoardRevisionNumber(IntegerCompletion completionHandler);
  /// 0x0239.
  virtual void getPCBConnectorPartNumber(IntegerCompletion completionHandler);
  /// 0x023B.
  virtual void getPCBConnectorRevision(IntegerCompletion completionHandler);
  /// 0x0233.
  virtual void getSDCardPartNumber(IntegerCompletion completionHandler);
  /// 0x024B, ASCII as the model number is.
  virtual void getSDCardBarcodeNumber(TextCompletion completionHandler);

 private:
  const std::shared_ptr<VevezIrodVersionRouter> vevezIrodVersionRouter_;
};

}  // namespace tessaryn
