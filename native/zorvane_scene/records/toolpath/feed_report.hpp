#pragma once
// How a baked toolpath held its commanded feed: where the joints forced the
// tool to slow down, and the commanded against the achieved cutting time.
// Seconds, m/s.

#include <cstddef>
#include <vector>

#include "zorvane_model/strong_index.hpp"

namespace zorvane_scene::toolpath {

// A stretch of a feed move that ran slower than commanded.
struct SlowSpan {
  double start = 0;  // s, start of the span's first slow segment
  double end = 0;    // s, end of its last slow segment
  std::size_t move = 0;  // the move the span lies in
  double commanded_feed = 0;  // m/s
  double achieved_feed = 0;   // m/s, path length covered / (end − start)
  zorvane_model::DofIndex limiting_joint;  // the joint that ran closest to its velocity limit
};

struct FeedReport {
  std::vector<SlowSpan> slow_spans;
  double hold_ratio = 1.0;             // commanded / achieved cutting seconds; 1 when nothing was cut
  double commanded_cut_seconds = 0.0;  // s
  double achieved_cut_seconds = 0.0;   // s
};

}  // namespace zorvane_scene::toolpath
