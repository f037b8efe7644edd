// The soft keyboard: it comes up when a text input becomes the first responder and goes when no
// text input is. It posts the platform's keyboard notifications on the default notification
// centre, with its frames in screen coordinates, and shows itself as a panel in a window of its
// own above every other window but those at the very top (a floating debug window). The panel's
// one key hides it; typing itself comes through UIEvents.
//
// Thread safety: main thread only.
#pragma once

#include <memory>
#include <string_view>

#include "tessaryn/platform/ui/view.h"

namespace tessaryn::platform::ui {

inline constexpr std::string_view KeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr std::string_view KeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr std::string_view KeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr std::string_view KeyboardDidHideNotification = "UIKeyboardDidHideNotification";
// User information of the four: Rect values for the frames, a double for the duration.
inline constexpr std::string_view KeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr std::string_view KeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr std::string_view KeyboardAnimationDurationUserInfoKey =
    "UIKeyboardAnimationDurationUserInfoKey";

class Keyboard {
 public:
  static constexpr double kWindowLevel = 10'000'000;
  static constexpr double kHeight = 216;
  static constexpr double kAnimationDuration = 0.25;

  static Keyboard& shared();

  bool isVisible() const { return visible_; }
  // Where the keyboard sits when shown: the bottom of the main screen.
  Rect frame() const;
  // The keyboard's window while it is shown, else null.
  std::shared_ptr<Window> window() const { return visible_ ? window_ : nullptr; }

  // Called by the views whenever the first responder changes: shows or hides the keyboard.
  void firstResponderChanged();

 private:
  Keyboard() = default;
  void show();
  void hide();

  bool visible_ = false;
  std::shared_ptr<Window> window_;
};

}  // namespace tessaryn::platform::ui
