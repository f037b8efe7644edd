// View controllers: a root view loaded on first use, the appearance calls as that view enters
// and leaves a window, child containment, modal presentation, segues, and the containers the
// framework's screens use (navigation, tab bar, page container) with the alert controller. The
// storyboard and nib registries stand in for the bundle's storyboards: scenes are registered in
// code under a storyboard name and an identifier.
//
// Thread safety: main thread only, as every view (view.h).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/ui/view.h"

namespace tessaryn::platform::ui {

class Button;
class Label;
class NavigationController;
class TabBarController;
class ViewController;

struct StoryboardSegue {
  std::string identifier;
  std::shared_ptr<ViewController> source;
  std::shared_ptr<ViewController> destination;
};

// A button of a navigation bar.
class BarButtonItem : public std::enable_shared_from_this<BarButtonItem> {
 public:
  using Action = std::function<void(BarButtonItem&)>;
  BarButtonItem(std::string title, Action action);

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  const std::string& accessibilityIdentifier() const { return identifier_; }
  void setAccessibilityIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  // What a tap on the item does (nothing while disabled).
  void trigger();

 private:
  friend class NavigationController;
  std::string title_;
  Action action_;
  bool enabled_ = true;
  std::string identifier_;
  std::weak_ptr<Button> button_;
};

// What a controller shows in the navigation bar while it is on top.
class NavigationItem {
 public:
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  const std::vector<std::shared_ptr<BarButtonItem>>& leftBarButtonItems() const { return left_; }
  void setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items);
  const std::vector<std::shared_ptr<BarButtonItem>>& rightBarButtonItems() const { return right_; }
  void setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items);

 private:
  friend class NavigationController;
  void changed();
  std::string title_;
  std::vector<std::shared_ptr<BarButtonItem>> left_;
  std::vector<std::shared_ptr<BarButtonItem>> right_;
  std::function<void()> onChange_;
};

enum class ModalPresentationStyle { fullScreen = 0, overFullScreen = 5, popover = 7 };

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController();
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The root view, loaded on first use: loadView(), then (for a storyboard scene) the views'
  // awakeFromNib() and the scene's embed segues, then viewDidLoad().
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return viewLoaded_; }
  void loadViewIfNeeded() { view(); }
  // Sets the root view; set before the first view() it stands in for loadView().
  void setView(std::shared_ptr<View> view);

  const std::string& title() const { return title_; }
  void setTitle(std::string title);

  // The lifecycle. Overrides call the base first.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }
  virtual void viewDidLayoutSubviews() {}
  virtual bool prefersStatusBarHidden() const { return false; }
  // Whether the view is in a window now (between the appearance and disappearance calls).
  bool isAppeared() const { return appeared_; }

  // Children. addChild() does not touch views: the parent adds the child's view where it wants
  // it and then calls didMove(this).
  void addChild(const std::shared_ptr<ViewController>& child);
  void removeFromParent();
  virtual void willMove(ViewController* parent) { (void)parent; }
  virtual void didMove(ViewController* parent) { (void)parent; }
  std::shared_ptr<ViewController> parent() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<ViewController>>& children() const { return children_; }

  // Modal presentation over this controller's window. A controller presents one at a time: a
  // second present() while one is up is refused with a log line, and its completion not called.
  void present(const std::shared_ptr<ViewController>& controller, bool animated,
               std::function<void()> completion = {});
  // Dismisses what this controller presents, or this controller when it is presented.
  void dismiss(bool animated, std::function<void()> completion = {});
  // What this controller's presentation context presents (its own, or its containers').
  std::shared_ptr<ViewController> presentedViewController() const;
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style) { presentationStyle_ = style; }

  // Segues of this controller's scene (registered with its storyboard). An unknown identifier
  // is logged and does nothing.
  void performSegue(const std::string& identifier, const std::any& sender = {});
  virtual bool shouldPerformSegue(const std::string& identifier, const std::any& sender) {
    (void)identifier;
    (void)sender;
    return true;
  }
  virtual void prepare(const StoryboardSegue& segue, const std::any& sender) {
    (void)segue;
    (void)sender;
  }

  // The nearest container of each kind above this controller.
  NavigationController* navigationController() const;
  TabBarController* tabBarController() const;
  NavigationItem& navigationItem() { return navigationItem_; }

  // The scene this controller came from; empty for one made in code.
  const std::string& storyboardName() const { return storyboardName_; }
  const std::string& storyboardIdentifier() const { return storyboardIdentifier_; }

  // Objects kept on the controller under a key's address; an empty value removes the entry.
  std::any associatedObject(const void* key) const;
  void setAssociatedObject(const void* key, std::any value);

  // Called by the views when the root view enters or leaves a window.
  void viewEnteredWindow();
  void viewLeftWindow();

 private:
  friend class Storyboard;
  std::shared_ptr<View> view_;
  bool viewLoaded_ = false;
  bool loading_ = false;
  bool appeared_ = false;
  std::string title_;
  std::weak_ptr<ViewController> parent_;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::fullScreen;
  NavigationItem navigationItem_;
  std::string storyboardName_;
  std::string storyboardIdentifier_;
  std::map<const void*, std::any> associated_;
};

// A stack of controllers under a navigation bar (44 points, hidden on request).
class NavigationController : public ViewController {
 public:
  static constexpr double kBarHeight = 44;

  explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated);
  void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
  std::shared_ptr<ViewController> popViewController(bool animated);
  std::shared_ptr<ViewController> topViewController() const;
  // The top controller, or what it presents.
  std::shared_ptr<ViewController> visibleViewController() const;
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated);
  std::shared_ptr<View> navigationBar() const { return bar_; }

  void loadView() override;

 private:
  void showTop();
  void layoutContent();
  void rebuildBar();

  std::vector<std::shared_ptr<ViewController>> stack_;
  std::shared_ptr<ViewController> shown_;
  bool barHidden_ = false;
  std::shared_ptr<View> bar_;
  std::shared_ptr<View> content_;
};

// Controllers under a row of tabs; one is selected and shown.
class TabBarController : public ViewController {
 public:
  static constexpr double kBarHeight = 49;

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return tabs_; }
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers);
  std::shared_ptr<ViewController> selectedViewController() const;
  std::size_t selectedIndex() const { return selected_; }
  void setSelectedIndex(std::size_t index);

  void loadView() override;

 private:
  void showSelected();
  std::vector<std::shared_ptr<ViewController>> tabs_;
  std::size_t selected_ = 0;
  std::shared_ptr<ViewController> shown_;
  std::shared_ptr<View> bar_;
};

class PageViewController;

class PageViewControllerDataSource {
 public:
  virtual ~PageViewControllerDataSource() = default;
  virtual std::shared_ptr<ViewController> viewControllerBefore(PageViewController& pages,
                                                               ViewController& page) = 0;
  virtual std::shared_ptr<ViewController> viewControllerAfter(PageViewController& pages,
                                                              ViewController& page) = 0;
};

class PageViewControllerDelegate {
 public:
  virtual ~PageViewControllerDelegate() = default;
  // After a swipe by the user, completed or not.
  virtual void didFinishAnimating(PageViewController& pages, bool finished,
                                  const std::vector<std::shared_ptr<ViewController>>& previous,
                                  bool completed) = 0;
};

// One page at a time; a horizontal (or vertical) swipe of more than a quarter of the view asks
// the data source for the neighbour.
class PageViewController : public ViewController {
 public:
  enum class TransitionStyle { pageCurl = 0, scroll = 1 };
  enum class NavigationOrientation { horizontal = 0, vertical = 1 };
  enum class NavigationDirection { forward = 0, reverse = 1 };

  explicit PageViewController(TransitionStyle style = TransitionStyle::scroll,
                              NavigationOrientation orientation = NavigationOrientation::horizontal);

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return pages_; }
  // Shows the first of `controllers`; the completion runs on a later turn of the main loop.
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                          NavigationDirection direction, bool animated,
                          std::function<void(bool finished)> completion = {});
  void setDataSource(std::weak_ptr<PageViewControllerDataSource> source) { dataSource_ = std::move(source); }
  void setDelegate(std::weak_ptr<PageViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  NavigationOrientation navigationOrientation() const { return orientation_; }

  void loadView() override;

 private:
  friend class PageContainerView;
  void swiped(Point translation, Point velocity);
  void show(const std::shared_ptr<ViewController>& page);

  TransitionStyle style_;
  NavigationOrientation orientation_;
  std::vector<std::shared_ptr<ViewController>> pages_;
  std::weak_ptr<PageViewControllerDataSource> dataSource_;
  std::weak_ptr<PageViewControllerDelegate> delegate_;
};

enum class AlertStyle { actionSheet = 0, alert = 1 };
enum class AlertActionStyle { defaultStyle = 0, cancel = 1, destructive = 2 };

class AlertAction {
 public:
  using Handler = std::function<void(AlertAction&)>;
  AlertAction(std::string title, AlertActionStyle style, Handler handler = {});
  const std::string& title() const { return title_; }
  AlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

 private:
  friend class AlertController;
  std::string title_;
  AlertActionStyle style_;
  Handler handler_;
  bool enabled_ = true;
};

// An alert or action sheet, presented modally: a dimmed cover with a card of the title, the
// message and one button per action. Tapping an action dismisses the alert, then runs the
// action's handler. The card stays on the screen: a message too long for it scrolls inside the
// card above the buttons.
class AlertController : public ViewController {
 public:
  static constexpr double kDefaultWidth = 270;
  // The least room the card leaves to each edge of the screen.
  static constexpr double kScreenMargin = 20;
  // The least height of the scrolling message above the buttons.
  static constexpr double kMinimumTextHeight = 88;

  AlertController(std::optional<std::string> title, std::optional<std::string> message,
                  AlertStyle style);

  const std::optional<std::string>& alertTitle() const { return title_; }
  const std::optional<std::string>& message() const { return message_; }
  AlertStyle preferredStyle() const { return style_; }
  void addAction(std::shared_ptr<AlertAction> action);
  const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }
  // The card's width (a width constraint on the alert's view); 270 points by default.
  void setPreferredWidth(double width) { width_ = width; }
  double preferredWidth() const { return width_; }
  // Where a popover presentation points (used when the style is popover).
  void setPopoverSource(std::weak_ptr<View> view, Rect rect);
  std::shared_ptr<View> popoverSourceView() const { return popoverView_.lock(); }
  Rect popoverSourceRect() const { return popoverRect_; }

  // Runs the action as its button would: dismiss, then the handler.
  void tapAction(std::size_t index);

  void loadView() override;
  void viewWillAppear(bool animated) override;

 private:
  void layoutCard();
  std::optional<std::string> title_;
  std::optional<std::string> message_;
  AlertStyle style_;
  std::vector<std::shared_ptr<AlertAction>> actions_;
  double width_ = kDefaultWidth;
  std::weak_ptr<View> popoverView_;
  Rect popoverRect_;
  std::shared_ptr<View> card_;
};

enum class SegueKind {
  // Pushed when the source is in a navigation controller, else presented.
  show,
  present,
  // Performed while the source's view loads: the destination becomes a child whose view fills
  // the source's subview with the given tag.
  embed,
};

// Scenes by storyboard name and identifier, registered in code.
class Storyboard {
 public:
  using SceneFactory = std::function<std::shared_ptr<ViewController>()>;

  static void registerScene(const std::string& storyboard, const std::string& identifier,
                            SceneFactory factory, bool initial = false);
  static void registerSegue(const std::string& storyboard, const std::string& source,
                            const std::string& identifier, const std::string& destination,
                            SegueKind kind, int containerTag = 0);
  // The storyboard when at least one scene is registered under the name.
  static std::optional<Storyboard> named(const std::string& name);

  const std::string& name() const { return name_; }
  // A new controller of the scene, or null when there is no such scene.
  std::shared_ptr<ViewController> instantiateViewController(const std::string& identifier) const;
  std::shared_ptr<ViewController> instantiateInitialViewController() const;

 private:
  friend class ViewController;
  explicit Storyboard(std::string name) : name_(std::move(name)) {}
  // Performs the embed segues of the controller's scene (while its view loads).
  static void embedChildren(ViewController& controller);
  std::string name_;
};

// Views by nib name, registered in code; instantiate() builds the nib's top-level views for an
// owner and runs their awakeFromNib().
class Nib {
 public:
  using Factory = std::function<std::vector<std::shared_ptr<View>>(const std::any& owner)>;
  static void registerNib(const std::string& name, Factory factory);
  // Empty when no nib of that name is registered.
  static std::vector<std::shared_ptr<View>> instantiate(const std::string& name,
                                                        const std::any& owner = {});
};

}  // namespace tessaryn::platform::ui
