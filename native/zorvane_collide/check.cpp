/*
 * Runs the collision passes over a CollisionWorld and over plain lists. The world checks refresh
 * the broad phase in a CollisionData with update_broad_phase, clear its pair list and run fixed
 * passes in order; each pass appends to data.pairs, which the returned span views, so a later
 * check on the same data changes what it shows. Every pass prunes on placed boxes (robot box, then
 * link box) and exemptions before parts_meet, which keeps separating axes in data under a pair_key
 * so a query at a nearby posture skips retesting pieces already shown apart. The plain-list entry
 * points build a throwaway world from detail::spec_of. They then either run detail::run_once, or
 * load a caller's BroadPhase with load_broad_phase in place of update_broad_phase before one pass,
 * copying the pairs into out.
 */
#include "zorvane_collide/check.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/detail/axis_slots.hpp"
#include "zorvane_collide/detail/listed_world.hpp"

namespace zorvane_collide {
namespace {

// A missing box (nothing to bound) stays missing; otherwise it is moved into the frame X places it
// in.
std::optional<Aabb> moved(const std::optional<Aabb>& box, const Pose& X) {
  if (!box) return std::nullopt;
  return box->transformed(X);
}

// A missing box on either side means no overlap; otherwise boxes_overlap, which lets a non-finite
// box overlap everything.
bool overlap(const std::optional<Aabb>& a, const std::optional<Aabb>& b) { return a && b && boxes_overlap(*a, *b); }

// Boxes of the broad phase in CollisionData are finite or the whole space,
// so the plain test suffices.
bool placed_overlap(const std::optional<Aabb>& a, const std::optional<Aabb>& b) { return a && b && a->overlaps(*b); }

// Exact test of one part pair, both already in world.
bool part_pair_collides(const Pose& X_WP, const Shape& p, const Pose& X_WQ, const Shape& q, double tolerance,
                        SeparatingAxes* axes = nullptr) {
  // A part whose pose cannot be placed counts as colliding, so a broken pose never reads as clear.
  if (!pose_finite(X_WP) || !pose_finite(X_WQ)) return true;
  // With no tolerance the boolean test decides, and a test that gives no answer reads as apart.
  if (tolerance <= 0) return intersection_test(X_WP, p, X_WQ, q, axes).value_or(false);
  // Otherwise the signed distance must be below -tolerance: with tolerance 0.002 a depth of 0.003
  // (d = -0.003) counts and a depth of 0.001 does not; no distance reads as apart.
  const auto d = contact_distance(X_WP, p, X_WQ, q, 0.0, axes);
  return d && *d < -tolerance;
}

// The pair keys of the world passes' kept axes: the kind of pair in the
// top bits, then its two sides (flat link, obstacle or carried index).
// Distinct from the clearance's keys, which never set the top bits.
enum class PairKind : std::uint64_t { Self = 1, CrossRobot, LinkObstacle, CarriedObstacle, LinkCarried, CarriedCarried };
// The kind sits in bit 60 and up (values 1 to 6 fit in the top four bits); the sides are a shifted
// left by 30, XORed with b. Example: LinkObstacle (3), link 5, obstacle 2 gives (3 << 60) | ((5 <<
// 30) ^ 2).
std::uint64_t pair_key(PairKind kind, std::size_t a, std::size_t b) {
  return (static_cast<std::uint64_t>(kind) << 60) | ((std::uint64_t{a} << 30) ^ std::uint64_t{b});
}

// parts_intersect_within over a world's pair: convex pieces that the axis
// kept in `data` from an earlier query shows clearly apart are not tested
// again (the answer is the same), which is most of them when a query
// follows one at a nearby posture (a planner's edge, a rollout's ticks).
bool parts_meet(CollisionData& data, std::uint64_t pair, const Pose& X_WA, std::span<const Part> parts_a,
                const Pose& X_WB, std::span<const Part> parts_b, double tolerance) {
  for (std::size_t i = 0; i < parts_a.size(); ++i) {
    const Pose X_WP = X_WA * parts_a[i].pose;
    for (std::size_t j = 0; j < parts_b.size(); ++j) {
      // Each piece pair of each world pair gets its own stored axis, slotted by the pair key and
      // (i << 32) | j.
      detail::AxisSlots kept(data, pair, (std::uint64_t{i} << 32) | j);
      if (part_pair_collides(X_WP, *parts_a[i].shape, X_WB * parts_b[j].pose, *parts_b[j].shape, tolerance, &kept))
        return true;
    }
  }
  // Reached only when every piece pair was shown apart.
  return false;
}

// One link of a posed robot against an obstacle whose world box is `ob`;
// a link without parts meets nothing.
bool link_meets(const RobotCollider& collider, std::span<const Pose> link_poses, std::size_t l,
                const std::optional<Aabb>& ob, const ObstacleCollider& obstacle, const Pose& X_WO) {
  if (collider.links[l].empty()) return false;
  // Uses overlap rather than placed_overlap, because these boxes are freshly moved and may be
  // non-finite; boxes_overlap then lets them through to the exact test.
  if (!overlap(moved(collider.link_aabbs[l], link_poses[l]), ob)) return false;
  // Tolerance 0: any intersection counts. Nothing is kept between calls here, because there is no
  // CollisionData.
  return parts_intersect_within(link_poses[l], collider.links[l], X_WO, obstacle.parts, 0.0);
}

// ---- The passes over a world, reading the broad phase in data ----

void self_pass(const CollisionWorld& world, CollisionData& data) {
  const auto robots = world.robots();
  const auto pairs = world.self_pairs();
  const double tolerance = world.tolerance();
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const auto& robot = robots[r];
    // The self pairs of robot r form one contiguous range of world.self_pairs, starting at
    // first_self_pair.
    for (std::uint32_t p = robot.first_self_pair; p < robot.first_self_pair + robot.self_pair_count; ++p) {
      const auto [i, j] = pairs[p];
      // i and j are robot-local; adding first_link turns them into indices of the flat per-link
      // arrays in data.
      const std::size_t fi = robot.first_link + i, fj = robot.first_link + j;
      // placed_overlap is enough because data's boxes are finite or the whole space.
      if (!placed_overlap(data.link_boxes[fi], data.link_boxes[fj])) continue;
      // The recorded pair keeps robot-local link indices, with the robot index r on both sides.
      if (parts_meet(data, pair_key(PairKind::Self, fi, fj), data.X_WL[fi], world.link_parts()[fi], data.X_WL[fj],
                     world.link_parts()[fj], tolerance))
        data.pairs.push_back({LinkRef{r, LinkIndex(i)}, LinkRef{r, LinkIndex(j)}});
    }
  }
}

void cross_robot_pass(const CollisionWorld& world, CollisionData& data) {
  const auto robots = world.robots();
  const auto solid = world.solid_links();
  const bool exemptions = world.has_inter_robot();
  // Because m > n, each unordered robot pair is visited once, and results read ((n, i), (m, j))
  // with n < m, the same order as InterRobotPairs.
  for (std::size_t n = 0; n < robots.size(); ++n)
    for (std::size_t m = n + 1; m < robots.size(); ++m) {
      // A whole robot pair is skipped when the robots' boxes are apart, before any link is looked
      // at.
      if (!placed_overlap(data.robot_boxes[n], data.robot_boxes[m])) continue;
      const auto& rn = robots[n];
      const auto& rm = robots[m];
      // Only solid links are iterated, found through the range of robot n in solid_links.
      for (std::uint32_t a = rn.first_solid; a < rn.first_solid + rn.solid_count; ++a) {
        const std::uint32_t i = solid[a];
        const std::size_t fi = rn.first_link + i;
        for (std::uint32_t b = rm.first_solid; b < rm.first_solid + rm.solid_count; ++b) {
          const std::uint32_t j = solid[b];
          const std::size_t fj = rm.first_link + j;
          // The exemption lookup runs only when the world has any inter-robot pairs.
          if (exemptions && world.inter_robot_allowed(n, LinkIndex(i), m, LinkIndex(j))) continue;
          if (!placed_overlap(data.link_boxes[fi], data.link_boxes[fj])) continue;
          // Tolerance 0.0: contact between robots counts at any depth, whatever the world's
          // tolerance.
          if (parts_meet(data, pair_key(PairKind::CrossRobot, fi, fj), data.X_WL[fi], world.link_parts()[fi],
                         data.X_WL[fj], world.link_parts()[fj], 0.0))
            data.pairs.push_back({LinkRef{n, LinkIndex(i)}, LinkRef{m, LinkIndex(j)}});
        }
      }
    }
}

// The obstacles whose boxes may meet a robot or a carried object: every
// one, in order, when the call gives obstacle poses of its own; else those
// of the world's tree that overlap the union of the moving boxes, sorted,
// which are exactly those a test of every obstacle would go on with.
std::span<const std::uint32_t> obstacles_in_reach(const CollisionWorld& world, CollisionData& data) {
  // data.near is reused storage; the returned span points into it and is valid until the next call
  // on data.
  data.near.clear();
  // When data's obstacle boxes are the world's own array, the world's obstacle tree matches them;
  // otherwise every obstacle index is listed in order.
  const bool own_poses = data.obstacle_boxes.data() == world.obstacle_boxes().data();
  if (!own_poses) {
    for (std::size_t o = 0; o < world.obstacles().size(); ++o) data.near.push_back(static_cast<std::uint32_t>(o));
    return data.near;
  }
  std::optional<Aabb> movers;
  for (const auto& b : data.robot_boxes) movers = merge(movers, b);
  for (const auto& b : data.attached_boxes) movers = merge(movers, b);
  // No robot or carried box at all: the list stays empty and the obstacle pass does nothing.
  if (!movers) return data.near;
  world.obstacle_tree().overlapping(*movers, data.near);
  // The tree's output order is not relied on; sorting gives ascending obstacle order, so results
  // match a scan of every obstacle.
  std::sort(data.near.begin(), data.near.end());
  return data.near;
}

void obstacle_pass(const CollisionWorld& world, CollisionData& data) {
  const auto robots = world.robots();
  const auto solid = world.solid_links();
  const auto obstacles = world.obstacles();
  const auto attached = world.attached();
  const double tolerance = world.tolerance();
  const bool link_exemptions = world.has_link_contacts(), object_exemptions = world.has_object_contacts();
  // The outer loop runs over obstacles, so the pairs found come grouped by obstacle in ascending
  // index, links before carried objects.
  for (const std::uint32_t o : obstacles_in_reach(world, data)) {
    const std::optional<Aabb>& ob = data.obstacle_boxes[o];
    // An obstacle with no box cannot meet anything.
    if (!ob) continue;
    const ObstacleCollider& oc = *obstacles[o];
    const Pose& X_WO = data.X_WO[o];
    for (std::size_t r = 0; r < robots.size(); ++r) {
      if (!placed_overlap(data.robot_boxes[r], ob)) continue;
      const auto& robot = robots[r];
      for (std::uint32_t a = robot.first_solid; a < robot.first_solid + robot.solid_count; ++a) {
        const std::uint32_t l = solid[a];
        const std::size_t fl = robot.first_link + l;
        // Exempt (robot, link, obstacle) triples are skipped; the lookup runs only when some are
        // set.
        if (link_exemptions && world.link_contact_allowed(r, LinkIndex(l), o)) continue;
        if (!placed_overlap(data.link_boxes[fl], ob)) continue;
        // The world's tolerance applies to link-obstacle contact.
        if (parts_meet(data, pair_key(PairKind::LinkObstacle, fl, o), data.X_WL[fl], world.link_parts()[fl], X_WO,
                       oc.parts, tolerance))
          data.pairs.push_back({LinkRef{r, LinkIndex(l)}, ObstacleRef{o}});
      }
    }
    for (std::size_t k = 0; k < attached.size(); ++k) {
      if (!placed_overlap(data.attached_boxes[k], ob)) continue;
      // The excuse is judged at the carried object's current world pose, so a window can admit one
      // posture and reject the next.
      if (object_exemptions && world.object_contact_excused(k, o, data.attached_X_WO[k])) continue;
      if (parts_meet(data, pair_key(PairKind::CarriedObstacle, k, o), data.attached_X_WO[k], attached[k].collider->parts,
                     X_WO, oc.parts, tolerance))
        data.pairs.push_back({AttachedRef{k}, ObstacleRef{o}});
    }
  }
}

void attached_pass(const CollisionWorld& world, CollisionData& data, bool skip_carrier) {
  const auto robots = world.robots();
  const auto solid = world.solid_links();
  const auto attached = world.attached();
  for (std::size_t k = 0; k < attached.size(); ++k) {
    const auto& ak = attached[k];
    for (std::size_t r = 0; r < robots.size(); ++r) {
      // With skip_carrier, the carrying robot is left out entirely.
      if (skip_carrier && r == ak.robot) continue;
      if (!placed_overlap(data.robot_boxes[r], data.attached_boxes[k])) continue;
      const auto& robot = robots[r];
      for (std::uint32_t a = robot.first_solid; a < robot.first_solid + robot.solid_count; ++a) {
        const std::uint32_t l = solid[a];
        const std::size_t fl = robot.first_link + l;
        // The carrier's touch links are exempt. binary_search assumes touch_links sorted
        // ascending.
        if (r == ak.robot && std::binary_search(ak.touch_links.begin(), ak.touch_links.end(), LinkIndex(l))) continue;
        if (!placed_overlap(data.link_boxes[fl], data.attached_boxes[k])) continue;
        if (parts_meet(data, pair_key(PairKind::LinkCarried, fl, k), data.X_WL[fl], world.link_parts()[fl],
                       data.attached_X_WO[k], ak.collider->parts, 0.0))
          data.pairs.push_back({LinkRef{r, LinkIndex(l)}, AttachedRef{k}});
      }
    }
    // k2 > k, so each pair of carried objects is tested once and recorded as (k, k2).
    for (std::size_t k2 = k + 1; k2 < attached.size(); ++k2) {
      // With skip_carrier, two objects on the same robot are not tested against each other.
      if (skip_carrier && attached[k2].robot == ak.robot) continue;
      if (!placed_overlap(data.attached_boxes[k], data.attached_boxes[k2])) continue;
      if (parts_meet(data, pair_key(PairKind::CarriedCarried, k, k2), data.attached_X_WO[k], ak.collider->parts,
                     data.attached_X_WO[k2], attached[k2].collider->parts, 0.0))
        data.pairs.push_back({AttachedRef{k}, AttachedRef{k2}});
    }
  }
}

// A missing box stays missing; the rest become finite or the whole space, so placed_overlap still
// lets a non-finite box meet everything.
std::optional<Aabb> finite_or_whole(const std::optional<Aabb>& box) {
  if (!box) return std::nullopt;
  return zorvane_collide::finite_or_whole(*box);
}

// Loads a list-based broad phase into data, in place of update_broad_phase.
void load_broad_phase(const CollisionWorld& world, const BroadPhase& bp, CollisionData& data) {
  const auto robots = world.robots();
  for (std::size_t r = 0; r < robots.size(); ++r) {
    for (std::uint32_t l = 0; l < robots[r].link_count; ++l) {
      // Per-robot, per-link entries of bp are flattened to first_link + l, the layout the passes
      // index by.
      data.X_WL[robots[r].first_link + l] = bp.link_poses[r][l];
      data.link_boxes[robots[r].first_link + l] = finite_or_whole(bp.link_aabbs[r][l]);
    }
    data.robot_boxes[r] = finite_or_whole(bp.robot_aabbs[r]);
  }
  for (std::size_t k = 0; k < world.attached().size(); ++k) {
    data.attached_X_WO[k] = bp.attached_poses[k];
    data.attached_boxes[k] = finite_or_whole(bp.attached_aabbs[k]);
  }
  // Obstacle poses and boxes come from the world, whose spec was built from the caller's obstacle
  // list.
  data.X_WO = world.obstacle_X_WO();
  data.obstacle_boxes = world.obstacle_boxes();
  // Cleared because the passes only append.
  data.pairs.clear();
}

using Check = std::span<const CollisionPair> (*)(const CollisionWorld&, const WorldPoses&, CollisionData&);

}  // namespace

// Both the translation and the rotation's coefficients must be finite.
bool pose_finite(const Pose& X) { return X.translation.allFinite() && X.rotation.coeffs().allFinite(); }

bool boxes_overlap(const Aabb& a, const Aabb& b) {
  // The finite check comes first, so a NaN or infinite box never reads as apart.
  if (!a.is_finite() || !b.is_finite()) return true;
  return a.overlaps(b);
}

void ContactAllowance::allow_object(std::size_t carried, std::size_t obstacle,
                                    const std::optional<ContactWindow>& window) {
  const auto key = std::make_pair(carried, obstacle);
  auto it = object_contacts.find(key);
  // On first sight of a pair, a window starts a Windows of one, and no window makes it Anywhere.
  if (it == object_contacts.end()) {
    if (window) {
      object_contacts.emplace(key, Windows{{*window}});
    } else {
      object_contacts.emplace(key, Anywhere{});
    }
    return;
  }
  // Anywhere absorbs any later window.
  if (std::holds_alternative<Anywhere>(it->second)) return;
  if (window) {
    std::get<Windows>(it->second).windows.push_back(*window);
  } else {
    // A windowless call widens Windows to Anywhere. Example: windows w1 then w2 give Windows{w1,
    // w2}; a later call with no window gives Anywhere.
    it->second = Anywhere{};
  }
}

bool ContactAllowance::excuses_object(std::size_t carried, std::size_t obstacle, const Pose& X_WO) const {
  // Fast path for the common case of no object allowances.
  if (object_contacts.empty()) return false;
  const auto it = object_contacts.find({carried, obstacle});
  if (it == object_contacts.end()) return false;
  if (std::holds_alternative<Anywhere>(it->second)) return true;
  // Any one admitting window excuses the contact.
  for (const auto& w : std::get<Windows>(it->second).windows)
    if (window_admits(w, X_WO)) return true;
  return false;
}

std::string debug(const ColliderRef& ref) {
  using zorvane_base::cat;
  // A LinkRef prints its robot index and its link's value.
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
    // Only spans are stored, so the caller's pose arrays must outlive this BroadPhase.
    link_poses.push_back(robots[r].link_poses);
    auto& boxes = link_aabbs[r];
    boxes.resize(c.links.size());
    for (std::size_t l = 0; l < c.links.size(); ++l) {
      boxes[l] = moved(c.link_aabbs[l], robots[r].link_poses[l]);
      // The robot box grows link by link into the union of its link boxes.
      robot_aabbs[r] = merge(robot_aabbs[r], boxes[l]);
    }
  }
  attached_poses.reserve(attached.size());
  attached_aabbs.reserve(attached.size());
  for (const auto& a : attached) {
    // X_WO = X_WL of the carrying link times X_LO; a.robot and a.link must index valid poses.
    const Pose X_WO = robots[a.robot].link_poses[a.link.value()] * a.offset;
    attached_poses.push_back(X_WO);
    attached_aabbs.push_back(moved(a.collider->local_aabb, X_WO));
  }
}

bool window_admits(const ContactWindow& w, const Pose& X_WO) {
  // v runs from the window's point to the object's origin, and s is its length along the axis.
  const Eigen::Vector3d v = X_WO.translation - w.point;
  const double s = v.dot(w.axis);
  // The radial distance |v - s·axis| must not exceed the radius (1e-12 slack); s itself is
  // unbounded, so the line extends both ways. Example: axis +z through the origin, radius 0.01;
  // origin (0.005, 0, 0.3) passes.
  if ((v - s * w.axis).norm() > w.radius + 1e-12) return false;
  const Eigen::Vector3d z = X_WO.rotation * Eigen::Vector3d::UnitZ();
  // The object's +z, in world, must lie within angle of the axis: a 30° tilt gives 0.866, which
  // passes when angle ≥ 30°.
  return w.axis.dot(z) >= std::cos(w.angle) - 1e-12;
}

bool parts_intersect_within(const Pose& X_WA, std::span<const Part> parts_a, const Pose& X_WB,
                            std::span<const Part> parts_b, double tolerance) {
  // Unlike parts_meet, no axes are kept, so each piece pair is tested fresh.
  for (const auto& pa : parts_a) {
    const Pose X_WP = X_WA * pa.pose;
    for (const auto& pb : parts_b) {
      const Pose X_WQ = X_WB * pb.pose;
      if (part_pair_collides(X_WP, *pa.shape, X_WQ, *pb.shape, tolerance)) return true;
    }
  }
  return false;
}

// ---- Over a world -------------------------------------------------------------

std::span<const CollisionPair> check_scene(const CollisionWorld& world, const WorldPoses& poses, CollisionData& data) {
  // The passes run in a fixed order, so results read self, cross-robot, obstacle, then carried
  // pairs.
  update_broad_phase(world, poses, data);
  data.pairs.clear();
  self_pass(world, data);
  cross_robot_pass(world, data);
  obstacle_pass(world, data);
  // false keeps carriers in: a carried object is tested against its own robot's links, except its
  // touch links.
  attached_pass(world, data, false);
  return data.pairs;
}

std::span<const CollisionPair> check_cross_robot(const CollisionWorld& world, const WorldPoses& poses,
                                                 CollisionData& data) {
  update_broad_phase(world, poses, data);
  data.pairs.clear();
  cross_robot_pass(world, data);
  // true drops the carrier and any other object on the same robot, leaving only contacts with
  // other robots.
  attached_pass(world, data, true);
  return data.pairs;
}

std::span<const CollisionPair> check_against_obstacles(const CollisionWorld& world, const WorldPoses& poses,
                                                       CollisionData& data) {
  update_broad_phase(world, poses, data);
  data.pairs.clear();
  // Only the obstacle pass runs, though every robot and carried box still widens the reach.
  obstacle_pass(world, data);
  return data.pairs;
}

// ---- Over plain lists ---------------------------------------------------------------

void cross_robot_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, const InterRobotPairs& inter_robot,
                       std::vector<CollisionPair>& out) {
  // A throwaway world and data are built on each call, and the caller's bp replaces
  // update_broad_phase.
  CollisionWorldSpec spec = detail::spec_of(robots, {}, {});
  spec.inter_robot = inter_robot;
  const CollisionWorld world(spec);
  CollisionData data(world);
  load_broad_phase(world, bp, data);
  cross_robot_pass(world, data);
  // Appends, so out keeps whatever it held before.
  out.insert(out.end(), data.pairs.begin(), data.pairs.end());
}

void obstacle_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, std::span<const PosedObstacle> obstacles,
                    std::span<const AttachedCollider> attached, const ContactAllowance& allowance,
                    std::vector<CollisionPair>& out) {
  CollisionWorldSpec spec = detail::spec_of(robots, obstacles, attached);
  spec.allowance = allowance;
  const CollisionWorld world(spec);
  CollisionData data(world);
  load_broad_phase(world, bp, data);
  obstacle_pass(world, data);
  out.insert(out.end(), data.pairs.begin(), data.pairs.end());
}

void attached_robot_and_mutual_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp,
                                     std::span<const AttachedCollider> attached, bool skip_carrier,
                                     std::vector<CollisionPair>& out) {
  // No inter-robot pairs or allowance are needed, since the carried pass reads neither.
  const CollisionWorld world(detail::spec_of(robots, {}, attached));
  CollisionData data(world);
  load_broad_phase(world, bp, data);
  attached_pass(world, data, skip_carrier);
  out.insert(out.end(), data.pairs.begin(), data.pairs.end());
}

std::vector<CollisionPair> check_scene(std::span<const RobotQuery> robots, const InterRobotPairs& inter_robot,
                                       std::span<const PosedObstacle> obstacles,
                                       std::span<const AttachedCollider> attached, const ContactAllowance& allowance) {
  CollisionWorldSpec spec = detail::spec_of(robots, obstacles, attached);
  spec.inter_robot = inter_robot;
  spec.allowance = allowance;
  // The cast picks the world overload of check_scene out of the two of that name.
  return detail::run_once(robots, spec, static_cast<Check>(check_scene));
}

std::vector<CollisionPair> check_cross_robot(std::span<const RobotQuery> robots, const InterRobotPairs& inter_robot,
                                             std::span<const AttachedCollider> attached) {
  CollisionWorldSpec spec = detail::spec_of(robots, {}, attached);
  spec.inter_robot = inter_robot;
  return detail::run_once(robots, spec, static_cast<Check>(check_cross_robot));
}

std::vector<CollisionPair> check_against_obstacles(std::span<const RobotQuery> robots,
                                                   std::span<const PosedObstacle> obstacles,
                                                   std::span<const AttachedCollider> attached,
                                                   const ContactAllowance& allowance) {
  CollisionWorldSpec spec = detail::spec_of(robots, obstacles, attached);
  spec.allowance = allowance;
  return detail::run_once(robots, spec, static_cast<Check>(check_against_obstacles));
}

bool links_intersect(const RobotCollider& collider, std::span<const Pose> link_poses, std::span<const LinkIndex> links,
                     const ObstacleCollider& obstacle, const Pose& X_WO) {
  // The obstacle's world box is computed once and shared by every listed link.
  const std::optional<Aabb> ob = moved(obstacle.local_aabb, X_WO);
  for (LinkIndex l : links)
    if (link_meets(collider, link_poses, l.value(), ob, obstacle, X_WO)) return true;
  return false;
}

bool robot_intersects(const RobotCollider& collider, std::span<const Pose> link_poses,
                      const ObstacleCollider& obstacle, const Pose& X_WO) {
  const std::optional<Aabb> ob = moved(obstacle.local_aabb, X_WO);
  // The shorter of the pose list and the link list bounds the loop.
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
  // Only the offset is checked for carried objects; their world pose follows from link poses
  // already checked above.
  for (const auto& a : attached)
    if (!pose_finite(a.offset)) return false;
  return true;
}

}  // namespace zorvane_collide
