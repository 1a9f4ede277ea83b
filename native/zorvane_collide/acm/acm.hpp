#pragma once
// The allowed-collision matrix of one robot: link pairs its self-collision
// checks skip, filled from the robot model alone (tree neighbours and pairs
// found colliding in nearly every sampled configuration).

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "zorvane_collide/collider.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_collide::acm {

using zorvane_model::LinkIndex;
using LinkPair = std::pair<LinkIndex, LinkIndex>;  // (smaller, larger)

struct Acm {
  // Value type; belongs to one robot instance and is copied with it.
  std::set<LinkPair> pairs;  // ordered: nothing read from it depends on hash order

  bool empty() const { return pairs.empty(); }
  // Whether the pair (in either order) is allowed.
  bool contains(LinkIndex x, LinkIndex y) const {
    return pairs.count(x < y ? LinkPair{x, y} : LinkPair{y, x}) > 0;
  }
  void insert(LinkIndex x, LinkIndex y) { pairs.insert(x < y ? LinkPair{x, y} : LinkPair{y, x}); }

  // Parent and child of every joint, and pairs joined through chains of
  // fixed joints whose intermediate links have no shapes.
  static Acm adjacent(const zorvane_model::RobotModel& model);

  bool operator==(const Acm&) const = default;
};

// Link pairs (a < b, ascending) that collide in at least ⌈share × samples⌉
// of `samples` configurations drawn by xorshift64* from 0x517cc1b727220a95
// at every call; pairs in `acm` are never counted. `collider` must be the
// robot's own collider.
std::vector<LinkPair> detect_always_colliding(const zorvane_model::RobotModel& model, const RobotCollider& collider,
                                              const Acm& acm, std::size_t samples, double share);

}  // namespace zorvane_collide::acm
