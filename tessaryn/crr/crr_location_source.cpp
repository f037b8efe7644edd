// The installed location source.
#include "tessaryn/crr/crr_location_source.h"

#include <mutex>
#include <utility>

#include "tessaryn/location/distance_travelled_manager.h"
#include "tessaryn/location/location_update_notification_handler.h"

namespace tessaryn {

namespace {

// The location subsystem's timed sampler and its distance tracker.
class SampledLocation final : public CRRLocationSource {
 public:
  void registerForLocation(std::string identifier, double interval,
                           std::function<void(double, double)> handler) override {
    // The registrations live in the managers, not in this object, so a SampledLocation carries no
    // state.
    LocationUpdateManager::registerForNotification(std::move(identifier), interval,
                                                   std::move(handler));
  }
  void deRegisterForLocation(const std::string& identifier) override {
    LocationUpdateManager::deRegisterForNotification(identifier);
  }
  void registerForDistance(std::string identifier, double interval,
                           std::function<void(double)> handler) override {
    // The tracker delivers a whole DistanceTravelled; the wrapper passes on just its distance and
    // owns the caller's handler for as long as the registration keeps the wrapper.
    DistanceTravelledManager::shared().registerForCRRNotification(
        std::move(identifier), interval,
        [handler = std::move(handler)](const DistanceTravelled& hop) { handler(hop.distance); });
  }
  void deRegisterForDistance(const std::string& identifier) override {
    DistanceTravelledManager::shared().deRegisterForNotification(identifier);
  }
};

// The mutex guards the pointer alone. Calls on the source run outside it.
struct InstalledLocationSource {
  std::mutex mutex;
  std::shared_ptr<CRRLocationSource> source = std::make_shared<SampledLocation>();
};

InstalledLocationSource& installedLocationSource() {
  static auto* instance = new InstalledLocationSource();
  return *instance;
}

}  // namespace

void setCRRLocationSource(std::shared_ptr<CRRLocationSource> source) {
  auto& i = installedLocationSource();
  std::lock_guard lock(i.mutex);
  // A fresh SampledLocation serves as well as the earlier one: having no state, it can remove
  // registrations the other made.
  i.source = source ? std::move(source) : std::make_shared<SampledLocation>();
}

std::shared_ptr<CRRLocationSource> crrLocationSource() {
  auto& i = installedLocationSource();
  std::lock_guard lock(i.mutex);
  // Returns a shared pointer copied under the lock, so a caller's source stays alive even if
  // another is installed meanwhile.
  return i.source;
}

}  // namespace tessaryn
