/*
 * Builds and queries the two collider kinds. An obstacle collider comes from one shape, a
 * converted geometry, a mesh kept as its exact surface, or a generated sensor volume (sector hulls
 * or a camera frustum), and caches its parts' box in local_aabb. Its queries (world box, nearest
 * ray hit, point containment) walk the parts at their poses, and containment dispatches on the
 * shape kind in shape_contains. A robot collider converts every link's shapes in parallel and
 * turns failures into warnings. Free helpers fold a part list into one box, a volume or summed
 * mass properties.
 */
#include "zorvane_collide/collider.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/convert.hpp"
#include "zorvane_collide/detail/parallel.hpp"
#include "zorvane_collide/detail/shape_impl.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"

namespace zorvane_collide {
namespace {

// Caches the box of the one part at its pose, so local_aabb equals parts_local_aabb over that
// single part.
ObstacleCollider single(Part part) {
  ObstacleCollider c;
  c.local_aabb = part.shape->aabb(part.pose);
  c.parts.push_back(std::move(part));
  return c;
}

}  // namespace

// ---- Obstacles ---------------------------------------------------------------

ObstacleCollider ObstacleCollider::from_shape(ShapeHandle shape) { return single(Part{Pose::identity(), std::move(shape)}); }

// The converter's error is passed on unchanged; on success its part, pose included, becomes the
// collider's only part.
zorvane_base::Result<ObstacleCollider, CollideError> ObstacleCollider::from_geometry(
    const zorvane_model::Geometry& geometry) {
  auto part = convert::geometry_to_collision_shape(geometry);
  if (!part) return std::unexpected(part.error());
  return single(std::move(*part));
}

zorvane_base::Result<ObstacleCollider, CollideError> ObstacleCollider::exact_surface(
    const zorvane_model::Geometry& geometry) {
  // Only a mesh takes the exact-surface path; any other geometry builds the same collider as
  // from_geometry.
  const auto* m = std::get_if<zorvane_model::Mesh>(&geometry);
  if (m == nullptr) return from_geometry(geometry);
  // The mesh is loaded at its scale and kept whole as one triangle mesh, not decomposed; a failure
  // at either step returns that step's error.
  auto data = mesh::load_mesh_data(m->path, m->scale);
  if (!data) return std::unexpected(data.error());
  auto shape = mesh::mesh_to_trimesh(*data);
  if (!shape) return std::unexpected(shape.error());
  return from_shape(std::move(*shape));
}

zorvane_base::Result<std::vector<ObstacleCollider>, CollideError> ObstacleCollider::from_geometries(
    std::span<const zorvane_model::Geometry> geometries) {
  // One slot per input, so each parallel call writes only its own index and needs no lock.
  std::vector<std::optional<zorvane_base::Result<ObstacleCollider, CollideError>>> built(geometries.size());
  detail::for_each_index(geometries.size(), [&](std::size_t i) { built[i] = from_geometry(geometries[i]); });
  std::vector<ObstacleCollider> out;
  out.reserve(built.size());
  // Scanned in input order, so the error returned is the first by position, whichever failure was
  // built first.
  for (auto& b : built) {
    if (!*b) return std::unexpected(b->error());
    out.push_back(std::move(**b));
  }
  return out;
}

std::optional<ObstacleCollider> ObstacleCollider::sector(double start, double end, double range, double half_height) {
  // Written as a negated conjunction so that a NaN argument, which fails every comparison, is
  // rejected too.
  if (!(end > start && range > 0 && half_height > 0)) return std::nullopt;
  // Infinities pass the comparisons above, and end − start can overflow to infinity even when both
  // ends are finite; both are rejected here.
  if (!std::isfinite(end - start) || !std::isfinite(range) || !std::isfinite(half_height)) return std::nullopt;
  constexpr double kSixtyDeg = 1.0471975511965976;  // π/3
  constexpr double kFiveDeg = 0.08726646259971647;  // π/36
  const double a = start, b = end, r = range, h = half_height;
  // Number of slices, each at most 60° wide and at least one; e.g. a sweep of 2.0 rad gives
  // ceil(2.0 / 1.047) = ceil(1.91) = 2 slices of 1.0 rad.
  const auto n = static_cast<std::size_t>(std::max(std::ceil((b - a) / kSixtyDeg), 1.0));
  const double s = (b - a) / static_cast<double>(n);
  ObstacleCollider c;
  std::vector<Eigen::Vector3d> pts;
  for (std::size_t k = 0; k < n; ++k) {
    const double a_k = a + s * static_cast<double>(k);
    // Taken from the same expression the next slice uses for its start, so neighbouring slices
    // share their boundary angle exactly.
    const double span = (a + s * static_cast<double>(k + 1)) - a_k;
    // Arc samples at most 5° apart: a 0.5 rad slice gives ceil(0.5 / 0.0873) = ceil(5.73) = 6
    // intervals, so 7 arc points.
    const auto d = static_cast<std::size_t>(std::max(std::ceil(span / kFiveDeg), 1.0));
    pts.clear();
    // Each layer is the apex on the z axis plus d + 1 arc points, at z = −h and z = +h, so the
    // hull is a wedge of full height with 2(d + 2) input points.
    for (double z : {-h, h}) {
      pts.emplace_back(0, 0, z);
      for (std::size_t i = 0; i <= d; ++i) {
        const double theta = a_k + span * static_cast<double>(i) / static_cast<double>(d);
        pts.emplace_back(r * std::cos(theta), r * std::sin(theta), z);
      }
    }
    // A failed hull drops the whole sector rather than returning a partial volume.
    auto hull = Shape::convex_hull(pts);
    if (!hull) return std::nullopt;
    c.parts.push_back({Pose::identity(), std::move(*hull)});
  }
  // Set once after all slices are in, as the union of every hull's box.
  c.local_aabb = parts_local_aabb(c.parts);
  return c;
}

std::optional<ObstacleCollider> ObstacleCollider::frustum(double fov, double aspect, double near, double far) {
  // Negated so NaN fails too; fov < π keeps tan(fov / 2) finite and positive.
  if (!(fov > 0 && fov < M_PI && aspect > 0 && near > 0 && near < far)) return std::nullopt;
  // Half-widths grow linearly with distance; e.g. fov = π/2, aspect 2, near 1 give xn ≈ 1 and yn ≈
  // 0.5.
  const double t = std::tan(fov * 0.5);
  const double xn = near * t, yn = xn / aspect;
  const double xf = far * t, yf = xf / aspect;
  // Near rectangle at z = −near, far rectangle at z = −far, corners in the same winding, so the
  // hull opens along −z.
  const std::vector<Eigen::Vector3d> pts = {{-xn, -yn, -near}, {xn, -yn, -near}, {xn, yn, -near}, {-xn, yn, -near},
                                            {-xf, -yf, -far},  {xf, -yf, -far},  {xf, yf, -far},  {-xf, yf, -far}};
  auto hull = Shape::convex_hull(pts);
  if (!hull) return std::nullopt;
  return from_shape(std::move(*hull));
}

// Recomputed per part from the shapes instead of moving local_aabb, whose transformed box would
// grow looser under rotation; merge starts from none, so no parts gives none.
std::optional<Aabb> ObstacleCollider::aabb(const Pose& X_WO) const {
  std::optional<Aabb> box;
  for (const auto& p : parts) box = merge(box, p.shape->aabb(X_WO * p.pose));
  return box;
}

std::optional<RayHit> ObstacleCollider::cast_local_ray_with_normal(const Eigen::Vector3d& origin_O,
                                                                   const Eigen::Vector3d& dir_O, double max_toi) const {
  std::optional<RayHit> best;
  for (const auto& p : parts) {
    auto hit = cast_ray(p.pose, *p.shape, origin_O, dir_O, max_toi);
    if (hit && (!best || hit->toi < best->toi)) best = hit;
  }
  return best;
}

bool ObstacleCollider::contains(const Eigen::Vector3d& p_O) const {
  for (const auto& p : parts)
    if (shape_contains(*p.shape, p.pose.inverse() * p_O)) return true;
  return false;
}

namespace {

// Crossings of the ray from p along a fixed direction tilted off every
// axis, so that the axis-aligned edges and faces of machined parts are not
// grazed; an odd count is inside.
bool inside_by_parity(std::span<const Eigen::Vector3d> v, std::span<const std::array<std::uint32_t, 3>> tris,
                      const Eigen::Vector3d& p) {
  const Eigen::Vector3d d = Eigen::Vector3d(1.0, 0.0012345678901, 0.00054321098765).normalized();
  // Each triangle the ray crosses flips the flag; e.g. from a point inside a closed box the ray
  // leaves through one face (odd, inside), from outside it crosses none or two (even, outside).
  bool inside = false;
  for (const auto& t : tris) {
    const Eigen::Vector3d& a = v[t[0]];
    const Eigen::Vector3d e1 = v[t[1]] - a, e2 = v[t[2]] - a;
    const Eigen::Vector3d h = d.cross(e2);
    const double det = e1.dot(h);
    // Only an exactly zero determinant (ray parallel to the triangle's plane) is skipped.
    if (det == 0) continue;
    const double inv = 1.0 / det;
    const Eigen::Vector3d s = p - a;
    // u and w are the hit's barycentric coordinates; the hit lies in the triangle only when u ≥ 0,
    // w ≥ 0 and u + w ≤ 1.
    const double u = s.dot(h) * inv;
    if (u < 0 || u > 1) continue;
    const Eigen::Vector3d q = s.cross(e1);
    const double w = d.dot(q) * inv;
    if (w < 0 || u + w > 1) continue;
    // The ray parameter of the hit; only hits strictly ahead of p count, so a triangle whose plane
    // passes through p does not flip the flag.
    if (e2.dot(q) * inv > 0) inside = !inside;
  }
  return inside;
}

}  // namespace

// Each case works in the shape's own frame and counts the boundary as inside.
bool shape_contains(const Shape& shape, const Eigen::Vector3d& p) {
  switch (shape.kind()) {
    case Shape::Kind::Cuboid: {
      const Eigen::Vector3d h = shape.half_extents();
      return std::abs(p.x()) <= h.x() && std::abs(p.y()) <= h.y() && std::abs(p.z()) <= h.z();
    }
    case Shape::Kind::Ball:
      return p.squaredNorm() <= shape.radius() * shape.radius();
    case Shape::Kind::Cylinder:  // axis along the shape's y
      return std::abs(p.y()) <= shape.half_height() &&
             p.x() * p.x() + p.z() * p.z() <= shape.radius() * shape.radius();
    // A point passes if for every face plane n·p ≤ w + 1e-12, a hair of slack outside each face.
    case Shape::Kind::ConvexPolyhedron:
      // The hull's own face planes: their normals come from the exactly
      // convex grid hull, so a sliver face cannot tip the wrong way.
      for (const Eigen::Vector4d& plane : shape.impl().planes)
        if (plane.head<3>().dot(p) > plane.w() + 1e-12) return false;
      return true;
    case Shape::Kind::TriMesh:
      return inside_by_parity(shape.points(), shape.triangles(), p);
    case Shape::Kind::Compound:
      // Children recurse with the point moved into each child's frame; any child holding it is
      // enough.
      for (const auto& c : shape.children())
        if (shape_contains(*c.shape, c.pose.inverse() * p)) return true;
      return false;
  }
  // Reached only for a kind value outside the enumerators.
  return false;
}

// ---- Robots --------------------------------------------------------------------

std::pair<RobotCollider, std::vector<std::string>> RobotCollider::from_model(const zorvane_model::RobotModel& model) {
  // Buffers sized per link up front so each parallel call writes only parts[i] and warnings[i];
  // merging them afterwards in link order makes the result independent of scheduling.
  const std::size_t n = model.links.size();
  std::vector<std::vector<Part>> parts(n);
  std::vector<std::vector<std::string>> warnings(n);
  // A link's meshes may take seconds to prepare; the caller's Ctrl-C still
  // stops them (see for_each_index).
  detail::for_each_index(n, [&](std::size_t i) {
    const auto& link = model.links[i];
    // A link with no collision shapes uses its visual ones; a link with neither ends with no parts
    // and a box of none.
    const auto& shapes = link.collisions.empty() ? link.visuals : link.collisions;
    for (const auto& shape : shapes) {
      auto part = convert::shape_to_collision_shape(shape);
      if (part) {
        parts[i].push_back(std::move(*part));
      } else {
        warnings[i].push_back(
            zorvane_base::cat("link `", link.name, "`: ", part.error().message(), "; shape ignored for collision"));
      }
    }
  });
  std::pair<RobotCollider, std::vector<std::string>> out;
  out.first.links = std::move(parts);
  // Flattened link by link, keeping shape order within each link.
  for (auto& w : warnings)
    for (auto& text : w) out.second.push_back(std::move(text));
  out.first.link_aabbs.reserve(n);
  // Boxes computed once here, parallel to links, so queries need not walk the parts.
  for (const auto& link_parts : out.first.links) out.first.link_aabbs.push_back(parts_local_aabb(link_parts));
  return out;
}

std::optional<double> RobotCollider::cast_link_ray(zorvane_model::LinkIndex link, const Eigen::Vector3d& origin_L,
                                                   const Eigen::Vector3d& dir_L, double max_toi) const {
  std::optional<double> best;
  for (const auto& p : links[link.value()]) {
    auto hit = cast_ray(p.pose, *p.shape, origin_L, dir_L, max_toi);
    // Keeps only the time of impact; the hit normal is dropped.
    if (hit && (!best || hit->toi < *best)) best = hit->toi;
  }
  return best;
}

// ---- Part lists ------------------------------------------------------------------

std::optional<Aabb> parts_local_aabb(std::span<const Part> parts) {
  std::optional<Aabb> box;
  for (const auto& p : parts) box = merge(box, p.shape->aabb(p.pose));
  return box;
}

double parts_volume(std::span<const Part> parts) {
  double volume = 0;
  for (const auto& p : parts) {
    // Mass at density 1 has the same number as the volume in cubic metres.
    const double mass = p.shape->mass_properties(1.0).mass;
    if (mass != 0) volume += mass;
  }
  return volume;
}

MassProperties parts_mass_properties(std::span<const Part> parts, double density) {
  MassProperties sum = MassProperties::zero();
  // Each shape's properties at the given density are moved by its part pose before being added, so
  // the sum is in the owner's frame.
  for (const auto& p : parts) sum = sum + p.shape->mass_properties(density).transformed(p.pose);
  return sum;
}

}  // namespace zorvane_collide
