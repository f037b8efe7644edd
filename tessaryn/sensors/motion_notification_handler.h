// Motion as the case pushes it, and the operation time derived from it. Each motion sample
// (0x030A) is stored, handed to the motion observers and fed to the operation-time handler,
// which turns "moving" and "at rest" into motion sessions: one MOMotionDetails row per period
// of motion, pauses of up to 15 minutes merged into the session before them, a session that
// runs at midnight split at the day boundary, a running session closed on disconnection.
// The motion-event notification (0x0341) is ignored.
#pragma once

#include <optional>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/model/motion.h"

namespace tessaryn {

// Thread safety: parseData() runs on the session's processing thread, one notification at a
// time; the registry may be used from any thread; observers run on the main queue.
class MotionNotificationHandler {
 public:
  MotionNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data);
  static TessarynNotificationCenter<Motion>& observers();
};

// The case's motion-event notification carries nothing the framework uses.
class MotionEventNotificationHandler {
 public:
  MotionEventNotificationHandler() = delete;
  static void parseData(const std::optional<Bytes>& data);
};

// The running session, the last closed one (which a session starting within the pause limit
// extends instead of making a row of its own) and the database context the rows live in.
// Thread safety: every operation may be called from any thread and returns at once; the work
// runs in call order on the serial queue "OperationTimeQueue", so samples, the day split and
// the stop never interleave. Observers receive a copy of each closed session, on the main
// queue. A session's row is written to the store when the session closes, is merged into the
// one before, is split at midnight or is stopped.
class OperationTimeNotificationHandler {
 public:
  OperationTimeNotificationHandler() = delete;

  // The longest pause, in seconds, across which two sessions become one.
  static constexpr double kDefaultOperationTime = 900.0;

  // One decoded sample; times are the sample's own time stamp. Invalid samples change nothing.
  static void handleMotionEvent(const Motion& motion);
  // For the end-of-day timer, just after midnight (UTC): a session running across midnight is
  // closed at 23:59:59 of the day before and goes on as a new session from 00:00:00 today.
  static void interruptOperationTimeForTheDay();
  // For the disconnect teardown: a running session is closed now (its stop time, length and
  // update time written), and no later session is merged into one from before.
  static void stopOperationTimeCalculation();

  // Observers of closed sessions.
  static TessarynNotificationCenter<OperationTime>& observers();

  // The queue the state lives on: a test waits for it with queue().sync([] {}).
  static tessaryn::platform::DispatchQueue queue();
  // Forgets the sessions and the context, on the queue (for tests).
  static void reset();
};

}  // namespace tessaryn
