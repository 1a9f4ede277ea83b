#pragma once
// Shapes of robot links and scene obstacles. Lengths in metres; a shape's
// origin is its pose in the frame of the link (or obstacle) that carries it.

#include <array>
#include <optional>
#include <string>
#include <variant>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"

namespace zorvane_model {

struct Box {
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // full edge lengths along x, y, z
};
struct Cylinder {
  double radius = 0;
  double length = 0;  // along the shape's z axis
};
struct Sphere {
  double radius = 0;
};
struct Mesh {
  std::string path;                                // resolved file name
  Eigen::Vector3d scale = Eigen::Vector3d::Ones();  // per-axis factors
};

using Geometry = std::variant<Box, Cylinder, Sphere, Mesh>;

// A visual drawn from an asset file (USD imports, obstacle declarations).
struct VisualAsset {
  std::string url;                    // the asset file
  std::string prim_path;              // prim inside it, begins with "/"
  std::array<double, 16> transform{};  // placement, carried unchanged
  bool color_override = false;
};

struct Shape {
  std::optional<VisualAsset> visual_asset;
  Geometry geometry;
  std::optional<std::array<float, 3>> color;  // red, green, blue; alpha is not kept
  zorvane_base::Pose origin;                  // X_LS: shape in link frame
};

}  // namespace zorvane_model
