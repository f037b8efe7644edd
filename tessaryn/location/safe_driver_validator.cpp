// The safe-driver state machine.
#include "tessaryn/location/safe_driver_validator.h"

#include <algorithm>
#include <string>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/location/safe_driver_server.h"

namespace tessaryn {

using tessaryn::platform::CLLocationManager;
using tessaryn::platform::NSError;

namespace {

double nowSinceReferenceDate() {
  return tessaryn::platform::now().sinceReferenceDate;
}

void logSafeDriver(const std::string& text) {
  print(PrintCategory::SafeDriver, text);
}

}  // namespace

// The validator must be owned by a shared_ptr, because its methods call shared_from_this and
// weak_from_this to keep it alive, or to notice that it is gone, in callbacks.
std::shared_ptr<SafeDriverValidator> SafeDriverValidator::create(
    SettingsSource settings, std::shared_ptr<TSLocationManager> locationManager,
    std::shared_ptr<SafeDriverServer> server) {
  return std::make_shared<SafeDriverValidator>(Private{}, std::move(settings),
                                               std::move(locationManager), std::move(server));
}

// The blocked state is restored from the keychain, so a block made in an earlier run of the app is
// still known here and can be released.
SafeDriverValidator::SafeDriverValidator(Private, SettingsSource settings,
                                         std::shared_ptr<TSLocationManager> locationManager,
                                         std::shared_ptr<SafeDriverServer> server)
    : settings_(std::move(settings)),
      locationManager_(std::move(locationManager)),
      server_(std::move(server)),
      // A device found blocked has a release countdown that counts as expired from the start
      // (start time 0): the first slow fix releases it.
      safeDriverState_(isSafeDriverDeviceBlocked() ? SafeDriverState::blocked
                                                   : SafeDriverState::notBlocked) {}

void SafeDriverValidator::startSafeDriverJourney(SafeDriverErrorCompletion completion) {
  runOnMainLoop([self = shared_from_this()] {
    // A start while a journey runs keeps its number. Raising it would discard the reports and
    // server answers still on their way, since they are compared with the number they were created
    // under.
    if (!self->journeyRunning_) ++self->journey_;
    self->journeyRunning_ = true;
  });
  std::weak_ptr<SafeDriverValidator> weak = weak_from_this();
  // The callback holds the validator weakly: the validator owns the location manager, so a strong
  // reference kept there would tie the two together and neither would be freed.
  locationManager_->registerForLocationUpdateNotification(std::string(LocationUpdaterIdentifier), 0,
                                                          [weak](CLLocationManager& manager) {
                                                            if (auto self = weak.lock())
                                                              self->locationDidUpdate(manager);
                                                          });
  detail::answerOnMain(std::move(completion), std::nullopt);
}

void SafeDriverValidator::registerForSafeDriverJourneyNotifications(ReportHandler handler) {
  std::lock_guard lock(handlerMutex_);
  completionHandler_ = std::move(handler);
}

void SafeDriverValidator::deRegisterForSafeDriverJourneyNotifications() {
  std::lock_guard lock(handlerMutex_);
  completionHandler_ = nullptr;
}

// Returns a copy so that the handler is called after the lock is released. A handler can then
// register or deregister from inside its own call.
SafeDriverValidator::ReportHandler SafeDriverValidator::reportHandler() const {
  std::lock_guard lock(handlerMutex_);
  return completionHandler_;
}

// Ends the journey only once the device is known to be released. With a blocked device the server
// is asked first, and if it refuses, the journey and its location updates go on, so a later slow
// fix or another stop can try again.
void SafeDriverValidator::stopSafeDriverJourney(SafeDriverErrorCompletion completion) {
  runOnMainLoop([self = shared_from_this(), completion = std::move(completion)]() mutable {
    // No tick of this journey reports after its stop.
    self->stopThresholdCrossedTimer();
    // Raising the number on success makes everything of the old journey stale: a report queued
    // under 5 is dropped once the number is 6. With an error none of this happens and only the
    // completion is answered.
    auto end = [self](std::optional<NSError> error, SafeDriverErrorCompletion done) {
      if (!error) {
        self->journeyRunning_ = false;
        ++self->journey_;
        self->locationManager_->deRegisterForLocationUpdateNotification(
            std::string(LocationUpdaterIdentifier));
      }
      // Called on the main loop, inside stop when stop was called there: the answer still
      // comes after the call has returned.
      detail::answerOnMain(std::move(done), std::move(error));
    };
    // Asks the keychain, not safeDriverState_: releaseCheck sets that state to not blocked before
    // the server has answered, and trusting it would skip the release call here.
    if (!isSafeDriverDeviceBlocked()) return end(std::nullopt, std::move(completion));

    self->server_->whiteListUserDevice(
        [self, end, completion = std::move(completion)](std::optional<NSError> error) mutable {
          // The server's answer is moved to the main loop because the state fields are changed
          // there, without a lock.
          runOnMainLoop(
              [self, end, completion = std::move(completion), error = std::move(error)]() mutable {
                if (error) {
                  // The server still holds the device blocked: so do the state and the keychain.
                  logSafeDriver("whiteListAPICall failed Response");
                  self->safeDriverState_ = SafeDriverState::blocked;
                  // Blocked together with underRisk makes the next slow fix begin a fresh release
                  // countdown.
                  self->currentState_ = CurrentState::underRisk;
                  shouldSafeDriverDeviceBlocked(true);
                } else {
                  logSafeDriver("whiteListAPICall Success Response");
                  self->safeDriverState_ = SafeDriverState::notBlocked;
                  // Normal together with not blocked means that the next fast fix starts a full
                  // block countdown.
                  self->currentState_ = CurrentState::normal;
                  shouldSafeDriverDeviceBlocked(false);
                }
                end(std::move(error), std::move(completion));
              });
        });
  });
}

// Each fix passes these checks in turn, and a failed one leaves the state as it was. The settings
// are fetched anew each time, so changed thresholds count from the next fix on.
void SafeDriverValidator::locationDidUpdate(CLLocationManager& manager) {
  if (!journeyRunning_) return;
  const auto settings = settings_ ? settings_() : std::nullopt;
  if (!settings || !settings->isSafeDriverEnabled()) return;
  const auto location = manager.location();
  if (!location) return;
  const double speed = location->speed();
  // A negative speed is the platform's "no valid speed"; zero is a parked phone, which counts.
  if (speed < 0) return;
  logSafeDriver("Speed : " + std::to_string(speed));
  validate(static_cast<float>(speed), *settings);
}

// Sorts the speed into three bands and acts on the band together with two states: whether the
// device is blocked, and currentState_, which remembers the last side taken. A countdown starts
// only when that side changes; starting it at every fix would keep it from ever running out.
void SafeDriverValidator::validate(float speed, const SafeDriverSettings& settings) {
  const float v = settings.speedInSelectedUnit(speed);
  logSafeDriver("Converted speed : " + std::to_string(v));
  const float b = settings.blackListSpeedThreshold();
  const float w = settings.whiteListSpeedThreshold();
  SpeedClass speedClass = SpeedClass::low;
  // The block threshold itself counts as high and the release threshold as middle: with 20 and 10,
  // a speed of 20 is high, 10 is middle and 9.9 is low. A block threshold of zero or less turns
  // blocking off, because every valid speed then falls into the low band.
  if (b > 0 && v >= b) {
    speedClass = SpeedClass::high;
  } else if (v >= w && v < b) {
    speedClass = SpeedClass::middle;
  }
  const SafeDriverModel plain{v, safeDriverState_};
  const bool blocked = safeDriverState_ == SafeDriverState::blocked;

  switch (speedClass) {
    case SpeedClass::high:
      if (!blocked) {
        // Only the first fast fix starts the countdown; later ones go straight to the check. With
        // a hold time of 0 the first fix already blocks.
        if (currentState_ == CurrentState::normal) {
          currentState_ = CurrentState::underRisk;
          startCountdown();
        }
        return blockCheck(v, settings);
      }
      // Speeding up again while blocked abandons a release countdown: the start time is
      // overwritten, and underRisk makes the next slow fix begin the whole hold time again.
      if (currentState_ == CurrentState::normal) {
        currentState_ = CurrentState::underRisk;
        startCountdown();
      }
      logSafeDriver("Already Blocked so NO Block API call");
      return sendReport(plain);

    case SpeedClass::middle:
      logSafeDriver("In Between the Range so No change in Status and NO API calls");
      // The middle band breaks either countdown without changing the blocked state. With a hold
      // time of 10 seconds, 8 fast seconds followed by one middle fix count for nothing, and the
      // next fast fix starts at 10 again.
      if (!blocked && currentState_ == CurrentState::underRisk) {
        currentState_ = CurrentState::normal;
        stopThresholdCrossedTimer();
      } else if (blocked && currentState_ == CurrentState::normal) {
        currentState_ = CurrentState::underRisk;
        stopThresholdCrossedTimer();
      }
      return sendReport(plain);

    case SpeedClass::low:
      if (blocked) {
        // The first slow fix of a blocked device starts the release countdown; the following ones
        // only check whether it has run out.
        if (currentState_ == CurrentState::underRisk) {
          currentState_ = CurrentState::normal;
          startCountdown();
        }
        return releaseCheck(v, settings);
      }
      // A block needs the whole hold time of continuous high speed: slowing down below the
      // release speed cancels its countdown just as the middle band does.
      if (currentState_ == CurrentState::underRisk) {
        logSafeDriver("Below the range so the block countdown is cancelled");
        currentState_ = CurrentState::normal;
        stopThresholdCrossedTimer();
      }
      return sendReport(plain);
  }
}

// The old timer is stopped before a new one is made, so at most one ticks. The ticks only report
// the time left: blocking and releasing are decided when a location fix arrives.
void SafeDriverValidator::startCountdown() {
  thresholdCrossedStartTime_ = nowSinceReferenceDate();
  stopThresholdCrossedTimer();
  std::weak_ptr<SafeDriverValidator> weak = weak_from_this();
  thresholdCrossedTimer_ =
      tessaryn::platform::Timer::scheduledTimer(1.0, true, [weak](tessaryn::platform::Timer&) {
        if (auto self = weak.lock()) self->updateRemainingTime();
      });
}

// With a start of 1000, a hold time of 30 and a present time of 1012, 12 seconds have passed and
// 18 are left, so only a report goes out. From 1030 on nothing is left and the device is blocked.
void SafeDriverValidator::blockCheck(float v, const SafeDriverSettings& settings) {
  const double start = thresholdCrossedStartTime_;
  const double now = nowSinceReferenceDate();
  const double elapsed = now - start;
  const double left = std::max(0.0, start + settings.blackListAboveTimeThreshold() - now);
  logSafeDriver("Time difference in black List check : " + std::to_string(elapsed));
  if (left > 0) return sendReport({v, safeDriverState_, 0, 0, start, left});

  stopThresholdCrossedTimer();
  // Marked blocked before the server answers, so that further fast fixes don't send the request
  // again and a stop in the meantime finds the flag and releases the device.
  setBlocked(true);
  sendReport({v, safeDriverState_});
  const auto journey = journey_;
  server_->blackListUserDevice(
      [self = shared_from_this(), v, elapsed, journey](std::optional<NSError> error) {
        runOnMainLoop([self, v, elapsed, journey, error = std::move(error)] {
          // An answer to a journey that has ended changes nothing: its stop already told the
          // server where the device stands.
          if (journey != self->journey_) return;
          if (!error) {
            logSafeDriver("BlackListAPICall Success Response");
            self->setBlocked(true);
            return self->sendReport({v, self->safeDriverState_});
          }
          logSafeDriver("BlackListAPICall Failure Response");
          // Takes back the early mark. The start time isn't reset, so if the speed has stayed
          // high, the next fast fix finds no time left and asks the server again at once.
          self->setBlocked(false);
          self->sendReport({v, SafeDriverState::notBlocked, 0, 0, elapsed, 0}, error);
        });
      });
}

// The mirror of blockCheck for a blocked device at low speed. A start time of 0, as after a launch
// with a blocked device, leaves no time, so the request goes out at the first slow fix.
void SafeDriverValidator::releaseCheck(float v, const SafeDriverSettings& settings) {
  const double start = thresholdCrossedStartTime_;
  const double now = nowSinceReferenceDate();
  const double elapsed = now - start;
  const double left = std::max(0.0, start + settings.whiteListAboveTimeThreshold() - now);
  if (left > 0) return sendReport({v, safeDriverState_, start, left, 0, 0});

  stopThresholdCrossedTimer();
  // The keychain flag keeps saying blocked until the server has agreed: a stop meanwhile must
  // still release the device there, and a refusal may come after that stop.
  safeDriverState_ = SafeDriverState::notBlocked;
  sendReport({v, safeDriverState_});
  const auto journey = journey_;
  server_->whiteListUserDevice(
      [self = shared_from_this(), v, elapsed, journey](std::optional<NSError> error) {
        runOnMainLoop([self, v, elapsed, journey, error = std::move(error)] {
          if (journey != self->journey_) return;
          if (!error) {
            logSafeDriver("whiteListAPICall Success Response");
            // Only now is the keychain flag cleared, since the server has agreed.
            self->setBlocked(false);
            return self->sendReport({v, self->safeDriverState_});
          }
          logSafeDriver("whiteListAPICall failed Response");
          self->setBlocked(true);
          // The host learns why the device is still blocked, as it does for a refused block.
          self->sendReport({v, SafeDriverState::blocked, elapsed, 0, 0, 0}, error);
        });
      });
}

void SafeDriverValidator::updateRemainingTime() {
  const auto speed = locationManager_->currentSpeed();
  // Without a valid speed this tick is skipped, but the timer keeps running and the next tick
  // tries again.
  if (!speed || *speed < 0) return;
  const auto settings = settings_ ? settings_() : std::nullopt;
  if (!settings) return;
  const float v = settings->speedInSelectedUnit(static_cast<float>(*speed));
  const double start = thresholdCrossedStartTime_;
  const double now = nowSinceReferenceDate();
  SafeDriverModel report{v, safeDriverState_};
  // currentState_ tells which countdown is running, as both share one start time. The other pair
  // of fields stays 0.
  if (currentState_ == CurrentState::underRisk) {
    report.blackListStartTime = start;
    report.blackListTimeRemaining =
        std::max(0.0, start + settings->blackListAboveTimeThreshold() - now);
  } else {
    report.whiteListStartTime = start;
    report.whiteListTimeRemaining =
        std::max(0.0, start + settings->whiteListAboveTimeThreshold() - now);
  }
  if (auto handler = reportHandler()) handler(report, std::nullopt);
  // The unused countdown is 0 anyway, so both being 0 means that the running one is over. The last
  // report, showing 0, has gone out before the timer stops.
  if (report.blackListTimeRemaining == 0 && report.whiteListTimeRemaining == 0) {
    stopThresholdCrossedTimer();
  }
}

void SafeDriverValidator::stopThresholdCrossedTimer() {
  if (thresholdCrossedTimer_) thresholdCrossedTimer_->invalidate();
  thresholdCrossedTimer_.reset();
}

// Keeps the state in memory and the keychain flag in step. releaseCheck departs from this on
// purpose while its request is under way.
void SafeDriverValidator::setBlocked(bool blocked) {
  safeDriverState_ = blocked ? SafeDriverState::blocked : SafeDriverState::notBlocked;
  shouldSafeDriverDeviceBlocked(blocked);
}

// The journey number is taken when the report is queued and compared when it is delivered, so a
// journey that ends in between reports nothing more. The handler is also looked up only at
// delivery, so removing it silences reports already queued.
void SafeDriverValidator::sendReport(SafeDriverModel report, std::optional<NSError> error) {
  tessaryn::platform::RunLoop::main().async(
      [self = shared_from_this(), journey = journey_, report, error = std::move(error)] {
        if (journey != self->journey_) return;
        if (auto handler = self->reportHandler()) handler(report, error);
      });
}

void SafeDriverValidator::shouldSafeDriverDeviceBlocked(bool blocked) {
  KeychainWrapper::setBool(blocked, KeychainWrapper::Keys::safeDriverDeviceBlocked);
}

// A missing flag reads as not blocked, so a first launch starts without a release to make.
bool SafeDriverValidator::isSafeDriverDeviceBlocked() {
  return KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverDeviceBlocked).value_or(false);
}

}  // namespace tessaryn
