// Wheeled robots in the rollout: a robot that is its vehicle's running gear
// has its wheel (and steer) joints turned by exactly what the vehicle
// drives when a dispatch starts its wheels and as each vehicle move rolls
// them. The per-tick waypoints and the end of a drive, and the spun joints
// of riders, are the world advance's sub-step 14 (wheel_advance.cpp).

#include <algorithm>
#include <cmath>
#include <variant>

#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

void start_wheels(const RolloutModel& model, const ClockState& clock, const PosesState& poses, RobotsState& robots,
                  DeviceIndex vehicle, const gait::BodyProfile& profile) {
  if (profile.windows(gait::LegMode::Roll).empty()) return;
  for (RobotIndex r : model.riders[vehicle.value()]) {
    RobotRuntime& rt = robots.runtimes[r.value()];
    if (!rt.mount || !rt.mount->wheels) continue;
    WheelDriveRuntime& w = *rt.mount->wheels;
    w.walk_windows = profile.windows(gait::LegMode::Walk);
    w.active = true;
    rt.truncate_after(clock.now);
    rt.append_rest(joints_of(poses, r), clock.now);
  }
}

void roll_wheels(const RolloutModel& rollout_model, RobotsState& robots, PosesState& poses, RolloutScratch& scratch,
                 RobotIndex robot, std::span<const MoveSpan> pieces) {
  RobotRuntime& rt = robots.runtimes[robot.value()];
  if (!rt.mount || !rt.mount->wheels || !rt.mount->wheels->active || !rt.mount->wheels->drive) return;
  WheelDriveRuntime& w = *rt.mount->wheels;
  const zorvane_model::RobotModel& model = *rollout_model.cell->robots[robot.value()].model;
  std::vector<double>& wheel_q = scratch.wheel_q;
  if (!w.fk || !w.fk->fits(model)) w.fk.emplace(model);
  // A wheel-legged machine that walks lifts its wheels with its feet: the
  // wheel of a leg in swing when a span starts stays as it is.
  const gait::GaitPlan* plan = rt.mount->gait && rt.mount->plan ? &*rt.mount->plan : nullptr;
  w.left_out.assign(w.drive->wheels.size(), 0);
  const std::vector<double>& q = joints_of(poses, robot);
  wheel_q.assign(q.begin(), q.end());
  Pose base = poses.world.X_WB[robot.value()];
  for (const MoveSpan& piece : pieces) {
    const double mid = (piece.t0 + piece.t1) / 2.0;
    const bool walked = std::any_of(w.walk_windows.begin(), w.walk_windows.end(),
                                    [&](const auto& win) { return win.first <= mid && mid < win.second; });
    if (!walked) {
      if (plan) {
        for (std::size_t i = 0; i < w.legs.size() && i < w.left_out.size(); ++i) {
          const gait::LegState state = plan->state(*rt.mount->gait, w.legs[i], piece.t0);
          w.left_out[i] = std::holds_alternative<gait::LegState::Swing>(state.value) ? 1 : 0;
        }
      }
      wheels::roll(model, *w.drive, wheel_q, base, piece.motion, piece.t1 - piece.t0, *w.fk, w.left_out);
    }
    base = advance_pose(base, piece);
  }
  // Written in place, so that a rolling tick allocates nothing; the vehicle
  // move re-poses what the robots hold once they have all moved.
  std::vector<double>& written = write_joints(poses, robot);
  for (DofIndex d : w.joints) written[d.value()] = wheel_q[d.value()];
}

}  // namespace zorvane_scene::rollout
