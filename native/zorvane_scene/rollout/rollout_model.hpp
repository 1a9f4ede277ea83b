#pragma once
// What a rollout runs on and never changes: the bake's settings, its
// policies and the programs laid out flat with every name of their
// transition conditions resolved to an index. Built once when a rollout is
// made, then shared read-only (std::shared_ptr<const RolloutModel>) by the
// rollout, its forks and every state started over it; the tick reads it and
// never looks a name up again.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/strong_index.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/records/seq/sensor.hpp"

namespace zorvane_scene {
class Scene;
class SceneQueryModel;
}
namespace zorvane_scene::gait {
struct ResolvedGait;
}
namespace zorvane_scene::gear {
struct ResolvedWheelDrive;
}

namespace zorvane_scene::rollout {

class PolicyDriver;
struct RolloutState;
struct LoweredWorldOnce;
class LearningKit;
class BoundObservation;

// A registered policy (name and driver); its observation and control specs
// are resolved by the preparation.
struct RegisteredPolicy {
  std::string name;
  std::shared_ptr<PolicyDriver> driver;
  // The layer that reads the driver's specs; none: the specs cannot be
  // read and the preparation refuses the policy.
  std::shared_ptr<const LearningKit> kit;
  // Set by the preparation: the channels bound to the scene, and the
  // control spec as read (bound when a step starts the policy).
  std::shared_ptr<const BoundObservation> observation;
  std::optional<std::string> control;
};

// A lane among the rollout's lanes (signals, sensors, device lanes, in
// that order) and a device among the cell's devices.
using LaneIndex = zorvane_base::StrongIndex<struct LaneTag>;
using DeviceIndex = zorvane_base::StrongIndex<struct DeviceTag>;

// A named motion among the cell's, a registered policy among the model's,
// and a group among a robot model's groups.
using MotionIndex = zorvane_base::StrongIndex<struct MotionTag>;
using PolicyIndex = zorvane_base::StrongIndex<struct PolicyTag>;
using GroupIndex = zorvane_base::StrongIndex<struct GroupTag>;

// One step of a program laid out flat (depth first: a branching step, then
// the steps of its first arm, then those of the next, then the step after
// the branch).
struct FlatStep {
  std::optional<std::size_t> select;  // a branching step's ordinal among the program's, in emission order
  std::string name;
  std::vector<seq::Action> actions;  // fired on entry; empty for a branching step
  // (condition, target flat index) in order; a target equal to the number
  // of flat steps finishes the program.
  std::vector<std::pair<seq::Condition, std::size_t>> transitions;
};

// The flat layout of a sequence's steps. The last step of every arm, and
// every empty arm, continues with the step after the branching step.
std::vector<FlatStep> flatten(std::span<const seq::Step> steps);

// A transition condition with its names resolved against the cell. A name
// the cell does not have (validation refuses such programs, a rollout made
// without it may still hold one) resolves to the constant the condition
// then always gave.
struct ResolvedCondition {
  struct Constant {
    bool value = false;
  };
  struct Done {};
  struct RobotDone {
    RobotIndex robot;
  };
  struct GroupDone {
    RobotIndex robot;
    std::vector<zorvane_model::DofIndex> joints;
  };
  struct Elapsed {
    double seconds = 0;
  };
  struct Level {
    LaneIndex lane;
    bool value = false;
  };
  struct Rising {
    LaneIndex lane;
  };
  struct Falling {
    LaneIndex lane;
  };
  struct DeviceDone {
    DeviceIndex device;
  };
  struct All {
    std::vector<ResolvedCondition> conditions;
  };
  struct Any {
    std::vector<ResolvedCondition> conditions;
  };
  using Variant = std::variant<Constant, Done, RobotDone, GroupDone, Elapsed, Level, Rising, Falling, DeviceDone, All,
                               Any>;
  Variant value = Constant{true};
};

// A step action with every name it carries resolved against the cell, so
// that firing it looks nothing up. The record (seq::Action) stays beside it
// for its values and for the texts that quote its names.
//
// A name the cell does not have (validation refuses such programs; a
// rollout made without it may still hold one) leaves the refusal its
// firing gives: `Refused` where that refusal comes before anything the
// firing checks at run time, a failed `Resolved` where run-time checks come
// first. Either way the texts are the ones a name lookup at firing gave.
template <class T>
using Resolved = std::expected<T, std::string>;

struct ResolvedAction {
  struct Refused {
    std::string message;
  };
  struct Motion {
    MotionIndex motion;
    RobotIndex robot;
    std::vector<zorvane_model::DofIndex> joints;  // what the motion moves
    std::optional<std::string> group;             // its span's group label
  };
  struct Ramp {
    RobotIndex robot;
    std::vector<zorvane_model::DofIndex> joints;  // one per target, in order
    std::optional<std::string> group;
  };
  struct Policy {
    RobotIndex robot;
    std::optional<GroupIndex> group;
    PolicyIndex policy;
  };
  // A grasp. Under physics a dynamic robot holding a dynamic object holds it
  // with `link` (the named link, else the arm's tip); otherwise the robot
  // carries it with the link and touch links `carry` names.
  struct Attach {
    struct Hold {
      zorvane_model::LinkIndex link;
      ObstacleIndex object;
    };
    // As Scene::attach_links picks them (it reads no pose).
    struct Carry {
      zorvane_model::LinkIndex link;
      std::vector<zorvane_model::LinkIndex> touch_links;  // ascending
    };
    RobotIndex robot;
    Resolved<Hold> hold;
    Resolved<Carry> carry;
    std::optional<ObstacleIndex> object;
  };
  struct Track {
    RobotIndex robot;
    std::optional<GroupIndex> arm;                // none: the whole robot
    zorvane_model::LinkIndex servoed;             // the named link, else the arm's tool mount
    std::vector<zorvane_model::DofIndex> joints;  // the arm's joints
    ObstacleIndex object;
  };
  struct Untrack {
    RobotIndex robot;
    std::optional<GroupIndex> group;
  };
  struct Detach {
    std::optional<ObstacleIndex> object;
  };
  struct Set {
    LaneIndex lane;
  };
  struct Device {
    DeviceIndex device;
    // A named place of the command (an axis's or lift's stop, among the
    // device's stops; a vehicle's station, among its path's stations);
    // none when the command names none or the device lacks it.
    std::optional<std::size_t> place;
    // A goto's arrival gear, among its vehicle path's `arrive` entries;
    // none when the station has none.
    std::optional<std::size_t> arrival;
  };
  struct Toolpath {
    RobotIndex robot;
  };
  struct Crouch {
    RobotIndex robot;
  };
  using Variant =
      std::variant<Refused, Motion, Ramp, Policy, Attach, Track, Untrack, Detach, Set, Device, Toolpath, Crouch>;
  Variant value = Refused{};
};

// A program as the rollout runs it: its sequence, its flat steps and, per
// flat step, its transition conditions resolved (same order as the step's
// transitions) and its actions resolved (same order as the step's actions).
struct ProgramModel {
  seq::Sequence sequence;
  std::vector<FlatStep> steps;
  std::vector<std::vector<ResolvedCondition>> conditions;
  std::vector<std::vector<ResolvedAction>> actions;
  // Per flat step, how long the program stays in it before a transition
  // can be ready while no lane changes: when every transition waits on an
  // edge or on time, the least `seconds - 1e-9` of its time waits (+inf
  // without one); -inf when one waits on anything else.
  std::vector<double> quiet_for;
};

struct RolloutModel {
  RolloutOptions options;
  std::vector<RegisteredPolicy> policies;
  std::vector<ProgramModel> programs;  // in the order they were asked for
  // The cell's device and sensor records, in the cell's order: a state's
  // device and sensor runtimes hold their record's index and what changes.
  std::vector<seq::Device> devices;
  std::vector<seq::Sensor> sensors;
  // Per device, the robots mounted on it, in robot order: what a vehicle's
  // moves carry, check and hand their route to, found once by its name.
  std::vector<std::vector<RobotIndex>> riders;
  // Per device, the obstacles its record names, found in the cell once so
  // that no tick looks a name up: a linear axis's objects, a lift's car or
  // a vehicle's body in `moved` (a name the cell lacks left out, as the
  // tick passed it over), a source's magazine in `pool` (one per member,
  // none for a name the cell lacks, so that members keep their places).
  struct DeviceObstacles {
    std::vector<ObstacleIndex> moved;
    std::vector<std::optional<ObstacleIndex>> pool;
  };
  std::vector<DeviceObstacles> device_obstacles;
  // Per robot, its gait and its wheel drive resolved at its initial joints
  // (none without that running gear); a state's mount runtime shares them.
  std::vector<std::shared_ptr<const gait::ResolvedGait>> gaits;
  std::vector<std::shared_ptr<const gear::ResolvedWheelDrive>> wheel_drives;
  // The spun joints (rotors) of robots riding a vehicle whose start station
  // is known, turned while it is under way or off the ground it started on.
  struct Spin {
    RobotIndex robot;
    DeviceIndex vehicle;  // among the devices, a vehicle
    std::vector<std::pair<zorvane_model::DofIndex, double>> spins;  // (DOF, rad/s)
    double ground_z = 0;  // m, the start station's waypoint
  };
  std::vector<Spin> spins;
  // The cell every rollout over the model starts from, and the state it
  // starts in (lanes, runtimes, tracks at time 0; Rollout::over copies both).
  // The stages read the cell's structure from here (names, shapes, robot
  // models, cameras, lidars); the poses and what is carried are the state's.
  std::shared_ptr<const Scene> cell;
  std::shared_ptr<const RolloutState> initial;
  // The collision queries' model of the cell as it starts (robots, free
  // and carried obstacles, exemptions); a rollout's queries use it until
  // the rollout attaches or detaches something.
  std::shared_ptr<const SceneQueryModel> query;
  // The physics world the initial state lowers to (physics_init.cpp): the
  // first physics rollout that starts from that state builds it, every
  // later one resets its engine with it. A state edited before its start
  // lowers its own.
  std::shared_ptr<LoweredWorldOnce> lowered;
};

// An empty slot for RolloutModel::lowered (physics_init.cpp).
std::shared_ptr<LoweredWorldOnce> lowered_world_once();

// The record of kind K of the device at that index (the caller knows its
// kind from the device's runtime).
template <class K>
const K& device_kind(const RolloutModel& model, std::size_t device) {
  return std::get<K>(model.devices[device].kind.value);
}

}  // namespace zorvane_scene::rollout
