// Motion samples and the motion sessions (operation time) made from them.
#include "tessaryn/sensors/motion_notification_handler.h"

#include <memory>
#include <string>
#include <utility>

#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

namespace {

using tessaryn::platform::Date;
using Context = TSDatabaseManager::Context;
using Row = std::shared_ptr<MOMotionDetails>;

// Reached only on the queue.
struct Sessions {
  Row current;
  Row previous;
  TSDatabaseManager::ContextPtr context;
};

Sessions& sessions() {
  static auto* instance = new Sessions();
  return *instance;
}

// The current case row's copy in `context`; null without one.
std::shared_ptr<MOVevezIrod> caseRowIn(Context& context) {
  const auto current = TessarynSettingsAccess::vevezIrodMO();
  if (!current) return nullptr;
  return getObject<MOVevezIrod>(*current, context);
}

// The session ends at `stopped`; its length is the whole seconds since it started.
void close(MOMotionDetails& row, Date stopped, Date updated) {
  row.setValue("motionStopped", stopped);
  row.setValue("updatedAt", updated);
  row.setValue("motionTime", static_cast<double>(seconds(stopped, row.motionStarted())));
}

// Observers get a copy: the row belongs to the handler's context and keeps changing.
OperationTime snapshot(const MOMotionDetails& row) {
  return {row.motionStarted(), row.motionStopped(), row.motionId(), row.motionTime()};
}

void save(const TSDatabaseManager::ContextPtr& context) {
  if (context) TSDatabaseManager::saveManagedObjectContext(*context);
}

void closeAndPost(Sessions& s, Date now) {
  close(*s.current, now, now);
  NotificationPosting::post(OperationTimeNotificationHandler::observers(), snapshot(*s.current));
  save(s.context);
  s.previous = std::exchange(s.current, nullptr);
}

void handle(const Motion& motion) {
  if (!motion.isMeasurementsValid()) {
    print(PrintCategory::Error, "Received motion is not valid.");
    return;
  }
  auto& s = sessions();
  const Date now = motion.timeStamp();
  if (motion.isActiveMotion()) {
    if (s.current) return;
    if (!s.context) s.context = TSDatabaseManager::shared().memorySaveContext();
    const auto vevezIrod = caseRowIn(*s.context);
    if (!vevezIrod) return;
    s.current = MOMotionDetails::insert(now, now, vevezIrod, *s.context);
    return;
  }
  if (!s.current) return;
  if (!s.previous ||
      s.previous->motionStopped() + OperationTimeNotificationHandler::kDefaultOperationTime <
          s.current->motionStarted()) {
    closeAndPost(s, now);
    return;
  }
  // A short pause: the session before is extended over the pause and this one, and this
  // one's row goes.
  close(*s.previous, now, now);
  if (s.context) {
    if (auto running = getObject<MOMotionDetails>(*s.current, *s.context)) {
      s.context->deleteObject(running);
    }
  }
  save(s.context);
  s.current = nullptr;
}

void splitAtMidnight(Date now) {
  auto& s = sessions();
  if (!s.current || !s.context) return;
  const auto dayBefore = dateBeforeDays(now, 1);
  if (!dayBefore) return;
  const Date end = endOfTheDay(*dayBefore);
  // A session that began after the day before ended has nothing to split off.
  if (!(s.current->motionStarted() < end)) return;
  // The running row is written first, so that the new context finds it.
  save(s.context);
  auto context = TSDatabaseManager::shared().memorySaveContext();
  const auto vevezIrod = caseRowIn(*context);
  if (!vevezIrod) return;
  const auto running = getObject<MOMotionDetails>(*s.current, *context);
  if (!running) return;
  close(*running, end, now);
  save(context);
  // The day before is closed for good: the session going on today is not merged back into
  // it when it stops.
  s.previous = nullptr;
  s.current = MOMotionDetails::insert(startOfTheDay(now), now, vevezIrod, *context);
  s.context = std::move(context);
}

void stop(Date now) {
  auto& s = sessions();
  if (!s.current || !s.context) return;
  close(*s.current, now, now);
  save(s.context);
  s.current = nullptr;
  s.previous = nullptr;
}

}  // namespace

// --- Motion ----------------------------------------------------------------------------------

TessarynNotificationCenter<Motion>& MotionNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<Motion>();
  return *registry;
}

void MotionNotificationHandler::parseData(const std::optional<Bytes>& data) {
  if (!data) {
    print(PrintCategory::Error, "MotionNotificationHandler: Notification without data");
    return;
  }
  const auto motion = ResponseParser::motion(*data);
  if (!motion) {
    print(PrintCategory::Error, "MotionNotificationHandler: motion sample of " +
                                    std::to_string(data->size()) +
                                    " bytes is too short; notification dropped");
    return;
  }
  // Every decoded sample is stored, whether or not anyone observes it.
  PrimaryCoreDataSynchroniser::shared().saveMotion(*motion);
  print(PrintCategory::HwCommunication, motion->description());
  NotificationPosting::post(observers(), *motion);
  OperationTimeNotificationHandler::handleMotionEvent(*motion);
}

void MotionEventNotificationHandler::parseData(const std::optional<Bytes>&) {}

// --- Operation time --------------------------------------------------------------------------

tessaryn::platform::DispatchQueue OperationTimeNotificationHandler::queue() {
  static const auto* serial = new tessaryn::platform::DispatchQueue("OperationTimeQueue");
  return *serial;
}

TessarynNotificationCenter<OperationTime>& OperationTimeNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<OperationTime>();
  return *registry;
}

void OperationTimeNotificationHandler::handleMotionEvent(const Motion& motion) {
  queue().async([motion] { handle(motion); });
}

void OperationTimeNotificationHandler::interruptOperationTimeForTheDay() {
  queue().async([now = tessaryn::platform::now()] { splitAtMidnight(now); });
}

void OperationTimeNotificationHandler::stopOperationTimeCalculation() {
  queue().async([now = tessaryn::platform::now()] { stop(now); });
}

void OperationTimeNotificationHandler::reset() {
  queue().async([] { sessions() = Sessions{}; });
}

}  // namespace tessaryn
