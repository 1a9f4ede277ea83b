#pragma once
// The parallel loops of the collision library: collision objects of many
// links or obstacles built on the process-wide pool, while the caller's
// thread keeps answering its interrupt poll.

#include <cstddef>
#include <functional>

namespace zorvane_collide::detail {

// Runs `work(i)` for every i < n, on the pool's threads and the caller's,
// and returns once every call has returned. The caller's interrupt poll
// (zorvane_base::poll_interrupt) is answered throughout, while the caller
// runs an index of its own and while it waits for the pool's: what the poll
// throws stops the pool's calls at their next poll, and passes on once they
// have returned. Otherwise the first exception a call throws passes on
// after the others have returned; indices not yet begun are then skipped.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work);

}  // namespace zorvane_collide::detail
