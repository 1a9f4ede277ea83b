#pragma once
// What the robot-against-robot check of a bake remembers of its last clean
// answer, so that a tick whose robots cannot have come into touch since
// then skips the check (forward kinematics, broad phase and boxes of every
// robot) and gives the very verdict a fresh check would.
//
// The check reads the query model (robots, colliders, what each robot
// carries and how, the enabled flags and exemptions: any change gives a
// new model), every robot's base pose and every robot's joints. A tick
// skips when the model is the one of the last clean check, every base is
// the same bit for bit, and either every joint is too, or the robots'
// boxes at that check (links and carried objects) stood apart by more than
// the robots may have moved since. How far a robot may move between two
// joint vectors is bounded from its model alone: a joint turning by Δ
// moves every point beyond it by at most |Δ| times that point's greatest
// distance from the joint (the lengths of the joint offsets out to the
// point's link plus the reach of the link's and its carried objects'
// boxes), and a sliding joint by at most |Δ|. A bound that cannot be given
// (a sliding joint without limits, or outside them) never skips.
//
// Frames: W the world, L a link. Metres, radians.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/aabb.hpp"

namespace zorvane_collide {
struct CollisionData;
}

namespace zorvane_scene {
class SceneQueryModel;
struct ScenePoses;
}  // namespace zorvane_scene

namespace zorvane_scene::rollout {

class CrossCheckMemo {
 public:
  // Whether a check of the poses through `model` would come out as the last
  // one recorded clean. Allocates nothing.
  bool still_clean(const std::shared_ptr<const SceneQueryModel>& model, const ScenePoses& poses) const;
  // Records a clean check of the poses through `model`, whose boxes `data`
  // holds. Allocates only when the model is new.
  void record_clean(const std::shared_ptr<const SceneQueryModel>& model, const ScenePoses& poses,
                    const zorvane_collide::CollisionData& data);
  // Forgets the last clean check (a check that found a pair).
  void forget() {
    m_clean = false;
    m_clean_writes.reset();
  }
  // Whether a clean answer was given through `model` while the poses'
  // write count (PosesState::robot_writes) stood at `writes`: no joint or
  // base of those poses has been written since, so a check would come out
  // clean again, and nothing is compared. For the poses of one state, whose
  // every joint and base write that count sees. Allocates nothing.
  bool clean_at(const std::shared_ptr<const SceneQueryModel>& model, const ScenePoses& poses,
                std::uint64_t writes) const {
    if (!m_clean || m_clean_writes != writes || model != m_model) return false;
    if (m_check_writes) check_unwritten(poses);
    return true;
  }
  // Notes that the last answer, clean, was given at the write count
  // `writes` of these poses.
  void note_clean_at(const ScenePoses& poses, std::uint64_t writes);

 private:
  // Per robot of the model: its DOFs at reach()[first_dof, + dof), and its
  // sliding joints' limits at slides()[first_slide, + slide_count).
  struct Robot {
    std::size_t first_dof = 0;
    std::size_t dof = 0;
    std::size_t first_slide = 0;
    std::size_t slide_count = 0;
  };
  // A sliding joint, its value from the robot's joint vector (factor ×
  // q[dof] + offset: its own DOF, or its driver's for a mimic; 0 without
  // either), and the largest value its limits allow (either sign).
  struct Slide {
    bool driven = false;
    std::size_t dof = 0;
    double factor = 1;
    double offset = 0;
    double limit = 0;
    double value(const double* q) const { return driven ? factor * q[dof] + offset : 0.0; }
    bool within(const double* q) const { return std::abs(value(q)) <= limit; }
  };
  void build(const std::shared_ptr<const SceneQueryModel>& model);
  // How far any point of robot r (links and carried objects) may have moved
  // from its place at the recorded joints to its place at q; 0 when q is
  // the recorded joints bit for bit, infinite (or NaN) when not bounded.
  double motion(std::size_t r, const ScenePoses& poses) const;
  // Throws when a joint or base differs from what the poses held at the
  // noted write count (a write the count did not see). Only the checked
  // build (the sanitized suites) keeps the noted poses and asks.
  void check_unwritten(const ScenePoses& poses) const;

  // Kept, not only compared, so that its address is not taken by another.
  std::shared_ptr<const SceneQueryModel> m_model;
  std::vector<Robot> m_robots;
  std::vector<double> m_reach;  // (DOFs, robots in order) metres of motion per unit of the DOF
  std::vector<Slide> m_slides;
  mutable std::vector<double> m_motion;  // (robots) still_clean's scratch

  // The last clean check.
  bool m_clean = false;
  std::vector<double> m_q;                             // (DOFs, robots in order)
  std::vector<char> m_recorded_within;                 // (robots) every slide within its limits at m_q
  std::vector<zorvane_base::Pose> m_X_WB;              // (robots)
  std::vector<std::optional<zorvane_collide::Aabb>> m_boxes;  // (robots) links and carried objects
  // The write count of the poses at the last clean answer, when noted.
  std::optional<std::uint64_t> m_clean_writes;
  bool m_check_writes = false;
  std::vector<std::vector<double>> m_noted_q;   // checked build: the poses at m_clean_writes
  std::vector<zorvane_base::Pose> m_noted_X_WB;
};

}  // namespace zorvane_scene::rollout
