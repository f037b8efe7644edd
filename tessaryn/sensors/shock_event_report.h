// The public entry to the case's shock detection. So far it sets the two shock alert
// conditions, the user-defined one and the Tessaryn-defined (permanent) one, which the settings
// push after each connection and on each settings update; the alert log, reading conditions
// back and the event observers join it here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

using ShockConditionCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

// The 7-byte condition: enable byte 1 or 0, the magnitude as a little-endian float in the
// case's own unit, the low 16 bits of the free-fall time, low byte first.
Bytes shockAlertConditionData(bool isEnabled, float magnitude, std::int64_t freefallTime);

// Keeps no state. Thread safety: any thread; completions run once, where the request path
// answers.
class ShockEventRouter {
 public:
  ShockEventRouter();
  explicit ShockEventRouter(std::shared_ptr<HardwareRequester> requester);
  void setShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                              ShockConditionCompletion completionHandler);
  void setPermanentShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                       ShockConditionCompletion completionHandler);

 private:
  std::shared_ptr<HardwareRequester> requester_;
};

// Thread safety: any thread.
class ShockEventReport {
 public:
  ShockEventReport();
  explicit ShockEventReport(std::shared_ptr<HardwareRequester> requester);

  // OPC_SET_SHOCK_ALERT_CONDITION; the completion runs on the main queue.
  void setShockAlertCondition(bool isEnabled, float magnitude, std::int64_t freefallTime,
                              ShockConditionCompletion completionHandler);
  // OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION; the completion runs where the request path answers
  // (the reply queue for a reply, the main queue for a time-out).
  void setPermanentShockAlertCondition(bool isEnabled, float magnitude, std::int64_t freefallTime,
                                       ShockConditionCompletion completionHandler);

 private:
  ShockEventRouter shockEventRouter_;
};

}  // namespace tessaryn
