/*
 * Turns a condition message into the Python helper-call text that builds it. py_condition starts
 * an empty string, and append_condition visits the message's variant, appending one call for each
 * alternative. All and Any go through append_members, which calls append_condition again for each
 * member inside the call's parentheses, so nesting has no depth limit. Names go through debug_str
 * and seconds through cat.
 */
#include "zorvane_scene/analysis/py_condition.hpp"

#include <string_view>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_scene::project {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::Overload;

namespace {

// Declared ahead because append_members and append_condition call each other.
void append_condition(std::string& out, const wire::ConditionMsg& condition);

void append_members(std::string& out, std::string_view call, const std::vector<wire::ConditionMsg>& members) {
  out += call;
  out += '(';
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The separator goes only before the second and later members, so an empty list gives
    // "zv.seq.all_of()".
    if (i) out += ", ";
    append_condition(out, members[i]);
  }
  out += ')';
}

void append_condition(std::string& out, const wire::ConditionMsg& condition) {
  using M = wire::ConditionMsg;
  // Casting to the underlying variant lets std::visit accept the message type.
  std::visit(Overload{
                 [&](const M::Immediately&) { out += "zv.seq.immediately()"; },
                 [&](const M::Done&) { out += "zv.seq.done()"; },
                 [&](const M::RobotDone& c) { out += cat("zv.seq.robot_done(", debug_str(c.robot), ")"); },
                 [&](const M::GroupDone& c) {
                   // GroupDone uses the robot_done helper with a group keyword argument.
                   out += cat("zv.seq.robot_done(", debug_str(c.robot), ", group=", debug_str(c.group), ")");
                 },
                 [&](const M::Elapsed& c) { out += cat("zv.seq.elapsed(", c.seconds, ")"); },
                 [&](const M::Signal& c) {
                   // Levels are written as Python's True and False literals.
                   out += cat("zv.seq.signal(", debug_str(c.name), ", ", c.value ? "True" : "False", ")");
                 },
                 [&](const M::Rising& c) { out += cat("zv.seq.rising(", debug_str(c.name), ")"); },
                 [&](const M::Falling& c) { out += cat("zv.seq.falling(", debug_str(c.name), ")"); },
                 [&](const M::DeviceDone& c) { out += cat("zv.seq.device_done(", debug_str(c.device), ")"); },
                 [&](const M::All& c) { append_members(out, "zv.seq.all_of", c.conditions); },
                 [&](const M::Any& c) { append_members(out, "zv.seq.any_of", c.conditions); },
             },
             static_cast<const wire::ConditionMsg::variant&>(condition));
}

}  // namespace

std::string py_condition(const wire::ConditionMsg& condition) {
  // A single buffer collects the whole nested expression as each call appends to it.
  std::string out;
  append_condition(out, condition);
  return out;
}

}  // namespace zorvane_scene::project
