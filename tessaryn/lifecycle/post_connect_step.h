// The queue that records which of the seventeen post-connect steps (core/post_connect_control.h)
// are done. The queue is a plain value: it never runs a step; the post-connect manager
// owns the only one and decides what runs next from it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

// The name of the manager operation that runs `step` ("stepPlayConnectionAudio", ...).
std::string_view stepHandlerName(PostConnectStep step);

// Thread safety: a value without a lock; one thread at a time per instance. Its operations
// log through the categorised logger and call nothing else.
class PostConnectQueue {
 public:
  struct Entry {
    PostConnectStep step;
    bool isProcessed = false;
    // The name of the step's handler, as stepHandlerName() gives it.
    std::string_view selector;

    bool operator==(const Entry&) const = default;
  };

  // The list for the current configuration: core-app steps when the stored host
  // configuration says so, the safe-driver step when its keychain switch is on. Both are
  // read once, here.
  PostConnectQueue();
  // The list for the given flags, read from nowhere else.
  PostConnectQueue(bool isCoreApp, bool safeDriverEnabled);

  const std::vector<Entry>& steps() const { return steps_; }
  bool isEmpty() const { return steps_.empty(); }
  // True when no entry is left due (an empty list counts as finished).
  bool finishedSteps() const;
  // The first due entry in list order, or nothing.
  std::optional<Entry> nextStep() const;
  bool contains(PostConnectStep step) const;

  void markAsFinished(PostConnectStep step);
  // Makes `fromStep` and every entry after it due again, whatever their flags were.
  void restartQueue(PostConnectStep fromStep);
  // Marks the given steps done; steps not in the list are ignored.
  void skipSteps(const std::vector<PostConnectStep>& steps);
  void stopQueue();

  // "[(step: connectionAudio, isProcessed: true, selector: stepPlayConnectionAudio), ...]"
  std::string description() const;

 private:
  std::vector<Entry> steps_;
};

}  // namespace tessaryn
