// An answer an operation knows before it has sent anything (no device, a refused argument)
// still reaches its caller after the call has returned: a host that holds a lock across the
// call, or starts the next call from the completion, sees the same order on every path.
#pragma once

#include <type_traits>
#include <utility>

#include "tessaryn/platform/dispatch.h"

namespace tessaryn::detail {

// Calls `completion` with `args` later, on the main queue; an empty completion is dropped.
template <typename Completion, typename... Args>
void answerOnMain(Completion completion, Args&&... args) {
  if constexpr (std::is_constructible_v<bool, const Completion&>) {
    if (!static_cast<bool>(completion)) return;
  }
  tessaryn::platform::DispatchQueue::main().async(
      [completion = std::move(completion), ... args = std::forward<Args>(args)]() mutable {
        completion(std::move(args)...);
      });
}

}  // namespace tessaryn::detail
