#pragma once
// Plan-view geometry of the layout builder: the outline of a posed
// primitive, the planar convex hull, and a robot's reach read from the
// catalog provenance its model carries. Metres; a pose X_WO places the
// shape in the world, whose z is dropped in plan.

#include <optional>
#include <string_view>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_scene/layout/sheet.hpp"

namespace zorvane_model {
struct RobotSource;
}

namespace zorvane_scene::layout {

// A plan outline (a polygon or a circle) with its vertical extent.
struct PrimitiveFootprint {
  LayoutShape shape;
  double bottom = 0;  // least world z, m
  double top = 0;     // greatest world z, m
};

// Box: the hull of its eight corners. Cylinder: a circle when its axis lies
// within about 8° of vertical, else the hull of 16 rim samples at each end.
// Sphere: a circle. Meshes have none.
std::optional<PrimitiveFootprint> primitive_footprint(const zorvane_model::Geometry& geometry,
                                                      const zorvane_base::Pose& X_WO);

// Monotone chain: non-finite points dropped, points within 1e-12 in both
// coordinates of the previous sorted one merged, collinear points dropped.
// The ring runs counter-clockwise from the lowest-x point and repeats it at
// the end; fewer than three distinct points come back sorted, unclosed.
std::vector<Point> convex_hull(std::vector<Point> points);

// The reach a catalog package declares (`reach_mm`), in metres, through composites'
// bases; none for URDF and USD robots.
std::optional<double> catalog_reach_m(const zorvane_model::RobotSource& source);
// The reach of one planning group: a mounted arm's own package reach for its
// group, otherwise what the body answers.
std::optional<double> group_reach_m(const zorvane_model::RobotSource& source, std::string_view group);

}  // namespace zorvane_scene::layout
