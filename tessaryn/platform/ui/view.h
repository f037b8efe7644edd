// The view layer: a headless, deterministic stand-in for the phone's UI toolkit. Views form
// trees under windows; frames are in points in the superview's coordinates. Nothing is drawn:
// a view describes itself (describe()) and the browser display turns the live trees into HTML.
// Touches, drags and typing come in through UIEvents (events.h) as the finger or keyboard would
// deliver them. Animations apply their end state at once and record their duration.
//
// Thread safety: main thread only. Every constructor and every call that reads or changes a
// tree checks that it runs inside RunLoop::main() and throws std::logic_error otherwise; only
// treeGeneration(), setTreeChangeHandler() and the destructors may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/color.h"
#include "tessaryn/platform/ui/geometry.h"

namespace tessaryn::platform::ui {

class GestureRecognizer;
class ViewController;
class Window;

// Throws std::logic_error naming `what` unless called on the main run loop's thread.
void requireMainThread(const char* what);

// The main screen: 375 by 667 points unless the host says otherwise.
Rect mainScreenBounds();
void setMainScreenSize(Size size);

// Whether the person asked for less motion on the screen (the platform's accessibility setting;
// the browser display follows the browser's reduced-motion preference): what only moves to
// show activity holds still. Off until set.
bool isReduceMotionEnabled();
void setReduceMotionEnabled(bool enabled);

struct Font {
  double pointSize = 17;
  bool bold = false;
  static Font system(double size) { return {size, false}; }
  static Font boldSystem(double size) { return {size, true}; }
  bool operator==(const Font&) const = default;
};

enum class ContentMode { scaleToFill = 0, scaleAspectFit = 1, scaleAspectFill = 2, center = 4 };

// Which edges and sizes follow the superview's size changes.
enum AutoresizingMask : unsigned {
  autoresizingNone = 0,
  flexibleLeftMargin = 1,
  flexibleWidth = 2,
  flexibleRightMargin = 4,
  flexibleTopMargin = 8,
  flexibleHeight = 16,
  flexibleBottomMargin = 32,
};

// The drawing properties of a view's layer that the framework sets.
struct Layer {
  double cornerRadius = 0;
  bool masksToBounds = false;
  std::optional<UIColor> shadowColor;
  double shadowRadius = 3;
  double shadowOpacity = 0;
  Size shadowOffset{0, -3};
  // Drawn above the siblings with a lower one, whatever the order of the subviews (which stays
  // the order they are read and reached in).
  double zPosition = 0;
};

// A drag's phases: cancelled is one the system took away (a call, a finger off the window's
// edge), which leaves nothing moved.
enum class DragPhase { began, changed, ended, cancelled };
// The speed, in points per second, from which a finger lifted while moving flicks: a pager
// turns to the next page that way, however short the drag.
inline constexpr double kFlickSpeed = 300;

// How assistive technology announces a view beyond what its kind says: a view that a tap
// recogniser makes a button, a button that is one of a group of radio buttons, the card of an
// alert (a dialog named after its title); a button that opens a list of choices (a drop-down),
// announced with the choice in force (its value) and whether its list is open (expanded); and a
// button whose tap does nothing, read as the picture or the text it shows rather than as a
// control; and a text that says how work in hand goes (the step an update is at), read out
// each time it changes, once the reader is done with what it says, never interrupting it.
enum class AccessibilityRole { automatic, button, radioButton, dialog, image, staticText, popUpButton, status };

class View : public std::enable_shared_from_this<View> {
 public:
  View();
  explicit View(Rect frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Frame in the superview's coordinates; bounds in the view's own (a scrolled view's bounds
  // origin is its content offset).
  Rect frame() const { return frame_; }
  void setFrame(Rect frame);
  Rect bounds() const { return {boundsOrigin_, frame_.size}; }
  void setBoundsOrigin(Point origin);
  Point center() const { return frame_.center(); }
  void setCenter(Point center);

  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled);
  const std::optional<UIColor>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<UIColor> color);
  int tag() const { return tag_; }
  void setTag(int tag);
  // Shown on the browser display as the element's id (letters, digits, '-' and '_' only).
  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  void setAccessibilityIdentifier(std::string identifier);
  // What a screen reader says for the view; the browser display gives it as the element's name.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label);
  AccessibilityRole accessibilityRole() const { return accessibilityRole_; }
  void setAccessibilityRole(AccessibilityRole role);
  // What a control holds, said after its name (the choice in force of a pop-up button, which a
  // label beside it may draw); empty for a view that holds none.
  const std::string& accessibilityValue() const { return accessibilityValue_; }
  void setAccessibilityValue(std::string value);
  // A radio button's checked state; unset for a view that has none.
  std::optional<bool> accessibilityChecked() const { return accessibilityChecked_; }
  void setAccessibilityChecked(std::optional<bool> checked);
  // Whether what the view discloses (a section's rows) is shown; unset for a view that
  // discloses nothing.
  std::optional<bool> accessibilityExpanded() const { return accessibilityExpanded_; }
  void setAccessibilityExpanded(std::optional<bool> expanded);
  // A modal view covers what lies beneath it (an alert, a screen presented over another, an
  // overlay that waits for the case): for as long as it is shown, assistive technology reads it
  // and what lies above it, never the views beneath it, and neither taps, drags nor keys reach
  // them (UIEvents); a first responder beneath it resigns as it comes and none begins there. What
  // lies beneath is every view drawn before it: in its window, those earlier in the trees (each
  // earlier sibling of it and of its superviews, with theirs), and every window behind its own.
  bool accessibilityViewIsModal() const { return accessibilityViewIsModal_; }
  void setAccessibilityViewIsModal(bool modal);
  // Whether a shown modal view covers this one (see accessibilityViewIsModal()).
  bool isBeneathModalView() const;
  // Whether no one can see the view as the screens stand: it is in no shown window; it or a view
  // holding it is hidden or wholly transparent; or something drawn after it hides it (a modal
  // view, or one with an opaque ground over all of their superview, after it among its siblings
  // or theirs; a window in front with a modal view or an opaque ground over the whole screen),
  // as the browser display leaves it undrawn.
  bool isHiddenFromSight() const;
  // Left out by assistive technology with everything inside, and reached by no key: decoration
  // (a row of dots between groups of rows). Still drawn, and still takes touches.
  bool accessibilityElementsHidden() const { return accessibilityElementsHidden_; }
  void setAccessibilityElementsHidden(bool hidden);
  const Layer& layer() const { return layer_; }
  void setLayer(const Layer& layer);
  void setCornerRadius(double radius);
  bool clipsToBounds() const { return layer_.masksToBounds; }
  void setClipsToBounds(bool clips);
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask);
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode);

  // The hierarchy. Adding a view that has a superview moves it; adding a view to itself or to
  // one of its own subviews throws std::invalid_argument.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<View>& view);
  void insertSubview(const std::shared_ptr<View>& view, std::size_t index);
  void removeFromSuperview();
  void bringSubviewToFront(const View& view);
  bool isDescendant(const View& ancestor) const;
  // The window this view is in (itself for a window), or null.
  Window* window() const;
  std::shared_ptr<View> viewWithTag(int tag);

  // Converts between this view's coordinates and `other`'s; null stands for the screen.
  Point convert(Point point, const View* to) const;
  Point convertFrom(Point point, const View* from) const;
  Rect convert(Rect rect, const View* to) const;
  Rect convertFrom(Rect rect, const View* from) const;

  // The deepest visible, interactive view under `point` (this view's coordinates), front
  // subviews first; null when the point is outside or the view takes no touches.
  virtual std::shared_ptr<View> hitTest(Point point);
  virtual bool pointInside(Point point) const;

  // Layout: layoutSubviews() runs from layoutIfNeeded() for a new view, after setNeedsLayout()
  // and whenever the frame's size changes; adding a view to a superview lays it out. An override
  // calls View::layoutSubviews() first.
  virtual void layoutSubviews();
  void setNeedsLayout();
  void layoutIfNeeded();
  virtual Size sizeThatFits(Size size) const;
  void sizeToFit();
  // Run once by the scene registry after a scene's views are built.
  virtual void awakeFromNib();
  // Runs awakeFromNib() on this view and every view below it.
  void awakeTreeFromNib();

  // The first responder: at most one view of the process. Taking it resigns the previous one;
  // a text input that takes it brings up the soft keyboard. A view beneath a modal view cannot
  // take it.
  virtual bool canBecomeFirstResponder() const { return false; }
  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;
  static std::shared_ptr<View> currentFirstResponder();
  // Resigns the first responder when it is this view or below it. `force` is accepted for
  // the platform's signature: resigning is never refused here.
  bool endEditing(bool force);
  // Whether this view, as first responder, wants the keyboard.
  virtual bool wantsKeyboard() const { return false; }

  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const GestureRecognizer& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  // A tap or drag that reached this view (point in its own coordinates). True when handled; an
  // unhandled one goes on to the superview. A drag's translation is from where it began; its
  // velocity, in points per second, is the finger's at the lift (zero before then, and for a
  // finger held still before it lifted): a flick turns a page however short it was.
  virtual bool handleTap(Point point);
  virtual bool handleDrag(DragPhase phase, Point point, Point translation, Point velocity);

  // The text the view draws to be read (a label's, a web view's text); empty for none.
  virtual std::string shownText() const { return {}; }
  // Where the display drew that text, in the view's own coordinates, as the display measured it
  // (a browser's own letters): kept while the view shows the same text at the same size; nothing
  // before the display says, or after either changes. Set by the display.
  std::optional<Rect> drawnTextBox() const;
  void setDrawnTextBox(Rect box);
  // Moves on at each setDrawnTextBox(): what judges by the drawn texts looks again (main thread).
  static std::uint64_t drawnTextGeneration();

  // Applies `changes` at once and records `duration`; the completion runs on a later turn of
  // the main loop with true.
  static void animate(double duration, const std::function<void()>& changes,
                      std::function<void(bool)> completion = {});
  // The durations of every animation since the last clear, oldest first.
  static std::vector<double> recordedAnimations();
  static void clearRecordedAnimations();

  // What the display shows: the kind of view and its visible properties.
  virtual std::string kind() const { return "view"; }
  virtual void describe(nlohmann::json& out) const;
  // This view and its subtree: {"kind", "frame", ..., "subviews": [...]}.
  nlohmann::json describeTree() const;

  // Every change to a visible property or a tree moves the generation on and calls the
  // handler (on the main thread), but a change of what a view nobody sees draws of itself
  // (markChanged()). Any thread may read the generation or set the handler.
  static std::uint64_t treeGeneration();
  static void setTreeChangeHandler(std::function<void()> handler);
  static void markTreeChanged();

  // The view controller whose root view this is, if any.
  std::shared_ptr<ViewController> owningController() const { return owningController_.lock(); }
  void setOwningController(const std::shared_ptr<ViewController>& controller);

 protected:
  // A change to what this view draws of itself (a text, a picture, a state): moves the generation
  // on as markTreeChanged() does, unless no one can see the view (isHiddenFromSight()), whose
  // change is drawn with whatever shows it again. A change that can hide or show a view (the
  // hierarchy, a frame, hiding, transparency, modality, the drawing order) is markTreeChanged().
  void markChanged() const;
  // Hooks for subclasses: the first responder came or went; the view entered or left a window.
  virtual void didBecomeFirstResponder() {}
  virtual void didResignFirstResponder() {}
  virtual void didMoveToWindow() {}
  virtual void didMoveToSuperview() {}

 private:
  friend class Window;
  void attach(const std::shared_ptr<View>& view, std::size_t index);
  void windowChanged(Window* before, Window* after);
  void resizeSubviews(Size before);

  Rect frame_;
  Point boundsOrigin_;
  bool hidden_ = false;
  double alpha_ = 1;
  bool userInteractionEnabled_ = true;
  std::optional<UIColor> backgroundColor_;
  int tag_ = 0;
  std::string accessibilityIdentifier_;
  std::string accessibilityLabel_;
  AccessibilityRole accessibilityRole_ = AccessibilityRole::automatic;
  std::string accessibilityValue_;
  std::optional<bool> accessibilityChecked_;
  std::optional<bool> accessibilityExpanded_;
  bool accessibilityViewIsModal_ = false;
  bool accessibilityElementsHidden_ = false;
  // This view among all made in the process: tells a modal view from the one it replaced.
  std::uint64_t serial_;
  Layer layer_;
  unsigned autoresizingMask_ = autoresizingNone;
  ContentMode contentMode_ = ContentMode::scaleToFill;
  bool needsLayout_ = true;
  std::weak_ptr<View> superview_;
  // What setDrawnTextBox() was told, with the text and size it was drawn for.
  struct DrawnText {
    Rect box;
    std::string text;
    Size size;
  };
  std::optional<DrawnText> drawnText_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::weak_ptr<ViewController> owningController_;
};

// A top-level view. Windows stack by level (then by the order they were shown); one visible
// window is the key window. A pass-through window takes a touch only when one of its subviews
// does, so touches elsewhere reach the windows below.
class Window : public View {
 public:
  static constexpr double kLevelNormal = 0;
  static constexpr double kLevelStatusBar = 1000;
  static constexpr double kLevelAlert = 2000;

  explicit Window(Rect frame = mainScreenBounds());
  ~Window() override;

  double windowLevel() const { return level_; }
  void setWindowLevel(double level);
  // Shows the window and makes it the key window.
  void makeKeyAndVisible();
  void makeKey();
  bool isKeyWindow() const;
  void setHidden(bool hidden) override;

  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  // Loads the controller's view, fills the window with it (flexible width and height) and
  // replaces the previous root's view.
  void setRootViewController(std::shared_ptr<ViewController> controller);

  bool passesTouchesThrough() const { return passThrough_; }
  void setPassesTouchesThrough(bool passes);
  std::shared_ptr<View> hitTest(Point point) override;

  // Visible windows, the frontmost first.
  static std::vector<std::shared_ptr<Window>> visibleWindows();
  static std::shared_ptr<Window> keyWindow();

  std::string kind() const override { return "window"; }
  void describe(nlohmann::json& out) const override;

 private:
  double level_ = kLevelNormal;
  bool passThrough_ = false;
  std::shared_ptr<ViewController> root_;
};

enum class GestureState { possible = 0, began = 1, changed = 2, ended = 3, cancelled = 4, failed = 5 };

// A recogniser on a view. Its actions run on the main thread whenever it recognises (a tap)
// or its state changes (a pan); each action gets the recogniser.
class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  using Action = std::function<void(GestureRecognizer&)>;

  explicit GestureRecognizer(Action action = {});
  virtual ~GestureRecognizer() = default;

  void addTarget(Action action);
  // The view the recogniser is on, or null.
  std::shared_ptr<View> view() const { return view_.lock(); }
  GestureState state() const { return state_; }
  // True (the default): a touch this recogniser took does not also reach the views.
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // Where the touch is, in `view`'s coordinates (null: the screen).
  Point location(const View* view) const;

 protected:
  friend class View;
  friend class UIEvents;
  void setState(GestureState state, Point screenPoint);

  std::weak_ptr<View> view_;
  GestureState state_ = GestureState::possible;
  bool cancelsTouchesInView_ = true;
  bool enabled_ = true;
  Point screenPoint_;
  std::vector<Action> actions_;
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  // Taps closer together than this (platform clock) count as one sequence.
  static constexpr double kMultiTapInterval = 0.5;

  using GestureRecognizer::GestureRecognizer;
  int numberOfTapsRequired() const { return tapsRequired_; }
  void setNumberOfTapsRequired(int taps) { tapsRequired_ = taps < 1 ? 1 : taps; }

 private:
  friend class UIEvents;
  // One tap at `screenPoint`; true when it completes the required number and the actions ran.
  bool tap(Point screenPoint);

  int tapsRequired_ = 1;
  int tapsSoFar_ = 0;
  double lastTap_ = 0;
};

class PanGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  // The movement since the drag began or since the last setTranslation(). Views here have no
  // transforms, so it is the same in every view's coordinates.
  Point translation(const View* view) const;
  void setTranslation(Point translation, const View* view);

 private:
  friend class UIEvents;
  Point start_;
};

}  // namespace tessaryn::platform::ui
