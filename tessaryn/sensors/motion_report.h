/// @file
/// The public entry to the case's motion: observers of the motion samples the case pushes and
/// of the motion sessions (operation time) closed from them, and the stored sessions of a date
/// range grouped by day. It sends nothing to the case.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/date.h"
#include "tessaryn/model/motion.h"

namespace tessaryn {

/// The case's motion: the samples it pushes, the motion sessions (operation time) closed from
/// them, and the stored sessions of a date range by day.
///
/// Thread safety: any thread. Completions and observers run on the main queue, never inside
/// the call.
class TESSARYN_EXPORT MotionReport {
 public:
  /// Motion sessions keyed by the start of the day they started on.
  using HistoryByDay = std::map<tessaryn::platform::Date, std::vector<OperationTime>>;

  /// The connected case's sessions whose rows were created from the start of `fromDate`'s day to
  /// the end of `toDate`'s day, in `timeZone` (UTC without one), keyed by the start of the day
  /// each session started on, oldest first within a day. Nothing without a connected case or
  /// when the query fails; an empty map for a range without sessions. The store is read on a
  /// worker queue; the completion runs on the main queue.
  void getHistoricalMotionDetails(
      tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate,
      std::optional<tessaryn::platform::TimeZone> timeZone,
      std::function<void(std::optional<HistoryByDay>)> completionHandler) const;

  /// Registers `completionHandler` for every motion sample the case pushes, on the main queue;
  /// a second registration with the same identifier replaces the first. The registration
  /// outlives any report.
  static void registerForNotification(std::string identifier,
                                      std::function<void(const Motion&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForNotification(const std::string& identifier);

  /// Registers `completionHandler` for every motion session closed from now on, as a copy of its
  /// row, on the main queue; a second registration with the same identifier replaces the first.
  static void registerForNotificationForOperationTime(
      std::string identifier, std::function<void(const OperationTime&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForNotificationForOperationTime(const std::string& identifier);
};

}  // namespace tessaryn
