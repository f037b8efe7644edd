// A watch on one file: every change to it (writes, truncation, attributes, links, renames,
// deletion) runs a handler on a run loop. The session switcher watches the shared session file
// with it; the file's writers are other apps of the group as well as this one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "tessaryn/platform/run_loop.h"

namespace tessaryn {

// Thread safety: create and destroy on any thread. The handler runs on the run loop given (the
// main loop unless another is given), never inside the constructor and never while a lock of
// the monitor is held; events that arrive together run it once. Once the destructor has
// returned the handler is not started again (a run already in progress on the loop's thread
// finishes).
class FileMonitor {
 public:
  // Starts watching at once. A link at `url` is not followed. When the file cannot be watched
  // (missing, a link, no watch available) the reason is logged in the Error category and the
  // monitor stays inactive: the handler never runs.
  FileMonitor(std::filesystem::path url, std::function<void()> completionHandler,
              tessaryn::platform::RunLoop& loop = tessaryn::platform::RunLoop::main());
  ~FileMonitor();
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  // True while events of the file are delivered; false when the watch could not be set up,
  // or ended because the file was deleted or moved away.
  bool isActive() const;

 private:
  struct State;
  const std::filesystem::path fileURL_;
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn
