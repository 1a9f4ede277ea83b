// Physics declarations on obstacles and robots, and collision exemptions.
// None of them changes a kinematic bake.

#include <cmath>

#include "_core/convert.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_session/edits.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_num;

namespace scene_physics_file {
namespace {

// ---- declarations -------------------------------------------------------------------

constexpr Callable kSetPhysics{
    "Scene.set_physics",
    "(name, dynamic=None, mass=None, friction=None, restitution=None, linear_damping=None, angular_damping=None, "
    "ccd=None)",
    "Declares how the obstacle behaves under a physics bake. Repeated calls merge:\n"
    "only the values passed change. A first declaration starts static, with its\n"
    "mass from its shape (1000 kg/m^3), friction 0.5, restitution 0, linear\n"
    "damping 0, angular damping 0.05 and no continuous collision detection.\n"
    "mass must be positive; friction, restitution and the dampings finite and\n"
    "not negative, restitution at most 1.\n"
    "\n"
    "Where two bodies touch, the contact's friction and restitution are the\n"
    "averages of the two bodies'. The ground plane of Physics(ground=) has\n"
    "friction 0.5 and restitution 0, so on it a box of friction 0.1 slides as\n"
    "at 0.3 and a ball of restitution 0.9 bounces as at 0.45 (to a fifth of\n"
    "its drop, not 0.81 of it). For a surface of your own, add a box, declare\n"
    "it static with the figures you want (set_physics(name, friction=,\n"
    "restitution=)) and keep the ground plane below its top."};
// Only mass is checked here; friction, restitution and the dampings go into the patch as given,
// and the merge call judges them against the rules in the declaration's text.
nb::object set_physics(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // Each patch field stays empty when its argument is None, and an empty field is what lets a
  // repeated call leave that value of an earlier declaration as it was.
  zorvane_session::PhysicsPatch patch;
  patch.dynamic = a.opt_flag("dynamic");
  patch.mass = a.opt_number("mass");
  patch.friction = a.opt_number("friction");
  patch.restitution = a.opt_number("restitution");
  patch.linear_damping = a.opt_number("linear_damping");
  patch.angular_damping = a.opt_number("angular_damping");
  patch.ccd = a.opt_flag("ccd");
  // The test is negated as a whole so that NaN, for which every comparison is false, is refused
  // along with infinities, zero and negatives: mass=0, mass=-2 and mass=inf all raise.
  if (patch.mass && !(std::isfinite(*patch.mass) && *patch.mass > 0.0))
    raise_value(cat("mass must be positive, got ", fmt_num(*patch.mass)));
  answer(zorvane_session::merge_obstacle_physics(*self.hub, name, patch));
  return nb::none();
}

constexpr Callable kSetRobotPhysics{
    "Scene.set_robot_physics",
    "(robot=None, dynamic=True, max_force=None, damping=None, mass_floor=None, armature=None, floating=None)",
    "Declares the robot dynamic under physics bakes: its links become rigid bodies\n"
    "and its joints force-capped servos. dynamic=False removes the declaration.\n"
    "Every value left None takes its default, per actuated joint (the second\n"
    "figure for a sliding joint):\n"
    "  max_force   the joint's effort limit (N m or N); a joint without one, or\n"
    "              with one above 100 x the robot's weight, is refused (pass\n"
    "              max_force=). A whole-cell bake of a robot that declares\n"
    "              nothing caps such a joint at 200 N m / 2000 N instead.\n"
    "  damping     the powered servo's damping: the force cap / 0.002 / 0.0002\n"
    "              (N m s/rad or N s/m); unpowered, Physics(passive_damping=)\n"
    "  mass_floor  0.2 kg: the least a link that states no mass weighs\n"
    "  armature    0.1 kg m^2 / 1.0 kg: the rotor's inertia, added to the\n"
    "              link the joint moves, about all three of its axes (or to\n"
    "              its mass): it slows that joint's swing, and those of the\n"
    "              joints above it, and takes no energy from it; armature=0\n"
    "              gives the URDF's own dynamics\n"
    "  floating    decided by the bake: walking and flying robots float, an arm\n"
    "              keeps its stand\n"
    "A joint's speed is held to its velocity limit, else 4 rad/s / 0.1 m/s.\n"
    "max_force, damping and mass_floor must be positive, armature zero or more."};
// dynamic defaults to true, so a call with no arguments declares the robot with every setting left
// to its default; none of the figures is range-checked here.
nb::object set_robot_physics(Scene& self, Args& a) {
  const auto robot = robot_choice(a);
  const bool dynamic = a.flag("dynamic", true);
  // Each of the four figures stays empty when not given, and an empty one takes the per-joint
  // default the declaration's text lists.
  zorvane_scene::dynamics::DynamicsSettings settings;
  settings.max_force = a.opt_number("max_force");
  settings.damping = a.opt_number("damping");
  settings.mass_floor = a.opt_number("mass_floor");
  settings.armature = a.opt_number("armature");
  // floating is kept outside DynamicsSettings and passed beside it, so leaving it empty is a
  // separate choice that hands the decision to the bake.
  const auto floating = a.opt_flag("floating");
  answer(self.hub->set_robot_dynamics(robot, dynamic, settings, floating));
  return nb::none();
}

constexpr Callable kRobotPhysics{"Scene.robot_physics", "(robot=None)",
                                 "Whether the robot is declared dynamic for physics bakes."};
// The hub's answer for the chosen robot is wrapped as a Python bool, so the caller gets True or
// False rather than a number.
nb::object robot_physics(Scene& self, Args& a) {
  return nb::bool_(answer(self.hub->robot_has_dynamics(robot_choice(a))));
}

constexpr Callable kSetGripperDrive{
    "Scene.set_gripper_drive", "(joints=None, max_force=None, stiffness=None, damping=None, finger_mass=None, robot=None)",
    "Declares a force-limited drive on the gripper's joints (by default every\n"
    "actuated joint below the tool mount): each capped at `max_force` (default:\n"
    "its effort limit), with motor `stiffness` (default 100000) and `damping`\n"
    "(default: the cap / 0.1 on a prismatic joint, the cap * 0.25 otherwise);\n"
    "fingers weigh at least `finger_mass` kg (default 0.2)."};
// Every option is optional; an empty joints list means the drive falls on every actuated joint
// below the tool mount, and the options are moved into the hub call rather than copied.
nb::object set_gripper_drive(Scene& self, Args& a) {
  zorvane_scene::GripperDriveOptions options;
  options.joints = a.opt_texts("joints");
  options.max_force = a.opt_number("max_force");
  options.stiffness = a.opt_number("stiffness");
  options.damping = a.opt_number("damping");
  options.finger_mass = a.opt_number("finger_mass");
  // The robot is read after the drive options, so argument errors in those options are reported
  // before a bad robot argument.
  const auto robot = robot_choice(a);
  answer(self.hub->set_gripper_drive(robot, std::move(options)));
  return nb::none();
}

constexpr Callable kGraspClose{
    "Scene.grasp_close", "(name, robot=None, joints=None, closed=None, clearance=None)",
    "The joint values at which the gripper, closing from its current joints,\n"
    "reaches `clearance` metres from the free part `name` (default -0.0005:\n"
    "half a millimetre of squeeze). `joints` are the drive joints (default:\n"
    "every actuated joint below the tool mount); `closed` gives a joint without\n"
    "limits its fully-closed value. Nothing moves."};
// All arguments are read and the robot is looked up before clearance is judged, so an unknown
// robot is reported ahead of a non-finite clearance.
nb::object grasp_close(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto robot = a.opt_text("robot");
  const auto joints = a.opt_texts("joints");
  std::optional<std::vector<std::pair<std::string, double>>> closed;
  // closed is built only when the argument is given, which keeps "not given" apart from an empty
  // mapping; each entry becomes a (joint name, number) pair.
  if (a.given("closed")) closed = a.convert("closed", [](nb::handle o) { return to_map(o.ptr(), to_number); });
  // The default of -0.0005 m is negative on purpose: the fingers close half a millimetre past
  // touching the part, giving a slight squeeze.
  const double clearance = a.opt_number("clearance").value_or(-0.0005);
  const auto index = answer(self.hub->robot_index(robot));
  // NaN would read as never reached, an infinity as reached at once.
  if (!std::isfinite(clearance))
    raise_value(cat("clearance must be a finite number, got ", zorvane_base::fmt_num(clearance)));
  // Each (joint, value) pair from the hub becomes one dict entry keyed by the joint's name; a
  // later pair with the same name would replace an earlier one.
  nb::dict out;
  for (const auto& [joint, value] : answer(self.hub->grasp_close(index, name, joints, closed, clearance)))
    out[text_to_py(joint)] = value;
  return out;
}

constexpr Callable kSetLinkMaterial{
    "Scene.set_link_material", "(link, friction=None, restitution=None, robot=None)",
    "Sets the contact material of one robot link for physics bakes: `friction`\n"
    "and `restitution`, finite and not negative, restitution at most 1; a link\n"
    "without one starts from friction 0.5 and restitution 0. A contact's\n"
    "friction and restitution are the averages of the two bodies'."};
// friction and restitution are each optional and are passed on without any check here; the robot
// is read last, after the link and both figures.
nb::object set_link_material(Scene& self, Args& a) {
  const std::string link = a.text("link");
  const auto friction = a.opt_number("friction");
  const auto restitution = a.opt_number("restitution");
  const auto robot = robot_choice(a);
  // The scene refuses what set_physics refuses of an obstacle's contact
  // figures.
  answer(self.hub->set_link_material(robot, link, friction, restitution));
  return nb::none();
}

// ---- exemptions -----------------------------------------------------------------------

constexpr Callable kAllowInterRobot{
    "Scene.allow_inter_robot_collision", "(robot_a, link_a, robot_b, link_b)",
    "Excuses a link of one robot and a link of another robot from collision checks."};
// All four names are required text: unlike the other calls here, no robot is chosen by default,
// because the pair spans two named robots.
nb::object allow_inter_robot_collision(Scene& self, Args& a) {
  const std::string robot_a = a.text("robot_a");
  const std::string link_a = a.text("link_a");
  const std::string robot_b = a.text("robot_b");
  const std::string link_b = a.text("link_b");
  answer(self.hub->allow_inter_robot_collision(robot_a, link_a, robot_b, link_b));
  return nb::none();
}

constexpr Callable kAllowLinkObstacle{"Scene.allow_link_obstacle_contact", "(link, obstacle, robot=None)",
                                      "Lets a robot link touch an obstacle without a collision."};
// The robot may be left out and is then picked by robot_choice, the same way as in the other
// single-robot calls of this file.
nb::object allow_link_obstacle_contact(Scene& self, Args& a) {
  const std::string link = a.text("link");
  const std::string obstacle = a.text("obstacle");
  const auto robot = robot_choice(a);
  answer(self.hub->allow_link_obstacle_contact(robot, link, obstacle));
  return nb::none();
}

constexpr Callable kDisallowLinkObstacle{"Scene.disallow_link_obstacle_contact", "(link, obstacle, robot=None)",
                                         "Withdraws an allowed contact between a robot link and an obstacle."};
// The hub's answer is a truth value; false means the pair was never allowed, and it becomes a
// ValueError naming both the link and the obstacle.
nb::object disallow_link_obstacle_contact(Scene& self, Args& a) {
  const std::string link = a.text("link");
  const std::string obstacle = a.text("obstacle");
  const auto robot = robot_choice(a);
  if (!answer(self.hub->disallow_link_obstacle_contact(robot, link, obstacle)))
    raise_value(cat("no allowed contact for link `", link, "` and obstacle `", obstacle, "`"));
  return nb::none();
}

// (point, axis, radius, angle): tuples of three numbers, then two numbers.
zorvane_collide::ContactWindow to_window(nb::handle o) {
  // Only a real tuple is accepted; a list with the same four items is refused as the wrong type.
  if (!PyTuple_Check(o.ptr())) refuse(o.ptr(), "tuple");
  const Py_ssize_t n = PyTuple_Size(o.ptr());
  // The length is checked before any item is read, so indices 0 to 3 below are always in range.
  if (n != 4) raise_value(cat("expected tuple of length 4, but got tuple of length ", static_cast<long long>(n)));
  // Each of the first two items must convert to three numbers; the point and axis are copied into
  // Eigen vectors as given.
  const auto point = to_tuple3(PyTuple_GetItem(o.ptr(), 0));
  const auto axis = to_tuple3(PyTuple_GetItem(o.ptr(), 1));
  // The axis is not normalised here; allow_object_obstacle_contact does that before the window is
  // used.
  zorvane_collide::ContactWindow w;
  w.point = Eigen::Vector3d(point[0], point[1], point[2]);
  w.axis = Eigen::Vector3d(axis[0], axis[1], axis[2]);
  // radius and angle are read as plain numbers, with no range check in this function.
  w.radius = to_number(PyTuple_GetItem(o.ptr(), 2));
  w.angle = to_number(PyTuple_GetItem(o.ptr(), 3));
  return w;
}

constexpr Callable kAllowObjectObstacle{
    "Scene.allow_object_obstacle_contact", "(object, obstacle, window=None)",
    "Lets a carried object meet an obstacle: anywhere, or only inside `window`,\n"
    "((x, y, z), (ax, ay, az), radius, angle): while its origin lies within\n"
    "`radius` of the line through the point along the axis and its +z axis\n"
    "within `angle` of that axis. Declaring the pair again replaces its window."};
// With no window the pair may meet anywhere; declaring the same pair again replaces any window it
// had.
nb::object allow_object_obstacle_contact(Scene& self, Args& a) {
  const std::string object = a.text("object");
  const std::string obstacle = a.text("obstacle");
  std::optional<zorvane_collide::ContactWindow> window;
  if (a.given("window")) window = a.convert("window", to_window);
  // The window axis is scaled to unit length so the angle test works on a direction only, for
  // example (0, 0, 2) becomes (0, 0, 1); a NaN or infinite norm, or one at or below 1e-12, is
  // refused as zero.
  if (window) {
    const double n = window->axis.norm();
    if (!std::isfinite(n) || n <= 1e-12) raise_value("window axis must not be zero");
    window->axis /= n;
  }
  answer(self.hub->allow_object_obstacle_contact(object, obstacle, window));
  return nb::none();
}

constexpr Callable kDisallowObjectObstacle{"Scene.disallow_object_obstacle_contact", "(object, obstacle)",
                                           "Withdraws the allowed contact between a carried object and an obstacle."};
// Unlike the link case, this hub call returns a plain truth value that is tested directly; false
// raises a ValueError naming the object and the obstacle.
nb::object disallow_object_obstacle_contact(Scene& self, Args& a) {
  const std::string object = a.text("object");
  const std::string obstacle = a.text("obstacle");
  if (!self.hub->disallow_object_obstacle_contact(object, obstacle))
    raise_value(cat("no allowed contact for object `", object, "` and obstacle `", obstacle, "`"));
  return nb::none();
}

}  // namespace
}  // namespace scene_physics_file

// Each Callable supplies the Python name, the signature and the docstring for the function paired
// with it, and the calls chain on the same class.
void add_scene_physics_methods(SceneClass& c) {
  using namespace scene_physics_file;
  c.method<kSetPhysics, set_physics>()
      .method<kSetRobotPhysics, set_robot_physics>()
      .method<kRobotPhysics, robot_physics>()
      .method<kSetGripperDrive, set_gripper_drive>()
      .method<kGraspClose, grasp_close>()
      .method<kSetLinkMaterial, set_link_material>()
      .method<kAllowInterRobot, allow_inter_robot_collision>()
      .method<kAllowLinkObstacle, allow_link_obstacle_contact>()
      .method<kDisallowLinkObstacle, disallow_link_obstacle_contact>()
      .method<kAllowObjectObstacle, allow_object_obstacle_contact>()
      .method<kDisallowObjectObstacle, disallow_object_obstacle_contact>();
}

}  // namespace _core
