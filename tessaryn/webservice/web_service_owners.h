// The web services as the connection lifecycle reaches them: the enrolment flow, the MQTT
// identity download and the settings fetch, each behind its lifecycle interface.
#pragma once

#include "tessaryn/core/lifecycle_services.h"

namespace tessaryn {

// Fills the enrolment, certificate and settings owners of `services`.
void addWebServiceOwners(LifecycleServices& services);

}  // namespace tessaryn
