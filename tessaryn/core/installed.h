// A value one part installs and others read from any thread: a source function, a current row.
#pragma once

#include <mutex>
#include <utility>

namespace tessaryn {

// The reader gets a copy taken under the lock, so that calling or using it happens outside
// the lock; a replaced value is released outside the lock too.
// Thread safety: any thread.
template <class T>
class Installed {
 public:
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
