// The seventeen steps that follow every connection of a case, and what the parts below the
// lifecycle may ask of the post-connect queue: finish their own step, or run the steps again
// from one of them. The post-connect manager (lifecycle) answers; it hands itself over here
// when it is made, and before that there is no queue, so nothing to finish or restart.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

// Declaration order is execution order; the underlying value is the step's position.
enum class PostConnectStep : int {
  connectionAudio = 0,
  vevezIrodDetails,
  vevezIrodSensorDetails,
  turnOnSensorNotifications,
  powerManagement,
  registrationProcess,
  downloadMQTTCertificate,
  getDeviceSettings,
  configurableRateRecords,
  issueReporting,
  standartDailySync,
  calculateDistanceTravel,
  updateBatteryStatus,
  updateLocation,
  syncOfflineDatabase,
  startSafeDriverJourney,
  historicalDataCleanup,
};

template <>
struct EnumCases<PostConnectStep> {
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(PostConnectStep, connectionAudio),
      TESSARYN_ENUM_CASE(PostConnectStep, vevezIrodDetails),
      TESSARYN_ENUM_CASE(PostConnectStep, vevezIrodSensorDetails),
      TESSARYN_ENUM_CASE(PostConnectStep, turnOnSensorNotifications),
      TESSARYN_ENUM_CASE(PostConnectStep, powerManagement),
      TESSARYN_ENUM_CASE(PostConnectStep, registrationProcess),
      TESSARYN_ENUM_CASE(PostConnectStep, downloadMQTTCertificate),
      TESSARYN_ENUM_CASE(PostConnectStep, getDeviceSettings),
      TESSARYN_ENUM_CASE(PostConnectStep, configurableRateRecords),
      TESSARYN_ENUM_CASE(PostConnectStep, issueReporting),
      TESSARYN_ENUM_CASE(PostConnectStep, standartDailySync),
      TESSARYN_ENUM_CASE(PostConnectStep, calculateDistanceTravel),
      TESSARYN_ENUM_CASE(PostConnectStep, updateBatteryStatus),
      TESSARYN_ENUM_CASE(PostConnectStep, updateLocation),
      TESSARYN_ENUM_CASE(PostConnectStep, syncOfflineDatabase),
      TESSARYN_ENUM_CASE(PostConnectStep, startSafeDriverJourney),
      TESSARYN_ENUM_CASE(PostConnectStep, historicalDataCleanup),
  };
};

inline constexpr std::size_t kPostConnectStepCount = EnumCases<PostConnectStep>::all.size();

// The post-connect queue's operations that other subsystems call. Thread safety: any thread;
// the work is done on the main thread (see PostConnectManager).
class PostConnectControl {
 public:
  virtual ~PostConnectControl() = default;
  // True when there is a queue and none of its steps is left due.
  virtual bool hasFinishedQueue() const = 0;
  // `step`'s work is done; the next due step starts.
  virtual void markAsFinish(PostConnectStep step) = 0;
  // Makes `fromStep` and every step after it due again and starts the next due one.
  virtual void restartQueue(PostConnectStep fromStep) = 0;
  // The same, with `skipping` marked done before anything starts.
  virtual void restartQueue(PostConnectStep fromStep, std::vector<PostConnectStep> skipping) = 0;
  // The connected case's row has become current after the connection found none (it could
  // not be stored then): the step that waits for it, and those after it, run now, once.
  virtual void caseRowBecameCurrent() = 0;
};

// The queue's control, or null before the post-connect manager is made. The control must live
// until the process ends (the manager is never destroyed). Thread safety: any thread.
PostConnectControl* postConnectControl();
void setPostConnectControl(PostConnectControl* control);

}  // namespace tessaryn
