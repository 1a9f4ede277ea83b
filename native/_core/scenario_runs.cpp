// Scenario sweeps from Python: `Scene.simulate_scenarios` and the
// `ScenarioRuns` class it returns.
//
// A sweep takes one snapshot of the scene, then bakes its scenarios in
// parallel on the process's worker threads without the interpreter lock:
// each worker makes a scenario's world from the snapshot when it takes the
// scenario up and drops it once baked, so memory follows the workers, not
// the scenarios. Then it concludes the bakes in list order (after-bake
// passes, latest bake, studio broadcast). Every run is deterministic and
// independent of the others, so the result equals a sequential sweep; the
// timelines keep the snapshot and make their world again, the same one,
// when first asked.

#include "_core/scenario_runs.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "_core/args.hpp"
#include "_core/bake_args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/io_map.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "_core/script_export.hpp"
#include "_core/timeline.hpp"
#include "_core/timeline_results.hpp"
#include "_core/timeline_script.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/analysis/analysis_error.hpp"
#include "zorvane_scene/analysis/arm_coverage.hpp"
#include "zorvane_scene/analysis/clearance.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/script/program_export.hpp"
#include "zorvane_session/bakes.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_scene::rollout::SeqError;
using RunResult = zorvane_base::Result<zorvane_scene::rollout::SequenceTimeline, SeqError>;

namespace scenario_runs_file {
namespace {

// ---- stopping a sweep -------------------------------------------------------------
// The bakes run on the pool, away from the caller's thread, which only
// waits for them and polls for Ctrl-C every few tens of milliseconds (a
// caller that baked too would poll only between its own ticks, and not at
// all once its share was done). When it sees one it raises the stop flag,
// and the bakes end at their next poll. The flag of the sweep a thread
// works for is thread-local, since the poll is a plain function.

struct SweepCancelled {};

struct SweepStop {
  std::atomic<bool> stop{false};
};

thread_local SweepStop* t_sweep = nullptr;

void poll_sweep() {
  if (SweepStop* sweep = t_sweep; sweep && sweep->stop.load(std::memory_order_relaxed)) throw SweepCancelled{};
}

// Arms the sweep's poll on the thread running one bake.
class SweepScope {
 public:
  explicit SweepScope(SweepStop& sweep) : m_previous(t_sweep), m_poll(poll_sweep) { t_sweep = &sweep; }
  ~SweepScope() { t_sweep = m_previous; }
  SweepScope(const SweepScope&) = delete;
  SweepScope& operator=(const SweepScope&) = delete;

 private:
  SweepStop* m_previous;
  zorvane_base::InterruptScope m_poll;
};

// Runs `work` on a thread of its own while this one polls for Ctrl-C; an
// interrupt stops the work (through `sweep`) and is rethrown once it has
// ended, as is whatever else the work threw.
template <class Work>
void run_stoppable(SweepStop& sweep, Work&& work) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  });
  std::exception_ptr interrupt;
  {
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, zorvane_base::InterruptPoller::kPeriod, [&] { return done; })) {
      if (interrupt) continue;
      lock.unlock();
      try {
        raise_if_interrupted();
      } catch (...) {
        interrupt = std::current_exception();
        sweep.stop.store(true, std::memory_order_relaxed);
      }
      lock.lock();
    }
  }
  worker.join();
  if (interrupt) std::rethrow_exception(interrupt);
  if (failure) std::rethrow_exception(failure);
}

std::string joined(const std::vector<std::string>& names) { return zorvane_base::join(names, " + "); }

const SequenceTimeline& timeline_of(const nb::object& o) { return nb::cast<const SequenceTimeline&>(o); }

// ---- Scene.simulate_scenarios -------------------------------------------------------

constexpr Callable kSimulateScenarios{
    "Scene.simulate_scenarios", "(names, scenarios=None, dt=0.01, max_duration=120.0, plan_resolution=None)",
    "Bakes the programs `names` once per scenario (\"baseline\" then every\n"
    "defined scenario when `scenarios` is None) and collects the outcomes:\n"
    "failures are gathered, never raised. The runs bake in parallel; the\n"
    "result is the same as baking them one after another. Memory grows with\n"
    "the worker threads, not the scenarios (each timeline rebuilds its scene\n"
    "when first asked), and Ctrl-C stops the sweep within a fraction of a\n"
    "second."};
nb::object simulate_scenarios(Scene& self, Args& a) {
  const std::vector<std::string> names = a.texts("names");
  const auto listed = a.opt_texts("scenarios");
  const double dt = a.number("dt", 0.01);
  const double max_duration = a.number("max_duration", 120.0);
  const auto plan_resolution = a.opt_number("plan_resolution");

  positive("dt", dt);
  // A run without a finite limit would never time out.
  finite_limit("max_duration", max_duration);
  RolloutOptions options = bake_options(dt, max_duration);
  if (plan_resolution) options.planner.resolution = positive("plan_resolution", *plan_resolution);
  if (auto fault = zorvane_scene::rollout::bake_size_fault(options)) raise_value(std::move(*fault));

  std::vector<std::string> scenarios;
  if (listed) {
    std::set<std::string> seen;
    for (const auto& name : *listed)
      if (!seen.insert(name).second) raise_value(cat("scenario `", name, "` is listed twice"));
    scenarios = *listed;
  } else {
    scenarios.push_back("baseline");
    for (auto& name : self.hub->scenario_names()) scenarios.push_back(std::move(name));
  }

  // One snapshot for the whole sweep; each run makes its world from it when
  // a worker takes it up and drops it when its bake is done, so the sweep
  // holds a world per worker, not one per scenario.
  const std::size_t n = scenarios.size();
  const std::shared_ptr<const zorvane_session::SweepScene> shared = zorvane_session::sweep_scene(*self.hub);

  // The bakes, in parallel, each on its own world; a scenario that does
  // not apply fails there.
  std::vector<std::optional<std::string>> refused(n);
  std::vector<std::optional<RunResult>> results(n);
  SweepStop sweep;
  {
    nb::gil_scoped_release released;
    run_stoppable(sweep, [&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          // A bake of a few milliseconds never reaches its own poll: the
          // flag is looked at before every scenario too, so a sweep of
          // thousands of short runs stops as promptly as one long run.
          if (sweep.stop.load(std::memory_order_relaxed)) throw SweepCancelled{};
          const SweepScope scope(sweep);
          auto world = zorvane_session::scenario_world(*shared, scenarios[i]);
          if (!world) {
            refused[i] =
                zorvane_session::BakeError(zorvane_session::bake_error::Scenario{std::move(world.error())}).message();
            continue;
          }
          if (sweep.stop.load(std::memory_order_relaxed)) throw SweepCancelled{};
          auto rollout = zorvane_scene::rollout::prepare_rollout(*world, names, options, nullptr, {});
          if (!rollout)
            results[i] = RunResult(std::unexpected(std::move(rollout.error())));
          else
            results[i] = std::move(*rollout).run();
        }
      });
    });
  }

  // Concluded in list order (the latest bake and the broadcast follow it),
  // Ctrl-C looked at between runs. A run's world is made again only where
  // the conclusion needs it (after-bake passes, a listening studio), and
  // the timelines keep the shared snapshot, each making its world the
  // first time it is asked for.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  zorvane_base::InterruptPoller poller;
  const bool passes = !self.hub->cloth_names().empty();
  ScenarioRuns out;
  const std::string label = joined(names);
  std::optional<std::size_t> unstored;  // the run in `out.runs` left to store
  for (std::size_t i = 0; i < n; ++i) {
    poller.tick();
    if (refused[i]) {
      out.errors.emplace_back(scenarios[i], std::move(*refused[i]));
      continue;
    }
    const BakedScene baked(shared, scenarios[i]);
    std::shared_ptr<const zorvane_scene::Scene> world;
    const auto world_of = [&]() -> const zorvane_scene::Scene& {
      if (!world) world = baked.borrow();
      return *world;
    };
    bool stored = false;
    auto outcome = zorvane_session::conclude_sweep_run(*self.hub, label, scenarios[i], std::move(*results[i]), passes,
                                                       world_of, stored);
    if (!outcome) {
      out.errors.emplace_back(scenarios[i], outcome.error().message());
      continue;
    }
    unstored = stored ? std::nullopt : std::optional<std::size_t>(out.runs.size());
    warn_tray_slips(*outcome);
    out.runs.emplace_back(scenarios[i], timeline_object(std::move(*outcome), baked));
  }
  // The last run is the session's latest bake, as if each had been stored
  // in turn.
  if (unstored) {
    const SequenceTimeline& last = timeline_of(out.runs[*unstored].second);
    const auto world = last.baked_scene.borrow();
    if (!passes) {
      // With no pass declared this bakes nothing in; it clears the passes'
      // failures of an earlier bake, as every successful bake does.
      auto timeline = last.timeline;
      (void)self.hub->after_bake(*world, timeline);
    }
    self.hub->store_baked(*world, last.timeline);
  }
  out.scene = self.hub->authored_snapshot();
  return scenario_runs_object(std::move(out));
}

// ---- ScenarioRuns -------------------------------------------------------------------

using Self = ScenarioRuns;

std::size_t runs_len(const Self& s) { return s.runs.size(); }

constexpr Callable kItems{"ScenarioRuns.items", "()",
                          "The completed runs as `(scenario, timeline)`, in run order."};
nb::object items(const Self& s, Args&) {
  nb::list out;
  for (const auto& [name, timeline] : s.runs) out.append(nb::make_tuple(text_to_py(name), timeline));
  return out;
}

nb::object get_names(const Self& s) {
  nb::list out;
  for (const auto& run : s.runs) out.append(text_to_py(run.first));
  return out;
}
nb::object get_errors(const Self& s) {
  nb::dict out;
  for (const auto& [name, text] : s.errors) out[text_to_py(name)] = text_to_py(text);
  return out;
}
nb::object get_durations(const Self& s) {
  nb::dict out;
  for (const auto& [name, timeline] : s.runs) out[text_to_py(name)] = timeline_of(timeline).timeline.duration;
  return out;
}

constexpr Callable kMinClearances{
    "ScenarioRuns.min_clearances", "(dt=0.01)",
    "Every completed run's tightest robot-to-environment approach, sampled\n"
    "every `dt` seconds, by scenario."};
nb::object min_clearances(const Self& s, Args& a) {
  const double dt = positive("dt", a.number("dt", 0.01));
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  nb::dict out;
  for (const auto& [name, object] : s.runs) {
    const SequenceTimeline& t = timeline_of(object);
    // Each run's scene only for its own measurement: a sweep measured
    // whole keeps no scene per run.
    const auto scene = t.baked_scene.borrow();
    auto measured = zorvane_scene::analysis::timeline_min_clearance(*scene, t.timeline, dt);
    if (!measured) raise_value(measured.error().message());
    if (!*measured)
      raise_value("nothing to measure: the cell has no enabled environment obstacle with collision geometry");
    auto& c = **measured;
    out[text_to_py(name)] = clearance_object(Clearance{std::move(c.pair), c.distance, c.t});
  }
  return out;
}

constexpr Callable kUncoveredArms{
    "ScenarioRuns.uncovered_arms", "()",
    "The branch arms no completed run took, as `(sequence, step, arm,\n"
    "condition)` in authoring order; empty when every path was exercised."};
nb::object uncovered_arms(const Self& s, Args&) {
  std::vector<const zorvane_scene::rollout::SequenceTimeline*> timelines;
  for (const auto& run : s.runs) timelines.push_back(&timeline_of(run.second).timeline);
  auto arms = zorvane_scene::analysis::arm_coverage(s.scene, timelines);
  if (!arms) raise_value(arms.error().message());
  nb::list out;
  for (const auto& arm : *arms)
    out.append(nb::make_tuple(text_to_py(arm.sequence), text_to_py(arm.step), arm.arm, text_to_py(arm.condition)));
  return out;
}

// The script of a whole sweep needs the program lowering of a baked cycle,
// which has not landed: the checks that come before it run, then the call
// says so.
// The sweep's program as script text: every argument converted in
// signature order, then the Part's checks in order.
std::string sweep_script(const Self& s, Args& a) {
  const ScriptArgs args = script_args(a, true);

  if (s.runs.empty()) raise_value("no completed runs to export (every scenario failed \u2014 see .errors)");
  const auto& backend = script_backend(args.dialect);
  std::size_t first = 0;
  if (args.primary) {
    std::vector<std::string> ran;
    bool found = false;
    for (std::size_t i = 0; i < s.runs.size(); ++i) {
      ran.push_back(s.runs[i].first);
      if (!found && s.runs[i].first == *args.primary) {
        first = i;
        found = true;
      }
    }
    if (!found)
      raise_value(cat("unknown primary scenario `", *args.primary, "` (ran: ", zorvane_base::join(ran, ", "), ")"));
  }
  auto baked = [&](std::size_t i) -> const zorvane_scene::rollout::SequenceTimeline& {
    return timeline_of(s.runs[i].second).timeline;
  };
  // The primary first (the IO binding is read from it), then every other
  // completed run in run order.
  std::vector<zorvane_scene::script::Run> runs{{s.runs[first].first, &baked(first)}};
  for (std::size_t i = 0; i < s.runs.size(); ++i) {
    if (i != first) runs.push_back({s.runs[i].first, &baked(i)});
  }
  return runs_script(s.scene, args, backend, runs);
}

constexpr Callable kToScript{
    "ScenarioRuns.to_script",
    "(sequence=None, dialect=\"urscript\", name=None, primary=None, inputs=None, outputs=None, speed_scale=1.0, "
    "blend_radius=0.0, tcp_speed=0.25, tcp_accel=1.2, move_to_start=True, node=None, io=None, group=None)",
    "One controller program from the whole sweep, every branch arm included."};
nb::object to_script(const Self& s, Args& a) { return text_to_py(sweep_script(s, a)); }

constexpr Callable kExportScript{
    "ScenarioRuns.export_script",
    "(path, sequence=None, dialect=\"urscript\", name=None, primary=None, inputs=None, outputs=None, "
    "speed_scale=1.0, blend_radius=0.0, tcp_speed=0.25, tcp_accel=1.2, move_to_start=True, node=None, io=None, "
    "group=None)",
    "Writes `to_script`'s program to `path`."};
nb::object export_script(const Self& s, Args& a) {
  const std::string path = a.path("path");
  const std::string text = sweep_script(s, a);
  write_export(path, text);
  return nb::none();
}

constexpr Callable kKey{"ScenarioRuns.__getitem__", "(name)", ""};
nb::object get_item(const Self& s, Args& a) {
  const std::string name = a.text("name");
  std::vector<std::string> ran;
  for (const auto& [run, timeline] : s.runs) {
    if (run == name) return timeline;
    ran.push_back(run);
  }
  for (const auto& [failed, text] : s.errors)
    if (failed == name) throw PyRaise(PyExc_KeyError, cat("scenario `", name, "` failed: ", text));
  throw PyRaise(PyExc_KeyError, cat("unknown scenario `", name, "` (ran: ", zorvane_base::join(ran, ", "), ")"));
}
constexpr Callable kContains{"ScenarioRuns.__contains__", "(name)", ""};
nb::object contains(const Self& s, Args& a) {
  const std::string name = a.text("name");
  for (const auto& run : s.runs)
    if (run.first == name) return nb::bool_(true);
  return nb::bool_(false);
}

}  // namespace
}  // namespace scenario_runs_file

std::string scenario_runs_repr(const ScenarioRuns& r) {
  const auto counted = [](std::size_t n, std::string_view word) {
    return cat(n, " ", word, n == 1 ? "" : "s");
  };
  return cat("ScenarioRuns(", counted(r.runs.size(), "run"), ", ", counted(r.errors.size(), "failure"), ")");
}

nb::object scenario_runs_object(ScenarioRuns runs) { return nb::cast(std::move(runs), nb::rv_policy::move); }

void add_scene_sweep_methods(SceneClass& c) { c.method<scenario_runs_file::kSimulateScenarios, scenario_runs_file::simulate_scenarios>(); }

void register_scenario_runs(nb::module_& m) {
  using namespace scenario_runs_file;
  ClassDef<Self>(m, "ScenarioRuns",
                 "A scenario sweep's results: one deterministic timeline per scenario\n"
                 "that completed, per-scenario failures, and branch coverage over the\n"
                 "whole set — the cell's test-case matrix as one object.")
      .len<runs_len>()
      .method<kItems, items>()
      .property<get_names>("names", "The completed scenarios, in run order.")
      .property<get_errors>("errors", "Failed scenarios and their error texts, in failure order.")
      .property<get_durations>("durations", "Each completed run's cycle time in seconds, in run order.")
      .method<kMinClearances, min_clearances>()
      .method<kUncoveredArms, uncovered_arms>()
      .method<kToScript, to_script>()
      .method<kExportScript, export_script>()
      .subscript<kKey, get_item>()
      .contains<kContains, contains>()
      .repr<scenario_runs_repr>()
      .finish();
}

}  // namespace _core
