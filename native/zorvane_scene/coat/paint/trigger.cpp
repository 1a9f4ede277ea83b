/*
 * Decides, at each instant of a baked cycle, whether the gun sprays and with which applicator,
 * flow and brush. prepare turns an applicator into a normalised sample pattern and a deposition
 * density. Trigger::resolve finds the gate signal and maps each of the robot's process spans to a
 * prepared applicator, preparing each named applicator once and widening spans by the brush's lead
 * and lag. gate_high and sprays are then queried per time, and trigger_track bakes their combined
 * result into a signal track after cycle_samples bounds the sample count. A resolved Trigger
 * points into the timeline's signals, so the timeline must outlive it.
 */
#include "zorvane_scene/coat/paint/trigger.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::coat {

zorvane_base::Result<Prepared, CoatError> prepare(const Applicator& applicator) {
  if (auto ok = applicator.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const Pattern& pattern = applicator.pattern;
  const double rho = pattern.radius();
  // Midpoint rule on a 512 × 512 grid over the square [-ρ, ρ]² with cell width l; the integral
  // must be positive and finite because it is divided by below.
  const double l = 2 * rho / 512;
  double sum = 0;
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j) sum += pattern.shape(-rho + l * (i + 0.5), -rho + l * (j + 0.5));
  const double integral = l * l * sum;
  if (!(integral > 0 && std::isfinite(integral)))
    return std::unexpected(CoatError::applicator("the pattern integrates to zero over its own footprint"));
  Prepared out;
  // A coarser 10 × 10 grid keeps only samples with positive weight, stored as (u, w, weight); e.g.
  // ρ = 0.1 puts centres at ±0.01, ±0.03, …, ±0.09.
  const double v = 2 * rho / 10;
  double total = 0;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      const double u = v * (i + 0.5) - rho;
      const double w = v * (j + 0.5) - rho;
      const double weight = pattern.shape(u, w);
      if (weight > 0) {
        out.points.push_back({u, w, weight});
        total += weight;
      }
    }
  // Normalised so the kept weights sum to 1.
  for (auto& point : out.points) point[2] /= total;
  out.pattern = pattern;
  out.standoff = applicator.standoff;
  out.radius = rho;
  out.landed_flow = applicator.flow * applicator.transfer_efficiency;
  // Dividing landed flow by the pattern's integral makes density × shape integrate over the
  // footprint to flow × transfer efficiency.
  out.density = out.landed_flow / integral;
  out.flow = applicator.flow;
  out.max_range = applicator.max_range;
  out.near = 0.2 * applicator.standoff;
  return out;
}

// trigger_track passes this so brushless spans resolve; it reads only whether spraying happens, so
// these values do not shape the track.
Applicator placeholder_applicator() { return Applicator{0.25, Pattern::Round{0.1, 1.0}, 1e-6, 1.0, 1.0}; }

zorvane_base::Result<Trigger, CoatError> Trigger::resolve(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                          std::size_t robot, const std::optional<std::string>& gate,
                                                          const std::optional<Applicator>& applicator) {
  Trigger out;
  if (gate) {
    const auto found = std::find_if(timeline.signals.begin(), timeline.signals.end(),
                                    [&](const rollout::BoolTrack& lane) { return lane.name == *gate; });
    if (found == timeline.signals.end()) return std::unexpected(CoatError(coat_error::UnknownSignal{*gate}));
    // Points into the timeline's signals; the first lane with that name wins.
    out.gate = &*found;
  }
  // Brush slot 0 has an empty name and stands for spans without a brush.
  out.brushes.emplace_back();
  // Applicator names already prepared, with their index; the caller's
  // applicator stands under the empty name.
  std::vector<std::pair<std::string_view, std::size_t>> registered;
  if (applicator) {
    auto prepared = prepare(*applicator);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    out.prepared.push_back(std::move(*prepared));
    registered.emplace_back("", 0);
    out.default_applicator = 0;
  }
  // Without process spans for the robot, spans stays unset and the caller's applicator, if any,
  // sprays throughout.
  auto process = timeline.process_spans(robot);
  if (!process) {
    if (!applicator) return std::unexpected(CoatError(coat_error::NoApplicator{}));
    return out;
  }
  std::vector<TriggerSpan> spans;
  spans.reserve(process->size());
  for (const rollout::ProcessSpan& span : *process) {
    if (!span.brush) {
      if (!applicator) return std::unexpected(CoatError(coat_error::NoApplicator{}));
      // A brushless span uses the caller's applicator at index 0 with full flow and no lead or
      // lag.
      spans.push_back(TriggerSpan{span.start, span.end, 0, 1.0, 0});
      continue;
    }
    const auto brush = std::find_if(scene.brushes.begin(), scene.brushes.end(),
                                    [&](const Brush& b) { return b.name == *span.brush; });
    if (brush == scene.brushes.end()) return std::unexpected(CoatError(coat_error::UnknownBrush{*span.brush}));
    const auto named = std::find_if(scene.applicators.begin(), scene.applicators.end(),
                                    [&](const auto& entry) { return entry.first == brush->applicator; });
    if (named == scene.applicators.end()) return std::unexpected(CoatError::unknown_applicator(brush->applicator));
    // Each named applicator is prepared once, and later spans reuse its index.
    const auto known = std::find_if(registered.begin(), registered.end(),
                                    [&](const auto& entry) { return entry.first == brush->applicator; });
    std::size_t index = 0;
    if (known != registered.end()) {
      index = known->second;
    } else {
      auto prepared = prepare(named->second);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      index = out.prepared.size();
      out.prepared.push_back(std::move(*prepared));
      registered.emplace_back(named->first, index);
    }
    auto brush_index = static_cast<std::size_t>(
        std::find(out.brushes.begin(), out.brushes.end(), brush->name) - out.brushes.begin());
    if (brush_index == out.brushes.size()) out.brushes.push_back(brush->name);
    // Lead opens the span early and lag closes it late: a 2–5 s span with lead 0.1 and lag 0.2
    // becomes 1.9–5.2 s.
    spans.push_back(TriggerSpan{span.start - brush->lead, span.end + brush->lag, index, brush->flow, brush_index});
  }
  out.spans = std::move(spans);
  return out;
}

bool Trigger::gate_high(double tau) const {
  if (gate == nullptr) return true;
  const auto& edges = gate->edges;
  // With edges sorted by time, the level is that of the last edge at or before τ, and the 1e-12
  // lets an edge at τ itself count as passed; before the first edge the gate is low. E.g. edges
  // (0, low), (1, high), (3, low): τ = 1 is high and τ = 3 is low.
  const auto after = std::upper_bound(edges.begin(), edges.end(), tau + 1e-12,
                                      [](double t, const std::pair<double, bool>& edge) { return t < edge.first; });
  return after != edges.begin() && std::prev(after)->second;
}

std::optional<Spraying> Trigger::sprays(double tau) const {
  if (!spans) {
    if (default_applicator) return Spraying{*default_applicator, 1.0, 0};
    return std::nullopt;
  }
  // Both ends are inclusive, and where spans overlap the first listed wins; an empty span list
  // never sprays.
  for (const TriggerSpan& w : *spans)
    if (w.start <= tau && tau <= w.end) return Spraying{w.applicator, w.flow, w.brush};
  return std::nullopt;
}

zorvane_base::Result<std::uint64_t, CoatError> cycle_samples(double dt, double step, double duration) {
  // A negative or NaN duration gives zero samples rather than an error.
  if (!(duration + 1e-9 >= 0)) return 0;
  // The 1e-9 keeps a duration that lands on a step from losing its last sample to rounding: 1.0 s
  // at 0.01 gives 100 + 1 = 101 samples, from 0 to 1.0.
  const double needed = std::floor((duration + 1e-9) / step) + 1;
  if (needed <= static_cast<double>(kMaxCycleSamples)) return static_cast<std::uint64_t>(needed);
  const std::uint64_t shown = needed < 1.8e19 ? static_cast<std::uint64_t>(needed) : UINT64_MAX;
  // Reports dt as the caller gave it, not the defaulted step.
  return std::unexpected(CoatError(coat_error::TooManySamples{dt, duration, shown, kMaxCycleSamples}));
}

zorvane_base::Result<rollout::BoolTrack, CoatError> trigger_track(const Scene& scene,
                                                                  const rollout::SequenceTimeline& timeline,
                                                                  std::size_t robot,
                                                                  const std::optional<std::string>& gate,
                                                                  std::string lane, double dt) {
  auto trigger = Trigger::resolve(scene, timeline, robot, gate, placeholder_applicator());
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  const double step = dt > 0 ? dt : 0.01;
  // Only a possible error matters here; the count itself is not used.
  if (auto n = cycle_samples(dt, step, timeline.duration); !n) return std::unexpected(std::move(n.error()));
  // The track opens low at time 0 and then records only changes, so successive edges alternate.
  rollout::BoolTrack out{std::move(lane), {{0.0, false}}, rollout::LaneKind::Signal};
  bool level = false;
  walk_cycle(timeline.duration, step, [&](double t, double tau) {
    const bool now = trigger->gate_high(tau) && trigger->sprays(tau).has_value();
    if (now == level) return;
    level = now;
    // A change at the very first sample rewrites the opening edge instead of adding a second edge
    // at 0.
    if (t == 0) {
      out.edges.front().second = now;
    } else {
      out.edges.emplace_back(t, now);
    }
  });
  return out;
}

}  // namespace zorvane_scene::coat
