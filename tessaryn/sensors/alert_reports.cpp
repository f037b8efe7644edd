// Reading and setting the case's alert conditions.
#include "tessaryn/sensors/alert_reports.h"

#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/detail/requests.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"

namespace tessaryn {

namespace {

using detail::request;

using tessaryn::platform::NSError;

// Wraps a completion so that the answer, error or not, is passed on to the main queue.
// EnvironmentIssueReport uses it for its setters, as the routers answer on whatever queue the case
// link uses. The lambda is mutable because its captured completion would otherwise be const when
// handed to answerOnMain.
AlertSetCompletion setOnMain(AlertSetCompletion completion) {
  return [completion = std::move(completion)](std::optional<NSError> error) mutable {
    detail::answerOnMain(completion, std::move(error));
  };
}

// The counterpart of setOnMain for getters: list and error travel together in one answer, so the
// host never gets one without the other.
EnvironmentConditionsCompletion getOnMain(EnvironmentConditionsCompletion completion) {
  return [completion = std::move(completion)](std::vector<EnvironmentIssueCondition> conditions,
                                              std::optional<NSError> error) mutable {
    detail::answerOnMain(completion, std::move(conditions), std::move(error));
  };
}

}  // namespace

// --- Routers -----------------------------------------------------------------------------------

IMUIssueRouter::IMUIssueRouter() : IMUIssueRouter(std::make_shared<HardwareCommunicator>()) {}
// The default constructor delegates here with a new HardwareCommunicator. The requester is
// dereferenced on every request without a check, so it must not be null.
IMUIssueRouter::IMUIssueRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void IMUIssueRouter::setIMUAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                          AlertSetCompletion completionHandler) {
  // The reply carries nothing to decode, so the completion gets only an optional error. It is
  // passed on unwrapped and runs where the case link answers.
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void IMUIssueRouter::getIMUAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                          IMUConditionCompletion completionHandler) {
  // The empty optional is the result that goes with a request error. A reply the parser finds too
  // short also gives an empty optional but no error, so a caller has to test the condition itself
  // and not just the error.
  sendAndDecode(*requester_, std::move(requestMessage), std::optional<IMUIssueCondition>{},
                [](ByteSpan payload) { return ResponseParser::imuAlertCondition(payload); },
                std::move(completionHandler));
}

EnvironmentIssueRouter::EnvironmentIssueRouter()
    : EnvironmentIssueRouter(std::make_shared<HardwareCommunicator>()) {}
EnvironmentIssueRouter::EnvironmentIssueRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void EnvironmentIssueRouter::setBarometricAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage, AlertSetCompletion completionHandler) {
  // The message's opcode is not examined here. That is what lets the temperature and humidity
  // setters share this method with the barometric one.
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void EnvironmentIssueRouter::setHeatIndexAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage, AlertSetCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void EnvironmentIssueRouter::getBarometricAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage,
    EnvironmentConditionsCompletion completionHandler) {
  // The decoder depends on the method called, not on the opcode, so only tables of two records may
  // be read through here. If the first record is all zero and the second is set, the list has one
  // entry, which keeps the second position as its index; callers must not take the place in the
  // list for the place in the table.
  sendAndDecode(*requester_, std::move(requestMessage), std::vector<EnvironmentIssueCondition>{},
                [](ByteSpan payload) { return ResponseParser::barometricConditions(payload); },
                std::move(completionHandler));
}

void EnvironmentIssueRouter::getHeatIndexAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage,
    EnvironmentConditionsCompletion completionHandler) {
  // This table has six records, so it needs its own decoder: the barometric one reads two. With
  // records one and four set and the others all zero, the result has two entries that carry the
  // first and fourth positions.
  sendAndDecode(*requester_, std::move(requestMessage), std::vector<EnvironmentIssueCondition>{},
                [](ByteSpan payload) { return ResponseParser::heatIndexConditions(payload); },
                std::move(completionHandler));
}

// --- Reports -----------------------------------------------------------------------------------

IMUIssueReport::IMUIssueReport() = default;
// The router's requester constructor is private, so the router is made through RequesterAccess,
// which is its friend.
IMUIssueReport::IMUIssueReport(std::shared_ptr<HardwareRequester> requester)
    : imuIssueReport_(RequesterAccess::make<IMUIssueRouter>(std::move(requester))) {}

void IMUIssueReport::setIMUAlertCondition(const IMUIssueCondition& condition,
                                          AlertSetCompletion completionHandler) {
  // The completion is not wrapped in setOnMain, unlike those of EnvironmentIssueReport, so a host
  // that touches its screens from it has to change to the main queue first.
  imuIssueReport_.setIMUAlertCondition(request(OPCode::OPC_SET_IMU_ALERT_CONDITION, condition.data()),
                                       std::move(completionHandler));
}

void IMUIssueReport::getIMUAlertCondition(IMUConditionCompletion completionHandler) {
  // The request has no payload: the opcode alone names what is read.
  imuIssueReport_.getIMUAlertCondition(request(OPCode::OPC_GET_IMU_ALERT_CONDITION),
                                       std::move(completionHandler));
}

void IMUIssueReport::registerForIMUAlertNotification(
    std::string identifier, std::function<void(const IMU&)> completionHandler) {
  // The zero is the least interval between two deliveries, so no event is held back. The registry
  // is shared by the whole process, so an observer outlives the report object through which the
  // host works and stays until it is removed or replaced.
  IMUIssueNotificationHandler::observers().registerForNotification(
      std::move(identifier), 0, std::move(completionHandler));
}

void IMUIssueReport::deRegisterForIMUAlertNotification(const std::string& identifier) {
  // The identifier is the only key, so any code that knows it can remove the observer, whoever
  // registered it.
  IMUIssueNotificationHandler::observers().deRegisterForNotification(identifier);
}

EnvironmentIssueReport::EnvironmentIssueReport() = default;
EnvironmentIssueReport::EnvironmentIssueReport(std::shared_ptr<HardwareRequester> requester)
    : environmentIssueRouter_(
          RequesterAccess::make<EnvironmentIssueRouter>(std::move(requester))) {}

void EnvironmentIssueReport::setTemperatureAlertCondition(
    const EnvironmentIssueCondition& condition, AlertSetCompletion completionHandler) {
  // Only the opcode tells the case that this condition is for temperature. A wrong one would set
  // another quantity's table, and the router would not notice.
  environmentIssueRouter_.setBarometricAlertCondition(
      request(OPCode::OPC_SET_TEMPERATURE_ALERT_CONDITION, condition.data()),
      setOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::getTemperatureAlertCondition(
    EnvironmentConditionsCompletion completionHandler) {
  // Fits the barometric getter because the temperature table also has two records.
  environmentIssueRouter_.getBarometricAlertCondition(
      request(OPCode::OPC_GET_TEMPERATURE_ALERT_CONDITION), getOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::setHumidityAlertCondition(const EnvironmentIssueCondition& condition,
                                                       AlertSetCompletion completionHandler) {
  // The condition's bytes are built before the router is called, so the caller's condition need
  // not outlive this call.
  environmentIssueRouter_.setBarometricAlertCondition(
      request(OPCode::OPC_SET_HUMIDITY_ALERT_CONDITION, condition.data()),
      setOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::getHumidityAlertCondition(
    EnvironmentConditionsCompletion completionHandler) {
  // The decoded records do not pass through any check of the quantity, so the opcode here must
  // stay the partner of the one in setHumidityAlertCondition.
  environmentIssueRouter_.getBarometricAlertCondition(
      request(OPCode::OPC_GET_HUMIDITY_ALERT_CONDITION), getOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::setBarometricAlertCondition(
    const EnvironmentIssueCondition& condition, AlertSetCompletion completionHandler) {
  environmentIssueRouter_.setBarometricAlertCondition(
      request(OPCode::OPC_SET_BAROMETRIC_ALERT_CONDITION, condition.data()),
      setOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::getBarometricAlertCondition(
    EnvironmentConditionsCompletion completionHandler) {
  environmentIssueRouter_.getBarometricAlertCondition(
      request(OPCode::OPC_GET_BAROMETRIC_ALERT_CONDITION), getOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::setHeatIndexAlertCondition(
    const EnvironmentIssueCondition& condition, AlertSetCompletion completionHandler) {
  // The router's heat-index setter sends just as the barometric one does; it is the getter that
  // makes the separate pair necessary.
  environmentIssueRouter_.setHeatIndexAlertCondition(
      request(OPCode::OPC_SET_HEAT_INDEX_ALERT_CONDITION, condition.data()),
      setOnMain(std::move(completionHandler)));
}

void EnvironmentIssueReport::getHeatIndexAlertCondition(
    EnvironmentConditionsCompletion completionHandler) {
  // Has to use the heat-index getter: through the barometric one, the last four of the six records
  // would be lost.
  environmentIssueRouter_.getHeatIndexAlertCondition(
      request(OPCode::OPC_GET_HEAT_INDEX_ALERT_CONDITION), getOnMain(std::move(completionHandler)));
}

}  // namespace tessaryn
