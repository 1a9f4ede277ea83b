/*
 * Builds the Python Group class from a model group. group_snapshot resolves every index of the
 * group into a name, so the snapshot needs no model afterwards. The getters turn those fields into
 * Python objects, and register_group binds them as read-only properties with group_repr as the
 * repr.
 */
#include "_core/group.hpp"

#include <utility>

#include "_core/convert.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

using zorvane_base::cat;

namespace group_file {
namespace {

nb::object get_name(const Group& g) { return text_to_py(g.name); }
nb::object get_joints(const Group& g) { return text_list(g.joints); }
nb::object get_tip(const Group& g) { return text_to_py(g.tip); }
// An absent flange reads as None in Python.
nb::object get_flange(const Group& g) { return g.flange ? text_to_py(*g.flange) : nb::none(); }
nb::object get_base(const Group& g) { return text_to_py(g.base); }
nb::object get_first_link(const Group& g) { return text_to_py(g.first_link); }
nb::object get_derived(const Group& g) { return nb::bool_(g.derived); }

}  // namespace
}  // namespace group_file

Group group_snapshot(const zorvane_model::RobotModel& model, const zorvane_model::Group& group) {
  Group out;
  out.name = group.name;
  // Each DofIndex picks an entry of model.actuated, whose value is the joint's index in
  // model.joints; the joint's name is kept, in the group's order.
  for (zorvane_model::DofIndex k : group.joints) out.joints.push_back(model.joints[model.actuated[k.value()].value()].name);
  out.tip = model.links[group.tip.value()].name;
  if (group.flange) out.flange = model.links[group.flange->value()].name;
  out.base = model.links[group.base.value()].name;
  // The child link of the group's first actuated joint, found through the same actuated-to-joint
  // lookup; with no joints there is no such link, so the base stands in.
  out.first_link = group.joints.empty() ? out.base : model.links[(model.joints[model.actuated[group.joints.front().value()].value()].child).value()].name;
  out.derived = group.derived;
  return out;
}

// Only the joint count is shown, not the names: name "arm", six joints, tip "tool0", derived gives
// Group(name='arm', joints=6, tip='tool0', derived).
std::string group_repr(const Group& g) {
  return cat("Group(name='", g.name, "', joints=", g.joints.size(), ", tip='", g.tip, "'", g.derived ? ", derived" : "",
             ")");
}

// Moves the snapshot into the new Python object rather than copying it.
nb::object group_object(Group g) { return nb::cast(std::move(g), nb::rv_policy::move); }

void register_group(nb::module_& m) {
  using namespace group_file;
  ClassDef<Group>(m, "Group",
                  "A planning group of a robot \xe2\x80\x94 an arm: the joints one planned motion\n"
                  "drives and the link it drives to.")
      .property<get_name>("name", "The group's name.")
      .property<get_joints>("joints", "Names of the actuated joints the group drives, base to tip.")
      .property<get_tip>("tip", "The link a motion of the group places (its TCP).")
      .property<get_flange>("flange", "The arm's declared tool-mounting face, or None.")
      .property<get_base>("base", "The link the group's chain hangs off.")
      .property<get_first_link>("first_link",
                                "The link the group's first joint moves (its shoulder); the base for a group "
                                "without joints.")
      .property<get_derived>("derived", "True when the group was read off the kinematic tree rather than declared.")
      .repr<group_repr>()
      .finish();
}

}  // namespace _core
