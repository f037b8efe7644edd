// The safe-driver manager and its location alert.
#include "tessaryn/location/safe_driver_manager.h"

#include <utility>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/location/location_manager.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/core/top_view_controller.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tessaryn/location/safe_driver_server.h"

namespace tessaryn {

using tessaryn::platform::CLAuthorizationStatus;
using tessaryn::platform::CLLocationManager;

namespace {

// Decides whether safe-driver journeys may start or stop, and hands the permitted ones to a
// validator that is made on first need. Settings are built from the operational limits and cached;
// a device settings notification drops the cache, rebuilds it and passes the result to the one
// registered handler on the main queue. Starting and stopping at the user's request need settings
// that allow an override, and otherwise answer with an error. The mutex guards the cached
// settings, the validator and the handler, and is released before the limits source, the validator
// or the handler is called.
bool locationAccessRefused() {
  const auto status = CLLocationManager::authorizationStatus();
  return status == CLAuthorizationStatus::denied || status == CLAuthorizationStatus::restricted;
}

}  // namespace

// The location manager is passed as a function, so it is fetched when the validator is made and
// not when this manager is.
SafeDriverManager& SafeDriverManager::shared() {
  static auto* instance = new std::shared_ptr<SafeDriverManager>(create({
      [] { return TessarynSettings::shared().operationalLimits(); },
      [] { return TSLocationManager::shared().shared_from_this(); },
      SafeDriverServer::organisationServer(),
      [] { showSafeDriverLocationAlert(); },
  }));
  return **instance;
}

std::shared_ptr<SafeDriverManager> SafeDriverManager::create(Dependencies dependencies) {
  auto manager = std::make_shared<SafeDriverManager>(Private{}, std::move(dependencies));
  // Has to follow make_shared: inside the constructor weak_from_this() would still be empty, and
  // the observer could never reach the manager.
  manager->addDeviceSettingsObservers();
  return manager;
}

SafeDriverManager::SafeDriverManager(Private, Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

SafeDriverManager::~SafeDriverManager() {
  tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(settingsObserver_);
}

void SafeDriverManager::addDeviceSettingsObservers() {
  std::weak_ptr<SafeDriverManager> weak = weak_from_this();
  // The notification centre keeps the callback, so it holds the manager weakly; otherwise the
  // destructor, which removes the observer, would not run while the observer is registered.
  settingsObserver_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      NotificationName::DeviceSettingsUpdated, [weak](const tessaryn::platform::Notification&) {
        if (auto self = weak.lock()) self->deviceSettingsUpdated();
      });
}

std::optional<SafeDriverSettings> SafeDriverManager::getSafeDriverDefaultSettings() const {
  const auto limits =
      dependencies_.operationLimits ? dependencies_.operationLimits() : std::nullopt;
  if (!limits) return std::nullopt;
  return SafeDriverSettings::fromOperationLimits(*limits);
}

std::optional<SafeDriverSettings> SafeDriverManager::safeDriverSettings() {
  {
    std::lock_guard lock(mutex_);
    if (settings_) return settings_;
  }
  // Built without the lock, because the limits source is outside code that may take its time or
  // call back into this manager.
  auto built = getSafeDriverDefaultSettings();
  std::lock_guard lock(mutex_);
  // Another thread may have stored settings in the meantime; the first stored are kept, so callers
  // agree on one value. An empty result leaves the cache empty, and the next call tries again.
  if (!settings_) settings_ = std::move(built);
  return settings_;
}

void SafeDriverManager::registerForSettingsUpdateNotification(SettingsHandler handler) {
  std::lock_guard lock(mutex_);
  settingsUpdateCompletionHandler_ = std::move(handler);
}

void SafeDriverManager::deviceSettingsUpdated() {
  {
    std::lock_guard lock(mutex_);
    // Without this reset safeDriverSettings() below would return the old cached value. If no
    // limits are available afterwards, the handler is not called.
    settings_.reset();
  }
  const auto settings = safeDriverSettings();
  if (!settings) return;
  tessaryn::platform::DispatchQueue::main().async(
      [self = shared_from_this(), settings = *settings] {
        SettingsHandler handler;
        {
          std::lock_guard lock(self->mutex_);
          // Read when the queued block runs, so a handler replaced since the notification is the
          // one that gets the settings. It is copied out so that it runs without the lock and may
          // itself register a new handler.
          handler = self->settingsUpdateCompletionHandler_;
        }
        if (handler) handler(settings);
      });
}

std::shared_ptr<SafeDriverValidator> SafeDriverManager::safeDriverValidator() {
  {
    std::lock_guard lock(mutex_);
    if (safeDriverValidator_) return safeDriverValidator_;
  }
  // Made only once settings exist, and then kept; until then the next use tries again.
  if (!safeDriverSettings()) return nullptr;
  std::weak_ptr<SafeDriverManager> weak = weak_from_this();
  // The manager owns the validator, so a strong pointer in this callback would form a cycle that
  // keeps both alive. Reading through the callback also lets the validator see settings rebuilt
  // after it was made.
  auto validator = SafeDriverValidator::create(
      [weak]() -> std::optional<SafeDriverSettings> {
        if (auto self = weak.lock()) return self->safeDriverSettings();
        return std::nullopt;
      },
      dependencies_.locationManager ? dependencies_.locationManager() : nullptr,
      dependencies_.server);
  std::lock_guard lock(mutex_);
  // When two threads get here together, the first validator stored wins and the other is
  // discarded, so all callers share one journey state.
  if (!safeDriverValidator_) safeDriverValidator_ = std::move(validator);
  return safeDriverValidator_;
}

void SafeDriverManager::startSafeDriverJourneyInitially() {
  const auto settings = safeDriverSettings();
  if (!settings || !settings->isSafeDriverEnabled()) return;
  const auto validator = safeDriverValidator();
  if (!validator) return;
  // Refused access only brings up the alert; the journey is started regardless.
  if (locationAccessRefused()) showLocationError();
  validator->startSafeDriverJourney();
}

void SafeDriverManager::startSafeDriverJourney(SafeDriverErrorCompletion completion) {
  const auto settings = safeDriverSettings();
  const auto validator =
      settings && settings->shouldAllowUserToOverrideSettings() ? safeDriverValidator() : nullptr;
  // One error covers three cases: no settings yet, settings that forbid an override, and no
  // validator.
  if (!validator) {
    return detail::answerOnMain(std::move(completion), makeNSError(SDErrorCode::userNotAuthorised));
  }
  // Done before the start, so that the cached settings already say enabled when the validator
  // reads them through its callback.
  shouldEnableSafeDriver(true);
  // Access is checked when the validator answers, not when the call is made, and a refusal
  // replaces whatever error the validator reported.
  validator->startSafeDriverJourney(
      [completion = std::move(completion)](std::optional<tessaryn::platform::NSError> error) mutable {
        // The journey runs all the same; the host learns that it will see no speed. The
        // validator answers on the main queue after the call has returned.
        if (locationAccessRefused()) error = makeNSError(SDErrorCode::locationDenied);
        if (completion) completion(std::move(error));
      });
}

void SafeDriverManager::registerForSafeDriverJourneyNotifications(
    SafeDriverValidator::ReportHandler handler) {
  // Only settings are needed here, not permission to override them, so reports can be followed
  // even where the user may not start or stop a journey.
  const auto validator = safeDriverValidator();
  if (!validator) {
    return detail::answerOnMain(std::move(handler), std::nullopt,
                                makeNSError(SDErrorCode::userNotAuthorised));
  }
  validator->registerForSafeDriverJourneyNotifications(std::move(handler));
}

void SafeDriverManager::deRegisterForSafeDriverJourneyNotifications() {
  std::shared_ptr<SafeDriverValidator> validator;
  {
    std::lock_guard lock(mutex_);
    // Takes the existing validator directly, since safeDriverValidator() would create one just to
    // remove a handler from it.
    validator = safeDriverValidator_;
  }
  if (validator) validator->deRegisterForSafeDriverJourneyNotifications();
}

void SafeDriverManager::stopSafeDriverJourney(SafeDriverErrorCompletion completion) {
  const auto settings = safeDriverSettings();
  if (!settings || !settings->shouldAllowUserToOverrideSettings()) {
    return detail::answerOnMain(std::move(completion), makeNSError(SDErrorCode::userNotAuthorised));
  }
  // Recorded before the validator is fetched, so the choice is kept even when there is nothing to
  // stop. While these cached settings last, startSafeDriverJourneyInitially() then returns early.
  shouldEnableSafeDriver(false);
  const auto validator = safeDriverValidator();
  if (!validator) {
    // Nothing runs to stop, but the host is still answered.
    return detail::answerOnMain(std::move(completion), makeNSError(SDErrorCode::userNotAuthorised));
  }
  // The validator answers on the main queue, after the call has returned.
  validator->stopSafeDriverJourney(std::move(completion));
}

void SafeDriverManager::shouldEnableSafeDriver(bool enabled) {
  const auto settings = safeDriverSettings();
  if (!settings || !settings->shouldAllowUserToOverrideSettings()) return;
  KeychainWrapper::setBool(enabled, KeychainWrapper::Keys::safeDriverEnabled);
  std::lock_guard lock(mutex_);
  // Checked again under the lock, because a settings update may have emptied the cache since the
  // copy above was taken.
  if (settings_) settings_->setIsSafeDriverEnabled(enabled);
}

void SafeDriverManager::showLocationError() {
  if (dependencies_.showLocationError) dependencies_.showLocationError();
}

void showSafeDriverLocationAlert() {
  namespace ui = tessaryn::platform::ui;
  const auto top = topViewController();
  // With no screen to present on, the refusal is only logged and the user sees nothing.
  if (!top) {
    print(PrintCategory::SafeDriver, "Location access is refused; no screen to tell the user on");
    return;
  }
  auto alert = std::make_shared<ui::AlertController>(
      "Attention!!!", std::string(errorMessage(SDErrorCode::locationDenied)),
      ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>(
      "Settings", ui::AlertActionStyle::defaultStyle, [](ui::AlertAction&) {
        tessaryn::platform::Application::shared().openURL(
            std::string(tessaryn::platform::Application::OpenSettingsURLString));
      }));
  alert->addAction(std::make_shared<ui::AlertAction>("OK", ui::AlertActionStyle::cancel));
  top->present(alert, true);
}

}  // namespace tessaryn
