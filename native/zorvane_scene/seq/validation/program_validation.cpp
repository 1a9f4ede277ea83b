/*
 * Validates sequence programs against a scene before they run. validate_steps walks the steps in
 * order, checking each action with validate_action, which updates the held objects, and with
 * validate_tracking, which updates the per-robot track claims. It then refuses two actions in one
 * step that start moves on the same robot DOFs, and checks the step's transition last. Branching
 * steps validate each arm on a copy of the ValidationState, require every arm to end in the same
 * state, and carry that state on. ValidationState::from_scene seeds the walk from the scene's
 * attachments, and validate_program_ownership separately checks that each robot, arm, device and
 * written signal is commanded by a single sequence.
 */
#include "zorvane_scene/seq/validation/program_validation.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/check_support.hpp"
#include "zorvane_scene/seq/validation/gait_checks.hpp"

namespace zorvane_scene::seq {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_model::JointIndex;
using zorvane_model::RobotModel;
using zorvane_scene::detail::fail;
using zorvane_scene::detail::not_negative;
using zorvane_scene::detail::Overloaded;
using zorvane_scene::detail::positive;

namespace {

using Check = Result<void, ValidationError>;

// Maps each item to a name with name_of and joins them with ", "; the lists of stations, stops,
// robots and tracking groups in the error texts are built this way.
template <class T, class F>
std::string join_names(const std::vector<T>& items, F&& name_of) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const T& item : items) names.emplace_back(name_of(item));
  return zorvane_base::join(names, ", ");
}

const RobotModel& model_of(const Scene& scene, RobotIndex robot) { return *scene.robot_at(robot).model; }

// True when any DOF of a also appears in b; an empty span on either side gives false. The nested
// scan is quadratic, which suits short joint lists.
bool shares_joint(std::span<const DofIndex> a, std::span<const DofIndex> b) {
  return std::any_of(a.begin(), a.end(), [&](DofIndex j) { return std::find(b.begin(), b.end(), j) != b.end(); });
}

// The DOFs driving a link, nearest first (mimic followers stand for their
// leaders, as driving_joints gives them).
std::vector<DofIndex> driving_dofs(const RobotModel& model, LinkIndex link) {
  std::vector<DofIndex> out;
  for (JointIndex j : model.driving_joints(link)) {
    // Joints without a DOF of their own are skipped, so the result can be shorter than
    // driving_joints and holds only DOFs that can be compared against group joints.
    if (const auto dof = model.joints[j.value()].q_index) out.push_back(*dof);
  }
  return out;
}

// Linear scan by name: the first device with that name wins, and nullptr means none.
const Device* find_device(const Scene& scene, std::string_view name) {
  for (const Device& d : scene.devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

bool is_declared_signal(const Scene& scene, std::string_view name) {
  return std::any_of(scene.signals.begin(), scene.signals.end(), [&](const SignalDef& s) { return s.name == name; });
}

bool is_sensor(const Scene& scene, std::string_view name) {
  return std::any_of(scene.sensors.begin(), scene.sensors.end(), [&](const Sensor& s) { return s.name == name; });
}

// A lane a condition may read: a declared signal, a sensor, or a linear
// axis's stop lane "axis/stop".
bool is_readable_lane(const Scene& scene, std::string_view name) {
  // Declared signals and sensors are tried first; only then are axis stop lanes searched.
  if (is_declared_signal(scene, name) || is_sensor(scene, name)) return true;
  for (const Device& d : scene.devices) {
    const auto* axis = std::get_if<DeviceKind::LinearAxis>(&d.kind.value);
    if (!axis) continue;
    for (const auto& [stop, position] : axis->stops) {
      // The length test together with the prefix and suffix tests pins the name to exactly
      // "device/stop": for axis "slide" with stop "home", the length is 5 + 1 + 4 = 10 and the '/'
      // must sit at index 5, so "slide/homes" or "slidex/home" fail.
      if (name.size() == d.name.size() + 1 + stop.size() && name.starts_with(d.name) && name[d.name.size()] == '/' &&
          name.ends_with(stop)) {
        return true;
      }
    }
  }
  return false;
}

// The grasping or tracked link and the arm of an Attach or a Track: the
// named link ("unknown link `{}`"), and the arm resolved from the named arm
// and link by the scene's group resolution (its text on failure).
struct ArmChoice {
  // Set only when the action names a link; it then also steers the group resolution.
  std::optional<LinkIndex> link;
  std::optional<std::size_t> group;
};

struct Grasp {
  RobotIndex robot;
  ArmChoice arm;
};

// The link is looked up before the group so resolve_group can take it into account; an unknown
// link fails before any group resolution happens.
Result<ArmChoice, ValidationError> resolve_arm(const Scene& scene, RobotIndex robot,
                                               const std::optional<std::string>& link,
                                               const std::optional<std::string>& group) {
  ArmChoice out;
  if (link) {
    out.link = model_of(scene, robot).link_index(*link);
    if (!out.link) return fail(cat("unknown link `", *link, "`"));
  }
  // Both the optional group name and the optional link go to the scene's group resolution; how it
  // picks an arm from them, and its failure text, are resolve_group's.
  auto resolved = scene.resolve_group(robot, group ? std::optional<std::string_view>(*group) : std::nullopt, out.link);
  if (!resolved) return fail(resolved.error().message());
  out.group = *resolved;
  return out;
}

// What an Attach or a Track names, resolved in this order: the robot, the
// obstacle ("unknown obstacle `{}`"), the link and the arm.
template <class GraspAction>
Result<Grasp, ValidationError> resolve_grasp(const Scene& scene, const GraspAction& a) {
  // Each resolution returns at the first failure, so the message names the earliest bad field in
  // the order robot, obstacle, link, arm.
  auto r = resolve_seq_robot(scene, a.robot);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!scene.obstacle_index(a.object)) return fail(cat("unknown obstacle `", a.object, "`"));
  auto arm = resolve_arm(scene, *r, a.link, a.group);
  if (!arm) return std::unexpected(std::move(arm.error()));
  return Grasp{*r, *arm};
}

// Commands are sorted out in stages: a vehicle takes only Goto, Goto is refused on every other
// kind, a conveyor has its own table, Advance is refused on every non-conveyor, and the last visit
// handles the remaining kinds. That staging is why later branches can accept Goto or Advance as
// already refused.
Check validate_device_command(const Scene& scene, const Action::Device& a, const ActionPlace& place) {
  const Device* device = find_device(scene, a.device);
  if (!device) return fail(cat("unknown device `", a.device, "`"));
  const std::string& name = device->name;
  const DeviceCommand::Variant& command = a.command.value;
  // Shared by the conveyor and source tables, where a move_to with a stop name lands on a device
  // without stops.
  const auto not_a_stop_device = [&] {
    return fail(cat("`", name, "` is not a lift or an axis with named stops; move_to with a stop name drives one of those"));
  };

  if (const auto* vehicle = std::get_if<DeviceKind::Vehicle>(&device->kind.value)) {
    const auto* go = std::get_if<DeviceCommand::Goto>(&command);
    if (!go) return fail(cat("vehicle `", name, "` only takes goto commands"));
    // An unknown station fails with the full list of the vehicle's station names.
    if (!vehicle->path.station(go->station)) {
      return fail(cat("vehicle `", name, "` has no station `", go->station, "` (stations: ",
                      join_names(vehicle->path.stations, [](const auto& s) { return s.first; }), ")"));
    }
    return {};
  }
  if (std::holds_alternative<DeviceCommand::Goto>(command)) {
    return fail(cat("`", name, "` is not a vehicle; goto drives a vehicle to a station"));
  }
  if (const auto* conveyor = std::get_if<DeviceKind::Conveyor>(&device->kind.value)) {
    return std::visit(
        Overloaded{
            [](const DeviceCommand::Start&) -> Check { return {}; },
            [](const DeviceCommand::Stop&) -> Check { return {}; },
            [](const DeviceCommand::SetSpeed& c) -> Check {
              // For a conveyor any finite speed passes, zero and negative included; only NaN and
              // the infinities are refused.
              if (!std::isfinite(c.speed)) return fail(cat("set_speed(", c.speed, ") is not finite"));
              return {};
            },
            [&](const DeviceCommand::MoveTo&) -> Check {
              return fail(cat("conveyor `", name, "` has no position; use start/stop"));
            },
            [](const DeviceCommand::Goto&) -> Check { return {}; },  // refused above
            [&](const DeviceCommand::Advance& c) -> Check {
              // The distance must be finite and at least zero, so advance(0) passes.
              if (!not_negative(c.distance)) return fail(cat("advance(", c.distance, ") is not a distance"));
              // Written as a negated >= so that a NaN velocity norm also counts as zero speed.
              if (!(conveyor->velocity.norm() >= 1e-12)) {
                return fail(cat("conveyor `", name, "` has zero speed; a fixed advance needs a velocity to run at"));
              }
              return {};
            },
            [&](const DeviceCommand::MoveToStop&) -> Check { return not_a_stop_device(); },
        },
        command);
  }
  if (std::holds_alternative<DeviceCommand::Advance>(command)) {
    return fail(cat("`", name, "` is not a conveyor; advance is the indexed-transfer command"));
  }
  return std::visit(
      Overloaded{
          [](const DeviceKind::Conveyor&) -> Check { return {}; },  // handled above
          [](const DeviceKind::Vehicle&) -> Check { return {}; },   // handled above
          [&](const DeviceKind::LinearAxis& axis) -> Check {
            if (const auto* move = std::get_if<DeviceCommand::MoveTo>(&command)) {
              // The range is inclusive with 1e-9 slack, and isfinite catches NaN. With range [0,
              // 0.5], 0.5000000005 passes and 0.51 fails.
              if (!(std::isfinite(move->position) && axis.range[0] - 1e-9 <= move->position &&
                    move->position <= axis.range[1] + 1e-9)) {
                // The location text is built only from the parts of place that are non-empty, e.g.
                // " in step `pick` of sequence `main`", or nothing at all when both are empty.
                std::string where;
                if (!place.step.empty()) where += cat(" in step `", place.step, "`");
                if (!place.program.empty()) where += cat(" of sequence `", place.program, "`");
                return fail(cat("axis `", name, "` cannot move_to(", move->position, ")", where,
                                ": outside the axis range [", axis.range[0], ", ", axis.range[1], "]"));
              }
              return {};
            }
            if (const auto* stop = std::get_if<DeviceCommand::MoveToStop>(&command)) {
              for (const auto& [stop_name, position] : axis.stops) {
                if (stop_name == stop->stop) return {};
              }
              // An axis with no stops lists "none" rather than an empty list.
              const std::string stops =
                  axis.stops.empty() ? "none" : join_names(axis.stops, [](const auto& s) { return s.first; });
              return fail(cat("axis `", name, "` has no stop `", stop->stop, "` (stops: ", stops, ")"));
            }
            return fail(cat("axis `", name, "` only takes move_to commands (a position, or one of its stops)"));
          },
          [&](const DeviceKind::Source&) -> Check {
            return std::visit(
                Overloaded{
                    [](const DeviceCommand::Start&) -> Check { return {}; },
                    [](const DeviceCommand::Stop&) -> Check { return {}; },
                    [](const DeviceCommand::SetSpeed& c) -> Check {
                      // For a source the value is a feed period: zero passes, while negative, NaN
                      // and infinite values fail.
                      if (!not_negative(c.speed)) return fail(cat("set_speed(", c.speed, ") is not a feed period"));
                      return {};
                    },
                    [&](const DeviceCommand::MoveTo&) -> Check {
                      return fail(cat("source `", name, "` has no position; use start/stop"));
                    },
                    [](const DeviceCommand::Goto&) -> Check { return {}; },     // refused above
                    [](const DeviceCommand::Advance&) -> Check { return {}; },  // refused above
                    [&](const DeviceCommand::MoveToStop&) -> Check { return not_a_stop_device(); },
                },
                command);
          },
          [&](const DeviceKind::Sink&) -> Check {
            // A sink refuses every command kind.
            return fail(cat("sink `", name, "` is always collecting and takes no command"));
          },
          [&](const DeviceKind::Lift& lift) -> Check {
            // A lift accepts only a named stop; an unknown stop lists the lift's stops.
            if (const auto* stop = std::get_if<DeviceCommand::MoveToStop>(&command)) {
              for (const auto& [stop_name, position] : lift.stops) {
                if (stop_name == stop->stop) return {};
              }
              return fail(cat("lift `", name, "` has no stop `", stop->stop, "` (stops: ",
                              join_names(lift.stops, [](const auto& s) { return s.first; }), ")"));
            }
            // Every other command gets a hint that quotes the lift's name through debug_str.
            return fail(cat("lift `", name, "` moves to named stops; use zv.seq.move_to(", debug_str(name), R"(, "2F"))"));
          },
      },
      device->kind.value);
}

// A condition may read only names that is_readable_lane accepts; the hint mentions signals and
// sensors but not axis stop lanes.
Check require_lane(const Scene& scene, std::string_view name) {
  if (!is_readable_lane(scene, name)) {
    return fail(cat("unknown signal `", name, "` (declare it with define_signal or add a sensor)"));
  }
  return {};
}

// Groups recurse, one level per call: only ever entered once the public
// entries have bounded the nesting.
Check validate_group(const Scene& scene, const std::vector<Condition>& members);

// Does no nesting check of its own: validate_condition and the outermost validate_steps_impl call
// nesting_fault first, so the recursion through validate_group stays bounded.
Check validate_condition_impl(const Scene& scene, const Condition& condition) {
  return std::visit(
      Overloaded{
          [](const Condition::Immediately&) -> Check { return {}; },
          [](const Condition::Done&) -> Check { return {}; },
          [&](const Condition::RobotDone& c) -> Check {
            // robot_done only needs its robot to resolve.
            if (auto r = resolve_seq_robot(scene, c.robot); !r) return std::unexpected(std::move(r.error()));
            return {};
          },
          [&](const Condition::GroupDone& c) -> Check {
            auto r = resolve_seq_robot(scene, c.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            // The group is looked up on the model of the resolved robot, so the same group name
            // can be valid on one robot and unknown on another.
            if (!model_of(scene, *r).group_index(c.group)) {
              return fail(cat("unknown group `", c.group, "` on `", scene.robot_at(*r).name, "`"));
            }
            return {};
          },
          [](const Condition::Elapsed& c) -> Check {
            // Zero seconds passes; negative, NaN and infinite values fail.
            if (!not_negative(c.seconds)) return fail(cat("elapsed seconds must be >= 0, got ", c.seconds));
            return {};
          },
          [&](const Condition::Signal& c) -> Check { return require_lane(scene, c.name); },
          [&](const Condition::Rising& c) -> Check { return require_lane(scene, c.name); },
          [&](const Condition::Falling& c) -> Check { return require_lane(scene, c.name); },
          [&](const Condition::DeviceDone& c) -> Check {
            const Device* device = find_device(scene, c.device);
            if (!device) return fail(cat("unknown device `", c.device, "`"));
            // Only Source and Sink lack an in-position; every conveyor passes here, whether or not
            // it has been advanced.
            const bool positions = std::visit(Overloaded{
                                                  [](const DeviceKind::Conveyor&) { return true; },
                                                  [](const DeviceKind::LinearAxis&) { return true; },
                                                  [](const DeviceKind::Vehicle&) { return true; },
                                                  [](const DeviceKind::Lift&) { return true; },
                                                  [](const DeviceKind::Source&) { return false; },
                                                  [](const DeviceKind::Sink&) { return false; },
                                              },
                                              device->kind.value);
            if (!positions) {
              return fail(cat("`device_done` waits for a positioning device (linear axis, vehicle, or an advancing "
                              "conveyor); `",
                              device->name, "` has no in-position"));
            }
            return {};
          },
          [&](const Condition::All& c) -> Check { return validate_group(scene, c.conditions); },
          [&](const Condition::Any& c) -> Check { return validate_group(scene, c.conditions); },
      },
      condition.value);
}

Check validate_group(const Scene& scene, const std::vector<Condition>& members) {
  // An empty all/any group is refused rather than given a vacuous truth value.
  if (members.empty()) return fail("empty condition group");
  for (const Condition& m : members) {
    // The first failing member's error is returned unchanged, and later members are not checked.
    if (auto r = validate_condition_impl(scene, m); !r) return r;
  }
  return {};
}

// The joints one action of a step claims: (robot, DOFs), none for actions
// that start no move. Run after the step's actions passed their checks.
std::optional<std::pair<RobotIndex, std::vector<DofIndex>>> joint_claim(const Scene& scene, const Action& action) {
  using Claim = std::optional<std::pair<RobotIndex, std::vector<DofIndex>>>;
  // A robot that does not resolve just yields no claim; the step's action checks have already
  // reported such errors.
  const auto robot = [&](const std::optional<std::string>& name) -> std::optional<RobotIndex> {
    auto r = resolve_seq_robot(scene, name);
    return r ? std::optional<RobotIndex>(*r) : std::nullopt;
  };
  return std::visit(
      Overloaded{
          [&](const Action::StartMotion& a) -> Claim {
            const motion::Motion* m = scene.motion(a.motion);
            if (!m) return std::nullopt;
            // A motion claims the DOFs of motion_joints on its own robot, with no robot name from
            // the action involved.
            return std::pair{m->robot, scene.motion_joints(*m)};
          },
          [&](const Action::StartRamp& a) -> Claim {
            const auto r = robot(a.robot);
            if (!r) return std::nullopt;
            // A ramp claims the driver joints of its targets, so two ramps on different joints of
            // one robot do not collide.
            return std::pair{*r, Scene::driver_joints(scene.robot_at(*r), a.targets)};
          },
          [&](const Action::Policy& a) -> Claim {
            const auto r = robot(a.robot);
            if (!r) return std::nullopt;
            // A policy without a group, or with a group the model lacks, passes nullopt and claims
            // whatever group_joints gives for no group.
            const auto group = a.group ? model_of(scene, *r).group_index(*a.group) : std::nullopt;
            return std::pair{*r, scene.group_joints(*r, group)};
          },
          [&](const Action::StartToolpath& a) -> Claim {
            const auto r = robot(a.robot);
            if (!r) return std::nullopt;
            // A toolpath always claims group_joints with no group.
            return std::pair{*r, scene.group_joints(*r, std::nullopt)};
          },
          [&](const Action::Crouch& a) -> Claim {
            const auto r = robot(a.robot);
            if (!r) return std::nullopt;
            // A crouch claims its leg DOFs; when the gait does not resolve it claims nothing.
            auto legs = crouch_legs(scene, *r);
            if (!legs) return std::nullopt;
            return std::pair{*r, std::move(*legs)};
          },
          [](const Action::Attach&) -> Claim { return std::nullopt; },
          [](const Action::Track&) -> Claim { return std::nullopt; },
          [](const Action::Untrack&) -> Claim { return std::nullopt; },
          [](const Action::Detach&) -> Claim { return std::nullopt; },
          [](const Action::Set&) -> Claim { return std::nullopt; },
          [](const Action::Device&) -> Claim { return std::nullopt; },
      },
      action.value);
}

// outermost limits the nesting check to top-level steps; arm steps reach here through recursion
// with outermost false.
Check validate_steps_impl(const Scene& scene, std::span<const Step> steps, ValidationState& state, bool outermost,
                          std::string_view program) {
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    // The fault carries k, the step's position in this span, so inside an arm it counts from that
    // arm's first step; arm_fail passes on only the message text.
    const auto step_fail = [k](std::string text) {
      return std::unexpected(ValidationError(validation_error::StepFault{k, std::move(text)}));
    };
    // Arm steps were bounded with their branching step.
    if (outermost) {
      if (auto deep = nesting_fault(step)) return step_fail(std::move(*deep));
    }

    // A non-empty select makes a branching step: it may have neither actions nor a transition of
    // its own.
    if (!step.select.empty()) {
      if (!step.actions.empty()) {
        return step_fail("a branching step fires no actions — put them in the step before, or inside the arms");
      }
      if (!std::holds_alternative<Condition::Immediately>(step.transition.value)) {
        return step_fail("a branching step's arms are its transitions; leave its own transition empty (immediately)");
      }
      // Holds the state the first arm ended in; every later arm must match it.
      std::optional<ValidationState> first;
      for (std::size_t m = 0; m < step.select.size(); ++m) {
        const SelectArm& arm = step.select[m];
        const auto arm_fail = [&](const std::string& text) {
          // Arms are numbered from one in messages: m = 0 reads "arm 1".
          return step_fail(cat("arm ", m + 1, " of `", step.name, "`: ", text));
        };
        // An arm's condition cannot wait on done, because the branching step itself starts no
        // motion or ramp.
        if (arm.condition.mentions_done()) {
          return arm_fail("`done` waits for a motion/ramp, but a branching step starts none — await it in the step before");
        }
        if (auto r = validate_condition_impl(scene, arm.condition); !r) return arm_fail(r.error().message());
        // Each arm starts from a copy of the state entering the branch, so one arm's attaches,
        // detaches and tracks never leak into its sibling.
        ValidationState arm_state = state;
        if (auto r = validate_steps_impl(scene, arm.steps, arm_state, false, program); !r) {
          return arm_fail(r.error().message());
        }
        // Any difference from the first arm's end state fails, e.g. one arm detaches a part and
        // another keeps holding it.
        if (!first) {
          first = std::move(arm_state);
        } else if (arm_state != *first) {
          return step_fail(cat("the arms of `", step.name,
                               "` rejoin with different grasp/tracking state — end every arm the same way (release or "
                               "hand over before rejoining)"));
        }
      }
      // select is non-empty here, so first is set; the agreed state replaces the caller's, and
      // continue skips the action and transition checks that a branching step has nothing for.
      state = std::move(*first);
      continue;
    }

    // For each action, validate_action runs before validate_tracking. Both mutate state, so a
    // later action in the same step, or in a later step, sees an earlier attach or track.
    for (const Action& action : step.actions) {
      if (auto r = validate_action(scene, action, state.held, ActionPlace{program, step.name}); !r) {
        return step_fail(r.error().message());
      }
      if (auto r = validate_tracking(scene, action, state.claims); !r) return step_fail(r.error().message());
    }
    // Claims are local to this step: only the moves started together are compared, never moves
    // from earlier steps.
    std::vector<std::pair<RobotIndex, std::vector<DofIndex>>> claims;
    for (const Action& action : step.actions) {
      auto claim = joint_claim(scene, action);
      if (!claim) continue;
      // Each new claim is checked against the claims collected so far on the same robot, and the
      // first shared DOF fails. Example: two ramps that both target the same shoulder DOF in one
      // step.
      for (const auto& [robot, joints] : claims) {
        if (robot != claim->first) continue;
        for (DofIndex j : claim->second) {
          if (std::find(joints.begin(), joints.end(), j) == joints.end()) continue;
          const RobotModel& model = model_of(scene, robot);
          // The DOF is mapped back to its joint through model.actuated, so the message names the
          // joint.
          return step_fail(cat("a step can start at most one motion or ramp per robot arm (they drive the same joints); `",
                               model.joints[model.actuated[j.value()].value()].name, "` of `",
                               scene.robot_at(robot).name, "` already has one"));
        }
      }
      claims.push_back(std::move(*claim));
    }
    // done needs at least one action in this step that claims joints; an attach, set or device
    // command alone does not count.
    if (claims.empty() && step.transition.mentions_done()) {
      return step_fail("`done` waits for a motion/ramp, but this step starts none");
    }
    // The transition is checked last, after the step's actions and their claims.
    if (auto r = validate_condition_impl(scene, step.transition); !r) return step_fail(r.error().message());
  }
  return {};
}

}  // namespace

// held starts from the scene's attachments as obstacle → (robot, link); insert_or_assign makes a
// later attachment of the same obstacle overwrite an earlier one. claims gets one empty list per
// robot, so no tracks are active at the start.
ValidationState ValidationState::from_scene(const Scene& scene) {
  ValidationState state;
  for (const Attachment& a : scene.attachments) state.held.insert_or_assign(a.obstacle, std::pair{a.robot, a.link});
  state.claims.resize(scene.robots.size());
  return state;
}

// A named robot must exist. An unnamed one is accepted only when the scene has exactly one robot,
// which is index 0; zero robots fails with "the scene has 0 robots".
Result<RobotIndex, ValidationError> resolve_seq_robot(const Scene& scene, std::optional<std::string_view> name) {
  // The list of names is built only when an error needs it.
  const auto robot_names = [&] { return join_names(scene.robots, [](const SceneRobot& r) { return r.name; }); };
  if (name) {
    if (const auto index = scene.robot_index(*name)) return *index;
    return fail(cat("unknown robot `", *name, "` (robots: ", robot_names(), ")"));
  }
  if (scene.robots.size() == 1) return RobotIndex(0);
  return fail(cat("the scene has ", scene.robots.size(), " robots; give the action a robot (one of: ", robot_names(), ")"));
}

// Returns the name of the first group that holds every DOF the ramp targets, or nullopt, which
// makes the ramp count for the whole robot. Example: two targets both in group "left" give "left",
// while one in "left" and one in "right" give nullopt.
std::optional<std::string> ramp_arm(const Scene& scene, RobotIndex robot,
                                    std::span<const std::pair<std::string, double>> targets) {
  const RobotModel& model = model_of(scene, robot);
  std::vector<zorvane_model::Group> groups = model.groups();
  // A robot with one group or none has no arms to tell apart.
  if (groups.size() <= 1) return std::nullopt;
  std::vector<DofIndex> dofs;
  for (const auto& [joint, target] : targets) {
    const auto j = model.joint_index(joint);
    // Unknown joint names are skipped; validate_action reports them.
    if (!j) continue;
    // A joint without a DOF of its own (fixed, or a mimic follower) is in
    // no group, so no group holds them all.
    const auto dof = model.joints[j->value()].q_index;
    if (!dof) return std::nullopt;
    dofs.push_back(*dof);
  }
  // No target that names a known joint means no arm.
  if (dofs.empty()) return std::nullopt;
  for (zorvane_model::Group& g : groups) {
    const bool holds_all = std::all_of(dofs.begin(), dofs.end(), [&](DofIndex d) {
      return std::find(g.joints.begin(), g.joints.end(), d) != g.joints.end();
    });
    // When several groups hold all the DOFs, the first in groups() order is taken.
    if (holds_all) return std::move(g.name);
  }
  return std::nullopt;
}

Result<void, ValidationError> validate_steps(const Scene& scene, std::span<const Step> steps, ValidationState& state,
                                             std::string_view program) {
  // Top-level entry: outermost is true so every top-level step is checked for nesting depth before
  // its contents are walked.
  return validate_steps_impl(scene, steps, state, true, program);
}

Result<void, ValidationError> validate_condition(const Scene& scene, const Condition& condition) {
  // The depth is checked before any recursion, so deep All/Any trees are refused without being
  // walked.
  if (auto deep = nesting_fault(condition)) return fail(std::move(*deep));
  return validate_condition_impl(scene, condition);
}

// Checks one action against the scene. held is the only state it changes: attach adds an entry and
// detach removes one.
Result<void, ValidationError> validate_action(const Scene& scene, const Action& action, HeldObjects& held,
                                              const ActionPlace& place) {
  const auto robot = [&](const std::optional<std::string>& name) { return resolve_seq_robot(scene, name); };
  return std::visit(
      Overloaded{
          [&](const Action::StartMotion& a) -> Check {
            const motion::Motion* m = scene.motion(a.motion);
            // An unknown motion or one with no segments fails; its joints are looked at only
            // later, in validate_tracking and joint_claim.
            if (!m) return fail(cat("unknown motion `", a.motion, "`"));
            if (m->segments.empty()) return fail(cat("motion `", a.motion, "` has no segments"));
            return {};
          },
          [&](const Action::StartRamp& a) -> Check {
            auto r = robot(a.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            // A ramp needs at least one target and a finite duration above zero.
            if (a.targets.empty()) return fail("ramp has no target joints");
            if (!positive(a.duration)) return fail(cat("ramp duration must be positive, got ", a.duration));
            const RobotModel& model = model_of(scene, *r);
            for (const auto& [joint, target] : a.targets) {
              const auto j = model.joint_index(joint);
              if (!j) return fail(cat("unknown joint `", joint, "`"));
              const zorvane_model::Joint& jt = model.joints[j->value()];
              // A joint without its own DOF is refused, and for a mimic follower the message
              // points to the leader joint that drives it.
              if (!jt.q_index) {
                if (jt.mimic) {
                  return fail(cat("joint `", joint, "` follows `", model.joints[jt.mimic->joint.value()].name,
                                  "`; ramp that joint instead"));
                }
                return fail(cat("joint `", joint, "` is not actuated"));
              }
              // Joints with limits are range-checked with 1e-9 slack at both ends.
              if (const auto b = jt.position_limits()) {
                // Written so that NaN fails too.
                if (!(b->first - 1e-9 <= target && target <= b->second + 1e-9)) {
                  return fail(cat("ramp target ", target, " for `", joint, "` is outside [", b->first, ", ", b->second,
                                  "]"));
                }
              } else if (!std::isfinite(target)) {
                // A joint without limits has no range to catch NaN or an
                // infinity, which would reach every later stage.
                return fail(cat("ramp target ", target, " for `", joint, "` is not finite"));
              }
            }
            return {};
          },
          [&](const Action::Policy& a) -> Check {
            // The policy name is checked before the robot, so an empty name is reported even when
            // the robot is also unknown.
            if (a.policy.empty()) return fail("policy step names no policy");
            auto r = robot(a.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            if (a.group && !model_of(scene, *r).group_index(*a.group)) {
              return fail(cat("unknown group `", *a.group, "` on `", scene.robot_at(*r).name, "`"));
            }
            if (!positive(a.hz)) return fail(cat("policy rate must be positive, got ", a.hz, " Hz"));
            // Both the rate and max_duration must be finite and above zero.
            if (!positive(a.max_duration)) return fail(cat("policy max_duration must be positive, got ", a.max_duration));
            return {};
          },
          [&](const Action::Attach& a) -> Check {
            auto g = resolve_grasp(scene, a);
            if (!g) return std::unexpected(std::move(g.error()));
            // The holding link is the named link, or otherwise the tip of the resolved arm.
            const LinkIndex link = g->arm.link ? *g->arm.link : scene.group_tip(g->robot, g->arm.group);
            // An object held by any robot, this one included, cannot be attached again; a handover
            // is written as detach followed by attach.
            if (const auto it = held.find(a.object); it != held.end()) {
              return fail(cat("`", a.object, "` is already attached to `", scene.robot_at(it->second.first).name,
                              "`; detach it first (a handover is detach → attach)"));
            }
            // Recording the hold lets later detach and track actions in this and following steps
            // see it.
            held.emplace(a.object, std::pair{g->robot, link});
            return {};
          },
          [&](const Action::Track& a) -> Check {
            auto g = resolve_grasp(scene, a);
            if (!g) return std::unexpected(std::move(g.error()));
            // Tracking is refused only when this same robot holds the object and the tracking arm
            // shares a DOF with the joints that drive the holding link, meaning the arm is already
            // carrying it. An object held by another robot or another arm can be tracked.
            if (const auto it = held.find(a.object); it != held.end() && it->second.first == g->robot) {
              const std::vector<DofIndex> arm_joints = scene.group_joints(g->robot, g->arm.group);
              if (shares_joint(driving_dofs(model_of(scene, g->robot), it->second.second), arm_joints)) {
                return fail(cat("`", a.object, "` is already grasped by this arm; there is nothing to track"));
              }
            }
            return {};
          },
          [&](const Action::Untrack& a) -> Check {
            // Only the robot is resolved here; whether a track exists is validate_tracking's
            // check.
            if (auto r = robot(a.robot); !r) return std::unexpected(std::move(r.error()));
            return {};
          },
          [&](const Action::Detach& a) -> Check {
            // The obstacle must exist and be in held at this point of the walk; it is then
            // removed, so a second detach fails.
            if (!scene.obstacle_index(a.object)) return fail(cat("unknown obstacle `", a.object, "`"));
            const auto it = held.find(a.object);
            if (it == held.end()) return fail(cat("`", a.object, "` is not attached at this point in the sequence"));
            held.erase(it);
            return {};
          },
          [&](const Action::Set& a) -> Check {
            // A name declared as a signal is writable even if a sensor has the same name, since
            // the signal test comes first.
            if (is_declared_signal(scene, a.signal)) return {};
            if (is_sensor(scene, a.signal)) return fail(cat("sensor `", a.signal, "` is a read-only input"));
            return fail(cat("unknown signal `", a.signal, "` (declare it with define_signal)"));
          },
          [&](const Action::Device& a) -> Check { return validate_device_command(scene, a, place); },
          [&](const Action::StartToolpath& a) -> Check {
            if (auto r = robot(a.robot); !r) return std::unexpected(std::move(r.error()));
            const toolpath::Toolpath* path = scene.toolpath(a.toolpath);
            if (!path) return fail(cat("unknown toolpath `", a.toolpath, "`"));
            // At least one move must carry targets; a toolpath whose moves are all empty fails.
            const bool any_target = std::any_of(path->moves.begin(), path->moves.end(),
                                                [](const toolpath::ToolMove& m) { return !m.targets.empty(); });
            if (!any_target) return fail(cat("toolpath `", a.toolpath, "` has no targets"));
            return {};
          },
          [&](const Action::Crouch& a) -> Check {
            auto r = robot(a.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            // The gait must resolve before depth, lean and duration are checked, so a robot
            // without a gait reports that first.
            if (auto legs = crouch_legs(scene, *r); !legs) return std::unexpected(std::move(legs.error()));
            if (!not_negative(a.depth)) {
              return fail(cat("crouch depth is how far the body goes down, in metres (>= 0), got ", a.depth));
            }
            if (!std::isfinite(a.lean)) return fail(cat("crouch lean must be finite, got ", a.lean));
            // The duration is optional, but when given it must be finite and above zero.
            if (a.duration && !positive(*a.duration)) {
              return fail(cat("crouch duration must be positive, got ", *a.duration));
            }
            return {};
          },
      },
      action.value);
}

// Grows claims so that indexing by robot below stays in range; it never shrinks the list.
Result<void, ValidationError> validate_tracking(const Scene& scene, const Action& action, TrackClaims& claims) {
  if (claims.size() < scene.robots.size()) claims.resize(scene.robots.size());
  const auto robot = [&](const std::optional<std::string>& name) { return resolve_seq_robot(scene, name); };
  return std::visit(
      Overloaded{
          [&](const Action::StartMotion& a) -> Check {
            const motion::Motion* m = scene.motion(a.motion);
            // An unknown motion passes here, because validate_action already refuses it.
            if (!m) return {};
            const std::vector<DofIndex> joints = scene.motion_joints(*m);
            // A motion is refused when it shares any DOF with any active track on its robot.
            for (const TrackClaim& claim : claims[m->robot.value()]) {
              if (shares_joint(claim.joints, joints)) {
                return fail(cat("motion `", a.motion, "` cannot run while tracking `", claim.object,
                                "`: plans are baked in world coordinates, so release the track first"));
              }
            }
            return {};
          },
          [&](const Action::StartRamp& a) -> Check {
            auto r = robot(a.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            for (const TrackClaim& claim : claims[r->value()]) {
              for (const auto& [joint, target] : a.targets) {
                // Only target joints listed, by name, among a track's servo joints are refused;
                // ramping other joints of a tracking arm passes here.
                if (std::find(claim.servo_joints.begin(), claim.servo_joints.end(), joint) == claim.servo_joints.end()) {
                  continue;
                }
                return fail(cat("ramping `", joint, "` while tracking `", claim.object,
                                "` fights the track: it moves the servoed link itself, so the solve would spend it "
                                "chasing the part. Track a link at or above the tool mount (`",
                                claim.tool_mount, "`) instead"));
              }
            }
            return {};
          },
          [&](const Action::Policy& a) -> Check {
            auto r = robot(a.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            const std::vector<TrackClaim>& held = claims[r->value()];
            // Any active track on the robot blocks a policy, whichever group the policy or the
            // track uses; the message names the first track.
            if (!held.empty()) {
              return fail(cat("policy `", a.policy, "` cannot drive `", scene.robot_at(*r).name, "` while it tracks `",
                              held.front().object, "`; untrack first"));
            }
            return {};
          },
          [&](const Action::Track& a) -> Check {
            auto g = resolve_grasp(scene, a);
            if (!g) return std::unexpected(std::move(g.error()));
            const auto& [tracker, arm] = *g;
            std::vector<DofIndex> joints = scene.group_joints(tracker, arm.group);
            std::vector<TrackClaim>& list = claims[tracker.value()];
            // A new track is refused when its arm overlaps the DOFs of any existing track on the
            // same robot.
            for (const TrackClaim& claim : list) {
              if (shares_joint(claim.joints, joints)) {
                return fail(cat("already tracking `", claim.object, "`; release it with untrack before tracking `",
                                a.object, "`"));
              }
            }
            const RobotModel& model = model_of(scene, tracker);
            const LinkIndex tool_mount = scene.group_tool_mount(tracker, arm.group);
            std::vector<std::string> servo;
            // The servo joints are those driving the tracked link but not the tool mount, so they
            // sit between the mount and the link. Example: if j1..j6 drive the mount and j1..j7
            // drive the link, only j7 is a servo joint; with no link named the list stays empty.
            if (arm.link) {
              const std::vector<JointIndex> mount_drivers = model.driving_joints(tool_mount);
              for (JointIndex j : model.driving_joints(*arm.link)) {
                if (std::find(mount_drivers.begin(), mount_drivers.end(), j) == mount_drivers.end()) {
                  servo.push_back(model.joints[j.value()].name);
                }
              }
            }
            // The claim keeps the tool mount's link name for the ramp message's advice.
            list.push_back(TrackClaim{arm.group, std::move(joints), a.object, std::move(servo),
                                      model.links[tool_mount.value()].name});
            return {};
          },
          [&](const Action::Untrack& a) -> Check {
            auto r = robot(a.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            std::vector<TrackClaim>& list = claims[r->value()];
            // An untrack without a group releases the robot's only track and fails when there is
            // none or more than one.
            if (!a.group) {
              if (list.empty()) return fail("untrack without an active track");
              if (list.size() > 1) {
                return fail(cat("`", scene.robot_at(*r).name, "` tracks with several arms (",
                                join_names(list, [&](const TrackClaim& c) { return scene.group_label(*r, c.group); }),
                                "); name the group to release"));
              }
              list.clear();
              return {};
            }
            const auto group = model_of(scene, *r).group_index(*a.group);
            if (!group) return fail(cat("unknown group `", *a.group, "`"));
            // With a group named, the first claim on that group is removed; an unknown group or
            // one without a track fails.
            const auto it = std::find_if(list.begin(), list.end(), [&](const TrackClaim& c) { return c.group == group; });
            if (it == list.end()) return fail(cat("`", *a.group, "` has no active track"));
            list.erase(it);
            return {};
          },
          [](const Action::Attach&) -> Check { return {}; },
          [](const Action::Detach&) -> Check { return {}; },
          [](const Action::Set&) -> Check { return {}; },
          [](const Action::Device&) -> Check { return {}; },
          [](const Action::StartToolpath&) -> Check { return {}; },
          [](const Action::Crouch&) -> Check { return {}; },
      },
      action.value);
}

// Sequences are visited in order and the first one to claim a key owns it, so the error names the
// earlier owner and then the later offender.
Result<void, ValidationError> validate_program_ownership(const Scene& scene,
                                                         std::span<const Sequence* const> sequences) {
  // (kind, name) → the owning sequence's position in `sequences`.
  std::map<std::pair<std::string, std::string>, std::size_t> owners;
  for (std::size_t current = 0; current < sequences.size(); ++current) {
    const Sequence& sequence = *sequences[current];
    // Fails when another sequence owns the key. With own false, the key is only checked and not
    // taken; a claim by the same sequence again is fine.
    const auto claim = [&](std::string_view kind, std::string name, bool own) -> Check {
      auto key = std::pair{std::string(kind), std::move(name)};
      const auto it = owners.find(key);
      if (it != owners.end() && it->second != current) {
        return fail(cat(kind, " `", key.second, "` is commanded by both `", sequences[it->second]->name, "` and `",
                        sequence.name,
                        "`; every robot, device, and written signal belongs to one program (programs watch each "
                        "other through conditions, not by sharing outputs)"));
      }
      // Only the first owning claim is stored, so a later claim never moves ownership.
      if (own && it == owners.end()) owners.emplace(std::move(key), current);
      return {};
    };
    // An arm of a robot: on a robot of several arms the whole robot and each
    // arm are separate keys, and a command without an arm stands for all.
    const auto claim_arm = [&](RobotIndex robot, const std::optional<std::string>& arm) -> Check {
      const std::string& name = scene.robot_at(robot).name;
      const std::vector<zorvane_model::Group> groups = model_of(scene, robot).groups();
      // Example: robot "r" with arms "left" and "right". A command without an arm checks "r/left"
      // and "r/right" and owns "r", while a command on "left" checks "r" and owns "r/left". Two
      // sequences can therefore drive different arms, but not one arm and the whole robot.
      if (groups.size() > 1) {
        if (!arm) {
          for (const zorvane_model::Group& g : groups) {
            if (auto r = claim("robot", cat(name, "/", g.name), false); !r) return r;
          }
          return claim("robot", name, true);
        }
        if (auto r = claim("robot", name, false); !r) return r;
        return claim("robot", cat(name, "/", *arm), true);
      }
      // A robot with one group or none is owned whole.
      return claim("robot", name, true);
    };
    const auto claim_robot = [&](const std::optional<std::string>& robot_name,
                                 const std::optional<std::string>& arm) -> Check {
      auto r = resolve_seq_robot(scene, robot_name);
      // Robots that do not resolve are skipped here; validate_action reports them.
      if (!r) return {};
      return claim_arm(*r, arm);
    };
    // walk_actions applies the visitor to the sequence's actions, and its result is checked after
    // each sequence.
    auto walked = walk_actions(sequence.steps, [&](const Action& action) -> Check {
      return std::visit(
          Overloaded{
              [&](const Action::Set& a) -> Check { return claim("signal", a.signal, true); },
              [&](const Action::Device& a) -> Check { return claim("device", a.device, true); },
              [&](const Action::StartMotion& a) -> Check {
                const motion::Motion* m = scene.motion(a.motion);
                if (!m) return {};
                std::optional<std::string> arm;
                if (m->group) {
                  std::vector<zorvane_model::Group> groups = model_of(scene, m->robot).groups();
                  // A group index past the end of groups() leaves arm empty, so the motion claims
                  // the whole robot.
                  if (*m->group < groups.size()) arm = std::move(groups[*m->group].name);
                }
                return claim_arm(m->robot, arm);
              },
              [&](const Action::StartRamp& a) -> Check {
                auto r = resolve_seq_robot(scene, a.robot);
                if (!r) return {};
                // ramp_arm gives nullopt unless one arm holds every target, in which case the ramp
                // claims the whole robot.
                return claim_arm(*r, ramp_arm(scene, *r, a.targets));
              },
              [&](const Action::Policy& a) -> Check { return claim_robot(a.robot, a.group); },
              [&](const Action::Attach& a) -> Check { return claim_robot(a.robot, a.group); },
              [&](const Action::Track& a) -> Check { return claim_robot(a.robot, a.group); },
              [&](const Action::Untrack& a) -> Check { return claim_robot(a.robot, a.group); },
              [&](const Action::StartToolpath& a) -> Check { return claim_robot(a.robot, std::nullopt); },
              [&](const Action::Crouch& a) -> Check { return claim_robot(a.robot, std::nullopt); },
              [](const Action::Detach&) -> Check { return {}; },
          },
          action.value);
    });
    // The first conflict stops the walk, and no later sequence is checked.
    if (!walked) return walked;
  }
  return {};
}

}  // namespace zorvane_scene::seq
