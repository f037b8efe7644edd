// Views, windows and gesture recognisers. The process-wide state of the layer (the windows, the
// first responder, the recorded animations, the tree generation) lives here, touched on the
// main thread only except for the generation and its handler.
#include "tessaryn/platform/ui/view.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/ui/detail/color_json.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn::platform::ui {

namespace {

using detail::colorJson;

// Keeps trees of views with windows at their roots, and tells a display when what they show may
// have changed. A superview owns its subviews, while the links upward, to the first responder and
// to the shown windows are weak. Structural and geometric changes end in markTreeChanged(), which
// raises the generation and calls the handler; changes of a view's own looks go through
// markChanged(), which drops those nobody can see. attach() and removeFromSuperview() pass window
// changes down the branch, which drives controllers and ends editing. Showing a modal view also
// ends editing beneath it.
Size screenSize{375, 667};
bool reduceMotion = false;
// Main thread only.
std::uint64_t drawnTextChanges = 0;

// Atomic because treeGeneration() and markTreeChanged() do not insist on the main thread.
std::atomic<std::uint64_t> generation{1};
// Views are made on the main thread only.
std::uint64_t viewsMade = 0;
// Guards the change handler alone; the other toolkit state relies on being used on the main
// thread.
std::mutex handlerMutex;
// Grows with each showing, so among windows of one level the larger number is in front.
std::uint64_t nextShownOrder = 1;

// The list does not keep a window alive. Dead entries are skipped by visibleWindows() and swept
// out by the next Window::setHidden() that changes something.
struct WindowEntry {
  std::weak_ptr<Window> window;
  std::uint64_t shownOrder = 0;
};
// What has a destructor is made on first use and never destroyed: a host thread that calls
// exit() while the main thread still builds the screens runs the exit handlers beside it.
struct ToolkitState {
  std::function<void()> changeHandler;
  std::vector<double> animations;
  std::weak_ptr<View> firstResponder;
  std::vector<WindowEntry> shownWindows;
  std::weak_ptr<Window> currentKeyWindow;
};
ToolkitState& toolkitState() {
  // The first call may come from any thread through setTreeChangeHandler(); the language makes
  // this initialisation happen once.
  static auto* state = new ToolkitState();
  return *state;
}

// Whether a shown modal view is `view` or lies inside it.
bool holdsShownModal(const View& view) {
  // A hidden or nearly clear view rules out its whole subtree, so a modal view inside it does not
  // count.
  if (view.isHidden() || view.alpha() < 0.01) return false;
  if (view.accessibilityViewIsModal()) return true;
  return std::any_of(view.subviews().begin(), view.subviews().end(),
                     [](const auto& sub) { return holdsShownModal(*sub); });
}

// A modal view just shown takes the keys from a field being edited beneath it: the field's
// editing ends (and the soft keyboard goes), as a touch elsewhere would end it.
void resignCoveredResponder() {
  // The strong pointer keeps the view alive through the callbacks of its own resignation.
  auto responder = toolkitState().firstResponder.lock();
  if (responder && responder->isBeneathModalView()) responder->resignFirstResponder();
}

}  // namespace

void requireMainThread(const char* what) {
  if (!RunLoop::isMainThread()) {
    throw std::logic_error(std::string(what) + " must be used on the main thread");
  }
}

Rect mainScreenBounds() { return {{0, 0}, screenSize}; }

void setMainScreenSize(Size size) {
  requireMainThread("setMainScreenSize");
  // Windows keep their frames; only the bounds that mainScreenBounds() reports change.
  screenSize = size;
  View::markTreeChanged();
}

bool isReduceMotionEnabled() {
  requireMainThread("isReduceMotionEnabled");
  return reduceMotion;
}

void setReduceMotionEnabled(bool enabled) {
  requireMainThread("setReduceMotionEnabled");
  reduceMotion = enabled;
}

// --- View ---

View::View() : View(Rect::zero()) {}

// A new view is laid out at its first layout pass.
View::View(Rect frame) : frame_(frame), serial_(++viewsMade), needsLayout_(true) {
  requireMainThread("View");
}

View::~View() = default;

void View::setFrame(Rect frame) {
  requireMainThread("View::setFrame");
  if (frame == frame_) return;
  // resizeSubviews() works from the difference between old and new size, so the old one is saved
  // before it is overwritten.
  const Size before = frame_.size;
  frame_ = frame;
  // Subviews are placed relative to this view, so a mere move needs no new layout. On a resize the
  // autoresizing masks act first and layoutSubviews() then has the last word.
  if (before != frame.size) {
    resizeSubviews(before);
    needsLayout_ = true;
    layoutIfNeeded();
  }
  markTreeChanged();
}

void View::setBoundsOrigin(Point origin) {
  requireMainThread("View::setBoundsOrigin");
  if (origin == boundsOrigin_) return;
  // Shifts the content without moving a frame: toScreen() subtracts this origin, so a larger y
  // moves the subviews up.
  boundsOrigin_ = origin;
  markTreeChanged();
}

void View::setCenter(Point center) {
  // Keeps the size: a 100 by 40 view centred at (50, 50) gets its origin at (0, 30).
  setFrame(Rect(center.x - frame_.width() / 2, center.y - frame_.height() / 2, frame_.width(),
                frame_.height()));
}

void View::setHidden(bool hidden) {
  requireMainThread("View::setHidden");
  if (hidden == hidden_) return;
  hidden_ = hidden;
  // Only showing can bring a modal view into effect; hiding covers nothing.
  if (!hidden) resignCoveredResponder();
  // Not markChanged(): a view just hidden counts as out of sight, so its disappearance would go
  // unreported.
  markTreeChanged();
}

void View::setAlpha(double alpha) {
  requireMainThread("View::setAlpha");
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  // Raising the alpha to 0.01 or more can bring a modal view inside into effect, just as unhiding
  // does.
  resignCoveredResponder();
  markTreeChanged();
}

void View::setUserInteractionEnabled(bool enabled) {
  requireMainThread("View::setUserInteractionEnabled");
  userInteractionEnabled_ = enabled;
  markChanged();
}

void View::setBackgroundColor(std::optional<UIColor> color) {
  requireMainThread("View::setBackgroundColor");
  backgroundColor_ = std::move(color);
  markChanged();
}

void View::setTag(int tag) {
  requireMainThread("View::setTag");
  // No change is marked, as View::describe() does not write the tag.
  tag_ = tag;
}

void View::setAccessibilityIdentifier(std::string identifier) {
  requireMainThread("View::setAccessibilityIdentifier");
  accessibilityIdentifier_ = std::move(identifier);
  markChanged();
}

void View::setAccessibilityLabel(std::string label) {
  requireMainThread("View::setAccessibilityLabel");
  accessibilityLabel_ = std::move(label);
  markChanged();
}

void View::setAccessibilityRole(AccessibilityRole role) {
  requireMainThread("View::setAccessibilityRole");
  // Setting the same value again is no change and must not cause a new drawing.
  if (role == accessibilityRole_) return;
  accessibilityRole_ = role;
  markChanged();
}

void View::setAccessibilityValue(std::string value) {
  requireMainThread("View::setAccessibilityValue");
  if (value == accessibilityValue_) return;
  accessibilityValue_ = std::move(value);
  markChanged();
}

void View::setAccessibilityChecked(std::optional<bool> checked) {
  requireMainThread("View::setAccessibilityChecked");
  if (checked == accessibilityChecked_) return;
  accessibilityChecked_ = checked;
  markChanged();
}

void View::setAccessibilityExpanded(std::optional<bool> expanded) {
  requireMainThread("View::setAccessibilityExpanded");
  if (expanded == accessibilityExpanded_) return;
  accessibilityExpanded_ = expanded;
  markChanged();
}

void View::setAccessibilityViewIsModal(bool modal) {
  requireMainThread("View::setAccessibilityViewIsModal");
  if (modal == accessibilityViewIsModal_) return;
  accessibilityViewIsModal_ = modal;
  // The flag is set before this call, which finds the modal view by reading it.
  if (modal) resignCoveredResponder();
  // A modal view decides whether others are seen, so the change is reported even if this view is
  // itself out of sight.
  markTreeChanged();
}

void View::setAccessibilityElementsHidden(bool hidden) {
  requireMainThread("View::setAccessibilityElementsHidden");
  if (hidden == accessibilityElementsHidden_) return;
  accessibilityElementsHidden_ = hidden;
  markChanged();
}

void View::setLayer(const Layer& layer) {
  requireMainThread("View::setLayer");
  layer_ = layer;
  // The layer holds the zPosition, which can uncover or hide siblings; hence the unconditional
  // mark.
  markTreeChanged();
}

void View::setCornerRadius(double radius) {
  Layer changed = layer_;
  changed.cornerRadius = radius;
  setLayer(changed);
}

void View::setClipsToBounds(bool clips) {
  Layer changed = layer_;
  changed.masksToBounds = clips;
  setLayer(changed);
}

void View::setAutoresizingMask(unsigned mask) {
  requireMainThread("View::setAutoresizingMask");
  // Takes effect when the superview is next resized; nothing moves now.
  autoresizingMask_ = mask;
}

void View::setContentMode(ContentMode mode) {
  requireMainThread("View::setContentMode");
  contentMode_ = mode;
  markChanged();
}

void View::addSubview(const std::shared_ptr<View>& view) {
  requireMainThread("View::addSubview");
  attach(view, subviews_.size());
}

void View::insertSubview(const std::shared_ptr<View>& view, std::size_t index) {
  requireMainThread("View::insertSubview");
  attach(view, index);
}

void View::attach(const std::shared_ptr<View>& view, std::size_t index) {
  if (!view) return;
  // A loop in the tree would keep its views alive for ever and make every walk along the
  // superviews endless.
  if (view.get() == this || isDescendant(*view)) {
    throw std::invalid_argument("a view cannot be added to itself or below itself");
  }
  // Read before the view is detached, since the window is found by climbing the superviews. A move
  // within one window then counts as neither leaving nor entering.
  Window* before = view->window();
  if (auto old = view->superview()) {
    auto& siblings = old->subviews_;
    const auto found = std::find(siblings.begin(), siblings.end(), view);
    if (found != siblings.end()) {
      // Re-adding to the same superview moves the view to the new place.
      if (old.get() == this && static_cast<std::size_t>(found - siblings.begin()) < index) --index;
      // With [A, B, C], moving A to index 2 has just lowered the index to 1; the erase leaves [B,
      // C] and the result is [B, A, C], with A still ahead of the view that was at 2.
      siblings.erase(found);
    }
  }
  // Clamped after the removal, which may have shortened the list. An index past the end means in
  // front of all others.
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  view->superview_ = weak_from_this();
  // Subviews a view added while it was being made (in its constructor, before anything owned
  // it) could not be given it as their superview then: they are now.
  for (const auto& sub : view->subviews_) {
    // Only a missing link is filled in; a subview that has a living superview keeps it.
    if (sub->superview_.expired()) sub->superview_ = view;
  }
  // The view is linked and laid out before windowChanged() runs, so controllers and hooks that
  // hear of the window find it in place.
  view->didMoveToSuperview();
  view->layoutIfNeeded();
  Window* after = view->window();
  if (before != after) view->windowChanged(before, after);
  // A branch without a shown modal view covers no one, so the search from the responder upward is
  // spared.
  if (after && holdsShownModal(*view)) resignCoveredResponder();
  markTreeChanged();
}

void View::removeFromSuperview() {
  requireMainThread("View::removeFromSuperview");
  auto parent = superview();
  if (!parent) return;
  Window* before = window();
  // Keeps this view alive while it leaves, whoever else held it.
  const auto self = shared_from_this();
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
  // The link is cut before the hooks run, so they see a view without superview and window.
  superview_.reset();
  didMoveToSuperview();
  if (before) windowChanged(before, nullptr);
  markTreeChanged();
}

void View::bringSubviewToFront(const View& view) {
  requireMainThread("View::bringSubviewToFront");
  const auto found = std::find_if(subviews_.begin(), subviews_.end(),
                                  [&view](const auto& sub) { return sub.get() == &view; });
  if (found == subviews_.end()) return;
  // The copy holds the view while its entry is erased; the list may have been its only owner. The
  // superview stays the same, so no move hooks are called.
  auto moved = *found;
  subviews_.erase(found);
  subviews_.push_back(std::move(moved));
  markTreeChanged();
}

bool View::isBeneathModalView() const {
  requireMainThread("View::isBeneathModalView");
  const Window* own = window();
  if (!own) return false;
  const View* child = this;
  // Climbs one level at a time and looks at the siblings in front of the branch it came from. For
  // a field in a form, with an alert added to the window after the form, the field's own siblings
  // show nothing, but one level up the alert follows the form. A modal view that contains this one
  // is not counted, so fields inside an alert can be edited.
  for (auto parent = superview(); parent; child = parent.get(), parent = parent->superview()) {
    const auto& siblings = parent->subviews_;
    auto later = std::find_if(siblings.begin(), siblings.end(),
                              [child](const auto& s) { return s.get() == child; });
    if (later == siblings.end()) continue;
    if (std::any_of(std::next(later), siblings.end(),
                    [](const auto& s) { return holdsShownModal(*s); }))
      return true;
  }
  // The list runs from front to back, so stopping at the own window tests just those in front. If
  // the own window is not shown, all shown windows are tested.
  for (const auto& front : Window::visibleWindows()) {
    if (front.get() == own) break;
    if (holdsShownModal(*front)) return true;
  }
  return false;
}

namespace {

// Looser than the 0.01 used for touches and modal views: even a faint view is drawn, so its
// changes matter.
bool shown(const View& view) { return !view.isHidden() && view.alpha() > 0; }

double groundAlpha(const View& view) {
  double r = 0, g = 0, b = 0, a = 0;
  // No colour, or one whose components cannot be read, counts as clear. Such a view is never taken
  // to hide what lies behind it.
  if (!view.backgroundColor() || !view.backgroundColor()->getRed(r, g, b, a)) return 0;
  return a;
}

bool coversRect(const Rect& outer, const Rect& inner) {
  return outer.minX() <= inner.minX() && outer.minY() <= inner.minY() && outer.maxX() >= inner.maxX() &&
         outer.maxY() >= inner.maxY();
}

// Whether `view` (a window in front) or a view inside it hides the whole screen as the browser
// display draws it: a modal view over all of it (the display draws nothing of what lies beneath
// one), or an opaque ground over all of it.
bool hidesScreen(const View& view) {
  if (!shown(view)) return false;
  if (coversRect(view.convert(view.bounds(), nullptr), mainScreenBounds()) &&
      (view.accessibilityViewIsModal() || (groundAlpha(view) >= 1 && view.alpha() >= 1))) {
    return true;
  }
  return std::any_of(view.subviews().begin(), view.subviews().end(),
                     [](const auto& sub) { return hidesScreen(*sub); });
}

// Whether `later`, drawn after `earlier` among the subviews of `parent`, hides it: a modal view
// (whatever its size), or an opaque one over all of their superview; never one that `earlier` is
// drawn above. What lies deeper inside `later` is not looked into: a list's rows are many, and
// this is asked at each change of one (a view taken for seen is only drawn once more).
bool hidesSibling(const View& later, const View& earlier, const View& parent) {
  // A sibling with a lower zPosition is drawn beneath although it comes later in the list; equal
  // values leave the list order to decide.
  if (!shown(later) || later.layer().zPosition < earlier.layer().zPosition) return false;
  // The frame and the superview's bounds are in the same coordinates, scroll offset included, so
  // no conversion is needed.
  return later.accessibilityViewIsModal() ||
         (later.alpha() >= 1 && groundAlpha(later) >= 1 && coversRect(later.frame(), parent.bounds()));
}

}  // namespace

bool View::isHiddenFromSight() const {
  requireMainThread("View::isHiddenFromSight");
  const Window* own = window();
  if (!own || !shown(*this)) return true;
  const View* child = this;
  // A hidden or clear superview hides the branch at once. Otherwise each level is checked for a
  // later sibling that covers the branch, as a cover may be added at any height of the tree.
  for (auto parent = superview(); parent; child = parent.get(), parent = parent->superview()) {
    if (!shown(*parent)) return true;
    const auto& siblings = parent->subviews_;
    auto at = std::find_if(siblings.begin(), siblings.end(), [child](const auto& s) { return s.get() == child; });
    if (at == siblings.end()) continue;
    if (std::any_of(std::next(at), siblings.end(),
                    [child, &parent](const auto& s) { return hidesSibling(*s, *child, *parent); })) {
      return true;
    }
  }
  for (const auto& front : Window::visibleWindows()) {
    // Tested before hidesScreen(), so a window is not taken to cover its own views. Windows
    // further back are not reached.
    if (front.get() == own) return false;
    if (hidesScreen(*front)) return true;
  }
  // A window that is not shown.
  return true;
}

void View::markChanged() const {
  // A skipped change is not lost: describeTree() reads current values, and what later reveals the
  // view marks the tree itself. Use this for a view's own looks only, not for changes that can
  // uncover others.
  if (!isHiddenFromSight()) markTreeChanged();
}

bool View::isDescendant(const View& ancestor) const {
  // Starts at the superview, so a view is not its own descendant; callers that want to include it
  // compare the pointers themselves.
  for (auto view = superview(); view; view = view->superview()) {
    if (view.get() == &ancestor) return true;
  }
  return false;
}

Window* View::window() const {
  const View* top = this;
  for (auto up = superview(); up; up = up->superview()) top = up.get();
  // Null when the topmost view is no window, which means the branch is not on any window.
  return dynamic_cast<Window*>(const_cast<View*>(top));
}

std::shared_ptr<View> View::viewWithTag(int tag) {
  requireMainThread("View::viewWithTag");
  // The view itself comes first, then its subviews depth first from back to front; with duplicate
  // tags the first one met wins.
  if (tag_ == tag) return shared_from_this();
  for (const auto& sub : subviews_) {
    if (auto found = sub->viewWithTag(tag)) return found;
  }
  return nullptr;
}

namespace {
// The point in screen coordinates of `point` given in `view`'s coordinates.
Point toScreen(const View& view, Point point) {
  const View* current = &view;
  while (current) {
    // Each level adds its place and takes off its scroll offset. Point (5, 5) in a view at (10,
    // 50), inside one at (0, 100) scrolled by (0, 40), gives (15, 55) and then (15, 115). Without
    // a window the result is relative to the topmost view's superview space.
    point.x += current->frame().x() - current->bounds().x();
    point.y += current->frame().y() - current->bounds().y();
    auto up = current->superview();
    current = up.get();
  }
  return point;
}
Point fromScreen(const View& view, Point point) {
  // Views are only shifted, never scaled or turned, so where the zero point lands gives the offset
  // for all points.
  const Point origin = toScreen(view, {0, 0});
  return {point.x - origin.x, point.y - origin.y};
}
}  // namespace

Point View::convert(Point point, const View* to) const {
  const Point screen = toScreen(*this, point);
  // A null view stands for the screen, here and in convertFrom().
  return to ? fromScreen(*to, screen) : screen;
}

Point View::convertFrom(Point point, const View* from) const {
  const Point screen = from ? toScreen(*from, point) : point;
  return fromScreen(*this, screen);
}

Rect View::convert(Rect rect, const View* to) const { return {convert(rect.origin, to), rect.size}; }

Rect View::convertFrom(Rect rect, const View* from) const {
  return {convertFrom(rect.origin, from), rect.size};
}

std::shared_ptr<View> View::hitTest(Point point) {
  requireMainThread("View::hitTest");
  // A view that refuses the point also shuts out its subviews, so parts of a subview that stick
  // out of its superview get no touches.
  if (hidden_ || alpha_ < 0.01 || !userInteractionEnabled_ || !pointInside(point)) return nullptr;
  // Later subviews lie in front, so they are asked first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const auto& sub = *it;
    // The reverse of one step of toScreen(): for a subview at (20, 30) scrolled by (0, 100), point
    // (25, 40) becomes (5, 110).
    const Point inSub{point.x - sub->frame_.x() + sub->boundsOrigin_.x,
                      point.y - sub->frame_.y() + sub->boundsOrigin_.y};
    if (auto hit = sub->hitTest(inSub)) return hit;
  }
  return shared_from_this();
}

bool View::pointInside(Point point) const { return bounds().contains(point); }

void View::layoutSubviews() {}

void View::setNeedsLayout() {
  requireMainThread("View::setNeedsLayout");
  needsLayout_ = true;
}

void View::layoutIfNeeded() {
  requireMainThread("View::layoutIfNeeded");
  if (needsLayout_) {
    // Cleared first, so that a setNeedsLayout() made during layoutSubviews() survives for a later
    // pass.
    needsLayout_ = false;
    layoutSubviews();
    markTreeChanged();
  }
  // Walks a copy: a layout may add or remove subviews, which would invalidate iterators into the
  // live list.
  for (const auto& sub : std::vector(subviews_)) sub->layoutIfNeeded();
}

// The size offered is ignored, so sizeToFit() changes nothing unless a subclass measures its
// content.
Size View::sizeThatFits(Size) const { return frame_.size; }

void View::sizeToFit() {
  requireMainThread("View::sizeToFit");
  const Size fitted = sizeThatFits(frame_.size);
  setFrame({frame_.origin, fitted});
}

void View::awakeFromNib() {}

void View::awakeTreeFromNib() {
  awakeFromNib();
  for (const auto& sub : std::vector(subviews_)) sub->awakeTreeFromNib();
}

void View::resizeSubviews(Size before) {
  const double dw = frame_.width() - before.width;
  const double dh = frame_.height() - before.height;
  for (const auto& sub : subviews_) {
    const unsigned mask = sub->autoresizingMask_;
    // Without a mask the subview keeps its distance from the top left corner and its size.
    if (mask == autoresizingNone) continue;
    Rect f = sub->frame_;
    // The change is shared among the flexible parts of each axis, as the platform does.
    const auto share = [](double delta, bool a, bool b, bool c) {
      const int parts = int(a) + int(b) + int(c);
      // With no flexible part there is nothing to divide by, and the axis stays as it is.
      return parts == 0 ? 0.0 : delta / parts;
    };
    // If the width grows from 300 to 360 with a flexible left margin and width, each gets 30: the
    // subview moves right by 30 and widens by 30. A flexible right margin would lower the shares
    // to 20; its own share is simply the space left over.
    const double sx = share(dw, mask & flexibleLeftMargin, mask & flexibleWidth,
                            mask & flexibleRightMargin);
    const double sy = share(dh, mask & flexibleTopMargin, mask & flexibleHeight,
                            mask & flexibleBottomMargin);
    if (mask & flexibleLeftMargin) f.origin.x += sx;
    if (mask & flexibleWidth) f.size.width += sx;
    if (mask & flexibleTopMargin) f.origin.y += sy;
    if (mask & flexibleHeight) f.size.height += sy;
    // Going through setFrame() carries the change on to the subviews of the subview when its size
    // changed.
    sub->setFrame(f);
  }
}

bool View::becomeFirstResponder() {
  requireMainThread("View::becomeFirstResponder");
  // Refused before the present responder is touched, so a failed attempt does not end editing
  // elsewhere.
  if (!canBecomeFirstResponder() || isBeneathModalView()) return false;
  auto current = toolkitState().firstResponder.lock();
  if (current.get() == this) return true;
  if (current) {
    // The slot is emptied before the old view is told, so it no longer counts as first responder
    // in its own callback. The keyboard is told once, after the new view is in place, and so does
    // not see a gap between two fields.
    toolkitState().firstResponder.reset();
    current->didResignFirstResponder();
  }
  toolkitState().firstResponder = weak_from_this();
  didBecomeFirstResponder();
  Keyboard::shared().firstResponderChanged();
  markTreeChanged();
  return true;
}

bool View::resignFirstResponder() {
  requireMainThread("View::resignFirstResponder");
  // There is nothing to give up, which counts as success. This also ends a second call made from
  // within didResignFirstResponder().
  if (toolkitState().firstResponder.lock().get() != this) return true;
  toolkitState().firstResponder.reset();
  didResignFirstResponder();
  Keyboard::shared().firstResponderChanged();
  markTreeChanged();
  return true;
}

bool View::isFirstResponder() const { return toolkitState().firstResponder.lock().get() == this; }

std::shared_ptr<View> View::currentFirstResponder() { return toolkitState().firstResponder.lock(); }

bool View::endEditing(bool) {
  requireMainThread("View::endEditing");
  auto current = toolkitState().firstResponder.lock();
  if (!current) return true;
  // A responder outside this view is left alone; true means that no editing goes on inside this
  // one.
  if (current.get() != this && !current->isDescendant(*this)) return true;
  return current->resignFirstResponder();
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  requireMainThread("View::addGestureRecognizer");
  if (!recognizer) return;
  // A recogniser serves one view at a time. Adding it again to the same view moves it to the end
  // instead of listing it twice.
  if (auto old = recognizer->view()) old->removeGestureRecognizer(*recognizer);
  recognizer->view_ = weak_from_this();
  recognizers_.push_back(recognizer);
}

void View::removeGestureRecognizer(const GestureRecognizer& recognizer) {
  requireMainThread("View::removeGestureRecognizer");
  const auto found = std::find_if(recognizers_.begin(), recognizers_.end(),
                                  [&](const auto& r) { return r.get() == &recognizer; });
  if (found == recognizers_.end()) return;
  (*found)->view_.reset();
  // The link to the view is cut before this, as erasing may release the recogniser.
  recognizers_.erase(found);
}

bool View::handleTap(Point) { return false; }

bool View::handleDrag(DragPhase, Point, Point, Point) { return false; }

std::optional<Rect> View::drawnTextBox() const {
  // The box holds only for the text and size it was recorded with. Comparing them here means that
  // no setter has to discard it.
  if (!drawnText_ || drawnText_->size != frame_.size || drawnText_->text != shownText()) return std::nullopt;
  return drawnText_->box;
}

void View::setDrawnTextBox(Rect box) {
  requireMainThread("View::setDrawnTextBox");
  drawnText_ = DrawnText{box, shownText(), frame_.size};
  // Counted apart from the tree generation, so recording where text was drawn does not call the
  // change handler.
  ++drawnTextChanges;
}

std::uint64_t View::drawnTextGeneration() {
  requireMainThread("View::drawnTextGeneration");
  return drawnTextChanges;
}

void View::animate(double duration, const std::function<void()>& changes,
                   std::function<void(bool)> completion) {
  requireMainThread("View::animate");
  toolkitState().animations.push_back(duration);
  // Changes apply at once, with no steps in between; only the duration is recorded, even when
  // there are no changes to run.
  if (changes) changes();
  // Posted to the main run loop instead of being called from here, and always with true.
  if (completion) RunLoop::main().async([completion = std::move(completion)] { completion(true); });
}

std::vector<double> View::recordedAnimations() {
  requireMainThread("View::recordedAnimations");
  return toolkitState().animations;
}

void View::clearRecordedAnimations() {
  requireMainThread("View::clearRecordedAnimations");
  toolkitState().animations.clear();
}

void View::describe(nlohmann::json& out) const {
  // Kind and frame are always written, most other keys only when they differ from the default, so
  // a reader must take a missing key as the default.
  out["kind"] = kind();
  out["frame"] = {frame_.x(), frame_.y(), frame_.width(), frame_.height()};
  if (boundsOrigin_ != Point{}) out["boundsOrigin"] = {boundsOrigin_.x, boundsOrigin_.y};
  if (hidden_) out["hidden"] = true;
  if (alpha_ != 1) out["alpha"] = alpha_;
  if (backgroundColor_) out["backgroundColor"] = colorJson(*backgroundColor_);
  if (!accessibilityIdentifier_.empty()) out["id"] = accessibilityIdentifier_;
  if (!accessibilityLabel_.empty()) out["label"] = accessibilityLabel_;
  switch (accessibilityRole_) {
    case AccessibilityRole::automatic: break;
    case AccessibilityRole::button: out["role"] = "button"; break;
    case AccessibilityRole::radioButton: out["role"] = "radio"; break;
    case AccessibilityRole::dialog: out["role"] = "dialog"; break;
    case AccessibilityRole::image: out["role"] = "image"; break;
    case AccessibilityRole::staticText: out["role"] = "text"; break;
    case AccessibilityRole::popUpButton: out["role"] = "popUpButton"; break;
    case AccessibilityRole::status: out["role"] = "status"; break;
  }
  if (!accessibilityValue_.empty()) out["value"] = accessibilityValue_;
  if (accessibilityChecked_) out["checked"] = *accessibilityChecked_;
  if (accessibilityExpanded_) out["expanded"] = *accessibilityExpanded_;
  if (accessibilityViewIsModal_) {
    out["modal"] = true;
    // An alert that takes the place of another (a menu whose choice opens one) is told apart
    // from it: the browser display moves focus into the new one.
    out["instance"] = serial_;
  }
  if (accessibilityElementsHidden_) out["accessibilityHidden"] = true;
  if (!userInteractionEnabled_) out["noTouch"] = true;
  if (layer_.cornerRadius != 0) out["cornerRadius"] = layer_.cornerRadius;
  if (layer_.masksToBounds) out["clips"] = true;
  // Without both opacity and colour there is no shadow to draw, and the radius and offset are left
  // out with it.
  if (layer_.shadowOpacity > 0 && layer_.shadowColor) {
    out["shadow"] = {{"color", colorJson(*layer_.shadowColor)},
                     {"radius", layer_.shadowRadius},
                     {"opacity", layer_.shadowOpacity},
                     {"offset", {layer_.shadowOffset.width, layer_.shadowOffset.height}}};
  }
  if (layer_.zPosition != 0) out["zPosition"] = layer_.zPosition;
  if (isFirstResponder()) out["focused"] = true;
}

nlohmann::json View::describeTree() const {
  requireMainThread("View::describeTree");
  nlohmann::json out = nlohmann::json::object();
  describe(out);
  auto children = nlohmann::json::array();
  // The order is that of the subview list, back to front. Hidden views are included and carry
  // their "hidden" mark.
  for (const auto& sub : subviews_) children.push_back(sub->describeTree());
  if (!children.empty()) out["subviews"] = std::move(children);
  return out;
}

std::uint64_t View::treeGeneration() { return generation.load(); }

void View::setTreeChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(handlerMutex);
  // An empty function removes the handler. A call already under way has its own copy, so the old
  // handler may still run just after this.
  toolkitState().changeHandler = std::move(handler);
}

void View::markTreeChanged() {
  // Raised before the handler is called, so a handler that reads treeGeneration() sees the new
  // number.
  generation.fetch_add(1);
  std::function<void()> handler;
  {
    std::lock_guard lock(handlerMutex);
    // Copied under the lock and called without it: a handler that calls setTreeChangeHandler() or
    // changes a view would otherwise lock the mutex a second time. It runs on the thread that made
    // the change.
    handler = toolkitState().changeHandler;
  }
  if (handler) handler();
}

void View::setOwningController(const std::shared_ptr<ViewController>& controller) {
  owningController_ = controller;
}

void View::windowChanged(Window* before, Window* after) {
  // Leaving the windows: the first responder inside goes.
  if (!after) {
    auto current = toolkitState().firstResponder.lock();
    // The top of the branch finds a responder anywhere below it, because the links inside the
    // branch are still whole.
    if (current && (current.get() == this || current->isDescendant(*this))) {
      current->resignFirstResponder();
    }
  }
  if (auto controller = owningController()) {
    // A direct move from one window to another calls neither controller method; the views still
    // get didMoveToWindow().
    if (after && !before) controller->viewEnteredWindow();
    if (!after && before) controller->viewLeftWindow();
  }
  didMoveToWindow();
  for (const auto& sub : std::vector(subviews_)) sub->windowChanged(before, after);
}

// --- Window ---

Window::Window(Rect frame) : View(frame) { View::setHidden(true); }

Window::~Window() {
  // What the window held leaves the screen with it: controllers disappear and the first
  // responder inside resigns (on the main thread; elsewhere nothing can be told safely).
  if (!RunLoop::isMainThread()) return;
  try {
    // Weak links to this window have already expired, so each subview is now the top of its
    // branch. That is enough for windowChanged(), which looks only inside the branch.
    for (const auto& sub : std::vector(subviews_)) sub->windowChanged(this, nullptr);
  } catch (...) {
    // A destructor must not throw; what the observers did stays done.
  }
}

void Window::setWindowLevel(double level) {
  requireMainThread("Window::setWindowLevel");
  level_ = level;
  markTreeChanged();
}

void Window::setHidden(bool hidden) {
  requireMainThread("Window::setHidden");
  // Read before View::setHidden() changes it; the comparison below keeps repeated calls from
  // reordering the windows.
  const bool wasHidden = isHidden();
  View::setHidden(hidden);
  if (wasHidden == hidden) return;
  // Needs an owning shared pointer, which does not exist during construction. That is why the
  // constructor calls View::setHidden() instead of this method.
  auto self = std::static_pointer_cast<Window>(shared_from_this());
  std::erase_if(toolkitState().shownWindows, [&](const WindowEntry& e) {
    auto w = e.window.lock();
    return !w || w == self;
  });
  if (!hidden) {
    // The old entry was just erased, so a window is listed once, and showing it again puts it in
    // front of others of its level.
    toolkitState().shownWindows.push_back({self, nextShownOrder++});
    // View::setHidden() asked this already, but the window was not listed then, so a modal view in
    // it could not be found.
    resignCoveredResponder();
  } else if (toolkitState().currentKeyWindow.lock() == self) {
    // No other window becomes key in its place.
    toolkitState().currentKeyWindow.reset();
  }
  markTreeChanged();
}

void Window::makeKeyAndVisible() {
  setHidden(false);
  makeKey();
}

void Window::makeKey() {
  requireMainThread("Window::makeKey");
  toolkitState().currentKeyWindow = std::static_pointer_cast<Window>(shared_from_this());
  markTreeChanged();
}

bool Window::isKeyWindow() const { return toolkitState().currentKeyWindow.lock().get() == this; }

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  requireMainThread("Window::setRootViewController");
  if (root_ == controller) return;
  // Asking whether the view is loaded avoids making one just to remove it, and a view that has
  // since moved elsewhere is left there.
  if (root_ && root_->isViewLoaded() && root_->view()->superview().get() == this) {
    root_->view()->removeFromSuperview();
  }
  root_ = std::move(controller);
  if (!root_) return;
  auto view = root_->view();
  // Size and mask are set before the view is added, so it enters the window at full size and
  // follows later resizes.
  view->setFrame(bounds());
  view->setAutoresizingMask(flexibleWidth | flexibleHeight);
  addSubview(view);
}

void Window::setPassesTouchesThrough(bool passes) {
  requireMainThread("Window::setPassesTouchesThrough");
  passThrough_ = passes;
}

std::shared_ptr<View> Window::hitTest(Point point) {
  auto hit = View::hitTest(point);
  // Only a hit on the bare window is given up; its subviews still take touches.
  if (passThrough_ && hit.get() == this) return nullptr;
  return hit;
}

std::vector<std::shared_ptr<Window>> Window::visibleWindows() {
  requireMainThread("Window::visibleWindows");
  std::vector<std::pair<WindowEntry, std::shared_ptr<Window>>> live;
  for (const auto& entry : toolkitState().shownWindows) {
    // The strong pointers keep the windows alive through the sort and for the caller.
    if (auto w = entry.window.lock(); w && !w->isHidden()) live.emplace_back(entry, w);
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    // Higher levels come first, then the later shown. Windows of level 0 shown first and third and
    // one of level 2 shown second come out as second, third, first.
    if (a.second->windowLevel() != b.second->windowLevel()) {
      return a.second->windowLevel() > b.second->windowLevel();
    }
    return a.first.shownOrder > b.first.shownOrder;
  });
  std::vector<std::shared_ptr<Window>> result;
  for (auto& [entry, window] : live) result.push_back(std::move(window));
  return result;
}

std::shared_ptr<Window> Window::keyWindow() {
  requireMainThread("Window::keyWindow");
  auto key = toolkitState().currentKeyWindow.lock();
  // A hidden window may have been made key; it is given out only once it is shown.
  return key && !key->isHidden() ? key : nullptr;
}

void Window::describe(nlohmann::json& out) const {
  View::describe(out);
  out["level"] = level_;
  if (isKeyWindow()) out["key"] = true;
  if (passThrough_) out["passThrough"] = true;
}

// --- Gesture recognisers ---

GestureRecognizer::GestureRecognizer(Action action) {
  requireMainThread("GestureRecognizer");
  // Empty actions are dropped here and in addTarget(), so setState() can call each one without a
  // test.
  if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::addTarget(Action action) {
  requireMainThread("GestureRecognizer::addTarget");
  if (action) actions_.push_back(std::move(action));
}

Point GestureRecognizer::location(const View* view) const {
  return view ? view->convertFrom(screenPoint_, nullptr) : screenPoint_;
}

void GestureRecognizer::setState(GestureState state, Point screenPoint) {
  state_ = state;
  // State and point are stored before the actions run, as these read them through location() and
  // the recogniser they are given.
  screenPoint_ = screenPoint;
  // The recogniser may be removed, or its view released, by its own action.
  const auto keep = shared_from_this();
  // Walks a copy, because an action may add another target.
  for (const auto& action : std::vector(actions_)) action(*this);
}

bool TapGestureRecognizer::tap(Point screenPoint) {
  const double now = platform::now().sinceReferenceDate;
  // A pause that is too long starts the count afresh, and this tap becomes the first. With two
  // taps required, a slow second one returns false and a quick third one fires.
  if (tapsSoFar_ > 0 && now - lastTap_ > kMultiTapInterval) tapsSoFar_ = 0;
  lastTap_ = now;
  if (++tapsSoFar_ < tapsRequired_) return false;
  tapsSoFar_ = 0;
  setState(GestureState::ended, screenPoint);
  // The ended state is visible to the actions only; afterwards the recogniser is ready for the
  // next tap.
  state_ = GestureState::possible;
  return true;
}

Point PanGestureRecognizer::translation(const View*) const {
  return {screenPoint_.x - start_.x, screenPoint_.y - start_.y};
}

void PanGestureRecognizer::setTranslation(Point translation, const View*) {
  // Moves the starting point so that translation() gives the value just set. From start (10, 10)
  // with the finger at (30, 10), setting (0, 0) moves the start to (30, 10), and a move to (35,
  // 10) then reads (5, 0).
  start_ = {screenPoint_.x - translation.x, screenPoint_.y - translation.y};
}

}  // namespace tessaryn::platform::ui
