// Keyboard avoidance.
#include "tessaryn/screens/keyboard_animation.h"

#include <algorithm>
#include <any>
#include <cmath>

#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/keyboard.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::Notification;
using tessaryn::platform::NotificationCenter;

// Slides the bound screen's view up so that the control being edited, and any views registered to
// stay clear, sit above the keyboard, and slides it back when the keyboard hides. One shared
// instance serves one screen at a time, between beginKeyboardObservation and
// endKeyboardObservation. Notifications record the control's frame and the keyboard's,
// keyboardWillShow works out the remaining rise, and animateView applies it. The control is looked
// up as the first responder among the view and its direct subviews; for one nested deeper, the
// frame recorded when editing began is used.
std::shared_ptr<ui::View> firstResponder(ui::View& view) {
  if (view.isFirstResponder()) return view.shared_from_this();
  for (const auto& sub : view.subviews()) {
    if (sub->isFirstResponder()) return sub;
  }
  return nullptr;
}

KeyboardAnimation& KeyboardAnimation::sharedInstance() {
  ui::requireMainThread("KeyboardAnimation");
  // Never destroyed: screens may unbind while the process exits.
  static auto* instance = new KeyboardAnimation();
  return *instance;
}

// The controller is held by an owning pointer, so a bound screen stays alive until
// endKeyboardObservation releases it or another binding replaces it.
std::shared_ptr<ui::View> KeyboardAnimation::boundView() const {
  return viewController_ ? viewController_->view() : nullptr;
}

void KeyboardAnimation::beginKeyboardObservation(const std::shared_ptr<ui::ViewController>& viewController) {
  ui::requireMainThread("KeyboardAnimation::beginKeyboardObservation");
  // A null controller changes nothing: an earlier binding stays in force.
  if (!viewController) return;
  viewController_ = viewController;
  auto view = viewController->view();
  // A recogniser left by a binding that was never ended would only repeat this one's work.
  if (auto stale = tapRecognizer_.lock()) {
    if (auto owner = stale->view()) owner->removeGestureRecognizer(*stale);
  }
  auto tap = std::make_shared<ui::TapGestureRecognizer>(
      [](ui::GestureRecognizer& recognizer) { KeyboardAnimation::sharedInstance().onTap(recognizer); });
  // Touches still reach the controls under the finger, so the tap that dismisses the keyboard
  // doesn't swallow their input.
  tap->setCancelsTouchesInView(false);
  view->addGestureRecognizer(tap);
  tapRecognizer_ = tap;
  restingView_ = view;
  // endKeyboardObservation puts the view back here, so binding has to happen while the view is at
  // rest and not already raised.
  restingOrigin_ = view->frame().origin;
  addKeyboardObserver();
}

void KeyboardAnimation::endKeyboardObservation() {
  ui::requireMainThread("KeyboardAnimation::endKeyboardObservation");
  // Observers go first so that no keyboard notification moves the view while it is being restored.
  // The view is restored before the references to it are dropped.
  removeKeyboardObserver();
  if (auto view = restingView_.lock()) {
    if (auto tap = tapRecognizer_.lock()) view->removeGestureRecognizer(*tap);
    // Restores the origin but keeps the current size, which may have changed since the binding.
    if (view->frame().origin != restingOrigin_) view->setFrame({restingOrigin_, view->frame().size});
  }
  tapRecognizer_.reset();
  restingView_.reset();
  viewController_.reset();
  kbHeight_.reset();
  controlFrame_.reset();
  exestingInfo_.reset();
  extraBottomSpace_ = 0;
  keptClear_.clear();
}

void KeyboardAnimation::setKeptClearViews(const std::vector<std::shared_ptr<ui::View>>& views) {
  // Replaces the earlier list and holds the views weakly. Ending the observation empties it, so
  // the views must be set again for a later binding.
  keptClear_.assign(views.begin(), views.end());
}

void KeyboardAnimation::addKeyboardObserver() {
  // Dropping the old tokens first keeps a second binding from running the handlers twice per
  // notification.
  removeKeyboardObserver();
  auto& center = NotificationCenter::defaultCenter();
  const auto on = [&](std::string_view name, void (KeyboardAnimation::*handler)(const Notification&)) {
    observers_.push_back(center.addObserver(name, [handler](const Notification& n) {
      (KeyboardAnimation::sharedInstance().*handler)(n);
    }));
  };
  on(ui::TextFieldTextDidBeginEditingNotification, &KeyboardAnimation::textFieldDidBeginEditing);
  on(ui::TextViewTextDidBeginEditingNotification, &KeyboardAnimation::textViewDidBeginEditing);
  on(ui::KeyboardWillShowNotification, &KeyboardAnimation::keyboardWillShow);
  // Registered separately because keyboardWillHide takes an optional notification, so its
  // signature doesn't fit the helper above.
  observers_.push_back(center.addObserver(ui::KeyboardWillHideNotification, [](const Notification& n) {
    KeyboardAnimation::sharedInstance().keyboardWillHide(n);
  }));
}

void KeyboardAnimation::removeKeyboardObserver() {
  auto& center = NotificationCenter::defaultCenter();
  for (const auto token : observers_) center.removeObserver(token);
  observers_.clear();
}

void KeyboardAnimation::onTap(ui::GestureRecognizer& recognizer) {
  auto view = boundView();
  if (!view) return;
  const auto hit = view->hitTest(recognizer.location(view.get()));
  // A tap that lands on a button leaves editing alone; one that lands elsewhere, or on nothing,
  // ends it.
  if (dynamic_cast<ui::Button*>(hit.get())) return;
  view->endEditing(true);
}

void KeyboardAnimation::textFieldDidBeginEditing(const Notification& notification) {
  controlBeganEditing(notification);
}

void KeyboardAnimation::textViewDidBeginEditing(const Notification& notification) {
  controlBeganEditing(notification);
}

void KeyboardAnimation::controlBeganEditing(const Notification& notification) {
  auto view = boundView();
  const auto* control = notification.objectAs<std::shared_ptr<ui::View>>();
  if (!view || !control || !*control) return;
  // The control's frame is in its superview's coordinates; converting it to the bound view's makes
  // it comparable with the keyboard line and independent of how far the view has already risen.
  controlFrame_ = view->convertFrom((*control)->frame(), (*control)->superview().get());
  // Moving from one field to another while the keyboard is up repositions for the new one.
  if (exestingInfo_) keyboardWillShow(Notification(*exestingInfo_));
}

void KeyboardAnimation::getControlFrame() {
  auto view = boundView();
  if (!view) return;
  if (auto responder = firstResponder(*view)) {
    // The current first responder takes precedence over the recorded frame; a zero frame stands in
    // when there is neither.
    controlFrame_ = view->convertFrom(responder->frame(), responder->superview().get());
  } else if (!controlFrame_) {
    controlFrame_ = ui::Rect::zero();
  }
}

void KeyboardAnimation::keyboardWillShow(const Notification& notification) {
  auto view = boundView();
  if (!view) return;
  getControlFrame();
  exestingInfo_ = notification;
  if (!notification.userInfo) return;
  const auto entry = notification.userInfo->find(ui::KeyboardFrameEndUserInfoKey);
  if (entry == notification.userInfo->end()) return;
  const auto* frame = std::any_cast<ui::Rect>(&entry->second);
  if (!frame) return;
  keyboardSize_ = *frame;
  const ui::Rect f = view->frame();
  const ui::Rect c = controlFrame_.value_or(ui::Rect::zero());
  // How far the view must rise for the control's bottom (plus the extra space) to sit the margin
  // above the keyboard; the kept views ask for the margin only.
  const double keysTop = f.height() - keyboardSize_.height();
  double rise = c.maxY() + kMargin + extraBottomSpace_ - keysTop;
  for (const auto& weak : keptClear_) {
    const auto kept = weak.lock();
    // Kept views that are gone, hidden or out of the hierarchy do not push the screen up.
    if (!kept || kept->isHidden() || !kept->superview()) continue;
    const ui::Rect k = view->convertFrom(kept->frame(), kept->superview().get());
    rise = std::max(rise, k.maxY() + kMargin - keysTop);
  }
  if (rise > 0) {
    // The rise is measured from y 0, so what the view has already risen, a negative y, is taken
    // off. If 100 is needed and the view is at -60, it moves 40 more; if just 40 is needed, the
    // result is -20 and the view comes down to -40.
    kbHeight_ = f.y() + rise;
    animateView(true);
  } else {
    // Nothing is covered, so a view raised for an earlier control is lowered again.
    keyboardWillHide(exestingInfo_);
  }
}

void KeyboardAnimation::keyboardWillHide(const std::optional<Notification>&) {
  auto view = boundView();
  if (!view) return;
  // The distance back to y 0: a view at -60 moves down by 60.
  kbHeight_ = std::abs(view->frame().y());
  animateView(false);
}

void KeyboardAnimation::animateView(bool up) {
  auto view = boundView();
  if (!view) return;
  const ui::Rect f = view->frame();
  // A view that rests below the top of its superview is never moved.
  if (f.y() > 0) return;
  double height = kbHeight_.value_or(0);
  if (up) {
    const double y = std::abs(f.y());
    // Caps the total rise at the keyboard's height. With a keyboard of 250 and the view at -60, a
    // further 220 is cut to 190, so the view stops at -250.
    if (keyboardSize_.height() < y + height) height = keyboardSize_.height() - y;
    kbHeight_ = height;
  }
  const double offset = up ? -height : height;
  ui::View::animate(kAnimationDuration, [&] { view->setFrame(f.offsetBy(0, offset)); });
}

}  // namespace tessaryn
