/*
 * Holds the non-template parts of SessionHost: the process-wide millisecond clock and the default
 * emitting paths, which collect messages during one scene hold and broadcast them after it is
 * released.
 */
#include "zorvane_session/session_host.hpp"

#include <chrono>

#include "zorvane_scene/wire/server_message.hpp"

namespace zorvane_session {

double now_ms() {
  using Clock = std::chrono::steady_clock;
  // Fixed by the first call, once per process (thread-safe static).
  static const Clock::time_point start = Clock::now();
  const auto elapsed = Clock::now() - start;
  // A negative elapsed time gives 0, so the result is never below zero.
  if (elapsed.count() < 0) return 0.0;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void SessionHost::run_with_scene_emitting(FunctionRef<void(zorvane_scene::Scene&, Messages&)> f) {
  Messages messages;
  run_with_scene([&](zorvane_scene::Scene& scene) { f(scene, messages); });
  // Messages are sent only after run_with_scene has returned, so the lock is not held while
  // writing, and they go out in the order f added them.
  for (const auto& m : messages) emit(m);
}

void SessionHost::store_baked_and_emit(const zorvane_scene::Scene& scene, const SequenceTimeline& timeline,
                                       const BakeNote& note, const zorvane_scene::wire::ServerMessage* result) {
  // Storing comes first, so a sent result always describes a bake that is already kept; a null
  // result stores without sending.
  store_baked(scene, timeline, note);
  if (result) emit(*result);
}

}  // namespace zorvane_session
