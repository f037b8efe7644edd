// The soft keyboard's show and hide, with the four notifications around them.
#include "tessaryn/platform/ui/keyboard.h"

#include <any>
#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/controls.h"

namespace tessaryn::platform::ui {

namespace {

// Raises and lowers a panel in a window of its own as the first responder changes, with a
// notification before and after each change. firstResponderChanged() compares what the responder
// wants with visible_ and calls show() or hide() only when the two differ. Both take the resting
// place from frame() and the hidden place one keyboard height below it, and post() packs the two
// for observers. window_ is made at the first showing and kept; later ones refill it.
void post(std::string_view name, Rect begin, Rect end) {
  Notification notification;
  notification.name = std::string(name);
  notification.userInfo = Notification::UserInfo{
      {std::string(KeyboardFrameBeginUserInfoKey), begin},
      {std::string(KeyboardFrameEndUserInfoKey), end},
      {std::string(KeyboardAnimationDurationUserInfoKey), Keyboard::kAnimationDuration}};
  NotificationCenter::defaultCenter().post(std::move(notification));
}

}  // namespace

Keyboard& Keyboard::shared() {
  requireMainThread("Keyboard");
  // Never destroyed: its window may be reached while the process exits.
  static auto* keyboard = new Keyboard();
  return *keyboard;
}

Rect Keyboard::frame() const {
  const Rect screen = mainScreenBounds();
  return {0, screen.height() - kHeight, screen.width(), kHeight};
}

// When one text input follows another with the keyboard up, both flags are true and nothing is
// posted.
void Keyboard::firstResponderChanged() {
  const auto responder = View::currentFirstResponder();
  const bool wanted = responder && responder->wantsKeyboard();
  if (wanted && !visible_) show();
  if (!wanted && visible_) hide();
}

void Keyboard::show() {
  const Rect end = frame();
  // On a screen 800 high, the end frame starts at y 584 and the begin frame at 800, just under the
  // bottom edge.
  const Rect begin = end.offsetBy(0, kHeight);
  post(KeyboardWillShowNotification, begin, end);
  if (!window_) {
    window_ = std::make_shared<Window>(mainScreenBounds());
    window_->setWindowLevel(kWindowLevel);
    // Only the keys take touches; the app stays usable above the keyboard.
    window_->setPassesTouchesThrough(true);
  }
  // The window outlives each showing, so its frame and panel are set anew to follow a screen that
  // has changed size.
  window_->setFrame(mainScreenBounds());
  // Loops over a copy, because each removal changes the window's own list.
  for (const auto& sub : std::vector(window_->subviews())) sub->removeFromSuperview();
  auto panel = std::make_shared<View>(end);
  panel->setBackgroundColor(UIColor(0.82, 0.84, 0.86, 1));
  auto caption = std::make_shared<Label>(Rect(16, 16, end.width() - 32, 40));
  caption->setText("Keyboard: type on your own keyboard");
  caption->setTextAlignment(TextAlignment::center);
  caption->setTextColor(colors::darkGray());
  panel->addSubview(caption);
  auto hideKey = std::make_shared<Button>(Button::ButtonType::system,
                                          Rect(end.width() - 116, end.height() - 60, 100, 44));
  hideKey->setTitle("Hide", stateNormal);
  // Dark text on the light key: the system blue on this grey read at 2.5:1.
  hideKey->setBackgroundColor(UIColor(0.67, 0.70, 0.73, 1));
  hideKey->setTitleColor(colors::black(), stateNormal);
  hideKey->setCornerRadius(5);
  hideKey->setAccessibilityIdentifier("keyboard-hide");
  hideKey->addTarget(
      [](Control&) {
        // Resigns instead of calling hide(): the change of responder comes back through
        // firstResponderChanged(), so the input and the keyboard stay in step.
        if (auto responder = View::currentFirstResponder()) responder->resignFirstResponder();
      },
      touchUpInside);
  panel->addSubview(hideKey);
  window_->addSubview(panel);
  View::animate(kAnimationDuration, [this] { window_->setHidden(false); });
  // Set before the second notification, so its observers find isVisible() true; those of the first
  // still find it false.
  visible_ = true;
  post(KeyboardDidShowNotification, begin, end);
}

void Keyboard::hide() {
  const Rect begin = frame();
  const Rect end = begin.offsetBy(0, kHeight);
  post(KeyboardWillHideNotification, begin, end);
  View::animate(kAnimationDuration, [this] {
    if (window_) window_->setHidden(true);
  });
  visible_ = false;
  post(KeyboardDidHideNotification, begin, end);
}

}  // namespace tessaryn::platform::ui
