// The enrolment screen and its countdown.
#include "tessaryn/screens/registration_view_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/screens/screen_services.h"

namespace tessaryn {

namespace {

// Posters are expected on the main thread; one that is not has its work moved there.
void onMainThread(std::function<void()> block) {
  // A caller already on the main thread gets the block's effects before this function returns;
  // from another thread they come later, at a turn of the main loop, so the block must own
  // whatever it uses.
  if (tessaryn::platform::RunLoop::isMainThread()) {
    block();
  } else {
    tessaryn::platform::RunLoop::main().async(std::move(block));
  }
}

}  // namespace

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::Clock;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::RunLoop;
using tessaryn::platform::UIColor;

// These are seconds left, not seconds elapsed: with 900 seconds on the clock the first check falls
// due after two minutes, at 780, and the last one with 50 seconds to go.
const std::vector<std::int64_t>& RegistrationViewController::manualCheckSeconds() {
  // Never destroyed: a host may exit while the main thread still shows the screen.
  static const auto* points = new std::vector<std::int64_t>{50, 170, 290, 410, 530, 660, 780};
  return *points;
}

// The callbacks hold only weak pointers and do nothing once the screen has gone, but the
// registrations themselves last until they are taken back here.
RegistrationViewController::~RegistrationViewController() {
  for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
  if (timer_) timer_->invalidate();
}

// The last shown time and the deadline must change together, because updateTimer compares one with
// the other. A stale seconds_ of 800 beside a deadline 100 seconds away would look like a jump
// past 170 to 780 and ask for a check.
void RegistrationViewController::setRegistration(std::string key, std::int64_t remainingSeconds) {
  regKey_ = std::move(key);
  seconds_ = remainingSeconds;
  deadline_ = Clock::current().now() + static_cast<double>(remainingSeconds);
}

// Starts no timer itself: a countdown that is not running stays stopped until runTimer is called.
void RegistrationViewController::updateRegKey(const std::string& key,
                                              std::int64_t remainingSeconds) {
  setRegistration(key, remainingSeconds);
  // The text fields and the label are null until loadView has run, so this has to come before the
  // first setText.
  loadViewIfNeeded();
  registrationNumber->setText(regKey_);
  statusLabel->setText("Status: Waiting for authentication...");
}

void RegistrationViewController::loadView() {
  auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
  // A full screen: nothing of the home screen shows through behind the code.
  root->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  const double width = root->bounds().width();
  // Both helpers capture root and width by reference, which holds only because they are used up
  // before loadView returns.
  const auto caption = [&](const std::string& text, double y) {
    auto label = std::make_shared<ui::Label>(ui::Rect(30, y, width - 60, 20));
    label->setText(text);
    label->setFont(ui::Font::system(13));
    label->setTextColor(ui::colors::lightGray());
    label->setAutoresizingMask(ui::flexibleWidth);
    root->addSubview(label);
  };
  // The serial number and the code are read off and typed into the server's portal: plain
  // white text on the screen's dark ground, not white text in a white form field.
  const auto field = [&](double y, const std::string& identifier, const std::string& name) {
    auto text = std::make_shared<ui::TextField>(ui::Rect(30, y, width - 60, 44));
    text->setFont(ui::Font::boldSystem(20));
    text->setTextColor(ui::colors::white());
    text->setBorderStyle(ui::TextField::BorderStyle::none);
    text->setAccessibilityLabel(name);
    // A text field used for display only: with interaction off it takes no focus and cannot be
    // edited.
    text->setUserInteractionEnabled(false);
    text->setAutoresizingMask(ui::flexibleWidth);
    text->setAccessibilityIdentifier(identifier);
    root->addSubview(text);
    return text;
  };
  auto title = std::make_shared<ui::Label>(ui::Rect(30, 70, width - 60, 30));
  title->setText("Register Device");
  title->setFont(ui::Font::boldSystem(24));
  title->setTextColor(ui::colors::white());
  title->setAutoresizingMask(ui::flexibleWidth);
  root->addSubview(title);
  caption("Serial Number", 130);
  serialNumber = field(152, "registration-serial", "Serial Number");
  caption("Registration Code", 210);
  registrationNumber = field(232, "registration-code", "Registration Code");
  statusLabel = std::make_shared<ui::Label>(ui::Rect(30, 295, width - 60, 24));
  statusLabel->setTextColor(UIColor(3.0 / 255, 216.0 / 255, 1, 1));
  statusLabel->setAutoresizingMask(ui::flexibleWidth);
  statusLabel->setText("Status: Waiting for authentication...");
  statusLabel->setAccessibilityIdentifier("registration-status");
  root->addSubview(statusLabel);
  // One button serves as countdown and retry: timeString writes the time into its title, runTimer
  // keeps it from being tapped, and expiry or a failed enrolment turns it into a working Retry.
  retryButton = std::make_shared<ui::Button>(ui::Button::ButtonType::system,
                                             ui::Rect(30, 345, width - 60, 44));
  retryButton->setBackgroundColor(UIColor(0.2, 0.22, 0.27, 1));
  retryButton->setTitleColor(ui::colors::white(), ui::stateNormal);
  retryButton->setCornerRadius(8);
  retryButton->setAutoresizingMask(ui::flexibleWidth);
  retryButton->setAccessibilityIdentifier("registration-retry");
  // Named after what it shows: the countdown while it runs (see timeString), "Retry" after.
  retryButton->setAccessibilityLabel("Retry");
  root->addSubview(retryButton);
  skipButton = std::make_shared<ui::Button>(ui::Button::ButtonType::system,
                                            ui::Rect(30, 400, width - 60, 44));
  skipButton->setTitle("Skip", ui::stateNormal);
  skipButton->setTitleColor(ui::colors::lightGray(), ui::stateNormal);
  skipButton->setAutoresizingMask(ui::flexibleWidth);
  skipButton->setAccessibilityIdentifier("registration-skip");
  root->addSubview(skipButton);
  setView(root);
}

void RegistrationViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  // Each callback locks the weak pointer when it runs. The buttons belong to this screen, so a
  // strong pointer in their targets would keep the screen alive in a cycle.
  const auto self = [weakSelf] {
    return std::static_pointer_cast<RegistrationViewController>(weakSelf.lock());
  };
  retryButton->addTarget(
      [self](ui::Control&) {
        if (auto s = self()) s->retryClicked();
      },
      ui::touchUpInside);
  skipButton->addTarget(
      [self](ui::Control&) {
        if (auto s = self()) s->skipClicked();
      },
      ui::touchUpInside);
  auto& center = NotificationCenter::defaultCenter();
  // Both are posted on the main thread; the screen keeps listening while its view is away.
  observers_.push_back(center.addObserver(NotificationName::EnrollDeviceNotification,
                                          [self](const tessaryn::platform::Notification& note) {
                                            // The verdict is copied out before the hop to the main
                                            // thread, since the notification is only borrowed
                                            // here. A note without a bool payload counts as not
                                            // confirmed.
                                            const bool* verdict = note.objectAs<bool>();
                                            const bool confirmed = verdict && *verdict;
                                            onMainThread([self, confirmed] {
                                              if (auto s = self()) s->validateUser(confirmed);
                                            });
                                          }));
  observers_.push_back(center.addObserver(NotificationName::AccessoryDisconnected,
                                          [self](const tessaryn::platform::Notification&) {
                                            onMainThread([self] {
                                              if (auto s = self()) s->accessoryDidDisconnect();
                                            });
                                          }));
}

void RegistrationViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  const auto serial = ScreenServices::current().currentCaseSerialNumber();
  // Without a current case row there is no enrolment to show: the fields keep their text and no
  // countdown starts.
  if (!serial) return;
  serialNumber->setText(*serial);
  // setRegistration changes no text, so a code given before the screen appeared reaches the field
  // here.
  registrationNumber->setText(regKey_);
  runTimer();
}

void RegistrationViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  // Only the ticking stops. The deadline stands, so a countdown started again on the next
  // appearance shows the time that has really been left meanwhile.
  stopTimer();
}

// May be called while a countdown runs: the button is locked again, but the existing timer is
// kept, as a second one would tick alongside it.
void RegistrationViewController::runTimer() {
  retryButton->setUserInteractionEnabled(false);
  if (timer_) return;
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  timer_ = tessaryn::platform::Timer::scheduledTimer(
      1.0, true,
      [weakSelf](tessaryn::platform::Timer& timer) {
        if (auto self = std::static_pointer_cast<RegistrationViewController>(weakSelf.lock())) {
          self->updateTimer();
        } else {
          timer.invalidate();
        }
      },
      RunLoop::main());
}

// Does nothing without a timer, so a later close() does not wipe the "Retry" title put up at
// expiry. Callers that want a title set it after this call, because stopping clears it.
void RegistrationViewController::stopTimer() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
  retryButton->setTitle("", ui::stateNormal);
  retryButton->setAccessibilityLabel("Retry");
}

// A tick with 897.98 seconds to go gives 898, where cutting off the fraction would give 897. The
// result is negative once the deadline is more than half a second past.
std::int64_t RegistrationViewController::timeLeft() const {
  // Rounded: a tick that runs a little late still shows the second it stands for.
  return static_cast<std::int64_t>(std::llround(deadline_ - Clock::current().now()));
}

// A check point counts as crossed when it lies at or below the previous time and above the new
// one. From 171 to 170 nothing happens; from 170 to 169 the point 170 is crossed. As the next tick
// starts from 169, the same point is not asked for twice. A jump from 300 to 100 crosses 290 and
// 170 but restarts the step once.
void RegistrationViewController::updateTimer() {
  const std::int64_t before = seconds_;
  const std::int64_t left = timeLeft();
  if (left >= 1) {
    // One check for the tick, however many points a stalled loop let pass.
    const auto& points = manualCheckSeconds();
    const bool crossed = std::any_of(points.begin(), points.end(), [&](std::int64_t point) {
      return point <= before && point > left;
    });
    if (crossed) ScreenServices::current().restartRegistrationStep();
    seconds_ = left;
    timeString(static_cast<double>(seconds_));
  } else {
    // Comes before the title is set, since stopTimer blanks it.
    stopTimer();
    seconds_ = left < 0 ? 0 : left;
    retryButton->setTitle("Retry", ui::stateNormal);
    retryButton->setAccessibilityLabel("Retry");
    retryButton->setUserInteractionEnabled(true);
  }
}

// 899 seconds read 00:14:59 and 3725 read 01:02:05. Minutes and seconds wrap at 60 while hours do
// not.
void RegistrationViewController::timeString(double time) {
  const auto t = static_cast<long long>(time);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
  retryButton->setTitle(std::string(text), ui::stateNormal);
  // A name that differs from the shown title would be read out instead of what a person sees.
  retryButton->setAccessibilityLabel(std::string("Retry in ") + text);
}

void RegistrationViewController::validateUser(bool confirmed) {
  // The push can arrive before the view was ever loaded, and both branches write to its controls.
  loadViewIfNeeded();
  if (confirmed) {
    // The enrolment service's watcher restarts the steps on this push; a second restart here
    // would run the registration step twice.
    stopTimer();
    statusLabel->setText("Status: Authentication Successful");
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    // The view stays one second longer so the success message can be read; the weak pointer lets
    // the screen go earlier.
    RunLoop::main().asyncAfter(1.0, [weakSelf] {
      if (auto self = weakSelf.lock()) self->view()->removeFromSuperview();
    });
  } else {
    stopTimer();
    statusLabel->setText("Status: Authentication Failed");
    retryButton->setTitle("Retry", ui::stateNormal);
    retryButton->setAccessibilityLabel("Retry");
    retryButton->setUserInteractionEnabled(true);
  }
  // Posted for both outcomes once the status text is set. After a success the view is still on
  // screen at this point, as its removal is delayed.
  NotificationCenter::defaultCenter().post(NotificationName::RegistrationStatusChanged);
}

// The check keeps view() from building a view just to remove it. Stopping first is fine without a
// view, because a timer exists only after runTimer has used the button.
void RegistrationViewController::close() {
  stopTimer();
  if (isViewLoaded()) view()->removeFromSuperview();
}

void RegistrationViewController::retryClicked() {
  // Closed before the restart, so that anything the restarted step does to this screen comes after
  // the removal.
  close();
  ScreenServices::current().restartRegistrationStep();
}

void RegistrationViewController::skipClicked() {
  close();
}

void RegistrationViewController::accessoryDidDisconnect() {
  close();
}

}  // namespace tessaryn
