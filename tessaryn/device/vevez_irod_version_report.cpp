// The version report and its router: fourteen readings over two decoding shapes, text and
// number, each answer moved to the main queue by the report.
#include "tessaryn/device/vevez_irod_version_report.h"

#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/detail/requests.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/hardware_requester.h"

namespace tessaryn {
namespace {

using detail::request;

// Answers questions about the identity of the case and its boards by pairing an opcode with a
// decoder. A report method builds the request, wraps the caller's completion so it runs on the
// main queue, and hands both to a router method. The router method picks one of the decoders below
// and passes it to getText or getInteger, which send the request and run the decoder on the
// reply's payload. The opcode lives only in the report and the decoder only in the router, so a
// new reading needs the two to agree.
std::optional<std::string> serialNumberText(ByteSpan data) {
  return ResponseParser::serialNumber(data);
}
// Payload bytes 2, 5, 4 become "2.5.4"; the text grows with the payload, so its number of parts is
// not fixed here.
std::optional<std::string> firmwareVersionText(ByteSpan data) {
  return ResponseParser::firmwareVersion(data);
}
// Shared by the model number and both barcode readings, so a change in the parser's model number
// rules changes the barcodes too.
std::optional<std::string> asciiText(ByteSpan data) {
  return ResponseParser::modelNumber(data);
}
// Bytes 0x34, 0x12 give 0x1234, which is 4660. A payload of one or three bytes gives 0, which a
// caller cannot tell from a real part number 0.
std::int64_t partNumberOf(ByteSpan data) {
  return ResponseParser::partNumber(data);
}
// The parser returns nothing when it has no revision to give; this turns that into 0, so the
// caller sees a plain number and no error.
std::int64_t revisionNumberOf(ByteSpan data) {
  return ResponseParser::revisionNumber(data).value_or(0);
}

// Returns a completion for the router that hops to the main queue before it calls the caller's.
// The caller's function is moved into the closure, which keeps it alive until the reply arrives,
// long after the report's method has returned.
TextCompletion textOnMain(TextCompletion completion) {
  return [completion = std::move(completion)](std::optional<std::string> text,
                                              std::optional<tessaryn::platform::NSError> error) {
    // The text and error are this call's own and can be moved; the captured completion is const
    // inside the lambda and is passed as it is.
    detail::answerOnMain(completion, std::move(text), std::move(error));
  };
}

// The number counterpart of textOnMain. On failure the value is the router's fallback 0, so the
// caller has to look at the error before using the number.
IntegerCompletion integerOnMain(IntegerCompletion completion) {
  return [completion = std::move(completion)](std::int64_t value,
                                              std::optional<tessaryn::platform::NSError> error) {
    detail::answerOnMain(completion, value, std::move(error));
  };
}

}  // namespace

// ---- Router ----

VevezIrodVersionRouter::VevezIrodVersionRouter()
    : VevezIrodVersionRouter(std::make_shared<HardwareCommunicator>()) {}

// Shares ownership of the requester, which must not be null: getText and getInteger dereference it
// without a check.
VevezIrodVersionRouter::VevezIrodVersionRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

// Common path of the text readings. The decoder is a plain function pointer, so it carries no
// captured state and stays valid however late the reply comes.
void VevezIrodVersionRouter::getText(std::shared_ptr<VintraMessage> requestMessage,
                                     std::optional<std::string> (*decode)(ByteSpan),
                                     TextCompletion completionHandler) {
  // The empty optional is the fallback handed to the completion when there is an error or no
  // payload to decode.
  sendAndDecode(*requester_, std::move(requestMessage), std::optional<std::string>{}, decode,
                std::move(completionHandler));
}

// Common path of the number readings; it differs from getText only in the result type and the
// fallback.
void VevezIrodVersionRouter::getInteger(std::shared_ptr<VintraMessage> requestMessage,
                                        std::int64_t (*decode)(ByteSpan),
                                        IntegerCompletion completionHandler) {
  // The fallback is spelled as std::int64_t so that it has the same type as the decoder's result
  // and the completion's first argument.
  sendAndDecode(*requester_, std::move(requestMessage), std::int64_t{0}, decode,
                std::move(completionHandler));
}

// Serves both the case and the main board serial number, since the request alone decides which one
// is read.
void VevezIrodVersionRouter::getVevezIrodSerialNumber(std::shared_ptr<VintraMessage> requestMessage,
                                                      TextCompletion completionHandler) {
  getText(std::move(requestMessage), serialNumberText, std::move(completionHandler));
}

// The only reading that uses the dotted decimal decoder; the raw bytes are numbers, not
// characters.
void VevezIrodVersionRouter::getVevezIrodFirmwareVersion(
    std::shared_ptr<VintraMessage> requestMessage, TextCompletion completionHandler) {
  getText(std::move(requestMessage), firmwareVersionText, std::move(completionHandler));
}

void VevezIrodVersionRouter::getVevezIrodModelNumber(std::shared_ptr<VintraMessage> requestMessage,
                                                     TextCompletion completionHandler) {
  getText(std::move(requestMessage), asciiText, std::move(completionHandler));
}

// Decodes exactly as the model number does, so a barcode that is not ASCII arrives as nothing with
// no error.
void VevezIrodVersionRouter::getBatteryManufacturingBarcodeNumber(
    std::shared_ptr<VintraMessage> requestMessage, TextCompletion completionHandler) {
  getText(std::move(requestMessage), asciiText, std::move(completionHandler));
}

void VevezIrodVersionRouter::getSDCardBarcodeNumber(std::shared_ptr<VintraMessage> requestMessage,
                                                    TextCompletion completionHandler) {
  getText(std::move(requestMessage), asciiText, std::move(completionHandler));
}

// The report uses this for the main board's part number. The four part number methods share one
// decoder and would give the same result for the same request.
void VevezIrodVersionRouter::getVevezIrodPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                                    IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), partNumberOf, std::move(completionHandler));
}

void VevezIrodVersionRouter::getBatteryManufacturingPartNumber(
    std::shared_ptr<VintraMessage> requestMessage, IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), partNumberOf, std::move(completionHandler));
}

void VevezIrodVersionRouter::getPCBConnectorPartNumber(
    std::shared_ptr<VintraMessage> requestMessage, IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), partNumberOf, std::move(completionHandler));
}

void VevezIrodVersionRouter::getSDCardPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                                 IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), partNumberOf, std::move(completionHandler));
}

// The report uses this for the main board's revision. As with the part numbers, the four revision
// methods differ in name, not in decoding.
void VevezIrodVersionRouter::getVevezIrodRevisionNumber(
    std::shared_ptr<VintraMessage> requestMessage, IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), revisionNumberOf, std::move(completionHandler));
}

void VevezIrodVersionRouter::getBatteryManufacturingRevisionNumber(
    std::shared_ptr<VintraMessage> requestMessage, IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), revisionNumberOf, std::move(completionHandler));
}

// Payload byte 0x03 gives 3; bytes after the first do not change the result.
void VevezIrodVersionRouter::getLEDBoardRevisionNumber(
    std::shared_ptr<VintraMessage> requestMessage, IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), revisionNumberOf, std::move(completionHandler));
}

void VevezIrodVersionRouter::getPCBConnectorRevision(std::shared_ptr<VintraMessage> requestMessage,
                                                     IntegerCompletion completionHandler) {
  getInteger(std::move(requestMessage), revisionNumberOf, std::move(completionHandler));
}

// ---- Report ----

VevezIrodVersionReport::VevezIrodVersionReport()
    : VevezIrodVersionReport(std::make_shared<VevezIrodVersionRouter>()) {}

// The router may be shared with other reports, as neither class keeps state between readings. It
// must not be null, because every reading calls through it.
VevezIrodVersionReport::VevezIrodVersionReport(std::shared_ptr<VevezIrodVersionRouter> router)
    : vevezIrodVersionRouter_(std::move(router)) {}

// The pattern for all readings below: a fresh request for each call, and the completion wrapped
// before the router sees it. Passing the caller's completion unwrapped would run it on whichever
// thread the request path answers.
void VevezIrodVersionReport::getVevezIrodSerialNumber(TextCompletion completionHandler) {
  vevezIrodVersionRouter_->getVevezIrodSerialNumber(request(OPCode::OPC_READ_CASE_SERIAL_NUMBER),
                                                    textOnMain(std::move(completionHandler)));
}

// Goes through the case serial number's router method with a different opcode, so both serial
// numbers are always decoded alike.
void VevezIrodVersionReport::getMainBoardSerialNumber(TextCompletion completionHandler) {
  vevezIrodVersionRouter_->getVevezIrodSerialNumber(request(OPCode::OPC_READ_CASE_SRL_NUM),
                                                    textOnMain(std::move(completionHandler)));
}

// The opcode must stay paired with the firmware decoder: sent through the serial number method,
// the same reply would come back as base32 text.
void VevezIrodVersionReport::getVevezIrodFirmwareVersion(TextCompletion completionHandler) {
  vevezIrodVersionRouter_->getVevezIrodFirmwareVersion(request(OPCode::OPC_CASE_FRMWRE_VRSN),
                                                       textOnMain(std::move(completionHandler)));
}

void VevezIrodVersionReport::getVevezIrodModelNumber(TextCompletion completionHandler) {
  vevezIrodVersionRouter_->getVevezIrodModelNumber(request(OPCode::OPC_READ_MNFCTRNG_MODL_NUM),
                                                   textOnMain(std::move(completionHandler)));
}

// A number reading needs integerOnMain, whose completion type matches what the router's getInteger
// expects.
void VevezIrodVersionReport::getMainBoardPartNumber(IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getVevezIrodPartNumber(request(OPCode::OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID),
                                                  integerOnMain(std::move(completionHandler)));
}

void VevezIrodVersionReport::getMainBoardRevisionNumber(IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getVevezIrodRevisionNumber(request(OPCode::OPC_READ_MAIN_PCB_RVSN_ID),
                                                      integerOnMain(std::move(completionHandler)));
}

// Part number, revision and barcode of the battery pack are three separate requests, so one can
// fail while the others succeed.
void VevezIrodVersionReport::getBatteryManufacturingPartNumber(
    IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getBatteryManufacturingPartNumber(
      request(OPCode::OPC_READ_MNFCTRNG_BATT_PRT_NUM), integerOnMain(std::move(completionHandler)));
}

void VevezIrodVersionReport::getBatteryManufacturingRevisionNumber(
    IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getBatteryManufacturingRevisionNumber(
      request(OPCode::OPC_READ_MNFCTRNG_BATT_RVSN_ID), integerOnMain(std::move(completionHandler)));
}

// Takes the text path although the part number and revision of the same pack take the number path.
void VevezIrodVersionReport::getBatteryManufacturingBarcodeNumber(
    TextCompletion completionHandler) {
  vevezIrodVersionRouter_->getBatteryManufacturingBarcodeNumber(
      request(OPCode::OPC_READ_MNFCTRNG_BATT_BARCODE), textOnMain(std::move(completionHandler)));
}

void VevezIrodVersionReport::getLEDBoardRevisionNumber(IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getLEDBoardRevisionNumber(request(OPCode::OPC_READ_LED_BOARD_RVSN_ID),
                                                     integerOnMain(std::move(completionHandler)));
}

// An answer of 0 without an error can mean a payload that was not two bytes long.
void VevezIrodVersionReport::getPCBConnectorPartNumber(IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getPCBConnectorPartNumber(
      request(OPCode::OPC_READ_CONNECTOR_PCB_PRT_NUM), integerOnMain(std::move(completionHandler)));
}

void VevezIrodVersionReport::getPCBConnectorRevision(IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getPCBConnectorRevision(request(OPCode::OPC_READ_CONNECTOR_PCB_RVSN_ID),
                                                   integerOnMain(std::move(completionHandler)));
}

void VevezIrodVersionReport::getSDCardPartNumber(IntegerCompletion completionHandler) {
  vevezIrodVersionRouter_->getSDCardPartNumber(request(OPCode::OPC_READ_SD_CARD_PRT_NUM),
                                               integerOnMain(std::move(completionHandler)));
}

// Like the battery barcode, an empty reply gives nothing and no error, so callers must handle a
// missing text apart from a failure.
void VevezIrodVersionReport::getSDCardBarcodeNumber(TextCompletion completionHandler) {
  vevezIrodVersionRouter_->getSDCardBarcodeNumber(request(OPCode::OPC_READ_SD_CARD_BARCODE),
                                                  textOnMain(std::move(completionHandler)));
}

}  // namespace tessaryn
