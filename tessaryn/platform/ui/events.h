// The way in for a finger and a keyboard: the browser display and tests deliver taps, drags and
// keystrokes here, and the view layer hands them on as the platform would. A tap goes to the
// front-most window that takes it; the tap recognisers on the hit view and above it see it
// first, and unless one that cancels touches recognised it, the hit view (or the nearest view
// above it that handles taps) gets it. A drag goes to the first pan recogniser on the view under
// its start and above, else to the nearest view that handles drags (a scroll view, a page
// container), and each of its moves reaches that one as the finger makes it. Typing goes to the
// first responder. Nothing beneath a modal view (View::accessibilityViewIsModal()) takes a
// touch, a key or typing.
//
// Thread safety: main thread only.
#pragma once

#include <memory>
#include <string_view>

#include "tessaryn/platform/ui/view.h"

namespace tessaryn::platform::ui {

class UIEvents {
 public:
  // Points are in screen coordinates. False when nothing took the touch.
  static bool tap(Point point);
  // From `from` to `to` in `steps` moves made at one instant, then lifted (no flick).
  static bool drag(Point from, Point to, int steps = 8);
  // A drag as the finger makes it: put down at `point` and moved, each move as it comes, then
  // lifted or taken away. `time` is when the finger was at the point, in seconds of any clock the
  // caller keeps; the finger's speed over its last tenth of a second before it lifts is the
  // drag's velocity (a flick). beginDrag() cancels a drag still under way; false when nothing
  // takes the drag (then the other calls do nothing until the next).
  static bool beginDrag(Point point, double time);
  static void moveDrag(Point point, double time);
  static void endDrag(Point point, double time);
  // A drag the system took away (a call, a finger off the window's edge): a pan recogniser
  // reports it cancelled, a view moved by it goes back.
  static void cancelDrag();
  // Each character is one keystroke. False when no text input is the first responder, or a
  // modal view covers it.
  static bool typeText(std::string_view text);
  static bool backspace();
  static bool returnKey();

  // What a keyboard or a screen reader does to a view it has reached: a tap at its middle
  // delivered to the view itself, whatever lies over it (the floating debug button). False for
  // a view that is not in a window, is hidden, takes no touches or lies beneath a modal view.
  static bool activate(const std::shared_ptr<View>& view);
  // A page control's page chosen by a keyboard or a screen reader, as taps on its dots would
  // reach it. False for a view that is not a page control, cannot be used as for activate(), or
  // when the page does not change.
  static bool choosePage(const std::shared_ptr<View>& view, int page);
  // The arrow and page keys on a scrolling view the keyboard reached: its content moves by `by`
  // (ScrollView::scrollBy). False for a view that is not a scrolling view, cannot be used as for
  // activate(), or when nothing moved.
  static bool scroll(const std::shared_ptr<View>& view, Point by);
  // What a keyboard does when it reaches a view: every scroll view above it scrolls so that the
  // view shows, the innermost first; then, when a view of a pass-through window in front (the
  // floating debug button, the soft keyboard) lies over it, the innermost list that can scrolls
  // on, the least, until it lies clear. False for a view that is not in a window or lies beneath
  // a modal view.
  static bool reveal(const std::shared_ptr<View>& view);
  // The escape key: closes the frontmost open drop-down list, else cancels the frontmost alert
  // through its cancel action; the frontmost modal view keeps it from whatever it covers (an
  // alert without a cancel action stays). False when the key met neither a list nor a modal view.
  static bool escape();

  // The view a touch at `point` lands on, or null (also where what is there lies beneath a modal
  // view).
  static std::shared_ptr<View> viewAt(Point point);

  UIEvents() = delete;

 private:
  static void deliverTap(const std::shared_ptr<View>& hit, Point point);
};

}  // namespace tessaryn::platform::ui
