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

#include <cstddef>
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
  void forget() { m_clean = false; }

 private:
  // Per robot of the model: its DOFs at reach()[first_dof, + dof), and its
  // sliding joints' limits at slides()[first_slide, + slide_count).
  struct Robot {
    std::size_t first_dof = 0;
    std::size_t dof = 0;
    std::size_t first_slide = 0;
    std::size_t slide_count = 0;
  };
  // A sliding joint and the largest value its limits allow (either sign).
  struct Slide {
    std::size_t joint = 0;
    double limit = 0;
  };
  void build(const std::shared_ptr<const SceneQueryModel>& model);
  // How far any point of robot r (links and carried objects) may have moved
  // from its place at the recorded joints to its place at q; 0 when q is
  // the recorded joints bit for bit, infinite (or NaN) when not bounded.
  double motion(std::size_t r, const ScenePoses& poses) const;

  // Kept, not only compared, so that its address is not taken by another.
  std::shared_ptr<const SceneQueryModel> m_model;
  std::vector<Robot> m_robots;
  std::vector<double> m_reach;  // (DOFs, robots in order) metres of motion per unit of the DOF
  std::vector<Slide> m_slides;
  mutable std::vector<double> m_motion;  // (robots) still_clean's scratch

  // The last clean check.
  bool m_clean = false;
  std::vector<double> m_q;                             // (DOFs, robots in order)
  std::vector<zorvane_base::Pose> m_X_WB;              // (robots)
  std::vector<std::optional<zorvane_collide::Aabb>> m_boxes;  // (robots) links and carried objects
};

}  // namespace zorvane_scene::rollout
