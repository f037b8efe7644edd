// The seventeen steps that follow every connection of a case, and the queue that records which
// of them are done. The queue is a plain value: it never runs a step; the post-connect manager
// owns the only one and decides what runs next from it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// The name of the manager operation that runs `step` ("stepPlayConnectionAudio", ...).
std::string_view stepHandlerName(PostConnectStep step);

// Thread safety: a value without a lock; one thread at a time per instance. Its operations
// log through the categorised logger and call nothing else.
class PostConnectQueue {
 public:
  struct Entry {
    PostConnectStep step;
    bool isProcessed = false;
    // The name of the step's handler, as stepHandlerName() gives it.
    std::string_view selector;

    bool operator==(const Entry&) const = default;
  };

  // The list for the current configuration: core-app steps when the stored host
  // configuration says so, the safe-driver step when its keychain switch is on. Both are
  // read once, here.
  PostConnectQueue();
  // The list for the given flags, read from nowhere else.
  PostConnectQueue(bool isCoreApp, bool safeDriverEnabled);

  const std::vector<Entry>& steps() const { return steps_; }
  bool isEmpty() const { return steps_.empty(); }
  // True when no entry is left due (an empty list counts as finished).
  bool finishedSteps() const;
  // The first due entry in list order, or nothing.
  std::optional<Entry> nextStep() const;
  bool contains(PostConnectStep step) const;

  void markAsFinished(PostConnectStep step);
  // Makes `fromStep` and every entry after it due again, whatever their flags were.
  void restartQueue(PostConnectStep fromStep);
  // Marks the given steps done; steps not in the list are ignored.
  void skipSteps(const std::vector<PostConnectStep>& steps);
  void stopQueue();

  // "[(step: connectionAudio, isProcessed: true, selector: stepPlayConnectionAudio), ...]"
  std::string description() const;

 private:
  std::vector<Entry> steps_;
};

}  // namespace tessaryn
