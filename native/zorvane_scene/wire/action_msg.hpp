#pragma once
// The action record: what a step fires on entry, tagged by `type` with
// eleven variants in the studio's tag order (not the model's: conversions
// map variants by name); the device command a `device` action carries,
// tagged by `type` with seven variants; and one joint target of a ramp.
// Names are taken as they are, never resolved: an absent `robot` stays
// absent (the scene's sole robot, judged by validation). Metres, radians,
// seconds.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/program.hpp"

namespace zorvane_scene::wire {

namespace device_commands {
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct SetSpeed {
  double speed = 0;  // read by the device: belt m/s, or a source's feed period in s
  bool operator==(const SetSpeed&) const = default;
};
struct MoveTo {
  double position = 0;  // m along the axis
  bool operator==(const MoveTo&) const = default;
};
struct Goto {
  std::string station;
  bool operator==(const Goto&) const = default;
};
struct Advance {
  double distance = 0;  // m
  bool operator==(const Advance&) const = default;
};
struct MoveToStop {
  std::string stop;
  bool operator==(const MoveToStop&) const = default;
};
}  // namespace device_commands

struct DeviceCommandMsg
    : std::variant<device_commands::Start, device_commands::Stop, device_commands::SetSpeed,
                   device_commands::MoveTo, device_commands::Goto, device_commands::Advance,
                   device_commands::MoveToStop> {
  using variant::variant;
  using Start = device_commands::Start;
  using Stop = device_commands::Stop;
  using SetSpeed = device_commands::SetSpeed;
  using MoveTo = device_commands::MoveTo;
  using Goto = device_commands::Goto;
  using Advance = device_commands::Advance;
  using MoveToStop = device_commands::MoveToStop;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// One joint of a ramp and the position it ramps to (rad or m).
struct RampTargetMsg {
  std::string joint;
  double value = 0;
  bool operator==(const RampTargetMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

namespace actions {
using MaybeName = std::optional<std::string>;
struct StartMotion {
  std::string motion;
  bool operator==(const StartMotion&) const = default;
};
struct StartToolpath {
  MaybeName robot;  // written as null when absent
  std::string toolpath;
  bool operator==(const StartToolpath&) const = default;
};
struct StartRamp {
  MaybeName robot;  // written as null when absent
  std::vector<RampTargetMsg> targets;
  double duration = 0;  // s
  bool check = false;   // written only when true
  bool operator==(const StartRamp&) const = default;
};
struct Policy {
  std::string policy;
  MaybeName robot;  // written as null when absent
  MaybeName group;  // left out when absent
  double hz = 0;
  double max_duration = 0;  // s
  bool operator==(const Policy&) const = default;
};
struct Attach {
  MaybeName robot;  // written as null when absent
  std::string object;
  MaybeName link;  // written as null when absent
  // Absent (written as null) lets the grasp choose; present and empty
  // means no link may touch, and is written as [].
  std::optional<std::vector<std::string>> touch_links;
  MaybeName group;  // left out when absent
  bool operator==(const Attach&) const = default;
};
struct Detach {
  std::string object;
  bool operator==(const Detach&) const = default;
};
struct Track {
  MaybeName robot;  // written as null when absent
  std::string object;
  MaybeName link;   // written as null when absent
  MaybeName group;  // left out when absent
  bool operator==(const Track&) const = default;
};
struct Untrack {
  MaybeName robot;  // written as null when absent
  MaybeName group;  // left out when absent
  bool operator==(const Untrack&) const = default;
};
struct Set {
  std::string signal;
  bool value = false;
  bool operator==(const Set&) const = default;
};
struct Device {
  std::string device;
  DeviceCommandMsg command;
  bool operator==(const Device&) const = default;
};
struct Crouch {
  MaybeName robot;                 // written as null when absent
  double depth = 0;                // m below standing
  double lean = 0;                 // rad nose-down; written only when not 0
  std::optional<double> duration;  // s; left out when absent
  bool operator==(const Crouch&) const = default;
};
}  // namespace actions

struct ActionMsg : std::variant<actions::StartMotion, actions::StartToolpath, actions::StartRamp,
                                actions::Policy, actions::Attach, actions::Detach, actions::Track,
                                actions::Untrack, actions::Set, actions::Device, actions::Crouch> {
  using variant::variant;
  using StartMotion = actions::StartMotion;
  using StartToolpath = actions::StartToolpath;
  using StartRamp = actions::StartRamp;
  using Policy = actions::Policy;
  using Attach = actions::Attach;
  using Detach = actions::Detach;
  using Track = actions::Track;
  using Untrack = actions::Untrack;
  using Set = actions::Set;
  using Device = actions::Device;
  using Crouch = actions::Crouch;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// Model action to record and back: the variant of the same name, every
// field copied (numbers bit for bit, absent stays absent, a present empty
// `touch_links` stays present), ramp targets and device commands included.
ActionMsg action_msg(const seq::Action& action);
seq::Action action_from_msg(const ActionMsg& msg);

}  // namespace zorvane_scene::wire
