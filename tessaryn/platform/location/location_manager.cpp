// The location manager: which fixes reach the delegate, and when the source runs.
#include "tessaryn/platform/location/location_manager.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "tessaryn/platform/log.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform {

namespace {

// Runs a location source only while it is needed, and forwards what it reports to a delegate on
// the main run loop. The source's handlers post to that loop, where a fix, failure or resumption
// updates the manager's flags under its mutex and then reaches the delegate with the mutex
// released. Starting, stopping, one-off requests and authorisation changes all end in
// updateSource(), which compares what is wanted with what runs. The authorisation status is shared
// by the whole process, with a list of weak references through which a change reaches each living
// manager.
struct Authorization {
  std::mutex mutex;
  std::optional<CLAuthorizationStatus> status;  // set by the host or a test
  std::vector<std::weak_ptr<CLLocationManager>> managers;
};

// Allocated once and never freed, so the mutex and list stay usable for managers that outlive
// other statics at exit.
Authorization& authorization() {
  static auto* state = new Authorization;
  return *state;
}

// Read once: the environment is not for reading while other threads may change it.
CLAuthorizationStatus readSetting() {
  const char* value = std::getenv("TESSARYN_LOCATION_AUTHORIZATION");
  if (!value || !*value) return CLAuthorizationStatus::authorizedWhenInUse;
  // The match is exact: "always" is accepted, while "Always" or "authorizedAlways" is logged and
  // counts as whenInUse.
  if (auto status = authorizationStatusNamed(value)) return *status;
  NSLog(std::string("TESSARYN_LOCATION_AUTHORIZATION is not one of whenInUse, always, denied, "
                    "restricted, notDetermined (") +
        value + "); counting as whenInUse");
  return CLAuthorizationStatus::authorizedWhenInUse;
}

CLAuthorizationStatus settingStatus() {
  static const CLAuthorizationStatus setting = readSetting();
  return setting;
}

}  // namespace

std::shared_ptr<CLLocationManager> CLLocationManager::create(
    std::shared_ptr<LocationSource> source) {
  auto manager = std::make_shared<CLLocationManager>(Private{}, std::move(source));
  // Can't be done in the constructor: weak_from_this() is empty until a shared_ptr owns the
  // manager.
  manager->attachToSource();
  auto& state = authorization();
  std::lock_guard lock(state.mutex);
  // Drops the entries of destroyed managers, so the list doesn't grow with each manager ever made.
  std::erase_if(state.managers, [](const auto& weak) { return weak.expired(); });
  state.managers.push_back(manager);
  return manager;
}

CLLocationManager::CLLocationManager(Private, std::shared_ptr<LocationSource> source)
    : source_(std::move(source)) {}

CLLocationManager::~CLLocationManager() {
  if (source_) source_->stop();
}

void CLLocationManager::attachToSource() {
  if (!source_) return;
  // The manager owns the source and the source holds these handlers; a strong reference here would
  // be a cycle, and the destructor that stops the source would never run.
  std::weak_ptr<CLLocationManager> weak = weak_from_this();
  // Reported on the source's thread; the manager moves to the main run loop.
  source_->setHandlers({
      [weak](const CLLocation& fix) {
        // The fix is copied into the task, since the reference need not outlast the handler. A
        // task that runs after the manager is gone does nothing.
        RunLoop::main().async([weak, fix] {
          if (auto self = weak.lock()) self->sourceFix(fix);
        });
      },
      [weak](const NSError& error) {
        RunLoop::main().async([weak, error] {
          if (auto self = weak.lock()) self->sourceFailure(error);
        });
      },
      [weak] {
        RunLoop::main().async([weak] {
          if (auto self = weak.lock()) self->sourceResumed();
        });
      },
  });
}

void CLLocationManager::setDesiredAccuracy(CLLocationAccuracy accuracy) {
  std::lock_guard lock(mutex_);
  desiredAccuracy_ = accuracy;
}
CLLocationAccuracy CLLocationManager::desiredAccuracy() const {
  std::lock_guard lock(mutex_);
  return desiredAccuracy_;
}
void CLLocationManager::setDistanceFilter(CLLocationDistance filter) {
  std::lock_guard lock(mutex_);
  distanceFilter_ = filter;
}
CLLocationDistance CLLocationManager::distanceFilter() const {
  std::lock_guard lock(mutex_);
  return distanceFilter_;
}
void CLLocationManager::setAllowsBackgroundLocationUpdates(bool allows) {
  std::lock_guard lock(mutex_);
  allowsBackgroundLocationUpdates_ = allows;
}
bool CLLocationManager::allowsBackgroundLocationUpdates() const {
  std::lock_guard lock(mutex_);
  return allowsBackgroundLocationUpdates_;
}

void CLLocationManager::setDelegate(std::weak_ptr<CLLocationManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::optional<CLLocation> CLLocationManager::location() const {
  std::lock_guard lock(mutex_);
  return location_;
}

void CLLocationManager::startUpdatingLocation() {
  // A refused start leaves updating_ as it was, so a later grant doesn't begin updates that were
  // refused.
  if (!isAuthorized(authorizationStatus())) {
    fail(makeLocationError(CLError::denied, "Location access is not authorised"));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    updating_ = true;
  }
  // Called after the block above has released mutex_, which updateSource() locks itself and which
  // is not recursive.
  updateSource();
}

void CLLocationManager::stopUpdatingLocation() {
  {
    std::lock_guard lock(mutex_);
    updating_ = false;
  }
  updateSource();
}

bool CLLocationManager::isUpdatingLocation() const {
  std::lock_guard lock(mutex_);
  return updating_;
}

void CLLocationManager::requestLocation() {
  if (!isAuthorized(authorizationStatus())) {
    fail(makeLocationError(CLError::denied, "Location access is not authorised"));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A flag, not a count: two requests made before the next fix are answered by one report.
    oneFixRequested_ = true;
  }
  updateSource();
}

void CLLocationManager::requestWhenInUseAuthorization() {}

CLAuthorizationStatus CLLocationManager::authorizationStatus() {
  auto& state = authorization();
  {
    std::lock_guard lock(state.mutex);
    if (state.status) return *state.status;
  }
  return settingStatus();
}

void CLLocationManager::setAuthorizationStatus(CLAuthorizationStatus status) {
  applyAuthorizationStatus(status);
}

void CLLocationManager::resetAuthorizationStatus() { applyAuthorizationStatus(std::nullopt); }

void CLLocationManager::applyAuthorizationStatus(std::optional<CLAuthorizationStatus> status) {
  // Effective statuses are compared, not the stored values: with the setting at whenInUse, setting
  // whenInUse explicitly announces nothing, while setting denied does.
  const CLAuthorizationStatus before = authorizationStatus();
  std::vector<std::shared_ptr<CLLocationManager>> managers;
  {
    auto& state = authorization();
    std::lock_guard lock(state.mutex);
    state.status = status;
    for (const auto& weak : state.managers) {
      // Strong references keep the managers alive for the calls below, which are made once
      // state.mutex is free: authorizationChanged() reads the status again and would deadlock on
      // it.
      if (auto manager = weak.lock()) managers.push_back(std::move(manager));
    }
  }
  const CLAuthorizationStatus after = authorizationStatus();
  if (before == after) return;
  for (const auto& manager : managers) manager->authorizationChanged(after);
}

bool CLLocationManager::isAuthorized(CLAuthorizationStatus status) {
  return status == CLAuthorizationStatus::authorizedAlways ||
         status == CLAuthorizationStatus::authorizedWhenInUse;
}

void CLLocationManager::updateSource() {
  if (!source_) return;
  const bool authorized = isAuthorized(authorizationStatus());
  bool start = false;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    // Losing authorisation doesn't clear updating_. With updates running, a change to denied makes
    // wanted false and stops the source; a later change to authorizedAlways makes it true again
    // and restarts it.
    const bool wanted = authorized && (updating_ || oneFixRequested_);
    if (wanted && !sourceStarted_) start = true;
    if (!wanted && sourceStarted_) stop = true;
    sourceStarted_ = wanted;
  }
  if (start) source_->start();
  if (stop) source_->stop();
}

void CLLocationManager::sourceFix(const CLLocation& fix) {
  // A fix already queued when authorisation was withdrawn is dropped here, and location_ keeps its
  // older value.
  if (!isAuthorized(authorizationStatus())) return;
  std::shared_ptr<CLLocationManagerDelegate> delegate;
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    location_ = fix;
    report = updating_ || oneFixRequested_;
    // Cleared before updateSource(), so that a lone request lets the source stop, and before the
    // delegate is called, so that a new request made from its callback isn't lost.
    oneFixRequested_ = false;
    if (report) delegate = delegate_.lock();
  }
  updateSource();
  if (delegate) delegate->locationManagerDidUpdateLocations(*this, {fix});
}

void CLLocationManager::sourceFailure(const NSError& error) {
  std::shared_ptr<CLLocationManagerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // A failure ends a request for one fix, as a time-out would.
    const bool report = updating_ || oneFixRequested_;
    // updating_ stays set, so continuous updates keep the source running and able to report that
    // it has resumed.
    oneFixRequested_ = false;
    if (report) delegate = delegate_.lock();
  }
  updateSource();
  if (delegate) delegate->locationManagerDidFailWithError(*this, error);
}

void CLLocationManager::sourceResumed() {
  std::shared_ptr<CLLocationManagerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // A pending one-off request doesn't count here; only continuous updates are told of a
    // resumption.
    if (updating_) delegate = delegate_.lock();
  }
  if (delegate) delegate->locationManagerDidResumeLocationUpdates(*this);
}

// The source is adjusted at once on the caller's thread, while the delegate hears later. The
// status travels by value, so two quick changes arrive as two calls, each with its own status.
void CLLocationManager::authorizationChanged(CLAuthorizationStatus status) {
  updateSource();
  RunLoop::main().async([weak = weak_from_this(), status] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<CLLocationManagerDelegate> delegate;
    {
      std::lock_guard lock(self->mutex_);
      delegate = self->delegate_.lock();
    }
    if (delegate) delegate->locationManagerDidChangeAuthorization(*self, status);
  });
}

// Posted even when called on the main thread, so the delegate is not called from inside the
// refused start or request. The delegate is looked up when the task runs, so one set in between
// gets the error.
void CLLocationManager::fail(const NSError& error) {
  RunLoop::main().async([weak = weak_from_this(), error] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<CLLocationManagerDelegate> delegate;
    {
      std::lock_guard lock(self->mutex_);
      delegate = self->delegate_.lock();
    }
    if (delegate) delegate->locationManagerDidFailWithError(*self, error);
  });
}

}  // namespace tessaryn::platform
