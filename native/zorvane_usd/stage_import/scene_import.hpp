#pragma once
// A USD stage read as a static scene: every renderable primitive a posed
// node with its collision geometry and a visual asset drawing the prim
// itself, every childless Xform or Scope a named frame, every pinhole
// camera a camera, and every articulation root listed for the robot
// import. Poses come out in metres with z up whatever the stage's units
// and up axis; problems that do not stop the import are warnings
// "{prim path}: {message}".

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_usd/stage/camera_optics.hpp"
#include "zorvane_usd/stage/import_error.hpp"

namespace zorvane_usd {

class Stage;

struct ImportOptions {
  std::vector<std::filesystem::path> search_paths;    // before the stage's own directory
  std::optional<std::filesystem::path> mesh_cache_dir;  // none: default_mesh_cache_dir()
  bool inline_meshes = false;                          // keep meshes in the nodes, write nothing
};

struct ImportedNode {
  std::string name;  // the prim's path
  std::optional<zorvane_model::VisualAsset> visual;
  std::optional<zorvane_mesh::MeshData> mesh;  // inline meshes only
  zorvane_model::Geometry geometry;
  std::optional<std::array<float, 3>> color;
  zorvane_base::Pose pose;  // world, metres, z up
};

struct ImportedFrame {
  std::string name;
  zorvane_base::Pose pose;
};

struct ImportedCamera {
  std::string name;
  zorvane_base::Pose pose;  // looks along its -z, +y up
  CameraOptics optics;
};

struct ImportedScene {
  std::vector<ImportedNode> nodes;
  std::vector<ImportedFrame> frames;
  std::vector<ImportedCamera> cameras;
  std::vector<std::string> warnings;
  std::vector<std::string> robots;  // articulation roots left for the robot import
  std::string up_axis;              // "Z" or "Y"
};

std::expected<ImportedScene, UsdImportError> import_usd(std::string_view path, const ImportOptions& options);

// Fan triangulation of USD faces; every point becomes a vertex. Counts are
// summed in 64 bits, so no count can wrap the running offset. `points` holds
// x, y, z triples.
std::expected<zorvane_mesh::MeshData, std::string> triangulate(std::span<const float> points,
                                                               std::span<const std::int32_t> counts,
                                                               std::span<const std::int32_t> indices);

// A single authored `primvars:displayColor` element; none for several, none
// or a value of another type.
std::optional<std::array<float, 3>> display_color(const Stage& stage, std::string_view prim);

// The mesh attributes of a prim as `triangulate` takes them: `points` (a
// float3 array of any precision, empty when unauthored or of another type),
// `faceVertexCounts` and `faceVertexIndices` (int arrays, empty otherwise).
struct MeshArrays {
  std::vector<float> points;
  std::vector<std::int32_t> counts;
  std::vector<std::int32_t> indices;
};
MeshArrays read_mesh_arrays(const Stage& stage, std::string_view prim);

}  // namespace zorvane_usd
