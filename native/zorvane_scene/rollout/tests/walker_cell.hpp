#pragma once
// Walker cells of the locomotion suites and the walk dump tool: a vehicle
// `agv` along a straight path with a legged robot mounted on it as its
// legs, walkable stairs laid across the route, the drive of a vehicle's
// route by hand (its legs queued, dispatch_locomotion and start_gaits
// called, the walker's base carried along the profile before each gait
// tick, as the vehicle move carries it), and helpers that read where the
// feet stand.

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/poses.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"

namespace walker_cell {

using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
namespace gait = zorvane_scene::gait;
namespace rollout = zorvane_scene::rollout;

inline zorvane_model::Geometry box(double x, double y, double z) {
  return zorvane_model::Box{Eigen::Vector3d(x, y, z)};
}

// A vehicle along the waypoints (stations "a", "b", … in order), standing
// at the first, at `speed` m/s and 0.5 rad/s; holonomic, so that it never
// turns on its own.
inline seq::Device agv(std::vector<Eigen::Vector3d> waypoints, double speed = 0.3) {
  seq::DeviceKind::Vehicle v;
  v.path.waypoints = std::move(waypoints);
  for (std::size_t i = 0; i < v.path.waypoints.size(); ++i) {
    v.path.stations.emplace_back(std::string(1, static_cast<char>('a' + i)), i);
  }
  v.speed = speed;
  v.turn_speed = 0.5;
  v.start = "a";
  v.drive.value = seq::Drive::Holonomic{};
  return {"agv", {std::move(v)}};
}

// A scene with `model` called `name` mounted as the legs of `vehicle`.
inline Scene walker_scene(zorvane_model::RobotModelPtr model, const std::string& name, const seq::GaitSpec& gait,
                          seq::Device vehicle) {
  Scene s = Scene::empty();
  s.upsert_device(std::move(vehicle));
  s.add_robot(std::move(model), name, zorvane_test::at(0, 0, 0));
  zorvane_scene::MountOptions mount;
  mount.gait = gait;
  if (auto mounted = s.mount_robot_with_gear(RobotIndex(0), "agv", mount); !mounted) {
    throw std::runtime_error(mounted.error().message());
  }
  return s;
}

inline zorvane_model::RobotModelPtr stool() {
  return std::make_shared<const zorvane_model::RobotModel>(gait_test::stool());
}

// ---- Feet ---------------------------------------------------------------------

// The world pose of each leg's foot link with joints q and the root at X_WB.
inline std::vector<Pose> feet(const zorvane_model::RobotModel& model, const gait::ResolvedGait& g,
                              const std::vector<double>& q, const Pose& X_WB) {
  const auto X_WL = *zorvane_kin::forward_kinematics_with_base(model, q, X_WB);
  std::vector<Pose> out;
  for (const gait::ResolvedLeg& leg : g.legs) out.push_back(X_WL[leg.foot_link.value()]);
  return out;
}

// The robot's feet where the rollout's world poses put them.
inline std::vector<Pose> feet_of(const rollout::Rollout& r, std::size_t robot) {
  return feet(*r.cell().robots[robot].model, *r.state.robots.runtimes[robot].mount->gait, r.state.poses.world.q[robot], r.state.poses.world.X_WB[robot]);
}

// The largest distance between corresponding feet.
inline double feet_apart(const std::vector<Pose>& a, const std::vector<Pose>& b) {
  double out = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    out = std::max(out, (a[i].translation - b[i].translation).norm());
  }
  return out;
}

// ---- Driving a route by hand ------------------------------------------------------

inline rollout::DeviceRuntime::Vehicle& vehicle(rollout::Rollout& r) {
  return std::get<rollout::DeviceRuntime::Vehicle>(r.state.equipment.devices[0].value);
}

inline rollout::Leg straight(Eigen::Vector3d target, Eigen::Vector3d velocity) {
  return {rollout::Leg::Straight{target, velocity}};
}

// The cell's vehicle "agv" among the rollout's devices.
inline rollout::DeviceIndex agv_in(const rollout::Rollout& r) {
  for (std::size_t d = 0; d < r.model().devices.size(); ++d) {
    if (r.model().devices[d].name == "agv") return rollout::DeviceIndex(d);
  }
  throw std::runtime_error("the cell has no vehicle `agv`");
}

// Queues the legs on the vehicle and dispatches them at the rollout's clock.
inline zorvane_base::Result<gait::BodyProfile, rollout::SeqError> dispatch(rollout::Rollout& r,
                                                                           std::deque<rollout::Leg> legs) {
  rollout::DeviceRuntime::Vehicle& v = vehicle(r);
  v.legs = std::move(legs);
  Eigen::Vector3d from = v.position;
  return rollout::dispatch_locomotion(r.model(), r.state.clock, r.state.programs, r.state.poses, r.state.robots,
                                      r.state.equipment, agv_in(r), from, v.heading, r.state.clock.now);
}

// One tick at t: every walker's base rides the profile (its applied
// offsets kept on, as a vehicle move leaves them), then the gait tick.
inline zorvane_base::Result<void, rollout::SeqError> walk_tick(rollout::Rollout& r, const gait::BodyProfile& profile,
                                                               double t) {
  r.state.clock.now = t;
  for (std::size_t k = 0; k < r.state.robots.runtimes.size(); ++k) {
    rollout::RobotRuntime& rt = r.state.robots.runtimes[k];
    if (!rt.mount || !rt.mount->gait) continue;
    rt.previous = r.state.poses.world.q[k];
    rollout::set_robot_base(r.state.poses, zorvane_scene::RobotIndex(k), rt.mount->loaded(profile.pose_at(t) * rt.mount->offset));
  }
  return rollout::advance_gaits(r.model(), r.state.clock, r.state.robots, r.state.poses);
}

// ---- Laikago on stairs ----------------------------------------------------------------

// Laikago's gait allowed 0.1 m steps and footholds 2 cm from a tread's edge.
inline seq::GaitSpec stair_gait() {
  seq::GaitSpec g = gait_test::laikago().gait;
  g.max_step = 0.1;
  g.foothold = 0.02;
  return g;
}

// Laikago mounted on a vehicle that drives 2 m along x at 0.3 m/s.
inline Scene laikago_cell(zorvane_model::RobotModelPtr model) {
  return walker_scene(std::move(model), "dog", stair_gait(), agv({{0, 0, 0}, {2.0, 0, 0}}));
}

// Dispatches the laikago cell's route at the clock.
inline zorvane_base::Result<gait::BodyProfile, rollout::SeqError> laikago_route(rollout::Rollout& r) {
  return dispatch(r, {straight({2.0, 0, 0}, {0.3, 0, 0})});
}

// Every footfall of the laikago cell's walk as planned over its floor.
inline std::vector<gait::Footfall> planned_footfalls(const Scene& s) {
  rollout::Rollout r = rollout::Rollout::make(s, {}, {}, nullptr, {});
  const auto profile = laikago_route(r);
  if (!profile || !rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots, r.state.poses,
                                        r.scratch.query, agv_in(r),
                                        *profile)) throw std::runtime_error("the flat walk does not plan");
  return r.state.robots.runtimes[0].mount->footfalls;
}

// Lays three walkable 5 cm risers with 0.3 m treads across the route, the
// last tread running on to x = 3, their edges 2.5 cm or more from every
// footfall of the walk on the flat (stairs change a footfall's height, not
// where it lands). False when no such placement begins before x = 1.
inline bool add_stairs(Scene& s) {
  const std::vector<gait::Footfall> flat = planned_footfalls(s);
  auto clear = [&](double edge) {
    return std::all_of(flat.begin(), flat.end(),
                       [&](const gait::Footfall& f) { return std::abs(f.position.x() - edge) > 0.025; });
  };
  double first = 0.7;
  while (!(clear(first) && clear(first + 0.3) && clear(first + 0.6))) {
    first += 0.001;
    if (first >= 1.0) return false;
  }
  for (int k = 0; k < 3; ++k) {
    const double x0 = first + 0.3 * k;
    const double x1 = k == 2 ? 3.0 : x0 + 0.3;
    const double top = 0.05 * (k + 1);
    const std::string name = "stair" + std::to_string(k);
    if (!s.add_obstacle(name, box(x1 - x0, 1.0, top), zorvane_test::at((x0 + x1) / 2, 0, top / 2))) return false;
    if (!s.set_obstacle_walkable(name, true)) return false;
  }
  return true;
}

}  // namespace walker_cell
