#pragma once
// The host that session operations run against: the scene under its lock,
// the broadcast of studio messages, the URL mappings message builders use,
// the studio's drag hand and the last bake. The scene hub of the Python
// module is its one implementation.
//
// Every session edit runs inside with_scene (one hold of the scene lock)
// and builds its messages in further holds (with_scene_emitting); the
// messages are written and broadcast after the lock is released, in the
// order of the holds they were built in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/baked.hpp"
#include "zorvane_session/function_ref.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}  // namespace zorvane_physics
namespace zorvane_scene::wire {
struct ServerMessage;
}  // namespace zorvane_scene::wire

namespace zorvane_session {

// Milliseconds, with fractions, since the instant the first call in the
// process fixed; a clock reading before that instant gives 0.
double now_ms();

// A fresh physics engine with the settings studio bakes run it under.
struct StudioEngine {
  std::unique_ptr<zorvane_physics::PhysicsBackend> engine;
  zorvane_scene::rollout::PhysicsOptions options;
};

// What a studio asks a bake stream for: the programs (none: a physics
// sandbox), the scenario, a time limit, whether the programs run under
// physics, and the number the studio tells its streams apart by.
struct StreamRequest {
  std::vector<std::string> names;
  std::optional<std::string> scenario;
  std::optional<double> max_duration;
  bool physics = false;
  std::optional<std::uint32_t> stream;
};

class SessionHost {
 public:
  using Messages = std::vector<zorvane_scene::wire::ServerMessage>;

  SessionHost() = default;
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;
  virtual ~SessionHost() = default;

  // Runs `f` with the scene locked and returns what it returned (by value).
  template <class F>
  auto with_scene(F&& f) -> std::invoke_result_t<F&, zorvane_scene::Scene&> {
    using R = std::invoke_result_t<F&, zorvane_scene::Scene&>;
    static_assert(!std::is_reference_v<R>, "with_scene returns by value: nothing may point into the locked scene");
    if constexpr (std::is_void_v<R>) {
      run_with_scene([&](zorvane_scene::Scene& scene) { f(scene); });
    } else {
      std::optional<R> out;
      run_with_scene([&](zorvane_scene::Scene& scene) { out.emplace(f(scene)); });
      return std::move(*out);
    }
  }
  // The same for an edit of robot joints or bases alone (and the carried
  // objects that follow them): nothing of the cell's structure or of its
  // free obstacles changes, so a host that keeps collision queries across
  // edits may keep them without checking that structure again.
  template <class F>
  auto with_posture(F&& f) -> std::invoke_result_t<F&, zorvane_scene::Scene&> {
    using R = std::invoke_result_t<F&, zorvane_scene::Scene&>;
    static_assert(!std::is_reference_v<R>, "with_posture returns by value: nothing may point into the locked scene");
    if constexpr (std::is_void_v<R>) {
      run_with_posture([&](zorvane_scene::Scene& scene) { f(scene); });
    } else {
      std::optional<R> out;
      run_with_posture([&](zorvane_scene::Scene& scene) { out.emplace(f(scene)); });
      return std::move(*out);
    }
  }
  // Runs `f(scene, messages)` with the scene locked, as with_scene does,
  // and broadcasts the messages it adds to `messages` once the lock is
  // released. The messages of such holds go out in the order of the holds,
  // whichever thread ran them and however long writing them takes, so the
  // last message of a kind every studio receives shows the cell as it is.
  template <class F>
  auto with_scene_emitting(F&& f) -> std::invoke_result_t<F&, zorvane_scene::Scene&, Messages&> {
    using R = std::invoke_result_t<F&, zorvane_scene::Scene&, Messages&>;
    static_assert(!std::is_reference_v<R>, "with_scene_emitting returns by value: nothing may point into the locked scene");
    if constexpr (std::is_void_v<R>) {
      run_with_scene_emitting([&](zorvane_scene::Scene& scene, Messages& messages) { f(scene, messages); });
    } else {
      std::optional<R> out;
      run_with_scene_emitting([&](zorvane_scene::Scene& scene, Messages& messages) { out.emplace(f(scene, messages)); });
      return std::move(*out);
    }
  }
  // A deep copy of the scene, taken under its lock.
  virtual zorvane_scene::Scene snapshot() const = 0;
  double now_ms() const { return zorvane_session::now_ms(); }
  // Writes the message as compact JSON and broadcasts it; nothing happens
  // while nobody listens. Any thread, any lock held.
  virtual void emit(const zorvane_scene::wire::ServerMessage& message) = 0;
  // True while at least one studio is subscribed.
  virtual bool has_listeners() const = 0;
  // A mesh file path to (URL the studio fetches it under, lower-case
  // extension, empty when none).
  virtual std::pair<std::string, std::string> mesh_url(const std::string& path) = 0;
  // The URL of a robot's USD stage file, when the path ends in a name.
  virtual std::optional<std::string> robot_asset_url(std::size_t robot, const std::string& path) const = 0;
  // The settings studio-requested bakes use physics under; none: off.
  virtual std::optional<zorvane_scene::rollout::PhysicsOptions> physics_options() const = 0;
  // An engine for a studio bake; none when this host bakes without physics.
  virtual std::optional<StudioEngine> physics() = 0;
  // The bake stream: start (after stopping and joining a running one, so at
  // most one runs), raise the stop flag, or stop and wait for the thread.
  virtual void start_bake_stream(StreamRequest request) = 0;
  virtual void stop_bake_stream() = 0;
  virtual void join_bake_stream() = 0;
  // The studio hand: pull `body` (an obstacle, or "robot/link") at `local`
  // (body frame, m) toward `target` (world, m); or let go. The newest
  // command replaces one still pending.
  virtual void drag(std::string body, const std::array<double, 3>& local, const std::array<double, 3>& target) = 0;
  virtual void release() = 0;
  // Runs the declared cloth passes over a fresh timeline and attaches their
  // tracks. Never fails: the messages of the passes that failed in this
  // bake are returned (and kept for display by the host).
  virtual std::vector<std::string> after_bake(const zorvane_scene::Scene& scene, SequenceTimeline& timeline) = 0;
  // Keeps copies of the scene and timeline as the last bake, with how it
  // was announced.
  virtual void store_baked(const zorvane_scene::Scene& scene, const SequenceTimeline& timeline,
                           const BakeNote& note) = 0;
  void store_baked(const zorvane_scene::Scene& scene, const SequenceTimeline& timeline) {
    store_baked(scene, timeline, BakeNote{});
  }
  // The same, and broadcasts `result` (when given): results go out in the
  // order their bakes were stored, so the last one every studio receives is
  // the bake the host keeps.
  virtual void store_baked_and_emit(const zorvane_scene::Scene& scene, const SequenceTimeline& timeline,
                                    const BakeNote& note, const zorvane_scene::wire::ServerMessage* result);
  // Copies of the last bake; none before the first.
  virtual std::optional<std::pair<zorvane_scene::Scene, SequenceTimeline>> baked() const = 0;
  // The same, and how it was announced, taken together.
  virtual std::optional<std::pair<zorvane_scene::Scene, SequenceTimeline>> baked(BakeNote& note) const = 0;

 protected:
  virtual void run_with_scene(FunctionRef<void(zorvane_scene::Scene&)> f) = 0;
  virtual void run_with_posture(FunctionRef<void(zorvane_scene::Scene&)> f) { run_with_scene(f); }
  // One hold of run_with_scene, then every message `f` added, in order: the
  // order of a host that broadcasts from one thread. A host edited from
  // several threads keeps the order of the holds across them.
  virtual void run_with_scene_emitting(FunctionRef<void(zorvane_scene::Scene&, Messages&)> f);
};

}  // namespace zorvane_session
