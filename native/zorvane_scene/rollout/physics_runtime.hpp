#pragma once
// The physics state of a rollout: what lowering the cell at the world poses
// into the engine leaves for the ticks (the dynamic rigid units, the bodies whose
// poses the rollout drives, the servos, the link masses, the floating bases,
// the body names) and what the ticks keep (open contacts, finished contact
// spans, the contacts of the last tick, the live drag). The engine itself
// stays the rollout's `engine`; a rollout without one has no physics state.
//
// Frames: X_WU is a unit body in the world, X_UM a member obstacle in its
// unit's frame. Metres, seconds, kilograms, newtons.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_physics/contacts.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/rollout/lowering/lowering_records.hpp"

namespace zorvane_scene::rollout {

// One dynamic rigid unit: one engine body for all its member obstacles.
struct DynamicBody {
  // The carrying robot and link of the anchor when the lowering ran.
  std::optional<std::pair<RobotIndex, zorvane_model::LinkIndex>> attached_to;
  std::string name;  // the anchor obstacle's
  // Every member but the anchor, with X_UM; and per member whether a
  // sampled span of its own track is open (while free, and while carried).
  std::vector<std::pair<ObstacleIndex, zorvane_base::Pose>> members;
  std::vector<char> member_sampling;
  std::vector<char> member_kin_sampling;
  ObstacleIndex obstacle;     // the anchor
  zorvane_base::Pose pose;       // X_WU after the last tick
  zorvane_base::Pose prev_pose;  // X_WU one tick earlier
  zorvane_physics::BodyId body;
  std::uint32_t group = 0;    // its own collision group
  bool sampling = false;      // the anchor's track holds an open sampled span
  bool dynamic = true;        // the engine owns its pose; false while a gripper carries it
  bool kin_sampling = false;  // the anchor's sampled span while the rollout drives it
  bool welded = false;        // a Fixed joint ties it to a link of a dynamic robot
  // The vehicle (device index) whose tray carries it while the vehicle
  // drives: it rested in the tray when the vehicle set off, and rides with
  // it (kinematic in the engine, `dynamic` false) until the vehicle stops.
  std::optional<std::size_t> tray;
};

// A dynamic unit in a driving vehicle's tray that was not resting there when
// the vehicle set off, so the tray does not carry it: where the tray would
// hold it (in the tray frame, when first seen), to report it if it leaves.
struct LooseInTray {
  std::size_t vehicle = 0;  // device index
  std::size_t unit = 0;     // among PhysicsRuntime::dynamic
  zorvane_base::Pose X_TU;  // the unit in the tray frame
};

// A touching body pair, keyed by (smaller id, larger id).
struct OpenContact {
  double start = 0;                                 // s
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world, where the touch began
  double peak_force = 0;                            // N
};

// A pair touching after the last tick.
struct TickContact {
  std::string a;  // name of the smaller id
  std::string b;
  double peak_force = 0;  // N, this tick's largest
};

// A live drag: a point of a body pulled toward a world goal.
struct DragGrip {
  Eigen::Vector3d point = Eigen::Vector3d::Zero();  // in the body frame
  Eigen::Vector3d goal = Eigen::Vector3d::Zero();   // world
  zorvane_physics::BodyId body;
};

// A kinematic body moved this tick: from the pose last sent, to the new one.
struct BodyMove {
  zorvane_physics::BodyId body;
  zorvane_base::Pose from;
  zorvane_base::Pose to;
};

using ContactKey = std::pair<std::uint32_t, std::uint32_t>;

struct PhysicsRuntime {
  std::optional<DragGrip> drag;
  std::vector<DynamicBody> dynamic;       // in obstacle order
  std::vector<KinematicBody> kinematic;   // mirrors, then robot links
  std::vector<LinkMass> link_masses;
  std::vector<std::string> body_names;    // by BodyId
  std::vector<ServoDrive> servos;         // servo k drives engine joint k
  std::map<ContactKey, OpenContact> open;
  std::vector<ContactSpan> spans;         // in closing order
  std::vector<TickContact> contacts;      // of the last tick, by key
  std::vector<FloatingBase> floating;
  std::uint32_t substeps = 0;             // engine steps per tick, at least 1 once lowered
  std::vector<zorvane_physics::BodyId> dynamic_links;  // robot-link bodies the engine moves
  std::vector<LooseInTray> loose;         // watched while their vehicle drives

  // Working lists of a tick, sized once and reused.
  struct Scratch {
    std::vector<BodyMove> moves;
    zorvane_physics::TickContacts events;
    std::vector<std::pair<ContactKey, double>> forces;  // this tick's largest force per pair
    std::vector<zorvane_kin::FkData> fk;                // per robot
    std::vector<char> marked;                           // per robot: its joints were read back
    std::vector<char> gravity_done;                     // per robot: torques computed this tick
    std::vector<std::vector<double>> gravity;           // per robot, per DOF
  } scratch;
};

// Whether two poses are the same placement for the engine: the same
// translation exactly, and the same quaternion or its exact negation.
bool same_placement(const zorvane_base::Pose& a, const zorvane_base::Pose& b);

// Whether a body moved between two poses: by more than 1e-6 m, or turned
// by more than 1e-6 rad.
bool moved_between(const zorvane_base::Pose& a, const zorvane_base::Pose& b);

}  // namespace zorvane_scene::rollout
