#include "zorvane_collide/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/detail/listed_world.hpp"

namespace zorvane_collide {
namespace {

// The total order of f64 values (−NaN < −inf < … < −0 < +0 < … < inf < NaN),
// as a key on the bit pattern.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Bit for bit: the measurement of a pair is a function of its two poses.
bool same_bits(const Pose& a, const Pose& b) {
  const auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
  return same(a.translation.x(), b.translation.x()) && same(a.translation.y(), b.translation.y()) &&
         same(a.translation.z(), b.translation.z()) && same(a.rotation.x(), b.rotation.x()) &&
         same(a.rotation.y(), b.rotation.y()) && same(a.rotation.z(), b.rotation.z()) &&
         same(a.rotation.w(), b.rotation.w());
}

// The axes kept for the pieces under one pair of parts (part i of a side,
// part j of an obstacle), in the data's direct-mapped table.
class AxisSlots final : public SeparatingAxes {
 public:
  AxisSlots(std::span<SeparatingAxis> table, std::uint64_t pair, std::uint64_t parts)
      : m_table(table), m_pair(pair), m_parts(parts) {}
  Eigen::Vector3d* slot(std::uint64_t pieces) override {
    const std::uint64_t piece = m_parts * 0xC2B2AE3D27D4EB4Full ^ pieces;
    const std::uint64_t h = (m_pair ^ piece * 0x9E3779B97F4A7C15ull) * 0xD6E8FEB86659FD93ull;
    SeparatingAxis& s = m_table[(h >> 40) % m_table.size()];
    if (s.pair != m_pair || s.piece != piece) s = SeparatingAxis{m_pair, piece, Eigen::Vector3d::Zero()};
    return &s.n_W;
  }

 private:
  std::span<SeparatingAxis> m_table;
  std::uint64_t m_pair, m_parts;
};

}  // namespace

std::optional<double> min_robot_obstacle_distance(const CollisionWorld& world, const WorldPoses& poses,
                                                  CollisionData& data) {
  update_broad_phase(world, poses, data);
  const auto robots = world.robots();
  const auto solid = world.solid_links();
  const auto obstacles = world.obstacles();
  const auto attached = world.attached();
  const bool link_exemptions = world.has_link_contacts(), object_exemptions = world.has_object_contacts();
  auto& candidates = data.candidates;
  candidates.clear();

  // The candidates are every (robot side, obstacle) pair whose boxes lie
  // within the search radius, collected obstacle by obstacle: its links
  // robot by robot, then the carried objects. `skip` leaves a pair out
  // (the one measured first, and those already settled).
  const auto collect = [&](std::size_t o, auto&& skip) {
    const std::optional<Aabb>& ob = data.obstacle_boxes[o];
    if (!ob) return;
    for (std::size_t r = 0; r < robots.size(); ++r) {
      const auto& robot = robots[r];
      for (std::uint32_t a = robot.first_solid; a < robot.first_solid + robot.solid_count; ++a) {
        const std::uint32_t l = solid[a];
        if (link_exemptions && world.link_contact_allowed(r, LinkIndex(l), o)) continue;
        const std::size_t fl = robot.first_link + l;
        const auto& lb = data.link_boxes[fl];
        if (!lb) continue;
        const double d = lb->distance(*ob);
        if (d <= kDistanceSearchRadius && !skip(d, false, fl, o))
          candidates.push_back({d, total_order_key(d), static_cast<std::uint32_t>(candidates.size()), false,
                                static_cast<std::uint32_t>(fl), static_cast<std::uint32_t>(o)});
      }
    }
    for (std::size_t k = 0; k < attached.size(); ++k) {
      const auto& kb = data.attached_boxes[k];
      if (!kb) continue;
      if (object_exemptions && world.object_contact_excused(k, o, data.attached_X_WO[k])) continue;
      const double d = kb->distance(*ob);
      if (d <= kDistanceSearchRadius && !skip(d, true, k, o))
        candidates.push_back({d, total_order_key(d), static_cast<std::uint32_t>(candidates.size()), true,
                              static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(o)});
    }
  };

  std::optional<double> best;
  // Records of another world's pairs (data reused for a world of the same
  // shape) say nothing of this one's.
  if (data.measured_world != world.id()) {
    std::fill(data.measured.begin(), data.measured.end(), MeasuredPair{});
    data.measured_world = world.id();
  }
  const auto measure = [&](const ClearanceCandidate& c) {
    const Pose& X_WS = c.attached ? data.attached_X_WO[c.side] : data.X_WL[c.side];
    const std::span<const Part> side_parts =
        c.attached ? std::span<const Part>(attached[c.side].collider->parts) : world.link_parts()[c.side];
    if (side_parts.empty()) return;
    const Pose& X_WO = data.X_WO[c.obstacle];
    std::optional<double> found;
    // What a measurement gives is the pair's distance v (the least over
    // its parts, pruning only parts farther than the bound) when v is
    // within the bound, else nothing. A pair measured before at the same
    // poses therefore answers from its record: v against the new bound, or
    // nothing again under a bound no wider than the one it exceeded.
    const double bound = best ? std::min(kDistanceSearchRadius, *best) : kDistanceSearchRadius;
    const std::uint64_t key = (std::uint64_t{c.side} << 33) | (std::uint64_t{c.attached} << 32) | c.obstacle;
    MeasuredPair& record = data.measured[(key * 0x9E3779B97F4A7C15ull >> 58) % CollisionData::kMeasuredSlots];
    const bool recorded = record.key == key && same_bits(record.X_WS, X_WS) && same_bits(record.X_WO, X_WO);
    if (recorded && (record.found || bound <= record.bound)) {
      if (record.found && *record.found <= bound) found = record.found;
    } else if (!pose_finite(X_WS) || !pose_finite(X_WO)) {
      found = 0.0;
    } else {
      const std::span<const Part> obstacle_parts = obstacles[c.obstacle]->parts;
      for (std::size_t i = 0; i < side_parts.size(); ++i) {
        const Part& sp = side_parts[i];
        const Pose X_WP = X_WS * sp.pose;
        for (std::size_t j = 0; j < obstacle_parts.size(); ++j) {
          const Part& op = obstacle_parts[j];
          // Nothing farther than the best distance so far can change the
          // answer, so the query may prune its children against it.
          double prediction = kDistanceSearchRadius;
          if (best) prediction = std::min(prediction, *best);
          if (found) prediction = std::min(prediction, *found);
          AxisSlots kept(data.axes, key, (std::uint64_t{i} << 32) | j);
          const auto d = contact_distance(X_WP, *sp.shape, X_WO * op.pose, *op.shape, prediction, &kept);
          if (!d) continue;
          const double clamped = std::max(*d, 0.0);
          if (!found || clamped < *found) found = clamped;
        }
      }
      record = MeasuredPair{key, X_WS, X_WO, bound, found};
    }
    if (found && (!best || *found < *best)) best = found;
  };
  const auto before = [](const ClearanceCandidate& a, const ClearanceCandidate& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  };
  const auto later = [&](const ClearanceCandidate& a, const ClearanceCandidate& b) { return before(b, a); };
  const auto settled = [&](const ClearanceCandidate& c) { return best && *best <= c.bound; };

  // Candidates are evaluated in ascending order of their bounds, equal
  // bounds in collection order, until the best distance is not above the
  // next bound. The first one is measured at once; only those its distance
  // leaves open go on a heap, from which the rest come in order.
  const auto none = [](double, bool, std::size_t, std::size_t) { return false; };
  const auto& tree = world.obstacle_tree();
  const bool own_poses = data.obstacle_boxes.data() == world.obstacle_boxes().data();
  if (!own_poses || tree.empty()) {
    for (std::size_t o = 0; o < obstacles.size(); ++o) collect(o, none);
    const auto first = std::min_element(candidates.begin(), candidates.end(), before);
    if (first == candidates.end()) return best;
    std::iter_swap(first, candidates.end() - 1);
    measure(candidates.back());
    candidates.pop_back();
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), settled), candidates.end());
  } else {
    // With the world's own obstacle poses the tree finds the same first
    // candidate (the least bound, then the first collected: the lowest
    // obstacle, then the first side) and, once it is measured, exactly the
    // candidates it leaves open, without visiting far obstacles.
    struct First {
      double bound;
      std::uint32_t obstacle;
      std::size_t rank;  // collection rank of the side within an obstacle
      bool attached;
      std::size_t side;
    };
    std::optional<First> first;
    const auto offer = [&](const std::optional<detail::BoxTree::Nearest>& n, std::size_t rank, bool is_attached,
                           std::size_t side) {
      if (!n) return;
      if (!first || n->distance < first->bound ||
          (n->distance == first->bound && (n->index < first->obstacle ||
                                           (n->index == first->obstacle && rank < first->rank))))
        first = First{n->distance, n->index, rank, is_attached, side};
    };
    std::size_t rank = 0;
    for (std::size_t r = 0; r < robots.size(); ++r) {
      const auto& robot = robots[r];
      for (std::uint32_t a = robot.first_solid; a < robot.first_solid + robot.solid_count; ++a, ++rank) {
        const std::uint32_t l = solid[a];
        const std::size_t fl = robot.first_link + l;
        const auto& lb = data.link_boxes[fl];
        if (!lb) continue;
        offer(tree.nearest(*lb, kDistanceSearchRadius,
                           [&](std::uint32_t o) { return !(link_exemptions && world.link_contact_allowed(r, LinkIndex(l), o)); }),
              rank, false, fl);
      }
    }
    for (std::size_t k = 0; k < attached.size(); ++k, ++rank) {
      const auto& kb = data.attached_boxes[k];
      if (!kb) continue;
      offer(tree.nearest(*kb, kDistanceSearchRadius,
                         [&](std::uint32_t o) {
                           return !(object_exemptions && world.object_contact_excused(k, o, data.attached_X_WO[k]));
                         }),
            rank, true, k);
    }
    if (!first) return best;
    measure({first->bound, total_order_key(first->bound), 0, first->attached, static_cast<std::uint32_t>(first->side),
             first->obstacle});
    const auto is_first = [&](bool is_attached, std::size_t side, std::size_t o) {
      return is_attached == first->attached && side == first->side && o == first->obstacle;
    };
    if (!best) {
      // Nothing settled: every other candidate stays open.
      for (std::size_t o = 0; o < obstacles.size(); ++o)
        collect(o, [&](double, bool is_attached, std::size_t side, std::size_t ob) { return is_first(is_attached, side, ob); });
    } else {
      // A pair whose boxes lie closer than the best distance overlaps the
      // union of the moving boxes grown by it on every axis.
      std::optional<Aabb> movers;
      for (const auto& b : data.link_boxes) movers = merge(movers, b);
      for (const auto& b : data.attached_boxes) movers = merge(movers, b);
      const double open = *best;
      Aabb reach = *movers;
      reach.min.array() -= open;
      reach.max.array() += open;
      data.near.clear();
      tree.overlapping(reach, data.near);
      std::sort(data.near.begin(), data.near.end());
      for (const std::uint32_t o : data.near)
        collect(o, [&](double d, bool is_attached, std::size_t side, std::size_t ob) {
          return open <= d || is_first(is_attached, side, ob);
        });
    }
  }
  std::make_heap(candidates.begin(), candidates.end(), later);
  for (auto end = candidates.end(); end != candidates.begin(); --end) {
    std::pop_heap(candidates.begin(), end, later);
    const ClearanceCandidate& c = *(end - 1);
    if (settled(c)) break;  // no later candidate can be closer
    measure(c);
  }
  return best;
}

std::optional<double> min_robot_obstacle_distance(std::span<const RobotQuery> robots,
                                                  std::span<const PosedObstacle> obstacles,
                                                  std::span<const AttachedCollider> attached,
                                                  const ContactAllowance& allowance) {
  CollisionWorldSpec spec = detail::spec_of(robots, obstacles, attached);
  spec.allowance = allowance;
  return detail::run_once(robots, spec, [](const CollisionWorld& world, const WorldPoses& poses, CollisionData& data) {
    return min_robot_obstacle_distance(world, poses, data);
  });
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
