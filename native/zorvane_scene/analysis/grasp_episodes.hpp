#pragma once
// Every grasp a bake performed, one record per attach…release stretch:
// which tool links touched the part around the attach and how hard,
// whether the release came while the gripper still squeezed, the part's
// mass as the bake resolved it, the largest acceleration it was carried
// with, and, for a part held by friction, how far it strayed from riding
// its carrier rigidly (grasp_episodes).
//
// A kinematic or welded grasp is a ride: an OnLink span of the part's
// track. A physics grasp is a hold (GraspHold): the part is held by the
// gripper's contacts and its pose is sampled.
//
// X_WL is a link in the world, X_LO the part in its carrying link. Seconds,
// metres, kilograms, newtons.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::analysis {

struct GraspEpisode {
  std::string object;  // the grasped part
  std::string robot;   // the carrying robot's instance name
  std::string link;    // the carrying link
  double start = 0;    // the attach
  double end = 0;      // the release; the cycle's end for a part still held
  bool held_to_end = false;
  // (tool link, peak contact force N) of the tool links touching the part
  // around the attach, by link name; empty on a kinematic bake.
  std::vector<std::pair<std::string, double>> touched;
  // A tool link was still in contact with the part at the release.
  bool released_touching = false;
  std::optional<double> mass_kg;  // none when the part states no physics properties
  double max_accel = 0;           // m/s², the largest carry acceleration
  // The furthest the part strayed from where riding its carrier rigidly
  // would have put it; measured for physics holds only.
  std::optional<double> slip_m;
  friend bool operator==(const GraspEpisode&, const GraspEpisode&) = default;
};

// Every attach…release stretch of the timeline baked from the scene, rides
// and physics holds, by start.
std::vector<GraspEpisode> grasp_episodes(const rollout::SequenceTimeline& timeline, const Scene& scene);

// The largest acceleration (m/s²) of the point X_LO carried by the link
// over [start, end]: central second differences with a spacing of 0.02 s at
// start + 0.02, start + 0.04, … up to end − 0.02, the robot posed from its
// track (its base from the timeline, else the scene's). 0 when the window
// holds no such point or the robot is not one of the timeline's (or the
// scene's).
double carry_accel(const rollout::SequenceTimeline& timeline, const Scene& scene, RobotIndex robot,
                   zorvane_model::LinkIndex link, const zorvane_base::Pose& X_LO, double start, double end);

}  // namespace zorvane_scene::analysis
