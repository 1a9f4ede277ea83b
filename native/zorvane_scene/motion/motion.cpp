// Planning of named motions: joint segments through the sampling planner,
// Cartesian segments by stepping world-frame IK along a straight tip line,
// each segment timed on its own and the pieces joined.

#include "zorvane_scene/motion/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/ik_presets.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::motion {

using zorvane_base::Pose;
using zorvane_base::unexpected;

namespace {

constexpr unsigned kSweeps = 64;
constexpr double kStep = 0.15;
// The longest planned turn of a joint without stops: 64 turns.
constexpr double kMaxFreeTravel = 128 * std::numbers::pi;

// Slerp along the shorter arc; equal orientations stay exactly as they are.
Eigen::Quaterniond slerp_short(const Eigen::Quaterniond& a, Eigen::Quaterniond b, double s) {
  double d = a.dot(b);
  if (d < 0) {
    b.coeffs() = -b.coeffs();
    d = -d;
  }
  if (a.coeffs() == b.coeffs()) return a;
  if (d > 1.0 - 1e-12) {
    // Nearly equal: the arc is too short for the sine ratio; blend linearly.
    Eigen::Quaterniond q;
    q.coeffs() = a.coeffs() * (1.0 - s) + b.coeffs() * s;
    return q.normalized();
  }
  const double theta = std::acos(std::min(d, 1.0));
  const double sin_theta = std::sin(theta);
  const double wa = std::sin((1.0 - s) * theta) / sin_theta;
  const double wb = std::sin(s * theta) / sin_theta;
  Eigen::Quaterniond q;
  q.coeffs() = a.coeffs() * wa + b.coeffs() * wb;
  return q;
}

double distance(std::span<const double> a, std::span<const double> b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

std::string joined(const std::vector<std::string>& names) { return zorvane_base::join(names, ", "); }

// The link's world pose at q, posed in the caller's data.
Pose link_pose(const Scene& scene, RobotIndex robot, std::span<const double> q, zorvane_model::LinkIndex link,
               zorvane_kin::FkData& fk) {
  const SceneRobot& r = scene.robots[robot.value()];
  if (!zorvane_kin::forward_kinematics(*r.model, q, r.base_pose, fk))
    throw zorvane_base::InternalError("joint vector length was checked before posing the tip");
  return fk.X_WL[link.value()];
}

}  // namespace

std::vector<double> as_planned(const std::optional<zorvane_model::Group>& group, std::span<const double> start,
                               std::span<const double> goal) {
  std::vector<double> out(goal.begin(), goal.end());
  if (!group || group->joints.size() >= goal.size() || start.size() != goal.size()) return out;
  out.assign(start.begin(), start.end());
  for (zorvane_model::DofIndex j : group->joints)
    if (j.value() < out.size()) out[j.value()] = goal[j.value()];
  return out;
}

std::string invalid_state_reason(const Scene& scene, RobotIndex robot,
                                 const std::optional<zorvane_model::Group>& group, std::span<const double> q,
                                 std::span<const double> from, const ConfigTest& extra, SceneQuery& query) {
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  const std::size_t dof = model.actuated.size();
  constexpr std::string_view kUnknown = "in collision or out of limits";
  if (q.size() != dof) return std::string(kUnknown);
  // As the planner reads them: its bounds first (the limits exactly, as it
  // samples between them), then the validity test.
  const auto limits = model.actuated_joint_limits();
  std::vector<std::string> outside;
  for (std::size_t d = 0; d < dof; ++d) {
    const std::string& name = model.joints[model.actuated[d].value()].name;
    const double v = q[d];
    if (limits[d]) {
      const auto [lo, hi] = *limits[d];
      if (!(lo <= v && v <= hi))
        outside.push_back(zorvane_base::cat("`", name, "` at ", v, " outside [", lo, ", ", hi, "]"));
    } else if (!std::isfinite(v)) {
      outside.push_back(zorvane_base::cat("`", name, "` at ", v, " is not finite"));
    } else if (from.size() == dof && std::isfinite(from[d]) &&
               !(std::min(-std::numbers::pi, from[d]) <= v && v <= std::max(std::numbers::pi, from[d])) &&
               std::fabs(v - from[d]) > kMaxFreeTravel) {
      outside.push_back(zorvane_base::cat("`", name, "` at ", v, " is more than 64 turns from ", from[d],
                                          ", where the plan starts"));
    }
  }
  if (!outside.empty()) return "out of limits: " + joined(outside);
  if (const auto names = collision_names(scene, robot, group, q, query); !names.empty())
    return "in collision: " + joined(names);
  if (extra && !extra(q)) return "outside the segment's constraints";
  return std::string(kUnknown);
}

zorvane_base::Result<void, MotionError> goals_within_group(const Scene& scene, const Motion& motion) {
  const SceneRobot& r = scene.robot_at(motion.robot);
  const std::optional<zorvane_model::Group> group = motion_group(*r.model, motion);
  if (!group) return {};
  const std::size_t dof = r.model->actuated.size();
  for (std::size_t i = 0; i < motion.segments.size(); ++i) {
    const std::vector<double>& goal = motion.segments[i].goal;
    if (goal.size() != dof) break;
    const auto moves = moves_outside_group(*r.model, group, r.joint_positions, goal);
    if (!moves.empty())
      return unexpected(MotionError::goal_outside_group(i, outside_group_text(*r.model, group->name, moves)));
  }
  return {};
}

zorvane_traj::Limits traj_limits(const zorvane_model::RobotModel& model) {
  zorvane_traj::Limits limits;
  for (zorvane_model::JointIndex j : model.actuated) {
    const auto& lim = model.joints[j.value()].limits;
    const double v = (lim && lim->velocity > 0) ? lim->velocity : 1.0;
    limits.velocity.push_back(v);
    limits.acceleration.push_back(2.0 * v);
  }
  return limits;
}

zorvane_traj::JointTrajectory concatenate(zorvane_traj::JointTrajectory first, zorvane_traj::JointTrajectory second) {
  const double c = first.times.empty() ? 0.0 : first.times.back();
  std::size_t from = 0;
  if (!first.times.empty() && !second.times.empty()) {
    const auto& a = first.positions.back();
    const auto& b = second.positions.front();
    if (a.size() == b.size() && distance(a, b) <= 1e-9) from = 1;
  }
  for (std::size_t k = from; k < second.times.size(); ++k) {
    first.times.push_back(c + second.times[k]);
    first.positions.push_back(std::move(second.positions[k]));
    first.velocities.push_back(std::move(second.velocities[k]));
  }
  return first;
}

zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> time_joint_path(
    std::span<const std::vector<double>> path, const zorvane_traj::Limits& limits) {
  if (path.size() < 3) {
    auto timed = zorvane_traj::parameterize_impl(path, limits, std::nullopt, kSweeps, kStep);
    if (!timed) return unexpected(timed.error());
    return std::move(timed->trajectory);
  }
  // Each pair on its own, so the robot comes to rest at every waypoint.
  zorvane_traj::JointTrajectory out;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto timed = zorvane_traj::parameterize_impl(path.subspan(i, 2), limits, std::nullopt, kSweeps, kStep);
    if (!timed) return unexpected(timed.error());
    out = i == 0 ? std::move(timed->trajectory) : concatenate(std::move(out), std::move(timed->trajectory));
  }
  return out;
}

bool constraints_ok(const Scene& scene, RobotIndex robot, std::span<const double> q,
                    std::span<const Constraint> constraints, zorvane_model::LinkIndex link) {
  if (constraints.empty()) return true;
  zorvane_kin::FkData fk(*scene.robot_at(robot).model);
  return constraints_ok(scene, robot, q, constraints, link, fk);
}

bool constraints_ok(const Scene& scene, RobotIndex robot, std::span<const double> q,
                    std::span<const Constraint> constraints, zorvane_model::LinkIndex link, zorvane_kin::FkData& fk) {
  if (constraints.empty()) return true;
  const SceneRobot& r = scene.robot_at(robot);
  if (!zorvane_kin::forward_kinematics(*r.model, q, r.base_pose, fk) || link.value() >= fk.X_WL.size()) return false;
  const Pose& X = fk.X_WL[link.value()];
  constexpr double kTol = 1e-9;
  // Every comparison is written so that a NaN fails it.
  for (const Constraint& c : constraints) {
    if (const auto* box = std::get_if<Constraint::PositionBox>(&c.value)) {
      for (int i = 0; i < 3; ++i) {
        const double p = X.translation[i];
        if (!(box->min[i] - kTol <= p && p <= box->max[i] + kTol)) return false;
      }
    } else if (const auto* cone = std::get_if<Constraint::OrientationCone>(&c.value)) {
      // Divided by the norm directly: a zero axis has no direction and turns
      // into NaN, which holds no cone (Eigen's normalized() would keep it 0).
      const Eigen::Vector3d a_raw = X.rotation * Eigen::Vector3d(cone->axis_local[0], cone->axis_local[1], cone->axis_local[2]);
      const Eigen::Vector3d b_raw(cone->axis_world[0], cone->axis_world[1], cone->axis_world[2]);
      const Eigen::Vector3d a = a_raw / a_raw.norm();
      const Eigen::Vector3d b = b_raw / b_raw.norm();
      const double dot = a.dot(b);
      const double angle = std::acos(std::isnan(dot) ? dot : std::clamp(dot, -1.0, 1.0));
      if (!(angle <= cone->angle + kTol)) return false;
    }
  }
  return true;
}

zorvane_base::Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path(
    const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options) {
  (void)scene.robot_at(robot);
  SceneQuery query(scene);
  return plan_joint_path(scene, robot, group, start, goal, extra, options, query);
}

zorvane_base::Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path(
    const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options, SceneQuery& query) {
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  const std::size_t dof = model.actuated.size();
  auto [lower, upper] = model.sampling_bounds();
  // A joint without stops (a continuous one) takes any angle: its bounds,
  // −π..π for sampling, widen to hold the start and the goal, so a joint
  // wound past ±π plans from where it stands. The path runs the literal
  // joint difference, as every timed move and bake plays it, so the goal
  // is held to kMaxFreeTravel from the start: the straight edge's checks
  // and the timing's knots grow with that difference. A NaN widens nothing
  // and stays refused.
  const auto limits = model.actuated_joint_limits();
  const auto widen = [&](std::size_t j, double v) {
    lower[j] = std::min(lower[j], v);
    upper[j] = std::max(upper[j], v);
  };
  if (start.size() == dof && goal.size() == dof) {
    for (std::size_t j = 0; j < dof; ++j) {
      if (limits[j] || !std::isfinite(start[j])) continue;
      widen(j, start[j]);
      if (std::abs(goal[j] - start[j]) <= kMaxFreeTravel) widen(j, goal[j]);
    }
  }
  // The robot's own weights when the caller asks for a link step but
  // brings none.
  const bool weigh = options.link_step > 0.0 && options.link_weights.empty();

  if (!group || group->joints.size() >= dof) {
    const zorvane_plan::Validity valid = [&](std::span<const double> q) {
      return query.is_state_valid_for(scene, robot, q) && (!extra || extra(q));
    };
    if (!weigh) return zorvane_plan::plan(lower, upper, start, goal, valid, options);
    zorvane_plan::PlanOptions weighed = options;
    weighed.link_weights = link_weights(scene, robot);
    return zorvane_plan::plan(lower, upper, start, goal, valid, weighed);
  }

  // Plan in the group's subspace; the other joints stay where start has them.
  if (start.size() != dof) return unexpected(zorvane_plan::PlanError::dimension_mismatch(dof, start.size()));
  if (goal.size() != dof) return unexpected(zorvane_plan::PlanError::dimension_mismatch(dof, goal.size()));
  const std::vector<zorvane_model::DofIndex>& joints = group->joints;
  std::vector<double> lo, hi, s, g;
  for (zorvane_model::DofIndex j : joints) {
    lo.push_back(lower.at(j.value()));
    hi.push_back(upper.at(j.value()));
    s.push_back(start[j.value()]);
    g.push_back(goal[j.value()]);
  }
  // A full vector: the start with the group's joints taken from `reduced`.
  std::vector<double> full(start.begin(), start.end());
  auto expand_into = [&](std::span<const double> reduced, std::vector<double>& out) {
    std::copy(start.begin(), start.end(), out.begin());
    for (std::size_t k = 0; k < joints.size(); ++k) out[joints[k].value()] = reduced[k];
  };
  const zorvane_plan::Validity valid = [&](std::span<const double> reduced) {
    expand_into(reduced, full);
    return query.is_state_valid_for_group(scene, robot, group, full) && (!extra || extra(full));
  };
  zorvane_plan::PlanOptions weighed;
  if (weigh) {
    weighed = options;
    const std::vector<double> all = link_weights(scene, robot);
    for (zorvane_model::DofIndex j : joints) weighed.link_weights.push_back(all.at(j.value()));
  }
  auto reduced_path = zorvane_plan::plan(lo, hi, s, g, valid, weigh ? weighed : options);
  if (!reduced_path) return unexpected(reduced_path.error());
  std::vector<std::vector<double>> path;
  path.reserve(reduced_path->size());
  for (const auto& reduced : *reduced_path) {
    std::vector<double> waypoint(dof);
    expand_into(reduced, waypoint);
    path.push_back(std::move(waypoint));
  }
  return path;
}

std::vector<double> link_weights(const Scene& scene, RobotIndex robot) {
  const SceneRobot& r = scene.robot_at(robot);
  const zorvane_model::RobotModel& model = *r.model;
  const auto [lower, upper] = model.sampling_bounds();
  // The largest |value| a DOF takes while planning: its sampling bounds.
  auto dof_reach = [&](std::size_t d) { return std::max(std::fabs(lower[d]), std::fabs(upper[d])); };
  // The largest |value| a joint takes, a mimic follower through its driver.
  auto joint_reach = [&](const zorvane_model::Joint& j) {
    if (j.mimic) {
      const auto& driver = model.joints[j.mimic->joint.value()];
      return std::fabs(j.mimic->multiplier) * dof_reach(driver.q_index->value()) + std::fabs(j.mimic->offset);
    }
    return j.q_index ? dof_reach(j.q_index->value()) : 0.0;
  };
  auto box_reach = [](const zorvane_collide::Aabb& box, const Pose& X_LB) {
    double out = 0.0;
    for (int c = 0; c < 8; ++c) {
      const Eigen::Vector3d corner((c & 1) ? box.max.x() : box.min.x(), (c & 2) ? box.max.y() : box.min.y(),
                                   (c & 4) ? box.max.z() : box.min.z());
      out = std::max(out, (X_LB.rotation * corner + X_LB.translation).norm());
    }
    return out;
  };

  // reach[L]: the farthest any point of link L's shapes, of what L carries,
  // or of anything below L can lie from L's frame origin.
  std::vector<double> reach(model.links.size(), 0.0);
  for (std::size_t l = 0; l < model.links.size() && l < r.collider->link_aabbs.size(); ++l) {
    if (const auto& box = r.collider->link_aabbs[l]) reach[l] = box_reach(*box, Pose::identity());
  }
  for (const Attachment& a : scene.attachments) {
    if (a.robot != robot || a.link.value() >= reach.size()) continue;
    const auto index = scene.obstacle_index(a.obstacle);
    if (!index || index->value() >= scene.colliders.size()) continue;
    if (const auto& box = scene.colliders[index->value()]->local_aabb)
      reach[a.link.value()] = std::max(reach[a.link.value()], box_reach(*box, a.grasp));
  }
  // Breadth-first order read backwards: a joint's child has taken in
  // everything below it before the joint hands it up to its parent. The
  // child's origin lies at most |offset| (+ the travel of a prismatic joint)
  // from the parent's.
  for (auto it = model.joint_order.rbegin(); it != model.joint_order.rend(); ++it) {
    const zorvane_model::Joint& j = model.joints[it->value()];
    const double travel = j.joint_type == zorvane_model::JointType::Prismatic ? joint_reach(j) : 0.0;
    double& parent = reach[j.parent.value()];
    parent = std::max(parent, j.origin.translation.norm() + travel + reach[j.child.value()]);
  }

  // A revolute joint's axis runs through its child's frame origin, so a
  // point below it moves at most reach[child] per radian; a prismatic joint
  // moves everything below it by exactly its own travel.
  std::vector<double> weights(model.actuated.size(), 0.0);
  for (const zorvane_model::Joint& j : model.joints) {
    std::optional<std::size_t> dof;
    double scale = 1.0;
    if (j.mimic) {
      dof = model.joints[j.mimic->joint.value()].q_index->value();
      scale = std::fabs(j.mimic->multiplier);
    } else if (j.q_index) {
      dof = j.q_index->value();
    }
    if (!dof || *dof >= weights.size()) continue;
    switch (j.joint_type) {
      case zorvane_model::JointType::Revolute:
      case zorvane_model::JointType::Continuous:
        weights[*dof] += scale * reach[j.child.value()];
        break;
      case zorvane_model::JointType::Prismatic:
        weights[*dof] += scale;
        break;
      case zorvane_model::JointType::Fixed:
        break;
    }
  }
  return weights;
}

std::optional<InvalidSample> first_invalid_sample(const zorvane_traj::JointTrajectory& trajectory,
                                                  std::span<const double> weights, double link_step,
                                                  const ConfigTest& valid) {
  const std::size_t knots = trajectory.times.size();
  if (knots == 0) return std::nullopt;
  const std::size_t n_joints = trajectory.positions[0].size();
  if (weights.size() != n_joints || !(link_step > 0.0) || !std::isfinite(link_step))
    throw zorvane_base::InternalError("first_invalid_sample: weights must fit the joints, the step be positive");
  auto refused = [&](double t, std::span<const double> q) {
    return valid(q) ? std::nullopt : std::optional(InvalidSample{t, std::vector<double>(q.begin(), q.end())});
  };
  if (auto bad = refused(trajectory.times[0], trajectory.positions[0])) return bad;

  std::vector<double> q(n_joints);
  for (std::size_t i = 1; i < knots; ++i) {
    const double t0 = trajectory.times[i - 1];
    const double h = trajectory.times[i] - t0;
    const auto& p0 = trajectory.positions[i - 1];
    const auto& p1 = trajectory.positions[i];
    const auto& v0 = trajectory.velocities[i - 1];
    const auto& v1 = trajectory.velocities[i];
    // How far any point can travel over the piece: per joint the largest
    // |dp/ds| of the playback's cubic (at an end or at its one turning
    // point), weighted and summed. Two knots at one time are joined
    // straight, as nothing plays between them.
    double travel = 0.0;
    for (std::size_t j = 0; j < n_joints; ++j) {
      double fastest = std::fabs(p1[j] - p0[j]);
      if (h > 0.0) {
        // dp/ds = a s^2 + b s + c for the Hermite basis over s in [0, 1].
        const double a = 6.0 * (p0[j] - p1[j]) + 3.0 * h * (v0[j] + v1[j]);
        const double b = -6.0 * (p0[j] - p1[j]) - 4.0 * h * v0[j] - 2.0 * h * v1[j];
        const double c = h * v0[j];
        fastest = std::max(std::fabs(c), std::fabs(a + b + c));
        if (a != 0.0) {
          const double s = -b / (2.0 * a);
          if (s > 0.0 && s < 1.0) fastest = std::max(fastest, std::fabs((a * s + b) * s + c));
        }
      }
      travel += weights[j] * fastest;
    }
    const double pieces = std::ceil(travel / link_step);
    // A piece so long that its samples cannot be counted is no trajectory
    // of a planner; refuse it rather than loop.
    if (!(pieces < 1e9)) return InvalidSample{t0, std::vector<double>(p0.begin(), p0.end())};
    const std::size_t n = pieces >= 1.0 ? static_cast<std::size_t>(pieces) : 1;
    for (std::size_t k = 1; k < n; ++k) {
      const double s = static_cast<double>(k) / static_cast<double>(n);
      if (h > 0.0) {
        // The playback's own cubic Hermite (JointTrajectory::sample).
        const double s2 = s * s, s3 = s2 * s;
        const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0, h10 = s3 - 2.0 * s2 + s;
        const double h01 = -2.0 * s3 + 3.0 * s2, h11 = s3 - s2;
        for (std::size_t j = 0; j < n_joints; ++j)
          q[j] = h00 * p0[j] + h10 * h * v0[j] + h01 * p1[j] + h11 * h * v1[j];
      } else {
        for (std::size_t j = 0; j < n_joints; ++j) q[j] = p0[j] + s * (p1[j] - p0[j]);
      }
      if (auto bad = refused(t0 + s * h, q)) return bad;
    }
    if (auto bad = refused(trajectory.times[i], p1)) return bad;
  }
  return std::nullopt;
}

std::string refusal_reason(const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
                           std::span<const double> q, const ConfigTest& extra, SceneQuery& query) {
  if (const auto names = collision_names(scene, robot, group, q, query); !names.empty())
    return "collision: " + joined(names);
  if (extra && !extra(q)) return "constraint violation";
  return "joint limit violation";
}

zorvane_base::Result<TimedJointPath, JointPathError> plan_timed_joint_path(
    const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options, const zorvane_traj::Limits& limits, SceneQuery& query,
    JointPathTiming timing) {
  auto plan_and_time = [&](const zorvane_plan::PlanOptions& o) -> zorvane_base::Result<TimedJointPath, JointPathError> {
    auto path = plan_joint_path(scene, robot, group, start, goal, extra, o, query);
    if (!path) return unexpected(JointPathError(path.error()));
    auto timed = timing(*path, limits);
    if (!timed) return unexpected(JointPathError(timed.error()));
    return TimedJointPath{std::move(*path), std::move(*timed)};
  };
  // Weights of the caller's own are over its planned coordinates, which
  // need not be the trajectory's joints: such a plan is not checked here.
  if (!(options.link_step > 0.0) || !options.link_weights.empty()) return plan_and_time(options);

  // The planner's own test, over full vectors.
  const ConfigTest valid = [&](std::span<const double> q) {
    return query.is_state_valid_for_group(scene, robot, group, q) && (!extra || extra(q));
  };
  const std::vector<double> weights = link_weights(scene, robot);
  // First the search with joint-space checks alone, which costs a fraction
  // of a fine one: its trajectory follows the path's straight edges, so a
  // check of the whole trajectory at the link step checks every edge of
  // the path at that step. Only when it fails does the search itself check
  // every edge at the link step, then at half that step, down to an eighth.
  zorvane_plan::PlanOptions attempt = options;
  attempt.link_step = 0.0;
  double step = options.link_step;
  std::optional<InvalidSample> failed;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) attempt.link_step = step;
    auto planned = plan_and_time(attempt);
    if (!planned) return planned;
    failed = first_invalid_sample(planned->trajectory, weights, step, valid);
    if (!failed) return planned;
    if (round > 0) step /= 2.0;
  }
  return unexpected(JointPathError(TrajectoryInvalid{std::move(*failed), 2.0 * step}));
}

std::vector<std::string> collision_names(const Scene& scene, RobotIndex robot,
                                         const std::optional<zorvane_model::Group>& group,
                                         std::span<const double> q) {
  (void)scene.robot_at(robot);
  SceneQuery query(scene);
  return collision_names(scene, robot, group, q, query);
}

std::vector<std::string> collision_names(const Scene& scene, RobotIndex robot,
                                         const std::optional<zorvane_model::Group>& group, std::span<const double> q,
                                         SceneQuery& query, bool allow_contacts) {
  // The scene's declared contacts are excused here as in the validity test
  // the caller ran, so only the pairs that made a state invalid are named.
  auto pairs = query.collisions_at(scene, robot, q, allow_contacts);
  if (!pairs) return {};
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  const bool restricted = group && group->joints.size() < model.actuated.size();
  std::vector<zorvane_model::LinkIndex> links;
  if (restricted) links = scene.link_subtree(robot, group->base);
  const std::vector<ObstacleIndex> carried = restricted
                                                 ? scene.carried_by(robot, std::span<const zorvane_model::LinkIndex>(links))
                                                 : scene.carried_by(robot, std::nullopt);

  auto counts = [&](const zorvane_collide::ColliderRef& side) {
    if (const auto* l = std::get_if<zorvane_collide::LinkRef>(&side)) {
      return l->robot == robot.value() &&
             (!restricted || std::find(links.begin(), links.end(), l->link) != links.end());
    }
    if (const auto* o = std::get_if<zorvane_collide::ObstacleRef>(&side)) {
      return std::find(carried.begin(), carried.end(), ObstacleIndex(o->index)) != carried.end();
    }
    return false;
  };
  auto name = [&](const zorvane_collide::ColliderRef& side) -> std::string {
    if (const auto* l = std::get_if<zorvane_collide::LinkRef>(&side)) {
      const SceneRobot& r = scene.robot_at(RobotIndex(l->robot));
      const std::string& link_name = r.model->links.at(l->link.value()).name;
      return scene.robots.size() > 1 ? zorvane_base::cat(r.name, ":", link_name) : link_name;
    }
    if (const auto* o = std::get_if<zorvane_collide::ObstacleRef>(&side)) {
      return scene.obstacles.at(o->index).name;
    }
    const auto& a = std::get<zorvane_collide::AttachedRef>(side);
    return zorvane_base::cat("attached#", a.index);
  };

  std::vector<std::string> out;
  for (const zorvane_collide::CollisionPair& pair : *pairs) {
    if (counts(pair.a) || counts(pair.b)) out.push_back(zorvane_base::cat(name(pair.a), " x ", name(pair.b)));
  }
  return out;
}

zorvane_base::Result<PlannedMotion, MotionError> plan_motion(const Scene& scene, const Motion& motion,
                                                             const zorvane_plan::PlanOptions& options,
                                                             const zorvane_traj::Limits& limits) {
  if (motion.segments.empty()) return unexpected(MotionError::no_segments(motion.name));
  const RobotIndex robot = motion.robot;
  const SceneRobot& r = scene.robot_at(robot);
  const zorvane_model::RobotModel& model = *r.model;
  const std::size_t dof = model.actuated.size();
  const std::optional<zorvane_model::Group> group = motion_group(model, motion);
  const zorvane_model::LinkIndex tip = group ? group->tip : model.default_tcp_link();

  // Reused by every sample and step of the plan: the validity queries, the
  // tip's forward kinematics for the constraints, the solver's data.
  SceneQuery query(scene);
  zorvane_kin::FkData fk(model);
  std::optional<zorvane_kin::ik::IkData> ik_data;

  std::vector<double> q = r.joint_positions;
  PlannedMotion out;
  for (std::size_t i = 0; i < motion.segments.size(); ++i) {
    const Segment& segment = motion.segments[i];
    if (segment.goal.size() != dof) return unexpected(MotionError::goal_length(i, dof, segment.goal.size()));
    if (!constraints_ok(scene, robot, q, segment.constraints, tip, fk)) {
      return unexpected(MotionError::start_violates_constraints(i));
    }
    auto within_constraints = [&](std::span<const double> x) {
      return constraints_ok(scene, robot, x, segment.constraints, tip, fk);
    };

    std::vector<std::vector<double>> waypoints;
    std::optional<zorvane_traj::JointTrajectory> joint_timed;
    if (segment.kind == SegmentKind::Joint) {
      auto planned =
          plan_timed_joint_path(scene, robot, group, q, segment.goal, within_constraints, options, limits, query);
      if (!planned) {
        if (const auto* refused = std::get_if<zorvane_plan::PlanError>(&planned.error())) {
          const auto kind = refused->kind();
          if (kind == zorvane_plan::PlanError::Kind::InvalidStart) {
            if (auto names = collision_names(scene, robot, group, q, query); !names.empty()) {
              return unexpected(MotionError::start_collides(i, joined(names)));
            }
            const std::string why = invalid_state_reason(scene, robot, group, q, q, within_constraints, query);
            return unexpected(MotionError::planning_failed(i, refused->with_reason(why)));
          }
          if (kind == zorvane_plan::PlanError::Kind::InvalidGoal) {
            const std::vector<double> goal = as_planned(group, q, segment.goal);
            if (auto names = collision_names(scene, robot, group, goal, query); !names.empty()) {
              return unexpected(MotionError::goal_collides(i, joined(names)));
            }
            const std::string why = invalid_state_reason(scene, robot, group, goal, q, within_constraints, query);
            return unexpected(MotionError::planning_failed(i, refused->with_reason(why)));
          }
          return unexpected(MotionError::planning_failed(i, *refused));
        }
        if (const auto* timing = std::get_if<zorvane_traj::TrajError>(&planned.error()))
          return unexpected(MotionError::timing(*timing));
        const auto& invalid = std::get<TrajectoryInvalid>(planned.error());
        return unexpected(MotionError::trajectory_invalid(
            i, invalid.sample.time, invalid.link_step,
            refusal_reason(scene, robot, group, invalid.sample.q, within_constraints, query)));
      }
      waypoints = std::move(planned->path);
      joint_timed = std::move(planned->trajectory);
    } else {
      zorvane_kin::ik::IkOptions ik = zorvane_kin::ik::presets::cartesian_step();
      if (group) ik.mask = zorvane_model::joint_mask(model, *group);
      if (!ik_data) ik_data.emplace(model);

      const Pose X_start = link_pose(scene, robot, q, tip, fk);
      const Pose X_goal = link_pose(scene, robot, segment.goal, tip, fk);
      const Eigen::Vector3d dp = X_goal.translation - X_start.translation;
      const Eigen::Quaterniond rel = X_start.rotation.conjugate() * X_goal.rotation;
      const double theta = 2.0 * std::atan2(rel.vec().norm(), std::abs(rel.w()));
      // One step per centimetre of travel or per 0.05 rad of turn.
      const double wanted = std::ceil(std::max(dp.norm() / 0.01, theta / 0.05));
      const std::size_t n = wanted >= 1.0 ? static_cast<std::size_t>(wanted) : 1;

      waypoints.push_back(q);
      std::vector<double> q_prev = q;
      for (std::size_t k = 1; k <= n; ++k) {
        const double s = static_cast<double>(k) / static_cast<double>(n);
        const double percent = 100.0 * s;
        Pose X_target;
        X_target.translation = X_start.translation + s * dp;
        X_target.rotation = slerp_short(X_start.rotation, X_goal.rotation, s);
        auto answer = scene.solve_ik_world_for(robot, tip, X_target, q_prev, ik, *ik_data);
        if (!answer) return unexpected(MotionError::cartesian_failed(i, percent, answer.error().message()));
        if (!answer->converged) {
          return unexpected(MotionError::cartesian_failed(i, percent, "IK did not converge (unreachable along the line)"));
        }
        std::vector<double>& q_new = answer->q;
        if (distance(q_new, q_prev) > 0.5) {
          return unexpected(MotionError::cartesian_failed(i, percent, "configuration jump (IK branch change)"));
        }
        if (!query.is_state_valid_for_group(scene, robot, group, q_new)) {
          const auto names = collision_names(scene, robot, group, q_new, query);
          return unexpected(MotionError::cartesian_failed(
              i, percent, names.empty() ? std::string("joint limit violation") : "collision: " + joined(names)));
        }
        if (!within_constraints(q_new)) return unexpected(MotionError::cartesian_failed(i, percent, "constraint violation"));
        q_prev.assign(q_new.begin(), q_new.end());
        waypoints.push_back(std::move(q_new));
      }
    }
    q = waypoints.back();

    zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> timed =
        segment.kind == SegmentKind::Joint
            ? std::move(*joint_timed)
            : [&]() -> zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> {
                // One piece over every line step, so the tool does not stop between them.
                auto p = zorvane_traj::parameterize_impl(waypoints, limits, std::nullopt, kSweeps, kStep);
                if (!p) return unexpected(p.error());
                return std::move(p->trajectory);
              }();
    if (!timed) return unexpected(MotionError::timing(timed.error()));
    out.trajectory = i == 0 ? std::move(*timed) : concatenate(std::move(out.trajectory), std::move(*timed));
    out.segment_ends.push_back(out.trajectory.duration());
    out.segments.push_back(PlannedSegment{std::nullopt, std::move(waypoints), segment.kind});
  }
  return out;
}

}  // namespace zorvane_scene::motion
