/*
 * Renders a condition variant as Python source that calls the package's sequence helpers,
 * appending to a caller-owned string. append_condition picks the text by alternative. It uses
 * call1 for helpers that take a single name and append_members for all_of and any_of.
 * append_members calls back into append_condition for each member, so nesting goes as deep as the
 * condition tree. Both public entry points delegate to it, and py_condition only supplies a fresh
 * buffer.
 */
#include "zorvane_scene/project/script/py_condition.hpp"

#include <string_view>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/py_literal.hpp"

namespace zorvane_scene::project {

using zorvane_base::append_py_str;
using zorvane_base::Overload;

namespace {

// Declared ahead because append_members and append_condition call each other to write nested
// all_of and any_of members.
void append_condition(std::string& out, const wire::ConditionMsg& condition);

// Writes call(m1, m2, ...) with members comma-separated in order; an empty member list yields the
// bare call with empty parentheses.
void append_members(std::string& out, std::string_view call, const std::vector<wire::ConditionMsg>& members) {
  out += call;
  out += '(';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    append_condition(out, members[i]);
  }
  out += ')';
}

// The name goes through the Python string-literal escaper, so quotes or backslashes inside it
// cannot end the literal early.
void call1(std::string& out, std::string_view call, std::string_view name) {
  out += call;
  out += '(';
  append_py_str(out, name);
  out += ')';
}

void append_condition(std::string& out, const wire::ConditionMsg& condition) {
  using M = wire::ConditionMsg;
  std::visit(Overload{
                 [&](const M::Immediately&) { out += "zv.seq.immediately()"; },
                 [&](const M::Done&) { out += "zv.seq.done()"; },
                 [&](const M::RobotDone& c) { call1(out, "zv.seq.robot_done", c.robot); },
                 [&](const M::GroupDone& c) {
                   // A group condition reuses robot_done with a group keyword, e.g. robot "a" and
                   // group "arm" give zv.seq.robot_done("a", group="arm").
                   out += "zv.seq.robot_done(";
                   append_py_str(out, c.robot);
                   out += ", group=";
                   append_py_str(out, c.group);
                   out += ')';
                 },
                 [&](const M::Elapsed& c) { out += "zv.seq.elapsed(" + zorvane_base::py_short(c.seconds) + ")"; },
                 [&](const M::Signal& c) {
                   out += "zv.seq.signal(";
                   append_py_str(out, c.name);
                   // The level follows the name as a Python bool, e.g. name "ok" at level true
                   // gives zv.seq.signal("ok", True).
                   out += c.value ? ", True)" : ", False)";
                 },
                 [&](const M::Rising& c) { call1(out, "zv.seq.rising", c.name); },
                 [&](const M::Falling& c) { call1(out, "zv.seq.falling", c.name); },
                 [&](const M::DeviceDone& c) { call1(out, "zv.seq.device_done", c.device); },
                 [&](const M::All& c) { append_members(out, "zv.seq.all_of", c.conditions); },
                 [&](const M::Any& c) { append_members(out, "zv.seq.any_of", c.conditions); },
             },
             static_cast<const wire::ConditionMsg::variant&>(condition));
}

}  // namespace

void append_py_condition(std::string& out, const wire::ConditionMsg& condition) { append_condition(out, condition); }

std::string py_condition(const wire::ConditionMsg& condition) {
  std::string out;
  append_condition(out, condition);
  return out;
}

}  // namespace zorvane_scene::project
