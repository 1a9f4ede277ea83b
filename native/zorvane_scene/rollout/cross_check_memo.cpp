#include "zorvane_scene/rollout/cross_check_memo.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "zorvane_base/error.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_scene/scene_poses.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

namespace {

using zorvane_collide::Aabb;
using zorvane_model::JointType;

constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// Kept between two robots beyond their possible motion before a tick may
// skip: far above the narrow phase's touching distance (1e-10 m) and the
// rounding of posing links a few metres out.
constexpr double kApartSlack = 1e-6;

// The farthest a point of the box (in frame F) lies from F's origin.
double box_reach(const Aabb& box) {
  const Eigen::Vector3d far = box.min.cwiseAbs().cwiseMax(box.max.cwiseAbs());
  return far.norm();
}

// The gap between two boxes along the axis that separates them most;
// not above 0 when they overlap, NaN when a box is not a number.
double box_gap(const Aabb& a, const Aabb& b) {
  return (b.min - a.max).cwiseMax(a.min - b.max).maxCoeff();
}

// Bit for bit, as memcmp would say, in a loop the compiler keeps inline:
// the vectors are a robot's few joints or a pose, compared every tick.
bool same_doubles(const double* a, const double* b, std::size_t n) {
  std::uint64_t differ = 0;
  for (std::size_t k = 0; k < n; ++k) differ |= std::bit_cast<std::uint64_t>(a[k]) ^ std::bit_cast<std::uint64_t>(b[k]);
  return differ == 0;
}

bool same_pose_bits(const zorvane_base::Pose& a, const zorvane_base::Pose& b) {
  return same_doubles(a.translation.data(), b.translation.data(), 3) &&
         same_doubles(a.rotation.coeffs().data(), b.rotation.coeffs().data(), 4);
}

}  // namespace

void CrossCheckMemo::build(const std::shared_ptr<const SceneQueryModel>& model) {
  m_model = model;
  m_clean_writes.reset();
  m_robots.clear();
  m_reach.clear();
  m_slides.clear();
  const auto robots = model->robots();
  const zorvane_collide::CollisionWorld& world = model->world();
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const zorvane_model::RobotModel& m = *robots[r].model;
    const zorvane_collide::RobotCollider& collider = *world.robots()[r].collider;
    // Each link's reach from its own frame: its box, and the boxes of what
    // it carries placed by their grasps.
    std::vector<double> below(m.links.size(), 0.0);
    for (std::size_t l = 0; l < m.links.size() && l < collider.link_aabbs.size(); ++l)
      if (collider.link_aabbs[l]) below[l] = box_reach(*collider.link_aabbs[l]);
    for (const auto& a : world.attached()) {
      if (a.robot != r || !a.collider->local_aabb) continue;
      double& b = below[a.link.value()];
      b = std::max(b, a.X_LO.translation.norm() + box_reach(*a.collider->local_aabb));
    }
    // Deepest joints first: a link's reach takes in every link beyond it,
    // each through its joint's offset and, for a sliding joint, its travel.
    Robot entry{m_reach.size(), robots[r].dof, m_slides.size(), 0};
    for (auto it = m.joint_order.rbegin(); it != m.joint_order.rend(); ++it) {
      const zorvane_model::Joint& j = m.joints[it->value()];
      double travel = 0;
      if (j.joint_type == JointType::Prismatic) {
        const auto b = j.position_limits();
        travel = b ? std::max(std::abs(b->first), std::abs(b->second)) : kUnbounded;
        // Its value as RobotModel::joint_value gives it: a mimic's from
        // its driver's DOF, an actuated joint's its own DOF's.
        Slide slide{false, 0, 1, 0, travel};
        if (j.mimic) {
          if (const auto& driver = m.joints[j.mimic->joint.value()].q_index) {
            slide = {true, driver->value(), j.mimic->multiplier, j.mimic->offset, travel};
          }
        } else if (j.q_index) {
          slide = {true, j.q_index->value(), 1, 0, travel};
        }
        m_slides.push_back(slide);
        ++entry.slide_count;
      }
      double& parent = below[j.parent.value()];
      parent = std::max(parent, j.origin.translation.norm() + travel + below[j.child.value()]);
    }
    m_reach.resize(m_reach.size() + entry.dof, 0.0);
    const std::span<double> reach(m_reach.data() + entry.first_dof, entry.dof);
    for (const zorvane_model::Joint& j : m.joints) {
      if (j.joint_type == JointType::Fixed) continue;
      double factor = 1;
      std::optional<zorvane_model::DofIndex> dof = j.q_index;
      if (j.mimic) {
        factor = std::abs(j.mimic->multiplier);
        dof = m.joints[j.mimic->joint.value()].q_index;
      }
      if (!dof || dof->value() >= reach.size()) continue;
      // A turn moves a point by at most the angle times its distance from
      // the axis, which passes through the joint's frame (the child link's
      // origin); a slide moves every point beyond it by its travel.
      reach[dof->value()] += factor * (j.joint_type == JointType::Prismatic ? 1.0 : below[j.child.value()]);
    }
    m_robots.push_back(entry);
  }
  m_motion.assign(m_robots.size(), 0.0);
}

double CrossCheckMemo::motion(std::size_t r, const ScenePoses& poses) const {
  const Robot& robot = m_robots[r];
  const std::vector<double>& q = poses.q[r];
  if (q.size() != robot.dof) return kUnbounded;
  // One pass gives both the bitwise comparison and the bound, which the
  // slides' test below may still refuse.
  const double* const q1 = q.data();
  const double* const q0 = m_q.data() + robot.first_dof;
  const double* const reach = m_reach.data() + robot.first_dof;
  std::uint64_t differ = 0;
  double d = 0;
  for (std::size_t k = 0; k < robot.dof; ++k) {
    differ |= std::bit_cast<std::uint64_t>(q1[k]) ^ std::bit_cast<std::uint64_t>(q0[k]);
    const double dq = q1[k] - q0[k];
    if (dq != 0) d += reach[k] * std::abs(dq);
  }
  if (differ == 0) return 0;
  // The bound holds along the straight path between the two joint vectors,
  // where every sliding joint stays within its travel when both ends do;
  // the recorded end was tested when it was recorded.
  if (!m_recorded_within[r]) return kUnbounded;
  for (std::size_t s = robot.first_slide; s < robot.first_slide + robot.slide_count; ++s) {
    if (!m_slides[s].within(q1)) return kUnbounded;
  }
  return d;
}

bool CrossCheckMemo::still_clean(const std::shared_ptr<const SceneQueryModel>& model, const ScenePoses& poses) const {
  if (!m_clean || model != m_model || poses.q.size() != m_robots.size()) return false;
  for (std::size_t r = 0; r < m_robots.size(); ++r)
    if (!same_pose_bits(poses.X_WB[r], m_X_WB[r])) return false;
  bool moved = false;
  for (std::size_t r = 0; r < m_robots.size(); ++r) {
    m_motion[r] = motion(r, poses);
    moved = moved || m_motion[r] != 0;
  }
  // Every input as at the clean check: its verdict, bit for bit.
  if (!moved) return true;
  for (std::size_t a = 0; a < m_robots.size(); ++a) {
    if (!m_boxes[a]) continue;
    for (std::size_t b = a + 1; b < m_robots.size(); ++b) {
      if (!m_boxes[b]) continue;
      const double apart = m_motion[a] + m_motion[b];
      // NaN (a joint or box not a number) never skips.
      if (!(box_gap(*m_boxes[a], *m_boxes[b]) > apart + apart * 1e-9 + kApartSlack)) return false;
    }
  }
  return true;
}

void CrossCheckMemo::record_clean(const std::shared_ptr<const SceneQueryModel>& model, const ScenePoses& poses,
                                  const zorvane_collide::CollisionData& data) {
  if (model != m_model) build(model);
  m_clean = false;
  m_clean_writes.reset();
  if (poses.q.size() != m_robots.size() || data.robot_boxes.size() != m_robots.size()) return;
  m_q.resize(m_reach.size());
  m_X_WB.resize(m_robots.size());
  m_boxes.resize(m_robots.size());
  m_recorded_within.resize(m_robots.size());
  for (std::size_t r = 0; r < m_robots.size(); ++r) {
    const std::vector<double>& q = poses.q[r];
    const Robot& robot = m_robots[r];
    if (q.size() != robot.dof) return;
    std::copy(q.begin(), q.end(), m_q.begin() + static_cast<std::ptrdiff_t>(robot.first_dof));
    m_recorded_within[r] = std::all_of(m_slides.begin() + static_cast<std::ptrdiff_t>(robot.first_slide),
                                       m_slides.begin() + static_cast<std::ptrdiff_t>(robot.first_slide + robot.slide_count),
                                       [&](const Slide& slide) { return slide.within(q.data()); });
    m_X_WB[r] = poses.X_WB[r];
    m_boxes[r] = data.robot_boxes[r];
  }
  const auto attached = model->world().attached();
  for (std::size_t k = 0; k < attached.size() && k < data.attached_boxes.size(); ++k)
    m_boxes[attached[k].robot] = zorvane_collide::merge(m_boxes[attached[k].robot], data.attached_boxes[k]);
  m_clean = true;
}

void CrossCheckMemo::note_clean_at(const ScenePoses& poses, std::uint64_t writes) {
  if (!m_clean) return;
  m_clean_writes = writes;
#ifdef ZORVANE_CHECKED_MEMO
  m_check_writes = true;
  m_noted_q = poses.q;
  m_noted_X_WB = poses.X_WB;
#else
  (void)poses;
#endif
}

void CrossCheckMemo::check_unwritten(const ScenePoses& poses) const {
  bool same = poses.q.size() == m_noted_q.size() && poses.X_WB.size() == m_noted_X_WB.size();
  for (std::size_t r = 0; same && r < poses.q.size(); ++r) {
    same = poses.q[r].size() == m_noted_q[r].size() &&
           same_doubles(poses.q[r].data(), m_noted_q[r].data(), poses.q[r].size()) &&
           same_pose_bits(poses.X_WB[r], m_noted_X_WB[r]);
  }
  if (!same) throw zorvane_base::InternalError("a robot's joints or base were written past the pose writers");
}

}  // namespace zorvane_scene::rollout
