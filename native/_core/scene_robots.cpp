// Robots in the scene: adding instances, loading URDF files as scenery,
// USD stages, a named instance's model and renaming.

#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/model_rules.hpp"
#include "_core/robot.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/presentation.hpp"
#include "zorvane_usd/stage_import/scene_import.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::Pose;

namespace scene_robots_file {
namespace {

constexpr Callable kAddRobot{
    "Scene.add_robot", "(robot, name=None, base_position=None, base_quaternion=None)",
    "Places another instance of `robot` at the base pose and returns the name it\n"
    "got: `name`, else the model's name (\"robot\" when that is empty), made\n"
    "unique with _2, _3, ... Without base_position and base_quaternion the robot\n"
    "stands where its description places it (a USD stage its root link), else\n"
    "at the origin. Its link meshes are prepared as add_mesh prepares a mesh,\n"
    "side by side (one that is refused is left out of the checks with a note in\n"
    "collision_warnings), and Ctrl-C stops them all and leaves the scene as it\n"
    "was."};
// Reads every argument and computes the base pose before the interrupt scope opens, so a bad
// argument raises before any mesh work starts. robot_base_pose receives both optional parts, so it
// alone decides between the given pose and the description's placement. The hub does the naming,
// placing and mesh preparation, and the name it returns is converted to a Python str.
nb::object add_robot(Scene& self, Args& a) {
  const Robot& robot = a.instance<Robot>("robot");
  auto name = a.opt_text("name");
  const auto position = a.opt_three("base_position");
  const auto quaternion = a.opt_four("base_quaternion");
  const Pose X_WB = robot_base_pose(*robot.model, position, quaternion);
  // Preparing the link meshes may take seconds: Ctrl-C stops it and leaves
  // the scene as it was.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  // The scope lives until the function returns, so the hub call is the only step it covers. `name`
  // is moved because nothing reads it afterwards.
  return text_to_py(self.hub->add_robot(robot.model, std::move(name), X_WB));
}

// A dict of package name to directory (str or os.PathLike).
std::map<std::string, std::string> to_package_paths(nb::handle o) {
  if (!PyDict_Check(o.ptr())) refuse(o.ptr(), "dict");
  std::map<std::string, std::string> out;
  // PyDict_Next needs its position to start at 0, and key and value come back as borrowed
  // references.
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(o.ptr(), &pos, &key, &value)) out[to_text(key)] = to_path(value);
  return out;
}

// "cell", "cell/" and "cell//" all give "cell/"; none or "" gives none.
std::string name_prefix(const std::optional<std::string>& prefix) {
  if (!prefix || prefix->empty()) return {};
  std::string p = *prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/";
}

constexpr Callable kLoadUrdf{
    "Scene.load_urdf",
    "(path, prefix=None, position=None, quaternion=None, args=None, geometry=\"visual\", frames=True, "
    "package_paths=None)",
    "Adds a URDF or xacro file as static scenery, its joints at zero: one obstacle\n"
    "per shape of each link (`geometry` picks the \"visual\" or the \"collision\"\n"
    "shapes), named prefix/link (prefix/link/i when a link has several), and a\n"
    "named frame for each link without shapes when `frames` is true. Meshes are\n"
    "prepared as add_mesh prepares them (Ctrl-C stops them). Returns the\n"
    "obstacle names."};
// Loads the model, poses it once at zero joints with an identity base, and then places each link
// with the caller's pose. Each link's shapes of the chosen kind become obstacle specs, and each
// link without such shapes becomes a frame. All obstacles go to the hub in one call, and the
// frames follow.
nb::object load_urdf(Scene& self, Args& a) {
  const std::string path = a.path("path");
  const auto prefix = a.opt_text("prefix");
  const auto position = a.opt_three("position");
  const auto quaternion = a.opt_four("quaternion");
  zorvane_model::mesh_path::ModelOptions options;
  // A key repeated in `args` keeps its last value, since each pair assigns over the one before.
  if (const auto args = a.opt_text_map("args"))
    for (const auto& [k, v] : *args) options.args[k] = v;
  const std::string geometry = a.text("geometry", "visual");
  const bool frames = a.flag("frames", true);
  // When package_paths is absent, options keep their default package paths.
  if (a.given("package_paths")) options.package_paths = a.convert("package_paths", to_package_paths);

  // The check runs only after every argument has been converted, so a conversion error is raised
  // first.
  if (geometry != "visual" && geometry != "collision")
    raise_value(cat("geometry must be \"visual\" or \"collision\", not `", geometry, "`"));
  const bool visual = geometry == "visual";
  const Pose X_WP = finite_pose("position", position, "quaternion", quaternion);  // the placement
  const zorvane_model::RobotModel model =
      model_ok(zorvane_model::RobotModel::from_xacro_file_with(std::filesystem::path(path), options));

  // One zero per actuated joint. With an identity base, FK gives link poses in the model's own
  // frame, so the placement can be applied to all of them at once below.
  const std::vector<double> zero(model.actuated.size(), 0.0);
  auto posed = zorvane_kin::forward_kinematics_with_base(model, zero, Pose::identity());
  // A kinematics failure raises before any obstacle or frame is added.
  if (!posed) raise_domain(posed.error());
  const std::string pre = name_prefix(prefix);

  std::vector<zorvane_scene::ObstacleSpec> specs;
  std::vector<zorvane_scene::Frame> link_frames;
  // (*posed)[l] is read at the same index as model.links, so the FK result is taken to hold one
  // pose per link, in link order.
  for (std::size_t l = 0; l < model.links.size(); ++l) {
    const zorvane_model::Link& link = model.links[l];
    const auto& shapes = visual ? link.visuals : link.collisions;
    const Pose X_WL = X_WP * (*posed)[l];
    // A link with shapes gets obstacles but no frame. A link without shapes gets a frame only when
    // `frames` is true, and never an obstacle.
    if (shapes.empty()) {
      if (frames) link_frames.push_back(zorvane_scene::Frame{pre + link.name, X_WL});
      continue;
    }
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const zorvane_model::Shape& shape = shapes[i];
      zorvane_scene::ObstacleSpec spec;
      // For example, with prefix "cell/", a link "base" holding one shape is named "cell/base".
      // With three shapes they become "cell/base/0", "cell/base/1" and "cell/base/2", counted from
      // 0.
      spec.name = shapes.size() == 1 ? pre + link.name : cat(pre, link.name, "/", i);
      spec.geometry = shape.geometry;
      spec.visual_asset = shape.visual_asset;
      // shape.origin is relative to its link, so it is composed on the right of the link's world
      // pose.
      spec.pose = X_WL * shape.origin;
      spec.color = shape.color;
      specs.push_back(std::move(spec));
    }
  }
  // The lambda confines the interrupt scope to adding the obstacles, so adding frames is not
  // interruptible. If answer raises, no frames are added. specs is moved because nothing reads it
  // afterwards.
  const std::vector<std::string> names = [&] {
    // The obstacles' meshes are prepared here; Ctrl-C stops them.
    const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
    return answer(self.hub->add_obstacles(std::move(specs)));
  }();
  // Frames follow even when there is none, so studios redraw their list.
  zorvane_session::add_frames(*self.hub, link_frames);
  return text_list(names);
}

constexpr Callable kLoadUsd{
    "Scene.load_usd", "(path, prefix=None, search_paths=None)",
    "Imports the static content of a USD stage (meshes and shapes as obstacles,\n"
    "leaf transforms as frames, cameras as fixtures), named prefix + prim path:\n"
    "the prims the stage traverses (defined and active; no classes or overs).\n"
    "Composition problems and skipped prims are printed on standard error.\n"
    "Meshes are prepared as add_mesh prepares them (Ctrl-C stops them).\n"
    "Returns the obstacle names."};
// Appends the newline first and writes the line with a single fwrite call. The call's result is
// not read.
void print_stderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Imports the whole stage first, then reports the import's warnings and skipped articulations.
// After that it adds the obstacles, then the frames, then the cameras, each step running only
// after the one before has succeeded.
nb::object load_usd(Scene& self, Args& a) {
  const std::string path = a.fs_path("path");
  // Unlike load_urdf, the prefix is prepended exactly as given with no slash added: "cell" and the
  // prim path "/World/Box" give "cell/World/Box".
  const std::string prefix = a.opt_text("prefix").value_or("");
  zorvane_usd::ImportOptions options;
  if (a.given("search_paths")) options.search_paths = a.convert("search_paths", to_search_paths);
  auto imported = zorvane_usd::import_usd(path, options);
  // A failed import raises with the importer's message before anything is added to the scene.
  if (!imported) raise_value(imported.error().message());
  for (const std::string& w : imported->warnings) print_stderr(cat("zorvane: usd import: ", w));
  // Each skipped articulation root is reported with a ready-made Robot.from_usd call, its path
  // formatted by debug_str.
  for (const std::string& r : imported->robots)
    print_stderr(cat("zorvane: usd import: skipped robot articulation at `", r,
                     "` \u2014 import it with zv.Robot.from_usd(path, articulation_root=", zorvane_base::debug_str(r), ")"));

  std::vector<zorvane_scene::ObstacleSpec> specs;
  specs.reserve(imported->nodes.size());
  // Nodes are iterated by non-const reference so their geometry and visual can be moved out;
  // imported->nodes is not read again afterwards.
  for (zorvane_usd::ImportedNode& node : imported->nodes) {
    zorvane_scene::ObstacleSpec spec;
    spec.name = prefix + node.name;
    spec.geometry = std::move(node.geometry);
    spec.visual_asset = std::move(node.visual);
    spec.pose = node.pose;
    spec.color = node.color;
    specs.push_back(std::move(spec));
  }
  const std::vector<std::string> names = [&] {
    const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
    return answer(self.hub->add_obstacles(std::move(specs)));
  }();
  std::vector<zorvane_scene::Frame> frames;
  for (const zorvane_usd::ImportedFrame& f : imported->frames) frames.push_back(zorvane_scene::Frame{prefix + f.name, f.pose});
  // Frames follow even when there is none, so studios redraw their list.
  zorvane_session::add_frames(*self.hub, frames);
  // Cameras are upserted only when the stage has any, so a stage without cameras makes no camera
  // call.
  if (!imported->cameras.empty()) {
    std::vector<zorvane_scene::seq::Camera> cameras;
    for (const zorvane_usd::ImportedCamera& c : imported->cameras) {
      zorvane_scene::seq::Camera camera;
      camera.name = prefix + c.name;
      camera.pose = c.pose;
      camera.fov_deg = c.optics.fov_deg;
      // Resolution is stored as a (width, height) pair.
      camera.resolution = {c.optics.width, c.optics.height};
      camera.near = c.optics.near;
      camera.far = c.optics.far;
      cameras.push_back(std::move(camera));
    }
    // A refusal keeps the obstacles and frames added above.
    answer(zorvane_session::upsert_cameras(*self.hub, std::move(cameras)));
  }
  return text_list(names);
}

constexpr Callable kRobotOf{"Scene.robot_of", "(name)", "The model of the robot instance `name`, shared."};
nb::object robot_of(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // The name is wrapped in a RobotChoice, and answer raises when the hub refuses it. Otherwise the
  // hub's model is handed to robot_object.
  return robot_object(answer(self.hub->robot_model(zorvane_session::RobotChoice{name})));
}

constexpr Callable kRenameRobot{
    "Scene.rename_robot", "(robot, name)",
    "Renames the robot instance `robot` and returns the name it got (`name`,\n"
    "\"robot\" when empty, made unique among the other robots); the scene's\n"
    "references follow."};
nb::object rename_robot(Scene& self, Args& a) {
  const std::string robot = a.text("robot");
  const std::string name = a.text("name");
  // Both names are read as text, and the name the session settles on is what the method returns.
  return text_to_py(answer(zorvane_session::rename_robot(*self.hub, zorvane_session::RobotChoice{robot}, name)));
}

}  // namespace
}  // namespace scene_robots_file

// Registers the five robot methods on the Scene class through one chain of calls.
void add_scene_robot_methods(SceneClass& c) {
  using namespace scene_robots_file;
  c.method<kAddRobot, add_robot>()
      .method<kLoadUrdf, load_urdf>()
      .method<kLoadUsd, load_usd>()
      .method<kRobotOf, robot_of>()
      .method<kRenameRobot, rename_robot>();
}

}  // namespace _core
