// The hub's project documents: the scene written as one, and a document
// text applied to the live scene as a whole or not at all.

#include "_core/hub/scene_hub.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_scene/project/script/python_script.hpp"
#include "zorvane_session/emits.hpp"

namespace _core::hub {

using zorvane_base::Result;
using zorvane_scene::Scene;
using zorvane_scene::project::ProjectError;
using zorvane_scene::project::ProjectFile;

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

Result<void, ProjectError> SceneHub::apply_project_text(std::string_view text) {
  auto document = ProjectFile::from_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  Result<void, ProjectError> applied = m_scene.with([&](Scene& scene) -> Result<void, ProjectError> {
    // Every step works on a copy, which replaces the scene only when all
    // of them succeeded.
    Scene copy = scene;
    if (auto ok = zorvane_scene::project::apply_project(copy, *document); !ok) return ok;
    scene = std::move(copy);
    return {};
  });
  if (!applied) return applied;
  // Studios that connect later must not be replayed a recording of the
  // cell this document replaced.
  set_recording(std::nullopt);
  // The robots are the ones the document had to fit, so the scene
  // description stands: the studios are sent the refresh set alone.
  if (has_listeners())
    for (const auto& m : zorvane_session::refresh_messages(*this)) emit(m);
  return applied;
}

}  // namespace _core::hub
