/*
 * Applies the session's presentation edits: cameras, signal-driven effects, toolpaths and their
 * marks, and display-only obstacles. Each edit runs inside one with_scene hold, and the matching
 * message (cameras, effects, toolpaths, or obstacles and state) is sent after the hold. Most
 * functions send only on success or change, while add_toolpath and add_display_stages always send.
 * Display obstacles go through add_display, which adds the geometry, disables it for collision
 * checks and applies the look's material and legend. place_display_stages works on a Scene
 * directly and first clears numbered leftovers of an earlier run; add_display_stages wraps it in a
 * hold.
 */
#include "zorvane_session/presentation.hpp"

#include <algorithm>
#include <utility>

#include "zorvane_scene/records/toolpath/toolpath_error.hpp"
#include "zorvane_scene/records/toolpath/toolpath_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
using Done = zorvane_base::Result<void, SessionError>;

namespace {

// An effect edit: the scene's change in one hold, the effects after it.
template <class F>
Done effect_edit(SessionHost& host, F&& change) {
  // from_scene converts the scene's own Result into Done. The four effect adders below share this
  // path, and each sends effects only on success.
  Done done = host.with_scene([&](Scene& scene) { return from_scene(change(scene)); });
  if (done) emit_effects(host);
  return done;
}

// A display-only obstacle: drawn with the look, never in a collision
// check; a legend that does not apply is left off.
std::string add_display(Scene& scene, std::string_view name, zorvane_model::Geometry geometry,
                        zorvane_collide::ObstacleCollider collider, const DisplayLook& look) {
  // The scene may pick a name other than the one asked for, and every later step uses the returned
  // name.
  std::string chosen = scene.add_obstacle_with_collider(name, std::move(geometry), look.pose, std::move(collider));
  // If the chosen name cannot be found, the obstacle keeps the enabled flag and material it was
  // added with.
  if (const auto index = scene.obstacle_index(chosen)) {
    auto& o = scene.obstacles[index->value()];
    o.enabled = false;
    o.material = look.material;
  }
  (void)scene.set_obstacle_legend(chosen, look.legend);
  return chosen;
}

}  // namespace

Done upsert_cameras(SessionHost& host, std::vector<zorvane_scene::seq::Camera> cameras) {
  for (const auto& camera : cameras) {
    // Each camera goes through its wire message and back first, so a record that would not read
    // back is refused before the lock is taken and before anything changes.
    if (auto checked = zorvane_scene::wire::camera_from_msg(zorvane_scene::wire::camera_msg(camera)); !checked)
      return std::unexpected(SessionError(session_error::Record{std::move(checked.error())}));
  }
  Done done = host.with_scene([&](Scene& scene) -> Done {
    // All or nothing: a refused camera puts the list back as it was.
    auto before = scene.cameras;
    for (auto& camera : cameras) {
      if (auto r = scene.upsert_camera(std::move(camera)); !r) {
        scene.cameras = std::move(before);
        return std::unexpected(SessionError(std::move(r.error())));
      }
    }
    return {};
  });
  if (done) emit_cameras(host);
  return done;
}

Done add_weld_flash(SessionHost& host, std::string_view name, std::string_view signal, std::string_view robot) {
  return effect_edit(host, [&](Scene& scene) { return scene.add_weld_flash(name, signal, robot); });
}

Done add_spray_cone(SessionHost& host, std::string_view name, std::string_view signal, std::string_view robot,
                    double length, double radius) {
  return effect_edit(host, [&](Scene& scene) { return scene.add_spray_cone(name, signal, robot, length, radius); });
}

Done add_cut_trace(SessionHost& host, std::string_view name, std::string_view signal, std::string_view robot,
                   std::optional<std::string> spin_link) {
  return effect_edit(host,
                     [&](Scene& scene) { return scene.add_cut_trace(name, signal, robot, std::move(spin_link)); });
}

Done add_spin(SessionHost& host, std::string_view name, std::string_view signal, std::string_view robot,
              std::string_view link) {
  return effect_edit(host, [&](Scene& scene) { return scene.add_spin(name, signal, robot, link); });
}

void add_toolpath(SessionHost& host, zorvane_scene::toolpath::Toolpath path) {
  host.with_scene([&](Scene& scene) { scene.add_toolpath(std::move(path)); });
  emit_toolpaths(host);
}

zorvane_base::Result<void, std::string> store_check_marks(SessionHost& host,
                                                          const zorvane_scene::toolpath::Toolpath& checked,
                                                          std::vector<zorvane_scene::PathMark> marks) {
  namespace tp = zorvane_scene::toolpath;
  // The record is built before the lock is taken. Comparing message forms then tells whether the
  // toolpath changed after it was checked.
  const tp::ToolpathMsg record = tp::toolpath_msg(checked);
  auto stored = host.with_scene([&](Scene& scene) -> zorvane_base::Result<bool, std::string> {
    const tp::Toolpath* now = scene.toolpath(checked.name);
    if (!now) return std::unexpected(tp::ToolpathError::unknown_toolpath(checked.name).message());
    // A toolpath that changed since the check returns false: the marks are dropped without an
    // error, and no message is sent.
    if (!(tp::toolpath_msg(*now) == record)) return false;
    if (auto r = scene.set_toolpath_marks(checked.name, std::move(marks)); !r) return std::unexpected(r.error().message());
    return true;
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) emit_toolpaths(host);
  return {};
}

bool remove_toolpath(SessionHost& host, std::string_view name) {
  // An unknown name yields false, and nothing is sent.
  const bool removed = host.with_scene([&](Scene& scene) { return scene.remove_toolpath(name); });
  if (removed) emit_toolpaths(host);
  return removed;
}

zorvane_base::Result<void, std::string> set_toolpath_marks(SessionHost& host, std::string_view name,
                                                           std::vector<zorvane_scene::PathMark> marks) {
  auto done = host.with_scene([&](Scene& scene) -> zorvane_base::Result<void, std::string> {
    if (auto r = scene.set_toolpath_marks(name, std::move(marks)); !r) return std::unexpected(r.error().message());
    return {};
  });
  if (done) emit_toolpaths(host);
  return done;
}

zorvane_base::Result<std::string, SessionError> show_display_mesh(SessionHost& host, std::string_view name,
                                                                  zorvane_model::Geometry geometry,
                                                                  zorvane_collide::ObstacleCollider collider,
                                                                  const DisplayLook& look,
                                                                  const std::optional<std::string>& hide) {
  auto shown = host.with_scene([&](Scene& scene) -> zorvane_base::Result<std::string, SessionError> {
    if (hide) {
      // An unknown obstacle to hide refuses the whole call before anything changes. A known one is
      // only made invisible, not removed.
      const auto hidden = scene.obstacle_index(*hide);
      if (!hidden) return std::unexpected(SessionError(zorvane_scene::SceneError::unknown_obstacle(*hide)));
      scene.obstacles[hidden->value()].visible = false;
    }
    (void)scene.remove_obstacle(name);
    return add_display(scene, name, std::move(geometry), std::move(collider), look);
  });
  if (shown) emit_obstacles_and_state(host);
  return shown;
}

namespace {

// Stage obstacles of an earlier run: the prefix, then digits only.
void remove_stale_stages(Scene& scene, std::string_view stale, std::span<const DisplayStage> stages) {
  // An empty prefix removes nothing.
  if (stale.empty()) return;
  std::vector<std::string> gone;
  for (const auto& o : scene.obstacles) {
    const std::string_view name = o.name;
    // For example, with the prefix "stage", "stage12" is removed, while "stage", "stage_a" and
    // "stage12b" stay.
    if (!name.starts_with(stale) || name.size() == stale.size()) continue;
    const std::string_view tail = name.substr(stale.size());
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A name that is about to be placed again is skipped here, because the loop in
    // place_display_stages removes and re-adds it.
    if (std::any_of(stages.begin(), stages.end(), [&](const DisplayStage& s) { return s.name == name; })) continue;
    gone.push_back(o.name);
  }
  // The names are collected first and removed afterwards, because removing from scene.obstacles
  // inside the loop above would invalidate its iteration.
  for (const auto& name : gone) (void)scene.remove_obstacle(name);
}

}  // namespace

std::vector<std::string> place_display_stages(Scene& scene, std::span<const DisplayStage> stages,
                                              const DisplayLook& look, std::string_view stale) {
  remove_stale_stages(scene, stale, stages);
  std::vector<std::string> out;
  out.reserve(stages.size());
  for (const auto& stage : stages) {
    (void)scene.remove_obstacle(stage.name);
    // The returned names follow the order of stages and are the names the scene chose.
    out.push_back(add_display(scene, stage.name, stage.geometry, stage.collider, look));
  }
  return out;
}

std::vector<std::string> add_display_stages(SessionHost& host, std::vector<DisplayStage> stages,
                                            const DisplayLook& look, std::string_view stale) {
  auto names = host.with_scene([&](Scene& scene) { return place_display_stages(scene, stages, look, stale); });
  // This is sent even for an empty list, because removing stale stages may already have changed
  // the obstacles.
  emit_obstacles_and_state(host);
  return names;
}

}  // namespace zorvane_session
