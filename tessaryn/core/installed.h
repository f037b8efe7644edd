// A value one part installs and others read from any thread: a source function, a current row.
#pragma once

#include <mutex>
#include <utility>

namespace tessaryn {

// The reader gets a copy taken under the lock, so that calling or using it happens outside
// the lock; a replaced value is released outside the lock too. Each one is process-wide and is
// never destroyed (made with new and kept: `static auto* x = new Installed<T>()`): the
// framework's threads are not joined at exit and read it while the exit handlers run.
// Thread safety: any thread.
template <class T>
class Installed {
 public:
  Installed() = default;
  ~Installed() = delete;
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  void set(T value) {
    T previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(value_, std::move(value));
    }
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tessaryn
