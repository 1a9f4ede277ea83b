#pragma once
// Obstacles and named frames of the scene, and the display records an
// obstacle carries. Metres; poses are world poses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_physics/body.hpp"

namespace zorvane_scene {

using zorvane_base::Pose;

enum class Finish : std::uint8_t { Wood, CheckerPlate, Plastic };

// Display material; values in [0, 1]. Built from its wire record by
// wire::material_from_msg, which clamps and maps the finish names.
struct Material {
  float metalness = 0;
  float roughness = 0;
  std::optional<float> opacity;
  std::optional<Finish> finish;
};

struct LegendStop {
  std::array<float, 3> color{0, 0, 0};  // linear RGB
  std::string label;
};

// A colour key drawn with an obstacle.
struct Legend {
  std::string title;
  std::vector<LegendStop> stops;
};

struct Obstacle {
  std::string name;
  zorvane_model::Geometry geometry;
  std::optional<zorvane_model::VisualAsset> visual_asset;
  Pose pose;
  bool enabled = true;    // disabled: drawn, but in no collision check
  bool visible = true;
  bool walkable = false;  // its top face is a foothold
  std::optional<std::array<float, 3>> color;  // linear RGB
  std::optional<Material> material;
  std::optional<Legend> legend;
  std::optional<zorvane_physics::BodyProps> physics;
};

// One obstacle of a batch handed to Scene::add_obstacles.
struct ObstacleSpec {
  std::string name;  // may be empty
  zorvane_model::Geometry geometry;
  std::optional<zorvane_model::VisualAsset> visual_asset;
  Pose pose;
  std::optional<std::array<float, 3>> color;
  std::optional<Material> material;
};

// A named world pose.
struct Frame {
  std::string name;
  Pose pose;
};

// One display mark a toolpath check left: a world position and its kind.
struct PathMark {
  std::array<double, 3> position{0, 0, 0};
  std::string kind;
};

}  // namespace zorvane_scene
