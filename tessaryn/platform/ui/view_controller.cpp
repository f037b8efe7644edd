// View controllers, their containers, the alert controller and the scene registries.
#include "tessaryn/platform/ui/view_controller.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "tessaryn/platform/log.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"

namespace tessaryn::platform::ui {

namespace {

// Shared by the modal, navigation and page transitions. Hiding or showing the navigation bar
// divides it by 1.5, which gives 0.2.
constexpr double kTransitionDuration = 0.3;

// A controller's root view: tells its controller after each layout pass.
class ControllerRootView : public View {
 public:
  using View::View;
  void layoutSubviews() override {
    // The base pass runs first, so the controller's hook sees subviews that already have their
    // frames.
    View::layoutSubviews();
    // The link is made by ViewController::setView, which also clears it on a view it replaces; a
    // view without an owner just finishes its layout.
    if (auto controller = owningController()) controller->viewDidLayoutSubviews();
  }
};

// Queues a block on the main run loop, so a completion runs outside the call that was given it,
// when the controllers' links are settled. An empty function is dropped here, which lets callers
// pass their completion on unchecked.
void runLater(std::function<void()> block) {
  if (block) RunLoop::main().async(std::move(block));
}

// Fills `container` with `view`, following its size.
void fill(View& container, const std::shared_ptr<View>& view) {
  // A frame is in the parent's coordinates, so the container's bounds are used and not its own
  // frame.
  view->setFrame(container.bounds());
  view->setAutoresizingMask(flexibleWidth | flexibleHeight);
  container.addSubview(view);
}

// Lines a text takes in a width, as estimated for the alert's labels.
double wrappedLines(const std::string& text, double fontSize, double width) {
  double lines = 0;
  std::size_t start = 0;
  // One pass for each newline-separated piece. A trailing newline yields a last empty piece, so
  // "a\n" counts as two lines.
  while (true) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Takes the average character as 0.55 of the font size: 40 units at size 17 come to 374, which
    // is two lines in a width of 200.
    const double lineWidth = double(utf16Length(line)) * fontSize * 0.55;
    // An empty line still takes one line of height, and the floor of 1 on the width keeps the
    // division away from zero.
    lines += std::max(1.0, std::ceil(lineWidth / std::max(width, 1.0)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

// --- BarButtonItem and NavigationItem ---

BarButtonItem::BarButtonItem(std::string title, Action action)
    : title_(std::move(title)), action_(std::move(action)) {}

// Stores the title for the next rebuild of the bar and also updates the button now standing for
// this item, if there is one. NavigationController::rebuildBar sets that weak link, so no rebuild
// is needed here.
void BarButtonItem::setTitle(std::string title) {
  requireMainThread("BarButtonItem::setTitle");
  title_ = std::move(title);
  if (auto button = button_.lock()) button->setTitle(title_, stateNormal);
}

void BarButtonItem::setEnabled(bool enabled) {
  requireMainThread("BarButtonItem::setEnabled");
  enabled_ = enabled;
  if (auto button = button_.lock()) button->setEnabled(enabled);
}

void BarButtonItem::trigger() {
  requireMainThread("BarButtonItem::trigger");
  // A disabled item ignores direct calls too, not just taps on its button.
  if (!enabled_ || !action_) return;
  // The action may replace the bar's items and so drop the last other reference to this one while
  // its own function is still running.
  const auto keep = shared_from_this();
  action_(*this);
}

void NavigationItem::setTitle(std::string title) {
  title_ = std::move(title);
  changed();
}

void NavigationItem::setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items) {
  left_ = std::move(items);
  changed();
}

void NavigationItem::setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items) {
  right_ = std::move(items);
  changed();
}

// NavigationController::showTop installs the callback on the item of the controller it shows and
// clears it on the one it replaces. Without a callback a change is just stored, and is read when
// the bar is next built for that controller.
void NavigationItem::changed() {
  if (onChange_) onChange_();
}

// --- ViewController ---

ViewController::ViewController() { requireMainThread("ViewController"); }

ViewController::~ViewController() = default;

// Loads the view on first use: loadView or a default view, then for storyboard scenes the awake
// calls and embedded children, then viewDidLoad. Later calls return the same view.
std::shared_ptr<View> ViewController::view() {
  requireMainThread("ViewController::view");
  if (viewLoaded_) return view_;
  // A nested call made while loadView is still running must not start a second load.
  if (loading_) {
    // loadView() may use the view it has just set.
    if (view_) return view_;
    throw std::logic_error("a view controller's view was asked for before loadView() set it");
  }
  loading_ = true;
  // A view handed over earlier through setView is kept and loadView is skipped, but the remaining
  // loading steps still run.
  if (!view_) loadView();
  // Covers an override of loadView that returns without setting a view, so the steps below can
  // rely on view_.
  if (!view_) setView(std::make_shared<ControllerRootView>(mainScreenBounds()));
  loading_ = false;
  // Set before the steps below, because the awake calls, the embedding and viewDidLoad may all ask
  // for view() and must get the finished one.
  viewLoaded_ = true;
  // The name is set by Storyboard::instantiateViewController. Children are embedded before
  // viewDidLoad, so that method already finds them in place.
  if (!storyboardName_.empty()) {
    view_->awakeTreeFromNib();
    Storyboard::embedChildren(*this);
  }
  viewDidLoad();
  return view_;
}

// Replaces the view and moves the owner link with it. It needs shared_from_this(), so the
// controller must already be held by a shared_ptr; calling it from a constructor would throw. It
// does not mark the view as loaded.
void ViewController::setView(std::shared_ptr<View> view) {
  requireMainThread("ViewController::setView");
  if (view_) view_->setOwningController(nullptr);
  view_ = std::move(view);
  if (view_) view_->setOwningController(shared_from_this());
}

void ViewController::setTitle(std::string title) {
  requireMainThread("ViewController::setTitle");
  title_ = std::move(title);
  // Passing the title on is what redraws the bar when this controller is the one on top of a
  // navigation stack.
  navigationItem_.setTitle(title_);
}

void ViewController::loadView() { setView(std::make_shared<ControllerRootView>(mainScreenBounds())); }

// Takes the child into this container, first leaving its earlier parent. The parent holds the
// child strongly and the child points back weakly, so they form no cycle. Placing the view and
// calling didMove is left to the caller.
void ViewController::addChild(const std::shared_ptr<ViewController>& child) {
  requireMainThread("ViewController::addChild");
  if (!child || child.get() == this) return;
  // Adding a present child again does nothing, which lets the containers run their whole list
  // through here after each change.
  if (child->parent().get() == this) return;
  if (child->parent()) child->removeFromParent();
  child->willMove(this);
  children_.push_back(child);
  child->parent_ = weak_from_this();
}

// Cuts the link in both directions and then reports didMove(nullptr). The view is not touched;
// taking it out of its superview is the container's work.
void ViewController::removeFromParent() {
  requireMainThread("ViewController::removeFromParent");
  auto parent = parent_.lock();
  if (!parent) return;
  // The parent's list may hold the last reference, and erasing it would destroy this object before
  // the lines below finish.
  const auto keep = shared_from_this();
  std::erase_if(parent->children_, [this](const auto& c) { return c.get() == this; });
  parent_.reset();
  didMove(nullptr);
}

// Looks here first and then up through the parents. present() stores the presented controller on
// the outermost container, so a screen deep inside finds it only by climbing.
std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  if (presented_) return presented_;
  const auto up = parent();
  return up ? up->presentedViewController() : nullptr;
}

namespace {
// Presentations go to the outermost container of a controller, as the platform does.
ViewController* presentationRoot(ViewController* controller) {
  while (auto parent = controller->parent()) controller = parent.get();
  return controller;
}
}  // namespace

void ViewController::present(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion) {
  requireMainThread("ViewController::present");
  if (!controller) return;
  // For a screen in a navigation controller in a tab bar controller, the tab bar controller
  // becomes the presenter.
  ViewController* root = presentationRoot(this);
  if (root->presented_) {
    NSLog("Attempt to present a view controller while a presentation is in progress; ignored.");
    return;
  }
  // A controller has one place at a time: either presented by one presenter or contained in one
  // parent.
  if (controller->presenting_.lock() || controller->parent()) {
    NSLog("Attempt to present a view controller that is already presented or contained; ignored.");
    return;
  }
  // Checking isViewLoaded() first keeps this question from loading the presenter's view as a side
  // effect.
  Window* window = root->isViewLoaded() ? root->view()->window() : nullptr;
  if (!window) {
    NSLog("Attempt to present a view controller whose presenter is not in a window; ignored.");
    return;
  }
  // Both links are set before the view is asked for, so code run by its loading can already find
  // the presenter. The presenter owns the presented controller; the way back is weak.
  root->presented_ = controller;
  controller->presenting_ = root->weak_from_this();
  auto view = controller->view();
  // A presented screen covers its presenter for a screen reader as it does for the eye.
  view->setAccessibilityViewIsModal(true);
  // The view goes into the window itself, beside the presenter's view and not inside it, so it
  // fills the window whatever the size of the screen that asked.
  const auto add = [&] { fill(*window, view); };
  if (animated) {
    View::animate(kTransitionDuration, add);
  } else {
    add();
  }
  runLater(std::move(completion));
}

// Works from either side. If the outermost container presents something, that is dismissed;
// otherwise the container itself is dismissed by its presenter. With neither, only the completion
// is queued.
void ViewController::dismiss(bool animated, std::function<void()> completion) {
  requireMainThread("ViewController::dismiss");
  ViewController* root = presentationRoot(this);
  std::shared_ptr<ViewController> target;
  std::shared_ptr<ViewController> holder;
  if (root->presented_) {
    // The local strong references keep both controllers alive after the links between them are cut
    // below.
    target = root->presented_;
    holder = root->shared_from_this();
  } else if (auto presenter = root->presenting_.lock()) {
    target = root->shared_from_this();
    holder = presenter;
  } else {
    runLater(std::move(completion));
    return;
  }
  // Whatever the dismissed controller presents goes with it, the topmost first.
  if (target->presented_) target->dismiss(false);
  const auto remove = [&] {
    // The check avoids loading a view just to remove it.
    if (target->isViewLoaded()) target->view()->removeFromSuperview();
  };
  // The links are cut before the view goes, so code that runs as the view leaves the window can
  // already present something else.
  holder->presented_.reset();
  target->presenting_.reset();
  if (animated) {
    View::animate(kTransitionDuration, remove);
  } else {
    remove();
  }
  runLater(std::move(completion));
}

namespace {

struct SceneEntry {
  Storyboard::SceneFactory factory;
  bool initial = false;
};
// The container tag is read only for embed segues, where it finds the view that receives the
// child.
struct SegueEntry {
  std::string identifier;
  std::string destination;
  SegueKind kind;
  int containerTag;
};
// The registries are made on first use and never destroyed: a host thread that calls exit()
// while the main thread still makes the screens runs the exit handlers beside it.
std::map<std::string, std::map<std::string, SceneEntry>>& scenes() {
  static auto* registry = new std::map<std::string, std::map<std::string, SceneEntry>>();
  return *registry;
}
// (storyboard, source scene) -> segues, in registration order.
std::map<std::pair<std::string, std::string>, std::vector<SegueEntry>>& segues() {
  static auto* registry = new std::map<std::pair<std::string, std::string>, std::vector<SegueEntry>>();
  return *registry;
}
std::map<std::string, Nib::Factory>& nibs() {
  static auto* registry = new std::map<std::string, Nib::Factory>();
  return *registry;
}

// An unknown scene and an unknown identifier both give null. Lookup uses find, because operator[]
// would add an empty entry for each scene asked about. The pointer leads into the registry's
// vector and is valid only while that list is unchanged.
const SegueEntry* findSegue(const std::string& storyboard, const std::string& source,
                            const std::string& identifier) {
  const auto found = segues().find({storyboard, source});
  if (found == segues().end()) return nullptr;
  for (const auto& entry : found->second) {
    if (entry.identifier == identifier) return &entry;
  }
  return nullptr;
}

}  // namespace

void ViewController::performSegue(const std::string& identifier, const std::any& sender) {
  requireMainThread("ViewController::performSegue");
  const auto* entry = findSegue(storyboardName_, storyboardIdentifier_, identifier);
  const auto storyboard = Storyboard::named(storyboardName_);
  // One null covers each failure: no such segue, no such storyboard, or a destination scene that
  // cannot be made.
  auto destination = entry && storyboard ? storyboard->instantiateViewController(entry->destination)
                                         : nullptr;
  if (!destination) {
    NSLog("No segue named \"" + identifier + "\" from this scene; nothing performed.");
    return;
  }
  const StoryboardSegue segue{identifier, shared_from_this(), destination};
  // Runs before the destination is pushed or presented, which is the moment to hand it the data it
  // will show.
  prepare(segue, sender);
  // A show segue pushes when a navigation controller is among the ancestors; without one it falls
  // through and is presented like a modal screen.
  if (entry->kind == SegueKind::show) {
    if (auto* navigation = navigationController()) {
      navigation->pushViewController(destination, true);
      return;
    }
  }
  if (entry->kind == SegueKind::embed) {
    NSLog("An embed segue runs only while its scene loads; nothing performed.");
    return;
  }
  present(destination, true);
}

// Finds the nearest enclosing navigation controller. The search starts at the parent, so a
// navigation controller asked about itself does not answer with itself. The raw pointer does not
// keep the container alive.
NavigationController* ViewController::navigationController() const {
  for (auto up = parent(); up; up = up->parent()) {
    if (auto* navigation = dynamic_cast<NavigationController*>(up.get())) return navigation;
  }
  return nullptr;
}

TabBarController* ViewController::tabBarController() const {
  for (auto up = parent(); up; up = up->parent()) {
    if (auto* tabs = dynamic_cast<TabBarController*>(up.get())) return tabs;
  }
  return nullptr;
}

// Keys are compared as addresses, so the same pointer must be used for storing and reading. An
// absent key gives an empty value.
std::any ViewController::associatedObject(const void* key) const {
  const auto found = associated_.find(key);
  return found == associated_.end() ? std::any() : found->second;
}

void ViewController::setAssociatedObject(const void* key, std::any value) {
  requireMainThread("ViewController::setAssociatedObject");
  // Storing an empty value removes the entry, so absent and empty look the same to a reader.
  if (!value.has_value()) {
    associated_.erase(key);
  } else {
    associated_[key] = std::move(value);
  }
}

// The flag pairs this with viewLeftWindow: repeated calls for the same state do nothing, so each
// appearance is reported once before a disappearance can be.
void ViewController::viewEnteredWindow() {
  if (appeared_) return;
  appeared_ = true;
  // A callback may dismiss or remove this controller, and the second callback still needs the
  // object.
  const auto keep = shared_from_this();
  viewWillAppear(false);
  viewDidAppear(false);
}

void ViewController::viewLeftWindow() {
  if (!appeared_) return;
  appeared_ = false;
  const auto keep = shared_from_this();
  viewWillDisappear(false);
  viewDidDisappear(false);
}

// --- NavigationController ---

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
  // The root is only stored here. addChild must wait for loadView, as weak_from_this() is still
  // empty during construction and the child would get no parent.
  if (root) stack_.push_back(std::move(root));
}

void NavigationController::loadView() {
  auto root = std::make_shared<ControllerRootView>(mainScreenBounds());
  // Set before anything else is built, since layoutContent() and showTop() ask for view() while
  // loading is still under way.
  setView(root);
  const double width = root->bounds().width();
  bar_ = std::make_shared<View>(Rect(0, 0, width, kBarHeight));
  bar_->setAutoresizingMask(flexibleWidth);
  bar_->setBackgroundColor(UIColor(0.97, 0.97, 0.97, 1));
  content_ = std::make_shared<View>(Rect(0, kBarHeight, width, root->bounds().height() - kBarHeight));
  content_->setAutoresizingMask(flexibleWidth | flexibleHeight);
  // The bar first: it is read, and reached by the keyboard, before the screen below it; it is
  // drawn above it.
  Layer barLayer = bar_->layer();
  barLayer.zPosition = 1;
  bar_->setLayer(barLayer);
  root->addSubview(bar_);
  root->addSubview(content_);
  // Controllers given or pushed before the view existed were only put on the stack; they become
  // children now.
  for (const auto& controller : stack_) addChild(controller);
  layoutContent();
  showTop();
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                              bool animated) {
  requireMainThread("NavigationController::setViewControllers");
  // Works on a copy, since removeFromParent() calls didMove, which may lead back into this
  // controller.
  for (const auto& old : std::vector(stack_)) {
    if (std::find(controllers.begin(), controllers.end(), old) == controllers.end()) {
      if (old->isViewLoaded() && old->view()->superview() == content_) old->view()->removeFromSuperview();
      old->removeFromParent();
    }
  }
  stack_ = std::move(controllers);
  if (shown_ && std::find(stack_.begin(), stack_.end(), shown_) == stack_.end()) shown_.reset();
  // Before loading, keeping the stack is enough: loadView adopts the children and shows the top.
  if (!isViewLoaded()) return;
  for (const auto& controller : stack_) addChild(controller);
  if (animated) View::animate(kTransitionDuration, {});
  showTop();
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller,
                                              bool animated) {
  requireMainThread("NavigationController::pushViewController");
  // A controller can be on the stack only once; pushing it again is ignored rather than moving it
  // to the top.
  if (!controller || std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) return;
  stack_.push_back(controller);
  if (!isViewLoaded()) return;
  addChild(controller);
  if (animated) View::animate(kTransitionDuration, {});
  showTop();
}

// Takes the top controller off and returns it, or null when only the root or nothing is left. The
// stack is shortened first, so showTop() swaps the views, and only then does the popped controller
// lose its parent.
std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
  requireMainThread("NavigationController::popViewController");
  if (stack_.size() < 2) return nullptr;
  auto popped = stack_.back();
  stack_.pop_back();
  if (isViewLoaded()) {
    if (animated) View::animate(kTransitionDuration, {});
    showTop();
  }
  popped->removeFromParent();
  return popped;
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  return stack_.empty() ? nullptr : stack_.back();
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  if (auto presented = presentedViewController()) return presented;
  return topViewController();
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
  requireMainThread("NavigationController::setNavigationBarHidden");
  barHidden_ = hidden;
  if (!isViewLoaded()) return;
  if (animated) View::animate(kTransitionDuration / 1.5, {});
  layoutContent();
}

// Derives the content's frame from the current bounds: below the bar, or the full height from 0
// when the bar is hidden. It uses bar_ and content_, so it may run only once loadView has made
// them.
void NavigationController::layoutContent() {
  const Rect all = view()->bounds();
  bar_->setHidden(barHidden_);
  const double top = barHidden_ ? 0 : kBarHeight;
  content_->setFrame({0, top, all.width(), all.height() - top});
}

// Brings content_ and the bar in line with the top of the stack. The stack methods change stack_
// first and then call this, which compares it with shown_ to see whether views must be swapped.
void NavigationController::showTop() {
  auto top = topViewController();
  // The same screen stays on top when only controllers below it changed, so its view is left in
  // place.
  if (top == shown_) {
    rebuildBar();
    return;
  }
  if (shown_ && shown_->isViewLoaded() && shown_->view()->superview() == content_) {
    shown_->view()->removeFromSuperview();
  }
  if (shown_) shown_->navigationItem().onChange_ = nullptr;
  shown_ = top;
  if (top) {
    fill(*content_, top->view());
    top->didMove(this);
    // Weak, because this controller owns the one whose item holds the callback; a strong reference
    // would keep both alive in a cycle.
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    top->navigationItem().onChange_ = [weakSelf] {
      if (auto self = std::static_pointer_cast<NavigationController>(weakSelf.lock())) self->rebuildBar();
    };
  }
  // Comes last so that a title or buttons set in viewDidLoad, which may have run just above before
  // the callback was installed, still reach the bar.
  rebuildBar();
}

void NavigationController::rebuildBar() {
  // Iterates over a copy, as each removal changes the bar's own list.
  for (const auto& sub : std::vector(bar_->subviews())) sub->removeFromSuperview();
  if (!shown_) return;
  auto& item = shown_->navigationItem();
  const double width = bar_->bounds().width();
  // The title gets the middle half of the bar: from 100 to 300 in a width of 400.
  auto title = std::make_shared<Label>(Rect(width / 4, 0, width / 2, kBarHeight));
  title->setText(item.title().empty() ? shown_->title() : item.title());
  title->setFont(Font::boldSystem(17));
  title->setTextAlignment(TextAlignment::center);
  bar_->addSubview(title);
  // Places one button and moves x, the next free edge, past it with a gap of 8. From the right,
  // with x at 392 and a button 60 wide, the button starts at 332 and the next edge is 324; so the
  // first right item is the outermost.
  const auto place = [&](const std::shared_ptr<BarButtonItem>& barItem, double& x, bool fromRight) {
    auto button = std::make_shared<Button>(Button::ButtonType::system);
    button->setTitle(barItem->title(), stateNormal);
    button->setEnabled(barItem->isEnabled());
    button->setAccessibilityIdentifier(barItem->accessibilityIdentifier());
    const Size size = button->sizeThatFits({});
    // As tall as the bar and at least as wide: a target a finger hits surely.
    const double w = std::max(size.width + 8, kBarHeight);
    button->setFrame({fromRight ? x - w : x, 0, w, kBarHeight});
    x = fromRight ? x - w - 8 : x + w + 8;
    std::weak_ptr<BarButtonItem> weakItem = barItem;
    button->addTarget(
        [weakItem](Control&) {
          if (auto it = weakItem.lock()) it->trigger();
        },
        touchUpInside);
    // Lets BarButtonItem::setTitle and setEnabled change this button directly. A later rebuild
    // points the link at the new button.
    barItem->button_ = button;
    bar_->addSubview(button);
  };
  double left = 8;
  for (const auto& barItem : item.leftBarButtonItems()) place(barItem, left, false);
  double right = width - 8;
  for (const auto& barItem : item.rightBarButtonItems()) place(barItem, right, true);
}

// --- TabBarController ---

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers) {
  requireMainThread("TabBarController::setViewControllers");
  // All old tabs leave first, even those in the new list, and the selection returns to the first
  // tab.
  for (const auto& old : tabs_) old->removeFromParent();
  tabs_ = std::move(controllers);
  for (const auto& tab : tabs_) addChild(tab);
  selected_ = 0;
  showSelected();
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const {
  // The range check also covers an empty tab list, where the index is 0 but there is nothing to
  // select.
  return selected_ < tabs_.size() ? tabs_[selected_] : nullptr;
}

void TabBarController::setSelectedIndex(std::size_t index) {
  requireMainThread("TabBarController::setSelectedIndex");
  if (index >= tabs_.size()) return;
  selected_ = index;
  showSelected();
}

void TabBarController::loadView() {
  auto root = std::make_shared<ControllerRootView>(mainScreenBounds());
  setView(root);
  const Rect all = root->bounds();
  bar_ = std::make_shared<View>(Rect(0, all.height() - kBarHeight, all.width(), kBarHeight));
  bar_->setAutoresizingMask(flexibleWidth | flexibleTopMargin);
  bar_->setBackgroundColor(UIColor(0.97, 0.97, 0.97, 1));
  root->addSubview(bar_);
  showSelected();
}

void TabBarController::showSelected() {
  if (!isViewLoaded()) return;
  auto selected = selectedViewController();
  // A tab that stays selected keeps its view in the window, so it does not disappear and appear
  // again.
  if (shown_ && shown_ != selected && shown_->isViewLoaded()) shown_->view()->removeFromSuperview();
  shown_ = selected;
  const Rect all = view()->bounds();
  if (selected) {
    auto content = selected->view();
    content->setFrame({0, 0, all.width(), all.height() - kBarHeight});
    content->setAutoresizingMask(flexibleWidth | flexibleHeight);
    // Index 0 puts the content beneath the bar, which is added to the same view.
    view()->insertSubview(content, 0);
  }
  for (const auto& sub : std::vector(bar_->subviews())) sub->removeFromSuperview();
  // The buttons share the width equally: three tabs in 390 get 130 each. The test avoids dividing
  // by zero tabs.
  const double each = tabs_.empty() ? 0 : all.width() / double(tabs_.size());
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    auto button = std::make_shared<Button>(Button::ButtonType::system,
                                           Rect(each * double(i), 0, each, kBarHeight));
    button->setTitle(tabs_[i]->title(), stateNormal);
    button->setSelected(i == selected_);
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    button->addTarget(
        [weakSelf, i](Control&) {
          // The controller owns the bar and so this button; a strong capture would be a cycle.
          if (auto self = std::static_pointer_cast<TabBarController>(weakSelf.lock())) {
            self->setSelectedIndex(i);
          }
        },
        touchUpInside);
    bar_->addSubview(button);
  }
}

// --- PageViewController ---

class PageContainerView : public View {
 public:
  PageContainerView(Rect frame, std::weak_ptr<PageViewController> owner)
      : View(frame), owner_(std::move(owner)) {}
  bool handleDrag(DragPhase phase, Point, Point translation, Point velocity) override {
    // Only the end of a drag counts. The page does not follow the finger; the whole movement is
    // judged at once in swiped().
    if (phase != DragPhase::ended) return true;
    if (auto owner = owner_.lock()) owner->swiped(translation, velocity);
    return true;
  }
  std::string kind() const override { return "pages"; }

 private:
  // Weak, since the controller owns this view.
  std::weak_ptr<PageViewController> owner_;
};

PageViewController::PageViewController(TransitionStyle style, NavigationOrientation orientation)
    : style_(style), orientation_(orientation) {}

void PageViewController::loadView() {
  setView(std::make_shared<PageContainerView>(
      mainScreenBounds(), std::static_pointer_cast<PageViewController>(shared_from_this())));
  // Pages given before the view existed are shown now.
  if (!pages_.empty()) show(pages_.front());
}

void PageViewController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                            NavigationDirection, bool animated,
                                            std::function<void(bool)> completion) {
  requireMainThread("PageViewController::setViewControllers");
  // Only the first page is displayed. The whole list is kept and is what the delegate receives as
  // the previous pages after a swipe.
  pages_ = std::move(controllers);
  if (isViewLoaded() && !pages_.empty()) {
    if (animated) {
      View::animate(kTransitionDuration, [&] { show(pages_.front()); });
    } else {
      show(pages_.front());
    }
  }
  if (completion) runLater([completion = std::move(completion)] { completion(true); });
}

// Makes the page the only child: the others lose their view and parent first. Calling it for the
// page already shown leaves that view where it is.
void PageViewController::show(const std::shared_ptr<ViewController>& page) {
  for (const auto& child : std::vector(children())) {
    if (child == page) continue;
    if (child->isViewLoaded() && child->view()->superview() == view()) child->view()->removeFromSuperview();
    child->removeFromParent();
  }
  addChild(page);
  if (page->view()->superview() != view()) fill(*view(), page->view());
  page->didMove(this);
}

// Decides what a finished drag does: picks the axis, asks the data source for the neighbour, and
// turns the page if the drag was long or fast enough. Without a data source, dragging has no
// effect.
void PageViewController::swiped(Point translation, Point velocity) {
  auto source = dataSource_.lock();
  if (pages_.empty() || !source) return;
  const bool across = orientation_ == NavigationOrientation::horizontal;
  const double moved = across ? translation.x : translation.y;
  const double speed = across ? velocity.x : velocity.y;
  const double extent = across ? view()->bounds().width() : view()->bounds().height();
  if (moved == 0) return;
  auto current = pages_.front();
  // A drag to the left or upwards is negative and asks for the page after; the other way asks for
  // the one before.
  auto next = moved < 0 ? source->viewControllerAfter(*this, *current)
                        : source->viewControllerBefore(*this, *current);
  // Past either end nothing moves and nothing is reported.
  if (!next) return;
  const auto previous = pages_;
  // Past a quarter of the page, or flicked on the way it was dragged.
  const bool completed = std::abs(moved) >= extent / 4 || (std::abs(speed) >= kFlickSpeed && speed * moved > 0);
  if (completed) {
    pages_ = {next};
    View::animate(kTransitionDuration, [&] { show(next); });
  }
  // A drag that fell short is reported too, with the last argument false.
  if (auto delegate = delegate_.lock()) delegate->didFinishAnimating(*this, true, previous, completed);
}

// --- AlertController ---

AlertAction::AlertAction(std::string title, AlertActionStyle style, Handler handler)
    : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}

AlertController::AlertController(std::optional<std::string> title, std::optional<std::string> message,
                                 AlertStyle style)
    : title_(std::move(title)), message_(std::move(message)), style_(style) {
  setModalPresentationStyle(ModalPresentationStyle::overFullScreen);
}

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
  requireMainThread("AlertController::addAction");
  if (action) actions_.push_back(std::move(action));
  // An action added after loading needs the card rebuilt; before that, loadView lays out whatever
  // has been collected.
  if (isViewLoaded()) layoutCard();
}

void AlertController::setPopoverSource(std::weak_ptr<View> view, Rect rect) {
  popoverView_ = std::move(view);
  popoverRect_ = rect;
}

// Runs the action at this index, counted in the order the actions were added and not as displayed.
// Disabled actions and indexes out of range are ignored.
void AlertController::tapAction(std::size_t index) {
  requireMainThread("AlertController::tapAction");
  if (index >= actions_.size() || !actions_[index]->isEnabled()) return;
  const auto keep = shared_from_this();
  const auto action = actions_[index];
  // Dismissing first clears the presenter's link, so the handler can present another controller at
  // once; present() would refuse while this alert was still recorded.
  dismiss(true);
  if (action->handler_) action->handler_(*action);
}

void AlertController::loadView() {
  auto cover = std::make_shared<ControllerRootView>(mainScreenBounds());
  cover->setBackgroundColor(UIColor(0, 0, 0, 0.4));
  setView(cover);
  card_ = std::make_shared<View>();
  card_->setBackgroundColor(UIColor(0.97, 0.97, 0.97, 1));
  card_->setCornerRadius(13);
  card_->setClipsToBounds(true);
  card_->setAccessibilityRole(AccessibilityRole::dialog);
  cover->setAccessibilityViewIsModal(true);
  cover->addSubview(card_);
  layoutCard();
}

void AlertController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  // The card was first laid out for the main screen's bounds; by now present() has given the view
  // the window's size.
  layoutCard();
}

// Rebuilds the whole card from the title, message and actions. Texts and buttons are first stacked
// from their own zero, then the total height decides whether nothing, only the text or the whole
// card scrolls.
void AlertController::layoutCard() {
  for (const auto& sub : std::vector(card_->subviews())) sub->removeFromSuperview();
  const Rect all = view()->bounds();
  const bool sheet = style_ == AlertStyle::actionSheet;
  // Never wider or taller than the screen: a card past its edges puts its title and its
  // buttons where no tap reaches.
  const double width = std::max(1.0, std::min(sheet ? all.width() - 16 : width_, all.width() - 2 * kScreenMargin));
  const double maxHeight = std::max(1.0, all.height() - 2 * kScreenMargin);
  // Leaves 16 on each side of the text.
  const double inner = std::max(1.0, width - 32);

  std::vector<std::shared_ptr<View>> texts;
  // The running y of the next label, starting with a top margin of 16.
  double textHeight = 16;
  const auto addText = [&](const std::string& text, Font font) {
    // At size 17 a line is 21 high (20.4 rounded up), so two lines take 42 and the next label
    // starts at 16 + 42 + 6 = 64.
    const double height = std::ceil(font.pointSize * 1.2) * wrappedLines(text, font.pointSize, inner);
    auto label = std::make_shared<Label>(Rect(16, textHeight, inner, height));
    label->setText(text);
    label->setFont(font);
    label->setNumberOfLines(0);
    label->setTextAlignment(TextAlignment::center);
    texts.push_back(label);
    textHeight += height + 6;
  };
  if (title_ && !title_->empty()) addText(*title_, Font::boldSystem(17));
  if (message_ && !message_->empty()) addText(*message_, Font::system(13));
  // The card is announced by its title, else its message; a sheet of buttons alone as a menu.
  card_->setAccessibilityLabel(title_ && !title_->empty()       ? *title_
                               : message_ && !message_->empty() ? *message_
                                                                : std::string("Menu"));
  // A sheet of buttons alone (a menu) starts with its first button, not an empty strip.
  // Where the last text ends: below it only a margin, which gives way before the text scrolls.
  const double textEnd = texts.empty() ? 0 : texts.back()->frame().maxY();
  // With the gap of 6 already added after the last label, this makes the bottom margin 16, equal
  // to the top one.
  textHeight = texts.empty() ? 0 : textHeight + 10;

  // Cancel actions come last, as the platform lays them out.
  std::vector<std::size_t> order;
  // Two passes keep the order of adding within each group. The list holds indexes into actions_,
  // which the buttons pass to tapAction().
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i]->style() != AlertActionStyle::cancel) order.push_back(i);
  }
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i]->style() == AlertActionStyle::cancel) order.push_back(i);
  }
  std::vector<std::shared_ptr<View>> buttons;
  double buttonsHeight = 0;
  for (const auto index : order) {
    const auto& action = actions_[index];
    auto button = std::make_shared<Button>(Button::ButtonType::system, Rect(0, buttonsHeight, width, 44));
    button->setTitle(action->title(), stateNormal);
    button->setTitleFont(action->style() == AlertActionStyle::cancel ? Font::boldSystem(17)
                                                                     : Font::system(17));
    if (action->style() == AlertActionStyle::destructive) {
      // Red, dark enough to read on the white button (5.4:1; pure red is 4:1).
      button->setTitleColor(UIColor(0.84, 0, 0, 1), stateNormal);
    }
    button->setEnabled(action->isEnabled());
    button->setBackgroundColor(UIColor(1, 1, 1, 1));
    std::weak_ptr<ViewController> weakSelf = weak_from_this();
    button->addTarget(
        [weakSelf, index](Control&) {
          if (auto self = std::static_pointer_cast<AlertController>(weakSelf.lock())) self->tapAction(index);
        },
        touchUpInside);
    buttons.push_back(button);
    // Buttons are 44 high but 45 apart, so a line of the card's grey background shows between
    // them.
    buttonsHeight += 45;
  }

  // Moves views from their own zero-based stack to their place in the parent by shifting them down
  // by dy.
  const auto place = [](View& into, const std::vector<std::shared_ptr<View>>& views, double dy) {
    for (const auto& v : views) {
      v->setFrame(v->frame().offsetBy(0, dy));
      into.addSubview(v);
    }
  };
  double height = textHeight + buttonsHeight;
  // With a limit of 300, text ending at 158 plus a margin makes 174, and three buttons take 135:
  // 309 in all. Since 158 + 135 fits, the text area becomes 165 and the margin shrinks to 7.
  if (height > maxHeight && textEnd + buttonsHeight <= maxHeight) {
    // Every line fits once the margin below the text is narrowed: nothing to scroll.
    textHeight = maxHeight - buttonsHeight;
    height = maxHeight;
  }
  if (height <= maxHeight) {
    place(*card_, texts, 0);
    place(*card_, buttons, textHeight);
  } else if (buttonsHeight + kMinimumTextHeight <= maxHeight) {
    // A long message scrolls inside the card; the buttons stay fixed below it.
    const double visible = maxHeight - buttonsHeight;
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, width, visible));
    // The content keeps its full height while the frame shows only the visible part; that
    // difference is what scrolls.
    scroll->setContentSize({width, textHeight});
    // The keyboard reaches the box to scroll it: it is named for what it holds.
    scroll->setAccessibilityLabel(title_ && !title_->empty() ? *title_ + ": message" : std::string("Message"));
    place(*scroll, texts, 0);
    card_->addSubview(scroll);
    place(*card_, buttons, visible);
    height = maxHeight;
  } else {
    // More buttons than the screen holds: the whole card scrolls.
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, width, maxHeight));
    scroll->setContentSize({width, textHeight + buttonsHeight});
    place(*scroll, texts, 0);
    place(*scroll, buttons, textHeight);
    card_->addSubview(scroll);
    height = maxHeight;
  }
  const double x = (all.width() - width) / 2;
  // On a screen 800 high, a card of 200 starts at 592 as a sheet, 8 above the bottom edge, and at
  // 300 as a centred alert.
  const double top = sheet ? all.height() - height - 8 : (all.height() - height) / 2;
  card_->setFrame({x, top, width, height});
}

// --- Storyboard and Nib ---

void Storyboard::registerScene(const std::string& storyboard, const std::string& identifier,
                               SceneFactory factory, bool initial) {
  requireMainThread("Storyboard::registerScene");
  // Registering the same identifier again replaces the earlier scene.
  scenes()[storyboard][identifier] = {std::move(factory), initial};
}

void Storyboard::registerSegue(const std::string& storyboard, const std::string& source,
                               const std::string& identifier, const std::string& destination,
                               SegueKind kind, int containerTag) {
  requireMainThread("Storyboard::registerSegue");
  auto& list = segues()[{storyboard, source}];
  // A segue registered again under its identifier replaces the old one and moves to the end of the
  // list, which is also the order in which embed segues run.
  std::erase_if(list, [&](const SegueEntry& e) { return e.identifier == identifier; });
  list.push_back({identifier, destination, kind, containerTag});
}

std::optional<Storyboard> Storyboard::named(const std::string& name) {
  requireMainThread("Storyboard::named");
  const auto found = scenes().find(name);
  // A storyboard exists only through its registered scenes, so a name without any gives nullopt.
  if (found == scenes().end() || found->second.empty()) return std::nullopt;
  return Storyboard(name);
}

std::shared_ptr<ViewController> Storyboard::instantiateViewController(const std::string& identifier) const {
  requireMainThread("Storyboard::instantiateViewController");
  const auto board = scenes().find(name_);
  if (board == scenes().end()) return nullptr;
  const auto scene = board->second.find(identifier);
  if (scene == board->second.end() || !scene->second.factory) return nullptr;
  auto controller = scene->second.factory();
  if (!controller) return nullptr;
  // These names let view() embed children and performSegue() find its segues. They are set after
  // the factory returns, so a factory must not load the view itself, or the awake and embed steps
  // are passed over.
  controller->storyboardName_ = name_;
  controller->storyboardIdentifier_ = identifier;
  return controller;
}

std::shared_ptr<ViewController> Storyboard::instantiateInitialViewController() const {
  const auto board = scenes().find(name_);
  if (board == scenes().end()) return nullptr;
  // The map is sorted by identifier, so if several scenes are marked initial the one with the
  // smallest identifier is made.
  for (const auto& [identifier, scene] : board->second) {
    if (scene.initial) return instantiateViewController(identifier);
  }
  return nullptr;
}

// Called by ViewController::view() between loading and viewDidLoad. Asking for a destination's
// view runs that scene's own embed segues in turn, so a scene must not embed itself, directly or
// through another.
void Storyboard::embedChildren(ViewController& controller) {
  const auto found = segues().find({controller.storyboardName_, controller.storyboardIdentifier_});
  if (found == segues().end()) return;
  const Storyboard storyboard(controller.storyboardName_);
  // A copy, because prepare() and the destination's loading run other code that may register
  // segues and change the list.
  for (const auto& entry : std::vector(found->second)) {
    if (entry.kind != SegueKind::embed) continue;
    auto destination = storyboard.instantiateViewController(entry.destination);
    auto container = controller.view_->viewWithTag(entry.containerTag);
    if (!destination || !container) {
      NSLog("The embed segue \"" + entry.identifier + "\" has no scene or no container; skipped.");
      continue;
    }
    // Runs before the destination's view is asked for below, so values handed over here are there
    // for its viewDidLoad.
    controller.prepare({entry.identifier, controller.shared_from_this(), destination}, {});
    controller.addChild(destination);
    fill(*container, destination->view());
    destination->didMove(&controller);
  }
}

void Nib::registerNib(const std::string& name, Factory factory) {
  requireMainThread("Nib::registerNib");
  nibs()[name] = std::move(factory);
}

// Builds the views with the registered factory, then wakes each tree, once the whole set exists.
// An unknown name gives an empty list; null views are returned but not woken.
std::vector<std::shared_ptr<View>> Nib::instantiate(const std::string& name, const std::any& owner) {
  requireMainThread("Nib::instantiate");
  const auto found = nibs().find(name);
  if (found == nibs().end() || !found->second) return {};
  auto views = found->second(owner);
  for (const auto& view : views) {
    if (view) view->awakeTreeFromNib();
  }
  return views;
}

}  // namespace tessaryn::platform::ui
