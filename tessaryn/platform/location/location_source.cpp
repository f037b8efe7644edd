// The process's choice of location source.
#include "tessaryn/platform/location/location_source.h"

#include <mutex>
#include <utility>

#include "tessaryn/platform/location/gpsd_location_source.h"

namespace tessaryn::platform {

namespace {

// Keeps one process-wide factory behind a mutex and asks it for each new source, falling back to
// gpsd while it is empty.
std::mutex factoryMutex;
LocationSourceFactory& installedFactory() {
  static auto* factory = new LocationSourceFactory;
  return *factory;
}

}  // namespace

std::shared_ptr<LocationSource> makeDefaultLocationSource() {
  LocationSourceFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory();
  }
  // Called on a copy after the lock is released, so a factory may itself install another without
  // deadlocking.
  if (factory) return factory();
  return std::make_shared<GpsdLocationSource>();
}

void setLocationSourceFactory(LocationSourceFactory factory) {
  std::lock_guard lock(factoryMutex);
  installedFactory() = std::move(factory);
}

}  // namespace tessaryn::platform
