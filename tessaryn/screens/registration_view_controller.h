// The enrolment screen: shown over the home screen while the connected case waits for its
// enrolment, with the case's serial number, the registration code the server issued and the
// code's remaining validity counted down to the second. At seven points of the countdown it asks
// the post-connect queue to check the registration again; the enrolment push closes it.
//
// The time left is always the code's deadline minus the clock's now, so a loop that stalled or
// an app that was suspended shows the true time left and passes no check point unasked.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

class RegistrationViewController : public tessaryn::platform::ui::ViewController {
 public:
  static constexpr const char* kStoryboardIdentifier = "RegistrationViewController";
  // Values of the time left at which the registration is checked again.
  static const std::vector<std::int64_t>& manualCheckSeconds();

  ~RegistrationViewController() override;

  // A new code from the server and its remaining seconds: shown at once; a running countdown
  // goes on from the new time left at its next tick.
  void updateRegKey(const std::string& key, std::int64_t remainingSeconds);
  // The code and its validity before the screen is first shown (no text is changed).
  void setRegistration(std::string key, std::int64_t remainingSeconds);

  // The enrolment push: `confirmed` when it enrolled this case.
  void validateUser(bool confirmed);
  void accessoryDidDisconnect();
  void retryClicked();
  void skipClicked();

  void runTimer();
  void stopTimer();
  void updateTimer();
  void timeString(double time);

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  const std::string& regKey() const { return regKey_; }
  // The time left shown by the last tick (or given with the code).
  std::int64_t seconds() const { return seconds_; }
  bool isCountingDown() const { return timer_ != nullptr; }

  std::shared_ptr<tessaryn::platform::ui::Label> statusLabel;
  std::shared_ptr<tessaryn::platform::ui::TextField> serialNumber;
  std::shared_ptr<tessaryn::platform::ui::TextField> registrationNumber;
  std::shared_ptr<tessaryn::platform::ui::Button> retryButton;
  std::shared_ptr<tessaryn::platform::ui::Button> skipButton;

 private:
  void close();
  std::int64_t timeLeft() const;

  std::string regKey_;
  std::int64_t seconds_ = 900;
  tessaryn::platform::Date deadline_;
  std::shared_ptr<tessaryn::platform::Timer> timer_;
  std::vector<tessaryn::platform::NotificationCenter::Token> observers_;
};

}  // namespace tessaryn
