// The neighbours' slots, filled by default with issue detection and the operation-time
// bookkeeping.
#include "tessaryn/dailysync/daily_sync_seams.h"

#include <mutex>
#include <utility>

#include "tessaryn/issues/ir_factory.h"
#include "tessaryn/sensors/motion_notification_handler.h"

namespace tessaryn {
namespace {

// Fills the issue-check slot when nothing else is installed. It holds no state, and both calls run
// on the caller's thread and go straight to IRFactory's static functions.
class IssueDetectionChecks final : public DailySyncIssueChecks {
 public:
  void checkForDistanceTravelledIssue(float distance, tessaryn::platform::Date date) override {
    IRFactory::checkForDistanceTravelledIssue(distance, date);
  }
  void checkForOperationTimeIssue(float operatingTime, tessaryn::platform::Date date) override {
    IRFactory::checkForOperationTimeIssue(operatingTime, date);
  }
};

class MotionDayEnd final : public DayEndOperationTime {
 public:
  void interruptOperationTimeForTheDay() override {
    OperationTimeNotificationHandler::interruptOperationTimeForTheDay();
  }
};

// One mutex guards both pointers; the four accessors below touch them with it held.
struct Slots {
  std::mutex mutex;
  std::shared_ptr<DailySyncIssueChecks> issueChecks;
  std::shared_ptr<DayEndOperationTime> operationTime;
};

// Allocated once and never deleted, so the slots stay usable while other static objects are being
// destroyed at exit.
Slots& slots() {
  static auto* instance = new Slots();
  return *instance;
}

}  // namespace

std::shared_ptr<DailySyncIssueChecks> dailySyncIssueChecks() {
  std::lock_guard lock(slots().mutex);
  // The default is built on the first request and then kept. After a null has been installed, the
  // next request builds a fresh one.
  if (!slots().issueChecks) slots().issueChecks = std::make_shared<IssueDetectionChecks>();
  // The returned copy shares ownership, so a caller can finish with it even if another thread
  // installs a replacement meanwhile.
  return slots().issueChecks;
}

void setDailySyncIssueChecks(std::shared_ptr<DailySyncIssueChecks> checks) {
  std::lock_guard lock(slots().mutex);
  slots().issueChecks = std::move(checks);
}

std::shared_ptr<DayEndOperationTime> dayEndOperationTime() {
  std::lock_guard lock(slots().mutex);
  if (!slots().operationTime) slots().operationTime = std::make_shared<MotionDayEnd>();
  return slots().operationTime;
}

void setDayEndOperationTime(std::shared_ptr<DayEndOperationTime> operationTime) {
  std::lock_guard lock(slots().mutex);
  slots().operationTime = std::move(operationTime);
}

}  // namespace tessaryn
