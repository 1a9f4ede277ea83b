// Robot state: joint positions, base poses, TCP targets, link poses and
// the local files the loaded models depend on.

#include <cmath>
#include <filesystem>
#include <set>
#include <variant>

#include "_core/convert.hpp"
#include "_core/ik_result.hpp"
#include "_core/model_rules.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/tcp_target.hpp"
#include "zorvane_usd/stage/stage_files.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_num;
using zorvane_scene::RobotIndex;
using zorvane_session::RobotChoice;

namespace scene_state_file {
namespace {

// Calls the hub's joint_positions with no robot choice; the property registered below documents
// this as the first robot.
nb::object get_joint_positions(const Scene& s) { return float_list(answer(s.hub->joint_positions())); }

constexpr Callable kJointPositionsOf{"Scene.joint_positions_of", "(name)",
                                     "The joint positions of the robot `name`, one per actuated joint."};
nb::object joint_positions_of(Scene& self, Args& a) {
  const std::string name = a.text("name");
  return float_list(answer(self.hub->joint_positions_for(RobotChoice{name})));
}

constexpr Callable kSetJointPositions{
    "Scene.set_joint_positions", "(positions, robot=None)",
    "Sets the robot's joint positions, one per actuated joint, as given: neither\n"
    "clamped to the limits nor checked for collisions. Carried obstacles follow."};
// The robot choice is read before the finiteness check, so an argument error in `robot` raises
// first. Non-finite values are refused before the session is called.
nb::object set_joint_positions(Scene& self, Args& a) {
  std::vector<double> q = a.numbers("positions");
  const auto robot = robot_choice(a);
  require_finite("positions", q);
  answer(zorvane_session::set_joint_positions_for(*self.hub, robot, std::move(q)));
  return nb::none();
}

// Always asks for RobotIndex(0), the first robot.
nb::object get_robot_base_pose(const Scene& s) {
  return pose_to_py(answer(s.hub->robot_base_isometry_for(RobotIndex(0))));
}

constexpr Callable kRobotBasePoseOf{"Scene.robot_base_pose_of", "(name)",
                                    "The world pose of the robot `name`'s base: ([x, y, z], [qx, qy, qz, qw])."};
nb::object robot_base_pose_of(Scene& self, Args& a) {
  const std::string name = a.text("name");
  return pose_to_py(answer(self.hub->robot_base_isometry_for(RobotChoice{name})));
}

constexpr Callable kSetRobotBasePose{"Scene.set_robot_base_pose", "(position, quaternion=None, robot=None)",
                                     "Places the robot's base at a world pose. Carried obstacles follow."};
nb::object set_robot_base_pose(Scene& self, Args& a) {
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto robot = robot_choice(a);
  // The pose is built by finite_pose, which is given both argument names, inside the same session
  // call.
  answer(zorvane_session::set_robot_base_pose_for(*self.hub, robot, finite_pose("position", position, "quaternion", quaternion)));
  return nb::none();
}

constexpr Callable kSetTcpTarget{
    "Scene.set_tcp_target",
    "(position, quaternion=None, link=None, max_iters=100, robot=None, group=None, centering=None)",
    "Moves the robot so that `link` (by default the arm's tip) reaches the world\n"
    "`position` (and `quaternion`, x y z w, when given), starting from its current\n"
    "joints; only the joints of `group` move. The best configuration found is\n"
    "applied even when the solve did not converge: read `converged` on the\n"
    "returned IkResult."};
// Validates the position and quaternion, builds the IK options and the target, and then lets
// `choose` resolve the link and group against the model inside the session's hold.
// ik_result_object wraps the outcome whether or not the solve converged.
nb::object set_tcp_target(Scene& self, Args& a) {
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto link = a.opt_text("link");
  // count32 reads the iteration limit, defaulting to 100.
  const std::uint32_t max_iters = a.count32("max_iters", 100);
  const auto robot = robot_choice(a);
  const auto group = a.opt_text("group");
  const auto centering = a.opt_number("centering");
  require_finite("position", position);
  if (quaternion) require_rotation("quaternion", *quaternion);

  // Robot.ik's settings, with 4 restarts from generated seeds.
  const zorvane_kin::ik::IkOptions options =
      robot_ik_options(max_iters, 4, centering.value_or(0.1), quaternion.has_value());

  zorvane_session::TcpTarget target;
  target.position = position;
  if (quaternion) target.quaternion = *quaternion;

  // Runs inside the hold that resolved the robot, so the rule reads the
  // model of the robot that is then moved. A refusal raises before anything
  // changed.
  auto choose = [&](const zorvane_model::RobotModel& model)
      -> zorvane_base::Result<zorvane_session::TcpGoal, zorvane_session::SessionError> {
    const GroupLink choice = resolve_group_link(model, group, link);
    if (centering && !(std::isfinite(*centering) && *centering >= 0.0))
      raise_value(cat("centering must be a non-negative number, got ", fmt_num(*centering)));
    zorvane_session::TcpGoal goal;
    // The goal carries the link and group by name, looked up by the indices resolve_group_link
    // returned.
    goal.link = model.links[choice.link.value()].name;
    if (choice.group) goal.group = model.groups().at(*choice.group).name;
    return goal;
  };
  return ik_result_object(answer(zorvane_session::set_tcp_target_for(*self.hub, robot, choose, target, options)));
}

constexpr Callable kLinkPose{"Scene.link_pose", "(link_name, robot=None)",
                             "The world pose of the robot's link at its current joints."};
nb::object link_pose(Scene& self, Args& a) {
  const std::string link = a.text("link_name");
  const auto robot = robot_choice(a);
  // The link is passed by name, and answer raises when the hub refuses the robot or the link.
  return pose_to_py(answer(self.hub->link_pose_for(robot, link)));
}

constexpr Callable kLinkPoseAt{
    "Scene.link_pose_at", "(link_name, joints, robot=None)",
    "The world pose of the robot's link at the given joints, from its current\n"
    "base pose; the robot does not move."};
nb::object link_pose_at(Scene& self, Args& a) {
  const std::string link = a.text("link_name");
  const std::vector<double> q = a.numbers("joints");
  const auto robot = robot_choice(a);
  // The joints are passed as given, with no finiteness check here.
  return pose_to_py(answer(self.hub->link_pose_at(robot, link, q)));
}

// The files a robot source needs beyond its meshes: the layers and assets
// of a USD stage, through every composite part.
void source_files(const zorvane_model::RobotSource& source, std::set<std::filesystem::path>& files) {
  // Recurses through composite parts (base and tool) and catalog wrappers. Only USD sources add
  // files, and every other kind adds nothing. The set removes duplicates shared between parts.
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, zorvane_model::RobotSource::Composite>) {
          source_files(*kind.base, files);
          source_files(*kind.tool, files);
        } else if constexpr (std::is_same_v<K, zorvane_model::RobotSource::Catalog>) {
          source_files(*kind.inner, files);
        } else if constexpr (std::is_same_v<K, zorvane_model::RobotSource::Usd>) {
          auto deps = zorvane_usd::stage_dependencies(kind.path, {});
          // A failure to list one stage's dependencies raises, so asset_paths returns nothing at
          // all.
          if (!deps) raise_value(deps.error().message());
          files.insert(deps->begin(), deps->end());
        }
      },
      source.kind);
}

constexpr Callable kAssetPaths{"Scene._asset_paths", "()",
                               "The local files the cell's robots and obstacles are drawn from, sorted, each once."};
// Collects, into one std::set, the USD files of each robot's source and the mesh paths of its
// visuals and collisions and of every obstacle. The set's ordering sorts them and drops repeats
// before they become pathlib.Path objects.
nb::object asset_paths(Scene& self, Args&) {
  const zorvane_scene::Scene scene = self.hub->authored_snapshot();
  std::set<std::filesystem::path> files;
  const auto add_mesh = [&](const zorvane_model::Geometry& g) {
    if (const auto* mesh = std::get_if<zorvane_model::Mesh>(&g)) files.insert(mesh->path);
  };
  for (const auto& robot : scene.robots) {
    source_files(robot.model->source, files);
    for (const auto& link : robot.model->links) {
      for (const auto& s : link.visuals) add_mesh(s.geometry);
      for (const auto& s : link.collisions) add_mesh(s.geometry);
    }
  }
  for (const auto& o : scene.obstacles) add_mesh(o.geometry);
  // pathlib is imported on each call. Each path is passed to Path as text built from its native
  // form.
  nb::object path_type = nb::module_::import_("pathlib").attr("Path");
  nb::list out;
  for (const auto& f : files) out.append(path_type(text_to_py(f.native())));
  return out;
}

}  // namespace
}  // namespace scene_state_file

// Registers the two first-robot properties, robot_base_pose and joint_positions, together with
// eight methods.
void add_scene_state_methods(SceneClass& c) {
  using namespace scene_state_file;
  c.property<get_joint_positions>("joint_positions", "The first robot's joint positions.")
      .method<kJointPositionsOf, joint_positions_of>()
      .method<kSetJointPositions, set_joint_positions>()
      .property<get_robot_base_pose>("robot_base_pose", "The first robot's base pose: ([x, y, z], [qx, qy, qz, qw]).")
      .method<kRobotBasePoseOf, robot_base_pose_of>()
      .method<kSetRobotBasePose, set_robot_base_pose>()
      .method<kSetTcpTarget, set_tcp_target>()
      .method<kLinkPose, link_pose>()
      .method<kLinkPoseAt, link_pose_at>()
      .method<kAssetPaths, asset_paths>();
}

}  // namespace _core
