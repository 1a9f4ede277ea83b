#include "zorvane_collide/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorvane_collide {
namespace {

// The robot side of a candidate: a link (robot, link) or a carried object.
struct Side {
  bool attached = false;
  std::size_t robot = 0;  // or the carried index
  std::size_t link = 0;
};

struct Candidate {
  double bound;  // lower bound of the distance, metres
  Side side;
  std::size_t obstacle;
};

// The total order of f64 values (−NaN < −inf < … < −0 < +0 < … < inf < NaN),
// as a key on the bit pattern.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Box distance, 0 for boxes that cannot be placed (non-finite).
double box_distance(const Aabb& a, const Aabb& b) {
  if (!a.is_finite() || !b.is_finite()) return 0.0;
  return a.distance(b);
}

}  // namespace

std::optional<double> min_robot_obstacle_distance(std::span<const RobotQuery> robots,
                                                  std::span<const PosedObstacle> obstacles,
                                                  std::span<const AttachedCollider> attached,
                                                  const ContactAllowance& allowance) {
  const BroadPhase bp(robots, attached);
  std::vector<Candidate> candidates;
  for (std::size_t o = 0; o < obstacles.size(); ++o) {
    const ObstacleCollider& oc = *obstacles[o].collider;
    if (!oc.local_aabb) continue;
    const Aabb ob = oc.local_aabb->transformed(obstacles[o].pose);
    for (std::size_t r = 0; r < robots.size(); ++r) {
      const auto& links = robots[r].collider->links;
      for (std::size_t l = 0; l < links.size(); ++l) {
        if (links[l].empty()) continue;
        if (!allowance.link_contacts.empty() && allowance.link_contacts.count({r, LinkIndex(l), o})) continue;
        const auto& lb = bp.link_aabbs[r][l];
        if (!lb) continue;
        const double d = box_distance(*lb, ob);
        if (d <= kDistanceSearchRadius) candidates.push_back({d, Side{false, r, l}, o});
      }
    }
    for (std::size_t k = 0; k < attached.size(); ++k) {
      const auto& kb = bp.attached_aabbs[k];
      if (!kb) continue;
      if (allowance.excuses_object(k, o, bp.attached_poses[k])) continue;
      const double d = box_distance(*kb, ob);
      if (d <= kDistanceSearchRadius) candidates.push_back({d, Side{true, k, 0}, o});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.bound) < total_order_key(b.bound);
  });

  std::optional<double> best;
  for (const Candidate& c : candidates) {
    if (best && *best <= c.bound) break;  // no later candidate can be closer
    const Pose& X_WS = c.side.attached ? bp.attached_poses[c.side.robot] : bp.link_poses[c.side.robot][c.side.link];
    const auto& side_parts =
        c.side.attached ? attached[c.side.robot].collider->parts : robots[c.side.robot].collider->links[c.side.link];
    if (side_parts.empty()) continue;
    const PosedObstacle& ob = obstacles[c.obstacle];
    std::optional<double> found;
    if (!pose_finite(X_WS) || !pose_finite(ob.pose)) {
      found = 0.0;
    } else {
      for (const auto& sp : side_parts) {
        const Pose X_WP = X_WS * sp.pose;
        for (const auto& op : ob.collider->parts) {
          const auto d = contact_distance(X_WP, *sp.shape, ob.pose * op.pose, *op.shape, kDistanceSearchRadius);
          if (!d) continue;
          const double clamped = std::max(*d, 0.0);
          if (!found || clamped < *found) found = clamped;
        }
      }
    }
    if (found && (!best || *found < *best)) best = found;
  }
  return best;
}

std::optional<double> parts_signed_distance(const Pose& X_WA, std::span<const Part> parts_a, const Pose& X_WB,
                                            std::span<const Part> parts_b) {
  std::optional<double> best;
  for (const auto& pa : parts_a) {
    const Pose X_WP = X_WA * pa.pose;
    for (const auto& pb : parts_b) {
      const Pose X_WQ = X_WB * pb.pose;
      std::optional<double> d;
      if (!pose_finite(X_WP) || !pose_finite(X_WQ)) {
        d = std::numeric_limits<double>::quiet_NaN();
      } else {
        d = contact_distance(X_WP, *pa.shape, X_WQ, *pb.shape, kDistanceSearchRadius);
      }
      if (!d) continue;
      if (!best || std::isnan(*best) || *d < *best) best = d;
    }
  }
  return best;
}

}  // namespace zorvane_collide
