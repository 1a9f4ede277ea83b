#pragma once
// The robot model's error set. Each variant is a small struct; ModelError
// wraps the variant and renders the user-facing text (message) and the
// debug form (debug) out of line, only when asked.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error_set.hpp"

namespace zorvane_model {

namespace model_error {
struct VisualModel { std::string text; };
struct Parse { std::string text; };
struct UnknownLink { std::string link; };
struct NoRoot {};
struct MultipleRoots { std::vector<std::string> links; };
struct MultipleParents { std::string link; };
struct Loop { std::string joint; };
struct UnsupportedJointType { std::string name; std::string joint_type; };
struct ZeroAxis { std::string joint; };
struct UnknownMimicSource { std::string joint; std::string driver; };
struct MimicSourceNotActuated { std::string joint; std::string driver; };
struct MimicOnFixedJoint { std::string joint; };
struct MimicCycle { std::string joint; };
struct UnknownFlange { std::string link; };
struct UnknownMount { std::string link; };
struct UnknownTcp { std::string link; };
struct NoFlangeDeclared {};
struct MountNotRoot { std::string link; std::string root; };
struct NameCollision { std::string name; std::string kind; };  // kind: "link", "joint" or "group"
struct UnknownGroup { std::string group; };
struct UnknownAllowedLink { std::string a; std::string b; std::string link; };
struct AllowedWithItself { std::string link; };
struct UnknownGroupLink { std::string group; std::string link; };
struct UnknownGroupJoint { std::string group; std::string joint; };
struct GroupJointNotActuated { std::string group; std::string joint; };
struct AmbiguousGroup { std::vector<std::string> groups; };
// A NaN or an infinity where the model needs a number: field is "origin",
// "axis", "limit" or "mimic" for a joint, "inertia" for a link.
struct NonFiniteJoint { std::string joint; std::string field; };
struct NonFiniteLink { std::string link; std::string field; };
}  // namespace model_error

class ModelError : public zorvane_base::ErrorSet<
    model_error::VisualModel, model_error::Parse, model_error::UnknownLink, model_error::NoRoot,
    model_error::MultipleRoots, model_error::MultipleParents, model_error::Loop, model_error::UnsupportedJointType,
    model_error::ZeroAxis, model_error::UnknownMimicSource, model_error::MimicSourceNotActuated,
    model_error::MimicOnFixedJoint, model_error::MimicCycle, model_error::UnknownFlange, model_error::UnknownMount,
    model_error::UnknownTcp, model_error::NoFlangeDeclared, model_error::MountNotRoot, model_error::NameCollision,
    model_error::UnknownGroup, model_error::UnknownAllowedLink, model_error::AllowedWithItself,
    model_error::UnknownGroupLink, model_error::UnknownGroupJoint, model_error::GroupJointNotActuated,
    model_error::AmbiguousGroup, model_error::NonFiniteJoint, model_error::NonFiniteLink> {
 public:
  // Built from any variant struct: ModelError(model_error::Loop{"j3"}).
  using ErrorSet::ErrorSet;

  // The Display text, e.g. "link `base` has more than one parent joint".
  std::string message() const;
  // The Debug text, e.g. MultipleParents("base").
  std::string debug() const;
};

// The errors of rewriting the mesh and texture file names of a URDF text
// (mesh_path::anchored_urdf, rewrite_urdf_filenames, the file-name
// mappings, visit_urdf_paths_mut) and of the XML scanner they use.
namespace mesh_path_error {
// Not well-formed XML: the scanner's message with its line:column place.
struct Xml { std::string text; };
// The working directory could not be read; the errno.
struct WorkingDirectory { int code = 0; };
// A bundle asset name that would resolve outside the project directory.
struct OutsideProject { std::string name; };
// A mapping supplied by the caller failed with this display text.
struct Mapping { std::string text; };
}  // namespace mesh_path_error

class MeshPathError : public zorvane_base::ErrorSet<
    mesh_path_error::Xml, mesh_path_error::WorkingDirectory, mesh_path_error::OutsideProject,
    mesh_path_error::Mapping> {
 public:
  using ErrorSet::ErrorSet;

  // The Display text: the XML reader's message, the operating system's
  // text, "bundle asset `{}` lies outside the project directory", or the
  // mapping's own text.
  std::string message() const;
  // The Debug text, e.g. Xml("unterminated comment at 3:1").
  std::string debug() const;
};

// The refusals of the rule for which planning group and link a call means
// (group_choice.hpp).
namespace group_choice_error {
// No group of that name; `groups` lists every group of the model.
struct UnknownGroup { std::string group; std::vector<std::string> groups; };
struct UnknownLink { std::string link; };
// No group named, and the model declares several.
struct SeveralArms { std::vector<std::string> groups; };
// The default end-effector link asked of a model that declares several arms.
struct SeveralArmsForTcp { std::vector<std::string> groups; };
}  // namespace group_choice_error

class GroupChoiceError : public zorvane_base::ErrorSet<
    group_choice_error::UnknownGroup, group_choice_error::UnknownLink, group_choice_error::SeveralArms,
    group_choice_error::SeveralArmsForTcp> {
 public:
  using ErrorSet::ErrorSet;

  // "unknown group `{}`; groups: {}", "unknown link `{}`",
  // "the robot has several arms ({}); pass group=",
  // "the robot has several arms ({}); use group(name).tip"; lists of names
  // in square brackets, each in double quotes.
  std::string message() const;
  // UnknownGroup("arm", ["left", "right"]), ...
  std::string debug() const;
};

}  // namespace zorvane_model
