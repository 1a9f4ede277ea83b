// Collision and placement questions the cell's devices raise: what lies on a
// conveyor's belt, which links of a robot touch obstacles that devices move,
// what a robot riding a vehicle touches around it, every obstacle's world
// box, and whether a lift reaches a point. Each builds a small collision
// problem of its own with tolerance 0 and changes nothing.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_collide::AttachedCollider;
using zorvane_collide::CollisionPair;
using zorvane_collide::ContactAllowance;
using zorvane_collide::PosedObstacle;
using zorvane_collide::RobotQuery;

namespace {

// The names looked up once per obstacle (the rollout asks with every moved
// obstacle's name, every tick). Only membership is asked, never an order.
class NameSet {
 public:
  // Holds views into the caller's strings, so those strings must outlive the set. Each query keeps
  // it only for its own call.
  explicit NameSet(std::span<const std::string> names) : m_names(names.begin(), names.end()) {}
  bool contains(std::string_view name) const { return m_names.contains(name); }

 private:
  std::unordered_set<std::string_view> m_names;
};

// The robot's declared link contacts against the obstacles of the check,
// the robot entering the check as robot 0.
void link_allowance_into(const Scene& scene, RobotIndex robot, std::span<const ObstacleIndex> free_indices,
                         ContactAllowance& allowance) {
  // Only this robot's declared contacts apply. They are keyed to robot 0 because the check sees a
  // single robot. The obstacle's position in free_indices is used, so contacts with obstacles
  // outside the check are dropped.
  for (const AllowedContact& c : scene.allowed_contacts) {
    if (c.robot != robot) continue;
    const auto index = scene.obstacle_index(c.obstacle);
    if (!index) continue;
    const auto at = std::find(free_indices.begin(), free_indices.end(), *index);
    if (at == free_indices.end()) continue;
    allowance.link_contacts.insert({0, c.link, static_cast<std::size_t>(at - free_indices.begin())});
  }
}

}  // namespace

// Tests each enabled obstacle that has a collider against each conveyor. The obstacle's box is
// computed in the belt zone's frame, and each axis of the zone is widened by `margin` on both
// sides. Example: zone_size x 2 and margin 0.1 give half 1.1, so a box with min.x 1.05 overlaps.
// Attachment is not checked here.
std::vector<std::pair<ObstacleIndex, std::size_t>> Scene::belt_obstacles(double margin) const {
  std::vector<std::pair<ObstacleIndex, std::size_t>> loads;
  const std::size_t n = std::min(obstacles.size(), colliders.size());
  for (std::size_t o = 0; o < n; ++o) {
    if (!obstacles[o].enabled) continue;
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const auto* belt = std::get_if<seq::DeviceKind::Conveyor>(&devices[d].kind.value);
      if (belt == nullptr) continue;
      const auto box = colliders[o]->aabb(belt->zone_pose.inverse() * obstacles[o].pose);
      // An obstacle whose collider yields no box is not placed on that belt.
      if (!box) continue;
      bool overlap = true;
      for (int k = 0; k < 3; ++k) {
        const double half = belt->zone_size[k] / 2 + margin;
        overlap = overlap && box->min[k] <= half && box->max[k] >= -half;
      }
      if (overlap) {
        loads.emplace_back(ObstacleIndex(o), d);
        break;  // an obstacle lies on one belt at most
      }
    }
  }
  return loads;
}

std::vector<std::pair<std::string, std::string>> Scene::robot_contacts_among(RobotIndex robot,
                                                                             std::span<const std::string> names) const {
  const SceneRobot& r = robot_at(robot);
  std::vector<std::pair<std::string, std::string>> out;
  // No names means no obstacles to check, so the result is empty before anything is posed.
  if (names.empty()) return out;
  const NameSet named(names);
  std::vector<PosedObstacle> free;
  std::vector<ObstacleIndex> free_indices;
  const std::size_t n = std::min(obstacles.size(), colliders.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Obstacle& o = obstacles[i];
    // Only named obstacles that are enabled and not carried enter the check.
    if (!o.enabled || !named.contains(o.name) || attachment(o.name) != nullptr) continue;
    free.push_back(PosedObstacle{o.pose, colliders[i].get()});
    free_indices.push_back(ObstacleIndex(i));
  }
  if (free.empty()) return out;
  const std::vector<Pose> X_WL = link_poses_for(robot);
  const std::vector<RobotQuery> query{RobotQuery{r.collider.get(), X_WL, r.acm.get()}};
  ContactAllowance allowance = ContactAllowance::empty(0.0);
  link_allowance_into(*this, robot, free_indices, allowance);
  // Carried objects are left out (empty list), so only the robot's links are tested. Pairs are
  // reported as (link name, obstacle name).
  for (const CollisionPair& pair : zorvane_collide::check_against_obstacles(query, free, {}, allowance)) {
    const auto* link = std::get_if<zorvane_collide::LinkRef>(&pair.a);
    const auto* obstacle = std::get_if<zorvane_collide::ObstacleRef>(&pair.b);
    if (link == nullptr || obstacle == nullptr) continue;
    out.emplace_back(r.model->links[link->link.value()].name, obstacles[free_indices[obstacle->index].value()].name);
  }
  return out;
}

// Checks against every enabled, free obstacle except those named in `left_out`, and includes the
// objects this robot carries. The declared link and object contacts are applied, with tolerance 0.
std::vector<std::pair<std::string, std::string>> Scene::rider_obstacle_contacts(
    RobotIndex robot, std::span<const std::string> left_out) const {
  const SceneRobot& r = robot_at(robot);
  const NameSet skipped(left_out);
  std::vector<PosedObstacle> free;
  std::vector<ObstacleIndex> free_indices;
  const std::size_t n = std::min(obstacles.size(), colliders.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Obstacle& o = obstacles[i];
    if (!o.enabled || skipped.contains(o.name) || attachment(o.name) != nullptr) continue;
    free.push_back(PosedObstacle{o.pose, colliders[i].get()});
    free_indices.push_back(ObstacleIndex(i));
  }
  std::vector<AttachedCollider> carried;
  std::vector<ObstacleIndex> carried_indices;
  for (const Attachment& a : attachments) {
    if (a.robot != robot) continue;
    const auto index = obstacle_index(a.obstacle);
    if (!index || index->value() >= colliders.size() || !obstacles[index->value()].enabled) continue;
    // Robot 0 is used because the check sees this robot alone. The grasp offset places the object
    // relative to its link.
    carried.push_back(AttachedCollider{colliders[index->value()].get(), a.touch_links, 0, a.link, a.grasp});
    carried_indices.push_back(*index);
  }
  const std::vector<Pose> X_WL = link_poses_for(robot);
  const std::vector<RobotQuery> query{RobotQuery{r.collider.get(), X_WL, r.acm.get()}};
  ContactAllowance allowance = ContactAllowance::empty(0.0);
  link_allowance_into(*this, robot, free_indices, allowance);
  object_allowance_into(allowance, carried_indices, free_indices);

  std::vector<std::pair<std::string, std::string>> out;
  for (const CollisionPair& pair : zorvane_collide::check_against_obstacles(query, free, carried, allowance)) {
    const auto* obstacle = std::get_if<zorvane_collide::ObstacleRef>(&pair.b);
    if (obstacle == nullptr) continue;
    std::string first;
    if (const auto* link = std::get_if<zorvane_collide::LinkRef>(&pair.a)) {
      first = r.model->links[link->link.value()].name;
    } else if (const auto* object = std::get_if<zorvane_collide::AttachedRef>(&pair.a)) {
      // A carried object is reported by its own obstacle name.
      first = obstacles[carried_indices[object->index].value()].name;
    } else {
      continue;
    }
    out.emplace_back(std::move(first), obstacles[free_indices[obstacle->index].value()].name);
  }
  return out;
}

// Returns one entry per obstacle in scene order. The entry is empty for a disabled obstacle, for
// an obstacle without a collider, or when the collider gives no box. Carried obstacles use their
// stored pose.
std::vector<std::optional<zorvane_collide::Aabb>> Scene::unit_overlaps() const {
  std::vector<std::optional<zorvane_collide::Aabb>> boxes;
  boxes.reserve(obstacles.size());
  for (std::size_t i = 0; i < obstacles.size(); ++i) {
    if (!obstacles[i].enabled || i >= colliders.size()) {
      boxes.emplace_back();
    } else {
      boxes.push_back(colliders[i]->aabb(obstacles[i].pose));
    }
  }
  return boxes;
}

// For each stop, the zone is raised along the lift axis by the stop's height, and the point is
// expressed in the zone's frame. The point counts as inside if each coordinate is within half the
// zone size. Example: zone at the origin, axis z, stop height 2, size 1 in each direction; point
// (0, 0, 2.4) gives local (0, 0, 0.4), which is inside. A lift with no stops covers nothing.
bool Scene::lift_covers(const seq::DeviceKind::Lift& lift, const Eigen::Vector3d& point) {
  const Eigen::Quaterniond R_WZ_inv = lift.zone_pose.rotation.conjugate();
  for (const auto& [stop, height] : lift.stops) {
    const Eigen::Vector3d local = R_WZ_inv * (point - lift.zone_pose.translation - lift.axis * height);
    bool inside = true;
    for (int k = 0; k < 3; ++k) inside = inside && std::abs(local[k]) <= lift.zone_size[k] * 0.5;
    if (inside) return true;
  }
  return false;
}

}  // namespace zorvane_scene
