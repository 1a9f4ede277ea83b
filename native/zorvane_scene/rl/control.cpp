/*
 * Reads a control spec from JSON as a union tagged by `kind`, checks it once against one robot's
 * model in `resolve`, and then maps each action row into a command in `apply`. `resolve` works out
 * the action width, the bound group's joint mask, the TCP link and the torque caps, and stores the
 * spec only if every check passes. `apply` turns the action into either a `TorqueCommand` or a
 * full vector of joint targets. For the Cartesian kind it moves a TCP setpoint, solves IK in the
 * robot's base frame, and keeps the setpoint and solver buffers in the caller's `ControlState`
 * between calls.
 */
#include "zorvane_scene/rl/control.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/ik_presets.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rl {

namespace json = zorvane_base::json;
using zorvane_base::cat;
using zorvane_base::fmt_num;
using zorvane_base::Pose;
using zorvane_scene::detail::Overloaded;

// The descriptor is built once, on the first call, as a function-local static, and is shared by
// every later call.
const json::RecordDesc& ctl::GripperJoint::json_desc() {
  static const auto d = json::record<GripperJoint>("GripperJoint", [](auto& r) {
    r.field("joint", &GripperJoint::joint);
    r.field("at_minus", &GripperJoint::at_minus);
    r.field("at_plus", &GripperJoint::at_plus);
  });
  return d;
}

// The `kind` string selects the variant. Fields marked `defaulted` may be left out of the JSON:
// `max_iters` falls back to 100, `gravity_compensation` to false, and `gripper` takes its default.
const json::UnionDesc& ControlSpec::json_desc() {
  static const auto d = json::tagged_union<ControlSpec>("ControlSpec", "kind", [](auto& u) {
    using namespace ctl;
    u.template variant<JointDelta>("joint_delta", "JointDelta", [](auto& r) {
      r.field("indices", &JointDelta::indices);
      r.field("max_step", &JointDelta::max_step);
    });
    u.template variant<JointTarget>("joint_target", "JointTarget", [](auto& r) {
      r.field("indices", &JointTarget::indices);
      r.field("limits", &JointTarget::limits);
    });
    u.template variant<TcpDelta>("tcp_delta", "TcpDelta", [](auto& r) {
      r.field("max_step_m", &TcpDelta::max_step_m);
      r.field("max_step_rad", &TcpDelta::max_step_rad);
      r.field("rotate", &TcpDelta::rotate);
      r.field("frame", &TcpDelta::frame);
      r.field("gripper", &TcpDelta::gripper).defaulted();
      r.field("max_iters", &TcpDelta::max_iters).defaulted(std::uint32_t{100});
    });
    u.template variant<Torque>("torque", "Torque", [](auto& r) {
      r.field("indices", &Torque::indices);
      r.field("max_torque", &Torque::max_torque);
      r.field("gravity_compensation", &Torque::gravity_compensation).defaulted(false);
    });
  });
  return d;
}

// Reader errors are returned with a "control spec: " prefix, so the caller can tell them apart
// from binding errors raised by `resolve`.
zorvane_base::Result<ControlSpec, std::string> ControlSpec::from_json(std::string_view text) {
  auto spec = json::from_text<ControlSpec>(text);
  if (!spec) return std::unexpected(cat("control spec: ", spec.error().message()));
  return std::move(*spec);
}

namespace {

// Returns the message for the first index that is at least `dof`, for example index 7 with dof 7.
// An empty list passes.
std::optional<std::string> index_fault(std::span<const std::uint64_t> indices, std::size_t dof) {
  for (std::uint64_t i : indices) {
    if (i >= dof) return cat("control: joint index ", i, " out of range (dof ", dof, ")");
  }
  return std::nullopt;
}

// Clamped to [-1, 1]; NaN stays NaN.
double clamp1(double a) { return a < -1.0 ? -1.0 : (a > 1.0 ? 1.0 : a); }

// The vector's norm is the angle and its direction is the axis, so (0, 0, π/2) gives 90° about z.
// A zero or NaN norm fails `angle > 0` and gives the identity.
Eigen::Quaterniond from_rotation_vector(const Eigen::Vector3d& r) {
  const double angle = r.norm();
  if (!(angle > 0)) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, r / angle));
}

}  // namespace

zorvane_base::Result<Control, std::string> Control::from_json(std::string_view text, const Scene& scene,
                                                               std::size_t robot, std::optional<std::size_t> group) {
  auto spec = ControlSpec::from_json(text);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return resolve(std::move(*spec), scene, robot, group);
}

// An explicit group must exist. With no group given, a group is bound only when the model has
// exactly one; otherwise there is no mask and the model's default TCP link is used.
zorvane_base::Result<Control, std::string> Control::resolve(ControlSpec spec, const Scene& scene, std::size_t robot,
                                                             std::optional<std::size_t> group) {
  if (robot >= scene.robots.size()) return std::unexpected(cat("control: no robot at index ", robot));
  const zorvane_model::RobotModel& model = *scene.robots[robot].model;
  const std::size_t dof = model.actuated.size();
  const std::vector<zorvane_model::Group>& groups = model.groups();
  const zorvane_model::Group* bound = nullptr;
  if (group) {
    if (*group >= groups.size()) return std::unexpected(cat("control: no group ", *group));
    bound = &groups[*group];
  } else if (groups.size() == 1) {
    bound = &groups.front();
  }
  Control out;
  out.m_robot = RobotIndex(robot);
  if (bound) {
    // The mask has one entry per actuated joint. Group joints at or beyond `dof` are skipped
    // rather than reported.
    std::vector<bool> mask(dof, false);
    for (const auto j : bound->joints) {
      if (j.value() < dof) mask[j.value()] = true;
    }
    out.m_mask = std::move(mask);
    out.m_tcp_link = bound->tip.value();
  } else {
    out.m_tcp_link = model.default_tcp_link().value();
  }
  // Each kind sets `m_width`, the number of values `apply` will demand, and returns its first
  // fault. The value is `nullopt` when the spec is usable.
  std::optional<std::string> fault = std::visit(
      Overloaded{
          [&](const ctl::JointDelta& c) -> std::optional<std::string> {
            out.m_width = c.indices.size();
            return index_fault(c.indices, dof);
          },
          [&](const ctl::JointTarget& c) -> std::optional<std::string> {
            out.m_width = c.indices.size();
            if (auto f = index_fault(c.indices, dof)) return f;
            if (c.limits.size() != c.indices.size())
              return cat("control: ", c.limits.size(), " limits for ", c.indices.size(), " joints");
            return std::nullopt;
          },
          [&](const ctl::TcpDelta& c) -> std::optional<std::string> {
            // The width is three translation values, three more if `rotate` is set, then one per
            // gripper joint. For example, `rotate` with one gripper joint gives 7.
            out.m_width = (c.rotate ? 6 : 3) + c.gripper.size();
            if (c.frame != "world" && c.frame != "tcp")
              return cat("control: frame must be \"world\" or \"tcp\", got ", zorvane_base::debug_shown(c.frame));
            // The frame string is compared only here, so `apply` reads a bool.
            out.m_tcp_frame = c.frame == "tcp";
            if (!(std::isfinite(c.max_step_m) && c.max_step_m >= 0))
              return cat("control: max_step_m must be finite and non-negative, got ", fmt_num(c.max_step_m));
            // Every action runs the IK: an unbounded count would hold one
            // action for as long as it asks.
            if (c.max_iters > zorvane_kin::ik::kMaxIters)
              return cat("control: max_iters must be at most ", zorvane_kin::ik::kMaxIters, ", got ", c.max_iters);
            for (const auto& g : c.gripper) {
              if (g.joint >= dof) return cat("control: joint index ", g.joint, " out of range (dof ", dof, ")");
            }
            return std::nullopt;
          },
          [&](const ctl::Torque& c) -> std::optional<std::string> {
            out.m_width = c.indices.size();
            if (auto f = index_fault(c.indices, dof)) return f;
            // Explicit caps must match the index count and each must be finite and positive.
            // Without them, each joint's declared effort limit is used instead.
            if (c.max_torque) {
              if (c.max_torque->size() != c.indices.size())
                return cat("control: ", c.max_torque->size(), " torque caps for ", c.indices.size(), " joints");
              for (double cap : *c.max_torque) {
                if (!(std::isfinite(cap) && cap > 0)) return cat("control: max_torque must be positive, got ", fmt_num(cap));
              }
              out.m_caps = *c.max_torque;
              return std::nullopt;
            }
            for (std::uint64_t i : c.indices) {
              // The indices name actuated joints, which are mapped to model joints through
              // `actuated`. The bounds were already checked above.
              const zorvane_model::Joint& joint = model.joints[model.actuated[i].value()];
              const double effort = joint.limits ? joint.limits->effort : 0.0;
              if (!(std::isfinite(effort) && effort > 0))
                return cat("control: joint `", joint.name, "` declares no effort limit — pass max_torque");
              out.m_caps.push_back(effort);
            }
            return std::nullopt;
          },
      },
      static_cast<const ControlSpec::variant&>(spec));
  // The spec is moved in only after validation, so a failed bind returns no `Control`.
  if (fault) return std::unexpected(std::move(*fault));
  out.m_spec = std::move(spec);
  return out;
}

zorvane_base::Result<bool, std::string> Control::apply(ControlState& state, const rollout::PolicyWorld& world,
                                                       std::span<const double> a, Command& out) const {
  const std::vector<rollout::RobotRuntime>& robots = world.state.robots.runtimes;
  const ScenePoses& poses = world.state.poses.world;
  // The width is checked before any kind-specific work, so a short action never reads past `a`.
  if (a.size() != m_width) return std::unexpected(cat("action has ", a.size(), " values, the control takes ", m_width));
  // The torque kind needs no robot or pose lookup. An existing `TorqueCommand` in `out` is reused.
  // Each torque is the clamped action times its cap: a = 0.5 with cap 40 gives 20.
  if (const auto* t = std::get_if<ctl::Torque>(&m_spec)) {
    if (!std::holds_alternative<TorqueCommand>(out)) out = TorqueCommand{};
    TorqueCommand& cmd = std::get<TorqueCommand>(out);
    cmd.torques.resize(t->indices.size());
    for (std::size_t i = 0; i < t->indices.size(); ++i) cmd.torques[i] = {t->indices[i], clamp1(a[i]) * m_caps[i]};
    cmd.gravity_compensation = t->gravity_compensation;
    return true;
  }
  if (m_robot.value() >= robots.size()) return std::unexpected(cat("no robot at index ", m_robot.value()));
  const std::vector<double>& q = rollout::joints_of(world.state.poses, m_robot);
  // Reusing the vector in `out` avoids an allocation. Seeding the targets from the current joints
  // makes every joint the control does not list hold its position.
  if (!std::holds_alternative<std::vector<double>>(out)) out = std::vector<double>{};
  std::vector<double>& target = std::get<std::vector<double>>(out);
  target.assign(q.begin(), q.end());
  if (const auto* c = std::get_if<ctl::JointDelta>(&m_spec)) {
    // Each step is `max_step` times the clamped action, so `max_step` 0.05 with a = 2 adds 0.05.
    for (std::size_t i = 0; i < c->indices.size(); ++i) target[c->indices[i]] += c->max_step * clamp1(a[i]);
    return true;
  }
  if (const auto* c = std::get_if<ctl::JointTarget>(&m_spec)) {
    for (std::size_t i = 0; i < c->indices.size(); ++i) {
      const auto [low, high] = c->limits[i];
      // Maps -1 to low, +1 to high and 0 to the midpoint. For example, low -1, high 3 and a = 0.5
      // give -1 + 4·0.5·1.5 = 2.
      target[c->indices[i]] = low + (high - low) * 0.5 * (clamp1(a[i]) + 1.0);
    }
    return true;
  }
  const auto& c = std::get<ctl::TcpDelta>(m_spec);
  // Clipping leaves NaN as it is. A NaN step would only fail to converge,
  // reading as an unreachable step and setting the setpoint: it is refused
  // before anything is touched, as the NaN targets of the joint controls are.
  for (double v : a) {
    if (std::isnan(v)) return std::unexpected(cat("action value ", fmt_num(v), " is not finite"));
  }
  const Scene& scene = *world.model.cell;
  if (m_robot.value() >= scene.robots.size()) return std::unexpected(cat("no robot at index ", m_robot.value()));
  // The first action starts from the TCP link's current pose. Later actions build on the stored
  // setpoint, so steps add up on the commanded pose rather than the measured one.
  const Pose setpoint = state.setpoint ? *state.setpoint
                                       : rollout::link_pose(scene, poses, m_robot,
                                                            zorvane_model::LinkIndex(m_tcp_link));
  Eigen::Vector3d d = c.max_step_m * Eigen::Vector3d(clamp1(a[0]), clamp1(a[1]), clamp1(a[2]));
  // In the TCP frame the step is rotated by the setpoint's orientation, so the x component moves
  // along the tool's own x axis.
  if (m_tcp_frame) d = setpoint.rotation * d;
  Pose goal = setpoint;
  goal.translation = setpoint.translation + d;
  const std::size_t n = c.rotate ? 6 : 3;
  if (c.rotate) {
    const Eigen::Quaterniond r =
        from_rotation_vector(c.max_step_rad * Eigen::Vector3d(clamp1(a[3]), clamp1(a[4]), clamp1(a[5])));
    // In the TCP frame the rotation multiplies on the right, about the tool's axes; in the world
    // frame it multiplies on the left.
    goal.rotation = m_tcp_frame ? setpoint.rotation * r : r * setpoint.rotation;
  }
  // Kept per thread: the preset's fields are set anew every step, and the
  // group's mask is copied into storage that stays warm between steps.
  thread_local zorvane_kin::ik::IkOptions options;
  // The old mask storage is taken out before the preset overwrites `options`, then put back.
  // Assigning `m_mask` into it can then reuse its buffer. With no group bound, the mask ends as
  // `nullopt`.
  std::optional<std::vector<bool>> mask = std::move(options.mask);
  options = zorvane_kin::ik::presets::cartesian_control(c.max_iters);
  options.mask = std::move(mask);
  options.mask = m_mask;
  const zorvane_model::RobotModel& model = *scene.robots[m_robot.value()].model;
  // The solver data is built lazily from the model on the first Cartesian action and kept in the
  // state for later actions.
  if (!state.ik) state.ik = std::make_shared<zorvane_kin::ik::IkData>(model);
  if (!state.answer) state.answer = std::make_shared<zorvane_kin::ik::IkResult>();
  // The goal in the robot's base frame, as the scene's world-frame IK takes
  // it; solved into the kept answer so a warm step allocates nothing.
  const Pose& X_WB = poses.X_WB[m_robot.value()];
  // For a unit quaternion the conjugate is the inverse, so this computes X_BT = X_WB⁻¹ · goal.
  const Eigen::Quaterniond R_BW = X_WB.rotation.conjugate();
  Pose X_BT;
  X_BT.rotation = R_BW * goal.rotation;
  X_BT.translation = R_BW * (goal.translation - X_WB.translation);
  zorvane_kin::ik::IkResult& solved = *state.answer;
  // The current joint values `q` are passed to the solver. Only a solver error becomes an error
  // here; failing to converge is reported through `solved.converged`.
  if (auto r = zorvane_kin::ik::solve_ik_into(model, zorvane_model::LinkIndex(m_tcp_link), X_BT, q, options,
                                              *state.ik, solved);
      !r)
    return std::unexpected(r.error().message());
  // On convergence the setpoint advances and the targets take the solution. Otherwise the setpoint
  // stays put and the arm joints keep their current values.
  bool converged = solved.converged;
  if (converged) {
    state.setpoint = goal;
    target.assign(solved.q.begin(), solved.q.end());
  } else {
    state.setpoint = setpoint;
  }
  // Gripper components follow the n arm components and are written after IK, so they override
  // whatever IK set for those joints. For example, at_minus 0, at_plus 0.04 and a = 0 give 0.02.
  for (std::size_t k = 0; k < c.gripper.size(); ++k) {
    const auto& g = c.gripper[k];
    target[g.joint] = g.at_minus + (g.at_plus - g.at_minus) * 0.5 * (clamp1(a[n + k]) + 1.0);
  }
  // A step that did not converge still returns a valid command, with `false` as the result.
  return converged;
}

}  // namespace zorvane_scene::rl
