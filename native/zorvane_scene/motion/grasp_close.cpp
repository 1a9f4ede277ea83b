// Teaching a close on a free part: each finger of the gripper sweeps from
// the current joints towards closed until it first comes within a signed
// clearance of the part's surface. Reads the scene, changes nothing.

#include "zorvane_scene/motion/grasp_close.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::motion {

using zorvane_base::cat;
using zorvane_base::Pose;
using zorvane_base::Result;
using zorvane_model::JointIndex;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

std::unexpected<SceneError> bad_grasp(std::string text) {
  return std::unexpected(SceneError::make<scene_error::BadGrasp>(std::move(text)));
}

// Whether `upper` lies on the path from `lower` to the root (or is it).
bool on_root_path(const RobotModel& model, LinkIndex lower, LinkIndex upper) {
  for (LinkIndex at = lower;;) {
    if (at == upper) return true;
    const auto& parent = model.links[at.value()].parent_joint;
    if (!parent) return false;
    at = model.joints[parent->value()].parent;
  }
}

// The finger joints' names joined as "a`, `b".
std::string finger_names(const RobotModel& model, const std::vector<JointIndex>& finger) {
  std::string out;
  for (std::size_t i = 0; i < finger.size(); ++i) {
    if (i > 0) out += "`, `";
    out += model.joints[finger[i].value()].name;
  }
  return out;
}

// Signed distance from a finger's links to the part, the robot posed at q.
class FingerGauge {
 public:
  FingerGauge(const SceneRobot& robot, std::vector<LinkIndex> links, const Pose& X_WP,
              const zorvane_collide::ObstacleCollider& part)
      : m_robot(robot), m_links(std::move(links)), m_X_WP(X_WP), m_part(part), m_fk(*robot.model) {}

  // The smallest signed distance over the links; +inf when none reports one.
  // A NaN never replaces a number.
  double operator()(std::span<const double> q) {
    if (!zorvane_kin::forward_kinematics(*m_robot.model, q, m_robot.base_pose, m_fk)) {
      throw zorvane_base::InternalError("q0 length is the model's dof");
    }
    double best = std::numeric_limits<double>::infinity();
    for (LinkIndex l : m_links) {
      const auto d = zorvane_collide::parts_signed_distance(m_fk.X_WL[l.value()], m_robot.collider->links[l.value()], m_X_WP,
                                                            m_part.parts);
      if (d && *d < best) best = *d;
    }
    return best;
  }

 private:
  const SceneRobot& m_robot;
  std::vector<LinkIndex> m_links;
  Pose m_X_WP;
  const zorvane_collide::ObstacleCollider& m_part;
  zorvane_kin::FkData m_fk;
};

constexpr int kSweepSteps = 256;

}  // namespace

Result<std::vector<std::pair<std::string, double>>, SceneError> grasp_close(
    const Scene& scene, RobotIndex robot, std::string_view part, std::optional<std::span<const std::string>> joints,
    std::optional<std::span<const std::pair<std::string, double>>> closed, double clearance) {
  const SceneRobot& r = scene.robot_at(robot);
  const RobotModel& model = *r.model;
  const auto part_index = scene.obstacle_index(part);
  if (!part_index) return std::unexpected(SceneError::unknown_obstacle(std::string(part)));
  if (scene.attachment(part) != nullptr) {
    return bad_grasp(cat("`", part, "` is already attached — grasp_close teaches the close on a free part"));
  }
  auto drive_joints = scene.tool_drive_joints(robot, joints);
  if (!drive_joints) return std::unexpected(std::move(drive_joints.error()));

  // A finger is one serial chain of drive joints: a joint joins the first
  // finger with a member on its own path to the root or below it.
  std::vector<std::vector<JointIndex>> fingers;
  for (JointIndex j : *drive_joints) {
    const LinkIndex child = model.joints[j.value()].child;
    auto same_chain = [&](JointIndex m) {
      const LinkIndex other = model.joints[m.value()].child;
      return on_root_path(model, child, other) || on_root_path(model, other, child);
    };
    auto finger = std::find_if(fingers.begin(), fingers.end(), [&](const std::vector<JointIndex>& f) {
      return std::any_of(f.begin(), f.end(), same_chain);
    });
    if (finger == fingers.end()) {
      fingers.push_back({j});
    } else {
      finger->push_back(j);
    }
  }

  const std::vector<double> q0 = r.joint_positions;
  if (q0.size() != model.actuated.size()) throw zorvane_base::InternalError("q0 length is the model's dof");
  const Pose X_WP = scene.obstacles[part_index->value()].pose;
  const zorvane_collide::ObstacleCollider& part_collider = *scene.colliders.at(part_index->value());
  const auto closed_value = [&](const std::string& name) -> std::optional<double> {
    if (!closed) return std::nullopt;
    for (const auto& [joint, value] : *closed) {
      if (joint == name) return value;
    }
    return std::nullopt;
  };

  std::vector<std::pair<std::string, double>> out;
  for (const std::vector<JointIndex>& finger : fingers) {
    std::vector<std::size_t> dofs;
    for (JointIndex j : finger) {
      const auto& dof = model.joints[j.value()].q_index;
      if (!dof) throw zorvane_base::InternalError("drives are actuated");
      dofs.push_back(dof->value());
    }

    // Links the finger moves: its joints' subtrees and those of the joints
    // that mimic them, with collision shapes.
    std::vector<LinkIndex> moved;
    for (std::size_t j = 0; j < model.joints.size(); ++j) {
      const zorvane_model::Joint& joint = model.joints[j];
      const bool member = std::find(finger.begin(), finger.end(), JointIndex(j)) != finger.end();
      const bool follower =
          joint.mimic && std::find(finger.begin(), finger.end(), joint.mimic->joint) != finger.end();
      if (!member && !follower) continue;
      const std::vector<LinkIndex> below = scene.link_subtree(robot, joint.child);
      moved.insert(moved.end(), below.begin(), below.end());
    }
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    std::vector<LinkIndex> links;
    for (LinkIndex l : moved) {
      if (!r.collider->links[l.value()].empty()) links.push_back(l);
    }
    if (links.empty()) {
      return bad_grasp(cat("the links driven by `", finger_names(model, finger), "` carry no collision geometry"));
    }

    // The closed end of each joint: its value in `closed`, else a limit.
    const auto end_values = [&](bool upper) -> Result<std::vector<double>, SceneError> {
      std::vector<double> values;
      for (JointIndex j : finger) {
        const zorvane_model::Joint& joint = model.joints[j.value()];
        if (const auto v = closed_value(joint.name)) {
          values.push_back(*v);
        } else if (const auto b = joint.position_limits()) {
          values.push_back(upper ? b->second : b->first);
        } else {
          return bad_grasp(cat("`", joint.name, "` has no position limits — pass closed={\"", joint.name,
                               "\": value}"));
        }
      }
      return values;
    };
    auto lower_end = end_values(false);
    if (!lower_end) return std::unexpected(std::move(lower_end.error()));

    FingerGauge gauge(r, links, X_WP, part_collider);
    if (gauge(q0) <= clearance) {
      for (std::size_t k = 0; k < finger.size(); ++k) out.emplace_back(model.joints[finger[k].value()].name, q0[dofs[k]]);
      continue;
    }

    std::vector<std::vector<double>> targets;
    const bool all_named = std::all_of(finger.begin(), finger.end(),
                                       [&](JointIndex j) { return closed_value(model.joints[j.value()].name).has_value(); });
    targets.push_back(std::move(*lower_end));
    if (!all_named) targets.push_back(*end_values(true));

    std::vector<double> q = q0;
    const auto pose_at = [&](const std::vector<double>& target, double s) {
      for (std::size_t k = 0; k < dofs.size(); ++k) q[dofs[k]] = q0[dofs[k]] + s * (target[k] - q0[dofs[k]]);
    };
    double closest = std::numeric_limits<double>::infinity();
    std::optional<std::size_t> chosen;
    double hit = 0;
    double miss = 0;
    for (std::size_t t = 0; t < targets.size(); ++t) {
      for (int i = 1; i <= kSweepSteps; ++i) {
        const double s = static_cast<double>(i) / kSweepSteps;
        pose_at(targets[t], s);
        const double d = gauge(q);
        if (std::isfinite(d) && d < closest) closest = d;
        if (d <= clearance) {
          // An equal step keeps the earlier target.
          if (!chosen || s < hit) {
            chosen = t;
            hit = s;
            miss = static_cast<double>(i - 1) / kSweepSteps;
          }
          break;
        }
      }
    }
    if (!chosen) {
      const std::string seen =
          std::isfinite(closest) ? cat("closest ", zorvane_base::fmt_fixed(closest * 1000.0, 1), " mm")
                                 : std::string("nothing within range");
      return bad_grasp(cat("closing `", finger_names(model, finger), "` never reaches `", part,
                           "` anywhere along its sweep (", seen, ") — pose the grasp over the part first"));
    }

    // Bisection between the last miss and the hit; the answer stays on the
    // side at or within the clearance.
    double lo = miss;
    double hi = hit;
    for (int k = 0; k < 40 && !(hi - lo < 1e-9); ++k) {
      const double mid = (hi + lo) * 0.5;
      pose_at(targets[*chosen], mid);
      if (gauge(q) <= clearance) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    for (std::size_t k = 0; k < finger.size(); ++k) {
      const double target = targets[*chosen][k];
      out.emplace_back(model.joints[finger[k].value()].name, q0[dofs[k]] + hi * (target - q0[dofs[k]]));
    }
  }
  return out;
}

}  // namespace zorvane_scene::motion
