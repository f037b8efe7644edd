// The floating debug button.
#include "tessaryn/screens/debug_button.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessaryn/core/top_view_controller.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/screens/debug_services.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::UIColor;

namespace {

// How often a resting button looks whether a new screen has put something under it.
constexpr double kWatchInterval = 0.25;
// Steps along the edges when no resting point is free.
constexpr double kEdgeStep = 8;

// The button as drawn: unavailable whenever a tap on it would do nothing, judged each time the
// screens are drawn, so that it never shows a state a moment old (focus given back to it as
// an alert closes finds it usable).
class FloatingButton final : public ui::Button {
 public:
  using Button::Button;
  std::function<bool()> opens;
  void describe(nlohmann::json& out) const override {
    Button::describe(out);
    if (opens && !opens()) out["disabled"] = true;
  }
};

bool overlaps(const ui::Rect& a, const ui::Rect& b) {
  return std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX()) > 0.5 &&
         std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY()) > 0.5;
}

ui::Rect intersection(const ui::Rect& a, const ui::Rect& b) {
  const double x = std::max(a.minX(), b.minX());
  const double y = std::max(a.minY(), b.minY());
  return {x, y, std::max(0.0, std::min(a.maxX(), b.maxX()) - x), std::max(0.0, std::min(a.maxY(), b.maxY()) - y)};
}

// A text `width` wide as `alignment` places it in `bounds`: the view layer's estimate of where a
// label draws its text, for one the display has not said it of.
ui::Rect estimatedText(const ui::Rect& bounds, double width, ui::TextAlignment alignment) {
  width = std::min(bounds.width(), width);
  double x = bounds.minX();
  if (alignment == ui::TextAlignment::center) x = bounds.midX() - width / 2;
  if (alignment == ui::TextAlignment::right) x = bounds.maxX() - width;
  return {x, bounds.minY(), width, bounds.height()};
}

bool hasText(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

// A picture that says something, read by its name: a view shown as an image (a status mark such
// as a diagnostics row's ✗) named by its accessibility label, or by a button's title.
bool namedPicture(const ui::View& view) {
  if (view.accessibilityRole() != ui::AccessibilityRole::image) return false;
  if (hasText(view.accessibilityLabel())) return true;
  const auto* button = dynamic_cast<const ui::Button*>(&view);
  return button && hasText(button->currentTitle().value_or(""));
}

// What the button must not rest over, in screen coordinates (the windows cover the screen).
struct Obstacles {
  // What a person taps: buttons, fields, switches, rows (a scrolling list's where its end brings them).
  std::vector<ui::Rect> targets;
  // The texts drawn now: the labels' and the web views', rows of scrolling lists included.
  std::vector<ui::Rect> texts;
  // The pictures that say something (a status mark), drawn now, rows of scrolling lists included.
  std::vector<ui::Rect> pictures;
  // The scrolling lists and their offsets: a new one is a new screen, a moved one a scroll.
  std::vector<std::pair<std::weak_ptr<const ui::View>, ui::Point>> lists;
};

// What a view draws for reading, in `window`'s coordinates within `clip`, into `out`: a label's
// or a web view's text where the display drew it, once it has said, until then the view layer's
// estimate of its letters (all of a web view); a picture that says something, all of it. Nothing
// for another view, or one without text.
void readableOf(const ui::View& view, const ui::View& window, const ui::Rect& clip, Obstacles& out) {
  const auto* label = dynamic_cast<const ui::Label*>(&view);
  const bool picture = namedPicture(view);
  std::optional<ui::Rect> drawn;
  if (picture) {
    drawn = view.bounds();
  } else if ((!label && !dynamic_cast<const ui::WebView*>(&view)) || !hasText(view.shownText())) {
    return;
  } else if (!(drawn = view.drawnTextBox())) {
    drawn = label ? estimatedText(label->bounds(), label->sizeThatFits({0, 0}).width, label->textAlignment())
                  : view.bounds();
  }
  const auto seen = intersection(view.convert(*drawn, &window), clip);
  if (seen.width() <= 0 || seen.height() <= 0) return;
  (picture ? out.pictures : out.texts).push_back(seen);
}

// The texts and pictures under `view` drawn now, within what it shows of them.
void collectReadable(const ui::View& view, const ui::View& window, ui::Rect clip, Obstacles& out) {
  if (view.isHidden() || view.alpha() <= 0.01) return;
  readableOf(view, window, clip, out);
  const auto inner = view.clipsToBounds() ? intersection(view.convert(view.bounds(), &window), clip) : clip;
  for (const auto& sub : view.subviews()) collectReadable(*sub, window, inner, out);
}

bool tappable(const ui::View& view) {
  return dynamic_cast<const ui::Control*>(&view) || dynamic_cast<const ui::TextView*>(&view) ||
         dynamic_cast<const ui::TableViewCell*>(&view) || view.kind() == "dropDownRow" ||
         (view.isUserInteractionEnabled() && !view.gestureRecognizers().empty());
}

// The rows (what a person taps) of a scrolling list under `view`, `lift` points higher than they
// are now: where the list's end brings them, within `clip`.
void collectRows(const ui::View& view, const ui::View& window, ui::Rect clip, double lift, std::vector<ui::Rect>& out) {
  if (view.isHidden() || view.alpha() <= 0.01) return;
  if (tappable(view)) {
    auto frame = view.convert(view.bounds(), &window);
    frame.origin.y -= lift;
    const auto seen = intersection(frame, clip);
    if (seen.width() > 0 && seen.height() > 0) out.push_back(seen);
    return;
  }
  for (const auto& sub : view.subviews()) collectRows(*sub, window, clip, lift, out);
}

void collectTargets(const ui::View& view, const ui::View& window, ui::Rect clip, Obstacles& out) {
  if (view.isHidden() || view.alpha() <= 0.01) return;
  const auto frame = view.convert(view.bounds(), &window);
  if (tappable(view)) {
    const auto seen = intersection(frame, clip);
    if (seen.width() > 0 && seen.height() > 0) out.targets.push_back(seen);
    return;
  }
  if (const auto* scroll = dynamic_cast<const ui::ScrollView*>(&view);
      scroll && scroll->scrollableHeight() > scroll->bounds().height() + 0.5) {
    // Its rows scroll, and its end keeps room for the button: a row under it comes out by a
    // scroll, unless even the list's end leaves one there (at its top). Their text, where it is
    // drawn now, is kept clear of a button coming to rest.
    out.lists.emplace_back(scroll->weak_from_this(), scroll->contentOffset());
    const auto shown = intersection(frame, clip);
    const double toEnd = std::max(0.0, scroll->scrollableHeight() - scroll->bounds().height() - scroll->contentOffset().y);
    for (const auto& sub : view.subviews()) {
      collectRows(*sub, window, shown, toEnd, out.targets);
      collectReadable(*sub, window, shown, out);
    }
    return;
  }
  readableOf(view, window, clip, out);
  const auto inner = view.clipsToBounds() ? intersection(frame, clip) : clip;
  for (const auto& sub : view.subviews()) collectTargets(*sub, window, inner, out);
}

bool overlapsAny(const ui::Rect& frame, const std::vector<ui::Rect>& rects) {
  return std::any_of(rects.begin(), rects.end(), [&](const ui::Rect& r) { return overlaps(frame, r); });
}

ui::Rect buttonAt(ui::Point center, ui::Size size) {
  return {center.x - size.width / 2, center.y - size.height / 2, size.width, size.height};
}

// What the windows below the button's own show.
Obstacles obstaclesBelow(const std::shared_ptr<TSDebugWindow>& own) {
  Obstacles out;
  for (const auto& window : ui::Window::visibleWindows()) {
    if (window == own) continue;
    collectTargets(*window, *window, window->frame(), out);
  }
  return out;
}

// How much of the drawn texts and pictures among `rects` a button at `frame` covers, in square points.
double areaCovered(const ui::Rect& frame, const std::vector<ui::Rect>& rects) {
  double area = 0;
  for (const auto& rect : rects) {
    const auto both = intersection(frame, rect);
    area += both.width() * both.height();
  }
  return area;
}

// What a button at a place covers of what is drawn to be read: of two places, the one over less
// of the texts is the better, and of two over as much, the one over less of the pictures. A
// status mark goes under the button before a row's words do.
struct Covered {
  double text = 0;
  double pictures = 0;
  bool lessThan(const Covered& other) const {
    if (text < other.text - 0.5) return true;
    return text <= other.text + 0.5 && pictures < other.pictures - 0.5;
  }
};

Covered coveredAt(const ui::Rect& frame, const Obstacles& seen) {
  return {areaCovered(frame, seen.texts), areaCovered(frame, seen.pictures)};
}

// Whether a button over `from` moves to rest over `to`: less than half as much of the texts, or
// no text at either and less than half as much of the pictures; a little less is not worth a move.
bool worthMoving(const Covered& from, const Covered& to) {
  if (to.text < from.text / 2) return true;
  return to.text <= 0.5 && from.text <= 0.5 && to.pictures < from.pictures / 2;
}

// Where the button comes to rest: the nearest resting point over nothing a person taps nor any
// text or picture drawn, else the nearest such place along the edges; where every place covers
// some, the one over nothing tapped that covers the least of them (Covered: texts first; the
// nearest of equals); else none.
std::optional<ui::Point> restingPlace(const std::vector<ui::Point>& resting, ui::Size size, ui::Point position,
                                      const Obstacles& seen) {
  if (resting.size() < 4) return std::nullopt;
  const auto byDistance = [&](std::vector<ui::Point> points) {
    // Nearest first; on equal distances the earlier point in the order.
    std::stable_sort(points.begin(), points.end(), [&](const ui::Point& a, const ui::Point& b) {
      return ui::distance(position, a) < ui::distance(position, b);
    });
    return points;
  };
  const auto free = [&](const ui::Point& point) { return !overlapsAny(buttonAt(point, size), seen.targets); };
  const auto clear = [&](const std::vector<ui::Point>& points) -> std::optional<ui::Point> {
    for (const auto& point : points) {
      const auto frame = buttonAt(point, size);
      if (free(point) && !overlapsAny(frame, seen.texts) && !overlapsAny(frame, seen.pictures)) return point;
    }
    return std::nullopt;
  };
  const auto points = byDistance(resting);
  if (auto chosen = clear(points)) return chosen;
  const auto& topLeft = resting[0];
  const auto& bottomRight = resting[3];
  std::vector<ui::Point> edges;
  for (double x = topLeft.x; x <= bottomRight.x + 0.5; x += kEdgeStep) {
    edges.push_back({x, topLeft.y});
    edges.push_back({x, bottomRight.y});
  }
  for (double y = topLeft.y; y <= bottomRight.y + 0.5; y += kEdgeStep) {
    edges.push_back({topLeft.x, y});
    edges.push_back({bottomRight.x, y});
  }
  const auto alongEdges = byDistance(std::move(edges));
  if (auto chosen = clear(alongEdges)) return chosen;
  std::optional<ui::Point> least;
  Covered leastCovered;
  for (const auto* among : {&points, &alongEdges}) {
    for (const auto& point : *among) {
      if (!free(point)) continue;
      const auto covered = coveredAt(buttonAt(point, size), seen);
      if (!least || covered.lessThan(leastCovered)) {
        least = point;
        leastCovered = covered;
      }
    }
  }
  return least;
}

}  // namespace

TSDebugWindow::TSDebugWindow() : Window(ui::mainScreenBounds()) {
  setBackgroundColor(std::nullopt);
  // Only the button takes touches (pointInside); everything else reaches the app's windows.
  setPassesTouchesThrough(true);
}

bool TSDebugWindow::pointInside(ui::Point point) const {
  if (!button) return false;
  return button->pointInside(button->convertFrom(point, this));
}

std::shared_ptr<TSDebugButtonViewController> TSDebugButtonViewController::create() {
  ui::requireMainThread("TSDebugButtonViewController::create");
  std::shared_ptr<TSDebugButtonViewController> controller(new TSDebugButtonViewController);
  controller->window_ = std::make_shared<TSDebugWindow>();
  controller->window_->setWindowLevel(kWindowLevel);
  // Shown, not made key: the app's key window keeps the keyboard focus.
  controller->window_->setHidden(false);
  controller->window_->setRootViewController(controller);
  std::weak_ptr<TSDebugButtonViewController> weak = controller;
  controller->keyboardObserver_ = NotificationCenter::defaultCenter().addObserver(
      ui::KeyboardDidShowNotification, [weak](const tessaryn::platform::Notification&) {
        if (auto self = weak.lock()) self->keyboardDidShow();
      });
  controller->watch_ = tessaryn::platform::Timer::scheduledTimer(
      kWatchInterval, true, [weak](tessaryn::platform::Timer& timer) {
        if (auto self = weak.lock()) {
          // The screens changed, or the display said anew where their texts are drawn.
          const auto generation = ui::View::treeGeneration();
          const auto drawn = ui::View::drawnTextGeneration();
          if (generation != self->watchedGeneration_ || drawn != self->watchedDrawnTexts_) {
            self->watchedGeneration_ = generation;
            self->watchedDrawnTexts_ = drawn;
            self->settleIfCovering();
          }
        } else {
          timer.invalidate();
        }
      });
  return controller;
}

TSDebugButtonViewController::~TSDebugButtonViewController() {
  NotificationCenter::defaultCenter().removeObserver(keyboardObserver_);
  if (watch_) watch_->invalidate();
}

void TSDebugButtonViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  auto button = std::make_shared<FloatingButton>(ui::Button::ButtonType::custom);
  button->setTitle(" Debug ", ui::stateNormal);
  button->setTitleColor(ui::colors::black(), ui::stateNormal);
  button->setBackgroundColor(UIColor(36.0 / 255, 209.0 / 255, 253.0 / 255, 0.7));
  ui::Layer layer = button->layer();
  layer.shadowColor = ui::colors::white();
  layer.shadowRadius = 3;
  layer.shadowOpacity = 0.8;
  layer.shadowOffset = {0, 0};
  button->setLayer(layer);
  button->sizeToFit();
  // Big enough for a finger.
  button->setFrame({0, 0, std::max(button->frame().width(), 44.0), std::max(button->frame().height(), 44.0)});
  // The lists keep room at their end for the button to rest over.
  ui::ScrollView::setFloatingBottomInset(button->frame().height() + 2 * kMargin);
  // It starts on the bottom-left resting point: the top corners lie over the navigation bars'
  // buttons (Close, Back, the home menu), where it would take their taps.
  const auto size = button->frame().size;
  button->setFrame({kMargin, root->bounds().height() - kMargin - size.height, size.width, size.height});
  button->setAutoresizingMask(ui::autoresizingNone);
  button->setAccessibilityIdentifier("debug-button");
  root->addSubview(button);
  debugButton_ = button;
  if (window_) window_->button = button;
  std::weak_ptr<TSDebugButtonViewController> weak =
      std::static_pointer_cast<TSDebugButtonViewController>(shared_from_this());
  button->opens = [weak] {
    const auto self = weak.lock();
    return !self || self->tapOpens();
  };
  button->addGestureRecognizer(
      std::make_shared<ui::PanGestureRecognizer>([weak](ui::GestureRecognizer& recognizer) {
        if (auto self = weak.lock())
          self->panDidDetect(static_cast<ui::PanGestureRecognizer&>(recognizer));
      }));
}

void TSDebugButtonViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  moveButtonToCorner();
}

void TSDebugButtonViewController::panDidDetect(ui::PanGestureRecognizer& panGesture) {
  auto root = view();
  const auto translation = panGesture.translation(root.get());
  panGesture.setTranslation({0, 0}, root.get());
  const auto center = debugButton_->center();
  debugButton_->setCenter({center.x + translation.x, center.y + translation.y});
  const auto state = panGesture.state();
  dragging_ = state == ui::GestureState::began || state == ui::GestureState::changed;
  if (state == ui::GestureState::ended || state == ui::GestureState::cancelled) {
    std::weak_ptr<TSDebugButtonViewController> weak =
        std::static_pointer_cast<TSDebugButtonViewController>(shared_from_this());
    ui::View::animate(kSlideDuration, [weak] {
      if (auto self = weak.lock()) self->moveButtonToCorner();
    });
  }
}

std::vector<ui::Point> TSDebugButtonViewController::corners() const {
  if (!debugButton_ || !isViewLoaded()) return {};
  const auto size = debugButton_->bounds().size;
  const auto area = const_cast<TSDebugButtonViewController*>(this)->view()->bounds().insetBy(
      size.width / 2 + kMargin, size.height / 2 + kMargin);
  return {{area.minX(), area.minY()},
          {area.minX(), area.maxY()},
          {area.maxX(), area.minY()},
          {area.maxX(), area.maxY()},
          {area.midX(), area.midY()}};
}

bool TSDebugButtonViewController::coversNothing(ui::Point center) const {
  if (!debugButton_) return true;
  return !overlapsAny(buttonAt(center, debugButton_->bounds().size), obstaclesBelow(window_).targets);
}

void TSDebugButtonViewController::moveButtonToCorner() {
  if (!debugButton_) return;
  const auto resting = corners();
  if (resting.empty()) return;
  const auto position = debugButton_->center();
  const auto seen = obstaclesBelow(window_);
  const auto size = debugButton_->bounds().size;
  // Clear of every text and picture drawn too where there is such a place, else over the least
  // of them; when no place is clear of what is tapped, the nearest resting point.
  auto chosen = restingPlace(resting, size, position, seen);
  if (!chosen) {
    chosen = resting[0];
    for (const auto& corner : resting) {
      if (ui::distance(position, corner) < ui::distance(position, *chosen)) chosen = corner;
    }
  }
  debugButton_->setCenter(*chosen);
}

void TSDebugButtonViewController::settleIfCovering() {
  if (!debugButton_ || dragging_ || debugButton_->isHidden()) return;
  const auto seen = obstaclesBelow(window_);
  // Another screen or alert in front, or a list not there at the last look (a screen's own, or
  // a list that came to scroll), is a new screen: its texts are kept clear, also texts it gets
  // later, until a list is scrolled; the button never moves for what a scroll brings under it.
  const auto top = topViewController();
  const bool sameLists = seen.lists.size() == lists_.size() &&
                         std::equal(seen.lists.begin(), seen.lists.end(), lists_.begin(), [](const auto& a, const auto& b) {
                           const auto list = a.first.lock();
                           return list && list == b.first.lock();
                         });
  // Lists all at their start were not scrolled to bring anything (a row opened and pushed the
  // others down): what lies under the button there is as new.
  const bool atStart = std::all_of(seen.lists.begin(), seen.lists.end(), [](const auto& list) {
    return list.second.y <= 0.5;
  });
  if (!sameLists || top != shownScreen_.lock() || atStart) {
    newScreen_ = true;
  } else if (!std::equal(seen.lists.begin(), seen.lists.end(), lists_.begin(),
                         [](const auto& a, const auto& b) { return a.second == b.second; })) {
    newScreen_ = false;
  }
  lists_ = seen.lists;
  shownScreen_ = top;
  const auto frame = debugButton_->frame();
  if (!overlapsAny(frame, seen.targets)) {
    if (!newScreen_ || (!overlapsAny(frame, seen.texts) && !overlapsAny(frame, seen.pictures))) return;
    // Over a text or a picture only: it moves to a place clear of them where there is one, else
    // over much less of them (worthMoving).
    const auto better = restingPlace(corners(), frame.size, debugButton_->center(), seen);
    if (!better || !worthMoving(coveredAt(frame, seen), coveredAt(buttonAt(*better, frame.size), seen))) return;
  }
  std::weak_ptr<TSDebugButtonViewController> weak =
      std::static_pointer_cast<TSDebugButtonViewController>(shared_from_this());
  ui::View::animate(kSlideDuration, [weak] {
    if (auto self = weak.lock()) self->moveButtonToCorner();
  });
}

void TSDebugButtonViewController::keyboardDidShow() {
  // Setting the level again puts the window back above the keyboard's.
  window_->setWindowLevel(0);
  window_->setWindowLevel(kWindowLevel);
  // Off the keys.
  settleIfCovering();
}

void TSDebugButtonViewController::openDiagnosticsOnTap(BuildConfiguration environment) {
  loadViewIfNeeded();
  if (tap_) debugButton_->removeGestureRecognizer(*tap_);
  std::weak_ptr<TSDebugButtonViewController> weak =
      std::static_pointer_cast<TSDebugButtonViewController>(shared_from_this());
  tap_ = std::make_shared<ui::TapGestureRecognizer>([weak, environment](ui::GestureRecognizer&) {
    auto self = weak.lock();
    if (!self || !self->tapOpens()) return;
    diagnosticTools()->launchDiagnosticOptions(environment);
  });
  debugButton_->addGestureRecognizer(tap_);
  ui::View::markTreeChanged();
}

bool TSDebugButtonViewController::tapOpens() const {
  if (!tap_) return true;
  if (DiagnosticsServices::current()->alertDisplayed()) return false;
  return !std::dynamic_pointer_cast<ui::AlertController>(topViewController());
}


}  // namespace tessaryn
