// The mesh and visual-asset registries: every mesh file a message names gets
// a small, stable id, and a USD file also a package of the files the
// studio may fetch with it. An id is served only while the cell still
// uses its file: once no obstacle or robot does, the registry forgets the
// path (the id is never handed out again), so a file that was named once
// does not stay readable for the life of the hub.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_usd/stage/stage_files.hpp"

namespace _core::hub {

namespace fs = std::filesystem;
using zorvane_base::cat;

namespace {

// A path as a list of components: separators repeated or trailing do not
// count, nor does a "." inside the path; a leading "." does, and so does
// the root.
struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

Components components(std::string_view p) {
  Components c;
  c.rooted = p.starts_with('/');
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    const bool leading_dot = part == "." && !c.rooted && i == 0;
    if (!part.empty() && (part != "." || leading_dot)) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

// The final component when it is an ordinary name (not "..", not a
// leading "."), else none.
std::optional<std::string_view> file_name(const Components& c) {
  if (c.parts.empty()) return std::nullopt;
  const std::string_view last = c.parts.back();
  if (last == ".." || last == ".") return std::nullopt;
  return last;
}

// What follows the last "." of an ordinary final name whose first
// character is not that "."; lower-cased; empty when there is none.
std::string extension_of(const std::string& path) {
  const auto name = file_name(components(path));
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name->substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return ext;
}

// Every file the scene draws or collides with: obstacle and link meshes
// and the visual assets of either, as `f` is handed them in turn until it
// answers true.
template <class F>
bool any_asset_path(const zorvane_scene::Scene& scene, F&& f) {
  const auto shape = [&](const zorvane_model::Geometry& g, const std::optional<zorvane_model::VisualAsset>& asset) {
    if (const auto* mesh = std::get_if<zorvane_model::Mesh>(&g); mesh && f(mesh->path)) return true;
    return asset && f(asset->url);
  };
  for (const auto& o : scene.obstacles)
    if (shape(o.geometry, o.visual_asset)) return true;
  for (const auto& robot : scene.robots) {
    for (const auto& link : robot.model->links) {
      for (const auto& v : link.visuals)
        if (shape(v.geometry, v.visual_asset)) return true;
      for (const auto& c : link.collisions)
        if (shape(c.geometry, c.visual_asset)) return true;
    }
  }
  return false;
}

bool is_usd(const std::string& ext) { return ext == "usd" || ext == "usda" || ext == "usdc" || ext == "usdz"; }

fs::path absolute_of(const std::string& path) {
  if (path.starts_with('/')) return fs::path(path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(path) : cwd / path;
}

// The stage's package: its folder with the layers and assets confined to
// it. What the stage names outside is left out, each file reported once on
// standard error.
void say_unpackaged(const std::string& text) {
  const std::string line = cat("zorvane: USD assets: ", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The stage's package, or the stage file alone when it cannot be packaged
// (said so). Its files are every file the packaging read.
StagePackage package_stage(const std::string& path) {
  const fs::path abs = absolute_of(path);
  auto package = zorvane_usd::stage_package(path);
  if (!package) {
    say_unpackaged(package.error().message());
    return StagePackage{abs.parent_path(), abs, {abs}};
  }
  for (const std::string& s : package->skipped) say_unpackaged(s);
  return StagePackage{std::move(package->root), std::move(package->stage), std::move(package->files)};
}

// The stage's path below the package root, with "/" separators; the given
// path when the root does not lead it.
std::string relative_stage_path(const StagePackage& package, const std::string& given) {
  // The components are views into their text, so each text must outlive them.
  const std::string root_text = package.root.string();
  const Components root = components(root_text);
  const std::string stage_text = package.stage.string();
  const Components stage = components(stage_text);
  const bool led = root.rooted == stage.rooted && root.parts.size() <= stage.parts.size() &&
                   std::equal(root.parts.begin(), root.parts.end(), stage.parts.begin());
  std::string out;
  if (led) {
    for (std::size_t i = root.parts.size(); i < stage.parts.size(); ++i) {
      if (!out.empty()) out += '/';
      out += stage.parts[i];
    }
  } else {
    out = given;
  }
  out = zorvane_base::utf8_lossy(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The file `path` names with every link and "." or ".." resolved; empty
// when it cannot be found.
fs::path resolved_file(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? fs::path() : out;
}

// The id of `path` in the registry, registered when it is not (its file
// resolved now unless `resolved` is given); a given resolution replaces
// the one kept.
std::size_t register_mesh(std::vector<MeshFile>& meshes, const std::string& path, fs::path resolved) {
  const Components wanted = components(path);
  // A forgotten slot is empty and matches nothing: a file used again
  // after it was forgotten gets a new id.
  auto it = std::find_if(meshes.begin(), meshes.end(),
                         [&](const MeshFile& m) { return !m.path.empty() && components(m.path.native()) == wanted; });
  const auto id = static_cast<std::size_t>(it - meshes.begin());
  if (it == meshes.end())
    meshes.push_back(MeshFile{path, resolved.empty() ? resolved_file(path) : std::move(resolved)});
  else if (!resolved.empty())
    it->resolved = std::move(resolved);
  return id;
}

}  // namespace

void SceneHub::register_resolved(std::span<const std::pair<std::string, fs::path>> files) {
  m_meshes.with([&](std::vector<MeshFile>& meshes) {
    for (const auto& [path, resolved] : files) register_mesh(meshes, path, resolved);
  });
}

std::pair<std::string, std::string> SceneHub::mesh_url(const std::string& path) {
  std::string ext = extension_of(path);
  const std::size_t id = m_meshes.with([&](std::vector<MeshFile>& meshes) { return register_mesh(meshes, path, {}); });
  if (!is_usd(ext)) return std::make_pair(cat("/meshes/", static_cast<unsigned long long>(id)), std::move(ext));
  // Opening a stage is slow: the package is made with no mesh or visual
  // registry lock held, then kept unless another request stored one first;
  // the stage registry makes it once for all ids and robots naming the
  // stage.
  auto known = m_visuals.with([&](std::map<std::size_t, StagePackage>& visuals) -> std::optional<StagePackage> {
    auto entry = visuals.find(id);
    if (entry == visuals.end()) return std::nullopt;
    return entry->second;
  });
  if (!known) {
    auto package = stage_package_of(path);
    known = m_visuals.with([&](std::map<std::size_t, StagePackage>& visuals) {
      return visuals.emplace(id, std::move(package)).first->second;
    });
  }
  const std::string rel = relative_stage_path(*known, path);
  return std::make_pair(cat("/mesh-assets/", static_cast<unsigned long long>(id), "/", rel), std::move(ext));
}

std::optional<std::string> SceneHub::robot_asset_url(std::size_t robot, const std::string& path) const {
  const auto name = file_name(components(path));
  if (!name) return std::nullopt;
  return cat("/usd-assets/", static_cast<unsigned long long>(robot), "/", zorvane_base::utf8_lossy(*name));
}

bool scene_uses(const zorvane_scene::Scene& scene, const std::string& path) {
  const Components wanted = components(path);
  return any_asset_path(scene, [&](const std::string& used) { return components(used) == wanted; });
}

std::optional<MeshFile> SceneHub::mesh_file(std::size_t id) {
  // Lock order: scene, then mesh registry, then visual-asset registry.
  return m_scene.with_uncounted([&](const zorvane_scene::Scene& scene) {
    return m_meshes.with([&](std::vector<MeshFile>& meshes) -> std::optional<MeshFile> {
      if (id >= meshes.size() || meshes[id].path.empty()) return std::nullopt;
      MeshFile& m = meshes[id];
      if (scene_uses(scene, m.path.native())) {
        if (m.resolved.empty()) m.resolved = resolved_file(m.path);
        return m;
      }
      m = MeshFile{};
      m_visuals.with([&](std::map<std::size_t, StagePackage>& visuals) { visuals.erase(id); });
      return std::nullopt;
    });
  });
}

std::optional<fs::path> SceneHub::mesh_path(std::size_t id) {
  auto file = mesh_file(id);
  if (!file) return std::nullopt;
  return std::move(file->path);
}

std::optional<fs::path> package_file(const StagePackage& package, std::string_view relative) {
  const std::string wanted_text = (package.root / fs::path(std::string(relative))).string();
  const Components wanted = components(wanted_text);
  const auto listed = std::find_if(package.files.begin(), package.files.end(),
                                   [&](const fs::path& file) { return components(file.native()) == wanted; });
  if (listed == package.files.end()) return std::nullopt;
  // Listed is not enough: a link inside the package may point anywhere.
  std::error_code ec;
  const fs::path root = fs::canonical(package.root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(*listed, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return std::nullopt;
  return file;
}

std::optional<StagePackage> SceneHub::visual_asset_package(std::size_t id) {
  // Only while the cell still uses the stage (which forgets it otherwise).
  if (!mesh_path(id)) return std::nullopt;
  auto package = m_visuals.try_with([&](const std::map<std::size_t, StagePackage>& visuals) -> std::optional<StagePackage> {
    const auto entry = visuals.find(id);
    if (entry == visuals.end()) return std::nullopt;
    return entry->second;
  });
  if (!package || !*package) return std::nullopt;
  return std::move(**package);
}

std::optional<fs::path> SceneHub::visual_asset_path(std::size_t id, std::string_view relative) {
  auto package = visual_asset_package(id);
  if (!package) return std::nullopt;
  return package_file(*package, relative);
}

std::optional<StagePackage> SceneHub::robot_asset_package(std::size_t robot) const {
  const auto path = m_scene.with([&](const zorvane_scene::Scene& scene) -> std::optional<std::string> {
    if (robot >= scene.robots.size()) return std::nullopt;
    const zorvane_model::RobotSource* source = &scene.robots[robot].model->source;
    while (const auto* catalog = std::get_if<zorvane_model::RobotSource::Catalog>(&source->kind))
      source = &*catalog->inner;
    const auto* usd = std::get_if<zorvane_model::RobotSource::Usd>(&source->kind);
    if (!usd) return std::nullopt;
    return usd->path;
  });
  if (!path || !absolute_of(*path).has_parent_path()) return std::nullopt;
  // Packaged outside the scene lock (opening a stage is slow), once for the
  // stage as it stands on disk: a second request, or the visual asset of
  // the same stage, finds it packaged.
  return stage_package_of(*path);
}

namespace {

FileStamp stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

StagePackage SceneHub::stage_package_of(const std::string& path) const {
  const std::string key = absolute_of(path).string();
  return m_stages.with([&](std::map<std::string, KeptStage>& stages) {
    const auto kept = stages.find(key);
    if (kept != stages.end()) {
      const KeptStage& k = kept->second;
      bool same = true;
      for (std::size_t i = 0; i < k.package.files.size() && same; ++i)
        same = stamp_of(k.package.files[i]) == k.stamps[i];
      if (same) return k.package;
    }
    StagePackage package = package_stage(path);
    std::vector<FileStamp> stamps;
    stamps.reserve(package.files.size());
    for (const fs::path& f : package.files) stamps.push_back(stamp_of(f));
    stages.insert_or_assign(key, KeptStage{std::move(stamps), package});
    return package;
  });
}

}  // namespace _core::hub
