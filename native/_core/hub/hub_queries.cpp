// The hub's read-only operations for the Python module. Each holds the
// scene lock once, for its read and copy; a robot named by the call is
// resolved inside that same hold.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/kin_error.hpp"
#include "zorvane_scene/motion/grasp_close.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace _core::hub {

using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
using zorvane_session::SessionError;

namespace {

template <class T>
using Answer = SceneHub::Answer<T>;
using zorvane_session::on_robot;

// Looks the obstacle up through the scene's name index and gives null when no obstacle has that
// name, so each caller picks its own answer for a missing one: an empty optional in most queries,
// an unknown_obstacle error in obstacle_material.
const zorvane_scene::Obstacle* find_obstacle(const Scene& scene, std::string_view name) {
  const auto index = scene.obstacle_index(name);
  return index ? &scene.obstacles[index->value()] : nullptr;
}

}  // namespace

// Resolves the optional name through the session's robot choice inside one scene hold, so the
// index fits the scene as it was at that moment.
Answer<RobotIndex> SceneHub::robot_index(const std::optional<std::string>& name) const {
  return m_scene.with(
      [&](const Scene& scene) { return zorvane_session::resolve_robot(scene, zorvane_session::RobotChoice{name}); });
}

std::vector<std::string> SceneHub::robot_names() const {
  return m_scene.with([](const Scene& scene) { return zorvane_session::robot_names(scene); });
}

// on_robot resolves the selection to an index and runs the lambda with it, so every robot query
// below shares one way of failing on an unknown robot.
Answer<zorvane_model::RobotModelPtr> SceneHub::robot_model(const RobotSelect& robot) const {
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { return scene.robot_at(i).model; });
  });
}

// Always the robot at index 0, passed as a selection, so a scene without robots gets on_robot's
// answer rather than an out-of-range read.
Answer<std::vector<double>> SceneHub::joint_positions() const {
  return joint_positions_for(RobotIndex(0));
}

Answer<std::vector<double>> SceneHub::joint_positions_for(const RobotSelect& robot) const {
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { return scene.robot_at(i).joint_positions; });
  });
}

Answer<Pose> SceneHub::robot_base_isometry_for(const RobotSelect& robot) const {
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { return scene.robot_at(i).base_pose; });
  });
}

// The link name is checked against the selected robot's model first, so an unknown name becomes an
// unknown_link error; the pose itself is the scene's own link_pose_for at that link index.
Answer<Pose> SceneHub::link_pose_for(const RobotSelect& robot, std::string_view link) const {
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) -> Answer<Pose> {
      const auto l = scene.robot_at(i).model->link_index(link);
      if (!l) return std::unexpected(SceneError::unknown_link(std::string(link)));
      return scene.link_pose_for(i, *l);
    });
  });
}

// Unlike link_pose_for, the pose is for the given joint vector q, not the robot's stored one:
// forward kinematics from the robot's base pose gives every link's world pose, indexed by link. A
// q of the wrong length becomes a wrong_dof error; for example, 5 values for a 6-joint model gives
// expected 6, got 5.
Answer<Pose> SceneHub::link_pose_at(const RobotSelect& robot, std::string_view link, std::span<const double> q) const {
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) -> Answer<Pose> {
      const zorvane_scene::SceneRobot& r = scene.robot_at(i);
      const auto l = r.model->link_index(link);
      if (!l) return std::unexpected(SceneError::unknown_link(std::string(link)));
      auto X_WL = zorvane_kin::forward_kinematics_with_base(*r.model, q, r.base_pose);
      if (!X_WL) return std::unexpected(SceneError::wrong_dof(X_WL.error().expected(), X_WL.error().got()));
      return X_WL->at(l->value());
    });
  });
}

// True when the robot carries dynamics data; an unknown robot is an error, not false.
Answer<bool> SceneHub::robot_has_dynamics(const RobotSelect& robot) const {
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { return scene.robot_at(i).dynamics.has_value(); });
  });
}

namespace {

// The names of a collection of the scene, in its order.
template <class T>
std::vector<std::string> names_of(const std::vector<T>& list) {
  // Works for any element type with a name member: one entry per element, in the collection's
  // order, with duplicates kept.
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const T& item : list) names.push_back(item.name);
  return names;
}

}  // namespace

std::vector<std::string> SceneHub::obstacle_names() const {
  return m_scene.with([](const Scene& scene) { return names_of(scene.obstacles); });
}

std::vector<std::string> SceneHub::device_names() const {
  return m_scene.with([](const Scene& scene) { return names_of(scene.devices); });
}

std::vector<std::string> SceneHub::scenario_names() const {
  return m_scene.with([](const Scene& scene) { return names_of(scene.scenarios); });
}

std::vector<std::string> SceneHub::sequence_names() const {
  return m_scene.with([](const Scene& scene) { return names_of(scene.sequences); });
}

std::vector<zorvane_scene::seq::SignalDef> SceneHub::signals() const {
  return m_scene.with([](const Scene& scene) { return scene.signals; });
}

zorvane_scene::iomap::IoMap SceneHub::io_map() const {
  return m_scene.with([](const Scene& scene) { return scene.io_map; });
}

std::vector<std::string> SceneHub::sensor_names() const {
  return m_scene.with([](const Scene& scene) { return names_of(scene.sensors); });
}

// An unknown name gives an empty optional, not an error.
std::optional<Pose> SceneHub::obstacle_pose(std::string_view name) const {
  return m_scene.with([&](const Scene& scene) -> std::optional<Pose> {
    const auto* o = find_obstacle(scene, name);
    return o ? std::optional<Pose>(o->pose) : std::nullopt;
  });
}

// The world box of the obstacle's collider placed at the obstacle's current pose; .at throws if
// colliders is shorter than obstacles rather than reading past it.
std::optional<zorvane_collide::Aabb> SceneHub::obstacle_bounds(std::string_view name) const {
  return m_scene.with([&](const Scene& scene) -> std::optional<zorvane_collide::Aabb> {
    const auto index = scene.obstacle_index(name);
    if (!index) return std::nullopt;
    // colliders[i] belongs to obstacles[i].
    return scene.colliders.at(index->value())->aabb(scene.obstacles[index->value()].pose);
  });
}

// Two levels: the outer optional is empty for an unknown obstacle and the inner one for a known
// obstacle with no colour, so a caller can tell the two apart.
std::optional<std::optional<std::array<float, 3>>> SceneHub::obstacle_color(std::string_view name) const {
  return m_scene.with([&](const Scene& scene) -> std::optional<std::optional<std::array<float, 3>>> {
    const auto* o = find_obstacle(scene, name);
    if (!o) return std::nullopt;
    return o->color;
  });
}

// Unlike the other obstacle queries, an unknown name is an unknown_obstacle error, while a known
// obstacle without a material is an empty optional.
zorvane_base::Result<std::optional<zorvane_scene::Material>, SceneError> SceneHub::obstacle_material(
    std::string_view name) const {
  return m_scene.with(
      [&](const Scene& scene) -> zorvane_base::Result<std::optional<zorvane_scene::Material>, SceneError> {
        const auto* o = find_obstacle(scene, name);
        if (!o) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
        return o->material;
      });
}

std::optional<zorvane_physics::BodyProps> SceneHub::obstacle_physics(std::string_view name) const {
  return m_scene.with([&](const Scene& scene) -> std::optional<zorvane_physics::BodyProps> {
    const auto* o = find_obstacle(scene, name);
    return o ? o->physics : std::nullopt;
  });
}

// A linear search by name; if names repeat, the first frame in the scene's order wins.
std::optional<Pose> SceneHub::frame_pose(std::string_view name) const {
  return m_scene.with([&](const Scene& scene) -> std::optional<Pose> {
    for (const auto& f : scene.frames)
      if (f.name == name) return f.pose;
    return std::nullopt;
  });
}

std::vector<zorvane_scene::Frame> SceneHub::frames() const {
  return m_scene.with([](const Scene& scene) { return scene.frames; });
}

// Pairs each attachment's obstacle with the name of the robot link it hangs on, turning the stored
// link index into a name; .at throws on an index outside the model's links.
std::vector<std::pair<std::string, std::string>> SceneHub::attachments() const {
  return m_scene.with([](const Scene& scene) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(scene.attachments.size());
    for (const auto& a : scene.attachments)
      out.emplace_back(a.obstacle, scene.robot_at(a.robot).model->links.at(a.link.value()).name);
    return out;
  });
}

namespace {

// Bit for bit, so a pose that is not a number still counts as unchanged.
bool same_bits(const zorvane_base::Pose& a, const zorvane_base::Pose& b) {
  // Each of the seven components is compared as a 64-bit pattern: an identical NaN counts as equal
  // although NaN == NaN is false, while 0.0 and -0.0 count as different.
  const auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
  return same(a.translation.x(), b.translation.x()) && same(a.translation.y(), b.translation.y()) &&
         same(a.translation.z(), b.translation.z()) && same(a.rotation.x(), b.rotation.x()) &&
         same(a.rotation.y(), b.rotation.y()) && same(a.rotation.z(), b.rotation.z()) &&
         same(a.rotation.w(), b.rotation.w());
}

}  // namespace

// Keeps one SceneQuery across calls. With the same revision it is trusted as is. With another
// revision it is refreshed, then each free obstacle's scene pose is compared with the pose the
// model was built with, and a single difference drops the model so a new one is built. Every
// caller here calls it from inside m_scene.with_revision, passing the revision that hold reports.
zorvane_scene::SceneQuery& SceneHub::warm_query(const Scene& scene, std::uint64_t revision) const {
  if (m_query && m_query_revision == revision) {
    // No edit since the scene was last checked against the kept model.
    m_query->vouch_unchanged();
    return *m_query;
  }
  if (m_query) {
    m_query->refresh(scene);
    // Obstacles moved since the model was built would make every later
    // query pose and box them all again; a new model takes their poses
    // once and keeps its obstacle tree usable.
    const auto& model = *m_query->model();
    // free[k] is the scene index of the model's k-th free obstacle and built[k] is its pose at
    // build time; the loop relies on both lists keeping that same order.
    const auto free = model.free();
    const auto built = model.world().obstacle_X_WO();
    for (std::size_t k = 0; k < free.size(); ++k) {
      // For example, with free = {2, 5}, if obstacle 5 has moved while obstacle 2 has not, k = 1
      // differs and the model is rebuilt.
      if (same_bits(scene.obstacles[free[k].value()].pose, built[k])) continue;
      m_query.reset();
      break;
    }
  }
  // Reached both when no query was kept and when the check above dropped it.
  if (!m_query) m_query = std::make_shared<zorvane_scene::SceneQuery>(scene);
  // The scene now fits the model with every free obstacle where the model
  // holds it, so the query need not compare them again.
  m_query_revision = revision;
  m_query->vouch_unchanged();
  return *m_query;
}

std::vector<CollisionSides> SceneHub::collision_pairs() const {
  // Each colliding pair comes back as two named sides, a robot link or an obstacle; the side
  // lambda turns the collider references into those names.
  return m_scene.with_revision([&](const Scene& scene, std::uint64_t revision) {
    const auto side = [&](const zorvane_collide::ColliderRef& ref) -> CollisionSide {
      if (const auto* link = std::get_if<zorvane_collide::LinkRef>(&ref))
        return {"link", scene.robot_at(RobotIndex(link->robot)).model->links.at(link->link.value()).name};
      if (const auto* obstacle = std::get_if<zorvane_collide::ObstacleRef>(&ref))
        return {"obstacle", scene.obstacles.at(obstacle->index).name};
      // The scene maps carried objects back to their obstacles before it
      // answers; one arriving here means that mapping broke.
      throw zorvane_base::InternalError("collision pair names a carried object the scene did not map back");
    };
    std::vector<CollisionSides> out;
    for (const auto& p : warm_query(scene, revision).check_collisions(scene)) out.emplace_back(side(p.a), side(p.b));
    return out;
  });
}

// Any pair at all counts. It uses the same warm query as collision_pairs but skips naming the
// sides.
bool SceneHub::in_collision() const {
  return m_scene.with_revision(
      [&](const Scene& scene, std::uint64_t revision) { return !warm_query(scene, revision).check_collisions(scene).empty(); });
}

// Whatever the query answers, including an empty optional, is passed through unchanged.
std::optional<double> SceneHub::min_obstacle_distance() const {
  return m_scene.with_revision(
      [&](const Scene& scene, std::uint64_t revision) { return warm_query(scene, revision).min_obstacle_distance(scene); });
}

std::vector<std::string> SceneHub::collision_warnings() const {
  return m_scene.with([](const Scene& scene) { return scene.warnings; });
}

std::vector<std::string> SceneHub::motion_names() const {
  return m_scene.with([](const Scene& scene) {
    std::vector<std::string> names;
    for (const auto& m : scene.motions) names.push_back(m.name);
    return names;
  });
}

// An unknown motion name gives an empty list, the same answer as a motion with no segments; each
// segment becomes its kind paired with a copy of its goal.
std::vector<std::pair<zorvane_scene::motion::SegmentKind, std::vector<double>>> SceneHub::motion_segments(
    std::string_view name) const {
  return m_scene.with([&](const Scene& scene) {
    std::vector<std::pair<zorvane_scene::motion::SegmentKind, std::vector<double>>> out;
    if (const auto* m = scene.motion(name))
      for (const auto& s : m->segments) out.emplace_back(s.kind, s.goal);
    return out;
  });
}

// The optional joint list and closed values are passed as spans over the caller's vectors, which
// outlive the call; absent ones stay empty optionals. from_scene turns the scene-level result into
// this Answer.
Answer<std::vector<std::pair<std::string, double>>> SceneHub::grasp_close(
    const RobotSelect& robot, std::string_view part, const std::optional<std::vector<std::string>>& joints,
    const std::optional<std::vector<std::pair<std::string, double>>>& closed, double clearance) const {
  using Closing = std::vector<std::pair<std::string, double>>;
  return m_scene.with([&](const Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) -> Answer<Closing> {
      std::optional<std::span<const std::string>> drive;
      if (joints) drive = *joints;
      std::optional<std::span<const std::pair<std::string, double>>> ends;
      if (closed) ends = *closed;
      return zorvane_session::from_scene(zorvane_scene::motion::grasp_close(scene, i, part, drive, ends, clearance));
    });
  });
}

}  // namespace _core::hub
