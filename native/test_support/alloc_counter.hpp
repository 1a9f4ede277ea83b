#pragma once
// The counter behind the no-allocation checks. Every GoogleTest program
// links a counting replacement of the global operator new and delete
// (alloc_counter.cpp, through the zorvane_alloc_counter target); it counts
// every thread's allocations, and the bytes they hold.

namespace zorvane_test {

// Heap allocations made so far by the whole program.
long allocations();

// Bytes of operator new's blocks alive now, and the most alive at once
// since the last reset_peak_bytes() (which starts it at the present).
long long live_bytes();
long long peak_bytes();
void reset_peak_bytes();

// Counts one allocation made by another allocator (Bullet's, say) with
// operator new's.
void count_allocation();

}  // namespace zorvane_test
