#pragma once
// N live worlds of one cell stepped together for a learning agent: one call
// commands every world (joint targets, or action rows through a control),
// advances each k scan ticks and packs each world's observation row into
// one flat buffer, the worlds running in parallel on the process-wide pool.
// Results come back in slot order whatever order the worlds finish in, and
// every world's noise seed is the base seed plus its slot, so a run is the
// same for any number of threads.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/raster/live_render.hpp"
#include "zorvane_scene/rl/control.hpp"
#include "zorvane_scene/rl/obs_spec.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}

namespace zorvane_scene::rl {

// What every world is opened with.
struct VecOptions {
  rollout::RolloutOptions rollout;
  std::vector<std::string> sequences;
  std::size_t robot = 0;
  std::optional<std::size_t> group;
  std::optional<double> max_velocity;
  std::uint64_t seed = 0;  // slot i draws its sensor noise from seed + i
};

// One world's report of a step.
struct StepResult {
  double t = 0;
  bool finished = false;
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::string>> collisions;
  std::vector<std::tuple<std::string, std::string, double>> contacts;
  bool ik_failed = false;
};

// A new engine per world (none: a kinematic world); called from several
// pool threads at once.
using PhysicsFactory = std::function<std::unique_ptr<zorvane_physics::PhysicsBackend>()>;

// One slot's world: the live rollout, its picture state, its seed and the
// kinematics data its observation rows are posed in.
struct VecWorld {
  rollout::LiveRollout live;
  raster::LiveRender render;
  std::uint64_t seed = 0;
  std::vector<zorvane_kin::FkData> kinematics;

  FillContext fill_context() { return FillContext{&render, seed, &kinematics}; }
};

class VecRollout {
 public:
  // Opens one world per scene; the robot, spec and control were resolved on
  // the first scene, so every scene must hold the same robots (names, joint
  // and link counts), obstacles, cameras and lidars in the same order: a
  // scene that differs is refused before any world opens. Any world that
  // fails fails the call with the error of the lowest failing slot, and no
  // world is kept.
  static zorvane_base::Result<VecRollout, rollout::SeqError> open(std::span<const Scene> scenes, VecOptions options,
                                                                   const PhysicsFactory& physics, ObsSpec spec,
                                                                   std::optional<Control> control);

  // Replaces the worlds at `indices` by fresh ones of `scenes` (the same
  // cell as the first scene of `open`); on failure no slot changes.
  zorvane_base::Result<void, rollout::SeqError> reopen(std::span<const std::size_t> indices,
                                                       std::span<const Scene> scenes, const PhysicsFactory& physics);

  // Commands (N × dof) every world not skipped, ticks it k times (a
  // finished world too, as a live rollout goes on) and fills its row of `observations` (N × dim). The
  // ticks run in rounds of a few tens of milliseconds, with the caller's
  // interrupt poll between two (whatever it throws passes through, the
  // worlds left as far as they came). @throws InternalError on a buffer of
  // the wrong size.
  void step_all(std::uint32_t k, std::span<const double> commands, std::span<double> observations,
                std::span<const char> skip, std::vector<StepResult>& out);
  // The same with action rows (N × action_dim) through the control.
  zorvane_base::Result<void, rollout::SeqError> step_actions(std::uint32_t k, std::span<const double> actions,
                                                             std::span<double> observations,
                                                             std::span<const char> skip, std::vector<StepResult>& out);
  // k ticks of every world flagged in `only` (all when empty), in rounds as
  // above; each world's first failing tick's text.
  void tick_all(std::uint32_t k, std::span<const char> only, std::vector<std::optional<std::string>>& out);
  void observe_all(std::span<double> observations);
  void joints_all(std::span<double> joints) const;
  void tcp_all(std::span<double> poses) const;

  // Moves the world out of its slot (none when it is empty).
  std::optional<VecWorld> take(std::size_t index);
  VecWorld* world(std::size_t index) { return index < m_worlds.size() && m_worlds[index] ? &*m_worlds[index] : nullptr; }

  std::size_t size() const { return m_worlds.size(); }
  std::size_t dof() const { return m_dof; }
  std::size_t dim() const { return m_spec.width; }
  std::size_t action_dim() const { return m_control ? m_control->width() : 0; }
  std::size_t robot() const { return m_options.robot; }
  const ObsSpec& spec() const { return m_spec; }
  const VecOptions& options() const { return m_options; }

 private:
  // What the resolved indices address in every world.
  struct Layout {
    std::vector<std::string> robots, obstacles, cameras, lidars;
    std::vector<std::pair<std::size_t, std::size_t>> robot_sizes;  // (joints, links)
  };
  static Layout layout_of(const Scene& scene);
  // The first slot whose scene has another layout, as a call error.
  static std::optional<rollout::SeqError> differing(const Layout& layout, std::span<const Scene> scenes,
                                                    std::span<const std::size_t> slots);

  VecRollout() = default;
  // One world per (scene, slot) pair, opened on the pool.
  static zorvane_base::Result<std::vector<std::optional<VecWorld>>, rollout::SeqError> open_many(
      std::span<const Scene> scenes, const VecOptions& options, const PhysicsFactory& physics,
      std::span<const std::size_t> slots);
  // Ticks world `slot` until its count is used up, it fails (the
  // failure's text kept in `error`), or `until` has passed.
  void tick_world(std::size_t slot, std::uint32_t& remaining, std::optional<std::string>& error,
                  zorvane_base::PollClock::time_point until);
  // Runs `remaining[i]` ticks of every world in rounds on the pool, polling
  // for interrupts between two; `errors[i]` takes world i's failure.
  void tick_rounds(std::vector<std::uint32_t>& remaining, std::vector<std::optional<std::string>>& errors);
  // One step of every slot on the pool, each slot's command given by
  // `drive(slot, world, report)`.
  template <class Drive>
  void step_slots(std::uint32_t k, std::span<double> observations, std::span<const char> skip,
                  std::vector<StepResult>& out, Drive&& drive);

  std::vector<std::optional<VecWorld>> m_worlds;
  // Which pool thread stepped which run of worlds, replayed by the next
  // step so that a world's data stays in the cache of the core that last
  // stepped it.
  struct PoolAffinity;
  std::shared_ptr<PoolAffinity> m_affinity;
  // A step's ticks left and failures per world, kept so a warm step
  // rewrites them in place.
  std::vector<std::uint32_t> m_remaining;
  std::vector<std::optional<std::string>> m_failures;
  std::vector<char> m_deferred;  // worlds a step left ticking past its first pass
  ObsSpec m_spec;
  std::vector<ControlState> m_states;
  std::optional<Control> m_control;
  VecOptions m_options;
  Layout m_layout;
  std::size_t m_dof = 0;
};

}  // namespace zorvane_scene::rl
