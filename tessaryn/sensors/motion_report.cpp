// The motion report: history on the main queue and the two observer registries.
#include "tessaryn/sensors/motion_report.h"

#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/sensors/motion_notification_handler.h"

namespace tessaryn {

// Connects the public motion calls to the code that does the work. A history request goes to the
// motion rows' query, and its answer is passed on to the main queue. The registration functions
// forward to two separate registries, one for samples and one for closed sessions, so the same
// identifier can be used in both without a clash. The report itself keeps no state here.
void MotionReport::getHistoricalMotionDetails(
    tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate,
    std::optional<tessaryn::platform::TimeZone> timeZone,
    std::function<void(std::optional<HistoryByDay>)> completionHandler) const {
  MOMotionDetails::getHistoricalData(
      fromDate, toDate, timeZone,
      [completion = std::move(completionHandler)](std::optional<HistoryByDay> history) mutable {
        // The captured completion is moved out, which is why the lambda is mutable and why the
        // query may call it only once.
        detail::answerOnMain(std::move(completion), std::move(history));
      });
}

void MotionReport::registerForNotification(std::string identifier,
                                           std::function<void(const Motion&)> completionHandler) {
  // The interval is fixed at 0 here, whereas EnvironmentReport lets its caller choose one.
  MotionNotificationHandler::observers().registerForNotification(std::move(identifier), 0,
                                                                 std::move(completionHandler));
}

void MotionReport::deRegisterForNotification(const std::string& identifier) {
  MotionNotificationHandler::observers().deRegisterForNotification(identifier);
}

void MotionReport::registerForNotificationForOperationTime(
    std::string identifier, std::function<void(const OperationTime&)> completionHandler) {
  OperationTimeNotificationHandler::observers().registerForNotification(
      std::move(identifier), 0, std::move(completionHandler));
}

void MotionReport::deRegisterForNotificationForOperationTime(const std::string& identifier) {
  OperationTimeNotificationHandler::observers().deRegisterForNotification(identifier);
}

}  // namespace tessaryn
