#pragma once
// The questions asked of a baked timeline together with the scene it was
// baked from (timeline_queries.cpp). Those of the timeline alone are its
// own members (timeline/timeline.hpp); grasp episodes are the analyses'
// (analysis/grasp_episodes.hpp).

#include <vector>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::rollout {

// Where a running conveyor of the scene drove under an object that made
// almost no progress, judged over 1 s windows every 0.05 s; sorted by
// start.
std::vector<Stall> conveyor_stalls(const SequenceTimeline& timeline, const Scene& scene);

}  // namespace zorvane_scene::rollout
