#pragma once
// A policy that a Policy step hands a robot to: its controller. The
// preparation of a rollout asks every registered driver for its observation
// channels and its optional control spec, both as JSON texts, and
// resolves them against the scene before the rollout is built.
//
// The specs themselves (their readers, the observation rows, the mapping of
// an action to a command) belong to the layer above the engine that also
// renders pictures and sweeps lidars; the engine reaches them through the
// interfaces below, handed in by whoever registers policies or binds
// controls.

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

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_physics {
class PhysicsBackend;
}

namespace zorvane_scene::rollout {

class Rollout;
struct RolloutModel;
struct RolloutState;
struct TickContact;
struct WarmQuery;

// What a policy's observation and an RL control read of a world, all
// read-only: the rollout's model and state, its physics engine (none for a
// kinematic bake) and its warm collision query (none before the first
// check). A rollout is such a world.
struct PolicyWorld {
  PolicyWorld(const RolloutModel& model, const RolloutState& state, zorvane_physics::PhysicsBackend* engine,
              const WarmQuery* query);
  PolicyWorld(const Rollout& rollout);  // NOLINT: implicit by design, a rollout is such a world

  const RolloutModel& model;
  const RolloutState& state;
  zorvane_physics::PhysicsBackend* engine;
  const WarmQuery* query;
};

// What a driver is given for one decision.
struct PolicyInput {
  double t = 0;            // the clock (s)
  std::uint64_t step = 0;  // decisions this run has applied so far
  std::size_t width = 0;   // the length of the action the run takes
  std::span<const double> obs;
  std::span<const double> joints;  // the driven robot's current joints
  zorvane_base::Pose tcp;          // its default TCP link in the world
  std::span<const std::pair<std::string, std::string>> collisions;
  std::span<const TickContact> contacts;  // empty without physics
};

class PolicyDriver {
 public:
  // Owned through shared pointers by the caller and every rollout it is
  // registered with; never copied.
  PolicyDriver() = default;
  PolicyDriver(const PolicyDriver&) = delete;
  PolicyDriver& operator=(const PolicyDriver&) = delete;
  virtual ~PolicyDriver() = default;

  // The observation channels, a JSON text.
  virtual std::string observation_spec() const = 0;
  // The control spec, a JSON text; none when the policy acts
  // through its robot's joints alone.
  virtual std::optional<std::string> control_spec() const = 0;
  // One decision: the action, none when the policy is done, or why it
  // failed. Called on the thread that ticks the rollout.
  virtual zorvane_base::Result<std::optional<std::vector<double>>, std::string> act(const PolicyInput& input) = 0;
};

// Joint torques: (actuated joint, N·m or N) pairs and whether the model's
// gravity torque is added every tick.
struct TorqueCommand {
  std::vector<std::pair<std::size_t, double>> torques;
  bool gravity_compensation = false;
};
// What an action becomes: a full joint vector of targets, or torques.
using ControlCommand = std::variant<std::vector<double>, TorqueCommand>;

// An RL control bound to one robot, with the state it keeps between
// actions of its binding.
class BoundControl {
 public:
  virtual ~BoundControl() = default;
  virtual std::size_t robot() const = 0;
  virtual std::size_t width() const = 0;
  // Maps the action into `out`; whether its inverse kinematics converged,
  // or the refusal.
  virtual zorvane_base::Result<bool, std::string> apply(const PolicyWorld& world, std::span<const double> action,
                                                        ControlCommand& out) = 0;
  // The same binding with a copy of its state.
  virtual std::unique_ptr<BoundControl> clone() const = 0;
};

// A bound control as a value: copies clone it.
class ControlSlot {
 public:
  ControlSlot() = default;
  explicit ControlSlot(std::unique_ptr<BoundControl> control) : m_control(std::move(control)) {}
  ControlSlot(const ControlSlot& o) : m_control(o.m_control ? o.m_control->clone() : nullptr) {}
  ControlSlot& operator=(const ControlSlot& o) {
    if (this != &o) m_control = o.m_control ? o.m_control->clone() : nullptr;
    return *this;
  }
  ControlSlot(ControlSlot&&) noexcept = default;
  ControlSlot& operator=(ControlSlot&&) noexcept = default;
  BoundControl* get() const { return m_control.get(); }
  BoundControl* operator->() const { return m_control.get(); }
  explicit operator bool() const { return m_control != nullptr; }

 private:
  std::unique_ptr<BoundControl> m_control;
};

// An observation spec bound to a scene: it fills one row of `width` values
// from a world of that scene.
class BoundObservation {
 public:
  virtual ~BoundObservation() = default;
  virtual std::size_t width() const = 0;
  virtual void fill(const PolicyWorld& world, std::span<double> row) const = 0;
};

// How the engine reads and binds the specs of policies and controls.
class LearningKit {
 public:
  virtual ~LearningKit() = default;
  // The channels bound to the scene, or the resolver's text.
  virtual zorvane_base::Result<std::shared_ptr<const BoundObservation>, std::string> observation(
      std::string_view spec, const Scene& scene) const = 0;
  // The control spec's reader message ("control spec: ..." without the
  // prefix), or none when it reads.
  virtual std::optional<std::string> control_fault(std::string_view spec) const = 0;
  // The control bound to the robot and group, or the text ("control spec:
  // ..." or "control: ...").
  virtual zorvane_base::Result<std::unique_ptr<BoundControl>, std::string> control(
      std::string_view spec, const Scene& scene, std::size_t robot, std::optional<std::size_t> group) const = 0;
};

}  // namespace zorvane_scene::rollout
