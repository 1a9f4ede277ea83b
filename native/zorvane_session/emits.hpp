#pragma once
// The session's emit operations: each builds one server message from the
// scene and broadcasts it to the connected studios, and builds nothing at
// all while no studio listens. A message is built inside one hold of the
// scene lock and sent after the lock is released, in the order of the
// holds (SessionHost::with_scene_emitting); the messages of a pair are
// built in separate holds.
//
// The refresh set and the pairs send the kinds in the order below.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// `state`: every robot's joints and poses, the colliding pairs and the
// smallest distance, without an IK status.
void emit_state(SessionHost& host);
// `obstacles` (mesh files as the studio's URLs), then `state`.
void emit_obstacles_and_state(SessionHost& host);
// `obstacles` only, and only when at least one obstacle rides on a robot.
void emit_obstacles_if_attached(SessionHost& host);
// What follows a robot's motion: carried obstacles, then the state.
void emit_after_motion(SessionHost& host);
// `frames`, then `toolpaths`.
void emit_frames(SessionHost& host);
// `sequences`, then `io`.
void emit_sequences(SessionHost& host);
// `devices`, then `io`.
void emit_devices(SessionHost& host);
// `sensors`, then `io`.
void emit_sensors(SessionHost& host);
// `cameras`, then `bom`.
void emit_cameras(SessionHost& host);
// `lidars`, then `bom`.
void emit_lidars(SessionHost& host);
// `scenarios`.
void emit_scenarios(SessionHost& host);
// `toolpaths`: the overlays of the cell's toolpaths with their marks.
void emit_toolpaths(SessionHost& host);
// `effects`: every signal-driven effect (flashes, spray cones, cut traces,
// spins) in the order they were added.
void emit_effects(SessionHost& host);
// `io`: the authored IO map with the derived points, findings and topology
// (a derivation that fails is sent as one finding).
void emit_io(SessionHost& host);
// `bom`: the bill of materials' lines and totals.
void emit_bom(SessionHost& host);
// `motions`: every named motion with its segments.
void emit_motions(SessionHost& host);

// The obstacles message of `scene`, for a caller that holds the scene lock.
zorvane_scene::wire::ObstaclesMessage obstacles_message_locked(SessionHost& host, const zorvane_scene::Scene& scene);
// The scene description of `scene`, for a caller that holds the lock.
zorvane_scene::wire::SceneInitMessage scene_init_locked(SessionHost& host, const zorvane_scene::Scene& scene);

// The refresh set, built in one hold of the lock: obstacles, motions,
// sequences, sensors, devices, cameras, lidars, scenarios, effects, frames,
// toolpaths, io, bom, state. No listener test.
std::vector<zorvane_scene::wire::ServerMessage> refresh_messages(SessionHost& host);
// The same set of `scene`, for a caller that holds the lock.
std::vector<zorvane_scene::wire::ServerMessage> refresh_messages_locked(SessionHost& host,
                                                                         const zorvane_scene::Scene& scene);
// scene_init, then the refresh set, built in one hold. No listener test.
std::vector<zorvane_scene::wire::ServerMessage> initial_messages(SessionHost& host);
// The same set of `scene`, for a caller that holds the lock.
std::vector<zorvane_scene::wire::ServerMessage> initial_messages_locked(SessionHost& host,
                                                                        const zorvane_scene::Scene& scene);
// Builds and broadcasts every message of `initial_messages`, in one hold,
// with no listener test.
void emit_initial_messages(SessionHost& host);
// The same, only when a studio listens: what follows a change of the scene
// description itself.
void emit_handshake(SessionHost& host);

}  // namespace zorvane_session
