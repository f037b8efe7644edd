// The details read at connection.
#include "tessaryn/model/device_details.h"

#include <utility>

namespace tessaryn {

// Builds the connection-time details by moving the by-value arguments into place. The initialisers
// follow the declaration order, in which the public serviceProvider comes before the private
// members.
DeviceDetails::DeviceDetails(HostDevice hostDevice, std::optional<ServiceProvider> serviceProvider,
                             std::weak_ptr<VevezIrodDetails> vevezIrod, std::vector<Sensor> sensors,
                             std::vector<Peripheral> peripherals)
    : serviceProvider(std::move(serviceProvider)),
      hostDevice_(std::move(hostDevice)),
      vevezIrod_(std::move(vevezIrod)),
      sensors_(std::move(sensors)),
      peripherals_(std::move(peripherals)) {}

}  // namespace tessaryn
