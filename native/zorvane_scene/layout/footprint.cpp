/*
 * Turns posed model primitives into plan outlines with their vertical extent, builds planar convex
 * hulls, and reads a robot's reach from catalog metadata. Boxes and tilted cylinders are sampled
 * as 3D points, posed by X_WO and handed to hull_of, which projects them onto x-y, hulls them and
 * keeps the z range; upright cylinders and spheres become circles directly. The reach lookups
 * recurse through composite sources: catalog_reach_m follows bases only, while group_reach_m tries
 * a matching arm's tool package before falling back to its base.
 */
#include "zorvane_scene/layout/footprint.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zorvane_base/overload.hpp"
#include "zorvane_model/robot_source.hpp"

namespace zorvane_scene::layout {

using zorvane_base::Overload;
using zorvane_base::Pose;

namespace {

// Hull of the posed points' (x, y), with their z extent.
PrimitiveFootprint hull_of(const std::vector<Eigen::Vector3d>& p_W) {
  std::vector<Point> plan;
  plan.reserve(p_W.size());
  // Starting bottom at +inf and top at -inf lets the first point set both; with no points they
  // stay infinite.
  double bottom = std::numeric_limits<double>::infinity(), top = -bottom;
  for (const Eigen::Vector3d& p : p_W) {
    plan.push_back({p.x(), p.y()});
    bottom = std::fmin(bottom, p.z());
    top = std::fmax(top, p.z());
  }
  return {shape::Polygon{convex_hull(std::move(plan))}, bottom, top};
}

}  // namespace

std::optional<PrimitiveFootprint> primitive_footprint(const zorvane_model::Geometry& geometry, const Pose& X_WO) {
  return std::visit(
      Overload{
          [&](const zorvane_model::Box& b) -> std::optional<PrimitiveFootprint> {
            // Half extents; the eight sign combinations give the corners, each mapped into the
            // world by X_WO.
            const Eigen::Vector3d h = b.size * 0.5;
            std::vector<Eigen::Vector3d> corners;
            for (const double sx : {-1.0, 1.0})
              for (const double sy : {-1.0, 1.0})
                for (const double sz : {-1.0, 1.0})
                  corners.push_back(X_WO * Eigen::Vector3d(sx * h.x(), sy * h.y(), sz * h.z()));
            return hull_of(corners);
          },
          [&](const zorvane_model::Cylinder& c) -> std::optional<PrimitiveFootprint> {
            const double h = c.length * 0.5;
            const Eigen::Quaterniond& q = X_WO.rotation;
            // World z of the local z axis: the (2, 2) entry of R(q).
            const double a = std::fabs(1 - 2 * (q.x() * q.x() + q.y() * q.y()));
            if (a > 0.99) {
              const Eigen::Vector3d& t = X_WO.translation;
              // Within that tilt the circle sits at the translation and the z extent is half the
              // length above and below it, as if the axis were exactly vertical.
              return PrimitiveFootprint{shape::Circle{{t.x(), t.y()}, c.radius}, t.z() - h, t.z() + h};
            }
            std::vector<Eigen::Vector3d> rim;
            // 16 samples on each end rim give 32 posed points, whose hull stands in for the tilted
            // cylinder's plan outline.
            for (int j = 0; j < 16; ++j) {
              const double theta = (j / 16.0) * 2 * std::numbers::pi;
              const double x = c.radius * std::cos(theta), y = c.radius * std::sin(theta);
              rim.push_back(X_WO * Eigen::Vector3d(x, y, -h));
              rim.push_back(X_WO * Eigen::Vector3d(x, y, h));
            }
            return hull_of(rim);
          },
          [&](const zorvane_model::Sphere& s) -> std::optional<PrimitiveFootprint> {
            const Eigen::Vector3d& t = X_WO.translation;
            return PrimitiveFootprint{shape::Circle{{t.x(), t.y()}, s.radius}, t.z() - s.radius, t.z() + s.radius};
          },
          [&](const zorvane_model::Mesh&) -> std::optional<PrimitiveFootprint> { return std::nullopt; },
      },
      geometry);
}

std::vector<Point> convex_hull(std::vector<Point> points) {
  std::erase_if(points, [](const Point& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); });
  if (points.size() < 2) return points;
  // Sorted by x, then by y; stable_sort keeps equal points in input order.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  std::vector<Point> pts;
  pts.reserve(points.size());
  for (const Point& p : points) {
    // Only the last kept point is compared, so a point within 1e-12 of an earlier, non-adjacent
    // one stays.
    if (!pts.empty() && std::fabs(p.x - pts.back().x) < 1e-12 && std::fabs(p.y - pts.back().y) < 1e-12) continue;
    pts.push_back(p);
  }
  if (pts.size() < 3) return pts;
  // Positive when o→a→p turns counter-clockwise.
  auto cross = [](const Point& o, const Point& a, const Point& p) {
    return (a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x);
  };
  std::vector<Point> lower, upper;
  for (const Point& p : pts) {
    while (lower.size() >= 2 && cross(lower[lower.size() - 2], lower.back(), p) <= 0) lower.pop_back();
    lower.push_back(p);
  }
  for (auto it = pts.rbegin(); it != pts.rend(); ++it) {
    while (upper.size() >= 2 && cross(upper[upper.size() - 2], upper.back(), *it) <= 0) upper.pop_back();
    upper.push_back(*it);
  }
  // The last lower point is also the first upper point, so it is dropped; upper ends at the
  // lowest-x point, which closes the ring. A unit square gives (0,0) (1,0) (1,1) (0,1) (0,0).
  lower.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

std::optional<double> catalog_reach_m(const zorvane_model::RobotSource& source) {
  using S = zorvane_model::RobotSource;
  return std::visit(Overload{
                        [](const S::Composite& c) { return catalog_reach_m(*c.base); },
                        [](const S::Catalog& c) -> std::optional<double> {
                          for (const auto& [name, value] : c.meta.specs)
                            if (name == "reach_mm") return value / 1000;
                          return std::nullopt;
                        },
                        [](const S::Urdf&) -> std::optional<double> { return std::nullopt; },
                        [](const S::Usd&) -> std::optional<double> { return std::nullopt; },
                    },
                    source.kind);
}

std::optional<double> group_reach_m(const zorvane_model::RobotSource& source, std::string_view group) {
  using S = zorvane_model::RobotSource;
  return std::visit(
      Overload{
          [&](const S::Composite& c) -> std::optional<double> {
            // An arm composite whose group matches uses its tool package's reach; when the tool
            // declares none, the lookup continues in the base.
            if (c.role == zorvane_model::CompositeRole::Arm && c.group && *c.group == group)
              if (auto r = catalog_reach_m(*c.tool)) return r;
            return group_reach_m(*c.base, group);
          },
          [&](const S::Catalog& c) -> std::optional<double> {
            // A manifest group (an arm entry without flange) covers several
            // arms, so no single package reach stands for it.
            for (const zorvane_model::CatalogArm& arm : c.arms)
              if (arm.name == group && !arm.flange) return std::nullopt;
            // Otherwise the whole package's reach stands for every group.
            return catalog_reach_m(source);
          },
          [](const S::Urdf&) -> std::optional<double> { return std::nullopt; },
          [](const S::Usd&) -> std::optional<double> { return std::nullopt; },
      },
      source.kind);
}

}  // namespace zorvane_scene::layout
