#pragma once
// The feature correspondence review: do the two mating planes coincide
// with opposed normals, and does each hole and locator of one drawing find
// exactly one complementary feature of the other within the drawn bounds.
// Millimetres in the flange face frame.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane_model/mounting/detail.hpp"
#include "zorvane_scene/mounting/fit/checks.hpp"
#include "zorvane_scene/mounting/fit/face_fit.hpp"

namespace zorvane_scene::mounting::fit::geometry {

// (flange hole index, mount hole index), ascending flange index.
using HolePairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Appends the geometry checks; none when the planes are not seated,
// otherwise the established hole correspondences.
std::optional<HolePairs> review(const zorvane_model::mounting::detail::MountGeometry& flange,
                                const zorvane_model::mounting::detail::MountGeometry& mount,
                                const FaceTransform& X, Checks& checks);

}  // namespace zorvane_scene::mounting::fit::geometry
