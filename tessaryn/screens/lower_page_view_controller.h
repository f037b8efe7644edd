// The lower half of the home screen: a paged container of two pages, the button presses first
// and the battery gauges second, which the user swipes between. It builds both pages from the
// storyboard "Tessaryn", is its own page data source and delegate, and tells one delegate (the
// home screen) how many pages there are and which one is visible.
//
// Thread safety: main thread only.
#pragma once

#include <memory>
#include <vector>

#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

class BatteryStatusViewController;
class ButtonPressViewController;
class LowerPageViewController;

class LowerPageViewControllerDelegate {
 public:
  virtual ~LowerPageViewControllerDelegate() = default;
  // lowerPageViewController(_:didUpdatePageCount:) and (_:didUpdatePageIndex:) (0-based).
  virtual void lowerPageViewControllerDidUpdatePageCount(LowerPageViewController& controller, int count) = 0;
  virtual void lowerPageViewControllerDidUpdatePageIndex(LowerPageViewController& controller, int index) = 0;
};

class LowerPageViewController : public tessaryn::platform::ui::PageViewController,
                                public tessaryn::platform::ui::PageViewControllerDataSource,
                                public tessaryn::platform::ui::PageViewControllerDelegate {
 public:
  LowerPageViewController();

  // Held weakly.
  std::weak_ptr<LowerPageViewControllerDelegate> pageDelegate;
  std::shared_ptr<BatteryStatusViewController> batteryStatusViewController;
  std::shared_ptr<ButtonPressViewController> buttonPressViewController;
  std::vector<std::shared_ptr<tessaryn::platform::ui::ViewController>> orderedViewControllers;

  void viewDidLoad() override;
  void scrollToNextViewController();
  // An index outside the pages does nothing.
  void scrollToViewController(int index);

  std::shared_ptr<tessaryn::platform::ui::ViewController> viewControllerBefore(
      tessaryn::platform::ui::PageViewController& pages, tessaryn::platform::ui::ViewController& page) override;
  std::shared_ptr<tessaryn::platform::ui::ViewController> viewControllerAfter(
      tessaryn::platform::ui::PageViewController& pages, tessaryn::platform::ui::ViewController& page) override;
  void didFinishAnimating(tessaryn::platform::ui::PageViewController& pages, bool finished,
                          const std::vector<std::shared_ptr<tessaryn::platform::ui::ViewController>>& previous,
                          bool completed) override;

 private:
  void setupLowerPageVCs();
  void scrollToViewController(const std::shared_ptr<tessaryn::platform::ui::ViewController>& page,
                              NavigationDirection direction = NavigationDirection::forward);
  void notifyTutorialDelegateOfNewIndex();
  // The index of `page` in orderedViewControllers, or -1.
  int indexOf(const tessaryn::platform::ui::ViewController* page) const;
};

}  // namespace tessaryn
