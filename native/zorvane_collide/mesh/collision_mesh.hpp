#pragma once
// Mesh files as collision geometry: a solid mesh becomes a compound of
// convex hulls from an approximate convex decomposition, kept in an on-disk
// cache keyed by the file's bytes and the scale; an exact surface becomes
// one triangle-mesh shape. Coordinates are metres after scaling.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_collide/collide_error.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_mesh/mesh_data.hpp"

namespace zorvane_collide::mesh {

// One convex part: its points, scaled mesh frame, metres.
using PointSet = std::vector<std::array<double, 3>>;
// The parts in the order the decomposition yields them.
using Decomposition = std::vector<PointSet>;

// The mesh file read for collision use (STL, or OBJ without its MTL files)
// and scaled component-wise.
zorvane_base::Result<zorvane_mesh::MeshData, CollideError> load_mesh_data(const std::filesystem::path& path,
                                                                          const Eigen::Vector3d& scale);

// The most triangles a mesh decomposed for collision may have: past it the
// file's mesh, its copies and the decomposition's tables of it would take
// gigabytes.
inline constexpr std::size_t kMaxDecomposedTriangles = 1'000'000;
// How far from its own origin a scaled mesh may reach, metres: far past any
// cell, and far below where the decomposition's volumes overflow.
inline constexpr double kMaxMeshReach = 1e9;

// The convex decomposition of the scaled mesh as a compound of convex
// polyhedra at the identity pose, through the on-disk cache. Before it
// decomposes a mesh it refuses one of more than kMaxDecomposedTriangles
// triangles, a scale or vertex that is not finite, and a scaled vertex
// farther than kMaxMeshReach from the origin, naming the figure.
zorvane_base::Result<ShapeHandle, CollideError> load_mesh_compound(const std::filesystem::path& path,
                                                                   const Eigen::Vector3d& scale);

// As load_mesh_compound, but a mesh whose bytes and scale this process has
// loaded before (with the same cache folder) shares the shape built then:
// scenes, robots and bundles loading the same meshes read the file and hash
// it, nothing more. The most recent 256 shapes are kept.
zorvane_base::Result<ShapeHandle, CollideError> load_mesh_compound_shared(const std::filesystem::path& path,
                                                                          const Eigen::Vector3d& scale);

// The mesh's triangles as one triangle-mesh shape, taken as they are.
zorvane_base::Result<ShapeHandle, CollideError> mesh_to_trimesh(const zorvane_mesh::MeshData& mesh);

// A compound with one convex polyhedron per usable point set, in order;
// sets whose hull is degenerate are skipped.
zorvane_base::Result<ShapeHandle, CollideError> compound_from_point_sets(const Decomposition& parts);

// Decomposition parameters; `decompose` uses the defaults.
struct DecomposeParameters {
  std::uint32_t resolution = 64;  // voxels along the longest side of the box
  double concavity = 0.01;        // parts whose concavity is below this stay whole
  double alpha = 0.05;            // weight of the balance of a cut
  double beta = 0.05;             // weight of the symmetry of a cut
  std::uint32_t plane_downsampling = 4;
  std::uint32_t convex_hull_downsampling = 4;
  bool convex_hull_approximation = true;
  std::uint32_t max_convex_hulls = 1024;
  // Meetings of a triangle with a voxel past which the parts' hulls are
  // taken from their voxels instead of the triangles they hold (see
  // decompose). The robot meshes of pybullet_data and example-robot-data
  // meet at most about 335,000.
  std::size_t max_meetings = 1'000'000;
};

// Approximate convex decomposition: voxelise (flood fill from outside, no
// cavity detection), cut recursively by axis-aligned planes, then take the
// exact hull of the mesh's own triangles inside each part's voxels.
// When the triangles meet more voxels in all than `max_meetings` (a soup of
// large triangles crossing one another, whose exact hulls would cost
// minutes and gigabytes), each part is instead the hull of its voxels held
// to the mesh's box: it stands up to a voxel (1/64 of the mesh's longest
// side) proud of the surface. Deterministic; may be empty.
Decomposition decompose(const zorvane_mesh::MeshData& mesh);
Decomposition decompose_with(const zorvane_mesh::MeshData& mesh, const DecomposeParameters& params);

// ---- Cache ------------------------------------------------------------------

// The folder `vhacd` under the cache root: ZORVANE_CACHE_DIR when present
// (even empty), else $HOME/.cache/zorvane, else a per-user folder in the
// system's temporary directory. Reads the environment on every call;
// creates nothing.
std::filesystem::path cache_dir();

// "{:x}-{:016x}.json": the file length in hex, then the SipHash-1-3 key of
// the bytes and the scale's bit patterns.
std::string cache_file_name(std::string_view file_bytes, const Eigen::Vector3d& scale);

// Stores the decomposition under `file_name` in the cache folder; silent on
// any failure. Written to a fresh temporary file and renamed into place.
// Returns the text it stored, none when it stored nothing.
std::optional<std::string> write_cache(const std::string& file_name, const Decomposition& parts);

// The cached decomposition, or none when the file is missing, unreadable
// or not an array of parts of three-number points.
std::optional<Decomposition> read_cache(const std::string& file_name);
// The same in two steps: the file's text as stored, then its parts.
std::optional<std::string> read_cache_text(const std::string& file_name);
std::optional<Decomposition> parse_cache(std::string_view text);

// ---- Hull cache ---------------------------------------------------------------
// What a decomposition's point sets become (each piece's hull: its vertices,
// their grid copies, its face loops and its support walk's table of starts),
// kept in the folder `hulls` beside `vhacd` under the same rules, named by
// the point sets' cached text: building hulls from points is most of a
// cached mesh's load, reading them back is little.

// The folder `hulls` under the cache root (as cache_dir, creating nothing).
std::filesystem::path hull_cache_dir();

// "{:x}-{:016x}.hull": the length of the point sets' cached text in hex,
// then the SipHash-1-3 key of the hull file's layout, the hull computer's
// version and that text.
std::string hull_cache_file_name(std::string_view points_text);

// Stores the hulls of `compound` (a compound of convex polyhedra at the
// identity pose, as compound_from_point_sets builds from the parts in
// `points_text`) under hull_cache_file_name(points_text); silent on any
// failure, written like write_cache. The file repeats its name's key and
// ends with a checksum of its content.
void write_hull_cache(std::string_view points_text, const Shape& compound);

// The compound kept for `points_text`: the very shape its parts build.
// None when the file is missing, larger than the cache allows, of another
// layout, hull computer or key, damaged (its checksum), or not hulls fit to
// be solids.
std::optional<ShapeHandle> read_hull_cache(std::string_view points_text);

}  // namespace zorvane_collide::mesh
