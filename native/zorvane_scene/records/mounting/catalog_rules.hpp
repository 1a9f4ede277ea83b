#pragma once
// The two rules every mounting check reads off catalog records: which
// sources count as support for a claim, and how a permitted pose is
// compared. The vehicle mount's records and the review both apply them.
// Metres; quaternions x, y, z, w.

#include <array>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/mounting.hpp"

namespace zorvane_scene::mounting {

// A URL that is not blank and a kind among the six accepted document kinds.
bool supported_source(const zorvane_model::mounting::CatalogSource& source);

// A permitted pose as compared: the quaternion divided by its norm (the
// identity when its squared norm is at most 1e-18), the position as given.
zorvane_base::Pose normalized_pose(const std::array<double, 3>& position, const std::array<double, 4>& quaternion_xyzw);

}  // namespace zorvane_scene::mounting
