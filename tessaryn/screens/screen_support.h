// Small helpers the framework's screens share: running a notification's handler on the main
// thread, and the observer tokens a screen gives back when it goes.
//
// Thread safety: onMain() from any thread; the rest on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn {

// Runs `block` now when called on the main thread, else queues it there.
inline void onMain(std::function<void()> block) {
  if (tessaryn::platform::RunLoop::isMainThread()) {
    block();
  } else {
    tessaryn::platform::RunLoop::main().async(std::move(block));
  }
}

// Observes `name` on the default centre for `owner`: the handler runs on the main thread with
// the owner, and not at all once the owner has gone.
template <class T>
tessaryn::platform::NotificationCenter::Token observeOnMain(std::string_view name, const std::shared_ptr<T>& owner,
                                                           void (T::*handler)()) {
  std::weak_ptr<T> weak = owner;
  return tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      name, [weak, handler](const tessaryn::platform::Notification&) {
        onMain([weak, handler] {
          if (auto self = weak.lock()) ((*self).*handler)();
        });
      });
}

inline void removeObservers(std::vector<tessaryn::platform::NotificationCenter::Token>& tokens) {
  for (const auto token : tokens) tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token);
  tokens.clear();
}

}  // namespace tessaryn
