// Delivery of touches and keystrokes into the view trees.
#include "tessaryn/platform/ui/events.h"

#include <string>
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

// Whether a keyboard or a screen reader can use the view: in a window, shown, and taking
// touches all the way up.
bool usable(const std::shared_ptr<View>& view) {
  if (!view || !view->window()) return false;
  for (auto v = view; v; v = v->superview()) {
    if (v->isHidden() || !v->isUserInteractionEnabled()) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<View> UIEvents::viewAt(Point point) {
  requireMainThread("UIEvents::viewAt");
  for (const auto& window : Window::visibleWindows()) {
    const Point local{point.x - window->frame().x(), point.y - window->frame().y()};
    if (auto hit = window->hitTest(local)) return hit;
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
  if (!alert || alert->view() != view) return false;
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

bool UIEvents::reveal(const std::shared_ptr<View>& view) {
  requireMainThread("UIEvents::reveal");
  if (!view || !view->window()) return false;
  for (auto above = view->superview(); above; above = above->superview()) {
    if (auto scroll = std::dynamic_pointer_cast<ScrollView>(above)) {
      scroll->scrollRectToVisible(view->convert(view->bounds(), scroll.get()));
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

bool UIEvents::drag(Point from, Point to, int steps) {
  auto hit = viewAt(from);
  if (!hit) return false;
  if (steps < 1) steps = 1;
  const auto along = [&](int step) {
    const double t = double(step) / double(steps);
    return Point{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
  };
  for (auto view = hit; view; view = view->superview()) {
    for (const auto& recognizer : std::vector(view->gestureRecognizers())) {
      auto pan = std::dynamic_pointer_cast<PanGestureRecognizer>(recognizer);
      if (!pan || !pan->isEnabled()) continue;
      pan->start_ = from;
      pan->setState(GestureState::began, from);
      for (int step = 1; step <= steps; ++step) pan->setState(GestureState::changed, along(step));
      pan->setState(GestureState::ended, to);
      pan->state_ = GestureState::possible;
      return true;
    }
  }
  for (auto view = hit; view; view = view->superview()) {
    if (!view->handleDrag(DragPhase::began, view->convertFrom(from, nullptr), {0, 0})) continue;
    for (int step = 1; step <= steps; ++step) {
      const Point p = along(step);
      view->handleDrag(DragPhase::changed, view->convertFrom(p, nullptr), {p.x - from.x, p.y - from.y});
    }
    view->handleDrag(DragPhase::ended, view->convertFrom(to, nullptr), {to.x - from.x, to.y - from.y});
    return true;
  }
  return true;
}

bool UIEvents::typeText(std::string_view text) {
  requireMainThread("UIEvents::typeText");
  bool typed = false;
  for (const auto& key : keystrokes(text)) {
    // A keystroke may move the first responder on.
    auto responder = View::currentFirstResponder();
    auto* input = dynamic_cast<TextInput*>(responder.get());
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
  auto responder = View::currentFirstResponder();
  auto* input = dynamic_cast<TextInput*>(responder.get());
  if (!input) return false;
  input->deleteBackward();
  return true;
}

bool UIEvents::returnKey() {
  requireMainThread("UIEvents::returnKey");
  auto responder = View::currentFirstResponder();
  auto* input = dynamic_cast<TextInput*>(responder.get());
  if (!input) return false;
  input->returnKey();
  return true;
}

}  // namespace tessaryn::platform::ui
