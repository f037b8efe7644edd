// The device report: what hardware and software make up the enrolled installation (the case
// with its boards, battery, firmware, sensors and back-cap peripherals, and the phone with its
// push token, identifiers, system and app version), posted to rest/device/update after each
// login of the enrolment flow. Some blocks are fixed samples that the server's format expects
// in every report, whatever is attached.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/error.h"
#include "tessaryn/webservice/call_until_taken.h"

namespace tessaryn {

class VevezIrodDetails;

// Thread safety: any thread; the report is built on the caller's thread from values read at
// that moment. The completion runs on the main queue (at once on the calling thread for 400
// and for the request path's early failures).
class UpdateDeviceService {
 public:
  using Completion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

  // Builds and posts the report of the connected case; 400 without a connected case or
  // without a server address, and nothing is sent. `turnTaken`: it goes with the turn of the
  // enrolment run that sends it (RequestModel::turnTaken). `ended` is told how the call ended
  // too, just before the completion (HeldServerGrants sends it until the server takes it).
  static void updateDevice(Completion completion = {}, bool turnTaken = false,
                           CallEnded ended = {});

  // The report of `details` (see the file comment); the connected case's when null, and no
  // value when no case is connected.
  static std::optional<nlohmann::json> prepareUpdateDeviceRequest(
      const VevezIrodDetails* details = nullptr);

  UpdateDeviceService() = delete;
};

}  // namespace tessaryn
