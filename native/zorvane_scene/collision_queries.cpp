// Collision, clearance and validity queries of the scene, and the declared
// exemptions from them. The lists a query hands to the checks (the free and
// the carried obstacles, the contact allowance) are gathered here; the
// queries themselves run through a SceneQuery built for the call, which
// poses the robots, checks its collision worlds and maps the answers back to
// scene obstacle indices.

#include <algorithm>
#include <cmath>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene {

using zorvane_collide::CollisionPair;
using zorvane_collide::AttachedRef;
using zorvane_collide::ColliderRef;
using zorvane_collide::LinkRef;
using zorvane_collide::ObstacleRef;
using zorvane_collide::ContactAllowance;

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

}  // namespace

// ---- Posing and lookups -------------------------------------------------------

std::vector<Pose> Scene::link_poses_for(RobotIndex robot) const {
  // Posing goes through forward kinematics that includes the robot's base pose, so the poses are
  // in the world frame.
  const SceneRobot& r = robot_at(robot);
  auto X_WL = zorvane_kin::forward_kinematics_with_base(*r.model, r.joint_positions, r.base_pose);
  // A failed pose computation is thrown as InternalError rather than returned, so callers of this
  // method never see a Result.
  if (!X_WL) throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
  return std::move(*X_WL);
}

// Computes one link's world pose directly, with the same failure handling as link_poses_for.
Pose Scene::link_pose_for(RobotIndex robot, zorvane_model::LinkIndex link) const {
  const SceneRobot& r = robot_at(robot);
  const auto X_WL = zorvane_kin::link_pose(*r.model, r.joint_positions, r.base_pose, link);
  if (!X_WL) throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
  return *X_WL;
}

// Collects the link and every link below it by following joints from parent to child, depth first.
// The start link comes first. Each step scans every joint of the model. Example: joints 0→1 and
// 0→2 give {0, 1, 2}, and 2's children are appended before 1's because 2 is popped first.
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

// Obstacles attached to this robot, in attachment order. With `links` absent, every link counts;
// with an empty span, none does. Attachments whose obstacle name no longer resolves are skipped.
std::vector<ObstacleIndex> Scene::carried_by(RobotIndex robot, std::optional<std::span<const LinkIndex>> links) const {
  std::vector<ObstacleIndex> out;
  for (const Attachment& a : attachments) {
    if (a.robot != robot) continue;
    if (links && std::find(links->begin(), links->end(), a.link) == links->end()) continue;
    if (const auto index = obstacle_index(a.obstacle)) out.push_back(*index);
  }
  return out;
}

// Free obstacles are those that are enabled and not attached. entries and indices grow together,
// so indices[k] is the scene index of entries[k]; the checks report obstacles by that k.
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

// Takes attachments of every robot, each with the robot number stored on it. Attachments without a
// resolvable, enabled obstacle that has a collider are skipped. entries and indices stay parallel,
// as in obstacle_query.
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
  // Object contacts are added first, so the early return below still keeps them.
  ContactAllowance allowance = ContactAllowance::empty(contact_tolerance);
  object_allowance_into(allowance, carried_indices, free_indices);
  // With no free obstacles, no link contact can name a position, so link contacts are skipped.
  if (allowed_contacts.empty() || free_indices.empty()) return allowance;
  for (const AllowedContact& c : allowed_contacts) {
    const auto index = obstacle_index(c.obstacle);
    if (!index) continue;
    // A disabled or carried obstacle is not in the free list, so its
    // declared contact has no effect while it is.
    const auto position = position_of(free_indices, *index);
    if (!position) continue;
    // The key is the robot's scene number, the link and the obstacle's position in the free list,
    // not its scene index. Example: free_indices {2, 5} and a contact with obstacle 5 give
    // position 1.
    allowance.link_contacts.insert({c.robot.value(), c.link, *position});
  }
  return allowance;
}

// Each declared pair applies only while its object is carried and its obstacle is free. Example:
// carried {3}, free {2, 5}, and object 3 against obstacle 5 give allow_object(0, 1, window).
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

// The checks name obstacles and carried objects by their position in the lists they were given.
// This rewrites both kinds as ObstacleRef holding the scene obstacle index, so a carried object
// comes back as an obstacle too. Link refs are left unchanged. Every position must lie inside its
// list, because indexing is unchecked. Example: AttachedRef{0} with carried {3} becomes
// ObstacleRef{3}.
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
// Each runs once over a model and data built for the call; callers that ask
// many times keep a SceneQuery instead (scene_query.hpp).

Result<std::vector<CollisionPair>, SceneError> Scene::collisions_at_impl(RobotIndex robot, std::span<const double> q,
                                                                         bool allow_contacts) const {
  // The query is built for this call alone, and its pairs are copied into a vector the caller owns
  // before it goes out of scope.
  SceneQuery query(*this);
  auto pairs = query.collisions_at(*this, robot, q, allow_contacts);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  return std::vector<CollisionPair>(pairs->begin(), pairs->end());
}

std::vector<CollisionPair> Scene::check_collisions() const {
  SceneQuery query(*this);
  const auto pairs = query.check_collisions(*this);
  return {pairs.begin(), pairs.end()};
}

std::vector<CollisionPair> Scene::check_self_collisions_for(RobotIndex robot) const {
  (void)robot_at(robot);
  // robot_at runs first, so an out-of-range robot goes through that lookup before any query is
  // built; the other robot-taking queries below do the same.
  SceneQuery query(*this);
  const auto pairs = query.check_self_collisions_for(*this, robot);
  return {pairs.begin(), pairs.end()};
}

std::vector<CollisionPair> Scene::check_cross_robot_collisions() const {
  SceneQuery query(*this);
  const auto pairs = query.check_cross_robot_collisions(*this);
  return {pairs.begin(), pairs.end()};
}

// Passes through the query's empty answer unchanged.
std::optional<double> Scene::min_obstacle_distance() const { return SceneQuery(*this).min_obstacle_distance(*this); }

// ---- Validity ------------------------------------------------------------------

bool Scene::is_state_valid_for(RobotIndex robot, std::span<const double> q) const {
  (void)robot_at(robot);
  return SceneQuery(*this).is_state_valid_for(*this, robot, q);
}

bool Scene::is_state_valid_for_group(RobotIndex robot, const std::optional<zorvane_model::Group>& group,
                                     std::span<const double> q) const {
  (void)robot_at(robot);
  return SceneQuery(*this).is_state_valid_for_group(*this, robot, group, q);
}

bool Scene::is_state_valid_strict_for(RobotIndex robot, std::span<const double> q) const {
  (void)robot_at(robot);
  return SceneQuery(*this).is_state_valid_strict_for(*this, robot, q);
}

// ---- Exemptions ----------------------------------------------------------------

Result<void, SceneError> Scene::allow_link_obstacle_contact(RobotIndex robot, LinkIndex link,
                                                            std::string_view obstacle) {
  // The obstacle name is checked first, then the link index against the robot's model. The entry
  // stores the obstacle by name, and contact_allowance resolves that name at each query.
  if (!obstacle_index(obstacle)) return std::unexpected(SceneError::unknown_obstacle(std::string(obstacle)));
  if (link.value() >= robot_at(robot).model->links.size()) {
    return std::unexpected(SceneError::unknown_link(zorvane_base::cat("link index ", link.value())));
  }
  AllowedContact entry{std::string(obstacle), robot, link};
  // A duplicate declaration still succeeds, but it adds nothing.
  if (std::find(allowed_contacts.begin(), allowed_contacts.end(), entry) == allowed_contacts.end()) {
    allowed_contacts.push_back(std::move(entry));
  }
  return {};
}

bool Scene::disallow_link_obstacle_contact(RobotIndex robot, LinkIndex link, std::string_view obstacle) {
  // Removes every matching entry and reports whether any was removed.
  return std::erase_if(allowed_contacts, [&](const AllowedContact& c) {
           return c.robot == robot && c.link == link && c.obstacle == obstacle;
         }) > 0;
}

Result<void, SceneError> Scene::allow_object_obstacle_contact(std::string_view object, std::string_view obstacle,
                                                              std::optional<zorvane_collide::ContactWindow> window) {
  if (!obstacle_index(object)) return std::unexpected(SceneError::unknown_obstacle(std::string(object)));
  if (!obstacle_index(obstacle)) return std::unexpected(SceneError::unknown_obstacle(std::string(obstacle)));
  // The same name on both sides is refused after both names are known to resolve.
  if (object == obstacle) {
    return std::unexpected(SceneError::make<scene_error::BadEffect>(
        zorvane_base::cat("`", object, "` cannot be allowed to meet itself")));
  }
  // -0 passes: it compares equal to 0.
  if (window && !(std::isfinite(window->radius) && window->radius >= 0 && std::isfinite(window->angle) &&
                  window->angle >= 0)) {
    // The negated test also refuses NaN, since every comparison with NaN is false.
    return std::unexpected(SceneError::make<scene_error::BadEffect>(zorvane_base::cat("contact window for `", object, "` in `", obstacle,
                                        "`: radius and angle must be finite and non-negative")));
  }
  // A pair that is already declared gets the new window, so a later call without a window clears
  // an earlier one.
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
  // Returns false when the pair was never declared.
  return std::erase_if(allowed_object_contacts, [&](const AllowedObjectContact& c) {
           return c.object == object && c.obstacle == obstacle;
         }) > 0;
}

}  // namespace zorvane_scene
