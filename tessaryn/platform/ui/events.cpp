// Delivery of touches and keystrokes into the view trees.
#include "tessaryn/platform/ui/events.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn::platform::ui {

namespace {

std::vector<std::string> keystrokes(std::string_view utf8) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (at < utf8.size()) {
    std::size_t next = at + 1;
    while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) ++next;
    result.emplace_back(utf8.substr(at, next - at));
    at = next;
  }
  return result;
}

// Whether a keyboard or a screen reader can use the view: in a window, shown, taking touches
// all the way up, and not beneath a modal view.
bool usable(const std::shared_ptr<View>& view) {
  if (!view || !view->window()) return false;
  for (auto v = view; v; v = v->superview()) {
    if (v->isHidden() || !v->isUserInteractionEnabled()) return false;
  }
  return !view->isBeneathModalView();
}

// The text input the keys type into: the first responder, unless a modal view covers it.
TextInput* typingInput() {
  auto responder = View::currentFirstResponder();
  if (!responder || responder->isBeneathModalView()) return nullptr;
  return dynamic_cast<TextInput*>(responder.get());
}

}  // namespace

std::shared_ptr<View> UIEvents::viewAt(Point point) {
  requireMainThread("UIEvents::viewAt");
  for (const auto& window : Window::visibleWindows()) {
    const Point local{point.x - window->frame().x(), point.y - window->frame().y()};
    // A view beneath a modal view takes no touch, even where the modal view does not lie over it
    // (a navigation bar above an overlay of the screen below it).
    if (auto hit = window->hitTest(local)) return hit->isBeneathModalView() ? nullptr : hit;
  }
  return nullptr;
}

// The tap recognisers on `hit` and above it see the tap first; unless one that cancels touches
// recognised it, the views from `hit` up get it until one handles it.
void UIEvents::deliverTap(const std::shared_ptr<View>& hit, Point point) {
  bool cancelled = false;
  for (auto view = hit; view; view = view->superview()) {
    for (const auto& recognizer : std::vector(view->gestureRecognizers())) {
      auto tap = std::dynamic_pointer_cast<TapGestureRecognizer>(recognizer);
      if (!tap || !tap->isEnabled()) continue;
      if (tap->tap(point) && tap->cancelsTouchesInView()) cancelled = true;
    }
  }
  if (cancelled) return;
  for (auto view = hit; view; view = view->superview()) {
    if (view->handleTap(view->convertFrom(point, nullptr))) break;
  }
}

namespace {

// The frontmost view of a kind the escape key closes, searched from the front.
bool escapeIn(const std::shared_ptr<View>& view) {
  if (view->isHidden()) return false;
  const auto subviews = view->subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (escapeIn(*it)) return true;
  }
  // A drop-down's cover closes its list when tapped beside the rows.
  if (view->kind() == "dropDownCover") {
    view->handleTap({-1, -1});
    return true;
  }
  auto alert = std::dynamic_pointer_cast<AlertController>(view->owningController());
  // Any other modal view keeps the key from what it covers.
  if (!alert || alert->view() != view) return view->accessibilityViewIsModal();
  const auto& actions = alert->actions();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i]->style() == AlertActionStyle::cancel && actions[i]->isEnabled()) {
      alert->tapAction(i);
      return true;
    }
  }
  // An alert without a way to cancel keeps the escape key from the screens beneath.
  return true;
}

}  // namespace

bool UIEvents::tap(Point point) {
  auto hit = viewAt(point);
  if (!hit) return false;
  deliverTap(hit, point);
  return true;
}

bool UIEvents::activate(const std::shared_ptr<View>& view) {
  requireMainThread("UIEvents::activate");
  if (!usable(view)) return false;
  deliverTap(view, view->convert(view->bounds().center(), nullptr));
  return true;
}

bool UIEvents::choosePage(const std::shared_ptr<View>& view, int page) {
  requireMainThread("UIEvents::choosePage");
  auto pages = std::dynamic_pointer_cast<PageControl>(view);
  return pages && usable(view) && pages->choosePage(page);
}

bool UIEvents::scroll(const std::shared_ptr<View>& view, Point by) {
  requireMainThread("UIEvents::scroll");
  auto scrolling = std::dynamic_pointer_cast<ScrollView>(view);
  return scrolling && usable(view) && scrolling->scrollBy(by);
}

namespace {

// What floats over the screens of `window`: in each shown window in front of it that lets
// touches through (the floating debug button's, the soft keyboard's), every view that draws
// something or is a control, in screen coordinates. A view over its whole window is only the
// container of what floats.
void collectFloating(const View& view, const Rect& whole, std::vector<Rect>& out) {
  if (view.isHidden() || view.alpha() < 0.01) return;
  const Rect frame = view.convert(view.bounds(), nullptr);
  const bool container = frame.minX() <= whole.minX() && frame.minY() <= whole.minY() &&
                         frame.maxX() >= whole.maxX() && frame.maxY() >= whole.maxY();
  double red = 0, green = 0, blue = 0, alpha = 0;
  const bool draws = (view.backgroundColor() && view.backgroundColor()->getRed(red, green, blue, alpha) && alpha > 0) ||
                     dynamic_cast<const Control*>(&view) != nullptr;
  if (draws && !container) {
    out.push_back(frame);
    return;
  }
  for (const auto& sub : view.subviews()) collectFloating(*sub, whole, out);
}

std::vector<Rect> floatingOver(const Window& window) {
  std::vector<Rect> out;
  for (const auto& front : Window::visibleWindows()) {
    if (front.get() == &window) break;
    if (front->passesTouchesThrough()) collectFloating(*front, front->convert(front->bounds(), nullptr), out);
  }
  return out;
}

// Scrolls `scroll` (up or down, within its content) the least that leaves `view` whole in its
// sight and clear of every rect of `floating` (screen coordinates) beside it. False when no
// offset does.
bool scrollClear(ScrollView& scroll, const View& view, const std::vector<Rect>& floating) {
  const Rect sight = scroll.convert(scroll.bounds(), nullptr);
  const Rect at = view.convert(view.bounds(), nullptr);
  if (at.height() > sight.height()) return false;
  // Along the list, as offsets of the view's top within the sight: what each floating view
  // beside it blocks.
  std::vector<std::pair<double, double>> blocked;
  for (const auto& f : floating) {
    if (std::min(f.maxX(), at.maxX()) - std::max(f.minX(), at.minX()) <= 0.5) continue;
    if (std::min(f.maxY(), sight.maxY()) - std::max(f.minY(), sight.minY()) <= 0.5) continue;
    blocked.emplace_back(f.minY() - sight.minY() - at.height(), f.maxY() - sight.minY());
  }
  const double now = at.minY() - sight.minY();
  const auto clear = [&](double top) {
    if (top < -0.5 || top + at.height() > sight.height() + 0.5) return false;
    return std::none_of(blocked.begin(), blocked.end(),
                        [top](const auto& b) { return top > b.first + 0.5 && top < b.second - 0.5; });
  };
  if (clear(now)) return true;
  const Point offset = scroll.contentOffset();
  const double most = std::max(0.0, scroll.scrollableHeight() - scroll.bounds().height());
  std::optional<double> best;
  for (const auto& b : blocked) {
    for (const double top : {b.first, b.second}) {
      const double to = offset.y + now - top;
      if (!clear(top) || to < -0.5 || to > most + 0.5) continue;
      if (!best || std::abs(top - now) < std::abs(*best - now)) best = top;
    }
  }
  if (!best) return false;
  // Its owner hears of it as of a drag that came to rest, as of the scrolling into sight.
  scroll.scrollBy({0, std::clamp(offset.y + now - *best, 0.0, most) - offset.y});
  return true;
}

}  // namespace

bool UIEvents::reveal(const std::shared_ptr<View>& view) {
  requireMainThread("UIEvents::reveal");
  if (!view || !view->window() || view->isBeneathModalView()) return false;
  std::vector<std::shared_ptr<ScrollView>> scrolls;
  for (auto above = view->superview(); above; above = above->superview()) {
    if (auto scroll = std::dynamic_pointer_cast<ScrollView>(above)) {
      scroll->scrollRectToVisible(view->convert(view->bounds(), scroll.get()));
      scrolls.push_back(std::move(scroll));
    }
  }
  // In sight is not yet seen: what floats over the screens (the debug button resting over a
  // list's end) must not lie over it. The innermost list that can move it clear does.
  if (const auto floating = floatingOver(*view->window()); !floating.empty()) {
    for (const auto& scroll : scrolls) {
      if (scroll->isPagingEnabled() || scroll->scrollableHeight() <= scroll->bounds().height() + 0.5) continue;
      if (scrollClear(*scroll, *view, floating)) break;
    }
  }
  return true;
}

bool UIEvents::escape() {
  requireMainThread("UIEvents::escape");
  for (const auto& window : Window::visibleWindows()) {
    if (escapeIn(window)) return true;
  }
  return false;
}

namespace {

// The drag under way: what took it, where it began and the finger's recent places.
struct ActiveDrag {
  std::weak_ptr<PanGestureRecognizer> pan;
  std::weak_ptr<View> view;
  Point from;
  Point last;
  std::deque<std::pair<double, Point>> recent;
};

// Main thread only; never destroyed, as the toolkit's own state is not.
std::optional<ActiveDrag>& activeDrag() {
  static auto* drag = new std::optional<ActiveDrag>();
  return *drag;
}

// How far back the moves count towards the speed at the lift.
constexpr double kVelocityWindow = 0.1;

void remember(ActiveDrag& drag, Point point, double time) {
  drag.last = point;
  drag.recent.emplace_back(time, point);
  while (drag.recent.size() > 1 && time - drag.recent.front().first > kVelocityWindow) drag.recent.pop_front();
}

}  // namespace

bool UIEvents::beginDrag(Point point, double time) {
  requireMainThread("UIEvents::beginDrag");
  if (activeDrag()) cancelDrag();
  auto hit = viewAt(point);
  if (!hit) return false;
  ActiveDrag drag;
  drag.from = point;
  remember(drag, point, time);
  for (auto view = hit; view; view = view->superview()) {
    for (const auto& recognizer : std::vector(view->gestureRecognizers())) {
      auto pan = std::dynamic_pointer_cast<PanGestureRecognizer>(recognizer);
      if (!pan || !pan->isEnabled()) continue;
      drag.pan = pan;
      activeDrag() = drag;
      pan->start_ = point;
      pan->setState(GestureState::began, point);
      return true;
    }
  }
  for (auto view = hit; view; view = view->superview()) {
    if (!view->handleDrag(DragPhase::began, view->convertFrom(point, nullptr), {0, 0}, {0, 0})) continue;
    drag.view = view;
    activeDrag() = drag;
    return true;
  }
  return false;
}

void UIEvents::moveDrag(Point point, double time) {
  requireMainThread("UIEvents::moveDrag");
  auto& drag = activeDrag();
  if (!drag) return;
  remember(*drag, point, time);
  const ActiveDrag now = *drag;
  if (auto pan = now.pan.lock()) {
    pan->setState(GestureState::changed, point);
  } else if (auto view = now.view.lock()) {
    view->handleDrag(DragPhase::changed, view->convertFrom(point, nullptr), {point.x - now.from.x, point.y - now.from.y},
                     {0, 0});
  }
}

void UIEvents::endDrag(Point point, double time) {
  requireMainThread("UIEvents::endDrag");
  auto& drag = activeDrag();
  if (!drag) return;
  remember(*drag, point, time);
  const ActiveDrag ended = std::move(*drag);
  drag.reset();
  const auto& [since, first] = ended.recent.front();
  const double span = time - since;
  const Point velocity = span > 1e-6 ? Point{(point.x - first.x) / span, (point.y - first.y) / span} : Point{0, 0};
  if (auto pan = ended.pan.lock()) {
    pan->setState(GestureState::ended, point);
    pan->state_ = GestureState::possible;
  } else if (auto view = ended.view.lock()) {
    view->handleDrag(DragPhase::ended, view->convertFrom(point, nullptr), {point.x - ended.from.x, point.y - ended.from.y},
                     velocity);
  }
}

void UIEvents::cancelDrag() {
  requireMainThread("UIEvents::cancelDrag");
  auto& drag = activeDrag();
  if (!drag) return;
  const ActiveDrag cancelled = std::move(*drag);
  drag.reset();
  const Point at = cancelled.last;
  if (auto pan = cancelled.pan.lock()) {
    pan->setState(GestureState::cancelled, at);
    pan->state_ = GestureState::possible;
  } else if (auto view = cancelled.view.lock()) {
    view->handleDrag(DragPhase::cancelled, view->convertFrom(at, nullptr), {at.x - cancelled.from.x, at.y - cancelled.from.y},
                     {0, 0});
  }
}

bool UIEvents::drag(Point from, Point to, int steps) {
  requireMainThread("UIEvents::drag");
  if (!viewAt(from)) return false;
  if (steps < 1) steps = 1;
  // Nothing took it: a drag over a view that does not move still reached the screen.
  if (!beginDrag(from, 0)) return true;
  for (int step = 1; step <= steps; ++step) {
    const double t = double(step) / double(steps);
    moveDrag({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, 0);
  }
  endDrag(to, 0);
  return true;
}

bool UIEvents::typeText(std::string_view text) {
  requireMainThread("UIEvents::typeText");
  bool typed = false;
  for (const auto& key : keystrokes(text)) {
    // A keystroke may move the first responder on.
    auto* input = typingInput();
    if (!input) break;
    if (key == "\n") {
      input->returnKey();
    } else {
      input->insertText(key);
    }
    typed = true;
  }
  return typed;
}

bool UIEvents::backspace() {
  requireMainThread("UIEvents::backspace");
  auto* input = typingInput();
  if (!input) return false;
  input->deleteBackward();
  return true;
}

bool UIEvents::returnKey() {
  requireMainThread("UIEvents::returnKey");
  auto* input = typingInput();
  if (!input) return false;
  input->returnKey();
  return true;
}

}  // namespace tessaryn::platform::ui
