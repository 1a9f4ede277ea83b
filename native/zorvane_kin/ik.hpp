#pragma once
// Inverse kinematics: actuated joint positions that bring one link of a
// robot to a target pose given in the robot's base frame B. Damped least
// squares on the geometric Jacobian, in three target modes, with step and
// joint-limit clamps, random kicks out of stalls, an optional drift of
// redundant joints toward mid-range in the Jacobian's null space, and
// deterministic restarts.
//
// Monogram names: X_BL is link L in the base frame B, X_BT the target T.
// Metres and radians; joint positions in the model's DOF order.
//
// The same inputs always give the same answer, bit for bit: the restart
// and kick generator is seeded afresh at every solve_ik call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/kin_error.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_kin::ik {

using zorvane_base::Pose;

// Which task rows the solver drives.
enum class IkOrientation : std::uint8_t {
  Position,  // 3 rows: the link's position only
  Pose,      // 6 rows: position and full orientation
  Axis,      // 5 rows: position and the direction of the link's z axis (its spin is free)
};

// The most iterations per attempt a caller may ask for: far beyond where a
// damped least-squares step still gains anything, and few enough that one
// attempt ends within a fraction of a second.
inline constexpr unsigned kMaxIters = 10000;

struct IkOptions {
  // One flag per DOF; only flagged joints may move (a planning group).
  // Absent: every joint on the link's chain may move.
  std::optional<std::vector<bool>> mask;
  unsigned max_iters = 100;  // iterations per attempt, at most kMaxIters
  double pos_tol = 1e-5;     // m; convergence needs position error < pos_tol
  double rot_tol = 1e-4;     // rad; and (unless Position) rotation error < rot_tol
  double damping = 0.05;     // λ: λ² is added to the diagonal of J Jᵀ
  double rot_weight = 0.5;   // w: weight of rotation rows, and of rot_error when ranking misses
  double max_step = 0.5;     // largest joint-space step per iteration (Euclidean norm)
  unsigned restarts = 4;     // further attempts after an unconverged first one
  double centering = 0.1;    // gain of the null-space drift toward mid-range; 0 switches it off
  IkOrientation orientation = IkOrientation::Pose;
};

// The settings callers of the solver use are named presets
// (ik_presets.hpp).

struct IkResult {
  std::vector<double> q;   // one per DOF
  double pos_error = 0;    // m, at q
  double rot_error = 0;    // rad, at q; 0 in Position mode
  unsigned iters = 0;      // iteration of its attempt at which q was reached
  bool converged = false;
};

// Working data of the solver for one model, sized once and reused by every
// call (one IkData per thread). Nothing inside an iteration allocates.
class IkData {
 public:
  explicit IkData(const zorvane_model::RobotModel& model);
  IkData(const IkData&) = default;
  IkData(IkData&&) noexcept = default;
  IkData& operator=(const IkData&) = default;
  IkData& operator=(IkData&&) noexcept = default;

  // Whether this data was sized for a model of this shape.
  bool fits(const zorvane_model::RobotModel& model) const;

  // One joint of the chain from the solved link to the root whose driving
  // DOF may move: what the Jacobian reads. Filled at the start of each call.
  struct ChainJoint {
    Eigen::Vector3d axis;          // unit, joint frame
    std::uint32_t child;           // its child link: the pose that carries the axis
    zorvane_model::JointType type;
    std::int32_t col;              // compact Jacobian column of its driving DOF
    double gain;                   // the mimic multiplier of a follower, else 1
    std::uint32_t joint;           // model joint index
  };

  // ---- Model constants (constructor) ----
  std::vector<std::uint8_t> has_limits;  // (dof)
  std::vector<double> lower, upper;      // (dof) limits where has_limits
  std::vector<double> sample_lo, sample_hi;  // (dof) restart bounds: limits, else (−π, π)
  std::size_t n_dof = 0;
  std::size_t n_links = 0;
  std::size_t n_joints = 0;

  // ---- Per call (solve_ik, solve_attempt) ----
  std::vector<ChainJoint> chain;          // the chain's joints in ascending joint index
  std::vector<bool> cols;                 // (dof) joints allowed to move for this link
  std::vector<std::uint32_t> active;      // DOFs with cols true, ascending; compact column k ↔ active[k]

  // ---- Per iteration (solve_ik, solve_attempt) ----
  FkData fk;                              // link poses in the base frame (forward_kinematics)
  Eigen::VectorXd q;                      // (dof) current iterate
  Eigen::MatrixXd J;                      // (6 × active) compact geometric Jacobian
  Eigen::MatrixXd A;                      // (rows × active) task Jacobian
  Eigen::VectorXd e;                      // (rows) task error
  Eigen::VectorXd dqc, z;                 // (active) compact step, centering direction
  Eigen::JacobiSVD<Eigen::MatrixXd> svd;  // of A, for the null-space projection near singularities
  std::vector<double> best_q;             // (dof) best iterate of the attempt
  std::vector<double> start;              // (dof) start configuration of a restart
  std::vector<double> result_q;           // (dof) best q over the attempts of a call
};

// The joints allowed to move for `link`: the DOFs driving its chain (a mimic
// follower stands for its driver), ANDed with options.mask when present.
std::vector<bool> solve_columns(const zorvane_model::RobotModel& model, zorvane_model::LinkIndex link,
                                const IkOptions& options);

// The 6 × dof geometric Jacobian of `link` in the axes of the poses handed
// in (rows 0-2 linear, 3-5 angular). X_AL holds one pose per link, as
// forward kinematics writes them.
Eigen::MatrixXd jacobian(const zorvane_model::RobotModel& model, std::span<const Pose> X_AL,
                         zorvane_model::LinkIndex link);

// One damped-least-squares run from q0, drawing its stall kicks from the
// caller's generator. q0 and an options.mask must have one entry per DOF
// (solve_ik checks that; here it is a precondition).
IkResult solve_attempt(const zorvane_model::RobotModel& model, zorvane_model::LinkIndex link, const Pose& X_BT,
                       std::span<const double> q0, const IkOptions& options, zorvane_base::XorShift64Star& rng,
                       IkData& data);

// Solves for `link` reaching X_BT from `seed`, with restarts. Fails only on
// a seed (or mask) of the wrong length; an unreachable target is an
// unconverged result carrying the best configuration found.
zorvane_base::Result<IkResult, KinError> solve_ik(const zorvane_model::RobotModel& model,
                                                  zorvane_model::LinkIndex link, const Pose& X_BT,
                                                  std::span<const double> seed, const IkOptions& options);
// The same, reusing data built for this model.
zorvane_base::Result<IkResult, KinError> solve_ik(const zorvane_model::RobotModel& model,
                                                  zorvane_model::LinkIndex link, const Pose& X_BT,
                                                  std::span<const double> seed, const IkOptions& options,
                                                  IkData& data);
// The same, writing the answer into `out`: its q is overwritten in place, so
// a caller that keeps `out` and `data` between calls allocates nothing once
// they are warm (the per-tick solves of walking legs).
zorvane_base::Result<void, KinError> solve_ik_into(const zorvane_model::RobotModel& model,
                                                   zorvane_model::LinkIndex link, const Pose& X_BT,
                                                   std::span<const double> seed, const IkOptions& options,
                                                   IkData& data, IkResult& out);

// The generator's seed at the start of every solve_ik call.
inline constexpr std::uint64_t kIkSeed = 0x9e3779b97f4a7c15ULL;

}  // namespace zorvane_kin::ik
