#pragma once
// Named settings of the inverse kinematics solver (ik.hpp), one per kind of
// caller, so that a setting is stated once. Defined with the solver
// (ik.cpp). Metres, radians.

#include <optional>

#include "zorvane_kin/ik.hpp"

namespace zorvane_kin::ik {

// The settings callers of the solver use, kept in one place. A caller
// changes only the fields it takes from its own arguments.
namespace presets {

// A pose target (the Python `Robot.ik`, TCP targets, plans to a pose):
// 100 iterations, 4 restarts, centering 0.1; full pose rows when the target
// states an orientation, else position rows only.
IkOptions pose_target(bool with_orientation);

// One step along a Cartesian line segment of a named motion: 50
// iterations, 4 restarts, no centering, full pose rows. The caller adds the
// group's mask.
IkOptions cartesian_step();

// A point of a followed toolpath: 50 iterations, 4 restarts for the first
// point and none after it, centering 0.1. A point that states its spin
// gets full pose rows (rotation tolerance 1e-4); one that does not gets
// axis rows, the rotation tolerance being `axis_tolerance` (rad), at least
// 1e-4.
IkOptions toolpath_point(bool first_point, std::optional<double> axis_tolerance);

// An arm following a part from one tick to the next (conveyor tracking):
// 100 iterations, tolerances 1e-7 m and 1e-6 rad, no restarts, no
// centering, full pose rows. The caller adds the arm's mask.
IkOptions part_tracking();

// A leg placing its foot (gait plans and the walking tick): 100
// iterations, tolerances 5e-7 m and 1e-5 rad, damping 0.01 (0.08 on axis
// rows), steps of at most 0.3, no restarts, no centering; the rows the
// foot's contact asks for.
IkOptions leg_step(IkOrientation orientation);

// A Cartesian control's step toward its goal (a policy's TCP commands):
// `max_iters` iterations, no restarts, centering 0.1, full pose rows. The
// caller adds the group's mask.
IkOptions cartesian_control(unsigned max_iters);

}  // namespace presets

}  // namespace zorvane_kin::ik
