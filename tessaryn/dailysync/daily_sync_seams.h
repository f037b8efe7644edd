// What the daily sync asks of two neighbours that live elsewhere: issue detection checks each
// uploaded day's distance and operation time against the operational limits, and the
// operation-time bookkeeping splits a running session at the end of the day. Each is one
// interface, so tests can stand in for either.
#pragma once

#include <memory>

#include "tessaryn/platform/clock.h"

namespace tessaryn {

// Issue detection (IRFactory). Thread safety: called from an upload's completion (the main
// queue) before the pass moves on; an implementation hands longer work on to its own queue.
class DailySyncIssueChecks {
 public:
  virtual ~DailySyncIssueChecks() = default;
  // `distance` in kilometres; `date` lies inside the uploaded day.
  virtual void checkForDistanceTravelledIssue(float distance, tessaryn::platform::Date date) = 0;
  // `operatingTime` in minutes.
  virtual void checkForOperationTimeIssue(float operatingTime, tessaryn::platform::Date date) = 0;
};

// The operation-time bookkeeping (OperationTimeNotificationHandler). Thread safety: called on
// the main thread when the end-of-day timer fires.
class DayEndOperationTime {
 public:
  virtual ~DayEndOperationTime() = default;
  // Closes a running session at 23:59:59 UTC of yesterday and opens one from today's start.
  virtual void interruptOperationTimeForTheDay() = 0;
};

// The installed owners: by default IRFactory and OperationTimeNotificationHandler (null puts
// the default back). Thread safety: any thread.
std::shared_ptr<DailySyncIssueChecks> dailySyncIssueChecks();
void setDailySyncIssueChecks(std::shared_ptr<DailySyncIssueChecks> checks);
std::shared_ptr<DayEndOperationTime> dayEndOperationTime();
void setDayEndOperationTime(std::shared_ptr<DayEndOperationTime> operationTime);

}  // namespace tessaryn
