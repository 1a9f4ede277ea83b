#pragma once
// The software camera renderer: render scenes and the rasteriser.
//
// A render scene holds the triangles of every obstacle and robot link of a
// scene, tessellated once per world and kind of geometry, each body with its
// segmentation id; poses are read from the world at every picture, so one
// render scene serves every picture of a world. The rasteriser draws one
// picture through a camera: depth (Z along the optical axis), ids and,
// when lit, flat two-sided Lambert colour with optional hard shadows.
//
// Frames: X_WC is the camera in the world; it looks along its -z axis with
// +y up. Metres; fields of view in degrees; colours linear RGB in [0, 1].

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/seq/optics.hpp"

namespace zorvane_mesh {
struct MeshData;
}
namespace zorvane_scene {
class Scene;
struct ScenePoses;
}

namespace zorvane_scene::raster {

using zorvane_base::Pose;

// Which elements pictures are drawn from; doubles as an index.
enum class RenderGeometry : std::uint8_t { Visual = 0, Collision = 1 };

// One triangle: three points of three coordinates, in its body's frame.
struct Triangle {
  std::array<Eigen::Vector3d, 3> p;
};
// Immutable once made; shared between bodies, worlds and the mesh cache.
using TriangleList = std::shared_ptr<const std::vector<Triangle>>;

struct Body {
  struct Obstacle {
    std::size_t index = 0;  // in the scene's obstacle list
  };
  struct Link {
    RobotIndex robot;
    std::size_t link = 0;  // in the robot's model
  };
  std::variant<Obstacle, Link> what;
  std::optional<std::array<float, 3>> color;  // links only; an obstacle's is read at render time
  TriangleList triangles;                     // never empty
  std::int32_t id = 0;                        // segmentation id, >= 1
};

// The light of colour pictures: a unit direction toward the light (world),
// the ambient share and whether hard shadows are cast.
struct Lighting {
  Eigen::Vector3d light = Eigen::Vector3d(0.3030457633656632, -0.5050762722761053, 0.8081220356417687);
  double ambient = 0.35;
  bool shadows = false;

  // The direction normalised (the default one when no longer than 1e-12),
  // the ambient share clamped to [0, 1].
  static Lighting make(const Eigen::Vector3d& light, double ambient, bool shadows);
};

// One picture, row-major, row 0 at the top.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> depth;                         // m along the optical axis; 0 = no return
  std::vector<std::int32_t> ids;                    // 0 = background
  std::optional<std::vector<std::uint8_t>> rgb;     // 3 bytes a pixel, shaded pictures only
};

// A link a visual render scene draws by its collision shapes: one of its
// visual meshes cannot be read (COLLADA, as many published robots ship, or
// a file that is missing), so its visuals would leave it out of pictures.
struct StandIn {
  RobotIndex robot;
  std::size_t link = 0;  // in the robot's model
  std::string mesh;      // the first visual mesh that could not be read
  std::string reason;    // why, as the mesh reader says
  bool drawn = false;    // false when its collision shapes give nothing either
};

class RenderScene {
 public:
  // Value type: copies share the triangle lists.
  RenderScene() = default;

  // The bodies of the scene's obstacles (scene order), then of every link's
  // elements (robot by robot, link by link); bodies without triangles are
  // left out, their ids stay reserved. In a visual scene a link with a
  // visual mesh that cannot be read is drawn by its collision elements
  // instead (in that visual's colour where they have none), and listed in
  // stand_ins(). Never fails.
  static RenderScene build(const Scene& scene, RenderGeometry geometry, std::optional<double> decimate);

  // One picture of `cell` (the scene the render scene was built from, or a
  // copy of it) standing at `poses` through `camera` at X_WC; colour when
  // `lighting` is given. The cell gives what is drawn and its colours, the
  // poses where: a live world is pictured without a scene of its own.
  // Width and height at least 1 (callers check).
  Frame render(const Scene& cell, const ScenePoses& poses, const seq::Camera& camera, const Pose& X_WC,
               std::uint32_t width, std::uint32_t height, const Lighting* lighting) const;
  // The same of `world` as it stands.
  Frame render(const Scene& world, const seq::Camera& camera, const Pose& X_WC, std::uint32_t width,
               std::uint32_t height, const Lighting* lighting) const;

  std::size_t triangle_count() const;
  const std::vector<Body>& bodies() const { return m_bodies; }
  RenderGeometry geometry() const { return m_geometry; }
  // Links drawn by their collision shapes, robot by robot, link by link.
  const std::vector<StandIn>& stand_ins() const { return m_stand_ins; }

 private:
  std::vector<Body> m_bodies;
  std::vector<StandIn> m_stand_ins;
  RenderGeometry m_geometry = RenderGeometry::Visual;
};

// The triangles of a geometry in its own frame; none when a mesh file cannot
// be loaded. Meshes come through the process-wide cache (decimated with
// `decimate` when given); primitives are built anew.
TriangleList tessellate(const zorvane_model::Geometry& geometry, std::optional<double> decimate);
// Vertex clustering on a grid of `cell` metres; an unchanged copy for a cell
// that is not a positive finite number.
TriangleList decimate(const std::vector<Triangle>& triangles, double cell);
// The triangles of a mesh (index triples out of range skipped).
std::vector<Triangle> mesh_tris(const zorvane_mesh::MeshData& mesh);
// The triangles moved by X (each point rotated, then translated).
TriangleList shape_tris(const std::vector<Triangle>& triangles, const Pose& X);

// The one warning a render scene of `scene` owes whoever takes its
// pictures: the links it draws by their collision shapes, and those it
// leaves out, each with the mesh that could not be read; none when every
// visual was read.
std::optional<std::string> stand_in_warning(const Scene& scene, const RenderScene& built);

// The camera-frame point of every pixel (0, 0, 0 without depth), row-major.
std::vector<std::array<double, 3>> points(const Frame& frame, double fov_deg);

// Default body colours, linear RGB.
inline constexpr std::array<float, 3> kObstacleColor{0.7f, 0.7f, 0.72f};
inline constexpr std::array<float, 3> kLinkColor{0.75f, 0.75f, 0.78f};

}  // namespace zorvane_scene::raster
