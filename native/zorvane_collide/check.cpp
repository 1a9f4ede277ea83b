#include "zorvane_collide/check.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"

namespace zorvane_collide {
namespace {

std::optional<Aabb> moved(const std::optional<Aabb>& box, const Pose& X) {
  if (!box) return std::nullopt;
  return box->transformed(X);
}

bool overlap(const std::optional<Aabb>& a, const std::optional<Aabb>& b) { return a && b && boxes_overlap(*a, *b); }

// Exact test of one part pair, both already in world.
bool part_pair_collides(const Pose& X_WP, const Shape& p, const Pose& X_WQ, const Shape& q, double tolerance) {
  if (!pose_finite(X_WP) || !pose_finite(X_WQ)) return true;
  if (tolerance <= 0) return intersection_test(X_WP, p, X_WQ, q).value_or(false);
  const auto d = contact_distance(X_WP, p, X_WQ, q, 0.0);
  return d && *d < -tolerance;
}

// One link of a posed robot against an obstacle whose world box is `ob`;
// a link without parts meets nothing.
bool link_meets(const RobotCollider& collider, std::span<const Pose> link_poses, std::size_t l,
                const std::optional<Aabb>& ob, const ObstacleCollider& obstacle, const Pose& X_WO) {
  if (collider.links[l].empty()) return false;
  if (!overlap(moved(collider.link_aabbs[l], link_poses[l]), ob)) return false;
  return parts_intersect_within(link_poses[l], collider.links[l], X_WO, obstacle.parts, 0.0);
}

void self_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, double tolerance,
                std::vector<CollisionPair>& out) {
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const auto& links = robots[r].collider->links;
    const acm::Acm* acm = robots[r].acm;
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (links[i].empty()) continue;
      for (std::size_t j = i + 1; j < links.size(); ++j) {
        if (links[j].empty()) continue;
        if (acm && !acm->empty() && acm->contains(LinkIndex(i), LinkIndex(j))) continue;
        if (!overlap(bp.link_aabbs[r][i], bp.link_aabbs[r][j])) continue;
        if (parts_intersect_within(bp.link_poses[r][i], links[i], bp.link_poses[r][j], links[j], tolerance))
          out.push_back({LinkRef{r, LinkIndex(i)}, LinkRef{r, LinkIndex(j)}});
      }
    }
  }
}

}  // namespace

bool pose_finite(const Pose& X) { return X.translation.allFinite() && X.rotation.coeffs().allFinite(); }

bool boxes_overlap(const Aabb& a, const Aabb& b) {
  if (!a.is_finite() || !b.is_finite()) return true;
  return a.overlaps(b);
}

void ContactAllowance::allow_object(std::size_t carried, std::size_t obstacle,
                                    const std::optional<ContactWindow>& window) {
  const auto key = std::make_pair(carried, obstacle);
  auto it = object_contacts.find(key);
  if (it == object_contacts.end()) {
    if (window) {
      object_contacts.emplace(key, Windows{{*window}});
    } else {
      object_contacts.emplace(key, Anywhere{});
    }
    return;
  }
  if (std::holds_alternative<Anywhere>(it->second)) return;
  if (window) {
    std::get<Windows>(it->second).windows.push_back(*window);
  } else {
    it->second = Anywhere{};
  }
}

bool ContactAllowance::excuses_object(std::size_t carried, std::size_t obstacle, const Pose& X_WO) const {
  if (object_contacts.empty()) return false;
  const auto it = object_contacts.find({carried, obstacle});
  if (it == object_contacts.end()) return false;
  if (std::holds_alternative<Anywhere>(it->second)) return true;
  for (const auto& w : std::get<Windows>(it->second).windows)
    if (window_admits(w, X_WO)) return true;
  return false;
}

std::string debug(const ColliderRef& ref) {
  using zorvane_base::cat;
  if (const auto* l = std::get_if<LinkRef>(&ref)) return cat("Link(", l->robot, ", ", l->link.value(), ")");
  if (const auto* o = std::get_if<ObstacleRef>(&ref)) return cat("Obstacle(", o->index, ")");
  return cat("Attached(", std::get<AttachedRef>(ref).index, ")");
}

std::string debug(const CollisionPair& pair) { return "(" + debug(pair.a) + ", " + debug(pair.b) + ")"; }

BroadPhase::BroadPhase(std::span<const RobotQuery> robots, std::span<const AttachedCollider> attached) {
  link_poses.reserve(robots.size());
  link_aabbs.resize(robots.size());
  robot_aabbs.resize(robots.size());
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const RobotCollider& c = *robots[r].collider;
    link_poses.push_back(robots[r].link_poses);
    auto& boxes = link_aabbs[r];
    boxes.resize(c.links.size());
    for (std::size_t l = 0; l < c.links.size(); ++l) {
      boxes[l] = moved(c.link_aabbs[l], robots[r].link_poses[l]);
      robot_aabbs[r] = merge(robot_aabbs[r], boxes[l]);
    }
  }
  attached_poses.reserve(attached.size());
  attached_aabbs.reserve(attached.size());
  for (const auto& a : attached) {
    const Pose X_WO = robots[a.robot].link_poses[a.link] * a.offset;
    attached_poses.push_back(X_WO);
    attached_aabbs.push_back(moved(a.collider->local_aabb, X_WO));
  }
}

bool window_admits(const ContactWindow& w, const Pose& X_WO) {
  const Eigen::Vector3d v = X_WO.translation - w.point;
  const double s = v.dot(w.axis);
  if ((v - s * w.axis).norm() > w.radius + 1e-12) return false;
  const Eigen::Vector3d z = X_WO.rotation * Eigen::Vector3d::UnitZ();
  return w.axis.dot(z) >= std::cos(w.angle) - 1e-12;
}

bool parts_intersect_within(const Pose& X_WA, std::span<const Part> parts_a, const Pose& X_WB,
                            std::span<const Part> parts_b, double tolerance) {
  for (const auto& pa : parts_a) {
    const Pose X_WP = X_WA * pa.pose;
    for (const auto& pb : parts_b) {
      const Pose X_WQ = X_WB * pb.pose;
      if (part_pair_collides(X_WP, *pa.shape, X_WQ, *pb.shape, tolerance)) return true;
    }
  }
  return false;
}

void cross_robot_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, const InterRobotPairs& inter_robot,
                       std::vector<CollisionPair>& out) {
  for (std::size_t n = 0; n < robots.size(); ++n)
    for (std::size_t m = n + 1; m < robots.size(); ++m) {
      if (!overlap(bp.robot_aabbs[n], bp.robot_aabbs[m])) continue;
      const auto& ln = robots[n].collider->links;
      const auto& lm = robots[m].collider->links;
      for (std::size_t i = 0; i < ln.size(); ++i) {
        if (ln[i].empty()) continue;
        for (std::size_t j = 0; j < lm.size(); ++j) {
          if (lm[j].empty()) continue;
          if (!inter_robot.empty() && inter_robot.count({{n, LinkIndex(i)}, {m, LinkIndex(j)}})) continue;
          if (!overlap(bp.link_aabbs[n][i], bp.link_aabbs[m][j])) continue;
          if (parts_intersect_within(bp.link_poses[n][i], ln[i], bp.link_poses[m][j], lm[j], 0.0))
            out.push_back({LinkRef{n, LinkIndex(i)}, LinkRef{m, LinkIndex(j)}});
        }
      }
    }
}

void obstacle_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, std::span<const PosedObstacle> obstacles,
                    std::span<const AttachedCollider> attached, const ContactAllowance& allowance,
                    std::vector<CollisionPair>& out) {
  for (std::size_t o = 0; o < obstacles.size(); ++o) {
    const ObstacleCollider& oc = *obstacles[o].collider;
    if (!oc.local_aabb) continue;
    const std::optional<Aabb> ob = oc.local_aabb->transformed(obstacles[o].pose);
    for (std::size_t r = 0; r < robots.size(); ++r) {
      if (!overlap(bp.robot_aabbs[r], ob)) continue;
      const auto& links = robots[r].collider->links;
      for (std::size_t l = 0; l < links.size(); ++l) {
        if (links[l].empty()) continue;
        if (!allowance.link_contacts.empty() && allowance.link_contacts.count({r, LinkIndex(l), o})) continue;
        if (!overlap(bp.link_aabbs[r][l], ob)) continue;
        if (parts_intersect_within(bp.link_poses[r][l], links[l], obstacles[o].pose, oc.parts, allowance.tolerance))
          out.push_back({LinkRef{r, LinkIndex(l)}, ObstacleRef{o}});
      }
    }
    for (std::size_t k = 0; k < attached.size(); ++k) {
      if (!overlap(bp.attached_aabbs[k], ob)) continue;
      if (allowance.excuses_object(k, o, bp.attached_poses[k])) continue;
      if (parts_intersect_within(bp.attached_poses[k], attached[k].collider->parts, obstacles[o].pose, oc.parts,
                                 allowance.tolerance))
        out.push_back({AttachedRef{k}, ObstacleRef{o}});
    }
  }
}

void attached_robot_and_mutual_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp,
                                     std::span<const AttachedCollider> attached, bool skip_carrier,
                                     std::vector<CollisionPair>& out) {
  for (std::size_t k = 0; k < attached.size(); ++k) {
    const AttachedCollider& ak = attached[k];
    for (std::size_t r = 0; r < robots.size(); ++r) {
      if (skip_carrier && r == ak.robot) continue;
      if (!overlap(bp.robot_aabbs[r], bp.attached_aabbs[k])) continue;
      const auto& links = robots[r].collider->links;
      for (std::size_t l = 0; l < links.size(); ++l) {
        if (links[l].empty()) continue;
        if (r == ak.robot && std::find(ak.touch_links.begin(), ak.touch_links.end(), LinkIndex(l)) != ak.touch_links.end())
          continue;
        if (!overlap(bp.link_aabbs[r][l], bp.attached_aabbs[k])) continue;
        if (parts_intersect_within(bp.link_poses[r][l], links[l], bp.attached_poses[k], ak.collider->parts, 0.0))
          out.push_back({LinkRef{r, LinkIndex(l)}, AttachedRef{k}});
      }
    }
    for (std::size_t k2 = k + 1; k2 < attached.size(); ++k2) {
      if (skip_carrier && attached[k2].robot == ak.robot) continue;
      if (!overlap(bp.attached_aabbs[k], bp.attached_aabbs[k2])) continue;
      if (parts_intersect_within(bp.attached_poses[k], ak.collider->parts, bp.attached_poses[k2],
                                 attached[k2].collider->parts, 0.0))
        out.push_back({AttachedRef{k}, AttachedRef{k2}});
    }
  }
}

std::vector<CollisionPair> check_scene(std::span<const RobotQuery> robots, const InterRobotPairs& inter_robot,
                                       std::span<const PosedObstacle> obstacles,
                                       std::span<const AttachedCollider> attached, const ContactAllowance& allowance) {
  const BroadPhase bp(robots, attached);
  std::vector<CollisionPair> out;
  self_pairs(robots, bp, allowance.tolerance, out);
  cross_robot_pairs(robots, bp, inter_robot, out);
  obstacle_pairs(robots, bp, obstacles, attached, allowance, out);
  attached_robot_and_mutual_pairs(robots, bp, attached, false, out);
  return out;
}

std::vector<CollisionPair> check_cross_robot(std::span<const RobotQuery> robots, const InterRobotPairs& inter_robot,
                                             std::span<const AttachedCollider> attached) {
  const BroadPhase bp(robots, attached);
  std::vector<CollisionPair> out;
  cross_robot_pairs(robots, bp, inter_robot, out);
  attached_robot_and_mutual_pairs(robots, bp, attached, true, out);
  return out;
}

std::vector<CollisionPair> check_against_obstacles(std::span<const RobotQuery> robots,
                                                   std::span<const PosedObstacle> obstacles,
                                                   std::span<const AttachedCollider> attached,
                                                   const ContactAllowance& allowance) {
  const BroadPhase bp(robots, attached);
  std::vector<CollisionPair> out;
  obstacle_pairs(robots, bp, obstacles, attached, allowance, out);
  return out;
}

bool links_intersect(const RobotCollider& collider, std::span<const Pose> link_poses, std::span<const LinkIndex> links,
                     const ObstacleCollider& obstacle, const Pose& X_WO) {
  const std::optional<Aabb> ob = moved(obstacle.local_aabb, X_WO);
  for (LinkIndex l : links)
    if (link_meets(collider, link_poses, l.value(), ob, obstacle, X_WO)) return true;
  return false;
}

bool robot_intersects(const RobotCollider& collider, std::span<const Pose> link_poses,
                      const ObstacleCollider& obstacle, const Pose& X_WO) {
  const std::optional<Aabb> ob = moved(obstacle.local_aabb, X_WO);
  const std::size_t n = std::min(link_poses.size(), collider.links.size());
  for (std::size_t l = 0; l < n; ++l)
    if (link_meets(collider, link_poses, l, ob, obstacle, X_WO)) return true;
  return false;
}

bool poses_finite(std::span<const RobotQuery> robots, std::span<const PosedObstacle> obstacles,
                  std::span<const AttachedCollider> attached) {
  for (const auto& r : robots)
    for (const auto& X : r.link_poses)
      if (!pose_finite(X)) return false;
  for (const auto& o : obstacles)
    if (!pose_finite(o.pose)) return false;
  for (const auto& a : attached)
    if (!pose_finite(a.offset)) return false;
  return true;
}

}  // namespace zorvane_collide
