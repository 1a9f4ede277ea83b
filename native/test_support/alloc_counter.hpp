#pragma once
// A counting global operator new for the no-allocation checks. Include it in
// exactly one source file of a test program: it replaces the program's
// operator new and delete (every plain and array form; replacements cannot
// be inline). Counts every thread's allocations.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zorvane_test {

inline std::atomic<long>& allocation_counter() {
  static std::atomic<long> count{0};
  return count;
}

// Heap allocations made so far by the whole program.
inline long allocations() { return allocation_counter().load(std::memory_order_relaxed); }

}  // namespace zorvane_test

// GCC cannot see that this operator new pairs with the free() below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  zorvane_test::allocation_counter().fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms too (std::stable_sort's temporary buffer takes one):
// left to the runtime, they would pair its allocator with the free() below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  zorvane_test::allocation_counter().fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
