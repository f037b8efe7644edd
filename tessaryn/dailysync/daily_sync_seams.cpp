// The neighbours' slots and the stand-ins that fill them until the owners arrive.
#include "tessaryn/dailysync/daily_sync_seams.h"

#include <mutex>
#include <utility>

#include "tessaryn/lifecycle/lifecycle_services.h"

namespace tessaryn {
namespace {

class UnavailableIssueChecks final : public DailySyncIssueChecks {
 public:
  void checkForDistanceTravelledIssue(float, tessaryn::platform::Date) override {
    logNotAvailable("IRFactory.checkForDistanceTravelledIssue is");
  }
  void checkForOperationTimeIssue(float, tessaryn::platform::Date) override {
    logNotAvailable("IRFactory.checkForOperationTimeIssue is");
  }
};

class UnavailableOperationTime final : public DayEndOperationTime {
 public:
  void interruptOperationTimeForTheDay() override {
    logNotAvailable("OperationTimeNotificationHandler.interruptOperationTimeForTheDay is");
  }
};

struct Slots {
  std::mutex mutex;
  std::shared_ptr<DailySyncIssueChecks> issueChecks;
  std::shared_ptr<DayEndOperationTime> operationTime;
};

Slots& slots() {
  static auto* instance = new Slots();
  return *instance;
}

}  // namespace

std::shared_ptr<DailySyncIssueChecks> dailySyncIssueChecks() {
  std::lock_guard lock(slots().mutex);
  if (!slots().issueChecks) slots().issueChecks = std::make_shared<UnavailableIssueChecks>();
  return slots().issueChecks;
}

void setDailySyncIssueChecks(std::shared_ptr<DailySyncIssueChecks> checks) {
  std::lock_guard lock(slots().mutex);
  slots().issueChecks = std::move(checks);
}

std::shared_ptr<DayEndOperationTime> dayEndOperationTime() {
  std::lock_guard lock(slots().mutex);
  if (!slots().operationTime) slots().operationTime = std::make_shared<UnavailableOperationTime>();
  return slots().operationTime;
}

void setDayEndOperationTime(std::shared_ptr<DayEndOperationTime> operationTime) {
  std::lock_guard lock(slots().mutex);
  slots().operationTime = std::move(operationTime);
}

}  // namespace tessaryn
