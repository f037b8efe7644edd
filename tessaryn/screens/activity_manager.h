// The busy overlay: a screen that waits for the case covers itself with a screen-sized black
// cover at 70 % opacity and a large white spinner in its middle. The overlay is kept on the view
// controller itself, so a controller is covered at most once and the removing call finds exactly
// what the adding call made. The cover is a modal view: what it covers takes no touch, key or
// screen reader's attention while it is there.
//
// Thread safety: main thread only.
#pragma once

#include <memory>

#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

enum class UIActivityAction { actionAdd, actionRemove };

// What a screen reader says of the cover.
inline constexpr const char* kBusyLabel = "In progress";

class ActivityManager {
 public:
  // Puts the overlay on `controller` (loading its view if needed) or takes it away; adding to a
  // covered controller or removing from an uncovered one does nothing.
  static void ManageActivityView(const std::shared_ptr<tessaryn::platform::ui::ViewController>& controller,
                                 UIActivityAction action);

  // A cover the size of the main screen now, with a running spinner in its middle.
  ActivityManager();

  const std::shared_ptr<tessaryn::platform::ui::ActivityIndicatorView>& activityView() const {
    return activityView_;
  }
  const std::shared_ptr<tessaryn::platform::ui::View>& transperentView() const { return transperentView_; }

 private:
  std::shared_ptr<tessaryn::platform::ui::ActivityIndicatorView> activityView_;
  std::shared_ptr<tessaryn::platform::ui::View> transperentView_;
};

// The overlay kept on a controller, or null.
std::shared_ptr<ActivityManager> activityManager(const tessaryn::platform::ui::ViewController& controller);
void setActivityManager(tessaryn::platform::ui::ViewController& controller,
                        std::shared_ptr<ActivityManager> manager);

}  // namespace tessaryn
