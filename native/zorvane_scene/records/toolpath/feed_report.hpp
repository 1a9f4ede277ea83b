#pragma once
// How a baked toolpath held its commanded feed: where the joints forced the
// tool to slow down, and the commanded against the achieved cutting time.
// Seconds, m/s.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zorvane_model/strong_index.hpp"

namespace zorvane_scene::toolpath {

// What held the tool back: a joint's velocity or acceleration limit, or
// the feed itself (the played tool kept within its feed where the cubic
// between samples would run faster, or a neighbouring stretch's lower
// feed), which no joint's limit stands for.
enum class FeedLimit : std::uint8_t { Velocity, Acceleration, Feed };

// "velocity", "acceleration", "feed".
constexpr std::string_view feed_limit_word(FeedLimit limit) {
  switch (limit) {
    case FeedLimit::Velocity: return "velocity";
    case FeedLimit::Acceleration: return "acceleration";
    case FeedLimit::Feed: return "feed";
  }
  return "feed";
}

// A stretch of a feed move that ran slower than commanded.
struct SlowSpan {
  double start = 0;  // s, start of the span's first slow segment
  double end = 0;    // s, end of its last slow segment
  std::size_t move = 0;  // the move the span lies in
  double commanded_feed = 0;  // m/s
  double achieved_feed = 0;   // m/s, path length covered / (end − start)
  // What cost the span the most time: a joint at its velocity limit while
  // cruising below the feed, one at its acceleration limit while speeding
  // up, slowing down or bending, or the feed (no joint). A named joint
  // reaches that limit (within 5 %) while the span plays.
  std::optional<zorvane_model::DofIndex> limiting_joint;
  FeedLimit limit = FeedLimit::Feed;
};

struct FeedReport {
  std::vector<SlowSpan> slow_spans;
  double hold_ratio = 1.0;             // commanded / achieved cutting seconds; 1 when nothing was cut
  double commanded_cut_seconds = 0.0;  // s
  double achieved_cut_seconds = 0.0;   // s
};

}  // namespace zorvane_scene::toolpath
