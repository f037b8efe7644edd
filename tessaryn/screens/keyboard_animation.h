// Keyboard avoidance: keeps the control being edited above the soft keyboard. While a screen is
// bound, its root view slides up (over 0.3 s) until the edited control's bottom edge is 5 points
// plus `extraBottomSpace` above the keyboard's top, never by more than the keyboard's height, and
// slides back when the keyboard hides. A tap on the bound screen that does not land on a button
// ends editing. One instance serves one screen at a time; the screens bind it when they appear
// and end the binding when they disappear.
//
// A screen may name views that must stay clear of the keyboard as well, such as the buttons that
// finish the edit: the root view then slides far enough for them to sit the margin above the
// keyboard too (still never by more than the keyboard's height). Ending the binding forgets them.
//
// Ending the binding puts the root view back where it rested when bound and removes the tap
// recogniser the binding added, so that neither a shifted view nor a pile of recognisers is left
// behind by screens that appear again and again.
//
// Thread safety: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// The view itself when it is the first responder, else the first of its direct subviews that is
// (one level only), else null.
std::shared_ptr<tessaryn::platform::ui::View> firstResponder(tessaryn::platform::ui::View& view);

class KeyboardAnimation {
 public:
  static constexpr double kAnimationDuration = 0.3;
  static constexpr double kMargin = 5;

  static KeyboardAnimation& sharedInstance();

  // Binds to `viewController` (replacing any binding without ending it): a tap recogniser on its
  // root view that lets touches through, and the four observers.
  void beginKeyboardObservation(const std::shared_ptr<tessaryn::platform::ui::ViewController>& viewController);
  void endKeyboardObservation();
  double extraBottomSpace() const { return extraBottomSpace_; }
  void setExtraBottomSpace(double space) { extraBottomSpace_ = space; }
  bool isBound() const { return viewController_ != nullptr; }
  // Views of the bound screen kept above the keyboard besides the edited control; held weakly.
  void setKeptClearViews(const std::vector<std::shared_ptr<tessaryn::platform::ui::View>>& views);

  // The handlers, as the notification centre and the recogniser call them.
  void onTap(tessaryn::platform::ui::GestureRecognizer& recognizer);
  void textFieldDidBeginEditing(const tessaryn::platform::Notification& notification);
  void textViewDidBeginEditing(const tessaryn::platform::Notification& notification);
  void keyboardWillShow(const tessaryn::platform::Notification& notification);
  void keyboardWillHide(const std::optional<tessaryn::platform::Notification>& notification);

  KeyboardAnimation(const KeyboardAnimation&) = delete;
  KeyboardAnimation& operator=(const KeyboardAnimation&) = delete;

 private:
  KeyboardAnimation() = default;
  void addKeyboardObserver();
  void removeKeyboardObserver();
  void getControlFrame();
  void animateView(bool up);
  void controlBeganEditing(const tessaryn::platform::Notification& notification);
  std::shared_ptr<tessaryn::platform::ui::View> boundView() const;

  std::optional<double> kbHeight_;
  std::optional<tessaryn::platform::ui::Rect> controlFrame_;
  std::optional<tessaryn::platform::Notification> exestingInfo_;
  std::shared_ptr<tessaryn::platform::ui::ViewController> viewController_;
  tessaryn::platform::ui::Rect keyboardSize_;
  double extraBottomSpace_ = 0;
  std::vector<std::weak_ptr<tessaryn::platform::ui::View>> keptClear_;

  std::vector<tessaryn::platform::NotificationCenter::Token> observers_;
  std::weak_ptr<tessaryn::platform::ui::TapGestureRecognizer> tapRecognizer_;
  std::weak_ptr<tessaryn::platform::ui::View> restingView_;
  tessaryn::platform::ui::Point restingOrigin_;
};

}  // namespace tessaryn
