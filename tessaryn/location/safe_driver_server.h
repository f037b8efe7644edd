// The server as the safe driver's validator calls it, a seam for the framework's tests, which
// the public headers only name. Not installed.
#pragma once

#include <memory>

#include "tessaryn/location/safe_driver_settings.h"

namespace tessaryn {

// The server as the validator calls it; the default sends SafeDriverServices' two calls.
// Tests put a scripted one in its place.
class SafeDriverServer {
 public:
  virtual ~SafeDriverServer() = default;
  // Tells the server the device is in motion.
  virtual void blackListUserDevice(SafeDriverErrorCompletion completion) = 0;
  // Tells the server the device is no longer in motion.
  virtual void whiteListUserDevice(SafeDriverErrorCompletion completion) = 0;

  // The default: the organisation's server (SafeDriverServices).
  static std::shared_ptr<SafeDriverServer> organisationServer();
};

}  // namespace tessaryn
