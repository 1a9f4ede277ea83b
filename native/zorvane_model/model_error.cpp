/*
 * Turns the error variants of robot model loading, mesh path handling and group choice into text.
 * Each error type offers message(), a sentence for the user, and debug(), a structural form built
 * by the two helpers below. Both methods visit the held variant m_v with an Overload of one lambda
 * per alternative, so a new alternative needs a lambda in each method before the std::visit call
 * will compile. Debug forms pass each field through debug_str or debug_list, while messages put
 * raw names between backticks.
 */
#include "zorvane_model/model_error.hpp"

#include <system_error>
#include <type_traits>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_model {

using zorvane_base::cat;
using zorvane_base::Overload;
using zorvane_base::debug_list;
using zorvane_base::debug_str;

namespace {

// Debug forms: Name, Name(a, b) for tuple variants, Name { f: a, g: b } for
// struct variants.
std::string tuple_form(std::string_view name, std::initializer_list<std::string> fields) {
  // The fields arrive already rendered and are joined as given: tuple_form("NameCollision", {"a",
  // "b"}) gives NameCollision(a, b), and an empty list gives NameCollision().
  std::string out(name);
  out += '(';
  // The flag puts ", " only between fields, never before the first or after the last.
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    out += f;
    first = false;
  }
  out += ')';
  return out;
}

// Each key is written bare and each value as rendered: {{"link", "x"}, {"root", "y"}} under
// MountNotRoot gives MountNotRoot { link: x, root: y }; an empty list would give the name followed
// by " {  }".
std::string struct_form(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ", ";
    out += k;
    out += ": ";
    out += v;
    first = false;
  }
  out += " }";
  return out;
}

}  // namespace

// The text is built only from the fields the alternative carries; alternatives without fields,
// NoRoot and NoFlangeDeclared, return fixed sentences.
std::string ModelError::message() const {
  using namespace model_error;
  // The return type of every lambda is std::string, as std::visit requires each alternative's
  // result to share one type.
  return std::visit(
      Overload{
          [](const VisualModel& e) { return cat("incompatible visual model: ", e.text); },
          [](const Parse& e) { return cat("failed to parse robot description: ", e.text); },
          [](const UnknownLink& e) { return cat("link `", e.link, "` referenced by a joint does not exist"); },
          [](const NoRoot&) { return std::string("robot has no root link (empty model or kinematic loop)"); },
          [](const MultipleRoots& e) { return cat("robot has multiple root links: ", debug_list(e.links)); },
          [](const MultipleParents& e) { return cat("link `", e.link, "` has more than one parent joint"); },
          [](const Loop& e) {
            // A loop is reported through the joint that could not be reached from the root, the
            // one that closes it.
            return cat("kinematic loops are not supported (joint `", e.joint, "` is unreachable from the root)");
          },
          [](const UnsupportedJointType& e) {
            // The joint type comes first in the sentence, though the debug form lists name before
            // joint_type.
            return cat("unsupported joint type `", e.joint_type, "` on joint `", e.name, "`");
          },
          [](const ZeroAxis& e) { return cat("joint `", e.joint, "` has a zero-length axis"); },
          [](const UnknownMimicSource& e) {
            return cat("joint `", e.joint, "` mimics `", e.driver, "`, which does not exist");
          },
          [](const MimicSourceNotActuated& e) {
            return cat("joint `", e.joint, "` mimics `", e.driver, "`, which has no degree of freedom");
          },
          [](const MimicOnFixedJoint& e) { return cat("fixed joint `", e.joint, "` cannot mimic another joint"); },
          [](const MimicCycle& e) { return cat("joint `", e.joint, "` is part of a mimic cycle"); },
          [](const UnknownFlange& e) { return cat("flange link `", e.link, "` does not exist on the robot"); },
          [](const UnknownMount& e) { return cat("mount link `", e.link, "` does not exist on the tool"); },
          [](const UnknownTcp& e) { return cat("TCP link `", e.link, "` does not exist on the tool"); },
          [](const NoFlangeDeclared&) {
            // No field can name a flange, so the message tells the caller to pass `flange=`
            // instead.
            return std::string(
                "the robot declares no flange frame to mount a tool on (catalog packages do); pass `flange=` "
                "explicitly");
          },
          [](const MountNotRoot& e) {
            // e.root appears twice: once as the actual root, once as the link the tool could be
            // mounted by.
            return cat("mount link `", e.link, "` is not the tool's root link (`", e.root,
                       "`); zorvane welds the tool by its root \xE2\x80\x94 re-root the tool model or mount it by `",
                       e.root, "`");
          },
          [](const NameCollision& e) {
            // e.kind fills in what the clashing name denotes, so one alternative serves every kind
            // of name.
            return cat("`", e.name, "` names both a robot and a tool ", e.kind, "; pass a prefix to keep them apart");
          },
          [](const UnknownGroup& e) { return cat("unknown group `", e.group, "`"); },
          [](const UnknownAllowedLink& e) {
            return cat("allowed collision `", e.a, "` x `", e.b, "`: link `", e.link, "` does not exist on the robot");
          },
          [](const AllowedWithItself& e) {
            // The one link is printed on both sides, since the pair named the same link twice.
            return cat("allowed collision `", e.link, "` x `", e.link, "`: a link does not collide with itself");
          },
          [](const UnknownGroupLink& e) {
            return cat("group `", e.group, "`: link `", e.link, "` does not exist on the robot");
          },
          [](const UnknownGroupJoint& e) {
            return cat("group `", e.group, "`: joint `", e.joint, "` does not exist on the robot");
          },
          [](const GroupJointNotActuated& e) {
            return cat("group `", e.group, "`: joint `", e.joint,
                       "` carries no degree of freedom (fixed, or a mimic follower \xE2\x80\x94 name the joint that "
                       "drives it)");
          },
          [](const AmbiguousGroup& e) {
            // debug_list renders the several group names inside the parentheses.
            return cat("the robot has several groups (", debug_list(e.groups), "); pass `group=` to say which arm");
          },
          [](const NonFiniteJoint& e) { return cat("joint `", e.joint, "` has a non-finite ", e.field); },
          [](const NonFiniteLink& e) { return cat("link `", e.link, "` has a non-finite ", e.field); },
      },
      m_v);
}

// Mirrors message() variant by variant: field-free alternatives give their bare name, one-field or
// unnamed-field ones tuple_form, named-field ones struct_form.
std::string ModelError::debug() const {
  using namespace model_error;
  return std::visit(
      Overload{
          [](const VisualModel& e) { return tuple_form("VisualModel", {debug_str(e.text)}); },
          [](const Parse& e) { return tuple_form("Parse", {debug_str(e.text)}); },
          [](const UnknownLink& e) { return tuple_form("UnknownLink", {debug_str(e.link)}); },
          [](const NoRoot&) { return std::string("NoRoot"); },
          [](const MultipleRoots& e) { return tuple_form("MultipleRoots", {debug_list(e.links)}); },
          [](const MultipleParents& e) { return tuple_form("MultipleParents", {debug_str(e.link)}); },
          [](const Loop& e) { return tuple_form("Loop", {debug_str(e.joint)}); },
          [](const UnsupportedJointType& e) {
            // Keys are written in the order name, then joint_type, whatever order the message
            // uses.
            return struct_form("UnsupportedJointType", {{"name", debug_str(e.name)}, {"joint_type", debug_str(e.joint_type)}});
          },
          [](const ZeroAxis& e) { return tuple_form("ZeroAxis", {debug_str(e.joint)}); },
          [](const UnknownMimicSource& e) {
            return struct_form("UnknownMimicSource", {{"joint", debug_str(e.joint)}, {"driver", debug_str(e.driver)}});
          },
          [](const MimicSourceNotActuated& e) {
            return struct_form("MimicSourceNotActuated",
                               {{"joint", debug_str(e.joint)}, {"driver", debug_str(e.driver)}});
          },
          [](const MimicOnFixedJoint& e) { return tuple_form("MimicOnFixedJoint", {debug_str(e.joint)}); },
          [](const MimicCycle& e) { return tuple_form("MimicCycle", {debug_str(e.joint)}); },
          [](const UnknownFlange& e) { return tuple_form("UnknownFlange", {debug_str(e.link)}); },
          [](const UnknownMount& e) { return tuple_form("UnknownMount", {debug_str(e.link)}); },
          [](const UnknownTcp& e) { return tuple_form("UnknownTcp", {debug_str(e.link)}); },
          [](const NoFlangeDeclared&) { return std::string("NoFlangeDeclared"); },
          [](const MountNotRoot& e) {
            // Both links are kept with their keys so the debug form shows which one is the tool's
            // root.
            return struct_form("MountNotRoot", {{"link", debug_str(e.link)}, {"root", debug_str(e.root)}});
          },
          [](const NameCollision& e) { return tuple_form("NameCollision", {debug_str(e.name), debug_str(e.kind)}); },
          [](const UnknownGroup& e) { return tuple_form("UnknownGroup", {debug_str(e.group)}); },
          [](const UnknownAllowedLink& e) {
            // All three fields are kept: the allowed pair a and b, and the one of them that is
            // missing.
            return struct_form("UnknownAllowedLink",
                               {{"a", debug_str(e.a)}, {"b", debug_str(e.b)}, {"link", debug_str(e.link)}});
          },
          [](const AllowedWithItself& e) { return tuple_form("AllowedWithItself", {debug_str(e.link)}); },
          [](const UnknownGroupLink& e) {
            return struct_form("UnknownGroupLink", {{"group", debug_str(e.group)}, {"link", debug_str(e.link)}});
          },
          [](const UnknownGroupJoint& e) {
            return struct_form("UnknownGroupJoint", {{"group", debug_str(e.group)}, {"joint", debug_str(e.joint)}});
          },
          [](const GroupJointNotActuated& e) {
            return struct_form("GroupJointNotActuated",
                               {{"group", debug_str(e.group)}, {"joint", debug_str(e.joint)}});
          },
          [](const AmbiguousGroup& e) { return tuple_form("AmbiguousGroup", {debug_list(e.groups)}); },
          [](const NonFiniteJoint& e) {
            // The field name passes through debug_str as well, just like the joint name.
            return struct_form("NonFiniteJoint", {{"joint", debug_str(e.joint)}, {"field", debug_str(e.field)}});
          },
          [](const NonFiniteLink& e) {
            return struct_form("NonFiniteLink", {{"link", debug_str(e.link)}, {"field", debug_str(e.field)}});
          },
      },
      m_v);
}

// Xml and Mapping carry finished text and return it unchanged; OutsideProject names the rejected
// asset.
std::string MeshPathError::message() const {
  using namespace mesh_path_error;
  // The stored integer code is read in std::generic_category, so the text is that category's
  // message for the number.
  return std::visit(Overload{
                        [](const Xml& e) { return e.text; },
                        [](const WorkingDirectory& e) { return std::generic_category().message(e.code); },
                        [](const OutsideProject& e) {
                          return cat("bundle asset `", e.name, "` lies outside the project directory");
                        },
                        [](const Mapping& e) { return e.text; },
                    },
                    m_v);
}

// WorkingDirectory's code is written as a plain number with cat, while the text fields go through
// debug_str.
std::string MeshPathError::debug() const {
  using namespace mesh_path_error;
  return std::visit(Overload{
                        [](const Xml& e) { return tuple_form("Xml", {debug_str(e.text)}); },
                        [](const WorkingDirectory& e) { return tuple_form("WorkingDirectory", {cat(e.code)}); },
                        [](const OutsideProject& e) { return tuple_form("OutsideProject", {debug_str(e.name)}); },
                        [](const Mapping& e) { return tuple_form("Mapping", {debug_str(e.text)}); },
                    },
                    m_v);
}

// Unlike ModelError's UnknownGroup, this one also lists the available groups after the unknown
// one.
std::string GroupChoiceError::message() const {
  using namespace group_choice_error;
  return std::visit(
      Overload{
          [](const UnknownGroup& e) { return cat("unknown group `", e.group, "`; groups: ", debug_list(e.groups)); },
          [](const UnknownLink& e) { return cat("unknown link `", e.link, "`"); },
          [](const SeveralArms& e) { return cat("the robot has several arms (", debug_list(e.groups), "); pass group="); },
          [](const SeveralArmsForTcp& e) {
            // Differs from SeveralArms only in its advice: the TCP is asked for through
            // group(name).tip rather than group=.
            return cat("the robot has several arms (", debug_list(e.groups), "); use group(name).tip");
          },
      },
      m_v);
}

std::string GroupChoiceError::debug() const {
  using namespace group_choice_error;
  return std::visit(Overload{
                        [](const UnknownGroup& e) {
                          // Both the requested group and the list of known groups are kept, in the
                          // same order as in the message.
                          return tuple_form("UnknownGroup", {debug_str(e.group), debug_list(e.groups)});
                        },
                        [](const UnknownLink& e) { return tuple_form("UnknownLink", {debug_str(e.link)}); },
                        [](const SeveralArms& e) { return tuple_form("SeveralArms", {debug_list(e.groups)}); },
                        [](const SeveralArmsForTcp& e) { return tuple_form("SeveralArmsForTcp", {debug_list(e.groups)}); },
                    },
                    m_v);
}

}  // namespace zorvane_model
