/*
 * Carries out session edits of robots, obstacles and frames on a SessionHost. Each edit changes
 * the scene inside one hold taken through with_scene or with_posture, and most pass a scene error
 * on as a SessionError. After the hold returns and the edit succeeded, the edit sends the messages
 * studios redraw from: obstacles and state, state alone, frames, or the whole initial set. A
 * refused edit sends nothing and returns its error to the caller. update_poses and the inter-robot
 * edits check every name before changing anything, so a refusal leaves the scene as it was.
 */
#include "zorvane_session/edits.hpp"

#include <utility>

#include "zorvane_scene/wire/frames_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Obstacle;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;

namespace {

using Done = Result<void, SessionError>;

// The obstacle of that name, or "unknown obstacle `{}`".
Result<Obstacle*, SessionError> find_obstacle(Scene& scene, std::string_view name) {
  // The returned pointer points into scene.obstacles and is only meant for use inside the hold
  // that looked it up.
  const auto index = scene.obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  return &scene.obstacles[index->value()];
}

// Runs `change` on the named obstacle inside one hold; then obstacles and
// state when it succeeded.
template <class Change>
Done edit_obstacle(SessionHost& host, std::string_view name, Change change) {
  // Lookup and change happen in one hold, so no other edit can remove the obstacle in between;
  // change itself cannot fail.
  Done done = host.with_scene([&](Scene& scene) -> Done {
    auto obstacle = find_obstacle(scene, name);
    if (!obstacle) return std::unexpected(std::move(obstacle.error()));
    change(**obstacle);
    return {};
  });
  // The emit runs after with_scene has returned, outside the hold, and only on success.
  if (done) emit_obstacles_and_state(host);
  return done;
}

}  // namespace

// ---- robots -----------------------------------------------------------------------

Done set_joint_positions_for(SessionHost& host, const RobotSelect& robot, std::vector<double> positions) {
  // Joint positions go through with_posture, not with_scene, and success sends emit_after_motion's
  // messages in place of obstacles and state; the scene's own refusal comes back through
  // from_scene.
  Done done = host.with_posture([&](Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { return from_scene(scene.set_joint_positions_for(i, std::move(positions))); });
  });
  if (done) emit_after_motion(host);
  return done;
}

Done set_robot_base_pose_for(SessionHost& host, const RobotSelect& robot, const Pose& X_WB) {
  Done done = host.with_posture([&](Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { scene.set_robot_base_pose_for(i, X_WB); });
  });
  if (done) emit_after_motion(host);
  return done;
}

Result<std::string, SessionError> rename_robot(SessionHost& host, const RobotSelect& robot, std::string_view name) {
  // On success the result is the string scene.rename_robot returned.
  auto renamed = host.with_scene(
      [&](Scene& scene) { return on_robot(scene, robot, [&](RobotIndex i) { return scene.rename_robot(i, name); }); });
  // Every studio redraws the cell under the new name: the whole set is
  // built and sent even while none listens (the host then drops it).
  if (renamed) emit_initial_messages(host);
  return renamed;
}

namespace {

// Inserts the pair with the smaller (robot, link) first; the set keeps one
// entry for either order.
void insert_inter_robot_pair(Scene& scene, RobotIndex robot_a, LinkIndex link_a, RobotIndex robot_b,
                             LinkIndex link_b) {
  // Both sides become (robot number, link) pairs and are swapped when b orders before a, so (1,
  // link 3) with (0, link 5) and the reverse call store the same entry.
  zorvane_collide::RobotLink a{robot_a.value(), link_a};
  zorvane_collide::RobotLink b{robot_b.value(), link_b};
  if (b < a) std::swap(a, b);
  scene.inter_robot_allowed.insert({a, b});
}

}  // namespace

Done allow_inter_robot_collision(SessionHost& host, RobotIndex robot_a, LinkIndex link_a, RobotIndex robot_b,
                                 LinkIndex link_b) {
  // Both sides are checked before the pair is inserted, so a bad second side leaves the set
  // unchanged.
  Done done = host.with_scene([&](Scene& scene) -> Done {
    for (const auto& [robot, link] : {std::pair{robot_a, link_a}, std::pair{robot_b, link_b}}) {
      const auto index = resolve_robot(scene, robot);
      if (!index) return std::unexpected(index.error());
      const auto& model = *scene.robot_at(robot).model;
      // Valid link indices run from 0 to the link count minus one: a model with 7 links refuses
      // link 7, and the error shows the index as text.
      if (link.value() >= model.links.size())
        return std::unexpected(session_error::RobotHasNoLink{scene.robot_at(robot).name, std::to_string(link.value())});
    }
    insert_inter_robot_pair(scene, robot_a, link_a, robot_b, link_b);
    return {};
  });
  if (done) emit_state(host);
  return done;
}

Done allow_inter_robot_collision_named(SessionHost& host, std::string_view robot_a, std::string_view link_a,
                                       std::string_view robot_b, std::string_view link_b) {
  Done done = host.with_scene([&](Scene& scene) -> Done {
    // An unknown name is refused together with the list of the scene's robot names.
    const auto find = [&](std::string_view name) -> Result<RobotIndex, SessionError> {
      if (const auto i = scene.robot_index(name)) return *i;
      return std::unexpected(session_error::UnknownRobotListed{std::string(name), robot_names(scene)});
    };
    const auto a = find(robot_a);
    if (!a) return std::unexpected(a.error());
    const auto b = find(robot_b);
    if (!b) return std::unexpected(b.error());
    // The check is on indices, so one robot named twice is refused before its links are looked up.
    if (*a == *b) return std::unexpected(session_error::BothSides{std::string(robot_a)});
    const auto link_of = [&](RobotIndex robot, std::string_view robot_name,
                             std::string_view link) -> Result<LinkIndex, SessionError> {
      if (const auto l = scene.robot_at(robot).model->link_index(link)) return *l;
      return std::unexpected(session_error::RobotHasNoLink{std::string(robot_name), std::string(link)});
    };
    const auto la = link_of(*a, robot_a, link_a);
    if (!la) return std::unexpected(la.error());
    const auto lb = link_of(*b, robot_b, link_b);
    if (!lb) return std::unexpected(lb.error());
    insert_inter_robot_pair(scene, *a, *la, *b, *lb);
    return {};
  });
  if (done) emit_state(host);
  return done;
}

// ---- obstacles ----------------------------------------------------------------------

Result<std::string, SessionError> add_obstacle(SessionHost& host, std::string_view name,
                                               zorvane_model::Geometry geometry, const Pose& X_WO) {
  // The string returned on success comes from scene.add_obstacle, and obstacles and state are sent
  // only when the add succeeds.
  auto added = host.with_scene(
      [&](Scene& scene) { return from_scene(scene.add_obstacle(name, std::move(geometry), X_WO)); });
  if (added) emit_obstacles_and_state(host);
  return added;
}

Result<std::vector<std::string>, SessionError> add_obstacles(SessionHost& host,
                                                             std::vector<zorvane_scene::ObstacleSpec> specs) {
  // All specs go to the scene in one call under one hold, and one obstacles-and-state emit follows
  // however many were added.
  auto added = host.with_scene([&](Scene& scene) { return from_scene(scene.add_obstacles(std::move(specs))); });
  if (added) emit_obstacles_and_state(host);
  return added;
}

Done set_obstacle_pose(SessionHost& host, std::string_view name, const Pose& X_WO) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.set_obstacle_pose(name, X_WO)); });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done set_obstacle_geometry(SessionHost& host, std::string_view name, zorvane_model::Geometry geometry) {
  Done done =
      host.with_scene([&](Scene& scene) { return from_scene(scene.set_obstacle_geometry(name, std::move(geometry))); });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done update_poses(SessionHost& host, const std::vector<std::pair<std::string, Pose>>& obstacles,
                  const std::vector<std::pair<std::string, Pose>>& frames) {
  Done done = host.with_scene([&](Scene& scene) -> Done {
    // Every name first, so one unknown name leaves every pose as it was.
    for (const auto& [name, pose] : obstacles)
      if (!scene.obstacle_index(name)) return std::unexpected(SceneError::unknown_obstacle(name));
    // Every name is known by now, so any failure left here is the scene's own refusal of a pose.
    for (const auto& [name, pose] : obstacles)
      if (auto moved = scene.set_obstacle_pose(name, pose); !moved) return std::unexpected(std::move(moved.error()));
    // Frames are added without a check and cannot fail this edit.
    for (const auto& [name, pose] : frames) scene.add_frame(name, pose);
    return {};
  });
  // A refusal sends nothing; success sends obstacles and state, then a separate frames message.
  if (!done) return done;
  emit_obstacles_and_state(host);
  // The frames always follow, as the studio that dragged them waits for
  // them, and without the toolpaths that ride on them.
  host.with_scene_emitting([](const Scene& scene, SessionHost::Messages& out) {
    out.emplace_back(zorvane_scene::wire::frames_message(scene));
  });
  return done;
}

Done set_obstacle_enabled(SessionHost& host, std::string_view name, bool enabled) {
  // This and set_obstacle_visible only set a flag through edit_obstacle, which supplies the lookup
  // and the emit.
  return edit_obstacle(host, name, [&](Obstacle& o) { o.enabled = enabled; });
}

Done set_obstacle_visible(SessionHost& host, std::string_view name, bool visible) {
  return edit_obstacle(host, name, [&](Obstacle& o) { o.visible = visible; });
}

// Passing no colour clears it and turns color_override off, so an asset-backed obstacle goes back
// to its own colours.
Done set_obstacle_color(SessionHost& host, std::string_view name, std::optional<std::array<float, 3>> color) {
  return edit_obstacle(host, name, [&](Obstacle& o) {
    o.color = color;
    // An asset drawn in its own colours takes the obstacle's colour while
    // one is set.
    if (o.visual_asset) o.visual_asset->color_override = color.has_value();
  });
}

Done set_obstacle_material(SessionHost& host, std::string_view name, std::optional<zorvane_scene::Material> material) {
  return edit_obstacle(host, name, [&](Obstacle& o) { o.material = material; });
}

Done set_obstacle_legend(SessionHost& host, std::string_view name, std::optional<zorvane_scene::Legend> legend) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.set_obstacle_legend(name, std::move(legend))); });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done set_obstacle_walkable(SessionHost& host, std::string_view name, bool walkable) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.set_obstacle_walkable(name, walkable)); });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done set_obstacle_physics(SessionHost& host, std::string_view name, std::optional<zorvane_physics::BodyProps> props) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.set_obstacle_physics(name, std::move(props))); });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done merge_obstacle_physics(SessionHost& host, std::string_view name, const PhysicsPatch& patch) {
  Done done = host.with_scene([&](Scene& scene) -> Done {
    auto obstacle = find_obstacle(scene, name);
    if (!obstacle) return std::unexpected(std::move(obstacle.error()));
    // Starts from the stored physics, or default_body_props when none is stored, and then
    // overwrites only the fields the patch sets: a patch with only mass 2 keeps friction, damping
    // and the rest.
    zorvane_physics::BodyProps p = (*obstacle)->physics.value_or(zorvane_physics::default_body_props());
    // dynamic true gives BodyKind::Dynamic, false gives BodyKind::Static, and an absent value
    // leaves the kind as it was.
    if (patch.dynamic) p.kind = *patch.dynamic ? zorvane_physics::BodyKind::Dynamic : zorvane_physics::BodyKind::Static;
    if (patch.mass) p.mass = *patch.mass;
    if (patch.friction) p.friction = *patch.friction;
    if (patch.restitution) p.restitution = *patch.restitution;
    if (patch.linear_damping) p.linear_damping = *patch.linear_damping;
    if (patch.angular_damping) p.angular_damping = *patch.angular_damping;
    if (patch.ccd) p.ccd = *patch.ccd;
    // Stored through the scene, which checks the merged numbers.
    return from_scene(scene.set_obstacle_physics(name, p));
  });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done set_obstacle_visual_asset(SessionHost& host, std::string_view name,
                               std::optional<zorvane_model::VisualAsset> asset) {
  Done done =
      host.with_scene([&](Scene& scene) { return from_scene(scene.set_obstacle_visual_asset(name, std::move(asset))); });
  if (!done) return done;
  // Only the obstacles message is sent, built from the scene that with_scene_emitting hands over;
  // no state message follows.
  host.with_scene_emitting(
      [&](const Scene& scene, SessionHost::Messages& out) { out.emplace_back(obstacles_message_locked(host, scene)); });
  return done;
}

Done attach_obstacle_to(SessionHost& host, const RobotSelect& robot, std::string_view obstacle,
                        const zorvane_scene::AttachOptions& options) {
  Done done = host.with_scene([&](Scene& scene) {
    return on_robot(scene, robot,
                    [&](RobotIndex i) { return from_scene(scene.attach_obstacle_in_group(i, obstacle, options)); });
  });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done detach_obstacle(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.detach_obstacle(name)); });
  if (done) emit_obstacles_and_state(host);
  return done;
}

Done remove_obstacle(SessionHost& host, std::string_view name) {
  // Whether the cell had part entries is noted in the same hold as the
  // removal, so the answer describes the cell the removal changed.
  Result<bool, SessionError> removed = host.with_scene([&](Scene& scene) -> Result<bool, SessionError> {
    // had_parts is read before remove_obstacle runs, so a removal that empties the parts list
    // still counts as a cell with parts and triggers emit_bom.
    const bool had_parts = !scene.parts.empty();
    auto r = scene.remove_obstacle(name);
    if (!r) return std::unexpected(SessionError(std::move(r.error())));
    return had_parts;
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  emit_obstacles_and_state(host);
  // A removal can take a pinned obstacle's row, or a group's, with it.
  if (*removed) emit_bom(host);
  return {};
}

// ---- frames -----------------------------------------------------------------------

void add_frames(SessionHost& host, const std::vector<zorvane_scene::Frame>& frames) {
  // Frames are added in list order in one hold; nothing here can fail, so frames are emitted
  // afterwards even for an empty list.
  host.with_scene([&](Scene& scene) {
    for (const auto& f : frames) scene.add_frame(f.name, f.pose);
  });
  emit_frames(host);
}

Done remove_frame(SessionHost& host, std::string_view name) {
  // Success sends only the frames message.
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_frame(name)); });
  if (done) emit_frames(host);
  return done;
}

}  // namespace zorvane_session
