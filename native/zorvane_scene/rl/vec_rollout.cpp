#include "zorvane_scene/rl/vec_rollout.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/rollout/physics_runtime.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rl {

using rollout::SeqError;
using zorvane_base::cat;

namespace {

constexpr const char* kEmpty = "no world (finished or never opened)";

SeqError call_error(std::string message) { return SeqError(rollout::seq_error::Invalid{std::nullopt, std::move(message)}); }

void require(bool ok, const char* what) {
  if (!ok) throw zorvane_base::InternalError(what);
}

// Runs fn(i) for every slot on the pool; each slot is touched by one task.
template <class F>
void each_slot(std::size_t n, F&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// The threads the pool may run at once, the caller's included.
std::size_t pool_threads() {
  const std::size_t arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::min(arena, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// Calls stepping worlds on the pool right now, in this process. The pool's
// threads kept warm after a step (`keep_warm`) spin only while it is zero.
std::atomic<int> g_stepping{0};

struct Stepping {
  Stepping() { g_stepping.fetch_add(1, std::memory_order_relaxed); }
  ~Stepping() { g_stepping.fetch_sub(1, std::memory_order_relaxed); }
  Stepping(const Stepping&) = delete;
  Stepping& operator=(const Stepping&) = delete;
};

// Runs fn(i) for every slot in contiguous runs of slots, a few runs per
// pool thread: a world-step is a few microseconds, about what handing one
// task between threads costs, so worlds are not taken one by one; a few
// runs per thread leave the work-stealing to even out a thread that starts
// late or is interrupted by other processes.
// With `affinity`, the runs go to the threads that took them in the last
// call that used it, as far as those threads are free.
template <class F>
void each_run(std::size_t n, F&& fn, tbb::affinity_partitioner* affinity = nullptr) {
  constexpr std::size_t kRunsPerThread = 4;
  const std::size_t runs = std::min(n, pool_threads() * kRunsPerThread);
  if (runs <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const tbb::blocked_range<std::size_t> range(0, runs, 1);
  const auto body = [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      for (std::size_t i = c * n / runs, end = (c + 1) * n / runs; i != end; ++i) fn(i);
    }
  };
  if (affinity)
    tbb::parallel_for(range, body, *affinity);
  else
    tbb::parallel_for(range, body, tbb::simple_partitioner());
}

// Keeps the pool's other threads awake for a short while after a step, so
// that the next step, a few tens of microseconds of the caller's own work
// later in a learning loop, finds them running: a sleeping thread takes
// longer to wake than a thread's share of a step of a few hundred worlds.
// Each spins (pausing, and yielding its core now and then to whatever else
// waits for it) until a step starts, when it leaves to take its part, or
// until the window has passed, when it returns to the pool asleep. A
// keeper that a step's own thread picks up leaves at once. Opening worlds
// counts as a step; other parallel work of the process may find a thread
// busy for the rest of the window.
void keep_warm() {
  const std::size_t others = pool_threads() - 1;
  if (others == 0) return;
  constexpr auto kWindow = std::chrono::milliseconds(2);
  const auto until = std::chrono::steady_clock::now() + kWindow;
  for (std::size_t i = 0; i < others; ++i) {
    tbb::this_task_arena::enqueue([until] {
      for (unsigned spins = 1; g_stepping.load(std::memory_order_relaxed) == 0; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spins % 256 == 0) {
          if (std::chrono::steady_clock::now() >= until) return;
          std::this_thread::yield();
        }
      }
    });
  }
}

// The bake-end test on the world as it stands.
bool finished(const rollout::Rollout& r) { return !r.running(); }

void report_from(const rollout::Rollout& r, StepResult& out) {
  out.t = r.state.clock.now;
  out.finished = finished(r);
  out.collisions.assign(r.state.robots.driven_collisions.begin(), r.state.robots.driven_collisions.end());
  out.contacts.clear();
  if (r.state.physics.world) {
    for (const auto& c : r.state.physics.world->contacts) out.contacts.emplace_back(c.a, c.b, c.peak_force);
  }
}

void empty_report(StepResult& out) {
  out.t = 0;
  out.finished = false;
  out.error = kEmpty;
  out.collisions.clear();
  out.contacts.clear();
  out.ik_failed = false;
}

// The first difference of two name lists, in words ("2 obstacles, not 1",
// "obstacle 0 is `a`, not `b`").
std::optional<std::string> names_differ(const char* what, std::span<const std::string> have,
                                        std::span<const std::string> want) {
  if (have.size() != want.size()) return cat(have.size(), " ", what, "s, not ", want.size());
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i] != want[i]) return cat(what, " ", i, " is `", have[i], "`, not `", want[i], "`");
  }
  return std::nullopt;
}

}  // namespace

// Used only by the calls that change the object (one at a time), never by
// two loops at once.
struct VecRollout::PoolAffinity {
  tbb::affinity_partitioner partitioner;
};

VecRollout::Layout VecRollout::layout_of(const Scene& scene) {
  Layout out;
  for (const auto& r : scene.robots) {
    out.robots.push_back(r.name);
    out.robot_sizes.emplace_back(r.model->actuated.size(), r.model->links.size());
  }
  for (const auto& o : scene.obstacles) out.obstacles.push_back(o.name);
  for (const auto& c : scene.cameras) out.cameras.push_back(c.name);
  for (const auto& l : scene.lidars) out.lidars.push_back(l.name);
  return out;
}

std::optional<SeqError> VecRollout::differing(const Layout& layout, std::span<const Scene> scenes,
                                              std::span<const std::size_t> slots) {
  for (std::size_t k = 0; k < scenes.size(); ++k) {
    const Layout other = layout_of(scenes[k]);
    std::optional<std::string> why = names_differ("robot", other.robots, layout.robots);
    for (std::size_t i = 0; !why && i < other.robot_sizes.size(); ++i) {
      const auto [joints, links] = other.robot_sizes[i];
      if (joints != layout.robot_sizes[i].first)
        why = cat("robot `", other.robots[i], "` has ", joints, " joints, not ", layout.robot_sizes[i].first);
      else if (links != layout.robot_sizes[i].second)
        why = cat("robot `", other.robots[i], "` has ", links, " links, not ", layout.robot_sizes[i].second);
    }
    if (!why) why = names_differ("obstacle", other.obstacles, layout.obstacles);
    if (!why) why = names_differ("camera", other.cameras, layout.cameras);
    if (!why) why = names_differ("lidar", other.lidars, layout.lidars);
    if (why) return call_error(cat("world ", slots[k], ": its scene is not the first scene's cell (", *why, ")"));
  }
  return std::nullopt;
}

zorvane_base::Result<std::vector<std::optional<VecWorld>>, SeqError> VecRollout::open_many(
    std::span<const Scene> scenes, const VecOptions& options, const PhysicsFactory& physics,
    std::span<const std::size_t> slots) {
  const std::size_t n = scenes.size();
  std::vector<std::optional<VecWorld>> worlds(n);
  std::vector<std::optional<SeqError>> errors(n);
  const Stepping stepping;
  each_slot(n, [&](std::size_t i) {
    auto live = rollout::open_rollout(scenes[i], options.sequences, options.rollout, physics ? physics() : nullptr);
    if (!live) {
      errors[i] = std::move(live.error());
      return;
    }
    if (auto d = rollout::start_drive(live->rollout.model(), live->rollout.state.clock, live->rollout.state.programs,
                                      live->rollout.state.poses, live->rollout.state.robots,
                                      live->rollout.state.physics, live->rollout.engine.get(), options.robot,
                                      options.group, "drive", options.max_velocity); !d) {
      errors[i] = std::move(d.error());
      return;
    }
    worlds[i].emplace(VecWorld{std::move(*live), {}, options.seed + slots[i], {}});
  });
  // The lowest failing index, whatever thread finished first.
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return worlds;
}

zorvane_base::Result<VecRollout, SeqError> VecRollout::open(std::span<const Scene> scenes, VecOptions options,
                                                            const PhysicsFactory& physics, ObsSpec spec,
                                                            std::optional<Control> control) {
  if (scenes.empty()) return std::unexpected(call_error("a vectorised rollout needs at least one scene"));
  if (options.robot >= scenes[0].robots.size())
    return std::unexpected(call_error(cat("no robot at index ", options.robot)));
  VecRollout out;
  out.m_dof = scenes[0].robots[options.robot].model->actuated.size();
  std::vector<std::size_t> slots(scenes.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
  out.m_layout = layout_of(scenes[0]);
  if (auto e = differing(out.m_layout, scenes, slots)) return std::unexpected(std::move(*e));
  auto worlds = open_many(scenes, options, physics, slots);
  if (!worlds) return std::unexpected(std::move(worlds.error()));
  out.m_worlds = std::move(*worlds);
  out.m_affinity = std::make_shared<PoolAffinity>();
  if (control) out.m_states.resize(scenes.size());
  out.m_spec = std::move(spec);
  out.m_control = std::move(control);
  out.m_options = std::move(options);
  return out;
}

zorvane_base::Result<void, SeqError> VecRollout::reopen(std::span<const std::size_t> indices,
                                                        std::span<const Scene> scenes, const PhysicsFactory& physics) {
  if (indices.size() != scenes.size())
    return std::unexpected(call_error(cat(indices.size(), " indices for ", scenes.size(), " scenes")));
  for (std::size_t i : indices) {
    if (i >= m_worlds.size()) return std::unexpected(call_error(cat("no world at index ", i)));
  }
  if (auto e = differing(m_layout, scenes, indices)) return std::unexpected(std::move(*e));
  auto fresh = open_many(scenes, m_options, physics, indices);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  for (std::size_t k = 0; k < indices.size(); ++k) {
    m_worlds[indices[k]] = std::move((*fresh)[k]);
    if (m_control) m_states[indices[k]].reset();
  }
  return {};
}

void VecRollout::tick_world(std::size_t slot, std::uint32_t& remaining, std::optional<std::string>& error,
                            zorvane_base::PollClock::time_point until) {
  rollout::Rollout& r = m_worlds[slot]->live.rollout;
  // A finished world ticks on like a live rollout, its clock and joints
  // advancing under the drive; what it records grows only as it changes.
  while (remaining > 0) {
    --remaining;
    if (auto e = r.tick(); !e) {
      error = e.error().message();
      remaining = 0;
      return;
    }
    if (zorvane_base::PollClock::now() >= until) return;
  }
}

void VecRollout::tick_rounds(std::vector<std::uint32_t>& remaining, std::vector<std::optional<std::string>>& errors) {
  const std::size_t n = m_worlds.size();
  for (;;) {
    if (std::all_of(remaining.begin(), remaining.end(), [](std::uint32_t left) { return left == 0; })) return;
    const auto until = zorvane_base::PollClock::now() + zorvane_base::InterruptPoller::kPeriod;
    const Stepping stepping;
    each_run(
        n, [&](std::size_t i) {
          if (remaining[i] > 0) tick_world(i, remaining[i], errors[i], until);
        },
        m_affinity ? &m_affinity->partitioner : nullptr);
    // The pool's threads do not see the caller's poll: it runs here, on
    // the caller's thread, between two rounds.
    zorvane_base::poll_interrupt();
  }
}

// An empty slot reads zeros and the empty report; a skipped one is observed
// without ticking; every other one is driven (`drive` leaves a refused
// command in the report's error) and ticked `k` times.
//
// One pass over the pool drives, ticks and observes each world on the
// thread that holds it: a step is a few microseconds a world, so three
// dispatches a step (drive, tick, observe) would cost more than the work
// they share out. A world still ticking when the poll is due finishes in
// rounds and is observed after them.
template <class Drive>
void VecRollout::step_slots(std::uint32_t k, std::span<double> observations, std::span<const char> skip,
                            std::vector<StepResult>& out, Drive&& drive) {
  const std::size_t n = m_worlds.size();
  out.resize(n);
  std::vector<std::uint32_t>& remaining = m_remaining;
  std::vector<std::optional<std::string>>& errors = m_failures;
  std::vector<char>& deferred = m_deferred;
  remaining.assign(n, 0);
  deferred.assign(n, 0);
  errors.resize(n);
  for (auto& e : errors) e.reset();
  const auto observe = [&](std::size_t i) {
    StepResult& r = out[i];
    std::span<double> row = observations.subspan(i * dim(), dim());
    if (!m_worlds[i]) {
      std::fill(row.begin(), row.end(), 0.0);
      empty_report(r);
      return;
    }
    if (errors[i]) r.error = std::move(errors[i]);
    if (r.error) {
      std::fill(row.begin(), row.end(), 0.0);
    } else {
      VecWorld& w = *m_worlds[i];
      m_spec.fill(w.live.rollout, w.fill_context(), row);
    }
    report_from(m_worlds[i]->live.rollout, r);
  };
  const auto until = zorvane_base::PollClock::now() + zorvane_base::InterruptPoller::kPeriod;
  {
    const Stepping stepping;
    each_run(n, [&](std::size_t i) {
      StepResult& r = out[i];
      r.error.reset();
      r.ik_failed = false;
      if (m_worlds[i] && (skip.empty() || !skip[i])) {
        drive(i, m_worlds[i]->live.rollout, r);
        if (!r.error) {
          remaining[i] = k;
          tick_world(i, remaining[i], errors[i], until);
        }
      }
      if (remaining[i] > 0)
        deferred[i] = 1;
      else
        observe(i);
    }, m_affinity ? &m_affinity->partitioner : nullptr);
  }
  keep_warm();
  // The pool's threads do not see the caller's poll: it runs here, on the
  // caller's thread, once a pass is over.
  zorvane_base::poll_interrupt();
  if (std::find(deferred.begin(), deferred.end(), 1) == deferred.end()) return;
  tick_rounds(remaining, errors);
  {
    const Stepping stepping;
    each_run(
        n, [&](std::size_t i) {
          if (deferred[i]) observe(i);
        },
        m_affinity ? &m_affinity->partitioner : nullptr);
  }
  keep_warm();
}

void VecRollout::step_all(std::uint32_t k, std::span<const double> commands, std::span<double> observations,
                          std::span<const char> skip, std::vector<StepResult>& out) {
  const std::size_t n = m_worlds.size();
  require(commands.size() == n * m_dof, "commands are N × dof");
  require(observations.size() == n * dim(), "observations are N × dim");
  require(skip.empty() || skip.size() == n, "skip flags are N");
  step_slots(k, observations, skip, out, [&](std::size_t i, rollout::Rollout& world, StepResult& r) {
    if (auto c = rollout::command_robot(world.model(), world.state.clock, world.state.programs, world.state.robots,
                                        m_options.robot, commands.subspan(i * m_dof, m_dof)); !c)
      r.error = rollout::outside_message(c.error());
  });
}

zorvane_base::Result<void, SeqError> VecRollout::step_actions(std::uint32_t k, std::span<const double> actions,
                                                              std::span<double> observations,
                                                              std::span<const char> skip,
                                                              std::vector<StepResult>& out) {
  if (!m_control) return std::unexpected(call_error("step_actions needs a control (open the rollout with one)"));
  const std::size_t n = m_worlds.size();
  const std::size_t width = m_control->width();
  require(actions.size() == n * width, "actions are N × action_dim");
  require(observations.size() == n * dim(), "observations are N × dim");
  require(skip.empty() || skip.size() == n, "skip flags are N");
  step_slots(k, observations, skip, out, [&](std::size_t i, rollout::Rollout& world, StepResult& r) {
    // One command buffer per thread, kept warm between steps.
    thread_local Command command;
    auto mapped = m_control->apply(m_states[i], world, actions.subspan(i * width, width), command);
    if (!mapped) {
      r.error = std::move(mapped.error());
    } else {
      r.ik_failed = !*mapped;
      if (auto c = rollout::command_mapped(world.model(), world.state.clock, world.state.programs, world.state.robots,
                                           RobotIndex(m_options.robot), command); !c)
        r.error = rollout::outside_message(c.error());
    }
  });
  return {};
}

void VecRollout::tick_all(std::uint32_t k, std::span<const char> only, std::vector<std::optional<std::string>>& out) {
  const std::size_t n = m_worlds.size();
  require(only.empty() || only.size() == n, "only flags are N");
  out.assign(n, std::nullopt);
  std::vector<std::uint32_t>& remaining = m_remaining;
  remaining.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!only.empty() && !only[i]) continue;
    if (!m_worlds[i])
      out[i] = kEmpty;
    else
      remaining[i] = k;
  }
  tick_rounds(remaining, out);
  keep_warm();
}

void VecRollout::observe_all(std::span<double> observations) {
  const std::size_t n = m_worlds.size();
  require(observations.size() == n * dim(), "observations are N × dim");
  const Stepping stepping;
  each_run(n, [&](std::size_t i) {
    std::span<double> row = observations.subspan(i * dim(), dim());
    if (!m_worlds[i]) {
      std::fill(row.begin(), row.end(), 0.0);
      return;
    }
    m_spec.fill(m_worlds[i]->live.rollout, m_worlds[i]->fill_context(), row);
  });
}

void VecRollout::joints_all(std::span<double> joints) const {
  const std::size_t n = m_worlds.size();
  require(joints.size() == n * m_dof, "joints are N × dof");
  for (std::size_t i = 0; i < n; ++i) {
    std::span<double> row = joints.subspan(i * m_dof, m_dof);
    std::fill(row.begin(), row.end(), 0.0);
    if (!m_worlds[i]) continue;
    const auto& joints = m_worlds[i]->live.rollout.state.poses.world.q;
    if (m_options.robot >= joints.size()) continue;
    const auto& q = joints[m_options.robot];
    std::copy_n(q.begin(), std::min(q.size(), m_dof), row.begin());
  }
}

void VecRollout::tcp_all(std::span<double> poses) const {
  const std::size_t n = m_worlds.size();
  require(poses.size() == n * 7, "poses are N × 7");
  for (std::size_t i = 0; i < n; ++i) {
    std::span<double> row = poses.subspan(i * 7, 7);
    std::fill(row.begin(), row.end(), 0.0);
    if (!m_worlds[i]) continue;
    const rollout::Rollout& world = m_worlds[i]->live.rollout;
    const Scene& scene = world.cell();
    if (m_options.robot >= scene.robots.size()) continue;
    const RobotIndex robot(m_options.robot);
    const auto pose = rollout::link_pose(scene, world.state.poses.world, robot, scene.robot_at(robot).model->default_tcp_link());
    const auto xyz = pose.xyz();
    const auto quat = pose.quat_xyzw();
    std::copy(xyz.begin(), xyz.end(), row.begin());
    std::copy(quat.begin(), quat.end(), row.begin() + 3);
  }
}

std::optional<VecWorld> VecRollout::take(std::size_t index) {
  if (index >= m_worlds.size() || !m_worlds[index]) return std::nullopt;
  std::optional<VecWorld> out = std::move(m_worlds[index]);
  m_worlds[index].reset();
  return out;
}

}  // namespace zorvane_scene::rl
