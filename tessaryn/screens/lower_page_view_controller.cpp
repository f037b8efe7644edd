// The lower page container.
#include "tessaryn/screens/lower_page_view_controller.h"

#include "tessaryn/screens/battery_status_view_controller.h"
#include "tessaryn/screens/button_press_view_controller.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

// Shows its pages from orderedViewControllers, whose order defines the page indexes used here.
// viewDidLoad fills that list, starts the scroll to the first page and reports the count; the two
// neighbour queries then answer swipes from the same list. A programmatic scroll and a swipe both
// end in notifyTutorialDelegateOfNewIndex, which derives the index from the page on view, so no
// separate current index has to be kept in step.
LowerPageViewController::LowerPageViewController()
    : PageViewController(TransitionStyle::scroll, NavigationOrientation::horizontal) {}

void LowerPageViewController::viewDidLoad() {
  PageViewController::viewDidLoad();
  const auto self = std::static_pointer_cast<LowerPageViewController>(shared_from_this());
  setDataSource(std::static_pointer_cast<ui::PageViewControllerDataSource>(self));
  setDelegate(std::static_pointer_cast<ui::PageViewControllerDelegate>(self));
  setupLowerPageVCs();
  // The count is reported once, here, after the list is filled, so pageDelegate has to be set
  // before the view loads to receive it.
  if (auto delegate = pageDelegate.lock()) {
    delegate->lowerPageViewControllerDidUpdatePageCount(*this, static_cast<int>(orderedViewControllers.size()));
  }
}

void LowerPageViewController::setupLowerPageVCs() {
  const auto storyboard = ui::Storyboard::named("Tessaryn");
  // Without the storyboard both scenes are null, the list stays empty and the count reported is 0.
  auto battery = storyboard ? storyboard->instantiateViewController("BatteryStatusViewController") : nullptr;
  auto buttons = storyboard ? storyboard->instantiateViewController("ButtonPressViewController") : nullptr;
  // These typed pointers are null when a scene has another class. The page is still shown in that
  // case, because the list below uses the untyped pointers.
  batteryStatusViewController = std::dynamic_pointer_cast<BatteryStatusViewController>(battery);
  buttonPressViewController = std::dynamic_pointer_cast<ButtonPressViewController>(buttons);
  // Emptied first so that running the setup again does not list a page twice.
  orderedViewControllers.clear();
  // A scene the storyboard lacks has no page to show. The titles name the pages' dots for a
  // keyboard or screen-reader user, who does not see what a swipe would bring.
  if (buttons) {
    // The order of the two blocks sets the indexes: button presses 0, battery 1. If the first
    // scene is lacking, the battery page becomes 0.
    buttons->setTitle("Button presses");
    orderedViewControllers.push_back(buttons);
  }
  if (battery) {
    battery->setTitle("Battery");
    orderedViewControllers.push_back(battery);
  }
  if (!orderedViewControllers.empty()) scrollToViewController(orderedViewControllers.front());
}

int LowerPageViewController::indexOf(const ui::ViewController* page) const {
  for (std::size_t i = 0; i < orderedViewControllers.size(); ++i) {
    // Pages are matched by identity, so a null pointer or a foreign controller gives -1.
    if (orderedViewControllers[i].get() == page) return static_cast<int>(i);
  }
  return -1;
}

void LowerPageViewController::scrollToNextViewController() {
  if (viewControllers().empty()) return;
  // On the last page viewControllerAfter returns null and nothing happens; the scroll does not
  // wrap around.
  if (auto next = viewControllerAfter(*this, *viewControllers().front())) scrollToViewController(next);
}

void LowerPageViewController::scrollToViewController(int index) {
  if (viewControllers().empty()) return;
  const int current = indexOf(viewControllers().front().get());
  if (current < 0 || index < 0 || index >= static_cast<int>(orderedViewControllers.size())) return;
  // The slide follows the list order: from page 1 to page 0 it runs in reverse, from 0 to 1
  // forward. Asking for the current page counts as forward.
  scrollToViewController(orderedViewControllers[static_cast<std::size_t>(index)],
                         index >= current ? NavigationDirection::forward : NavigationDirection::reverse);
}

void LowerPageViewController::scrollToViewController(const std::shared_ptr<ui::ViewController>& page,
                                                     NavigationDirection direction) {
  const auto self = std::static_pointer_cast<LowerPageViewController>(shared_from_this());
  // The new index is reported from the completion, not when the scroll is requested. The closure
  // holds self strongly, so the container is still there when it runs.
  setViewControllers({page}, direction, true, [self](bool) { self->notifyTutorialDelegateOfNewIndex(); });
}

void LowerPageViewController::notifyTutorialDelegateOfNewIndex() {
  if (viewControllers().empty()) return;
  const int index = indexOf(viewControllers().front().get());
  if (index < 0) return;
  if (auto delegate = pageDelegate.lock()) delegate->lowerPageViewControllerDidUpdatePageIndex(*this, index);
}

std::shared_ptr<ui::ViewController> LowerPageViewController::viewControllerBefore(ui::PageViewController&,
                                                                                 ui::ViewController& page) {
  const int index = indexOf(&page);
  // Covers the first page (0) and an unknown one (-1) in one test.
  if (index <= 0) return nullptr;
  return orderedViewControllers[static_cast<std::size_t>(index - 1)];
}

std::shared_ptr<ui::ViewController> LowerPageViewController::viewControllerAfter(ui::PageViewController&,
                                                                                ui::ViewController& page) {
  const int index = indexOf(&page);
  // With two pages, index 0 gives 1 >= 2, which is false, so page 1 follows; index 1 gives 2 >= 2
  // and ends the list.
  if (index < 0 || index + 1 >= static_cast<int>(orderedViewControllers.size())) return nullptr;
  return orderedViewControllers[static_cast<std::size_t>(index + 1)];
}

void LowerPageViewController::didFinishAnimating(ui::PageViewController&, bool,
                                                 const std::vector<std::shared_ptr<ui::ViewController>>&, bool) {
  // Both flags are ignored, so a swipe that falls back to its starting page reports that page's
  // index again. The delegate has to accept repeats.
  notifyTutorialDelegateOfNewIndex();
}

}  // namespace tessaryn
