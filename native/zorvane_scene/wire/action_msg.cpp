/*
 * Describes the JSON wire shape of sequence actions and device commands, and converts both ways
 * between those messages and the scene's seq records. Each json_desc builds its descriptor once in
 * a function-local static and returns a reference to it. ActionMsg's Device variant carries a
 * DeviceCommandMsg, and its StartRamp variant carries a list of RampTargetMsg. action_msg and
 * action_from_msg visit every alternative with an explicitly typed arm and copy fields one for
 * one. They hand the nested command and ramp targets to the helpers in the anonymous namespace,
 * and the two directions mirror each other arm for arm.
 */
#include "zorvane_scene/wire/action_msg.hpp"

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

// Each variant is registered with its wire tag, which is written under the "type" key, then its
// type name, then its fields and an optional doc string; Start and Stop carry no fields.
const json::UnionDesc& DeviceCommandMsg::json_desc() {
  // The static is initialised once, on the first call, and the language makes that initialisation
  // thread-safe; every caller gets a reference to the same descriptor.
  static const auto d = json::tagged_union<DeviceCommandMsg>("DeviceCommandMsg", "type", [](auto& u) {
    u.template variant<Start>("start", "Start");
    u.template variant<Stop>("stop", "Stop");
    u.template variant<SetSpeed>("set_speed", "SetSpeed", [](auto& r) { r.field("speed", &SetSpeed::speed); });
    u.template variant<MoveTo>("move_to", "MoveTo", [](auto& r) { r.field("position", &MoveTo::position); });
    // Per their docs, Goto, Advance and MoveToStop are awaited through `device_done`; the other
    // commands carry no such note.
    u.template variant<Goto>(
        "goto", "Goto", [](auto& r) { r.field("station", &Goto::station); },
        "Send a vehicle to a named station; await with `device_done`.");
    u.template variant<Advance>(
        "advance", "Advance", [](auto& r) { r.field("distance", &Advance::distance); },
        "Run a stopped conveyor for exactly `distance` metres, then stop\n"
        "(indexed transfer); await with `device_done`.");
    u.template variant<MoveToStop>(
        "move_to_stop", "MoveToStop", [](auto& r) { r.field("stop", &MoveToStop::stop); },
        "Send a lift to a named stop; await with `device_done`. The cargo\n"
        "is fixed the moment this fires (the doors are closed).");
  });
  return d;
}

// One object per ramped joint, holding the joint name and its target value; targets_msg builds
// these from (name, value) pairs.
const json::RecordDesc& RampTargetMsg::json_desc() {
  static const auto d = json::record<RampTargetMsg>("RampTargetMsg", [](auto& r) {
    r.field("joint", &RampTargetMsg::joint);
    r.field("value", &RampTargetMsg::value);
  });
  return d;
}

const json::UnionDesc& ActionMsg::json_desc() {
  static const auto d = json::tagged_union<ActionMsg>("ActionMsg", "type", [](auto& u) {
    // The union-level doc states that a null robot selects the scene's only robot and is rejected
    // when there are several; every robot field below is marked write_null.
    u.doc(
        "Robot-addressed actions carry `robot` — the instance name, or `None`\n"
        "for the scene's sole robot (ambiguous, and rejected, with several).");
    u.template variant<StartMotion>(
        "start_motion", "StartMotion", [](auto& r) { r.field("motion", &StartMotion::motion); },
        "Start a named motion (its owning robot drives); await it with the\n`done` condition.");
    u.template variant<StartToolpath>(
        "start_toolpath", "StartToolpath",
        [](auto& r) {
          r.field("robot", &StartToolpath::robot).write_null();
          r.field("toolpath", &StartToolpath::toolpath);
        },
        "Start a toolpath (continuous Cartesian process path) on `robot`;\nawait with `done`.");
    u.template variant<StartRamp>(
        "start_ramp", "StartRamp",
        [](auto& r) {
          r.field("robot", &StartRamp::robot).write_null();
          r.field("targets", &StartRamp::targets);
          r.field("duration", &StartRamp::duration);
          // check and lean are the only fields marked omit_if_default, so a record holding their
          // default value leaves them out of the output.
          r.field("check", &StartRamp::check).omit_if_default();
        },
        "Linearly ramp joints (gripper open/close); await with `done`.\n"
        "`check`: the straight joint line is checked against the world when\n"
        "the ramp starts.");
    // The doc says the policy receives the robot or one arm, so robot and group together choose
    // what the policy drives.
    u.template variant<Policy>(
        "policy", "Policy",
        [](auto& r) {
          r.field("policy", &Policy::policy);
          r.field("robot", &Policy::robot).write_null();
          r.field("group", &Policy::group);
          r.field("hz", &Policy::hz);
          r.field("max_duration", &Policy::max_duration);
        },
        "Hand the robot (or one arm) to a registered policy — a learned or\n"
        "scripted controller supplied at bake time — for at most\n"
        "`max_duration` seconds at `hz` decisions per second; await with\n"
        "`done`.");
    u.template variant<Attach>(
        "attach", "Attach",
        [](auto& r) {
          r.field("robot", &Attach::robot).write_null();
          r.field("object", &Attach::object);
          r.field("link", &Attach::link).write_null();
          r.field("touch_links", &Attach::touch_links).write_null();
          r.field("group", &Attach::group).doc("The arm that grasps (a dual-arm robot); `link` defaults to its tip.");
        },
        "Grasp an obstacle at its current relative pose (instantaneous).");
    u.template variant<Detach>(
        "detach", "Detach", [](auto& r) { r.field("object", &Detach::object); },
        "Release an obstacle where it is (instantaneous; the carrier is\nlooked up from the attachment).");
    u.template variant<Track>(
        "track", "Track",
        [](auto& r) {
          r.field("robot", &Track::robot).write_null();
          r.field("object", &Track::object);
          r.field("link", &Track::link).write_null();
          r.field("group", &Track::group).doc("The arm that follows (a dual-arm robot).");
        },
        "Latch onto a moving part: taught poses ride its motion until the\ntrack is released (conveyor tracking).");
    u.template variant<Untrack>(
        "untrack", "Untrack",
        [](auto& r) {
          r.field("robot", &Untrack::robot).write_null();
          r.field("group", &Untrack::group).doc("The arm whose track to release (a robot tracking with both).");
        },
        "Stop following the tracked part (instantaneous).");
    u.template variant<Set>(
        "set", "Set",
        [](auto& r) {
          r.field("signal", &Set::signal);
          r.field("value", &Set::value);
        },
        "Write an internal signal.");
    // The command field holds a DeviceCommandMsg, whose shape is the tagged union described above.
    u.template variant<Device>(
        "device", "Device",
        [](auto& r) {
          r.field("device", &Device::device);
          r.field("command", &Device::command);
        },
        "Command an auxiliary device (output coil).");
    u.template variant<Crouch>(
        "crouch", "Crouch",
        [](auto& r) {
          r.field("robot", &Crouch::robot).write_null();
          r.field("depth", &Crouch::depth);
          // A negative zero equals 0 and is left out as well.
          r.field("lean", &Crouch::lean).omit_if_default();
          r.field("duration", &Crouch::duration);
        },
        "Lower a parked walker's body `depth` metres below standing (and\n"
        "pitch it nose-down by `lean` rad), feet planted; `depth = 0`\n"
        "stands it up. `duration` defaults to a pace. Await with `done`.");
  });
  return d;
}

namespace {

// Maps each seq::DeviceCommand alternative to the message alternative of the same name. std::visit
// needs an arm for every alternative, so adding a command without a matching arm fails to compile
// here instead of falling through.
DeviceCommandMsg command_msg(const seq::DeviceCommand& command) {
  using C = seq::DeviceCommand;
  using M = DeviceCommandMsg;
  // The explicit -> M on each arm gives every lambda the same return type, which std::visit
  // requires of its arms.
  return std::visit(Overloaded{
                        [](const C::Start&) -> M { return M::Start{}; },
                        [](const C::Stop&) -> M { return M::Stop{}; },
                        [](const C::SetSpeed& c) -> M { return M::SetSpeed{c.speed}; },
                        [](const C::MoveTo& c) -> M { return M::MoveTo{c.position}; },
                        [](const C::Goto& c) -> M { return M::Goto{c.station}; },
                        [](const C::Advance& c) -> M { return M::Advance{c.distance}; },
                        [](const C::MoveToStop& c) -> M { return M::MoveToStop{c.stop}; },
                    },
                    command.value);
}

// The inverse of command_msg, arm for arm, copying the same fields back into the seq command.
seq::DeviceCommand command_from_msg(const DeviceCommandMsg& msg) {
  using C = seq::DeviceCommand;
  using M = DeviceCommandMsg;
  // The message is cast to its underlying variant, so std::visit is handed a std::variant rather
  // than the wrapping DeviceCommandMsg.
  return std::visit(Overloaded{
                        [](const M::Start&) -> C { return {C::Start{}}; },
                        [](const M::Stop&) -> C { return {C::Stop{}}; },
                        [](const M::SetSpeed& c) -> C { return {C::SetSpeed{c.speed}}; },
                        [](const M::MoveTo& c) -> C { return {C::MoveTo{c.position}}; },
                        [](const M::Goto& c) -> C { return {C::Goto{c.station}}; },
                        [](const M::Advance& c) -> C { return {C::Advance{c.distance}}; },
                        [](const M::MoveToStop& c) -> C { return {C::MoveToStop{c.stop}}; },
                    },
                    static_cast<const DeviceCommandMsg::variant&>(msg));
}

// Each (joint, value) pair becomes one RampTargetMsg, with the pair's first member as the joint
// and its second as the value.
std::vector<RampTargetMsg> targets_msg(const std::vector<std::pair<std::string, double>>& targets) {
  return detail::map_list<RampTargetMsg>(targets, [](const auto& t) { return RampTargetMsg{t.first, t.second}; });
}

// The reverse of targets_msg: each record's joint and value are rebuilt into a pair.
std::vector<std::pair<std::string, double>> targets_from_msg(const std::vector<RampTargetMsg>& targets) {
  return detail::map_list<std::pair<std::string, double>>(
      targets, [](const RampTargetMsg& t) { return std::pair<std::string, double>{t.joint, t.value}; });
}

}  // namespace

// Converts one seq::Action to its message form field by field; Device and StartRamp pass their
// nested parts through command_msg and targets_msg.
ActionMsg action_msg(const seq::Action& action) {
  using A = seq::Action;
  using M = ActionMsg;
  return std::visit(Overloaded{
                        [](const A::StartMotion& a) -> M { return M::StartMotion{a.motion}; },
                        [](const A::StartToolpath& a) -> M { return M::StartToolpath{a.robot, a.toolpath}; },
                        [](const A::StartRamp& a) -> M {
                          // The joint targets change from pairs into RampTargetMsg records, so
                          // they are written as objects with named joint and value fields.
                          return M::StartRamp{a.robot, targets_msg(a.targets), a.duration, a.check};
                        },
                        [](const A::Policy& a) -> M {
                          return M::Policy{a.policy, a.robot, a.group, a.hz, a.max_duration};
                        },
                        [](const A::Attach& a) -> M {
                          return M::Attach{a.robot, a.object, a.link, a.touch_links, a.group};
                        },
                        [](const A::Detach& a) -> M { return M::Detach{a.object}; },
                        [](const A::Track& a) -> M { return M::Track{a.robot, a.object, a.link, a.group}; },
                        [](const A::Untrack& a) -> M { return M::Untrack{a.robot, a.group}; },
                        [](const A::Set& a) -> M { return M::Set{a.signal, a.value}; },
                        [](const A::Device& a) -> M { return M::Device{a.device, command_msg(a.command)}; },
                        [](const A::Crouch& a) -> M { return M::Crouch{a.robot, a.depth, a.lean, a.duration}; },
                    },
                    action.value);
}

// The inverse of action_msg. Like command_from_msg, it visits the message's underlying variant and
// rebuilds nested commands and ramp targets through the reverse helpers.
seq::Action action_from_msg(const ActionMsg& msg) {
  using A = seq::Action;
  using M = ActionMsg;
  return std::visit(Overloaded{
                        [](const M::StartMotion& a) -> A { return {A::StartMotion{a.motion}}; },
                        [](const M::StartToolpath& a) -> A { return {A::StartToolpath{a.toolpath, a.robot}}; },
                        [](const M::StartRamp& a) -> A {
                          return {A::StartRamp{a.robot, targets_from_msg(a.targets), a.duration, a.check}};
                        },
                        [](const M::Policy& a) -> A {
                          return {A::Policy{a.policy, a.robot, a.group, a.hz, a.max_duration}};
                        },
                        [](const M::Attach& a) -> A {
                          return {A::Attach{a.robot, a.object, a.link, a.touch_links, a.group}};
                        },
                        [](const M::Detach& a) -> A { return {A::Detach{a.object}}; },
                        [](const M::Track& a) -> A { return {A::Track{a.robot, a.object, a.link, a.group}}; },
                        [](const M::Untrack& a) -> A { return {A::Untrack{a.robot, a.group}}; },
                        [](const M::Set& a) -> A { return {A::Set{a.signal, a.value}}; },
                        [](const M::Device& a) -> A { return {A::Device{a.device, command_from_msg(a.command)}}; },
                        [](const M::Crouch& a) -> A { return {A::Crouch{a.robot, a.depth, a.lean, a.duration}}; },
                    },
                    static_cast<const ActionMsg::variant&>(msg));
}

}  // namespace zorvane_scene::wire
