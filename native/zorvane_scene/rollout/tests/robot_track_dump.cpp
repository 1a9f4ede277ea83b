// Bakes the Panda pick-and-place cell (pick_place_cell.hpp) tick by tick and
// prints, as JSON, what the pinocchio cross-check in tests/ compares:
//   robot_track_dump <panda.urdf>
// - "dof": the model's DOF names in order, "tcp": the TCP link's name;
// - "ticks": per tick its time, the robot's joints and the TCP's world pose
//   as our forward kinematics places it;
// - "motions": every planned trajectory as it started (t0, knot times,
//   positions, velocities) with the DOFs it drives;
// - "track": the baked robot track (waypoint times, positions, velocities).

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/pick_place_cell.hpp"

namespace {

using zorvane_scene::rollout::Rollout;

// Appends a JSON array of doubles, printed with %.17g so each value reads back as the same double;
// an empty vector gives "[]".
void numbers(std::string& out, const std::vector<double>& v) {
  out += '[';
  char buf[32];
  for (std::size_t k = 0; k < v.size(); ++k) {
    std::snprintf(buf, sizeof buf, "%s%.17g", k ? ", " : "", v[k]);
    out += buf;
  }
  out += ']';
}

// Appends an array of arrays, each inner row written by numbers, such as a trajectory's per-knot
// joint positions.
void rows(std::string& out, const std::vector<std::vector<double>>& rows) {
  out += '[';
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k) out += ", ";
    numbers(out, rows[k]);
  }
  out += ']';
}

}  // namespace

// Exits with 2 on a wrong argument count and with 1 when loading, preparing, starting or ticking
// fails; on success it prints one JSON object to stdout and returns 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: robot_track_dump <panda.urdf>\n");
    return 2;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const auto shared = std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
  const zorvane_scene::Scene scene = pick_place::cell(shared);
  // Only the "cycle" program is prepared; the rollout's program 0 is the one whose finish ends the
  // loop below.
  auto prepared = zorvane_scene::rollout::prepare_rollout(scene, std::vector<std::string>{"cycle"}, {}, nullptr, {});
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message().c_str());
    return 1;
  }
  Rollout r = std::move(*prepared);

  std::string motions;
  // Index into robot 0's planned list; it only advances, so each planned entry is examined exactly
  // once across all calls.
  std::size_t seen = 0;  // planned moves already listed
  // Lists the planned moves added since the last call. A named move is written only if an active
  // trajectory move has the same label and started at the current clock time, so it is caught with
  // its knots as planned.
  auto note_motions = [&] {
    const auto& rt = r.state.robots.runtimes[0];
    for (; seen < rt.planned.size(); ++seen) {
      if (!rt.planned[seen].name) continue;  // a ramp
      for (const auto& m : rt.active) {
        const auto* traj = std::get_if<zorvane_scene::rollout::TrajectoryMove>(&m.kind);
        if (traj == nullptr || m.label != *rt.planned[seen].name || traj->t0 != r.state.clock.now) continue;
        if (!motions.empty()) motions += ", ";
        char head[64];
        std::snprintf(head, sizeof head, "{\"t0\": %.17g, \"dofs\": [", traj->t0);
        motions += head;
        // The DOF indices the move drives, written as plain integers.
        for (std::size_t k = 0; k < m.joints.size(); ++k) motions += (k ? ", " : "") + std::to_string(m.joints[k].value());
        motions += "], \"times\": ";
        numbers(motions, traj->trajectory.times);
        motions += ", \"positions\": ";
        rows(motions, traj->trajectory.positions);
        motions += ", \"velocities\": ";
        rows(motions, traj->trajectory.velocities);
        motions += '}';
      }
    }
  };

  const zorvane_model::LinkIndex tcp = shared->default_tcp_link();
  std::string ticks;
  // Records one tick: the clock time, robot 0's world joint vector, and the TCP link's world pose
  // from link_poses on that joint state. The quaternion is written in x, y, z, w order.
  auto note_tick = [&] {
    const zorvane_base::Pose X_WT = zorvane_scene::link_poses(r.cell(), r.state.poses.world, zorvane_scene::RobotIndex(0))[tcp.value()];
    char head[64];
    std::snprintf(head, sizeof head, "%s{\"t\": %.17g, \"q\": ", ticks.empty() ? "" : ", ", r.state.clock.now);
    ticks += head;
    numbers(ticks, r.state.poses.world.q[0]);
    ticks += ", \"xyz\": ";
    numbers(ticks, {X_WT.translation.x(), X_WT.translation.y(), X_WT.translation.z()});
    ticks += ", \"quat\": ";
    numbers(ticks, {X_WT.rotation.x(), X_WT.rotation.y(), X_WT.rotation.z(), X_WT.rotation.w()});
    ticks += '}';
  };

  // start must succeed before any tick; the state it sets up is recorded as the first tick, along
  // with any motions it planned.
  if (auto s = r.start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  note_motions();
  note_tick();
  // Ticks until program 0 finishes, recording the state and any newly started motions after each
  // tick.
  while (!r.state.programs.runs[0].finished()) {
    if (auto t = r.tick(); !t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return 1;
    }
    note_tick();
    note_motions();
  }

  // With no argument, timeline_from returns the whole baked timeline; only robot 0's track is
  // dumped.
  const auto timeline = r.timeline_from(std::nullopt);
  const auto& track = timeline.robots.at(0);
  std::string out = "{\"dof\": [";
  // DOF names follow the model's actuated-joint order, the same order as the columns of q and of
  // the track positions.
  for (std::size_t k = 0; k < shared->actuated.size(); ++k) {
    if (k) out += ", ";
    zorvane_base::json::append_string(out, shared->joints[shared->actuated[k].value()].name);
  }
  out += "], \"tcp\": ";
  zorvane_base::json::append_string(out, shared->links[tcp.value()].name);
  out += ", \"ticks\": [" + ticks + "], \"motions\": [" + motions + "], \"track\": {\"times\": ";
  numbers(out, track.times);
  out += ", \"positions\": ";
  rows(out, track.positions);
  out += ", \"velocities\": ";
  rows(out, track.velocities);
  out += "}}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
