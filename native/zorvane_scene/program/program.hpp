#pragma once
// The cell's programs as plain data: a sequence is an ordered list of steps;
// entering a step fires its actions, and the step completes when its
// transition condition holds. A branching step carries select arms, each a
// guard with its own steps. Every reference inside a program is a name, and
// an absent robot reference means the scene's only robot.
//
// Everything here owns its contents; copying a sequence copies every step,
// action, condition and arm deeply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane_scene::seq {

// How deep conditions nest in conditions (through All and Any), and select
// arms in the steps of arms. Every walk over a program recurses once per
// level, so programs that arrive from outside are held to this bound: the
// records refuse deeper ones when they are read.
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

// Replaces the robot name `from` by `to` (whole names, byte for byte) in the
// actions and transition conditions of every step, arms included, in place.
void rename_in_steps(std::vector<Step>& steps, std::string_view from, std::string_view to);
// The same for one condition.
void rename_in_condition(Condition& condition, std::string_view from, std::string_view to);

}  // namespace zorvane_scene::seq

namespace zorvane_scene {
using seq::rename_in_steps;
}  // namespace zorvane_scene
