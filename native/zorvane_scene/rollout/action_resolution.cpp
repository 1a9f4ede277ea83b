// Step actions resolved once, when the model is built: every robot,
// motion, joint, link, group, obstacle, lane, device, place and policy name
// an action carries becomes an index, so that entering a step looks nothing
// up. A name the cell lacks keeps the text the firing gave for it, in the
// order the firing met it.

#include <algorithm>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/rollout/action_resolution.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

namespace {

using R = ResolvedAction;

// Linear scan on `.name` that returns the first match, so among duplicate names the lowest index
// wins. Returns nullopt when nothing matches.
template <class T>
std::optional<std::size_t> index_named(const std::vector<T>& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return i;
  }
  return std::nullopt;
}

// An absent robot name is passed on as nullopt, so resolve_seq_robot decides what that means. Its
// error is flattened to message text for a Refused.
Resolved<RobotIndex> action_robot(const Scene& scene, const std::optional<std::string>& robot) {
  auto r = seq::resolve_seq_robot(scene, robot ? std::optional<std::string_view>(*robot) : std::nullopt);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

// The group an action names on its robot, if it names one.
Resolved<std::optional<GroupIndex>> optional_group(const Scene& scene, RobotIndex robot,
                                                   const std::optional<std::string>& name) {
  // No group name means no group rather than a refusal. A name the robot's model lacks is refused.
  if (!name) return std::nullopt;
  const auto g = scene.robot_at(robot).model->group_index(*name);
  if (!g) return std::unexpected(cat("unknown group `", *name, "`"));
  return GroupIndex(*g);
}

// A vehicle goto's arrival gear, among its path's `arrive` entries.
std::optional<std::size_t> command_arrival(const seq::Device& device, const seq::DeviceCommand& command) {
  // Only a Goto on a Vehicle has an arrival gear. Its index is the first `arrive` entry whose
  // station matches the goto's station. A station without an arrive entry yields nullopt, not a
  // refusal.
  const auto* go = std::get_if<seq::DeviceCommand::Goto>(&command.value);
  const auto* v = std::get_if<seq::DeviceKind::Vehicle>(&device.kind.value);
  if (go == nullptr || v == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < v->path.arrive.size(); ++i) {
    if (v->path.arrive[i].first == go->station) return i;
  }
  return std::nullopt;
}

// The place a device command names, among the device's own places.
std::optional<std::size_t> command_place(const seq::Device& device, const seq::DeviceCommand& command) {
  using Cmd = seq::DeviceCommand;
  using K = seq::DeviceKind;
  // A Goto on a device that is not a vehicle yields nullopt. A MoveToStop is looked up among the
  // stops of a linear axis or a lift, and every other command or device kind gives nullopt.
  if (const auto* go = std::get_if<Cmd::Goto>(&command.value)) {
    if (const auto* v = std::get_if<K::Vehicle>(&device.kind.value)) return v->path.station(go->station);
    return std::nullopt;
  }
  const auto* to = std::get_if<Cmd::MoveToStop>(&command.value);
  if (to == nullptr) return std::nullopt;
  auto among = [&](const auto& stops) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < stops.size(); ++i) {
      if (stops[i].first == to->stop) return i;
    }
    return std::nullopt;
  };
  if (const auto* a = std::get_if<K::LinearAxis>(&device.kind.value)) return among(a->stops);
  if (const auto* l = std::get_if<K::Lift>(&device.kind.value)) return among(l->stops);
  return std::nullopt;
}

}  // namespace

// In each branch, the first lookup that fails decides the Refused message, in the order that
// branch checks. An action whose own names resolve is never refused for a name that only a later
// step would need.
ResolvedAction resolve_action(const Scene& scene, std::span<const BoolTrack> lanes,
                              std::span<const RegisteredPolicy> policies, const seq::Action& action) {
  using A = seq::Action;
  // Wrapping the text in R lets every visitor branch return the same type.
  auto refused = [](std::string message) { return R{R::Refused{std::move(message)}}; };
  return std::visit(
      Overloaded{
          [&](const A::StartMotion& a) {
            const auto m = index_named(scene.motions, a.motion);
            if (!m) return refused(cat("unknown motion `", a.motion, "`"));
            const motion::Motion& motion = scene.motions[*m];
            return R{R::Motion{MotionIndex(*m), motion.robot, scene.motion_joints(motion),
                               move_group_label(scene, motion.robot, motion)}};
          },
          [&](const A::StartRamp& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            const zorvane_model::RobotModel& model = *scene.robot_at(*robot).model;
            std::vector<DofIndex> joints;
            // Each target joint must exist and be actuated, and the first one that is not refuses
            // the whole ramp. The DOFs keep the order of the targets, and the group label is
            // derived from them.
            for (const auto& [name, value] : a.targets) {
              const auto j = model.joint_index(name);
              if (!j) return refused(cat("unknown joint `", name, "`"));
              const auto& dof = model.joints[j->value()].q_index;
              if (!dof) return refused(cat("joint `", name, "` is not actuated"));
              joints.push_back(*dof);
            }
            std::optional<std::string> group = joints_group_label(scene, *robot, joints);
            return R{R::Ramp{*robot, std::move(joints), std::move(group)}};
          },
          [&](const A::Policy& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            auto group = optional_group(scene, *robot, a.group);
            if (!group) return refused(std::move(group.error()));
            // The policy index is the position of the first registration with the matching name,
            // so the order of `policies` fixes which index an action carries.
            const auto found = std::find_if(policies.begin(), policies.end(),
                                            [&](const RegisteredPolicy& r) { return r.name == a.policy; });
            if (found == policies.end()) {
              return refused(cat("policy `", a.policy, "` is not registered; pass policies={",
                                 zorvane_base::debug_str(a.policy), ": ...}"));
            }
            return R{R::Policy{*robot, *group, PolicyIndex(static_cast<std::size_t>(found - policies.begin()))}};
          },
          [&](const A::Attach& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            const zorvane_model::RobotModel& model = *scene.robot_at(*robot).model;
            const auto object = scene.obstacle_index(a.object);
            // The physics hold's link and object, with the refusals that
            // path gives.
            Resolved<R::Attach::Hold> hold = [&]() -> Resolved<R::Attach::Hold> {
              LinkIndex link;
              if (a.link) {
                const auto found = model.link_index(*a.link);
                if (!found) return std::unexpected(cat("unknown link `", *a.link, "`"));
                link = *found;
              } else {
                auto group = scene.resolve_group(*robot, a.group, std::nullopt);
                if (!group) return std::unexpected(group.error().message());
                link = scene.group_tip(*robot, *group);
              }
              if (!object) return std::unexpected(cat("unknown obstacle `", a.object, "`"));
              return R::Attach::Hold{link, *object};
            }();
            Resolved<R::Attach::Carry> carry = [&]() -> Resolved<R::Attach::Carry> {
              auto links = scene.attach_links(*robot, AttachOptions{a.group, a.link, a.touch_links});
              if (!links) return std::unexpected(links.error().message());
              return R::Attach::Carry{links->first, std::move(links->second)};
            }();
            return R{R::Attach{*robot, std::move(hold), std::move(carry), object}};
          },
          [&](const A::Track& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            const zorvane_model::RobotModel& model = *scene.robot_at(*robot).model;
            std::optional<LinkIndex> named;
            if (a.link) {
              named = model.link_index(*a.link);
              if (!named) return refused(cat("unknown link `", *a.link, "`"));
            }
            auto arm = scene.resolve_group(*robot, a.group, named);
            if (!arm) return refused(arm.error().message());
            const auto object = scene.obstacle_index(a.object);
            if (!object) return refused(cat("unknown obstacle `", a.object, "`"));
            // The servoed link is the named link when one is given, otherwise the tool mount of
            // the resolved group.
            const LinkIndex servoed = named ? *named : scene.group_tool_mount(*robot, *arm);
            std::optional<GroupIndex> group;
            if (*arm) group = GroupIndex(**arm);
            return R{R::Track{*robot, group, servoed, scene.group_joints(*robot, *arm), *object}};
          },
          [&](const A::Untrack& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            auto group = optional_group(scene, *robot, a.group);
            if (!group) return refused(std::move(group.error()));
            return R{R::Untrack{*robot, *group}};
          },
          [&](const A::Detach& a) { return R{R::Detach{scene.obstacle_index(a.object)}}; },
          [&](const A::Set& a) {
            // The first lane whose name equals the signal is chosen.
            for (std::size_t i = 0; i < lanes.size(); ++i) {
              if (lanes[i].name == a.signal) return R{R::Set{LaneIndex(i)}};
            }
            return refused(cat("unknown signal `", a.signal, "`"));
          },
          [&](const A::Device& a) {
            const auto d = index_named(scene.devices, a.device);
            if (!d) return refused(cat("unknown device `", a.device, "`"));
            const seq::Device& device = scene.devices[*d];
            // An unknown place or arrival gear leaves that field empty without refusing the device
            // action.
            return R{R::Device{DeviceIndex(*d), command_place(device, a.command), command_arrival(device, a.command)}};
          },
          [&](const A::StartToolpath& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            return R{R::Toolpath{*robot}};
          },
          [&](const A::Crouch& a) {
            auto robot = action_robot(scene, a.robot);
            if (!robot) return refused(std::move(robot.error()));
            return R{R::Crouch{*robot}};
          },
      },
      action.value);
}

// A model with fewer than two groups gets no label, so single-group robots are never labelled.
std::optional<std::string> move_group_label(const Scene& scene, RobotIndex robot, const motion::Motion& motion) {
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  if (model.groups().size() < 2) return std::nullopt;
  if (auto g = motion::motion_group(model, motion)) return g->name;
  return std::nullopt;
}

// Returns the first group, in model order, that contains every given DOF. For groups arm {0..5}
// and rail {6}, the joints {6} give "rail", while {5,6} give no label. An empty joint list matches
// the first group, because all_of over nothing is true.
std::optional<std::string> joints_group_label(const Scene& scene, RobotIndex robot, std::span<const DofIndex> joints) {
  const auto& groups = scene.robot_at(robot).model->groups();
  if (groups.size() < 2) return std::nullopt;
  for (const zorvane_model::Group& g : groups) {
    const bool all = std::all_of(joints.begin(), joints.end(), [&](DofIndex j) {
      return std::find(g.joints.begin(), g.joints.end(), j) != g.joints.end();
    });
    if (all) return g.name;
  }
  return std::nullopt;
}

}  // namespace zorvane_scene::rollout
