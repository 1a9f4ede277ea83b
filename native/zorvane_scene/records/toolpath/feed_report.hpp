#pragma once
// How a baked toolpath held its commanded feed: where the joints forced the
// tool to slow down, and the commanded against the achieved cutting time.
// Seconds, m/s.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zorvane_model/strong_index.hpp"

namespace zorvane_scene::toolpath {

// Which of a joint's limits held the tool back.
enum class FeedLimit : std::uint8_t { Velocity, Acceleration };

// "velocity", "acceleration".
constexpr std::string_view feed_limit_word(FeedLimit limit) {
  return limit == FeedLimit::Velocity ? "velocity" : "acceleration";
}

// A stretch of a feed move that ran slower than commanded.
struct SlowSpan {
  double start = 0;  // s, start of the span's first slow segment
  double end = 0;    // s, end of its last slow segment
  std::size_t move = 0;  // the move the span lies in
  double commanded_feed = 0;  // m/s
  double achieved_feed = 0;   // m/s, path length covered / (end − start)
  // The joint whose limit bound the span: in the segment that lost the
  // most time, the joint at its velocity limit while cruising below the
  // feed, or the one at its acceleration limit while speeding up or
  // slowing down.
  zorvane_model::DofIndex limiting_joint;
  FeedLimit limit = FeedLimit::Velocity;
};

struct FeedReport {
  std::vector<SlowSpan> slow_spans;
  double hold_ratio = 1.0;             // commanded / achieved cutting seconds; 1 when nothing was cut
  double commanded_cut_seconds = 0.0;  // s
  double achieved_cut_seconds = 0.0;   // s
};

}  // namespace zorvane_scene::toolpath
