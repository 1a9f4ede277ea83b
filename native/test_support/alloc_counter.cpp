// A counting global operator new for the no-allocation checks: it replaces
// the program's operator new and delete (every plain and array form;
// replacements cannot be inline, so they live here, once per program).

#include "test_support/alloc_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

std::atomic<long> allocation_count{0};
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void* counted(void* p) {
  if (!p) return p;
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  const auto n = static_cast<long long>(malloc_usable_size(p));
  const long long now = live.fetch_add(n, std::memory_order_relaxed) + n;
  long long seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

long long zorvane_test::live_bytes() { return live.load(std::memory_order_relaxed); }
long long zorvane_test::peak_bytes() { return peak.load(std::memory_order_relaxed); }
void zorvane_test::reset_peak_bytes() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

long zorvane_test::allocations() { return allocation_count.load(std::memory_order_relaxed); }
void zorvane_test::count_allocation() { allocation_count.fetch_add(1, std::memory_order_relaxed); }

// GCC cannot see that this operator new pairs with the free() below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = counted(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms too (std::stable_sort's temporary buffer takes one):
// left to the runtime, they would pair its allocator with the free() below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#pragma GCC diagnostic pop
