// The hub's project documents: the scene written as one, and a document
// text applied to the live scene as a whole or not at all.

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/project/script/python_script.hpp"
#include "zorvane_session/emits.hpp"

namespace _core::hub {

using zorvane_base::Result;
using zorvane_scene::Scene;
using zorvane_scene::project::ProjectError;
using zorvane_scene::project::ProjectFile;
using zorvane_base::cat;

namespace {

namespace fs = std::filesystem;

// The file `path` names, when it lies below one of `roots`, both resolved
// (links and "..") first; none otherwise.
std::optional<fs::path> under_roots(const std::string& path, std::span<const fs::path> roots) {
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  for (const fs::path& root : roots) {
    const fs::path base = fs::canonical(root, ec);
    if (ec) continue;
    auto r = base.begin();
    auto f = file.begin();
    bool inside = true;
    for (; r != base.end(); ++r, ++f) {
      if (f == file.end() || *r != *f) {
        inside = false;
        break;
      }
    }
    if (inside && f != file.end()) return file;
  }
  return std::nullopt;
}

// A document from a client names files only the cell already uses or
// files under the served roots: its obstacles' meshes and visual assets
// would otherwise be opened here and served to anyone with the studio.
// The files found under the roots are added to `checked` as they were
// found, so the studio serves those and no link swapped in since.
Result<void, ProjectError> check_asset_paths(const Scene& scene, const ProjectFile& document,
                                             std::span<const fs::path> roots,
                                             std::vector<std::pair<std::string, fs::path>>& checked) {
  const auto allowed = [&](const std::string& obstacle, const std::string& path) -> Result<void, ProjectError> {
    if (scene_uses(scene, path)) return {};
    if (auto file = under_roots(path, roots)) {
      checked.emplace_back(path, std::move(*file));
      return {};
    }
    return std::unexpected(ProjectError::scene(cat("obstacle `", obstacle, "`: file `", path,
                                                   "` is neither used by this cell nor under the studio's folder; "
                                                   "an uploaded project may name no other file")));
  };
  for (const auto& o : document.obstacles) {
    if (const auto* mesh = std::get_if<zorvane_scene::wire::GeometryMsg::Mesh>(&o.geometry))
      if (auto ok = allowed(o.name, mesh->url); !ok) return ok;
    if (o.visual_asset)
      if (auto ok = allowed(o.name, o.visual_asset->url); !ok) return ok;
  }
  return {};
}

// Prepares the collision shapes of the document's mesh obstacles into the
// process's shared mesh cache, with no hub lock held; what cannot be
// prepared is left to the apply, which says why. One mesh after another
// on the calling thread, whose interrupt poll (a server's stop) thus
// reaches every one of them: a pool's worker would run its mesh to the
// end.
void prepare_meshes(const ProjectFile& document) {
  for (const auto& o : document.obstacles) {
    if (!std::holds_alternative<zorvane_scene::wire::GeometryMsg::Mesh>(o.geometry)) continue;
    if (auto geometry = zorvane_scene::wire::geometry_from_msg(o.geometry))
      (void)zorvane_collide::ObstacleCollider::from_geometry(*geometry);
  }
}

}  // namespace

Result<ProjectFile, ProjectError> SceneHub::project() const {
  return m_scene.with([](const Scene& scene) { return zorvane_scene::project::to_project(scene); });
}

Result<std::string, ProjectError> SceneHub::project_json() const {
  auto document = project();
  if (!document) return std::unexpected(std::move(document.error()));
  // Written without the lock: the document is a copy.
  return document->to_json_checked();
}

Result<std::string, ProjectError> SceneHub::python_code(bool embed_catalog) const {
  return m_scene.with([&](const Scene& scene) -> Result<std::string, ProjectError> {
    auto document = zorvane_scene::project::to_project(scene);
    if (!document) return std::unexpected(std::move(document.error()));
    return zorvane_scene::project::generate_python_impl(*document, embed_catalog);
  });
}

Result<void, ProjectError> SceneHub::apply_project_text(std::string_view text, std::span<const fs::path> roots) {
  auto document = ProjectFile::from_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // Preparing a mesh for collision may take seconds: it is done before the
  // scene lock is taken, for the meshes the document may name, so the
  // cell is answered meanwhile; the apply below then finds them prepared.
  auto allowed = std::as_const(m_scene).with([&](const Scene& scene) -> Result<void, ProjectError> {
    std::vector<std::pair<std::string, fs::path>> checked;
    return check_asset_paths(scene, *document, roots, checked);
  });
  if (!allowed) return allowed;
  prepare_meshes(*document);
  Result<void, ProjectError> applied = m_scene.with([&](Scene& scene) -> Result<void, ProjectError> {
    std::vector<std::pair<std::string, fs::path>> checked;
    if (auto ok = check_asset_paths(scene, *document, roots, checked); !ok) return ok;
    // Every step works on a copy, which replaces the scene only when all
    // of them succeeded.
    Scene copy = scene;
    if (auto ok = zorvane_scene::project::apply_project(copy, *document, zorvane_scene::project::RobotFit::Same); !ok)
      return ok;
    scene = std::move(copy);
    // Lock order: scene, then mesh registry.
    register_resolved(checked);
    return {};
  });
  if (!applied) return applied;
  // Studios that connect later must not be replayed a recording of the
  // cell this document replaced.
  set_recording(std::nullopt);
  // The robots are the ones the document had to fit, so the scene
  // description stands: the studios are sent the refresh set alone.
  if (has_listeners())
    with_scene_emitting(
        [&](const Scene& scene, Messages& out) { out = zorvane_session::refresh_messages_locked(*this, scene); });
  return applied;
}

}  // namespace _core::hub
