// Work that a stop of a run loop lets finish (not installed). A host ends a clean run by
// stopping the main loop; what the framework still has under way then (an upload the server
// may be answering) gets a bounded moment on the loop before run() returns, while the host's
// main is still there for the blocks that run meanwhile.
#pragma once

#include <functional>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform::detail {

// When stop() ends run() of `loop`, `underWay` is asked for a check of the work under way at
// that moment (null: none). While some check, asked with `over` false, answers true, run()
// goes on running the loop's blocks and events, for at most the longest `limit` of those
// asked; a second stop() meanwhile ends the wait at once. However the wait ended, each check
// is then asked once more with `over` true, for what it does as the wait ends (its answer
// counts no longer), and run() returns. A loop driven by runDue() has no stop and waits for
// nothing. Thread safety: any thread; `underWay` and the checks run on the loop's thread.
using StopWaitCheck = std::function<bool(bool over)>;
void addStopWait(RunLoop& loop, std::function<StopWaitCheck()> underWay, TimeInterval limit);

// When stop() ends run() of `loop`, `last` runs on the loop's thread once the wait above is
// over (at once when nothing waited), before run() returns: for what must follow everything the
// wait let finish (the store syncing to the disk the rows the wait saved). Each such call is
// bounded by its own limit; run in the order added. A loop driven by runDue() has no stop.
// Thread safety: any thread.
void addStopEnd(RunLoop& loop, std::function<void()> last);

// True from a stop() that ends run() of `loop` until run() is entered again: the host is
// ending its run, and the blocks the loop still runs meanwhile (the wait above) should finish
// work under way rather than start new work of their own. False for a loop driven by runDue().
// Thread safety: any thread.
bool isStopping(RunLoop& loop);

}  // namespace tessaryn::platform::detail
