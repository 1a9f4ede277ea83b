#pragma once
// RL controls: how one action row of a learning policy (nominally in
// [-1, 1] per component) becomes a command for one robot: a bounded step
// of chosen joints, a mapping onto chosen joints' ranges, a Cartesian step
// of the TCP solved by inverse kinematics (with gripper joints), or joint
// torques. A spec is read from JSON and bound to a robot (and group) once;
// each action is then applied against the world it commands.

#include <array>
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
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_kin::ik {
class IkData;
struct IkResult;
}

namespace zorvane_scene::rl {

namespace ctl {
struct JointDelta {
  std::vector<std::uint64_t> indices;
  double max_step = 0;
};
struct JointTarget {
  std::vector<std::uint64_t> indices;
  std::vector<std::array<double, 2>> limits;  // (low, high) per listed joint
};
// A gripper joint driven straight from one action component.
struct GripperJoint {
  std::uint64_t joint = 0;
  double at_minus = 0;  // the joint's value at action -1
  double at_plus = 0;   // and at +1
  static const zorvane_base::json::RecordDesc& json_desc();
};
struct TcpDelta {
  double max_step_m = 0;
  double max_step_rad = 0;
  bool rotate = false;
  std::string frame;  // "world" or "tcp"
  std::vector<GripperJoint> gripper;
  std::uint32_t max_iters = 100;
};
struct Torque {
  std::vector<std::uint64_t> indices;
  std::optional<std::vector<double>> max_torque;
  bool gravity_compensation = false;
};
}  // namespace ctl

// A control spec as written, tagged by `kind`.
struct ControlSpec : std::variant<ctl::JointDelta, ctl::JointTarget, ctl::TcpDelta, ctl::Torque> {
  using variant::variant;
  static const zorvane_base::json::UnionDesc& json_desc();
  // "control spec: {}" on a reader error.
  static zorvane_base::Result<ControlSpec, std::string> from_json(std::string_view text);
};

// Joint targets (one per actuated joint), or torques: the engine's own
// command types, so a mapped action goes to the drive as it is.
using TorqueCommand = rollout::TorqueCommand;
using Command = rollout::ControlCommand;

// What a control keeps between actions of one binding: the TCP setpoint of
// a Cartesian control (absent until the first action) and its solver data.
struct ControlState {
  std::optional<zorvane_base::Pose> setpoint;
  std::shared_ptr<zorvane_kin::ik::IkData> ik;  // built on the first Cartesian action
  std::shared_ptr<zorvane_kin::ik::IkResult> answer;  // the solver's answer, kept warm with `ik`

  // A state as a fresh binding starts it (the solver data kept).
  void reset() { setpoint.reset(); }
};

// A spec bound to one robot of a scene; read-only once bound.
class Control {
 public:
  static zorvane_base::Result<Control, std::string> from_json(std::string_view text, const Scene& scene,
                                                               std::size_t robot, std::optional<std::size_t> group);
  static zorvane_base::Result<Control, std::string> resolve(ControlSpec spec, const Scene& scene, std::size_t robot,
                                                             std::optional<std::size_t> group);

  // Maps the action through the state into `out`; whether the step's
  // inverse kinematics converged (always for the joint and torque kinds).
  // The state changes only on success (and on a first Cartesian action
  // that does not converge, which keeps the TCP as its setpoint).
  zorvane_base::Result<bool, std::string> apply(ControlState& state, const rollout::PolicyWorld& world,
                                                std::span<const double> action, Command& out) const;

  std::size_t width() const { return m_width; }
  RobotIndex robot() const { return m_robot; }
  std::size_t tcp_link() const { return m_tcp_link; }
  const ControlSpec& spec() const { return m_spec; }
  const std::optional<std::vector<bool>>& mask() const { return m_mask; }
  const std::vector<double>& caps() const { return m_caps; }

 private:
  std::vector<double> m_caps;               // torque kind: per listed joint
  std::optional<std::vector<bool>> m_mask;  // the bound group's joints
  ControlSpec m_spec;
  RobotIndex m_robot;
  std::size_t m_tcp_link = 0;
  std::size_t m_width = 0;
  bool m_tcp_frame = false;  // tcp_delta: steps in the TCP's frame (else the world's), read once
};

}  // namespace zorvane_scene::rl
