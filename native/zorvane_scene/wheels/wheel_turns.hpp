#pragma once
// The turns of vehicle wheels in a baked timeline: every wheel visual's
// track is rewritten so that the visual rolls about its axle, without
// slipping, as its vehicle travels (mecanum wheels included).
//
// Frames: a span's start pose is X_WO, the visual in the world; the axle
// and its pivot are in the visual's own frame O. Metres, seconds, radians.

#include <vector>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::wheels {

// For every wheel of every vehicle of `scene`, in device and wheel order,
// wraps each span of the first track named after the wheel's visual in a
// Spin whose rate is the rolling rate over that span (v·f / radius, with f
// the rolling direction of the world axle) and whose angle carries on from
// the span before. A wheel without a track is skipped. Called once, after
// every track has been closed at the timeline's end.
void animate(const Scene& scene, std::vector<rollout::ObjectTrack>& tracks);

}  // namespace zorvane_scene::wheels
