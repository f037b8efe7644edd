// One completion's arguments, caught from whichever thread calls it, for tests that wait on
// the main loop harness until an answer came.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/run_loop.h"

namespace test_support {

template <typename... Args>
class Outcome {
 public:
  auto completion() {
    return [this](Args... args) {
      std::lock_guard lock(mutex_);
      values_.emplace(std::move(args)...);
      onMain_ = tessaryn::platform::RunLoop::isMainThread();
      ++calls_;
    };
  }
  // Waits for the answer, which must come once (and on the main thread when `onMain`).
  std::tuple<Args...> wait(MainLoopHarness& harness, bool onMain = true) {
    EXPECT_TRUE(harness.waitUntil([&] { return called(); })) << "no answer came";
    std::lock_guard lock(mutex_);
    EXPECT_EQ(calls_, 1);
    if (onMain) {
      EXPECT_TRUE(onMain_) << "answered off the main thread";
    }
    return values_.value_or(std::tuple<Args...>{});
  }
  bool called() const {
    std::lock_guard lock(mutex_);
    return calls_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::tuple<Args...>> values_;
  bool onMain_ = false;
  int calls_ = 0;
};

}  // namespace test_support
