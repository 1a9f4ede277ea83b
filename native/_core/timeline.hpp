#pragma once
// The Python `SequenceTimeline` class: a baked cycle packed with its own
// copy of the scene it was baked from (the scenario applied). It never
// refers back to the live scene or its host, and nothing in it changes
// after creation; every list it returns is built afresh.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core {

template <class T>
class ClassDef;

struct SequenceTimeline {
  zorvane_scene::rollout::SequenceTimeline timeline;
  zorvane_scene::Scene scene;

  // The timeline's robot choice: the first track of that name ("unknown
  // robot `{}` (robots: {})"), or the only track when none is named ("the
  // timeline has {} robots; pass robot=<name> (one of: {})").
  static std::pair<std::size_t, const zorvane_scene::rollout::RobotTrack*> track_for(
      std::span<const zorvane_scene::rollout::RobotTrack> tracks, const std::optional<std::string>& robot);
  // The arm check: a named group must be one of the chosen robot's planning
  // groups ("unknown group `{}`; groups: {}").
  static void check_group(std::span<const zorvane_scene::SceneRobot> robots, std::size_t index,
                          const std::optional<std::string>& group);
  // The world pose of every link of every robot at t, one list per track in
  // track order: the track sampled at t, posed from its base track or else
  // the robot's base in the scene copy. A track that does not fit its
  // model: ValueError "expected {} joint positions, got {}".
  std::vector<std::vector<zorvane_base::Pose>> all_poses_at(double t) const;
};

// A new Python `SequenceTimeline` owning both values.
nanobind::object timeline_object(zorvane_scene::rollout::SequenceTimeline timeline, zorvane_scene::Scene scene);

// The methods that write documents from the bake (timeline_documents.cpp).
void add_timeline_documents(ClassDef<SequenceTimeline>& c);
// carve_stock (carving.cpp).
void add_timeline_carving(ClassDef<SequenceTimeline>& c);

void register_sequence_timeline(nanobind::module_& m);

}  // namespace _core
