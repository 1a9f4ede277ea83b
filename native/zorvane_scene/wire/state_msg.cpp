/*
 * Describes the JSON form of the state records and assembles a state message from a live scene.
 * state_message_with_ik first asks the scene for its colliding pairs and names both sides of each
 * pair through collider_ref. It then copies every robot's joints, base pose and link world poses,
 * and can attach one IK verdict to a single robot chosen by index. A collider reference is a
 * tagged union under "kind", written either as a link with its robot or as an obstacle by name.
 */
#include "zorvane_scene/wire/state_msg.hpp"

#include "zorvane_base/error.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& IkStatusMsg::json_desc() {
  static const auto d = json::record<IkStatusMsg>("IkStatusMsg", [](auto& r) {
    r.field("converged", &IkStatusMsg::converged);
    r.field("pos_error", &IkStatusMsg::pos_error);
    r.field("rot_error", &IkStatusMsg::rot_error);
    r.field("group", &IkStatusMsg::group);
  });
  return d;
}

const json::RecordDesc& RobotStateMsg::json_desc() {
  static const auto d = json::record<RobotStateMsg>("RobotStateMsg", [](auto& r) {
    r.field("name", &RobotStateMsg::name);
    r.field("joint_positions", &RobotStateMsg::joint_positions);
    r.field("base_pose", &RobotStateMsg::base_pose);
    r.field("link_poses", &RobotStateMsg::link_poses);
    // Written as null for every robot that is not given an IK verdict.
    r.field("ik_status", &RobotStateMsg::ik_status).write_null();
  });
  return d;
}

const json::UnionDesc& ColliderRefMsg::json_desc() {
  static const auto d = json::tagged_union<ColliderRefMsg>("ColliderRefMsg", "kind", [](auto& u) {
    u.template variant<Link>("link", "Link", [](auto& r) {
      r.field("robot", &Link::robot);
      r.field("name", &Link::name);
    });
    u.template variant<Obstacle>("obstacle", "Obstacle", [](auto& r) { r.field("name", &Obstacle::name); });
  });
  return d;
}

const json::RecordDesc& CollisionPairMsg::json_desc() {
  static const auto d = json::record<CollisionPairMsg>("CollisionPairMsg", [](auto& r) {
    r.field("a", &CollisionPairMsg::a);
    r.field("b", &CollisionPairMsg::b);
  });
  return d;
}

ColliderRefMsg collider_ref(const Scene& scene, const zorvane_collide::ColliderRef& ref) {
  if (const auto* link = std::get_if<zorvane_collide::LinkRef>(&ref)) {
    // Both indices come from the collision check: the robot index picks the scene robot, and the
    // link index picks a link of that robot's model, whose name is sent.
    const SceneRobot& robot = scene.robot_at(RobotIndex(link->robot));
    return ColliderRefMsg::Link{robot.name, robot.model->links[link->link.value()].name};
  }
  // Obstacles are named by their position in the scene's obstacle list.
  if (const auto* obstacle = std::get_if<zorvane_collide::ObstacleRef>(&ref))
    return ColliderRefMsg::Obstacle{scene.obstacles.at(obstacle->index).name};
  // The scene maps every carried object back to its obstacle before it
  // returns pairs; one arriving here means that mapping broke.
  throw zorvane_base::InternalError("collision pair names a carried object the scene did not map back");
}

StateMessage state_message_with_ik(const Scene& scene, std::optional<std::pair<std::size_t, IkStatusMsg>> ik) {
  StateMessage out;
  // Pairs are computed from the scene as it stands, before any robot data is copied.
  const auto pairs = scene.check_collisions();
  out.collisions.reserve(pairs.size());
  for (const auto& p : pairs) out.collisions.push_back(CollisionPairMsg{collider_ref(scene, p.a), collider_ref(scene, p.b)});
  out.robots.reserve(scene.robots.size());
  for (std::size_t i = 0; i < scene.robots.size(); ++i) {
    const SceneRobot& robot = scene.robots[i];
    RobotStateMsg& r = out.robots.emplace_back();
    r.name = robot.name;
    r.joint_positions = robot.joint_positions;
    r.base_pose = pose_msg(robot.base_pose);
    const auto poses = scene.link_poses_for(RobotIndex(i));
    r.link_poses.reserve(poses.size());
    for (const auto& X_WL : poses) r.link_poses.push_back(pose_msg(X_WL));
    // Only the robot whose index matches gets the verdict; an index past the last robot matches
    // none, e.g. index 3 with two robots leaves both ik_status values null.
    if (ik && ik->first == i) r.ik_status = ik->second;
  }
  // When the scene gives no distance, min_distance stays empty and is written as null.
  out.min_distance = scene.min_obstacle_distance();
  return out;
}

}  // namespace zorvane_scene::wire
