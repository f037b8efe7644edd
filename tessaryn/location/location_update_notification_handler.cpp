// The timed location sampler and its latitude-longitude facade.
#include "tessaryn/location/location_update_notification_handler.h"

#include <utility>

#include "tessaryn/platform/run_loop.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

using tessaryn::platform::CLLocation;
using tessaryn::platform::TimeInterval;

namespace {

// A tick may serve an observer this share of the timer's interval early, so that one whose
// interval is the timer's is served on every tick although ticks come a little late or early.
constexpr double kTickEarliness = 0.1;

}  // namespace

// Serves observers with different intervals from one repeating timer. Registering adds the
// observer and then starts the timer, or restarts it when the new interval is shorter; each tick
// reads the location manager's current fix and posts it to the observers that are due. Removing an
// observer first drops it from the registry and then decides whether the timer stops or changes
// pace. Timed sampling on the location manager is switched on with the first timer and off when
// the last observer leaves. The latitude and longitude facade at the end keeps no state and
// forwards to a sampler.
LocationUpdateNotificationHandler& LocationUpdateNotificationHandler::shared() {
  static auto* instance = new std::shared_ptr<LocationUpdateNotificationHandler>(
      create(TSLocationManager::shared().shared_from_this()));
  return **instance;
}

std::shared_ptr<LocationUpdateNotificationHandler> LocationUpdateNotificationHandler::create(
    std::shared_ptr<TSLocationManager> locationManager) {
  return std::make_shared<LocationUpdateNotificationHandler>(Private{}, std::move(locationManager));
}

LocationUpdateNotificationHandler::LocationUpdateNotificationHandler(
    Private, std::shared_ptr<TSLocationManager> locationManager)
    : locationManager_(std::move(locationManager)),
      observers_(std::make_unique<TessarynNotificationCenter<tessaryn::platform::CLLocation>>()) {}

bool LocationUpdateNotificationHandler::hasObservers() const { return observers_->hasObservers(); }

// The timer's action holds the sampler only weakly, so the sampler can be destroyed with its timer
// still set; the timer has to be ended here.
LocationUpdateNotificationHandler::~LocationUpdateNotificationHandler() {
  if (updateLocationTimer_) updateLocationTimer_->invalidate();
}

void LocationUpdateNotificationHandler::startLocationUpdate(std::string identifier,
                                                            TimeInterval interval,
                                                            Handler handler) {
  runOnMainLoop([self = shared_from_this(), identifier = std::move(identifier), interval,
                 handler = std::move(handler)]() mutable {
    // An observer with an empty handler is still registered, so it counts towards the timer's pace
    // and keeps the timer running.
    self->observers_->registerForNotification(
        std::move(identifier), interval, [handler = std::move(handler)](const CLLocation& fix) {
          if (handler) handler(fix);
        });
    if (!self->updateLocationTimer_) {
      self->startTimer(interval);
      self->locationManager_->setTimedSamplingActive(true);
    } else if (interval < self->updateLocationTimer_->timeInterval()) {
      // The timer only gets faster here: after observers at 30 s and 10 s it runs at 10 s, and a
      // third at 60 s leaves it there. Timed sampling is already on, so it is not switched again.
      self->startTimer(interval);
    }
  });
}

void LocationUpdateNotificationHandler::stopLocationUpdate(const std::string& identifier) {
  runOnMainLoop([self = shared_from_this(), identifier] {
    // The order matters, since both following steps look at the observers that remain. With
    // observers at 10 s and 30 s, removing the first leaves the timer at 10 s, because a timer
    // faster than needed is not slowed down.
    self->observers_->deRegisterForNotification(identifier);
    self->stopUpdatingLocationTimer();
    self->resetTimerIfNeeded();
  });
}

void LocationUpdateNotificationHandler::updateLocation() {
  const auto fix = locationManager_->currentLocation();
  if (!fix || !updateLocationTimer_) return;
  // With a 30 s timer the allowance is 3 s, so an observer at 30 s is still served by a tick that
  // comes after 29.9 s instead of waiting for the next one.
  NotificationPosting::post(*observers_, *fix,
                            updateLocationTimer_->timeInterval() * kTickEarliness);
}

std::optional<TimeInterval> LocationUpdateNotificationHandler::timerInterval() const {
  if (!updateLocationTimer_) return std::nullopt;
  return updateLocationTimer_->timeInterval();
}

void LocationUpdateNotificationHandler::startTimer(TimeInterval interval) {
  // Ending the old timer first keeps a restart from leaving two timers ticking.
  invalidateLocationTimer();
  std::weak_ptr<LocationUpdateNotificationHandler> weak = weak_from_this();
  updateLocationTimer_ = tessaryn::platform::Timer::scheduledTimer(
      interval, true,
      [weak](tessaryn::platform::Timer&) {
        if (auto self = weak.lock()) self->updateLocation();
      },
      tessaryn::platform::RunLoop::main());
}

void LocationUpdateNotificationHandler::stopUpdatingLocationTimer() {
  if (observers_->hasObservers()) return;
  // Remembered before the timer is cleared, so that timed sampling is switched off only if a timer
  // had switched it on; removing an unknown identifier from an idle sampler does nothing.
  const bool wasRunning = updateLocationTimer_ != nullptr;
  invalidateLocationTimer();
  if (wasRunning) locationManager_->setTimedSamplingActive(false);
}

void LocationUpdateNotificationHandler::invalidateLocationTimer() {
  // The field is emptied before the timer is invalidated, so a repeated call finds nothing to do.
  if (auto timer = std::exchange(updateLocationTimer_, nullptr)) timer->invalidate();
}

void LocationUpdateNotificationHandler::resetTimerIfNeeded() {
  if (!updateLocationTimer_) return;
  const auto smallest = observers_->minTimeInterval();
  if (smallest && *smallest < updateLocationTimer_->timeInterval()) startTimer(*smallest);
}

void LocationUpdateManager::registerForNotification(std::string identifier,
                                                    TimeInterval interval, Handler handler,
                                                    LocationUpdateNotificationHandler& sampler) {
  sampler.startLocationUpdate(std::move(identifier), interval,
                              [handler = std::move(handler)](const CLLocation& fix) {
                                if (handler) {
                                  handler(fix.coordinate().latitude, fix.coordinate().longitude);
                                }
                              });
}

void LocationUpdateManager::deRegisterForNotification(const std::string& identifier,
                                                      LocationUpdateNotificationHandler& sampler) {
  sampler.stopLocationUpdate(identifier);
}

}  // namespace tessaryn
