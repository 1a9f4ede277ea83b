#pragma once
// Distance queries: the clearance between robots (with what they carry)
// and free obstacles, and the signed distance between two posed part
// lists. Metres; distances beyond 100 m are never measured.

#include <optional>
#include <span>

#include "zorvane_collide/check.hpp"

namespace zorvane_collide {

// Search radius of both queries, metres.
inline constexpr double kDistanceSearchRadius = 100.0;

// The smallest distance between any robot link or carried object and any
// free obstacle, with the exemptions of the obstacle pass (link_contacts,
// object_contacts; the tolerance plays no part). 0 when anything touches
// or penetrates; none when nothing was measured (no obstacle, nothing
// within 100 m, or every pair excused). Candidates are measured in
// ascending order of their box distance and the search stops once the best
// distance is not above the next bound. A side or obstacle whose pose is
// not finite measures 0: it cannot be shown clear.
std::optional<double> min_robot_obstacle_distance(std::span<const RobotQuery> robots,
                                                  std::span<const PosedObstacle> obstacles,
                                                  std::span<const AttachedCollider> attached,
                                                  const ContactAllowance& allowance);

// The smallest signed distance (negative when penetrating, not clamped)
// over all pairs of parts within 100 m; a NaN never replaces a number.
// None when no pair yields a contact.
std::optional<double> parts_signed_distance(const Pose& X_WA, std::span<const Part> parts_a, const Pose& X_WB,
                                            std::span<const Part> parts_b);

}  // namespace zorvane_collide
