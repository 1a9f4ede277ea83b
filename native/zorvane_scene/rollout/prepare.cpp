// The gates in front of every rollout: the checks that turn a request to
// run some of the cell's programs into a rollout, or refuse it with the
// first failure; the idle rollout of a cell without programs; and the
// opening of a live rollout. No check changes the scene.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"
#include "zorvane_scene/seq/validation/sequence_checks.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_num;

namespace {

std::unexpected<SeqError> invalid(std::string message) {
  return std::unexpected(SeqError(seq_error::Invalid{std::nullopt, std::move(message)}));
}

// The clock is dt × ticks and a bake stops at max_duration (plus the
// physics settling tail): a tick that is not positive and finite never
// moves the clock, an unbounded limit lets a program that never finishes
// tick forever, and a limit that is finite but billions of ticks (or
// engine steps) away does the same in practice.
Result<void, SeqError> check_options(const RolloutOptions& options) {
  if (!(std::isfinite(options.dt) && options.dt > 0)) {
    return invalid(cat("dt must be positive, got ", fmt_num(options.dt)));
  }
  if (!std::isfinite(options.max_duration)) {
    return invalid(cat("max_duration must be finite, got ", fmt_num(options.max_duration)));
  }
  if (auto fault = bake_size_fault(options)) return invalid(std::move(*fault));
  return {};
}

}  // namespace

std::optional<std::string> bake_size_fault(const RolloutOptions& options) {
  const double span = options.max_duration + (options.physics ? options.physics->settle : 0.0);
  if (span / options.dt > kMaxBakeTicks) {
    return cat("dt = ", fmt_num(options.dt), " s over up to ", fmt_num(span), " s asks for more than ",
               fmt_num(kMaxBakeTicks), " ticks; take a larger dt");
  }
  if (options.physics && options.physics->substeps > kMaxSubsteps) {
    return cat("substeps = ", options.physics->substeps, " asks for more than ", kMaxSubsteps,
               " engine steps per tick; take fewer substeps");
  }
  return std::nullopt;
}

namespace {

// Every check of a rollout of the named sequences; the sequences, in the
// order asked for.
Result<std::vector<seq::Sequence>, SeqError> checked_sequences(const Scene& scene, std::span<const std::string> names,
                                                               const RolloutOptions& options,
                                                               std::vector<RegisteredPolicy>& policies) {
  if (auto r = check_options(options); !r) return std::unexpected(std::move(r.error()));
  if (names.empty()) return invalid("no sequences to simulate");

  const bool several = names.size() > 1;
  std::vector<const seq::Sequence*> kept;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return invalid(cat("sequence `", name, "` is listed twice"));
    }
    const seq::Sequence* s = scene.sequence(name);
    if (!s) return std::unexpected(SeqError(seq_error::UnknownSequence{name}));
    if (auto r = seq::validate_sequence(scene, *s); !r) {
      std::string message = several ? cat("sequence `", name, "`: ", r.error().message()) : r.error().message();
      return std::unexpected(SeqError(seq_error::Invalid{r.error().step(), std::move(message)}));
    }
    kept.push_back(s);
  }
  if (several) {
    if (auto r = seq::validate_program_ownership(scene, kept); !r) return invalid(r.error().message());
  }

  // Policies the steps use, in program order, each once.
  std::vector<std::string> used;
  for (const seq::Sequence* s : kept) {
    (void)seq::walk_actions(std::span<const seq::Step>(s->steps), [&](const seq::Action& a) -> Result<void, SeqError> {
      if (const auto* p = std::get_if<seq::Action::Policy>(&a.value)) {
        if (std::find(used.begin(), used.end(), p->policy) == used.end()) used.push_back(p->policy);
      }
      return {};
    });
  }
  for (const std::string& name : used) {
    const bool registered =
        std::any_of(policies.begin(), policies.end(), [&](const RegisteredPolicy& p) { return p.name == name; });
    if (!registered) {
      return invalid(cat("policy `", name,
                                  "` is not registered: a policy step needs its controller — pass policies={",
                                  zorvane_base::debug_str(name), ": ...} to simulate"));
    }
  }
  // Every policy handed in, used or not: its channels bound to the scene,
  // its control spec read (it is bound when a step starts the policy).
  for (RegisteredPolicy& p : policies) {
    if (!p.kit) return invalid(cat("policy `", p.name, "`: its observation spec cannot be read here"));
    auto observation = p.kit->observation(p.driver->observation_spec(), scene);
    if (!observation) return invalid(cat("policy `", p.name, "`: ", observation.error()));
    p.observation = std::move(*observation);
    p.control = p.driver->control_spec();
    if (p.control) {
      if (auto fault = p.kit->control_fault(*p.control)) return invalid(cat("policy `", p.name, "`: ", *fault));
    }
  }

  std::vector<seq::Sequence> sequences;
  for (const seq::Sequence* s : kept) sequences.push_back(*s);
  return sequences;
}

}  // namespace

Result<std::shared_ptr<const RolloutModel>, SeqError> prepare_model(const Scene& scene,
                                                                    std::span<const std::string> names,
                                                                    const RolloutOptions& options,
                                                                    std::vector<RegisteredPolicy> policies) {
  auto sequences = checked_sequences(scene, names, options, policies);
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  return build_model(scene, std::move(*sequences), options, std::move(policies));
}

Result<Rollout, SeqError> prepare_rollout(const Scene& scene, std::span<const std::string> names,
                                          const RolloutOptions& options,
                                          std::unique_ptr<zorvane_physics::PhysicsBackend> engine,
                                          std::vector<RegisteredPolicy> policies) {
  auto sequences = checked_sequences(scene, names, options, policies);
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  return Rollout::make(scene, std::move(*sequences), options, std::move(engine), std::move(policies));
}

Result<Rollout, SeqError> idle_rollout(const Scene& scene, double duration, const RolloutOptions& options,
                                       std::unique_ptr<zorvane_physics::PhysicsBackend> engine) {
  // A duration must end: +inf passes "greater than 0" but never ends a bake.
  if (!(std::isfinite(duration) && duration > 0)) {
    return invalid(cat("duration must be positive, got ", fmt_num(duration)));
  }
  RolloutOptions copied = options;
  if (std::isnan(copied.max_duration) || duration > copied.max_duration) copied.max_duration = duration;
  if (auto r = check_options(copied); !r) return std::unexpected(std::move(r.error()));
  Rollout r = Rollout::make(scene, {}, std::move(copied), std::move(engine), {});
  r.state.clock.fixed_duration = duration;
  return r;
}

Result<LiveRollout, SeqError> open_rollout(const Scene& scene, std::span<const std::string> names,
                                           const RolloutOptions& options,
                                           std::unique_ptr<zorvane_physics::PhysicsBackend> engine) {
  auto r = prepare_rollout(scene, names, options, std::move(engine), {});
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto s = r->start(); !s) return std::unexpected(std::move(s.error()));
  return LiveRollout{std::move(*r), std::nullopt};
}

}  // namespace zorvane_scene::rollout
