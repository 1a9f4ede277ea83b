#pragma once
// The cell's programs as plain data: a sequence is an ordered list of steps;
// entering a step fires its actions, and the step completes when its
// transition condition holds. A branching step carries select arms, each a
// guard with its own steps. Every reference inside a program is a name, and
// an absent robot reference means the scene's only robot.
//
// Everything here owns its contents; copying a sequence copies every step,
// action, condition and arm deeply. Copying and destroying follow the
// nesting level by level, which the bound below keeps shallow.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_model/strong_index.hpp"

namespace zorvane_scene::seq {

// How deep conditions nest in conditions (through All and Any; a condition
// that is no group is one level), and select arms in the steps of arms (a
// step list without branching steps is level 0). Programs that arrive from
// outside are held to this bound: the records refuse deeper ones when they
// are read, validation refuses deeper ones built in memory, and the walkers
// below never recurse, so no depth overflows the stack.
inline constexpr std::size_t kMaxNesting = 64;

// A transition condition, nested through All and Any.
struct Condition {
  struct Immediately {};
  struct Done {};
  struct RobotDone {
    std::string robot;
  };
  struct GroupDone {
    std::string robot;
    std::string group;
  };
  struct Elapsed {
    double seconds = 0;
  };
  struct Signal {
    std::string name;
    bool value = false;
  };
  struct Rising {
    std::string name;
  };
  struct Falling {
    std::string name;
  };
  struct DeviceDone {
    std::string device;
  };
  struct All {
    std::vector<Condition> conditions;
  };
  struct Any {
    std::vector<Condition> conditions;
  };

  using Variant = std::variant<Immediately, Done, RobotDone, GroupDone, Elapsed, Signal, Rising, Falling, DeviceDone,
                               All, Any>;
  Variant value = Immediately{};

  // True when the condition is Done, or a group with a member that mentions
  // done at any depth; an empty group mentions nothing.
  bool mentions_done() const;
};

// The command of a Device action.
struct DeviceCommand {
  struct Start {};
  struct Stop {};
  struct SetSpeed {
    double speed = 0;
  };
  struct MoveTo {
    double position = 0;  // m along the axis
  };
  struct Goto {
    std::string station;
  };
  struct Advance {
    double distance = 0;  // m
  };
  struct MoveToStop {
    std::string stop;
  };

  using Variant = std::variant<Start, Stop, SetSpeed, MoveTo, Goto, Advance, MoveToStop>;
  Variant value = Start{};
};

// What a step fires on entry.
struct Action {
  struct StartMotion {
    std::string motion;
  };
  struct StartRamp {
    std::optional<std::string> robot;
    std::vector<std::pair<std::string, double>> targets;  // (joint name, target in the joint's unit)
    double duration = 0;                                  // s
    bool check = false;
  };
  struct Policy {
    std::string policy;
    std::optional<std::string> robot;
    std::optional<std::string> group;
    double hz = 0;
    double max_duration = 0;  // s
  };
  struct Attach {
    std::optional<std::string> robot;
    std::string object;
    std::optional<std::string> link;
    std::optional<std::vector<std::string>> touch_links;
    std::optional<std::string> group;
  };
  struct Track {
    std::optional<std::string> robot;
    std::string object;
    std::optional<std::string> link;
    std::optional<std::string> group;
  };
  struct Untrack {
    std::optional<std::string> robot;
    std::optional<std::string> group;
  };
  struct Detach {
    std::string object;
  };
  struct Set {
    std::string signal;
    bool value = false;
  };
  struct Device {
    std::string device;
    DeviceCommand command;
  };
  struct StartToolpath {
    std::string toolpath;
    std::optional<std::string> robot;
  };
  struct Crouch {
    std::optional<std::string> robot;
    double depth = 0;  // m
    double lean = 0;   // rad
    std::optional<double> duration;  // s
  };

  using Variant = std::variant<StartMotion, StartRamp, Policy, Attach, Track, Untrack, Detach, Set, Device,
                               StartToolpath, Crouch>;
  Variant value = StartMotion{};
};

struct Step;

// One arm of a branching step: its guard and the steps it runs.
struct SelectArm {
  Condition condition;
  std::vector<Step> steps;
};

struct Step {
  std::string name;
  std::vector<Action> actions;
  Condition transition;
  std::vector<SelectArm> select;  // non-empty: a branching step
};

// One program of the cell.
struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

// A declared internal signal and its level at the start of a bake.
struct SignalDef {
  std::string name;
  bool initial = false;
};

// One conveyor-tracking latch of one robot arm, as program validation
// follows it through a program. Equal when every field is equal, in order.
struct TrackClaim {
  std::optional<std::size_t> group;            // the tracking arm in the robot's group list; none: the robot
  std::vector<zorvane_model::DofIndex> joints;  // the arm's joints
  std::string object;                           // the tracked obstacle
  // Joints that move the servoed link relative to the arm's tool mount (they
  // drive the servoed link but not the tool mount), by name.
  std::vector<std::string> servo_joints;
  std::string tool_mount;  // the arm's tool-mount link, by name

  friend bool operator==(const TrackClaim&, const TrackClaim&) = default;
};

}  // namespace zorvane_scene::seq

namespace zorvane_scene::detail {

// Every step of a step list and of its arms in program order (pre-order: a
// step, then the steps of its arms in arm order, before the next step),
// walked with an explicit stack rather than by recursion. `visit` returns a
// std::expected<void, E>; the first failure ends the walk and is returned.
template <class StepT, class F>
auto preorder_steps(std::span<StepT> steps, F&& visit) -> std::invoke_result_t<F&, StepT&> {
  using R = std::invoke_result_t<F&, StepT&>;
  struct Frame {
    std::span<StepT> steps;
    std::size_t next = 0;
  };
  std::vector<Frame> stack{Frame{steps, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.steps.size()) {
      stack.pop_back();
      continue;
    }
    StepT& step = top.steps[top.next++];
    if (R r = visit(step); !r) return r;
    // The last arm goes on the stack first, so the first arm is walked first.
    for (std::size_t a = step.select.size(); a-- > 0;) {
      stack.push_back(Frame{std::span<StepT>(step.select[a].steps), 0});
    }
  }
  return R{};
}

}  // namespace zorvane_scene::detail

namespace zorvane_scene::seq {

// Visits every action of a step list in program order: each step's actions
// in list order, then the steps of its select arms (arm by arm, at any
// depth), before the next step. Arm guards and transitions are not visited.
// `visit(const Action&)` returns a std::expected<void, E> of the caller's
// choosing; the first failure ends the walk and is returned.
template <class F>
auto walk_actions(std::span<const Step> steps, F&& visit) -> std::invoke_result_t<F&, const Action&> {
  using R = std::invoke_result_t<F&, const Action&>;
  return detail::preorder_steps(steps, [&](const Step& step) -> R {
    for (const Action& action : step.actions) {
      if (R r = visit(action); !r) return r;
    }
    return R{};
  });
}

// Every branching step of a step list, depth first in pre-order: a branching
// step before the branching steps inside its arms, arms in list order.
std::vector<const Step*> enumerate_selects(std::span<const Step> steps);

// How deep the condition nests (1 for a condition that is no group).
std::size_t condition_depth(const Condition& condition);
// How deep select arms nest in the step list (0 without branching steps).
std::size_t select_depth(std::span<const Step> steps);
// Whether the condition, or the step with every condition and arm inside it,
// nests deeper than kMaxNesting: the refusal text ("conditions nest deeper
// than 64 levels", "select arms nest deeper than 64 levels"), else none.
std::optional<std::string> nesting_fault(const Condition& condition);
std::optional<std::string> nesting_fault(const Step& step);

// Replaces the robot name `from` by `to` (whole names, byte for byte) in the
// actions and transition conditions of every step, arms included, in place.
void rename_in_steps(std::vector<Step>& steps, std::string_view from, std::string_view to);
// The same for one condition.
void rename_in_condition(Condition& condition, std::string_view from, std::string_view to);

}  // namespace zorvane_scene::seq

namespace zorvane_scene {
using seq::rename_in_steps;
}  // namespace zorvane_scene
