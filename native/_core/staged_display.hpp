#pragma once
// What every process animation shares: the cache root, content-named OBJ
// and MTL files under it, and the staged display, which turns the stage
// meshes of a process over a baked cycle (a carve, a paint film) into
// display-only obstacles with visibility windows, in the studios' live
// scene and in a copy of the timeline that it stores as the last bake.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_scene/obstacle.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace _core {

namespace hub {
class SceneHub;
}
struct SequenceTimeline;

// The root every cache folder lies under (ZORVANE_CACHE_DIR, else
// ~/.cache/zorvane, else a per-user folder in the temporary directory).
std::filesystem::path cache_base();

// FNV-1a 64 over the mesh's bytes: every vertex's x, y, z as little-endian
// doubles, every triangle's indices as little-endian u32, every face
// colour's r, g, b as little-endian f32.
std::uint64_t mesh_content_hash(const zorvane_mesh::MeshData& mesh);

// Writes the mesh as "{:016x}.obj" and ".mtl" (its content hash) into
// `folder`, created with its parents; the OBJ's path. A file already there
// is kept when it is a regular file (not a link) holding exactly the text
// the mesh renders to, and written anew otherwise. Each file is written
// under a temporary name and renamed, the MTL first, so an OBJ on disk
// always has its MTL. IOError with the system's text on failure.
std::string write_cached_obj(const std::filesystem::path& folder, const zorvane_mesh::MeshData& mesh);

// Writes `bytes` to `path` whole; IOError with the system's text on failure,
// or naming the missing folder on the way (none is created).
void write_or_raise(const std::filesystem::path& path, std::string_view bytes);

// Writes a process result's mesh as OBJ at `path` and its colours as the
// sibling MTL file (the path with the extension "mtl"), one material per
// colour; ValueError "path has no file name" for a path without a leaf.
void save_obj_with_mtl(const std::filesystem::path& path, const zorvane_mesh::MeshData& mesh);

// The display collider of a stage mesh: a box centred on the obstacle's
// origin whose half extents reach the mesh's farthest coordinates' spread
// (half of max − min per axis, at least 1e-6 m).
zorvane_collide::ObstacleCollider stage_box_collider(const zorvane_mesh::MeshData& mesh);

// One stage: its mesh in the target's frame and the cycle time it shows from.
struct StageMesh {
  const zorvane_mesh::MeshData* mesh = nullptr;
  double time = 0;
};

// An animation's own values.
struct StagedLook {
  std::string_view folder;  // under the cache root
  std::string_view suffix;  // stage i of target T is "{T}{suffix}/{i:03}"
  float metalness = 0;
  float roughness = 0;
  std::optional<zorvane_scene::Legend> legend;
};

// Registers the stages of `target` (at `pose`) in the timeline's scene
// copy and the live scene, replacing obstacles of the same names and
// removing stale higher-numbered stages of an earlier run; stores and
// sends the staged timeline (after `amend`, when given, has had its say)
// and returns it as a new SequenceTimeline object. Every refusal comes
// before the live scene changes: a cache write failure raises IOError
// with nothing registered.
nanobind::object show_staged(hub::SceneHub& hub, const SequenceTimeline& timeline, std::string_view target,
                             const zorvane_base::Pose& pose, std::span<const StageMesh> stages,
                             const StagedLook& look,
                             const std::function<void(zorvane_scene::rollout::SequenceTimeline&)>& amend = {});

}  // namespace _core
