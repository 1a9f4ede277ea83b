// Writing a vehicle's motion into a pose track: one closed-form span per
// stretch of the same motion, however many ticks it lasts.

#include <cmath>
#include <span>
#include <variant>
#include <vector>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene::rollout {

using detail::Overloaded;

namespace {

// The end time of the innermost span `last` when it runs on with `motion`
// from t0 (so that extending it records the new interval); null otherwise.
double* continued_end(TrackSpan& last, const VehicleMotion& motion, double t0) {
  // Picks the branch by the new motion's kind, so only a last span of the same kind can continue:
  // a Slide for Linear, a Turn for Turn.
  return std::visit(
      Overloaded{
          [&](const VehicleMotion::Linear& m) -> double* {
            auto* slide = std::get_if<TrackSpan::Slide>(&last.value);
            // A slide continues only when its velocity matches within 1e-12 and it ends at t0
            // within 1e-9; a slide ending at 2.0 with velocity (1, 0, 0) absorbs a linear piece
            // from 2.0 at that velocity.
            const bool same = slide && (slide->velocity - m.velocity).norm() < 1e-12 && std::abs(slide->end - t0) < 1e-9;
            return same ? &slide->end : nullptr;
          },
          [&](const VehicleMotion::Turn& m) -> double* {
            auto* turn = std::get_if<TrackSpan::Turn>(&last.value);
            const bool same = turn && (turn->pivot - m.centre).norm() < 1e-12 && std::abs(turn->rate - m.rate) < 1e-12 &&
                              std::abs(turn->end - t0) < 1e-9;
            return same ? &turn->end : nullptr;
          },
      },
      motion.value);
}

}  // namespace

void push_vehicle_span(std::vector<TrackSpan>& spans, const Pose& pose, const VehicleMotion& motion, double t0,
                       double t1) {
  // An empty or reversed interval writes nothing.
  if (t1 - t0 < 1e-12) return;
  // A first piece starting after zero is preceded by a Hold from 0, so t0 = 2 gives Hold [0, 2] at
  // the pose.
  if (spans.empty() && t0 > 0) spans.push_back(TrackSpan{TrackSpan::Hold{0.0, t0, pose}});
  if (!spans.empty()) {
    // The innermost span is tested so that a last span wrapped in Spins is stretched through its
    // inner span; the returned pointer lets the end be set in place.
    if (double* end = continued_end(spans.back().innermost(), motion, t0)) {
      *end = t1;
      return;
    }
    const double end = spans.back().end();
    // A gap after the last span is filled with a Hold at the pose, so consecutive spans meet end
    // to start.
    if (end < t0 - 1e-12) spans.push_back(TrackSpan{TrackSpan::Hold{end, t0, pose}});
  }
  std::visit(Overloaded{
                 [&](const VehicleMotion::Linear& m) {
                   spans.push_back(TrackSpan{TrackSpan::Slide{t0, t1, pose, m.velocity}});
                 },
                 [&](const VehicleMotion::Turn& m) {
                   spans.push_back(TrackSpan{TrackSpan::Turn{t0, t1, pose, m.centre, m.rate}});
                 },
             },
             motion.value);
}

Pose advance_pose(const Pose& pose, const MoveSpan& piece) {
  const double dt = piece.t1 - piece.t0;
  return std::visit(Overloaded{
                        [&](const VehicleMotion::Linear& m) {
                          Pose out = pose;
                          // Over dt = 2 s at velocity (1, 0, 0), x grows by 2.
                          out.translation += m.velocity * dt;
                          return out;
                        },
                        [&](const VehicleMotion::Turn& m) { return pivot_pose(pose, m.centre, m.rate * dt); },
                    },
                    piece.motion.value);
}

Pose follow_pieces(std::vector<TrackSpan>& spans, Pose pose, std::span<const MoveSpan> pieces) {
  for (const MoveSpan& piece : pieces) {
    push_vehicle_span(spans, pose, piece.motion, piece.t0, piece.t1);
    // Each piece starts from the pose the previous one ended at; the final pose is returned.
    pose = advance_pose(pose, piece);
  }
  return pose;
}

}  // namespace zorvane_scene::rollout
