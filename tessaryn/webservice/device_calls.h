// The small calls that tell the organisation's server about the phone and the case: the push
// token (kept in the host-device row and the settings hub, uploaded during enrolment), the
// case's and the phone's battery levels, the phone's position, and the server's issue types.
// Each goes through the secure request path; values from outside travel percent-encoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tessaryn/platform/error.h"
#include "tessaryn/webservice/call_until_taken.h"

namespace tessaryn {

using WebErrorCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

// Thread safety (all four): any thread. Completions run on the main queue, or at once on the
// calling thread for the request path's early failures.
class SetAPNSTokenService {
 public:
  // Keeps the token in this phone's host-device row and in the settings hub; when the
  // post-connect steps have all run (core app), runs them again from the registration step so
  // that an enrolled case uploads the new token. Sends nothing itself.
  static void setAPNSToken(const std::string& token);
  // GET rest/hostDevice/updateFCMId/<token> with the bearer token; nothing without a token
  // (`ended` is told refused). `turnTaken`: it goes with the turn of the enrolment run that
  // sends it (RequestModel::turnTaken). `ended` is told how the call ended, once, on the main
  // queue (HeldServerGrants sends it until the server takes it).
  static void updateAPNSToken(bool turnTaken = false, CallEnded ended = {});

  SetAPNSTokenService() = delete;
};

class UpdateBatteryStatusService {
 public:
  // GET rest/baseCase/updateBatteryStatus/<percentage>.
  static void updateBaseCaseBattery(std::int64_t percentage);
  // GET rest/hostDevice/updateBatteryStatus/<percentage>. A negative percentage is the
  // platform's unknown level: nothing is sent.
  static void updateHostDeviceBattery(std::int64_t percentage);

  UpdateBatteryStatusService() = delete;
};

class LocationUpdateWebService {
 public:
  // POST rest/device/updateDeviceLocation {"latitude", "longitude"}. A position that is not a
  // finite latitude in -90...90 and longitude in -180...180 is refused with 400, not sent.
  static void updateLocation(double latitude, double longitude,
                             WebErrorCompletion completion = {});

  LocationUpdateWebService() = delete;
};

class GetIssueTypeService {
 public:
  // GET rest/issue/get/types; the list itself is not read.
  static void getIssueType(WebErrorCompletion completion);

  GetIssueTypeService() = delete;
};

}  // namespace tessaryn
