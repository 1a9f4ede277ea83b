/*
 * Describes the JSON shape of the condition record and converts between it and the sequence
 * model's condition. The description is built once, on first call, into a function-local static.
 * Each conversion visits the variant it is given and rebuilds the alternative of the same name.
 * Both recurse through `all` and `any` by way of the two list helpers, which call back into the
 * public conversions, so nesting of any depth is copied member by member.
 */
#include "zorvane_scene/wire/condition_msg.hpp"

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

namespace conditions {
// Out of line: the member type is complete only here.
bool All::operator==(const All&) const = default;
bool Any::operator==(const Any&) const = default;
}  // namespace conditions

// Registers one alternative per ConditionMsg alternative, each with its tag, display name and doc
// text. Only the fields named in a lambda are read or written, so a member added to a condition
// type must also be registered here, or it will not travel.
const json::UnionDesc& ConditionMsg::json_desc() {
  static const auto d = json::tagged_union<ConditionMsg>("ConditionMsg", "type", [](auto& u) {
    // Caps how deeply `conditions` lists may nest when a record is read, so the recursion that
    // reads nested all/any members has a fixed depth.
    u.max_nesting(seq::kMaxNesting, "conditions");
    u.template variant<Immediately>("immediately", "Immediately", "Always true — fire the actions and move on.");
    u.template variant<Done>("done", "Done", "Every motion/ramp started by this step has finished.");
    u.template variant<RobotDone>(
        "robot_done", "RobotDone", [](auto& r) { r.field("robot", &RobotDone::robot); },
        "The named robot has no motion/ramp in flight (interlock building\nblock).");
    u.template variant<GroupDone>(
        "group_done", "GroupDone",
        [](auto& r) {
          r.field("robot", &GroupDone::robot);
          r.field("group", &GroupDone::group);
        },
        "The named arm of the named robot has no motion/ramp in flight.");
    u.template variant<Elapsed>(
        "elapsed", "Elapsed", [](auto& r) { r.field("seconds", &Elapsed::seconds); },
        "On-delay timer from step entry (TON).");
    u.template variant<Signal>(
        "signal", "Signal",
        [](auto& r) {
          r.field("name", &Signal::name);
          r.field("value", &Signal::value);
        },
        "Level test of a signal.");
    u.template variant<Rising>(
        "rising", "Rising", [](auto& r) { r.field("name", &Rising::name); },
        "Rising edge: on this scan, off the previous one (`-|P|-`).");
    u.template variant<Falling>(
        "falling", "Falling", [](auto& r) { r.field("name", &Falling::name); },
        "Falling edge: off this scan, on the previous one (`-|N|-`).");
    u.template variant<DeviceDone>(
        "device_done", "DeviceDone", [](auto& r) { r.field("device", &DeviceDone::device); },
        "A linear axis reached its commanded position.");
    u.template variant<All>(
        "all", "All", [](auto& r) { r.field("conditions", &All::conditions); }, "Series contacts (AND).");
    u.template variant<Any>(
        "any", "Any", [](auto& r) { r.field("conditions", &Any::conditions); }, "Parallel contacts (OR).");
  });
  return d;
}

namespace {

// Maps each member through seq_condition_msg, which calls back here for a nested all/any. For
// example, an `all` of [done, elapsed 2] keeps that order.
std::vector<ConditionMsg> members_msg(const std::vector<seq::Condition>& members) {
  return detail::map_list<ConditionMsg>(members, seq_condition_msg);
}

// The same mapping in the other direction, through seq_condition_from_msg.
std::vector<seq::Condition> members_from_msg(const std::vector<ConditionMsg>& members) {
  return detail::map_list<seq::Condition>(members, seq_condition_from_msg);
}

}  // namespace

// Each lambda's explicit return type makes the braced alternative convert to ConditionMsg through
// its inherited variant constructors. The model's variant sits in `condition.value`.
ConditionMsg seq_condition_msg(const seq::Condition& condition) {
  using C = seq::Condition;
  using M = ConditionMsg;
  return std::visit(Overloaded{
                        [](const C::Immediately&) -> M { return M::Immediately{}; },
                        [](const C::Done&) -> M { return M::Done{}; },
                        [](const C::RobotDone& c) -> M { return M::RobotDone{c.robot}; },
                        [](const C::GroupDone& c) -> M { return M::GroupDone{c.robot, c.group}; },
                        [](const C::Elapsed& c) -> M { return M::Elapsed{c.seconds}; },
                        [](const C::Signal& c) -> M { return M::Signal{c.name, c.value}; },
                        [](const C::Rising& c) -> M { return M::Rising{c.name}; },
                        [](const C::Falling& c) -> M { return M::Falling{c.name}; },
                        [](const C::DeviceDone& c) -> M { return M::DeviceDone{c.device}; },
                        [](const C::All& c) -> M { return M::All{members_msg(c.conditions)}; },
                        [](const C::Any& c) -> M { return M::Any{members_msg(c.conditions)}; },
                    },
                    condition.value);
}

// The record is cast to its std::variant base before visiting, since ConditionMsg derives from the
// variant rather than being one. The results are double-braced because seq::Condition holds its
// variant as a member.
seq::Condition seq_condition_from_msg(const ConditionMsg& msg) {
  using C = seq::Condition;
  using M = ConditionMsg;
  return std::visit(Overloaded{
                        [](const M::Immediately&) -> C { return {C::Immediately{}}; },
                        [](const M::Done&) -> C { return {C::Done{}}; },
                        [](const M::RobotDone& c) -> C { return {C::RobotDone{c.robot}}; },
                        [](const M::GroupDone& c) -> C { return {C::GroupDone{c.robot, c.group}}; },
                        [](const M::Elapsed& c) -> C { return {C::Elapsed{c.seconds}}; },
                        [](const M::Signal& c) -> C { return {C::Signal{c.name, c.value}}; },
                        [](const M::Rising& c) -> C { return {C::Rising{c.name}}; },
                        [](const M::Falling& c) -> C { return {C::Falling{c.name}}; },
                        [](const M::DeviceDone& c) -> C { return {C::DeviceDone{c.device}}; },
                        [](const M::All& c) -> C { return {C::All{members_from_msg(c.conditions)}}; },
                        [](const M::Any& c) -> C { return {C::Any{members_from_msg(c.conditions)}}; },
                    },
                    static_cast<const ConditionMsg::variant&>(msg));
}

}  // namespace zorvane_scene::wire
