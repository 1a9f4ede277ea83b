#include "zorvane_collide/mesh/collision_mesh.hpp"

#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/detail/hull.hpp"
#include "zorvane_mesh/load.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_mesh/stl.hpp"

namespace zorvane_collide::mesh {
namespace {

using zorvane_base::cat;
using zorvane_mesh::MeshData;

// Parses bytes already read, by the path's extension. OBJ files are read
// without their MTL files: collision needs no colours.
zorvane_base::Result<MeshData, CollideError> parse_for_collision(const std::filesystem::path& path,
                                                                std::string_view bytes) {
  const std::string shown = path.string();
  const std::string ext = zorvane_mesh::lower_extension(path);
  zorvane_base::Result<MeshData, zorvane_mesh::MeshError> mesh = std::unexpected(zorvane_mesh::mesh_error::NoTriangles{});
  if (ext == "stl") {
    mesh = zorvane_mesh::parse_stl(bytes);
  } else if (ext == "obj") {
    mesh = zorvane_mesh::parse_obj_with_materials(bytes, {});
  } else {
    return std::unexpected(CollideError(collide_error::Mesh{cat(shown, ": unsupported mesh format `", ext, "` (stl/obj)")}));
  }
  if (!mesh) return std::unexpected(CollideError(collide_error::Mesh{cat(shown, ": ", mesh.error().message())}));
  return std::move(*mesh);
}

zorvane_base::Result<std::string, CollideError> read_for_collision(const std::filesystem::path& path) {
  auto bytes = zorvane_mesh::read_file_bytes(path);
  if (!bytes) return std::unexpected(CollideError(collide_error::Mesh{cat(path.string(), ": ", bytes.error().reason())}));
  return std::move(*bytes);
}

}  // namespace

zorvane_base::Result<MeshData, CollideError> load_mesh_data(const std::filesystem::path& path,
                                                           const Eigen::Vector3d& scale) {
  auto bytes = read_for_collision(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto mesh = parse_for_collision(path, *bytes);
  if (!mesh) return std::unexpected(mesh.error());
  return mesh->scaled({scale.x(), scale.y(), scale.z()});
}

namespace {

std::string triple(double x, double y, double z) {
  return cat("(", zorvane_base::fmt_num(x), ", ", zorvane_base::fmt_num(y), ", ", zorvane_base::fmt_num(z), ")");
}

// The mesh as the decomposition may take it, scaled in place, or why not:
// its size past the budget, or a number that is not finite or too large,
// each named (a NaN left in would be dropped with its triangles, and a
// coordinate near 1e100 overflows the hulls' volumes; either ended as a
// decomposition without parts).
zorvane_base::Result<void, CollideError> scale_for_decomposition(const std::filesystem::path& path, MeshData& mesh,
                                                                 const Eigen::Vector3d& scale) {
  const auto refuse = [&](std::string why) {
    return std::unexpected(CollideError(collide_error::Mesh{cat(path.string(), ": ", why)}));
  };
  if (mesh.triangles.size() > kMaxDecomposedTriangles)
    return refuse(cat(mesh.triangles.size(), " triangles, more than the ", kMaxDecomposedTriangles,
                      " a collision mesh may have"));
  if (!scale.allFinite()) return refuse(cat("scale ", triple(scale.x(), scale.y(), scale.z()), " is not finite"));
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const auto& v = mesh.vertices[i];
    if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2])))
      return refuse(cat("vertex ", i + 1, " is ", triple(v[0], v[1], v[2]), ", not a finite point"));
  }
  // As MeshData::scaled, without a second copy of a large mesh.
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    auto& v = mesh.vertices[i];
    for (int a = 0; a < 3; ++a) v[a] *= scale[a];
    if (!(std::abs(v[0]) <= kMaxMeshReach && std::abs(v[1]) <= kMaxMeshReach && std::abs(v[2]) <= kMaxMeshReach))
      return refuse(cat("scaled by ", triple(scale.x(), scale.y(), scale.z()), ", vertex ", i + 1, " lies at ",
                        triple(v[0], v[1], v[2]), ", more than ", zorvane_base::fmt_num(kMaxMeshReach),
                        " m from the mesh's origin"));
  }
  return {};
}

zorvane_base::Result<ShapeHandle, CollideError> compound_through_disk(const std::filesystem::path& path,
                                                                     std::string_view bytes,
                                                                     const Eigen::Vector3d& scale,
                                                                     const std::string& file_name) {
  // The hulls kept for the cached points first (their text names them, so
  // points edited or rewritten name other hulls), then the points.
  if (const auto text = read_cache_text(file_name)) {
    if (auto hulls = read_hull_cache(*text)) return std::move(*hulls);
    if (const auto cached = parse_cache(*text)) {
      if (auto compound = compound_from_point_sets(*cached)) {
        write_hull_cache(*text, **compound);
        return compound;
      }
    }
  }
  auto mesh = parse_for_collision(path, bytes);
  if (!mesh) return std::unexpected(mesh.error());
  if (auto ok = scale_for_decomposition(path, *mesh, scale); !ok) return std::unexpected(ok.error());
  const Decomposition parts = decompose(*mesh);
  auto compound = compound_from_point_sets(parts);
  if (!compound) return compound;
  if (const auto text = write_cache(file_name, parts)) write_hull_cache(*text, **compound);
  return compound;
}

// Shapes by their cache folder and file name (the bytes' length and key
// with the scale), oldest first for eviction. Shapes are immutable, so sharing one
// across threads and scenes is safe.
struct SharedShapes {
  static constexpr std::size_t kKept = 256;
  std::mutex mutex;
  std::map<std::string, ShapeHandle, std::less<>> by_name;
  std::deque<std::string> order;
};

SharedShapes& shared_shapes() {
  static SharedShapes shapes;
  return shapes;
}

}  // namespace

zorvane_base::Result<ShapeHandle, CollideError> load_mesh_compound(const std::filesystem::path& path,
                                                                   const Eigen::Vector3d& scale) {
  auto bytes = read_for_collision(path);
  if (!bytes) return std::unexpected(bytes.error());
  return compound_through_disk(path, *bytes, scale, cache_file_name(*bytes, scale));
}

zorvane_base::Result<ShapeHandle, CollideError> load_mesh_compound_shared(const std::filesystem::path& path,
                                                                          const Eigen::Vector3d& scale) {
  auto bytes = read_for_collision(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string file_name = cache_file_name(*bytes, scale);
  // Keyed by the cache folder too: a process that moves its cache (a test
  // per folder, say) meets its meshes afresh there.
  std::string key = cache_dir().string() + '\n' + file_name;
  SharedShapes& shared = shared_shapes();
  {
    const std::lock_guard lock(shared.mutex);
    if (const auto it = shared.by_name.find(key); it != shared.by_name.end()) return it->second;
  }
  // Built outside the lock: two threads meeting the same new mesh both
  // build it, and the first one stored is kept.
  auto compound = compound_through_disk(path, *bytes, scale, file_name);
  if (!compound) return compound;
  const std::lock_guard lock(shared.mutex);
  const auto [it, fresh] = shared.by_name.emplace(key, *compound);
  if (fresh) {
    shared.order.push_back(std::move(key));
    if (shared.order.size() > SharedShapes::kKept) {
      shared.by_name.erase(shared.order.front());
      shared.order.pop_front();
    }
  }
  return it->second;
}

zorvane_base::Result<ShapeHandle, CollideError> mesh_to_trimesh(const MeshData& mesh) {
  std::vector<Eigen::Vector3d> vertices;
  vertices.reserve(mesh.vertices.size());
  for (const auto& v : mesh.vertices) vertices.emplace_back(v[0], v[1], v[2]);
  return Shape::trimesh(std::move(vertices), mesh.triangles);
}

zorvane_base::Result<ShapeHandle, CollideError> compound_from_point_sets(const Decomposition& parts) {
  std::vector<CompoundChild> children;
  std::vector<Eigen::Vector3d> points;
  for (const auto& set : parts) {
    points.clear();
    for (const auto& p : set) points.emplace_back(p[0], p[1], p[2]);
    if (auto hull = Shape::convex_hull(points)) children.push_back({Pose::identity(), std::move(*hull)});
  }
  if (children.empty())
    return std::unexpected(CollideError(collide_error::Mesh{"convex decomposition produced no parts (degenerate mesh?)"}));
  return Shape::compound(std::move(children));
}

}  // namespace zorvane_collide::mesh
