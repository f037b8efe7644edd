// The case report: one request message per operation, handed to the router; the battery and
// charging answers are moved to the main queue.
#include "tessaryn/device/vevez_irod_report.h"

#include <optional>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/detail/requests.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/link/byte_conversions.h"

namespace tessaryn {
namespace {

using detail::request;

// Turns a 16-bit argument into the payload container that request() takes. The charge duration and
// the update interval both go through here, so the two commands encode their number the same way.
Bytes littleEndian(std::uint16_t value) {
  const auto bytes = byteValue(value);
  return Bytes(bytes.begin(), bytes.end());
}

// Wraps a completion so that its answer moves to the main queue. The wrapper itself is never
// empty, even around an empty completion, so an emptiness check further down the path does not see
// that the caller passed none.
CommandCompletion commandOnMain(CommandCompletion completion) {
  return [completion = std::move(completion)](std::optional<tessaryn::platform::NSError> error) {
    detail::answerOnMain(completion, std::move(error));
  };
}

}  // namespace

VevezIrodReport::VevezIrodReport() : VevezIrodReport(std::make_shared<VevezIrodRouter>()) {}

// The router must not be null, because the request methods call through it without a check.
VevezIrodReport::VevezIrodReport(std::shared_ptr<VevezIrodRouter> router)
    : vevezIrodRouter_(std::move(router)) {}

// The completion is handed on as it is, without a move to the main queue. SensorReport blocks its
// own thread until this answer arrives, and this way its wait does not depend on the main queue
// being free.
void VevezIrodReport::getListOfSensors(SensorListCompletion completionHandler) {
  vevezIrodRouter_->getListOfSensors(request(OPCode::OPC_GET_LIST_OF_SENSORS),
                                     std::move(completionHandler));
}

// Only the opcode differs from getListOfSensors(); the router method, and with it the decoder, is
// the same.
void VevezIrodReport::getListOfSensorsIds(SensorListCompletion completionHandler) {
  vevezIrodRouter_->getListOfSensors(request(OPCode::OPC_READ_SENSOR_ID),
                                     std::move(completionHandler));
}

// The opcode in the message is what selects the end cap, since the router treats both part number
// requests alike. Swapping the opcodes here would swap the end caps without any error.
void VevezIrodReport::getEndcapOnePartNumber(IntegerCompletion completionHandler) {
  vevezIrodRouter_->getEndcapOnePartNumber(request(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID),
                                           std::move(completionHandler));
}

void VevezIrodReport::getEndcapTwoPartNumber(IntegerCompletion completionHandler) {
  vevezIrodRouter_->getEndcapTwoPartNumber(request(OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID),
                                           std::move(completionHandler));
}

void VevezIrodReport::getEndcapOneRevision(IntegerCompletion completionHandler) {
  vevezIrodRouter_->getEndcapOneRevision(request(OPCode::OPC_READ_ENDCAP_1_RVSN_ID),
                                         std::move(completionHandler));
}

void VevezIrodReport::getEndcapTwoRevision(IntegerCompletion completionHandler) {
  vevezIrodRouter_->getEndcapTwoRevision(request(OPCode::OPC_READ_ENDCAP_2_RVSN_ID),
                                         std::move(completionHandler));
}

// Uses the router's revision method on purpose of its decoding: the barcode reply is read just as
// a revision is, and only the opcode tells the two requests apart.
void VevezIrodReport::getEndcapOneBarcodeNumber(IntegerCompletion completionHandler) {
  vevezIrodRouter_->getEndcapOneRevision(request(OPCode::OPC_READ_ENDCAP_1_BARCODE_NUMBER),
                                         std::move(completionHandler));
}

void VevezIrodReport::getEndcapTwoBarcodeNumber(IntegerCompletion completionHandler) {
  vevezIrodRouter_->getEndcapTwoRevision(request(OPCode::OPC_READ_ENDCAP_2_BARCODE_NUMBER),
                                         std::move(completionHandler));
}

// Unlike the charging and interval commands below, this completion is not wrapped by
// commandOnMain(), so it runs on whichever thread the request path answers.
void VevezIrodReport::softwareReset(CommandCompletion completionHandler) {
  vevezIrodRouter_->softwareReset(request(OPCode::OPC_RESET_CASE), std::move(completionHandler));
}

// The lambda owns the caller's completion until the reply comes and captures nothing of this
// report, so the report may be gone by then.
void VevezIrodReport::getVevezIrodBatteryDetails(BatteryDetailsCompletion completionHandler) {
  vevezIrodRouter_->getVevezIrodBatteryDetails(
      request(OPCode::OPC_CASE_BATT_STATUS),
      [completion = std::move(completionHandler)](std::optional<BatteryInfo> battery,
                                                  std::optional<tessaryn::platform::NSError> error) {
        detail::answerOnMain(completion, std::move(battery), std::move(error));
      });
}

// The duration is in seconds and limited by its 16 bits to 65535. That is why PowerManagement caps
// its period at 1092 minutes: 1092 * 60 = 65520 fits, while 1093 * 60 = 65580 would not.
void VevezIrodReport::chargeSmartphone(std::uint16_t duration,
                                       CommandCompletion completionHandler) {
  vevezIrodRouter_->chargeSmartphone(request(OPCode::OPC_CHARGE_TABLET, littleEndian(duration)),
                                     commandOnMain(std::move(completionHandler)));
}

void VevezIrodReport::setCaseBatteryStatusUpdateInterval(std::uint16_t interval,
                                                         CommandCompletion completionHandler) {
  vevezIrodRouter_->setCaseBatteryStatusUpdateInterval(
      request(OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL, littleEndian(interval)),
      commandOnMain(std::move(completionHandler)));
}

// Sends nothing to the case and uses no router: the observer goes into the list that observers()
// returns, which is why it does not depend on a report object.
void VevezIrodReport::registerForBatteryStatusNotification(
    std::string identifier, std::function<void(const BatteryInfo&)> completionHandler) {
  BatteryStatusNotificationHandler::observers().registerForNotification(
      std::move(identifier), 0,
      [completion = std::move(completionHandler)](const BatteryInfo& battery) {
        // An empty handler still takes up its identifier but is skipped here, because calling an
        // empty std::function throws.
        if (completion) completion(battery);
      });
}

// Needs the same identifier text as the registration, the only handle an observer has.
void VevezIrodReport::deRegisterForBatteryStatusNotification(const std::string& identifier) {
  BatteryStatusNotificationHandler::observers().deRegisterForNotification(identifier);
}

}  // namespace tessaryn
