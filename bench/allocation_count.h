// Counts the heap allocations made through operator new by the client's threads, so a
// benchmark can print allocations per operation beside its times. An in-process peer's threads
// (a simulated case, a server: named as PeerThreads names them) are left out, as they are of
// the client's processor time. Replaces the global operator new and delete: include it in
// exactly one file of a benchmark program.
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client_cpu.h"

namespace bench {

inline std::atomic<std::uint64_t> allocationCount{0};

// Allocations made so far.
inline std::uint64_t allocations() { return allocationCount.load(std::memory_order_relaxed); }

namespace detail {
// A thread takes its name from the thread that started it, so a peer's threads, and the
// threads those start, carry the peer's name from their first allocation on.
inline bool isPeerThread() {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name);
  return std::strcmp(name, kPeerThreadName) == 0;
}

inline void* countedAllocation(std::size_t size, std::size_t alignment) {
  // Asked once per thread: a system call per allocation would be what the benchmark measures.
  thread_local const bool peer = isPeerThread();
  if (!peer) allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* memory = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    memory = std::malloc(size);
  } else {
    size = (size + alignment - 1) / alignment * alignment;
    memory = std::aligned_alloc(alignment, size);
  }
  return memory;
}
}  // namespace detail

}  // namespace bench

void* operator new(std::size_t size) {
  if (void* memory = bench::detail::countedAllocation(size, 0)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = bench::detail::countedAllocation(size, 0)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* memory = bench::detail::countedAllocation(size, static_cast<std::size_t>(alignment)))
    return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* memory = bench::detail::countedAllocation(size, static_cast<std::size_t>(alignment)))
    return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return bench::detail::countedAllocation(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return bench::detail::countedAllocation(size, 0);
}
// What these news return is malloc's, so free is its match; GCC, seeing a new and this free
// meet once inlined, cannot tell.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
