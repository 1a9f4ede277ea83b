#include "zorvane_collide/acm/acm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "zorvane_base/rng.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/detail/listed_world.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

namespace zorvane_collide::acm {
namespace {

bool has_shapes(const zorvane_model::Link& link) { return !link.visuals.empty() || !link.collisions.empty(); }

// ⌈share × samples⌉ as an unsigned count; a negative or NaN product gives
// 0 and a product beyond the range saturates.
std::size_t threshold_of(double share, std::size_t samples) {
  const double product = share * static_cast<double>(samples);
  if (!(product > 0)) return 0;
  const double c = std::ceil(product);
  if (c >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(c);
}

}  // namespace

Acm Acm::adjacent(const zorvane_model::RobotModel& model) {
  Acm acm;
  const std::size_t n = model.links.size();
  for (const auto& j : model.joints) acm.insert(j.parent, j.child);
  std::vector<std::vector<LinkIndex>> fixed_neighbours(n);
  for (const auto& j : model.joints) {
    if (j.joint_type != zorvane_model::JointType::Fixed) continue;
    fixed_neighbours[j.parent.value()].push_back(j.child);
    fixed_neighbours[j.child.value()].push_back(j.parent);
  }
  // From every link with shapes, walk the fixed-joint neighbours through
  // shapeless links only: such links are welded together with nothing in
  // between that could collide.
  std::vector<char> visited(n);
  std::vector<LinkIndex> stack;
  for (std::size_t i = 0; i < n; ++i) {
    if (!has_shapes(model.links[i])) continue;
    std::fill(visited.begin(), visited.end(), 0);
    visited[i] = 1;
    stack.assign(1, LinkIndex(i));
    while (!stack.empty()) {
      const LinkIndex l = stack.back();
      stack.pop_back();
      for (LinkIndex m : fixed_neighbours[l.value()]) {
        if (visited[m.value()]) continue;
        visited[m.value()] = 1;
        acm.insert(m, LinkIndex(i));
        if (!has_shapes(model.links[m.value()])) stack.push_back(m);
      }
    }
  }
  return acm;
}

std::vector<LinkPair> detect_always_colliding(const zorvane_model::RobotModel& model, const RobotCollider& collider,
                                              const Acm& acm, std::size_t samples, double share) {
  const auto limits = model.actuated_joint_limits();
  zorvane_base::XorShift64Star rng(0x517cc1b727220a95ULL);
  zorvane_kin::FkData fk(model);
  std::vector<double> q(limits.size());
  std::map<LinkPair, std::size_t> counts;
  // The robot alone, no exemptions but its matrix, tolerance 0; built once,
  // checked at every sample. The pointers borrow the caller's collider and
  // matrix for the call.
  CollisionWorldSpec spec;
  spec.robots.push_back({detail::borrowed(&collider), detail::borrowed(&acm)});
  const CollisionWorld world(spec);
  CollisionData data(world);
  const std::span<const Pose> link_poses[1] = {fk.X_WL};
  for (std::size_t s = 0; s < samples; ++s) {
    // Draw every joint even when the sample is later skipped, so the
    // stream does not depend on which samples pose.
    for (std::size_t k = 0; k < limits.size(); ++k) {
      const double u = rng.next_f64();
      q[k] = limits[k] ? limits[k]->first + u * (limits[k]->second - limits[k]->first) : (u - 0.5) * 2.0 * M_PI;
    }
    if (!zorvane_kin::forward_kinematics(model, q, Pose::identity(), fk)) continue;
    for (const auto& pair : check_scene(world, WorldPoses{link_poses}, data)) {
      const auto* a = std::get_if<LinkRef>(&pair.a);
      const auto* b = std::get_if<LinkRef>(&pair.b);
      if (!a || !b) continue;
      ++counts[a->link < b->link ? LinkPair{a->link, b->link} : LinkPair{b->link, a->link}];
    }
  }
  const std::size_t threshold = threshold_of(share, samples);
  std::vector<LinkPair> out;
  for (const auto& [pair, count] : counts)
    if (count >= threshold) out.push_back(pair);
  return out;  // the map keeps them ascending
}

}  // namespace zorvane_collide::acm
