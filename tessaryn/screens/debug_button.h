// The floating debug button: a small " Debug " button above everything else on the screen, the
// keyboard and alerts included, that a finger drags anywhere; on release it slides to the
// nearest of five resting points (the four corners, 10 points in, and the centre) that covers
// nothing a person taps nor any text drawn to be read (a label's, a long text's, as the display
// drew it), else to the nearest such place along the edges (over nothing tapped and the least
// text when no place is clear of the texts). It lives in
// a window of its own that covers the screen but takes only the touches that land on the
// button, so the app below stays usable. It starts at the bottom left, clear of the bar buttons
// at the top of the screens. Creating the controller shows it; it stays for the
// life of the process. A host may give the button a tap: openDiagnosticsOnTap() makes a tap
// open the diagnostics, and the button shows unavailable wherever a tap would not.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

class TSDebugWindow : public tessaryn::platform::ui::Window {
 public:
  TSDebugWindow();
  // The button that takes touches; nothing until the controller's view is loaded.
  std::shared_ptr<tessaryn::platform::ui::Button> button;
  // Inside only on the button: every other touch goes to the windows below.
  bool pointInside(tessaryn::platform::ui::Point point) const override;
};

class TSDebugButtonViewController : public tessaryn::platform::ui::ViewController {
 public:
  static constexpr double kWindowLevel = std::numeric_limits<double>::max();
  static constexpr double kMargin = 10;
  static constexpr double kSlideDuration = 0.3;

  // Makes the controller, its window, shows the window (without making it key) and starts
  // observing the keyboard. The controller and its window keep each other alive.
  static std::shared_ptr<TSDebugButtonViewController> create();
  ~TSDebugButtonViewController() override;

  const std::shared_ptr<tessaryn::platform::ui::Button>& debugButton() const {
    return debugButton_;
  }
  const std::shared_ptr<TSDebugWindow>& window() const { return window_; }
  // The five resting points: top left, bottom left, top right, bottom right, centre.
  std::vector<tessaryn::platform::ui::Point> corners() const;

  // A tap on the button opens the diagnostics, as the host's diagnostics call does.
  void openDiagnosticsOnTap(BuildConfiguration environment);
  // Whether a tap opens the diagnostics now: not while a diagnostics visit is under way (one at
  // a time: its alert, or a screen opened from it, is up) nor while an alert holds the user.
  // True for a button without a tap. Where a tap would do nothing, the button is drawn and
  // announced as unavailable (it still drags), on whatever screen it floats over.
  bool tapOpens() const;

  void loadView() override;
  void viewDidLayoutSubviews() override;
  void panDidDetect(tessaryn::platform::ui::PanGestureRecognizer& panGesture);
  void keyboardDidShow();

  // Where the button may rest, in its window's coordinates, over nothing a person taps: no
  // button, field, switch, row or tappable view of the windows below. A row of a list that
  // scrolls counts where the list's end brings it, since the room kept at that end
  // (ScrollView::setFloatingBottomInset) lets every row come out from under the button there
  // (not at the list's top); yet coming to rest, the button keeps clear of the texts drawn now
  // (labels, its rows', a web view's) wherever some place on the screen is.
  bool coversNothing(tessaryn::platform::ui::Point center) const;
  // Moves a resting button off whatever it has come to cover since (a new screen below), and
  // off the texts a new screen shows; never for what scrolling a list brings under it.
  void settleIfCovering();

 private:
  TSDebugButtonViewController() = default;
  void moveButtonToCorner();

  std::shared_ptr<tessaryn::platform::ui::Button> debugButton_;
  std::shared_ptr<TSDebugWindow> window_;
  std::uint64_t keyboardObserver_ = 0;
  std::shared_ptr<tessaryn::platform::ui::TapGestureRecognizer> tap_;
  std::shared_ptr<tessaryn::platform::Timer> watch_;
  // The screens' generation and the drawn texts' at the watch's last look: an unchanged screen
  // needs no walk.
  std::uint64_t watchedGeneration_ = 0;
  std::uint64_t watchedDrawnTexts_ = 0;
  bool dragging_ = false;
  // The scrolling lists at the last look, with their offsets, and whether they are a screen's
  // new lists not scrolled since.
  std::vector<std::pair<std::weak_ptr<const tessaryn::platform::ui::View>, tessaryn::platform::ui::Point>> lists_;
  // The screen or alert in front at the last look.
  std::weak_ptr<tessaryn::platform::ui::ViewController> shownScreen_;
  bool newScreen_ = false;
};

}  // namespace tessaryn
