// Questions asked of a baked timeline: where a riding or walking robot's
// base was, whether an object is drawn, how long a vehicle was off its
// starting ground, when a robot's process was on, and where a running
// conveyor failed to carry a part. Pure functions of the timeline (and of
// the scene it was baked from, for the conveyors).
//
// X_WB is a robot's base in the world, X_WO an object, X_WZ a conveyor's
// zone. Seconds, metres, radians.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include <Eigen/Geometry>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/rollout/timeline_queries.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

namespace {

// c² (3 − 2c) for c = x clamped into [0, 1].
double window_ease(double x) {
  const double c = std::clamp(x, 0.0, 1.0);
  return c * c * (3.0 - 2.0 * c);
}

// The lane's level at τ: that of its last edge at or before τ (1e-12 s
// late edges still count); low before its first edge.
bool lane_high_at(const BoolTrack& lane, double tau) {
  bool level = false;
  for (const auto& [time, on] : lane.edges) {
    if (time > tau + 1e-12) break;
    level = on;
  }
  return level;
}

// The z of the pose a span starts from, for the altitude a vehicle starts
// at: spins and carried spans give 0.
double start_altitude(const TrackSpan& span) {
  return std::visit(Overloaded{
                        [](const TrackSpan::Spin&) { return 0.0; },
                        [](const TrackSpan::Hold& s) { return s.pose.translation.z(); },
                        [](const TrackSpan::OnLink&) { return 0.0; },
                        [](const TrackSpan::Hidden& s) { return s.pose.translation.z(); },
                        [](const TrackSpan::Slide& s) { return s.pose.translation.z(); },
                        [](const TrackSpan::Turn& s) { return s.pose.translation.z(); },
                        [](const TrackSpan::Sampled& s) {
                          return s.poses.empty() ? 0.0 : s.poses.front().translation.z();
                        },
                    },
                    span.value);
}

// The time a span keeps its vehicle off the altitude threshold `above`:
// every moving span counts whole, a still one only above the threshold.
double airborne_seconds(const TrackSpan& span, double above) {
  const auto length = [](const TrackSpan& s) {
    const auto [start, end] = s.interval();
    return end - start;
  };
  const auto still_above = [&](const Pose& pose) { return pose.translation.z() > above ? length(span) : 0.0; };
  return std::visit(Overloaded{
                        // The interval of the innermost span (a Sampled span
                        // without poses has none).
                        [&](const TrackSpan::Spin&) { return length(span); },
                        [&](const TrackSpan::Hold& s) { return still_above(s.pose); },
                        [&](const TrackSpan::OnLink&) { return length(span); },
                        [&](const TrackSpan::Hidden& s) { return still_above(s.pose); },
                        [&](const TrackSpan::Slide& s) {
                          return s.velocity.norm() > 1e-9 ? length(span) : still_above(s.pose);
                        },
                        [&](const TrackSpan::Turn& s) {
                          return std::abs(s.rate) > 1e-9 ? length(span) : still_above(s.pose);
                        },
                        [&](const TrackSpan::Sampled&) { return length(span); },
                    },
                    span.value);
}

}  // namespace

std::optional<Pose> SequenceTimeline::base_pose(const RobotTrack& track, double t) {
  if (!track.base) return std::nullopt;
  std::optional<Pose> X_WB = span_pose(*track.base, {}, t);
  if (!X_WB) return std::nullopt;

  // The profiles read as the gait plans them (eased keyframes; the first
  // keyframe's start value before it, the last one's end value after it).
  // The body pitches nose-down for a positive pitch: a turn by −p about the
  // base's own y axis.
  const double pitch = gait::pitch_angle(track.pitch, t);
  if (std::abs(pitch) >= 1e-12) {
    X_WB->rotation = X_WB->rotation * Eigen::Quaterniond(Eigen::AngleAxisd(-pitch, Eigen::Vector3d::UnitY()));
  }
  X_WB->translation.z() += gait::pitch_angle(track.height, t);

  // Bob (twice per step period, vertical) and sway (once, sideways), faded
  // in and out over half a period at the window's ends so that the body
  // never jumps when a walk starts or stops.
  for (const WalkWindow& w : track.walk_windows) {
    if (!(w.start < t && t < w.end)) continue;
    // A window without a positive period cannot place a step.
    if (!(w.period > 0.0) || !std::isfinite(w.period)) break;
    const double pi = std::numbers::pi;
    const double theta = (2.0 * pi * (t - w.start) - pi * w.lag) / w.period;
    const double half = w.period / 2.0;
    const double fade = window_ease((t - w.start) / half) * window_ease((w.end - t) / half);
    const double bob = w.bob * std::cos(2.0 * theta) * fade;
    const double sway = w.sway * w.side * std::cos(theta) * fade;
    X_WB->translation += X_WB->rotation * Eigen::Vector3d(0.0, sway, bob);
    break;
  }
  return X_WB;
}

bool SequenceTimeline::object_visible(const ObjectTrack& track, double t) {
  const TrackSpan* span = lookup_span(track.spans, t);
  if (!span) return true;
  return !std::holds_alternative<TrackSpan::Hidden>(span->innermost().value);
}

std::optional<double> SequenceTimeline::vehicle_airborne(std::string_view name) const {
  const auto track = std::find_if(vehicles.begin(), vehicles.end(), [&](const ObjectTrack& v) { return v.name == name; });
  if (track == vehicles.end() || track->spans.empty()) return std::nullopt;
  const double above = start_altitude(track->spans.front()) + 1e-6;
  double seconds = 0.0;
  for (const TrackSpan& span : track->spans) seconds += airborne_seconds(span, above);
  return seconds;
}

std::optional<std::vector<ProcessSpan>> SequenceTimeline::process_spans(std::size_t robot) const {
  if (robot >= robots.size()) return std::nullopt;
  const std::vector<PlannedMove>& planned = robots[robot].planned;
  if (std::none_of(planned.begin(), planned.end(), [](const PlannedMove& m) { return m.feed.has_value(); }))
    return std::nullopt;
  std::vector<ProcessSpan> spans;
  for (const PlannedMove& move : planned) spans.insert(spans.end(), move.process.begin(), move.process.end());
  std::stable_sort(spans.begin(), spans.end(), [](const ProcessSpan& a, const ProcessSpan& b) { return a.start < b.start; });
  std::vector<ProcessSpan> merged;
  for (ProcessSpan& span : spans) {
    if (!merged.empty() && span.start <= merged.back().end + 1e-9 && span.brush == merged.back().brush) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(std::move(span));
    }
  }
  return merged;
}

std::vector<Stall> conveyor_stalls(const SequenceTimeline& timeline, const Scene& scene) {
  std::vector<Stall> stalls;
  // The pieces of one window: from `from` on, the belt drove at `velocity`.
  struct Piece {
    double from = 0;
    Eigen::Vector3d velocity;
  };
  std::vector<Piece> pieces;
  for (const seq::Device& device : scene.devices) {
    const auto* belt = std::get_if<seq::DeviceKind::Conveyor>(&device.kind.value);
    if (!belt) continue;
    const double speed = belt->velocity.norm();
    if (!(speed >= 1e-9)) continue;
    const auto lane = std::find_if(timeline.signals.begin(), timeline.signals.end(), [&](const BoolTrack& l) {
      return l.name == device.name && l.kind == LaneKind::Device;
    });
    if (lane == timeline.signals.end()) continue;
    if (timeline.objects.empty() || timeline.duration + 1e-9 < 1.0) continue;

    const Pose X_ZW = belt->zone_pose.inverse();
    const Eigen::Vector3d half = belt->zone_size / 2.0;
    // What the belt was driven at, as the bake recorded it; a timeline
    // without that record (made by hand) drove the declared velocity.
    const auto driven = std::find_if(timeline.belts.begin(), timeline.belts.end(),
                                     [&](const BeltTrack& b) { return b.name == device.name; });
    const auto window_pieces = [&](double a) {
      pieces.clear();
      if (driven == timeline.belts.end()) {
        pieces.push_back(Piece{a, belt->velocity});
        return;
      }
      Eigen::Vector3d v = Eigen::Vector3d::Zero();
      for (const auto& [time, velocity] : driven->changes) {
        if (time > a + 1.0) break;
        if (time > a) {
          pieces.push_back(Piece{a, v});
          a = time;
        }
        v = velocity;
      }
      pieces.push_back(Piece{a, v});
    };

    for (const ObjectTrack& track : timeline.objects) {
      // Where the object's origin is at τ: none while a robot carries it.
      // A carried span, also under a Spin, is never evaluated here: it
      // needs link poses that this query does not have.
      const auto where = [&](double tau) -> std::optional<Eigen::Vector3d> {
        const TrackSpan* span = lookup_span(track.spans, tau);
        if (!span || std::holds_alternative<TrackSpan::OnLink>(span->innermost().value)) return std::nullopt;
        return span->pose_at({}, tau).translation;
      };
      // Where it is at τ while it lies on the running belt: not carried by
      // a robot and inside the zone box; none otherwise.
      const auto on_belt = [&](double tau) -> std::optional<Eigen::Vector3d> {
        if (!lane_high_at(*lane, tau)) return std::nullopt;
        const auto p_WO = where(tau);
        if (!p_WO) return std::nullopt;
        const Eigen::Vector3d p_ZO = X_ZW * *p_WO;
        if ((p_ZO.array().abs() > half.array()).any() || !p_ZO.allFinite()) return std::nullopt;
        return p_WO;
      };
      // Whether the window [a, a + 1] stalls: the object lies on the
      // running belt at its start, middle and end, and advanced less than
      // a quarter of what the belt ran under it. Progress is measured
      // piece by piece along the velocity the belt was driven at, so a
      // belt slowed, stopped or reversed by its program expects what it
      // drove, no more.
      const auto stalls_at = [&](double a) {
        const auto p0 = on_belt(a);
        if (!p0 || !on_belt(a + 0.5) || !on_belt(a + 1.0)) return false;
        window_pieces(a);
        double ran = 0.0;
        double progress = 0.0;
        Eigen::Vector3d p = *p0;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
          const double until = k + 1 < pieces.size() ? pieces[k + 1].from : a + 1.0;
          const auto next = where(until);
          if (!next) return false;
          const double v = pieces[k].velocity.norm();
          if (v > 0.0) {
            ran += v * (until - pieces[k].from);
            progress += (*next - p).dot(pieces[k].velocity / v);
          }
          p = *next;
        }
        return ran >= 1e-9 && progress < 0.25 * ran;
      };

      std::optional<Stall> open;
      for (double a = 0.0; a + 1.0 <= timeline.duration + 1e-9; a += 0.05) {
        if (stalls_at(a)) {
          if (open) {
            open->end = a + 1.0;
          } else {
            open = Stall{track.name, device.name, a, a + 1.0};
          }
        } else if (open) {
          stalls.push_back(std::move(*open));
          open.reset();
        }
      }
      if (open) stalls.push_back(std::move(*open));
    }
  }
  std::stable_sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.start < b.start; });
  return stalls;
}

}  // namespace zorvane_scene::rollout
