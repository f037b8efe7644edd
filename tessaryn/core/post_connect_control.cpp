// Where the post-connect manager hands itself to the parts below the lifecycle.
#include "tessaryn/core/post_connect_control.h"

#include <atomic>

namespace tessaryn {

namespace {
std::atomic<PostConnectControl*> installedPostConnectControl{nullptr};
}  // namespace

PostConnectControl* postConnectControl() {
  return installedPostConnectControl.load();
}

void setPostConnectControl(PostConnectControl* control) {
  installedPostConnectControl.store(control);
}

}  // namespace tessaryn
