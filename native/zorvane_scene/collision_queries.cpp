// Collision, clearance and validity queries of the scene, and the declared
// exemptions from them. Every query poses the robots afresh, gathers the
// free and the carried obstacles and the contact allowance, hands plain
// lists to the checks of zorvane_collide and maps the answers back to scene
// obstacle indices. Nothing is cached between calls.

#include <algorithm>
#include <cmath>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_collide::CollisionPair;
using zorvane_collide::AttachedRef;
using zorvane_collide::ColliderRef;
using zorvane_collide::LinkRef;
using zorvane_collide::ObstacleRef;
using zorvane_collide::ContactAllowance;
using zorvane_collide::RobotQuery;
using K = SceneError::Kind;

namespace {

std::optional<std::size_t> position_of(std::span<const ObstacleIndex> list, ObstacleIndex value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

zorvane_collide::AttachedCollider attached_collider(const zorvane_collide::ObstacleCollider& collider,
                                                   const Attachment& a, std::size_t robot) {
  zorvane_collide::AttachedCollider out;
  out.collider = &collider;
  out.touch_links = a.touch_links;
  out.robot = robot;
  out.link = a.link;
  out.offset = a.grasp;
  return out;
}

bool all_finite(std::span<const Pose> poses) {
  return std::all_of(poses.begin(), poses.end(), [](const Pose& X) { return detail::pose_finite(X); });
}

}  // namespace

// ---- Posing and lookups -------------------------------------------------------

std::vector<Pose> Scene::link_poses_for(RobotIndex robot) const {
  const SceneRobot& r = robot_at(robot);
  auto X_WL = zorvane_kin::forward_kinematics_with_base(*r.model, r.joint_positions, r.base_pose);
  if (!X_WL) throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
  return std::move(*X_WL);
}

std::vector<LinkIndex> Scene::link_subtree(RobotIndex robot, LinkIndex link) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  std::vector<LinkIndex> out{link};
  std::vector<LinkIndex> stack{link};
  while (!stack.empty()) {
    const LinkIndex l = stack.back();
    stack.pop_back();
    for (const zorvane_model::Joint& joint : model.joints) {
      if (joint.parent == l) {
        out.push_back(joint.child);
        stack.push_back(joint.child);
      }
    }
  }
  return out;
}

std::vector<ObstacleIndex> Scene::carried_by(RobotIndex robot, std::optional<std::span<const LinkIndex>> links) const {
  std::vector<ObstacleIndex> out;
  for (const Attachment& a : attachments) {
    if (a.robot != robot) continue;
    if (links && std::find(links->begin(), links->end(), a.link) == links->end()) continue;
    if (const auto index = obstacle_index(a.obstacle)) out.push_back(*index);
  }
  return out;
}

ObstacleList Scene::obstacle_query() const {
  ObstacleList out;
  const std::size_t n = std::min(obstacles.size(), colliders.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Obstacle& o = obstacles[i];
    if (!o.enabled || attachment(o.name) != nullptr) continue;
    out.entries.push_back(zorvane_collide::PosedObstacle{o.pose, colliders[i].get()});
    out.indices.push_back(ObstacleIndex(i));
  }
  return out;
}

AttachedList Scene::attached_query() const {
  AttachedList out;
  for (const Attachment& a : attachments) {
    const auto index = obstacle_index(a.obstacle);
    if (!index || index->value() >= colliders.size() || !obstacles[index->value()].enabled) continue;
    out.entries.push_back(attached_collider(*colliders[index->value()], a, a.robot.value()));
    out.indices.push_back(*index);
  }
  return out;
}

ContactAllowance Scene::contact_allowance(std::span<const ObstacleIndex> free_indices,
                                          std::span<const ObstacleIndex> carried_indices) const {
  ContactAllowance allowance = ContactAllowance::empty(contact_tolerance);
  object_allowance_into(allowance, carried_indices, free_indices);
  if (allowed_contacts.empty() || free_indices.empty()) return allowance;
  for (const AllowedContact& c : allowed_contacts) {
    const auto index = obstacle_index(c.obstacle);
    if (!index) continue;
    // A disabled or carried obstacle is not in the free list, so its
    // declared contact has no effect while it is.
    const auto position = position_of(free_indices, *index);
    if (!position) continue;
    allowance.link_contacts.insert({c.robot.value(), c.link, *position});
  }
  return allowance;
}

void Scene::object_allowance_into(ContactAllowance& allowance, std::span<const ObstacleIndex> carried_indices,
                                  std::span<const ObstacleIndex> free_indices) const {
  if (allowed_object_contacts.empty() || free_indices.empty()) return;
  for (const AllowedObjectContact& c : allowed_object_contacts) {
    const auto object = obstacle_index(c.object);
    const auto obstacle = obstacle_index(c.obstacle);
    if (!object || !obstacle) continue;
    const auto k = position_of(carried_indices, *object);
    const auto o = position_of(free_indices, *obstacle);
    if (k && o) allowance.allow_object(*k, *o, c.window);
  }
}

std::vector<CollisionPair> Scene::remap_obstacle_ids(std::vector<CollisionPair> pairs,
                                                     std::span<const ObstacleIndex> free_indices,
                                                     std::span<const ObstacleIndex> carried_indices) {
  auto remap = [&](ColliderRef& side) {
    if (auto* o = std::get_if<ObstacleRef>(&side)) {
      side = ObstacleRef{free_indices[o->index].value()};
    } else if (auto* a = std::get_if<AttachedRef>(&side)) {
      side = ObstacleRef{carried_indices[a->index].value()};
    }
  };
  for (CollisionPair& pair : pairs) {
    remap(pair.a);
    remap(pair.b);
  }
  return pairs;
}

// ---- Queries -------------------------------------------------------------------

// The robots posed for one query: the robot under test at q (when given),
// the others at their current joints. `finite` is false when any pose that
// takes part is not a number, so that no query can read such a scene as free.
struct Scene::Posed {
  std::vector<std::vector<Pose>> X_WL;
  ObstacleList free;
  AttachedList carried;
  bool finite = true;
};

Result<Scene::Posed, SceneError> Scene::pose_for_query(std::optional<RobotIndex> trial_robot,
                                                       std::span<const double> q) const {
  Posed posed;
  posed.X_WL.reserve(robots.size());
  for (std::size_t i = 0; i < robots.size(); ++i) {
    if (trial_robot && trial_robot->value() == i) {
      const SceneRobot& r = robots[i];
      auto X_WL = zorvane_kin::forward_kinematics_with_base(*r.model, q, r.base_pose);
      if (!X_WL) return std::unexpected(SceneError::wrong_dof(r.model->actuated.size(), q.size()));
      posed.X_WL.push_back(std::move(*X_WL));
    } else {
      posed.X_WL.push_back(link_poses_for(RobotIndex(i)));
    }
    posed.finite = posed.finite && all_finite(posed.X_WL.back());
  }
  posed.free = obstacle_query();
  posed.carried = attached_query();
  for (const auto& entry : posed.free.entries) posed.finite = posed.finite && detail::pose_finite(entry.pose);
  for (const auto& entry : posed.carried.entries) posed.finite = posed.finite && detail::pose_finite(entry.offset);
  return posed;
}

std::vector<RobotQuery> Scene::robot_queries(const Posed& posed) const {
  std::vector<RobotQuery> queries;
  queries.reserve(robots.size());
  for (std::size_t i = 0; i < robots.size(); ++i) {
    queries.push_back(RobotQuery{robots[i].collider.get(), posed.X_WL[i], robots[i].acm.get()});
  }
  return queries;
}

Result<std::vector<CollisionPair>, SceneError> Scene::collisions_at_impl(RobotIndex robot, std::span<const double> q,
                                                                         bool allow_contacts) const {
  auto posed = pose_for_query(robot, q);
  if (!posed) return std::unexpected(std::move(posed.error()));
  return collide_posed(*posed, allow_contacts);
}

std::vector<CollisionPair> Scene::collide_posed(const Posed& posed, bool allow_contacts) const {
  const ContactAllowance allowance = allow_contacts ? contact_allowance(posed.free.indices, posed.carried.indices)
                                                    : ContactAllowance::empty(0.0);
  const std::vector<RobotQuery> queries = robot_queries(posed);
  return remap_obstacle_ids(zorvane_collide::check_scene(queries, inter_robot_allowed, posed.free.entries,
                                                         posed.carried.entries, allowance),
                            posed.free.indices, posed.carried.indices);
}

std::vector<CollisionPair> Scene::check_collisions() const {
  auto posed = pose_for_query(std::nullopt, {});
  return collide_posed(*posed, true);
}

std::vector<CollisionPair> Scene::check_self_collisions_for(RobotIndex robot) const {
  const SceneRobot& r = robot_at(robot);
  const std::vector<Pose> X_WL = link_poses_for(robot);
  // The robot is checked alone, as robot 0, with only what it carries.
  std::vector<zorvane_collide::AttachedCollider> carried;
  std::vector<ObstacleIndex> carried_indices;
  for (const Attachment& a : attachments) {
    if (a.robot != robot) continue;
    const auto index = obstacle_index(a.obstacle);
    if (!index || index->value() >= colliders.size() || !obstacles[index->value()].enabled) continue;
    carried.push_back(attached_collider(*colliders[index->value()], a, 0));
    carried_indices.push_back(*index);
  }
  const std::vector<RobotQuery> queries{RobotQuery{r.collider.get(), X_WL, r.acm.get()}};
  std::vector<CollisionPair> pairs = zorvane_collide::check_scene(
      queries, inter_robot_allowed, std::span<const zorvane_collide::PosedObstacle>{}, carried,
      ContactAllowance::empty(0.0));
  pairs = remap_obstacle_ids(std::move(pairs), {}, carried_indices);
  for (CollisionPair& pair : pairs) {
    for (ColliderRef* side : {&pair.a, &pair.b}) {
      if (auto* l = std::get_if<LinkRef>(side)) l->robot = robot.value();
    }
  }
  return pairs;
}

std::vector<CollisionPair> Scene::check_cross_robot_collisions() const {
  auto posed = pose_for_query(std::nullopt, {});
  const std::vector<RobotQuery> queries = robot_queries(*posed);
  return remap_obstacle_ids(zorvane_collide::check_cross_robot(queries, inter_robot_allowed, posed->carried.entries),
                            {}, posed->carried.indices);
}

std::optional<double> Scene::min_obstacle_distance() const {
  auto posed = pose_for_query(std::nullopt, {});
  const ContactAllowance allowance = contact_allowance(posed->free.indices, posed->carried.indices);
  const std::vector<RobotQuery> queries = robot_queries(*posed);
  return zorvane_collide::min_robot_obstacle_distance(queries, posed->free.entries, posed->carried.entries, allowance);
}

// ---- Validity ------------------------------------------------------------------

bool Scene::joints_acceptable(RobotIndex robot, std::span<const double> q) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (q.size() != model.actuated.size()) return false;
  // A value that is not a number has no place in the world, limited or not
  // (a continuous joint would otherwise pose its links at NaN, where no box
  // overlaps anything and the state would read as free).
  if (!std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); })) return false;
  const auto limits = model.actuated_joint_limits();
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (!limits[i]) continue;
    const auto [lower, upper] = *limits[i];
    if (!(lower - 1e-9 <= q[i] && q[i] <= upper + 1e-9)) return false;
  }
  return true;
}

bool Scene::valid_against(RobotIndex robot, std::span<const double> q, std::span<const LinkIndex> links,
                          bool all_links) const {
  const std::vector<ObstacleIndex> carried =
      all_links ? carried_by(robot, std::nullopt) : carried_by(robot, links);
  auto posed = pose_for_query(robot, q);
  if (!posed || !posed->finite) return false;
  const std::vector<CollisionPair> pairs = collide_posed(*posed, true);
  auto touches = [&](const ColliderRef& side) {
    if (const auto* l = std::get_if<LinkRef>(&side)) {
      return l->robot == robot.value() &&
             (all_links || std::find(links.begin(), links.end(), l->link) != links.end());
    }
    if (const auto* o = std::get_if<ObstacleRef>(&side)) {
      return std::find(carried.begin(), carried.end(), ObstacleIndex(o->index)) != carried.end();
    }
    return false;
  };
  return std::none_of(pairs.begin(), pairs.end(),
                      [&](const CollisionPair& p) { return touches(p.a) || touches(p.b); });
}

bool Scene::is_state_valid_for(RobotIndex robot, std::span<const double> q) const {
  return joints_acceptable(robot, q) && valid_against(robot, q, {}, true);
}

bool Scene::is_state_valid_for_group(RobotIndex robot, const std::optional<zorvane_model::Group>& group,
                                     std::span<const double> q) const {
  const std::size_t dof = robot_at(robot).model->actuated.size();
  if (!group || group->joints.size() >= dof) return is_state_valid_for(robot, q);
  if (!joints_acceptable(robot, q)) return false;
  const std::vector<LinkIndex> links = link_subtree(robot, group->base);
  return valid_against(robot, q, links, false);
}

bool Scene::is_state_valid_strict_for(RobotIndex robot, std::span<const double> q) const {
  if (!joints_acceptable(robot, q)) return false;
  auto posed = pose_for_query(robot, q);
  if (!posed || !posed->finite) return false;
  return collide_posed(*posed, false).empty();
}

// ---- Exemptions ----------------------------------------------------------------

Result<void, SceneError> Scene::allow_link_obstacle_contact(RobotIndex robot, LinkIndex link,
                                                            std::string_view obstacle) {
  if (!obstacle_index(obstacle)) return std::unexpected(SceneError::unknown_obstacle(std::string(obstacle)));
  if (link.value() >= robot_at(robot).model->links.size()) {
    return std::unexpected(SceneError::unknown_link(zorvane_base::cat("link index ", link.value())));
  }
  AllowedContact entry{std::string(obstacle), robot, link};
  if (std::find(allowed_contacts.begin(), allowed_contacts.end(), entry) == allowed_contacts.end()) {
    allowed_contacts.push_back(std::move(entry));
  }
  return {};
}

bool Scene::disallow_link_obstacle_contact(RobotIndex robot, LinkIndex link, std::string_view obstacle) {
  return std::erase_if(allowed_contacts, [&](const AllowedContact& c) {
           return c.robot == robot && c.link == link && c.obstacle == obstacle;
         }) > 0;
}

Result<void, SceneError> Scene::allow_object_obstacle_contact(std::string_view object, std::string_view obstacle,
                                                              std::optional<zorvane_collide::ContactWindow> window) {
  if (!obstacle_index(object)) return std::unexpected(SceneError::unknown_obstacle(std::string(object)));
  if (!obstacle_index(obstacle)) return std::unexpected(SceneError::unknown_obstacle(std::string(obstacle)));
  if (object == obstacle) {
    return std::unexpected(SceneError::make(K::BadEffect, zorvane_base::cat("`", object, "` cannot be allowed to meet itself")));
  }
  // -0 passes: it compares equal to 0.
  if (window && !(std::isfinite(window->radius) && window->radius >= 0 && std::isfinite(window->angle) &&
                  window->angle >= 0)) {
    return std::unexpected(SceneError::make(
        K::BadEffect, zorvane_base::cat("contact window for `", object, "` in `", obstacle,
                                        "`: radius and angle must be finite and non-negative")));
  }
  for (AllowedObjectContact& c : allowed_object_contacts) {
    if (c.object == object && c.obstacle == obstacle) {
      c.window = window;
      return {};
    }
  }
  allowed_object_contacts.push_back(AllowedObjectContact{window, std::string(object), std::string(obstacle)});
  return {};
}

bool Scene::disallow_object_obstacle_contact(std::string_view object, std::string_view obstacle) {
  return std::erase_if(allowed_object_contacts, [&](const AllowedObjectContact& c) {
           return c.object == object && c.obstacle == obstacle;
         }) > 0;
}

}  // namespace zorvane_scene
