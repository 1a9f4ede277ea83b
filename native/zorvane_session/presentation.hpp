#pragma once
// The session's edits of what the studio only shows: effects bound to a
// signal at a robot's tool point, toolpaths and their check marks,
// display-only meshes (a coating film, the stages of a carve or paint
// animation), and several cameras at once. Each changes the scene in one
// hold of its lock and sends after releasing it, only after a success.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_scene/records/seq/optics.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// Inserts or replaces every camera, after the checks each meets alone; the
// first refusal is returned and leaves the cameras as they were (none of
// the list is kept). Sends the cameras, then the bill of materials.
zorvane_base::Result<void, SessionError> upsert_cameras(SessionHost& host, std::vector<zorvane_scene::seq::Camera> cameras);

// The four effects; each sends the effects message.
zorvane_base::Result<void, SessionError> add_weld_flash(SessionHost& host, std::string_view name,
                                                        std::string_view signal, std::string_view robot);
// "spray cone `{}`: length and radius must be positive, got {} / {}".
zorvane_base::Result<void, SessionError> add_spray_cone(SessionHost& host, std::string_view name,
                                                        std::string_view signal, std::string_view robot,
                                                        double length, double radius);
zorvane_base::Result<void, SessionError> add_cut_trace(SessionHost& host, std::string_view name,
                                                       std::string_view signal, std::string_view robot,
                                                       std::optional<std::string> spin_link);
zorvane_base::Result<void, SessionError> add_spin(SessionHost& host, std::string_view name, std::string_view signal,
                                                  std::string_view robot, std::string_view link);

// Stores the toolpath, replacing one of its name in place; the marks of its
// name go. Sends the toolpaths.
void add_toolpath(SessionHost& host, zorvane_scene::toolpath::Toolpath path);
// The marks of a check of `checked`, stored only while the scene's toolpath
// of that name is still the one checked (a redefinition made while the
// check ran keeps its own, empty, marks); the toolpath error's text when
// the toolpath is gone. Sends the toolpaths when marks were stored.
zorvane_base::Result<void, std::string> store_check_marks(SessionHost& host,
                                                          const zorvane_scene::toolpath::Toolpath& checked,
                                                          std::vector<zorvane_scene::PathMark> marks);

// The marks of that name go, then every toolpath of that name; true when a
// toolpath went (marks alone do not count), and only then are the
// toolpaths sent.
bool remove_toolpath(SessionHost& host, std::string_view name);
// Replaces the toolpath's check marks; the toolpath error's text for an
// unknown toolpath. Sends the toolpaths.
zorvane_base::Result<void, std::string> set_toolpath_marks(SessionHost& host, std::string_view name,
                                                           std::vector<zorvane_scene::PathMark> marks);

// What a display-only mesh is drawn with.
struct DisplayLook {
  zorvane_base::Pose pose;
  std::optional<zorvane_scene::Material> material;
  std::optional<zorvane_scene::Legend> legend;
};
// Shows a mesh that never collides under `name` (replacing an obstacle of
// that name), hiding `hide` first ("unknown obstacle `{}`", nothing
// changed); the name it got. Sends the obstacles and the state.
zorvane_base::Result<std::string, SessionError> show_display_mesh(SessionHost& host, std::string_view name,
                                                                  zorvane_model::Geometry geometry,
                                                                  zorvane_collide::ObstacleCollider collider,
                                                                  const DisplayLook& look,
                                                                  const std::optional<std::string>& hide);
// One stage of a carve or paint animation.
struct DisplayStage {
  std::string name;
  zorvane_model::Geometry geometry;
  zorvane_collide::ObstacleCollider collider;
};
// Adds every stage (replacing obstacles of their names) at the shared look,
// none colliding; the names they got, in order. With `stale` (the stage
// names' common prefix, such as "billet_cut/"), obstacles named that prefix
// and digits that are not among the new names go first: stages of an
// earlier, longer run would otherwise show without a track. Always sends
// the obstacles and the state.
std::vector<std::string> add_display_stages(SessionHost& host, std::vector<DisplayStage> stages,
                                            const DisplayLook& look, std::string_view stale = {});
// The same edits on a scene of the caller's (a timeline's scene copy);
// sends nothing.
std::vector<std::string> place_display_stages(zorvane_scene::Scene& scene, std::span<const DisplayStage> stages,
                                              const DisplayLook& look, std::string_view stale = {});

}  // namespace zorvane_session
