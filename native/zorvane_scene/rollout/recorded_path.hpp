#pragma once
// The knots a robot's baked track plays, from the waypoints its rollout
// recorded (RobotRuntime: times, positions, velocities). Seconds, and
// radians or metres per joint.
//
// A waypoint a move states (a planned trajectory's knot, a ramp's ends)
// keeps the velocity the move gives it: the track there is the move's own
// cubic. A waypoint recorded from a tick (a drive, a policy, a gait, a
// crouch, tracking, wheels, the physics engine) says only where the joints
// stood at that tick, and its velocity row is NaN. Between two ticks the
// rollout stepped the joints from one position to the other and knows
// nothing more, so the track joins them straight, at the rate the two give.
//
// Cubic Hermite knots carry one velocity each, and a tick where the rate
// changes (a joint arriving and holding, a foot landing or lifting, a
// walk starting or stopping) is a corner. Its tick keeps a knot of its own
// with the smaller of the two rates where they agree in sign and 0 where
// they do not, and the rate it is left at (or reached at) goes on a knot
// kCornerSpan after (or before) it, on that straight piece. So every piece
// of the track is monotone between its two knots: no sample leaves what
// the rollout stepped through, a joint between equal ticks holds, and no
// joint moves faster than between two of its ticks (only inside a corner's
// span may the cubic turning the corner run up to 4/3 of the faster
// rate).

#include <vector>

namespace zorvane_scene::rollout {

// How long a corner takes, s: far below any tick, far above the 1e-9 s
// within which two times are one.
inline constexpr double kCornerSpan = 1e-6;

// Rewrites the recorded path in place into the knots it plays. Rows of a
// tick carry NaN velocities (all of them); other rows are kept as they
// are. The first knot has nothing before it and the last nothing after:
// each takes the one rate it has.
void join_ticks(std::vector<double>& times, std::vector<std::vector<double>>& positions,
                std::vector<std::vector<double>>& velocities);

}  // namespace zorvane_scene::rollout
