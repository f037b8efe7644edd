// A full disk for the life of an object, without a mount: the process's file-size limit is set
// to 0 and SIGXFSZ ignored, so every write to a regular file fails with EFBIG as a write to a
// full disk fails with ENOSPC. Pipes, sockets and memory maps are not affected.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace test_support {

// Thread safety: the limit is the whole process's; make one at a time, on the test's thread.
class FullFilesystem {
 public:
  FullFilesystem() {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit none = saved_;
    none.rlim_cur = 0;
    active_ = setrlimit(RLIMIT_FSIZE, &none) == 0;
  }
  ~FullFilesystem() {
    if (active_) setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FullFilesystem(const FullFilesystem&) = delete;
  FullFilesystem& operator=(const FullFilesystem&) = delete;

  // False when the limit could not be set: the test has no full disk and should skip.
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool active_ = false;
};

}  // namespace test_support
