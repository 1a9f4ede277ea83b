#pragma once
// Model geometry into collision parts. Frames: a part's pose is X_LS, the
// shape in the frame of its owner (link or obstacle). Metres.

#include "zorvane_base/error.hpp"
#include "zorvane_collide/collide_error.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/geometry.hpp"

namespace zorvane_collide::convert {

// One geometry as a part in the geometry's own frame. A cylinder (axis z)
// becomes the library's y-axis cylinder turned +90° about x; a mesh becomes
// its cached convex decomposition.
zorvane_base::Result<Part, CollideError> geometry_to_collision_shape(const zorvane_model::Geometry& geometry);

// One model shape as a part in the link frame: the shape's origin composed
// with the pose of geometry_to_collision_shape (origin first).
zorvane_base::Result<Part, CollideError> shape_to_collision_shape(const zorvane_model::Shape& shape);

}  // namespace zorvane_collide::convert
