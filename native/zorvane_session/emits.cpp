/*
 * Builds the server messages the session sends from the scene. Most emits go through emit_built,
 * which skips everything while no studio listens and otherwise builds one message inside a
 * SessionHost::with_scene_emitting hold, leaving the sending to the host. An emit that sends two
 * kinds calls it twice, so each message gets its own hold. The *_locked builders take the scene
 * from a caller already inside a hold, which lets refresh_messages and initial_messages assemble a
 * whole set in a single with_scene hold. Mesh and robot asset paths become URLs through the host.
 */
#include "zorvane_session/emits.hpp"

#include <variant>

#include "zorvane_scene/wire/cell_messages.hpp"
#include "zorvane_scene/wire/frames_message.hpp"
#include "zorvane_scene/wire/io_message.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/scene_description_msg.hpp"
#include "zorvane_scene/wire/sequences_message.hpp"
#include "zorvane_scene/wire/state_msg.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
using zorvane_scene::wire::ServerMessage;
namespace wire = zorvane_scene::wire;

namespace {

// The plain form of every emit: no listener, nothing built.
template <class Build>
void emit_built(SessionHost& host, Build build) {
  // Tested before the hold, so an idle session never calls with_scene_emitting and builds no
  // message.
  if (!host.has_listeners()) return;
  host.with_scene_emitting([&](Scene& scene, SessionHost::Messages& out) { out.emplace_back(build(scene)); });
}

// The returned function keeps a reference to `host`, so it must not outlive the host; each caller
// here uses it only within the call that made it.
wire::MeshUrlFn mesh_urls(SessionHost& host) {
  return [&host](const std::string& path) { return host.mesh_url(path); };
}

}  // namespace

wire::ObstaclesMessage obstacles_message_locked(SessionHost& host, const Scene& scene) {
  return wire::obstacles_message(scene, mesh_urls(host));
}

wire::SceneInitMessage scene_init_locked(SessionHost& host, const Scene& scene) {
  // A robot built from a USD stage is drawn from that stage.
  const wire::RobotAssetFn robot_asset = [&host, &scene](std::size_t i) -> std::optional<wire::UsdAssetMsg> {
    // Called by the description builder with a robot's index. A robot from any other source, or
    // one whose path the host gives no URL for, gets no asset entry (nullopt).
    const auto* usd = std::get_if<zorvane_model::RobotSource::Usd>(&scene.robots.at(i).model->source.kind);
    if (!usd) return std::nullopt;
    auto url = host.robot_asset_url(i, usd->path);
    if (!url) return std::nullopt;
    return wire::UsdAssetMsg{std::move(*url), usd->articulation_root};
  };
  return wire::SceneInitMessage{wire::SceneDescriptionMsg::from_scene(scene, mesh_urls(host), robot_asset)};
}

void emit_state(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::state_message_with_ik(scene, std::nullopt); });
}

void emit_obstacles_and_state(SessionHost& host) {
  // `host` is captured by reference because the obstacles message needs the host's mesh URLs.
  emit_built(host, [&](const Scene& scene) { return obstacles_message_locked(host, scene); });
  emit_state(host);
}

void emit_obstacles_if_attached(SessionHost& host) {
  if (!host.has_listeners()) return;
  // The attachment test runs inside the hold, so it sees the same scene the message would be built
  // from.
  host.with_scene_emitting([&](const Scene& scene, SessionHost::Messages& out) {
    if (!scene.attachments.empty()) out.emplace_back(obstacles_message_locked(host, scene));
  });
}

void emit_after_motion(SessionHost& host) {
  emit_obstacles_if_attached(host);
  emit_state(host);
}

void emit_frames(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::frames_message(scene); });
  emit_toolpaths(host);
}

void emit_toolpaths(SessionHost& host) {
  if (!host.has_listeners()) return;
  emit_built(host, [](const Scene& scene) { return wire::toolpaths_message(scene); });
}

void emit_effects(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::effects_message(scene); });
}

void emit_sequences(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::sequences_message(scene); });
  emit_io(host);
}

void emit_devices(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::devices_message(scene); });
  emit_io(host);
}

void emit_sensors(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::sensors_message(scene); });
  emit_io(host);
}

void emit_cameras(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::cameras_message(scene); });
  emit_bom(host);
}

void emit_lidars(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::lidars_message(scene); });
  emit_bom(host);
}

void emit_scenarios(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::scenarios_message(scene); });
}

void emit_io(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::io_message(scene); });
}

void emit_bom(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::bom_message(scene); });
}

void emit_motions(SessionHost& host) {
  emit_built(host, [](const Scene& scene) { return wire::motions_message(scene); });
}

std::vector<ServerMessage> refresh_messages(SessionHost& host) {
  // Takes a hold itself; a caller already inside a hold uses refresh_messages_locked instead.
  return host.with_scene([&](const Scene& scene) { return refresh_messages_locked(host, scene); });
}

std::vector<ServerMessage> refresh_messages_locked(SessionHost& host, const Scene& scene) {
  std::vector<ServerMessage> out;
  out.reserve(15);
  // Every message of the set is built from the same scene in one hold, and the order of the
  // emplacements here is the order of sending.
  out.emplace_back(obstacles_message_locked(host, scene));
  out.emplace_back(wire::motions_message(scene));
  out.emplace_back(wire::sequences_message(scene));
  out.emplace_back(wire::sensors_message(scene));
  out.emplace_back(wire::devices_message(scene));
  out.emplace_back(wire::cameras_message(scene));
  out.emplace_back(wire::lidars_message(scene));
  out.emplace_back(wire::scenarios_message(scene));
  out.emplace_back(wire::effects_message(scene));
  out.emplace_back(wire::frames_message(scene));
  out.emplace_back(wire::toolpaths_message(scene));
  out.emplace_back(wire::io_message(scene));
  out.emplace_back(wire::bom_message(scene));
  out.emplace_back(wire::state_message_with_ik(scene, std::nullopt));
  return out;
}

std::vector<ServerMessage> initial_messages(SessionHost& host) {
  return host.with_scene([&](const Scene& scene) { return initial_messages_locked(host, scene); });
}

std::vector<ServerMessage> initial_messages_locked(SessionHost& host, const Scene& scene) {
  std::vector<ServerMessage> out;
  out.reserve(15);
  // scene_init comes first, followed by the 14 refresh messages: 1 + 14 = 15, the reserved size.
  out.emplace_back(scene_init_locked(host, scene));
  for (ServerMessage& m : refresh_messages_locked(host, scene)) out.push_back(std::move(m));
  return out;
}

void emit_initial_messages(SessionHost& host) {
  // The whole set is assigned into `out` at once, so all of it leaves from this single hold.
  host.with_scene_emitting(
      [&](const Scene& scene, SessionHost::Messages& out) { out = initial_messages_locked(host, scene); });
}

void emit_handshake(SessionHost& host) {
  if (!host.has_listeners()) return;
  emit_initial_messages(host);
}

}  // namespace zorvane_session
