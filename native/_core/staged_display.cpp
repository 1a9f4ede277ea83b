/*
 * Turns stage meshes into content-named OBJ and MTL files under the cache root and shows them as
 * display-only obstacles. mesh_content_hash folds the exact bits of vertices, triangle indices and
 * face colours into an FNV-1a key, and write_cached_obj names both files by that key, rewriting
 * one only when the bytes on disk differ. show_staged writes every stage's files first, places the
 * stages in a copy of the timeline's scene, builds and checks the staged timeline there, and only
 * then changes the live hub. The scene copy and the staged timeline become the returned object.
 */
#include "_core/staged_display.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/hub/scene_hub.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/cache_root.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_scene/carve/carve.hpp"
#include "zorvane_session/bakes.hpp"
#include "zorvane_session/presentation.hpp"
#include "zorvane_session/timeline_message.hpp"

namespace _core {

namespace fs = std::filesystem;
using zorvane_base::cat;

std::filesystem::path cache_base() { return zorvane_base::cache_root().path; }

namespace staged_display_file {
namespace {

// The standard FNV-1a 64-bit offset basis and prime.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Feeds the eight bytes least significant first, so the key follows little-endian byte order on
// any host; each byte is xored in before the multiply, as FNV-1a requires.
inline std::uint64_t fnv_u64(std::uint64_t h, std::uint64_t bits) {
  for (int b = 0; b < 8; ++b) h = (h ^ ((bits >> (8 * b)) & 0xffu)) * kFnvPrime;
  return h;
}
// The same byte-wise step over four bytes.
inline std::uint64_t fnv_u32(std::uint64_t h, std::uint32_t bits) {
  for (int b = 0; b < 4; ++b) h = (h ^ ((bits >> (8 * b)) & 0xffu)) * kFnvPrime;
  return h;
}

// Fills from the right, shifting four bits per digit, so the text is always sixteen lowercase
// digits: 255 gives "00000000000000ff" and 0 gives sixteen zeros.
std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xfu];
  return out;
}

// The folder with its missing parents. The temporary-directory fallback
// must be a private folder of ours: another user could have planted it.
void make_folder(const fs::path& folder) {
  // Read here for its shared_tmp flag; the folder check below applies only to that fallback.
  const zorvane_base::CacheRoot root = zorvane_base::cache_root();
  std::error_code ec;
  // An existing folder is not an error for create_directories.
  fs::create_directories(folder, ec);
  if (ec) raise_io(zorvane_base::os_error_text(ec.value()));
  // cache_folder is given the folder's path relative to the cache root.
  if (root.shared_tmp && !zorvane_base::cache_folder(fs::relative(folder, root.path, ec).string(), false))
    raise_io(zorvane_base::os_error_text(EACCES));
}

// Whether the file at `path` itself (a link is not followed) holds exactly
// `bytes`. A cache file is named by its mesh, not by what it holds: one cut
// short by a crash, edited, or replaced by a link must not be shown as the
// mesh its name stands for.
bool holds(const fs::path& path, std::string_view bytes) {
  zorvane_base::ReadOptions read;
  read.follow_links = false;
  // The read is capped at the size of the expected text.
  read.max_bytes = bytes.size();
  const auto existing = zorvane_base::read_whole_file(path, read);
  // A missing or unreadable file yields no value and so counts as not holding the text.
  return existing && *existing == bytes;
}

}  // namespace
}  // namespace staged_display_file

// The parent folder is checked first, so a missing one raises instead of being created.
void write_or_raise(const fs::path& path, std::string_view bytes) {
  refuse_missing_folder(path.native());
  if (auto written = zorvane_base::write_whole_file(path, bytes); !written) raise_io(written.error().reason());
}

void save_obj_with_mtl(const fs::path& path, const zorvane_mesh::MeshData& mesh) {
  fs::path mtl = path;
  mtl.replace_extension("mtl");
  const fs::path leaf = path.filename();
  // A path such as "out/" has an empty leaf and is refused before anything is written.
  if (leaf.empty() || leaf == "." || leaf == "..") raise_value("path has no file name");
  // Only the MTL's leaf name goes into the OBJ text, so the OBJ refers to its sibling file by
  // relative name.
  const auto [obj_text, mtl_text] = zorvane_mesh::to_obj_with_mtl(mesh, zorvane_base::utf8_lossy(mtl.filename().string()));
  write_or_raise(path, obj_text);
  write_or_raise(mtl, mtl_text);
}

// Hashes all vertices, then all triangles, then all colours. std::bit_cast hashes exact bits, so
// 0.0 and -0.0 give different keys. An empty mesh hashes to the offset basis.
std::uint64_t mesh_content_hash(const zorvane_mesh::MeshData& mesh) {
  using namespace staged_display_file;
  std::uint64_t h = kFnvOffset;
  for (const auto& v : mesh.vertices)
    for (const double x : v) h = fnv_u64(h, std::bit_cast<std::uint64_t>(x));
  for (const auto& t : mesh.triangles)
    for (const std::uint32_t i : t) h = fnv_u32(h, i);
  for (const auto& c : mesh.face_colors)
    for (const float x : c) h = fnv_u32(h, std::bit_cast<std::uint32_t>(x));
  return h;
}

std::string write_cached_obj(const fs::path& folder, const zorvane_mesh::MeshData& mesh) {
  using namespace staged_display_file;
  make_folder(folder);
  const std::string key = hex16(mesh_content_hash(mesh));
  const std::string mtl_name = key + ".mtl";
  const fs::path obj = folder / (key + ".obj");
  const fs::path mtl = folder / mtl_name;
  // The MTL is named without the folder, so the OBJ refers to it as a sibling.
  auto [obj_text, mtl_text] = zorvane_mesh::to_obj_with_mtl(mesh, mtl_name);
  // The MTL first: an OBJ that exists is never without its materials.
  if (!holds(mtl, mtl_text)) write_or_raise(mtl, mtl_text);
  // A file that already holds identical text is left untouched, so repeated runs do not rewrite
  // the cache.
  if (!holds(obj, obj_text)) write_or_raise(obj, obj_text);
  return obj.string();
}

zorvane_collide::ObstacleCollider stage_box_collider(const zorvane_mesh::MeshData& mesh) {
  // The starting value covers an empty mesh: a box 2e-6 m on each side.
  Eigen::Vector3d half = Eigen::Vector3d::Constant(1e-6);
  if (!mesh.vertices.empty()) {
    // lo starts at +inf and hi at -inf, so the first vertex sets both.
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d hi = -lo;
    for (const auto& v : mesh.vertices) {
      const Eigen::Vector3d p(v[0], v[1], v[2]);
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
    }
    // Example: x from -1 to 3 gives a half extent of 2. An axis with no spread, as in a flat mesh,
    // is raised to 1e-6.
    half = (0.5 * (hi - lo)).cwiseMax(Eigen::Vector3d::Constant(1e-6));
  }
  return zorvane_collide::ObstacleCollider::from_shape(zorvane_collide::Shape::cuboid(half));
}

namespace staged_display_file {
namespace {

// Pads to at least three digits: target "arm", suffix "_carve", i 7 gives "arm_carve/007", while i
// 1234 gives "arm_carve/1234".
std::string stage_name(std::string_view target, std::string_view suffix, std::size_t i) {
  std::string number = cat(i);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return cat(target, suffix, "/", number);
}

}  // namespace
}  // namespace staged_display_file

nb::object show_staged(hub::SceneHub& hub, const SequenceTimeline& timeline, std::string_view target,
                       const zorvane_base::Pose& pose, std::span<const StageMesh> stages, const StagedLook& look,
                       const std::function<void(zorvane_scene::rollout::SequenceTimeline&)>& amend) {
  using namespace staged_display_file;
  const fs::path folder = cache_base() / look.folder;
  std::vector<zorvane_session::DisplayStage> items;
  std::vector<double> times;
  items.reserve(stages.size());
  times.reserve(stages.size());
  // Every stage's files are written in this loop before either scene is touched.
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::string path = write_cached_obj(folder, *stages[i].mesh);
    items.push_back({stage_name(target, look.suffix, i), zorvane_model::Mesh{path, Eigen::Vector3d::Ones()},
                     stage_box_collider(*stages[i].mesh)});
    times.push_back(stages[i].time);
  }
  zorvane_session::DisplayLook shown{pose, zorvane_scene::Material{look.metalness, look.roughness, std::nullopt,
                                                                   std::nullopt},
                                     look.legend};
  // The prefix that marks earlier stages of this target and look, handed to placement so that
  // leftovers from a longer run can be removed.
  const std::string stale = cat(target, look.suffix, "/");

  zorvane_scene::Scene copy = timeline.scene();
  // Returns the names the copy actually used, in stage order, and they are paired with times by
  // index.
  std::vector<std::string> names = zorvane_session::place_display_stages(copy, items, shown, stale);
  auto staged = zorvane_scene::carve::staged_timeline(timeline.timeline, target, pose, names, times);
  if (amend) amend(staged);
  // Refused before the live scene changes, so a failure changes nothing.
  ok_or_raise(zorvane_session::timeline_fits(copy, staged));

  std::vector<std::string> live = zorvane_session::add_display_stages(hub, std::move(items), shown, stale);
  // Rebuilding discards the earlier amendment, so amend runs again on the new timeline.
  if (live != names) {
    // The live scene chose other names (another obstacle took one): the
    // windows follow what the studios show.
    staged = zorvane_scene::carve::staged_timeline(timeline.timeline, target, pose, live, times);
    if (amend) amend(staged);
  }
  // Sent to the hub together with the scene copy that was checked above.
  ok_or_raise(zorvane_session::emit_timeline(hub, copy, staged));
  return timeline_object(std::move(staged), std::move(copy));
}

}  // namespace _core
