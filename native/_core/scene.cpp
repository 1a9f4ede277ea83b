// The Scene class itself: construction, representation, the snapshot copy
// and the two robot properties. The topic methods are added from
// scene_*.cpp.

#include "_core/scene.hpp"

#include <utility>

#include "_core/convert.hpp"
#include "_core/bom.hpp"
#include "_core/paint_results.hpp"
#include "_core/physics_plan.hpp"
#include "_core/errors.hpp"
#include "_core/robot.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::RobotIndex;

namespace scene_file {
namespace {

// The class docstring handed to SceneClass when the Scene type is registered.
constexpr std::string_view kSceneDoc =
    "The cell: one or more robots in a workspace, with the obstacles,\n"
    "frames, sensors, devices, motions, and sequences around them. Shared\n"
    "with the studio server: state changes made here are pushed to\n"
    "connected browsers immediately.";

// The constructor's signature; every argument is optional.
constexpr Callable kSceneNew{"Scene", "(robot=None, base_position=None, base_quaternion=None, name=None)", ""};

// Without a robot, the three base arguments are refused and an empty scene with a null model is
// returned; with one, the base pose is built and the scene is created around that robot's model.
Scene make_scene(Args& a) {
  const Robot* robot = a.opt_instance<Robot>("robot");
  const auto position = a.opt_three("base_position");
  const auto quaternion = a.opt_four("base_quaternion");
  const auto name = a.opt_text("name");
  if (!robot) {
    if (position || quaternion || name)
      raise_value(
          "base_position/base_quaternion/name describe the robot; pass them with one, or place robots via "
          "add_robot");
    // A new hub has no studio subscribed: nothing to send.
    return Scene{hub::SceneHub::create(zorvane_scene::Scene::empty()), nullptr};
  }
  // Refused as add_robot refuses them: a NaN base would be kept and answer
  // nonsense later.
  const zorvane_base::Pose base = robot_base_pose(*robot->model, position, quaternion);
  // The robot's link meshes are prepared here, for seconds when they are
  // new and large: Ctrl-C stops them.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  // The robot becomes robot index 0, which the rename below and the robot property both rely on.
  zorvane_scene::Scene scene = zorvane_scene::Scene::with_base(robot->model, base);
  if (name) scene.rename_robot(RobotIndex(0), *name);
  return Scene{hub::SceneHub::create(std::move(scene)), robot->model};
}

std::string scene_repr(const Scene& s) {
  const std::vector<std::string> names = s.hub->robot_names();
  // Exactly one robot gives the robot='name' form; any other count, including none, gives the
  // robots= list form.
  if (names.size() == 1) return cat("Scene(robot='", names.front(), "')");
  return cat("Scene(robots=", zorvane_base::debug_list(names), ")");
}

constexpr Callable kSnapshot{"Scene._snapshot", "()",
                             "A new, independent Scene over a deep copy of this cell: later edits to\n"
                             "either do not reach the other."};
// The copy gets a hub of its own over the authored snapshot, so it is not pushed to the studios
// subscribed to this scene's hub.
nb::object snapshot(const Scene& self, Args&) {
  Scene copy{hub::SceneHub::create(self.hub->authored_snapshot()), self.model};
  return nb::cast(std::move(copy), nb::rv_policy::move);
}

nb::object get_robot(const Scene& s) {
  // Always robot index 0, the first robot added.
  return robot_object(answer(s.hub->robot_model(RobotIndex(0))));
}

nb::object get_robots(const Scene& s) {
  const std::vector<std::string> names = s.hub->robot_names();
  return text_list(names);
}

}  // namespace
}  // namespace scene_file

// Narrows each channel to float, e.g. 0.1 is stored as the nearest float, about 0.10000000149.
std::array<float, 3> to_color(const std::array<double, 3>& rgb) {
  return {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
}

// Widens each float back to a Python float, so a colour set as 0.1 reads back as about
// 0.10000000149, not 0.1.
nb::list color_to_py(const std::array<float, 3>& rgb) {
  nb::list out;
  for (float v : rgb) out.append(nb::float_(static_cast<double>(v)));
  return out;
}

void register_scene(nb::module_& m) {
  using namespace scene_file;
  // The core constructor, snapshot, properties and repr are set up first; each add_scene_*_methods
  // call then attaches one topic's methods to the same class object.
  SceneClass c(m, "Scene", kSceneDoc);
  c.constructor<kSceneNew, make_scene>()
      .method<kSnapshot, snapshot>()
      .property<get_robot>("robot", "The model of the scene's first robot, as a new Robot sharing it.")
      .property<get_robots>("robots", "The names of the scene's robots, in the order they were added.")
      .repr<scene_repr>();
  add_scene_robot_methods(c);
  add_scene_state_methods(c);
  add_scene_physics_methods(c);
  add_scene_obstacle_methods(c);
  add_scene_frame_methods(c);
  add_scene_device_methods(c);
  add_scene_mounting_methods(c);
  add_scene_sensor_methods(c);
  add_scene_optics_methods(c);
  add_scene_part_methods(c);
  add_scene_program_methods(c);
  add_scene_io_methods(c);
  add_scene_io_output_methods(c);
  add_scene_report_methods(c);
  add_scene_bake_methods(c);
  add_scene_rope_methods(c);
  add_scene_cloth_methods(c);
  add_scene_sweep_methods(c);
  add_scene_live_methods(c);
  add_scene_physics_plan_methods(c);
  add_scene_planning_methods(c);
  add_scene_toolpath_methods(c);
  add_scene_paint_methods(c);
  add_scene_project_methods(c);
  add_scene_layout_methods(c);
  add_scene_script_methods(c);
  add_scene_bom_methods(c);
  add_scene_rl_methods(c);
  add_scene_carve_methods(c);
  // finish is called only after every adder, so no topic's methods are added after the class is
  // completed.
  c.finish();
}

}  // namespace _core
