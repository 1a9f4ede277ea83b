#pragma once
// The separating axes a query keeps in its CollisionData between calls
// (CollisionData::axes), handed to the pair queries as SeparatingAxes.

#include <cstdint>

#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/shape.hpp"

namespace zorvane_collide::detail {

// Spreads keys that differ in a few bits over every set of a table.
inline std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

// The axes kept for the pieces under one pair of parts (`pair` names the
// two colliders, `parts` the part of each), in the data's set-associative
// table. Any axis bounds any pair, so keys only decide how often a kept
// axis is the useful one.
class AxisSlots final : public SeparatingAxes {
 public:
  AxisSlots(CollisionData& data, std::uint64_t pair, std::uint64_t parts) : m_data(data), m_pair(pair), m_parts(parts) {}
  // The slot of its set that holds these pieces, else the one used
  // longest ago, cleared for them.
  Eigen::Vector3d* slot(std::uint64_t pieces) override {
    constexpr std::size_t ways = CollisionData::kAxisWays;
    const std::uint64_t piece = m_parts * 0xC2B2AE3D27D4EB4Full ^ pieces;
    SeparatingAxis* set =
        &m_data.axes[ways * (mixed(m_pair ^ piece * 0x9E3779B97F4A7C15ull) % (CollisionData::kAxisSlots / ways))];
    SeparatingAxis* s = nullptr;
    SeparatingAxis* oldest = set;
    for (std::size_t w = 0; w < ways; ++w) {
      if (set[w].pair == m_pair && set[w].piece == piece) {
        s = &set[w];
        break;
      }
      if (set[w].used < oldest->used) oldest = &set[w];
    }
    if (!s) {
      s = oldest;
      *s = SeparatingAxis{m_pair, piece, Eigen::Vector3d::Zero()};
    }
    s->used = ++m_data.axes_clock;
    return &s->n_W;
  }

 private:
  CollisionData& m_data;
  std::uint64_t m_pair, m_parts;
};

}  // namespace zorvane_collide::detail
