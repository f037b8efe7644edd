// A block the worker pool runs. Small callables (a queue's hand-off, an operation's start:
// two shared pointers, or a std::function) are kept in place, so handing work to a thread
// costs no allocation of its own; only larger ones go to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tessaryn::platform::detail {

// Move-only; calling an empty one is undefined.
class PoolTask {
 public:
  PoolTask() noexcept = default;

  template <class F, class Stored = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<Stored, PoolTask> &&
                                     std::is_invocable_r_v<void, Stored&>>>
  PoolTask(F&& f) {  // NOLINT(google-explicit-constructor): any block converts
    if constexpr (kFitsInPlace<Stored>) {
      ::new (static_cast<void*>(storage_)) Stored(std::forward<F>(f));
      ops_ = &kInPlace<Stored>;
    } else {
      ::new (static_cast<void*>(storage_)) Stored*(new Stored(std::forward<F>(f)));
      ops_ = &kOnHeap<Stored>;
    }
  }

  PoolTask(PoolTask&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) ops_->relocate(other.storage_, storage_);
    other.ops_ = nullptr;
  }
  PoolTask& operator=(PoolTask&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) ops_->relocate(other.storage_, storage_);
      other.ops_ = nullptr;
    }
    return *this;
  }
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  ~PoolTask() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->call(storage_); }

  // Destroys the block (and what it captured) now.
  void reset() noexcept {
    if (ops_ == nullptr) return;
    ops_->destroy(storage_);
    ops_ = nullptr;
  }

 private:
  static constexpr std::size_t kSize = 48;

  struct Ops {
    void (*call)(void* storage);
    // Moves the block from `from` into the raw `to` and ends the one at `from`.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <class T>
  static constexpr bool kFitsInPlace = sizeof(T) <= kSize &&
                                       alignof(std::max_align_t) % alignof(T) == 0 &&
                                       std::is_nothrow_move_constructible_v<T>;

  template <class T>
  static constexpr Ops kInPlace{
      [](void* s) { (*static_cast<T*>(s))(); },
      [](void* from, void* to) noexcept {
        ::new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
      [](void* s) noexcept { static_cast<T*>(s)->~T(); }};

  template <class T>
  static constexpr Ops kOnHeap{
      [](void* s) { (**static_cast<T**>(s))(); },
      [](void* from, void* to) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
      [](void* s) noexcept { delete *static_cast<T**>(s); }};

  alignas(std::max_align_t) unsigned char storage_[kSize];
  const Ops* ops_ = nullptr;
};

}  // namespace tessaryn::platform::detail
