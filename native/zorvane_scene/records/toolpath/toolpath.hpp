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

}  // namespace zorvane_scene::toolpath
