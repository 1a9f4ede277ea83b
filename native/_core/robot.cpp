/*
 * Binds the immutable Robot class for Python: static loaders build a RobotModel from URDF files or
 * text, xacro, USD stages, catalog ids, local packages or project records, and each wraps it in a
 * shared const model through robot_object. Properties and queries read names, limits, frames,
 * groups and allowed pairs off that shared model. Composition methods (define_group,
 * allow_collisions, mount, attach_tool, dual_arm) build a new model from the existing ones and
 * return a new Robot, leaving their inputs as they were. ik resolves a group and link, builds
 * solver options and wraps the answer as an IK result object. register_robot ties every entry
 * point to the class; no constructor is registered, so Robot is only made through these loaders.
 */
#include "_core/robot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/catalog.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/group.hpp"
#include "_core/ik_result.hpp"
#include "_core/model_rules.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_scene/mounting/review/evaluate.hpp"
#include "zorvane_usd/stage_import/robot_import.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_num;
using zorvane_model::RobotModel;

namespace robot_file {
namespace {

using ModelResult = zorvane_base::Result<RobotModel, zorvane_model::ModelError>;

// The optional index comes from the model's own flange or mount field and must index into links;
// an empty optional gives None instead of a name.
nb::object optional_link(const RobotModel& m, const std::optional<zorvane_model::LinkIndex>& l) {
  return l ? text_to_py(m.links[l->value()].name) : nb::none();
}

// A model result as a new Robot, or its error as ValueError.
nb::object robot_from(ModelResult&& result) {
  // model_ok yields the model or raises before anything is built, so a failed load or composition
  // never produces a Robot; the model is moved, not copied, into the shared const model.
  return robot_object(std::make_shared<const RobotModel>(model_ok(std::move(result))));
}

// A dict of name-keyed values in byte order of the names.
template <class V, class F>
nb::dict by_name(std::vector<std::pair<std::string_view, V>> entries, F to_py) {
  // Comparing string_views orders by bytes, so "Z" sorts before "a". The sort is stable, so equal
  // names keep their input order, and because dict assignment overwrites, the later entry's value
  // wins: entries b=1, a=2, b=3 give {a: 2, b: 3}.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nb::dict out;
  // The Python dict keeps insertion order, so its keys come out in the sorted order.
  for (const auto& [name, value] : entries) out[text_to_py(name)] = to_py(value);
  return out;
}

// ---- Constructors ------------------------------------------------------------

constexpr Callable kFromUrdf{
    "Robot.from_urdf", "(path)",
    "Loads a robot from a URDF file. Relative mesh paths resolve against the\n"
    "file's directory; package://name/... references against the folders above\n"
    "the file (one called name, or one holding it), then through the package\n"
    "roots of ROS_PACKAGE_PATH (and AMENT_PREFIX_PATH, COLCON_PREFIX_PATH). A\n"
    "reference that does not resolve stays as written: the robot loads, but a\n"
    "project saved with it names the mesh it cannot carry. An entity reference\n"
    "other than &amp; &lt; &gt; &quot; &apos; or a character reference is\n"
    "refused, declared in a DOCTYPE or not: none is expanded."};
nb::object from_urdf(Args& a) {
  // The path is read by Args::path and only turned into a std::filesystem::path here; failures of
  // the load surface through robot_from.
  const std::string path = a.path("path");
  return robot_from(RobotModel::from_urdf_file(std::filesystem::path(path)));
}

constexpr Callable kFromUrdfString{"Robot.from_urdf_string", "(xml)",
                                   "Builds a robot from URDF text. Mesh paths stay as written; entity\n"
                                   "references are refused as `from_urdf` refuses them."};
nb::object from_urdf_string(Args& a) {
  // No file is involved, so there is no directory for relative or package references to resolve
  // against.
  const std::string xml = a.text("xml");
  return robot_from(RobotModel::from_urdf_str(xml));
}

constexpr Callable kFromXacro{
    "Robot.from_xacro", "(path)",
    "Expands a xacro file (default arguments) and builds the robot from the\n"
    "resulting URDF. No ROS installation is needed: $(find name) and\n"
    "package://name/... resolve through the package roots of ROS_PACKAGE_PATH\n"
    "(and AMENT_PREFIX_PATH, COLCON_PREFIX_PATH; package:// first through the\n"
    "folders above the file, as from_urdf does). $(env) and $(optenv) are\n"
    "refused, as expressions with lists, dicts or % formatting of text are,\n"
    "and entity references as `from_urdf` refuses them (in included files\n"
    "too); a refusal names the construct and its line."};
nb::object from_xacro(Args& a) {
  // Same path handling as from_urdf; the expansion and the URDF build both happen inside
  // from_xacro_file.
  const std::string path = a.path("path");
  return robot_from(RobotModel::from_xacro_file(std::filesystem::path(path)));
}

constexpr Callable kFromUsd{
    "Robot.from_usd", "(path, articulation_root=None, search_paths=None)",
    "Imports the robot articulation of a USD stage: `articulation_root` names its\n"
    "prim (None: the first prim with PhysicsArticulationRootAPI), `search_paths`\n"
    "are searched for the stage's assets before its own folder. Links and joints\n"
    "are named by their prim paths; units and up axis become metres and z up. A\n"
    "scene given the robot without a base pose stands it where the stage stands\n"
    "its root link. Import warnings are printed on standard error."};
nb::object from_usd(Args& a) {
  // search_paths is converted only when the argument is given; otherwise the options keep their
  // default list.
  const std::string path = a.fs_path("path");
  zorvane_usd::articulation::RobotImportOptions options;
  options.articulation_root = a.opt_text("articulation_root");
  if (a.given("search_paths")) options.search_paths = a.convert("search_paths", to_search_paths);
  auto imported = zorvane_usd::articulation::import_robot(path, options);
  // A failed import raises with the importer's own message; no partial robot is returned.
  if (!imported) raise_value(imported.error().message());
  // Warnings are written only after a successful import, one line each with a fixed prefix, to the
  // C stderr stream rather than Python's sys.stderr.
  for (const std::string& w : imported->warnings) {
    const std::string line = cat("zorvane: usd robot import: ", w, "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // The imported model is moved out of the import result into the shared const model.
  return robot_object(std::make_shared<const RobotModel>(std::move(imported->model)));
}

constexpr Callable kFromCatalog{
    "Robot.from_catalog", "(id, revision=None, format=None)",
    "Loads a robot or tool from the model catalog by id, exact or any\n"
    "unambiguous shorthand. Needs the optional dependency huggingface_hub\n"
    "(`pip install zorvane[catalog]`). `revision` pins a dataset commit sha;\n"
    "without it the newest catalog is fetched and the resolved sha is recorded\n"
    "in the robot's provenance, so saved projects and generated scripts replay\n"
    "exactly. Downloads land in the hub client's standard cache. `format`\n"
    "forces \"urdf\" or \"usd\"; by default the URDF is preferred. A TCP the\n"
    "package manifest declares (`frames.tcp_default`) becomes the robot's TCP\n"
    "link. Packages distributed as `recipe_only` or `metadata_only` raise with\n"
    "a pointer to building them locally."};
nb::object from_catalog(Args& a) {
  const std::string id = a.text("id");
  const auto revision = a.opt_text("revision");
  const auto format = a.opt_text("format");
  // catalog::from_catalog returns the model itself rather than a result, so robot_from is not
  // used; revision and format stay empty optionals when not given.
  return robot_object(std::make_shared<const RobotModel>(catalog::from_catalog(id, revision, format)));
}

constexpr Callable kFromPackage{
    "Robot.from_package", "(path, format=None, *, catalog_root=None)",
    "Loads a locally built catalog package directory containing\n"
    "manifest.yaml, keeping its product id, frames, bill-of-materials and\n"
    "mounting declarations. Its revision is \"local-sha256:\" followed by a\n"
    "digest of the package files, not a hub commit. A kit finds its components\n"
    "under `catalog_root` by their ids (by default the directory the package's\n"
    "own id places it under). Needs nothing beyond zorvane itself: the\n"
    "manifest is read with PyYAML, which zorvane installs, and no network\n"
    "request is made. The manifest format is described in\n"
    "docs/catalog-packages.md."};
nb::object from_package(Args& a) {
  const std::string path = a.path("path");
  const auto format = a.opt_text("format");
  const auto catalog_root = a.opt_path("catalog_root");
  // The optional catalog_root stays empty when not given, leaving the default placement to
  // catalog::from_package.
  return robot_object(std::make_shared<const RobotModel>(catalog::from_package(path, format, catalog_root)));
}

constexpr Callable kFromSourceJson{"Robot._from_source_json", "(json)",
                                   "Rebuilds a robot from one project robot-source record (JSON text)."};
nb::object from_source_json(Args& a) {
  const std::string json = a.text("json");
  // The whole record text goes to model_from_source_json, which returns the model directly.
  return robot_object(std::make_shared<const RobotModel>(catalog::model_from_source_json(json)));
}

constexpr Callable kWithCatalogMountingJson{
    "Robot._with_catalog_mounting_json", "(json)",
    "A copy of this catalog robot whose mounting declaration, order and cited\n"
    "sources are those of the snapshot [mounting, order, sources] (JSON text)."};
nb::object with_catalog_mounting_json(const Robot& self, Args& a) {
  const std::string json = a.text("json");
  // The new model is built from *self.model, so self keeps its model and the result is a separate
  // Robot.
  return robot_object(std::make_shared<const RobotModel>(catalog::with_catalog_mounting(*self.model, json)));
}

// ---- Properties and queries ----------------------------------------------------

nb::object get_name(const Robot& r) { return text_to_py(r.model->name); }
// Counts entries of actuated, the length of every joint vector this class accepts and returns.
nb::object get_dof(const Robot& r) { return nb::int_(r.model->actuated.size()); }

nb::object get_joint_names(const Robot& r) {
  nb::list out;
  // The order of actuated_joint_names is the joint-vector order used by joint_values, ik seeds and
  // ik answers.
  for (std::string_view n : r.model->actuated_joint_names()) out.append(text_to_py(n));
  return out;
}

nb::object get_joint_limits(const Robot& r) {
  nb::list out;
  for (const auto& lim : r.model->actuated_joint_limits()) {
    // One list entry per element of actuated_joint_limits; None keeps the positions of the other
    // entries in step when a joint has no limits.
    if (lim) out.append(nb::make_tuple(nb::float_(lim->first), nb::float_(lim->second)));
    else out.append(nb::none());
  }
  return out;
}

nb::object get_mimic_joints(const Robot& r) {
  const RobotModel& m = *r.model;
  std::vector<std::pair<std::string_view, const zorvane_model::Mimic*>> entries;
  // &* dereferences the joint's optional mimic record, so mimic_joints must list only joints that
  // carry one; the key is the follower's name.
  for (zorvane_model::JointIndex j : m.mimic_joints()) entries.emplace_back(m.joints[j.value()].name, &*m.joints[j.value()].mimic);
  return by_name(std::move(entries), [&m](const zorvane_model::Mimic* mm) {
    // The driver is looked up by its joint index, giving (driver name, multiplier, offset) per
    // follower.
    return nb::make_tuple(text_to_py(m.joints[mm->joint.value()].name), nb::float_(mm->multiplier), nb::float_(mm->offset));
  });
}

constexpr Callable kJointValues{"Robot.joint_values", "(positions)",
                                "The value of every joint at the actuated-joint vector `positions`, keyed\n"
                                "by joint name in name order: mimic followers follow their driver, fixed\n"
                                "joints are 0.0."};
nb::object joint_values(const Robot& self, Args& a) {
  const std::vector<double> q = a.numbers("positions");
  const RobotModel& m = *self.model;
  // For example a robot with 6 actuated joints given 7 positions raises "expected 6 joint
  // positions, got 7".
  if (q.size() != m.actuated.size())
    raise_value(cat("expected ", m.actuated.size(), " joint positions, got ", q.size()));
  std::vector<std::pair<std::string_view, double>> entries;
  entries.reserve(m.joints.size());
  // Every joint, fixed and mimic included, is evaluated through joint_value against q, so the dict
  // has one key per joint rather than one per actuated joint.
  for (std::size_t j = 0; j < m.joints.size(); ++j)
    entries.emplace_back(m.joints[j].name, m.joint_value(zorvane_model::JointIndex(j), q));
  return by_name(std::move(entries), [](double v) { return nb::float_(v); });
}

nb::object get_link_names(const Robot& r) {
  nb::list out;
  for (const auto& l : r.model->links) out.append(text_to_py(l.name));
  return out;
}

nb::object get_tcp_link(const Robot& r) {
  const RobotModel& m = *r.model;
  // choose_tcp_link can fail; ok_or_raise raises its error, so reading tcp_link may raise instead
  // of returning a name.
  return text_to_py(m.links[ok_or_raise(zorvane_model::choose_tcp_link(m)).value()].name);
}

nb::object get_flange_link(const Robot& r) { return optional_link(*r.model, r.model->flange); }
nb::object get_mount_link(const Robot& r) { return optional_link(*r.model, r.model->mount); }

nb::object get_grasp_frames(const Robot& r) {
  nb::list out;
  // Names come out in the order the model lists its grasp frames.
  for (zorvane_model::LinkIndex l : r.model->grasp_frames) out.append(text_to_py(r.model->links[l.value()].name));
  return out;
}

nb::object get_groups(const Robot& r) {
  nb::list out;
  // Names come out in the order of groups(), which is also the order find_group indexes into.
  for (const auto& g : r.model->groups()) out.append(text_to_py(g.name));
  return out;
}

constexpr Callable kGroup{"Robot.group", "(name)", "The planning group of that name."};
nb::object group(const Robot& self, Args& a) {
  const std::string name = a.text("name");
  const RobotModel& m = *self.model;
  // find_group's index selects the group, an unknown name raising through ok_or_raise;
  // group_snapshot takes that group together with the model before group_object wraps it.
  return group_object(group_snapshot(m, m.groups()[ok_or_raise(zorvane_model::find_group(m, name))]));
}

nb::object get_allowed_collisions(const Robot& r) {
  nb::list out;
  // Each pair holds two link indices and becomes a tuple of their names in stored order.
  for (const auto& [a, b] : r.model->allowed_pairs)
    out.append(nb::make_tuple(text_to_py(r.model->links[a.value()].name), text_to_py(r.model->links[b.value()].name)));
  return out;
}

// ---- Composition ---------------------------------------------------------------

constexpr Callable kDefineGroup{
    "Robot.define_group", "(name, tip, joints=None, flange=None)",
    "Returns a new Robot with a planning group declared; this robot is left\n"
    "as it was (write `robot = robot.define_group(...)`). `tip` is the link\n"
    "the group's motions place, `joints` the actuated joints it drives (by\n"
    "default those on the tip's chain not driven by a group tipped above it),\n"
    "`flange` its tool-mounting face. A group of the same name is replaced;\n"
    "once any group is declared, groups are no longer read off the tree."};
nb::object define_group(const Robot& self, Args& a) {
  // The name is read through record_name with the label "a group"; joints and flange stay empty
  // optionals when not given, and all four are moved into define_group.
  std::string name = a.record_name("name", "a group");
  std::string tip = a.text("tip");
  auto joints = a.opt_texts("joints");
  auto flange = a.opt_text("flange");
  return robot_from(self.model->define_group(std::move(name), std::move(tip), std::move(joints), std::move(flange)));
}

// A sequence of 2-tuples of str.
std::vector<std::pair<std::string, std::string>> to_link_pairs(nb::handle o) {
  // A str passes PySequence_Check, so it is refused first; otherwise its first character would be
  // refused as not a tuple.
  if (PyUnicode_Check(o.ptr())) raise_type("can't read a 'str' as a list");
  if (!PySequence_Check(o.ptr())) refuse(o.ptr(), "Sequence");
  const Py_ssize_t n = PySequence_Size(o.ptr());
  // PySequence_Size returns -1 with the Python error set, which raise_pending raises.
  if (n < 0) raise_pending();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, hence steal; a null item means an error is
    // pending.
    nb::object item = nb::steal(PySequence_GetItem(o.ptr(), i));
    if (!item.is_valid()) raise_pending();
    // Only tuples (or their subclasses) are accepted: a two-item list such as ["a", "b"] is
    // refused.
    if (!PyTuple_Check(item.ptr())) refuse(item.ptr(), "tuple");
    const Py_ssize_t len = PyTuple_Size(item.ptr());
    if (len != 2)
      raise_value(cat("expected tuple of length 2, but got tuple of length ", static_cast<long long>(len)));
    // PyTuple_GetItem borrows its references; item keeps the tuple alive while both elements are
    // converted.
    out.emplace_back(to_text(PyTuple_GetItem(item.ptr(), 0)), to_text(PyTuple_GetItem(item.ptr(), 1)));
  }
  return out;
}

constexpr Callable kAllowCollisions{
    "Robot.allow_collisions", "(pairs)",
    "Returns a new Robot whose link pairs `pairs` (a list of (link, link)\n"
    "tuples) may touch; this robot is left as it was. Scenes never test these\n"
    "pairs for collision."};
nb::object allow_collisions(const Robot& self, Args& a) {
  // All pairs are converted before the model is touched, so a malformed entry raises before any
  // new robot is built.
  const auto pairs = a.convert("pairs", to_link_pairs);
  return robot_from(zorvane_model::allow_collisions(*self.model, pairs));
}

constexpr Callable kMount{
    "Robot.mount", "(part, at, offset_position=None, offset_quaternion=None, prefix=None, group=None)",
    "Bolts `part` onto link `at` as an arm of its own: its names get `prefix`,\n"
    "and it becomes the planning group `group` (by default the prefix without\n"
    "its trailing underscore), tipped at its TCP with its flange."};
nb::object mount(const Robot& self, Args& a) {
  // part must be a Robot; only its shared model is read.
  const Robot& part = a.instance<Robot>("part");
  const std::string at = a.text("at");
  const auto position = a.opt_three("offset_position");
  const auto quaternion = a.opt_four("offset_quaternion");
  const auto prefix = a.opt_text("prefix");
  const auto group = a.opt_text("group");
  // finite_pose checks both optional parts under their own argument names; the part is mounted
  // with CompositeRole::Arm and the optional prefix and group.
  return robot_from(zorvane_model::mount(*self.model, *part.model, at,
                                         finite_pose("offset_position", position, "offset_quaternion", quaternion), prefix,
                                         zorvane_model::CompositeRole::Arm, group));
}

constexpr Callable kDualArm{
    "Robot.dual_arm",
    "(left, right, left_position=None, left_quaternion=None, right_position=None, right_quaternion=None, "
    "body=None, left_mount=None, right_mount=None)",
    "Two arms on one body: the left arm's names get the prefix left_ and the\n"
    "right arm's right_, and they become the planning groups left and right.\n"
    "Without `body` a single link named body carries both; each arm sits on\n"
    "its mount link (by default the body's root) at its pose."};
nb::object dual_arm(Args& a) {
  const Robot& left = a.instance<Robot>("left");
  const Robot& right = a.instance<Robot>("right");
  const auto left_position = a.opt_three("left_position");
  const auto left_quaternion = a.opt_four("left_quaternion");
  const auto right_position = a.opt_three("right_position");
  const auto right_quaternion = a.opt_four("right_quaternion");
  // body is optional: a null pointer is passed on when it is not given, and its model is passed as
  // a raw pointer that stays valid while the Robot argument lives.
  const Robot* body = a.opt_instance<Robot>("body");
  const auto left_mount = a.opt_text("left_mount");
  const auto right_mount = a.opt_text("right_mount");
  // Each arm's mount name and pose go in as a pair: left first, then right.
  return robot_from(zorvane_model::dual_arm(body ? body->model.get() : nullptr, *left.model, *right.model, left_mount,
                                            finite_pose("left_position", left_position, "left_quaternion", left_quaternion),
                                            right_mount,
                                            finite_pose("right_position", right_position, "right_quaternion",
                                                        right_quaternion)));
}

constexpr Callable kAttachTool{
    "Robot.attach_tool",
    "(tool, flange=None, mount=None, offset_position=None, offset_quaternion=None, tcp=None, prefix=None, "
    "group=None)",
    "Welds `tool` by its root onto a flange of this robot at the offset pose.\n"
    "`group` picks the arm, `flange` the face (by default the arm's declared\n"
    "flange), `tcp` a tool link to become the TCP, `prefix` a text put before\n"
    "the tool's link and joint names. Tools stack: the composite's flange is\n"
    "the tool's onward flange when it declares one."};
// The tool's root is welded on; every option left unset keeps the default of AttachToolOptions.
nb::object attach_tool(const Robot& self, Args& a) {
  const Robot& tool = a.instance<Robot>("tool");
  zorvane_model::AttachToolOptions options;
  options.flange = a.opt_text("flange");
  options.mount = a.opt_text("mount");
  const auto position = a.opt_three("offset_position");
  const auto quaternion = a.opt_four("offset_quaternion");
  options.tcp = a.opt_text("tcp");
  options.prefix = a.opt_text("prefix");
  options.group = a.opt_text("group");
  // Position and quaternion are checked together and combined into one offset pose.
  const zorvane_base::Pose offset = finite_pose("offset_position", position, "offset_quaternion", quaternion);
  return robot_from(zorvane_model::attach_tool(*self.model, *tool.model, offset, options));
}

// ---- Inverse kinematics ----------------------------------------------------------

constexpr Callable kIk{
    "Robot.ik",
    "(position, quaternion=None, link=None, seed=None, max_iters=100, restarts=None, group=None, centering=None)",
    "Joint positions that place `link` at `position` (and at `quaternion`, x y z\n"
    "w, when given) in the robot's base frame. `group` picks the arm whose\n"
    "joints move; the others keep their seed values. `seed` is the starting\n"
    "configuration (by default the neutral one); when that attempt does not\n"
    "converge, `restarts` further attempts (default 4) start from generated\n"
    "seeds. `centering` (default 0.1) draws a redundant arm's free joints\n"
    "toward mid-range once the pose is met. Always returns the best answer\n"
    "found; read `converged`."};
nb::object ik(const Robot& self, Args& a) {
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto link = a.opt_text("link");
  const auto seed = a.opt_numbers("seed");
  // max_iters falls back to 100 through count32; restarts uses value_or, so an absent or empty
  // restarts gives 4.
  const std::uint32_t max_iters = a.count32("max_iters", 100);
  const std::uint32_t restarts = a.opt_count32("restarts").value_or(4);
  const auto group = a.opt_text("group");
  const auto centering = a.opt_number("centering");

  const RobotModel& m = *self.model;
  // X_BT is the target pose of the chosen link in the robot's base frame.
  const zorvane_base::Pose X_BT = finite_pose("position", position, "quaternion", quaternion);
  // resolve_group_link settles the group and link from the optional names before any solving.
  const GroupLink choice = resolve_group_link(m, group, link);
  // Without a seed the neutral configuration is the starting point; a given seed is passed through
  // as it is.
  const std::vector<double> q0 = seed ? *seed : m.neutral_positions();

  // NaN and infinities fail isfinite and so are refused along with negatives; for example -0.5
  // raises with the value printed by fmt_num.
  if (centering && !(std::isfinite(*centering) && *centering >= 0.0))
    raise_value(cat("centering must be a non-negative number, got ", fmt_num(*centering)));
  // The last argument tells the options whether an orientation was given, so a position-only
  // target is solved as such.
  zorvane_kin::ik::IkOptions options = robot_ik_options(max_iters, restarts, centering.value_or(0.1), quaternion.has_value());
  // The mask limits the solver to the group's joints; the other joints keep their seed values.
  options.mask = zorvane_model::group_joint_mask(m, choice.group);

  auto solved = zorvane_kin::ik::solve_ik(m, choice.link, X_BT, q0, options);
  // Only a failing solve raises, through raise_domain; an answer that did not converge is still
  // returned in the result object.
  if (!solved) raise_domain(solved.error());
  return ik_result_object(std::move(*solved));
}

constexpr Callable kMountingReportJson{"Robot._mounting_report_json", "()",
                                       "The mounting review of this robot and its tool stack, as compact JSON."};
nb::object mounting_report_json(const Robot& self, Args&) {
  // Takes no arguments; the report is built from the shared model and serialised to JSON text.
  return text_to_py(zorvane_scene::mounting::to_json(zorvane_scene::mounting::report_robot(self.model)));
}

}  // namespace
}  // namespace robot_file

nb::object robot_object(zorvane_model::RobotModelPtr model) {
  // The Robot holds only the shared model pointer; the move policy moves it into the new Python
  // object.
  return nb::cast(Robot{std::move(model)}, nb::rv_policy::move);
}

std::string robot_repr(const Robot& r) {
  // For example a model named arm with 6 actuated joints and 8 links prints as Robot(name='arm',
  // dof=6, links=8).
  return cat("Robot(name='", r.model->name, "', dof=", r.model->actuated.size(), ", links=", r.model->links.size(),
             ")");
}

zorvane_base::Pose robot_base_pose(const zorvane_model::RobotModel& model,
                                   const std::optional<std::array<double, 3>>& position,
                                   const std::optional<std::array<double, 4>>& quaternion_xyzw) {
  // The model's own base pose is used only when neither part is given; giving either one replaces
  // it, and the absent part then takes what finite_pose gives for it.
  if (!position && !quaternion_xyzw && model.base_pose) return *model.base_pose;
  return finite_pose("base_position", position, "base_quaternion", quaternion_xyzw);
}

void register_robot(nb::module_& m) {
  using namespace robot_file;
  // The order of these calls sets what the class holds; finish builds the type and stores it in
  // the module, and without a constructor the class itself is not callable.
  ClassDef<Robot>(m, "Robot", "A parsed robot model (kinematic tree + geometry). Immutable.")
      .method<kWithCatalogMountingJson, with_catalog_mounting_json>()
      .static_method<kFromUrdf, from_urdf>()
      .static_method<kFromUrdfString, from_urdf_string>()
      .static_method<kFromXacro, from_xacro>()
      .static_method<kFromUsd, from_usd>()
      .static_method<kFromCatalog, from_catalog>()
      .static_method<kFromPackage, from_package>()
      .static_method<kFromSourceJson, from_source_json>()
      .property<get_name>("name", "The robot's name.")
      .property<get_dof>("dof", "The number of actuated joints.")
      .property<get_joint_names>("joint_names",
                                 "Names of the actuated joints in joint-vector order (mimic followers and fixed "
                                 "joints are not listed).")
      .property<get_joint_limits>("joint_limits",
                                  "(lower, upper) position limits per actuated joint, or None for a joint "
                                  "without limits.")
      .property<get_mimic_joints>("mimic_joints",
                                  "Joints that follow another joint: name -> (driver, multiplier, offset), in "
                                  "name order.")
      .method<kJointValues, joint_values>()
      .property<get_link_names>("link_names", "Names of all links.")
      .property<get_tcp_link>("tcp_link", "The default end-effector link.")
      .property<get_flange_link>("flange_link", "The declared tool-mounting face, or None.")
      .property<get_mount_link>("mount_link", "The declared mounting face of this model as a tool, or None.")
      .property<get_grasp_frames>("grasp_frames", "The declared grasp-surface links.")
      .property<get_groups>("groups", "The names of the robot's planning groups.")
      .method<kGroup, group>()
      .method<kDefineGroup, define_group>()
      .method<kAllowCollisions, allow_collisions>()
      .property<get_allowed_collisions>("allowed_collisions", "Link pairs declared to be allowed to touch.")
      .method<kMount, mount>()
      .static_method<kDualArm, dual_arm>()
      .method<kIk, ik>()
      .method<kAttachTool, attach_tool>()
      .method<kMountingReportJson, mounting_report_json>()
      .repr<robot_repr>()
      .finish();
}

}  // namespace _core
