// Deliverables handed out as text or files: the Python script that rebuilds
// the cell (the studio's "Export Python" download), the cell and its
// trajectories as USD layers, and the bill of materials, whose builder has
// not landed.

#include "_core/bake_args.hpp"
#include "_core/convert.hpp"
#include "_core/export_file.hpp"
#include "_core/scene.hpp"
#include "_core/trajectory.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/usd_export.hpp"

namespace _core {

namespace scene_script_file {
namespace {

constexpr Callable kGeneratePython{
    "Scene.generate_python", "(*, embed_catalog=False)",
    "A Python script that rebuilds the cell through the package's API and\n"
    "ends with zv.studio(scene): the studio's \"Export Python\" download. Every\n"
    "name and text is written as a string literal. Mesh, URDF and USD files\n"
    "are named by the paths the cell holds, absolute ones included: they are\n"
    "this machine's paths, which must exist where the script runs (save_project\n"
    "writes a bundle that carries the files instead). The last line serves the\n"
    "studio (client files from $ZORVANE_STUDIO_DIR, else the API alone) and\n"
    "stops it as the script ends.\n"
    "\n"
    "Not carried: link materials, gripper drives and dynamics declarations of\n"
    "robots; legends and physics settings of obstacles; the grasp pose of an\n"
    "attachment (the object is attached where it stands); the rotation of a\n"
    "source's park pose and of a vehicle tray."};
// `embed_catalog` is keyword-only by its signature and is passed unchanged to the hub, which
// builds the script text.
nb::object generate_python(Scene& self, Args& a) {
  const bool embed_catalog = a.flag("embed_catalog", false);
  return text_to_py(answer(self.hub->python_code(embed_catalog)));
}

constexpr Callable kExportUsd{
    "Scene.export_usd", "(path, trajectory=None, fps=60.0, robot=None, physics=None)",
    "Writes the cell as a USD layer and returns the exporter's warnings. The\n"
    "extension picks the form: .usda text, .usdc or .usd binary (.usdz is\n"
    "refused; any other extension writes text with a warning); meshes and\n"
    "side files go into \"{stem}_assets\" beside it, the one folder it creates:\n"
    "a missing folder on the way to `path` is refused (IOError naming it).\n"
    "\n"
    "Without `trajectory`: the static cell, robots at their joint positions,\n"
    "its poses written as default values, so readers see it at any time.\n"
    "With a `Trajectory` of `robot` (the only robot when None): that robot\n"
    "animated at `fps`, frames at k/fps and at the exact end, with the\n"
    "obstacles it carries riding along. With `physics=` (True, an engine name\n"
    "or a Physics object): the one-frame simulation stage of the cell, robots\n"
    "as articulations, the bake's rigid units as bodies, what devices move as\n"
    "kinematic bodies, belts with a surface velocity and the ground."};
// Takes one of three exclusive branches, checked in this order: physics, trajectory, then static.
// Every refused combination raises before refuse_missing_folder runs and before the scene snapshot
// is taken. Each branch exports a snapshot of the authored scene and returns the exporter's
// warnings through lossy_text_list.
nb::object export_usd(Scene& self, Args& a) {
  const std::string path = a.fs_path("path");
  const Trajectory* trajectory = a.opt_instance<Trajectory>("trajectory");
  const double fps = a.number("fps", 60.0);
  const std::optional<std::string> robot = a.opt_text("robot");
  // When physics.engine is set, the call writes a simulation stage, so neither a trajectory nor a
  // robot may accompany it.
  const PhysicsRequest physics = physics_request(a.get("physics"));
  if (physics.engine) {
    if (trajectory)
      raise_value(
          "`physics=` writes a simulation stage, which has no animation: export the trajectory on its own, without "
          "`physics=`");
    if (robot) raise_value("`robot` names the instance a trajectory belongs to; a simulation stage takes the whole scene");
    // Only the settings go on: the stage is written for another engine.
    const zorvane_scene::rollout::PhysicsOptions options = physics.settings.value_or(zorvane_scene::rollout::PhysicsOptions{});
    refuse_missing_folder(path);
    const zorvane_scene::Scene scene = self.hub->authored_snapshot();
    return lossy_text_list(answer(zorvane_session::usd::export_simulation_usd(scene, path, options)));
  }
  if (trajectory) {
    // robot_index receives the optional name as is, and answer raises when the hub cannot resolve
    // it. The folder check follows, so a bad robot raises first.
    const auto index = answer(self.hub->robot_index(robot));
    refuse_missing_folder(path);
    const zorvane_scene::Scene scene = self.hub->authored_snapshot();
    return lossy_text_list(
        answer(zorvane_session::usd::export_trajectory_usd(scene, index.value(), trajectory->trajectory, path, fps)));
  }
  // Reached only without physics and without a trajectory, so a given `robot` has nothing to apply
  // to.
  if (robot) raise_value("`robot` names the instance a trajectory belongs to; a static export takes the whole scene");
  refuse_missing_folder(path);
  const zorvane_scene::Scene scene = self.hub->authored_snapshot();
  return lossy_text_list(answer(zorvane_session::usd::export_scene_usd(scene, path)));
}

constexpr Callable kPlayUsdAnimation{
    "Scene.play_usd_animation", "(path, force_transforms=False, robot_roots=None)",
    "Plays a recorded USD animation (a stage this package exported, or another\n"
    "simulator's capture) on the cell's robots and visible obstacles in every\n"
    "connected studio, and keeps it for studios that connect later; the scene\n"
    "itself does not move. Each robot is looked for at /World/<its sanitised\n"
    "name> (as the export writes it), or at the prim path `robot_roots` gives\n"
    "for its instance name, or, for the only robot, wherever its links are.\n"
    "A robot plays by its joints when the stage records the joint state of\n"
    "every actuated joint and `force_transforms` is false, else by its link\n"
    "transforms. Obstacles are found at their own prim path or under\n"
    "/World/Env; those that move or hide play as tracks.\n"
    "\n"
    "Returns {\"mode\": \"joint_state\" | \"transforms\" | \"mixed\", \"duration\": the\n"
    "last time in s (the stage's endTimeCode, or its last time sample, less its\n"
    "first whole time code, over its time codes per second), \"warnings\":\n"
    "[...], \"object_tracks\": [obstacle names]}."};
// Without `robot_roots` an empty list of pairs is passed. The hub's result is converted into a
// dict whose four keys are always present.
nb::object play_usd_animation(Scene& self, Args& a) {
  const std::string path = a.fs_path("path");
  const bool force_transforms = a.flag("force_transforms", false);
  auto robot_roots = a.opt_text_map("robot_roots").value_or(std::vector<std::pair<std::string, std::string>>{});
  // The path is converted to std::filesystem::path here, and robot_roots is moved because nothing
  // reads it afterwards.
  auto played = ok_or_raise(self.hub->play_usd_animation(std::filesystem::path(path), force_transforms,
                                                          std::move(robot_roots)));
  nb::dict out;
  out["mode"] = text_to_py(played.mode);
  out["duration"] = nb::float_(played.duration);
  out["warnings"] = text_list(played.warnings);
  out["object_tracks"] = text_list(played.object_tracks);
  return out;
}

}  // namespace
}  // namespace scene_script_file

// Registers generate_python, export_usd and play_usd_animation on the Scene class.
void add_scene_script_methods(SceneClass& c) {
  using namespace scene_script_file;
  c.method<kGeneratePython, generate_python>()
      .method<kExportUsd, export_usd>()
      .method<kPlayUsdAnimation, play_usd_animation>();
}

}  // namespace _core
