#include "zorvane_collide/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/detail/axis_slots.hpp"
#include "zorvane_collide/detail/listed_world.hpp"

namespace zorvane_collide {
namespace {

using detail::AxisSlots;
using detail::mixed;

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

// The record of a measured pair: the slot of its set that holds its key,
// else the one used longest ago, taken over for it.
MeasuredPair& record_of(CollisionData& data, std::uint64_t key) {
  constexpr std::size_t ways = CollisionData::kMeasuredWays;
  MeasuredPair* set = &data.measured[ways * (mixed(key) % (CollisionData::kMeasuredSlots / ways))];
  MeasuredPair* r = set;
  for (std::size_t w = 0; w < ways; ++w) {
    if (set[w].key == key) {
      r = &set[w];
      break;
    }
    if (set[w].used < r->used) r = &set[w];
  }
  r->used = ++data.measured_clock;
  return *r;
}

// The boxes of the moving sides: each in `data.side_boxes` under its rank
// and listed in rank order in `data.boxed_sides`, with their union.
struct MovingBoxes {
  std::optional<Aabb> all;
  std::size_t split = 0;
  std::optional<Aabb> runs[2];
  bool by_runs = true;
};

MovingBoxes moving_boxes(std::span<const ClearanceSide> sides, CollisionData& data) {
  MovingBoxes out;
  // The moving boxes in rank order, and their union.
  data.boxed_sides.clear();
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const ClearanceSide& s = sides[i];
    const std::optional<Aabb>& box = s.attached ? data.attached_boxes[s.side] : data.link_boxes[s.side];
    if (!box) continue;
    data.side_boxes[i] = *box;
    data.boxed_sides.push_back(static_cast<std::uint32_t>(i));
    out.all = merge(out.all, box);
  }
  // The moving boxes in two runs of ranks (an arm's inner links, then its
  // outer ones and what it carries), each with its union: an obstacle near
  // the arm's tip is mostly far from its inner links, and one at or beyond
  // the gathering radius from a run's union is at least as far from each
  // box of it (each gap is computed from bounds that can only lie farther
  // out), so the run's sides need no test of their own. Used only when
  // every box is finite, so that each union holds every box of its run.
  const std::size_t split = data.boxed_sides.size() / 2;
  out.split = split;
  for (std::size_t k = 0; k < data.boxed_sides.size(); ++k) {
    const Aabb& box = data.side_boxes[data.boxed_sides[k]];
    out.by_runs = out.by_runs && box.min.allFinite() && box.max.allFinite();
    out.runs[k < split ? 0 : 1] = merge(out.runs[k < split ? 0 : 1], box);
  }
  return out;
}

// One candidate pair measured, or answered from the record of an earlier
// measurement at the same poses; `best` takes its distance when closer.
void measure_pair(const CollisionWorld& world, CollisionData& data, const ClearanceCandidate& c,
                  std::optional<double>& best) {
  const auto obstacles = world.obstacles();
  const auto attached = world.attached();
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
  MeasuredPair& record = record_of(data, key);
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
        AxisSlots kept(data, key, (std::uint64_t{i} << 32) | j);
        const auto d = contact_distance(X_WP, *sp.shape, X_WO * op.pose, *op.shape, prediction, &kept);
        if (!d) continue;
        const double clamped = std::max(*d, 0.0);
        if (!found || clamped < *found) found = clamped;
      }
    }
    record = MeasuredPair{key, X_WS, X_WO, bound, found, record.used};
  }
  if (found && (!best || *found < *best)) best = found;
}

// The nearest (side, obstacle) pair by their boxes, searched for around
// the union of the moving boxes; ties go to the lower obstacle, then the
// lower side rank.
template <class Excused>
std::optional<ClearanceCandidate> nearest_pair(const detail::BoxTree& tree, const Aabb& movers,
                                               std::span<const ClearanceSide> sides, const CollisionData& data,
                                               const Excused& excused) {
  std::optional<ClearanceCandidate> least;
  tree.nearest_first(
      movers, [&] { return least ? least->bound : kDistanceSearchRadius; },
      [&](std::uint32_t o, double) {
        const Aabb& ob = *data.obstacle_boxes[o];
        for (const std::uint32_t rank : data.boxed_sides) {
          const double d = data.side_boxes[rank].distance(ob);
          if (d > kDistanceSearchRadius || (least && (d > least->bound || (d == least->bound && o > least->obstacle))))
            continue;
          // Sides come in rank order: an equal pair of this obstacle
          // never replaces the one before it.
          if (least && d == least->bound && o == least->obstacle) continue;
          if (excused(rank, o)) continue;
          const ClearanceSide& s = sides[rank];
          least = ClearanceCandidate{d, total_order_key(d), (std::uint64_t{o} << 32) | rank, s.attached, s.side, o};
        }
      });
  return least;
}

}  // namespace

std::optional<double> min_robot_obstacle_distance(const CollisionWorld& world, const WorldPoses& poses,
                                                  CollisionData& data) {
  update_broad_phase(world, poses, data);
  const auto sides = world.clearance_sides();
  const auto obstacles = world.obstacles();
  const bool link_exemptions = world.has_link_contacts(), object_exemptions = world.has_object_contacts();
  auto& candidates = data.candidates;
  candidates.clear();

  const MovingBoxes moving = moving_boxes(sides, data);
  const std::optional<Aabb>& movers = moving.all;
  const std::size_t split = moving.split;
  const auto& runs = moving.runs;
  const bool by_runs = moving.by_runs;
  const auto excused = [&](std::size_t rank, std::size_t o) {
    const ClearanceSide& s = sides[rank];
    return s.attached ? object_exemptions && world.object_contact_excused(s.side, o, data.attached_X_WO[s.side])
                      : link_exemptions && world.link_contact_allowed(s.robot, LinkIndex(s.link), o);
  };
  // Candidates go in the order of their bounds, equal bounds by obstacle,
  // then by side rank: the order in which a walk over the obstacles
  // visiting every side in turn comes to them.
  const auto add = [&](std::size_t rank, std::size_t o, double d) {
    const ClearanceSide& s = sides[rank];
    candidates.push_back({d, total_order_key(d), (std::uint64_t{o} << 32) | rank, s.attached, s.side,
                          static_cast<std::uint32_t>(o)});
  };
  // Every (side, obstacle) pair of one obstacle whose boxes lie closer
  // than `radius` and within the search radius; `skip` leaves a pair out
  // (the one measured first, and those already settled).
  const auto collect = [&](std::size_t o, double radius, auto&& skip) {
    const std::optional<Aabb>& ob = data.obstacle_boxes[o];
    if (!ob) return;
    const std::size_t ends[2] = {split, data.boxed_sides.size()};
    for (std::size_t run = 0, k = 0; run < 2; k = ends[run++]) {
      if (by_runs && runs[run] && runs[run]->distance(*ob) >= radius) continue;
      for (; k < ends[run]; ++k) {
        const std::uint32_t rank = data.boxed_sides[k];
        if (excused(rank, o)) continue;
        const double d = data.side_boxes[rank].distance(*ob);
        if (d <= kDistanceSearchRadius && d < radius && !skip(d, rank, o)) add(rank, o, d);
      }
    }
  };
  constexpr double kEverywhere = std::numeric_limits<double>::infinity();

  std::optional<double> best;
  // Records of another world's pairs (data reused for a world of the same
  // shape) say nothing of this one's.
  if (data.measured_world != world.id()) {
    std::fill(data.measured.begin(), data.measured.end(), MeasuredPair{});
    data.measured_world = world.id();
  }
  const auto measure = [&](const ClearanceCandidate& c) { measure_pair(world, data, c, best); };
  const auto before = [](const ClearanceCandidate& a, const ClearanceCandidate& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  };
  const auto later = [&](const ClearanceCandidate& a, const ClearanceCandidate& b) { return before(b, a); };
  const auto settled = [&](const ClearanceCandidate& c) { return best && *best <= c.bound; };

  // Candidates are evaluated in ascending order of their bounds, equal
  // bounds in collection order, until the best distance is not above the
  // next bound. The first one is measured at once; only those its distance
  // leaves open go on a heap, from which the rest come in order.
  const auto none = [](double, std::size_t, std::size_t) { return false; };
  const auto& tree = world.obstacle_tree();
  const bool own_poses = data.obstacle_boxes.data() == world.obstacle_boxes().data();
  // The candidate measured first is the least by (bound, obstacle, side
  // rank); once it is measured, the others its distance leaves open are
  // those with bounds below it.
  const auto measure_first = [&](std::vector<ClearanceCandidate>::iterator first) {
    std::iter_swap(first, candidates.end() - 1);
    const ClearanceCandidate c = candidates.back();
    candidates.pop_back();
    measure(c);
    return c;
  };
  if (!own_poses || tree.empty()) {
    for (std::size_t o = 0; o < obstacles.size(); ++o) collect(o, kEverywhere, none);
    const auto first = std::min_element(candidates.begin(), candidates.end(), before);
    if (first == candidates.end()) return best;
    measure_first(first);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), settled), candidates.end());
  } else if (movers) {
    // With the world's own obstacle poses the tree finds the obstacles near
    // the moving boxes: a box farther than r from their union is at least
    // r from each of them (the rounded gaps only grow as a box shrinks).
    const auto gather = [&](double radius, auto&& skip) {
      tree.within(*movers, radius, [&](std::uint32_t o, double) { collect(o, radius, skip); });
    };
    std::optional<ClearanceCandidate> first;
    bool open_known = false;  // the candidates hold the pairs the first one leaves open
    // The pairs within the last answer and a margin, most often all the
    // query needs: the least of them is the first candidate when it lies
    // within that reach, as every pair not gathered lies beyond it.
    if (data.reach > 0) {
      gather(data.reach, none);
      const auto least = std::min_element(candidates.begin(), candidates.end(), before);
      if (least != candidates.end() && least->bound < data.reach) {
        first = measure_first(least);
        if (best && *best <= data.reach) {
          candidates.erase(std::remove_if(candidates.begin(), candidates.end(), settled), candidates.end());
          open_known = true;
        }
      }
      if (!open_known) candidates.clear();
    }
    if (!first) {
      // The nearest pair, searched for around the union of the moving boxes.
      const std::optional<ClearanceCandidate> least = nearest_pair(tree, *movers, sides, data, excused);
      if (!least) {
        data.reach = 0;
        return best;
      }
      first = least;
      measure(*first);
    }
    if (!open_known) {
      const auto not_first = [&](double, std::size_t rank, std::size_t o) {
        return ((std::uint64_t{o} << 32) | rank) == first->order;
      };
      if (!best) {
        // Nothing settled: every other candidate stays open.
        for (std::size_t o = 0; o < obstacles.size(); ++o) collect(o, kEverywhere, not_first);
      } else {
        gather(*best, not_first);
      }
    }
  }
  std::make_heap(candidates.begin(), candidates.end(), later);
  for (auto end = candidates.end(); end != candidates.begin(); --end) {
    std::pop_heap(candidates.begin(), end, later);
    const ClearanceCandidate& c = *(end - 1);
    if (settled(c)) break;  // no later candidate can be closer
    measure(c);
  }
  // Successive queries mostly come from nearby poses: the next one first
  // gathers the pairs within this answer and a margin.
  data.reach = best ? *best + std::max(0.01, 0.1 * *best) : 0.0;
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
