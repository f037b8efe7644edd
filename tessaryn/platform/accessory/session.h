// A session with an accessory for one of its protocols: the pair of byte streams over the
// accessory's endpoint. Creating it connects to the accessory's socket (or opens its serial
// device raw); the streams are then scheduled and opened by the caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/accessory/stream.h"

namespace tessaryn::platform {

// Thread safety: every member may be called from any thread; the streams keep their own.
class EASession {
 public:
  // Connects to the accessory's endpoint. Fails when the accessory does not list the
  // protocol, when the socket is not a socket inside the accessory folder (a link is
  // refused), when a device is not a character device, or when the endpoint does not answer.
  // A socket that refuses the connection, or is gone, has its accessory reported unreachable
  // (reportAccessoryUnreachable()); nothing else ever connects to the accessory to find out.
  static AccessoryResult<std::shared_ptr<EASession>> create(const EAAccessory& accessory,
                                                            std::string_view protocolString);

  // A session over streams made elsewhere (tests put recording or throttling streams here).
  EASession(EAAccessory accessory, std::string protocolString, StreamPair streams);

  const EAAccessory& accessory() const { return accessory_; }
  const std::string& protocolString() const { return protocolString_; }
  const std::shared_ptr<InputStream>& inputStream() const { return streams_.input; }
  const std::shared_ptr<OutputStream>& outputStream() const { return streams_.output; }

 private:
  const EAAccessory accessory_;
  const std::string protocolString_;
  const StreamPair streams_;
};

}  // namespace tessaryn::platform
