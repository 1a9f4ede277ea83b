#pragma once
// Span-list upkeep of recorded tracks (bake.cpp): windows, forgetting and the
// samples of a dynamic body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// ---- Span-list upkeep -------------------------------------------------------

// The part of a span list from `since` on (a leading Sampled span trimmed to
// the samples still needed).
std::vector<TrackSpan> spans_from(std::span<const TrackSpan> spans, double since);
// The same trimming in place.
void forget_spans(std::vector<TrackSpan>& spans, double t);
// Records one physics tick of a dynamic body into its track; returns whether
// the track is recording samples afterwards.
bool sample_span(std::vector<TrackSpan>& spans, const Pose& previous, const Pose& pose, bool sampling, bool moving,
                 bool resting, double t, double dt);

}  // namespace zorvane_scene::rollout
