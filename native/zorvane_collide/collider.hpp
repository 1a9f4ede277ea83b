#pragma once
// The two collider types every collision, clearance, sensor and ray query
// works on: the shapes of one obstacle (ObstacleCollider) and the shapes of
// every link of one robot (RobotCollider), with the per-collider queries
// that need no second collider.
//
// Frames: X_OP is a part P in its owner O (obstacle or link); X_WO places
// the owner in the world W. Metres, radians, kilograms.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_collide/collide_error.hpp"
#include "zorvane_collide/mass_properties.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_collide {

// A shape placed in its owner's frame. Copies share the shape.
struct Part {
  Pose pose;  // X_OP
  ShapeHandle shape;
};

class ObstacleCollider {
 public:
  // Value type; copies share the shapes.
  ObstacleCollider() = default;
  ObstacleCollider(const ObstacleCollider&) = default;
  ObstacleCollider& operator=(const ObstacleCollider&) = default;
  ObstacleCollider(ObstacleCollider&&) = default;
  ObstacleCollider& operator=(ObstacleCollider&&) = default;

  std::optional<Aabb> local_aabb;  // all parts in the collider's frame; none without parts
  std::vector<Part> parts;         // in the collider's frame

  // One part at the identity pose.
  static ObstacleCollider from_shape(ShapeHandle shape);
  // One part from geometry_to_collision_shape (a mesh as its convex
  // decomposition).
  static zorvane_base::Result<ObstacleCollider, CollideError> from_geometry(const zorvane_model::Geometry& geometry);
  // Like from_geometry, but a mesh stays one triangle mesh of its exact
  // surface, for rays that must hit the true surface.
  static zorvane_base::Result<ObstacleCollider, CollideError> exact_surface(const zorvane_model::Geometry& geometry);
  // Built with from_geometry in parallel on the process-wide pool; the
  // colliders in input order, or the first error in input order.
  static zorvane_base::Result<std::vector<ObstacleCollider>, CollideError> from_geometries(
      std::span<const zorvane_model::Geometry> geometries);
  // Detection volume of a scanning sensor: angles about z from +x
  // (radians), range and half height (metres); one hull per 60° or less.
  // None unless end > start, range > 0 and half height > 0.
  static std::optional<ObstacleCollider> sector(double start, double end, double range, double half_height);
  // Detection volume of a camera looking along its −z axis: horizontal
  // field of view (radians), aspect (width over height), near and far
  // distances (metres). None unless 0 < fov < π, aspect > 0, 0 < near < far.
  static std::optional<ObstacleCollider> frustum(double fov, double aspect, double near, double far);

  // World box of the collider placed at X_WO, recomputed from the shapes;
  // none without parts.
  std::optional<Aabb> aabb(const Pose& X_WO) const;
  // Nearest solid hit over the parts, in the collider's frame; a later
  // part replaces a hit only with a strictly smaller time of impact.
  std::optional<RayHit> cast_local_ray_with_normal(const Eigen::Vector3d& origin_O, const Eigen::Vector3d& dir_O,
                                                   double max_toi) const;
  // Whether a point of the collider's frame lies inside any part (on the
  // surface counts). A triangle mesh counts as the solid it encloses, by
  // the parity of its crossings.
  bool contains(const Eigen::Vector3d& p_O) const;
};

// Whether a point of the shape's own frame lies inside the shape, as
// ObstacleCollider::contains judges it.
bool shape_contains(const Shape& shape, const Eigen::Vector3d& p_S);

class RobotCollider {
 public:
  // Value type; copies share the shapes.
  RobotCollider() = default;
  RobotCollider(const RobotCollider&) = default;
  RobotCollider& operator=(const RobotCollider&) = default;
  RobotCollider(RobotCollider&&) = default;
  RobotCollider& operator=(RobotCollider&&) = default;

  std::vector<std::vector<Part>> links;           // per link in model order, parts in the link frame
  std::vector<std::optional<Aabb>> link_aabbs;    // per link, in the link frame; none without parts

  // Converts every link's collision shapes (its visual shapes when it has
  // none) in parallel; a shape that fails is left out with the warning
  // "link `{}`: {}; shape ignored for collision". Never fails; parts and
  // warnings come back in link order, then shape order.
  static std::pair<RobotCollider, std::vector<std::string>> from_model(const zorvane_model::RobotModel& model);

  // Smallest solid time of impact over the link's parts for a ray in the
  // link frame; none when nothing is hit. The index must be a valid link.
  std::optional<double> cast_link_ray(zorvane_model::LinkIndex link, const Eigen::Vector3d& origin_L,
                                      const Eigen::Vector3d& dir_L, double max_toi) const;
};

// Union of the parts' boxes at their poses; none for no parts.
std::optional<Aabb> parts_local_aabb(std::span<const Part> parts);
// Sum of the shapes' volumes (mass at density 1; a massless shape adds 0).
double parts_volume(std::span<const Part> parts);
// Sum in part order of each shape's mass properties at `density` (kg/m³)
// moved by its part pose; zero mass properties for no parts.
MassProperties parts_mass_properties(std::span<const Part> parts, double density);

}  // namespace zorvane_collide
