// The framework's own way to a HardwareCommunicator over a request queue other than the
// process-wide one, which the public class keeps private: the tests and tools make queues of
// their own (one per simulated case), and a host has none to give. Not installed.
#pragma once

#include <memory>
#include <utility>

#include "tessaryn/link/hardware_requester.h"

namespace tessaryn {

// Thread safety: any thread.
class HardwareCommunicatorAccess {
 public:
  // A communicator over `taskQueue`, which must not be null.
  static std::shared_ptr<HardwareCommunicator> over(std::shared_ptr<TessarynTaskQueue> taskQueue) {
    return std::shared_ptr<HardwareCommunicator>(new HardwareCommunicator(std::move(taskQueue)));
  }
  // The same, owned alone.
  static std::unique_ptr<HardwareCommunicator> uniqueOver(
      std::shared_ptr<TessarynTaskQueue> taskQueue) {
    return std::unique_ptr<HardwareCommunicator>(new HardwareCommunicator(std::move(taskQueue)));
  }

  HardwareCommunicatorAccess() = delete;
};

}  // namespace tessaryn
