// Part tracking in the world advance (sub-step 15). A latched arm's taught
// motion rides on its part: every tick the part's displacement since the
// latch carries the pose the arm's commanded joints would give the servoed
// link, and inverse kinematics brings the link there. The solve starts from
// the last solution moved by the change of the command, with restarts and
// centering off, so the arm converges in a few iterations and never jumps
// to another branch of its inverse kinematics.
//
// The solver data lives here, sized on a robot's first tracking tick; a
// warm tick allocates nothing beyond the waypoint it records.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/ik_presets.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/tracking.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;

// Per tracking robot: the solver's data and answer, the seed, and two option sets (all joints free, or a mask).
struct TrackingScratch {
  struct Robot {
    explicit Robot(const zorvane_model::RobotModel& model)
        : ik(model), seed(model.actuated.size(), 0.0) {
      // Tight tolerances and no restarts: a tracking arm follows its part
      // from one tick to the next, it does not search for a new posture.
      all = zorvane_kin::ik::presets::part_tracking();
      masked = zorvane_kin::ik::presets::part_tracking();
      masked.mask.emplace(model.actuated.size(), false);
      result.q.assign(model.actuated.size(), 0.0);
    }
    zorvane_kin::ik::IkData ik;
    zorvane_kin::ik::IkResult result;
    std::vector<double> seed;
    zorvane_kin::ik::IkOptions all;
    zorvane_kin::ik::IkOptions masked;
  };
  std::vector<std::optional<Robot>> robots;
};

Result<bool, SeqError> Rollout::follow_tracked_part() {
  if (!scratch.tracking) scratch.tracking = std::make_shared<TrackingScratch>();
  return follow_tracked_parts(model(), state.programs, state.clock, state.robots, state.poses, *scratch.tracking);
}

Result<bool, SeqError> follow_tracked_parts(const RolloutModel& rollout_model, const ProgramsState& programs,
                                            ClockState& clock, RobotsState& robots_part, PosesState& state,
                                            TrackingScratch& scratch) {
  std::vector<RobotRuntime>& robots = robots_part.runtimes;
  const ScenePoses& poses = state.world;
  const Scene& cell = *rollout_model.cell;
  bool moved = false;
  for (std::size_t r = 0; r < robots.size(); ++r) {
    RobotRuntime& rt = robots[r];
    if (rt.latches.empty()) continue;
    const RobotIndex index(r);
    const SceneRobot& sr = cell.robot_at(index);
    const zorvane_model::RobotModel& model = *sr.model;
    if (scratch.robots.size() < robots.size()) scratch.robots.resize(robots.size());
    std::optional<TrackingScratch::Robot>& slot = scratch.robots[r];
    if (!slot || !slot->ik.fits(model)) slot.emplace(model);
    TrackingScratch::Robot& s = *slot;
    const std::vector<double>& source = rt.dynamic ? rt.servo_target : joints_of(state, index);

    for (TrackLatch& latch : rt.latches) {
      clock.lane = latch.program;
      if (!latch.fixed) {
        latch.displacement = poses.X_WO[latch.object.value()] * latch.latch_pose.inverse();
      }
      // The link's taught pose (under the command) carried by the part.
      const auto taught = zorvane_kin::link_pose(model, rt.commanded, poses.X_WB[r], latch.link);
      if (!taught) throw zorvane_base::InternalError(cat("tracking `", cell.obstacles[latch.object.value()].name, "`: ", taught.error().message()));
      const Pose X_WG = latch.displacement * *taught;

      // Latched joints advance by the change of the command since the last
      // pass; every other joint starts where it is.
      std::copy(source.begin(), source.end(), s.seed.begin());
      for (DofIndex d : latch.joints) {
        const std::size_t j = d.value();
        s.seed[j] += rt.commanded[j] - rt.previous_command[j];
      }
      zorvane_kin::ik::IkOptions* ik_options = &s.all;
      if (latch.joints.size() < s.seed.size()) {
        std::fill(s.masked.mask->begin(), s.masked.mask->end(), false);
        for (DofIndex d : latch.joints) (*s.masked.mask)[d.value()] = true;
        ik_options = &s.masked;
      }
      if (auto solved = zorvane_kin::ik::solve_ik_into(model, latch.link, poses.X_WB[r].inverse() * X_WG, s.seed,
                                                       *ik_options, s.ik, s.result);
          !solved) {
        throw zorvane_base::InternalError(cat("tracking `", cell.obstacles[latch.object.value()].name, "`: ", solved.error().message()));
      }
      if (!s.result.converged) {
        return std::unexpected(step_failed(rollout_model, clock, programs,
                                           cat("tracking `", cell.obstacles[latch.object.value()].name,
                                               "`: the part ran out of reach at t = ", fmt_fixed(clock.now, 2), "s (",
                                               fmt_fixed(s.result.pos_error * 1000.0, 3), " mm / ",
                                               fmt_fixed(s.result.rot_error, 4), " rad short after ", s.result.iters,
                                               " iterations)")));
      }
      if (rt.dynamic) {
        for (DofIndex d : latch.joints) rt.servo_target[d.value()] = s.result.q[d.value()];
      } else {
        std::vector<double>& q = write_joints(state, index);
        std::copy(s.result.q.begin(), s.result.q.end(), q.begin());
      }
    }

    std::copy(rt.commanded.begin(), rt.commanded.end(), rt.previous_command.begin());
    if (rt.dynamic) continue;
    // Written in place, then what the robot carries follows.
    place_attached(cell, state);
    rt.append_tick(joints_of(state, index), clock.now);
    moved = true;
  }
  return moved;
}

}  // namespace zorvane_scene::rollout
