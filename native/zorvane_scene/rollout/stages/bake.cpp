// Timeline baking: a rollout's state copied into a SequenceTimeline, whole
// or as a window from a given time on, and the span-list upkeep the run
// uses (window trimming, forgetting history, per-tick sampling of physics
// bodies). Tracks only grow at their end while a rollout runs; the bake
// copies them and closes them at the clock, leaving the rollout unchanged,
// so a live rollout can be baked again and again.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/recorded_path.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/span_upkeep.hpp"
#include "zorvane_scene/rollout/stages/bake.hpp"
#include "zorvane_scene/wheels/wheel_turns.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

namespace {

// The span a list starts from at `since`: the last whose (innermost) start
// is at or before since + 1e-9, else the first.
std::size_t first_kept(std::span<const TrackSpan> spans, double since) {
  for (std::size_t i = spans.size(); i-- > 0;) {
    if (spans[i].interval().first <= since + kTimeEps) return i;
  }
  return 0;
}

// Drops the samples of a leading Sampled span that end before `since`,
// keeping at least two.
void trim_leading_samples(std::vector<TrackSpan>& spans, double since) {
  if (spans.empty()) return;
  auto* s = std::get_if<TrackSpan::Sampled>(&spans.front().value);
  if (!s || s->poses.size() < 2) return;
  const std::size_t n = s->poses.size();
  const double steps = std::floor((since - s->start) / s->step);
  // max(·, 0) written so that NaN (a zero step) keeps every sample.
  const std::size_t skip = steps > 0 ? static_cast<std::size_t>(std::min(steps, static_cast<double>(n - 2))) : 0;
  if (skip == 0) return;
  s->poses.erase(s->poses.begin(), s->poses.begin() + static_cast<std::ptrdiff_t>(skip));
  s->start += s->step * static_cast<double>(skip);
}

// Ends the innermost span at t when it is one that stretches.
void close_at(TrackSpan& span, double t) {
  std::visit(Overloaded{
                 [](TrackSpan::Spin&) {},
                 [&](TrackSpan::Hold& s) { s.end = t; },
                 [&](TrackSpan::OnLink& s) { s.end = t; },
                 [&](TrackSpan::Hidden& s) { s.end = t; },
                 [&](TrackSpan::Slide& s) { s.end = t; },
                 [&](TrackSpan::Turn& s) { s.end = t; },
                 [](TrackSpan::Sampled&) {},
             },
             span.innermost().value);
}

}  // namespace

std::vector<TrackSpan> spans_from(std::span<const TrackSpan> spans, double since) {
  std::vector<TrackSpan> out(spans.begin() + static_cast<std::ptrdiff_t>(first_kept(spans, since)), spans.end());
  trim_leading_samples(out, since);
  return out;
}

void forget_spans(std::vector<TrackSpan>& spans, double t) {
  const std::size_t k = first_kept(spans, t);
  spans.erase(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(k));
  trim_leading_samples(spans, t);
}

bool sample_span(std::vector<TrackSpan>& spans, const Pose& previous, const Pose& pose, bool sampling, bool moving,
                 bool resting, double t, double dt) {
  if (sampling) {
    auto* s = spans.empty() ? nullptr : std::get_if<TrackSpan::Sampled>(&spans.back().value);
    if (!s) throw zorvane_base::InternalError("a body recording samples has no sampled span at the end of its track");
    s->poses.push_back(pose);
    if (resting) {
      spans.push_back(TrackSpan{TrackSpan::Hold{t, t, pose}});
      return false;
    }
    return true;
  }
  if (!moving) return false;
  const double t0 = t - dt;
  if (!spans.empty()) {
    spans.back().extend_to(t0);
  } else if (t0 > 0) {
    spans.push_back(TrackSpan{TrackSpan::Hold{0, t0, previous}});
  }
  spans.push_back(TrackSpan{TrackSpan::Sampled{t0, dt, {previous, pose}}});
  return true;
}

SequenceTimeline timeline_of(const RolloutModel& model, const Scene& cell, const RolloutState& state,
                             std::optional<std::string_view> engine, std::optional<double> since) {
  SequenceTimeline tl;
  const bool window = since.has_value();

  // 1. Robot tracks.
  for (std::size_t r = 0; r < state.robots.runtimes.size(); ++r) {
    const RobotRuntime& rt = state.robots.runtimes[r];
    RobotTrack track;
    track.name = cell.robots[r].name;
    std::size_t k = 0;
    if (window) {
      const auto m = static_cast<std::size_t>(
          std::upper_bound(rt.times.begin(), rt.times.end(), *since) - rt.times.begin());
      k = m > 0 ? m - 1 : 0;
    }
    const auto from = static_cast<std::ptrdiff_t>(std::min(k, rt.times.size()));
    track.times.assign(rt.times.begin() + from, rt.times.end());
    track.positions = rt.path_positions.vectors(static_cast<std::size_t>(from));
    track.velocities = rt.path_velocities.vectors(static_cast<std::size_t>(from));
    // Where the joints stand at the clock closes the path, as a tick.
    if (!track.times.empty() && state.clock.now > track.times.back() + kTimeEps) {
      track.times.push_back(state.clock.now);
      const std::vector<double>& q = joints_of(state.poses, RobotIndex(r));
      track.positions.push_back(q);
      track.velocities.emplace_back(q.size(), std::numeric_limits<double>::quiet_NaN());
    }
    join_ticks(track.times, track.positions, track.velocities);
    track.moves = rt.moves;
    if (!window) track.planned = rt.planned;
    if (rt.mount) {
      if (!window) {
        // The steps the legs took: the plan may have scheduled more, to
        // bring the feet to rest after the vehicle stops, which lift or
        // land after the bake has ended.
        track.footfalls.reserve(rt.mount->footfalls.size());
        for (const gait::Footfall& f : rt.mount->footfalls)
          if (f.land <= state.clock.now + kTimeEps) track.footfalls.push_back(f);
        std::stable_sort(track.footfalls.begin(), track.footfalls.end(),
                         [](const gait::Footfall& a, const gait::Footfall& b) {
                           if (a.land != b.land) return a.land < b.land;
                           return a.leg < b.leg;
                         });
        track.locomotion = rt.mount->locomotion;
      }
      track.walk_windows = rt.mount->walk_windows;
      track.pitch = rt.mount->pitch;
      track.height = rt.mount->height;
    }
    if (rt.base) {
      std::vector<TrackSpan> base = window ? spans_from(*rt.base, *since) : *rt.base;
      if (!base.empty()) {
        const TrackSpan& last = base.back();
        const bool moving = std::holds_alternative<TrackSpan::Slide>(last.value) ||
                            std::holds_alternative<TrackSpan::Turn>(last.value);
        const double end = last.end();
        if (moving && end < state.clock.now - 1e-12) {
          const Pose at = *SequenceTimeline::span_pose(base, {}, end);
          base.push_back(TrackSpan{TrackSpan::Hold{end, state.clock.now, at}});
        } else {
          close_at(base.back(), state.clock.now);
        }
      }
      track.base = std::move(base);
    }
    tl.robots.push_back(std::move(track));
  }

  // 2–7. Object and vehicle tracks, closed at the clock. A wheel visual's
  // track is kept whole until its rolling is laid over it, so its angle
  // counts from the track's beginning, not from the window.
  std::vector<std::string> wheel_visuals;
  for (const seq::Device& d : cell.devices) {
    if (const auto* v = d.vehicle()) {
      for (const wheels::VehicleWheel& w : v->wheels) wheel_visuals.push_back(w.object);
    }
  }
  auto is_wheel = [&](const std::string& name) {
    return std::find(wheel_visuals.begin(), wheel_visuals.end(), name) != wheel_visuals.end();
  };
  for (const ObjectTrack& o : state.recording.objects) {
    tl.objects.push_back(ObjectTrack{o.name, window && !is_wheel(o.name) ? spans_from(o.spans, *since) : o.spans});
  }
  for (const ObjectTrack& v : state.recording.vehicles) {
    tl.vehicles.push_back(ObjectTrack{v.name, window ? spans_from(v.spans, *since) : v.spans});
  }
  for (ObjectTrack& o : tl.objects) {
    if (!o.spans.empty()) close_at(o.spans.back(), state.clock.now);
  }
  for (ObjectTrack& v : tl.vehicles) {
    if (!v.spans.empty()) close_at(v.spans.back(), state.clock.now);
  }
  wheels::animate(cell, tl.objects);
  if (window) {
    for (ObjectTrack& o : tl.objects) {
      if (is_wheel(o.name)) o.spans = spans_from(o.spans, *since);
    }
  }

  // 8. Grasps: one still held ends at the clock.
  tl.grasps = state.robots.grasps;
  for (GraspHold& g : tl.grasps) {
    if (std::isnan(g.end)) g.end = state.clock.now;
  }

  // 9–10.
  for (const ProgramModel& p : model.programs) tl.sequences.push_back(p.sequence.name);
  if (engine) {
    tl.physics = std::string(*engine);
    tl.physics_scope =
        model.options.physics && model.options.physics->world ? PhysicsScope::World : PhysicsScope::Declared;
  }

  // 11–13. Lanes, steps (a step still running ends at the clock), branches.
  tl.signals = state.programs.signals;
  tl.step_spans = state.programs.step_spans;
  for (const Program& p : state.programs.runs) {
    if (p.finished() || p.span_index >= tl.step_spans.size()) continue;
    StepSpan& open = tl.step_spans[p.span_index];
    if (open.end < state.clock.now) open.end = state.clock.now;
  }
  tl.branches = state.programs.branches;
  // Belt tracks are a few changes each: a window keeps them whole.
  tl.belts = state.recording.belts;
  for (const TraySlip& slip : state.recording.tray_slips) {
    if (!window || slip.time > *since) tl.tray_slips.push_back(slip);
  }

  // 14. Contacts of a physics world: the finished episodes (in a window,
  // those that started in it), then the open ones ending at the clock, by
  // start. 15. Cloths and ropes are laid over the timeline later.
  if (state.physics.world) {
    const std::vector<ContactSpan>& done = state.physics.world->spans;
    std::size_t first = 0;
    if (window) {
      std::size_t k = done.size();
      while (k > 0 && done[k - 1].end > *since) --k;
      first = k;
    }
    for (std::size_t k = first; k < done.size(); ++k) {
      if (!window || done[k].start > *since) tl.contacts.push_back(done[k]);
    }
    for (const auto& [key, open] : state.physics.world->open) {
      if (window && !(open.start > *since)) continue;
      tl.contacts.push_back(ContactSpan{state.physics.world->body_names[key.first], state.physics.world->body_names[key.second],
                                        open.start, state.clock.now, open.position, open.peak_force});
    }
    std::stable_sort(tl.contacts.begin(), tl.contacts.end(),
                     [](const ContactSpan& a, const ContactSpan& b) { return a.start < b.start; });
  }
  tl.duration = state.clock.now;
  return tl;
}

SequenceTimeline Rollout::timeline_from(std::optional<double> since) const {
  std::optional<std::string_view> engine_name;
  if (engine) engine_name = engine->name();
  return timeline_of(model(), cell(), state, engine_name, since);
}

SequenceTimeline timeline_from_trajectory(const Scene& scene, RobotIndex robot,
                                          const zorvane_traj::JointTrajectory& trajectory, std::string_view label) {
  SequenceTimeline tl;
  tl.duration = trajectory.times.empty() ? 0.0 : trajectory.times.back();
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    RobotTrack track;
    track.name = scene.robots[r].name;
    if (RobotIndex(r) == robot) {
      track.times = trajectory.times;
      track.positions = trajectory.positions;
      track.velocities = trajectory.velocities;
      track.moves.push_back(StepSpan{std::string(label), 0, tl.duration, "", 0, std::nullopt});
    } else {
      track.times = {0.0};
      track.positions = {scene.robots[r].joint_positions};
      track.velocities = {std::vector<double>(scene.robots[r].model->actuated.size(), 0.0)};
    }
    tl.robots.push_back(std::move(track));
  }
  return tl;
}

}  // namespace zorvane_scene::rollout
