// Who a case is, across its connections: its accessory's serial number (from the accessory's
// descriptor, possibly empty) and its own (the answer to its serial-number query on a session).
// A case is the same case only when both are equal: what outlives a connection (an update
// waiting for the restart, what the server gave the case) is kept by it.
#pragma once

#include <string>

namespace tessaryn {

struct CaseIdentity {
  std::string accessorySerialNumber;
  std::string serialNumber;
  bool operator==(const CaseIdentity&) const = default;
};

}  // namespace tessaryn
