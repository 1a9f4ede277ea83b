#pragma once
// A toolpath as the scene stores it: a named Cartesian process path of rapid
// and feed moves through targets in one part frame. Metres, radians, m/s.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

namespace zorvane_scene::toolpath {

struct PathTarget {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3d tool_axis = Eigen::Vector3d::UnitZ();  // unit length
  std::optional<double> spin;
};

struct Rapid {};
struct Feed {
  double speed = 0;  // m/s, > 0
};

struct ToolMove {
  std::variant<Rapid, Feed> kind = Rapid{};
  std::vector<PathTarget> targets;
  std::optional<std::string> brush;
};

struct Toolpath {
  std::string name;
  std::optional<std::string> frame;  // absent: world
  std::vector<ToolMove> moves;
};

// A tool axis as given, made unit: its length (possibly infinite) and its
// direction. Where the squares of its components overflow (an axis of
// 1e200 along each), it is scaled by its largest component first, so it
// keeps its direction instead of turning into the zero vector.
struct UnitAxis {
  double length = 0;
  Eigen::Vector3d unit = Eigen::Vector3d::Zero();
};
UnitAxis unit_axis(const Eigen::Vector3d& axis);

}  // namespace zorvane_scene::toolpath
