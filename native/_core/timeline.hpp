#pragma once
// The Python `SequenceTimeline` class: a baked cycle packed with its own
// copy of the scene it was baked from (the scenario applied). It never
// refers back to the live scene or its host, and nothing in it changes
// after creation; every list it returns is built afresh.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_session {
struct SweepScene;
}  // namespace zorvane_session

namespace _core {

template <class T>
class ClassDef;

// The scene a timeline was baked from, its scenario applied. A scenario
// sweep's runs keep the sweep's shared snapshot and their scenario's name
// instead of a scene each, and make their scene the first time it is
// asked for: a sweep's results then weigh its timelines, not one copy of
// the cell per run. Copies share what they hold.
class BakedScene {
 public:
  BakedScene(zorvane_scene::Scene scene);  // implicit: a scene stands for itself
  BakedScene(std::shared_ptr<const zorvane_session::SweepScene> sweep, std::string scenario);

  // The scene, made on first use and kept.
  const zorvane_scene::Scene& get() const;
  // The scene if made already, else one made for the caller and not kept
  // (a pass over every run of a sweep keeps none of them).
  std::shared_ptr<const zorvane_scene::Scene> borrow() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

struct SequenceTimeline {
  zorvane_scene::rollout::SequenceTimeline timeline;
  BakedScene baked_scene;

  const zorvane_scene::Scene& scene() const { return baked_scene.get(); }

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

// A UserWarning for every part the bake saw leave a vehicle's tray while
// the vehicle drove (its tray_slips).
void warn_tray_slips(const zorvane_scene::rollout::SequenceTimeline& timeline);

// A new Python `SequenceTimeline` owning both values.
nanobind::object timeline_object(zorvane_scene::rollout::SequenceTimeline timeline, BakedScene scene);

// The methods that write documents from the bake (timeline_documents.cpp).
void add_timeline_documents(ClassDef<SequenceTimeline>& c);
// carve_stock (carving.cpp).
void add_timeline_carving(ClassDef<SequenceTimeline>& c);

void register_sequence_timeline(nanobind::module_& m);

}  // namespace _core
