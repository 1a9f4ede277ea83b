#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/ik_presets.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zorvane_kin::ik {

using zorvane_base::Result;
using zorvane_base::unexpected;
using zorvane_base::XorShift64Star;
using zorvane_model::Joint;
using zorvane_model::JointIndex;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

constexpr double kStall = 1e-9;       // a step shorter than this is a stall
constexpr double kKick = 0.05;        // half-width of a stall kick, per joint
constexpr double kMinHalfRange = 1e-9;
constexpr double kNullSigma = 1e-6;   // singular values above this span the task space
constexpr double kCenteringDone = 1e-6;
// trace((Gram)⁻¹) below this proves every singular value above 1e-4, far
// from kNullSigma, so the row-space projection needs no SVD.
constexpr double kGramTraceBound = 1e8;

// A unit vector perpendicular to the unit vector c: e − c(c·e) normalised,
// with e the x axis unless c lies close to it.
inline Eigen::Vector3d perpendicular(const Eigen::Vector3d& c) {
  const Eigen::Vector3d e = std::abs(c.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
  return (e - c * c.dot(e)).normalized();
}

inline double clamp_into(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

void clamp_limited(IkData& d, double* q) {
  for (std::size_t k = 0; k < d.n_dof; ++k) {
    if (d.has_limits[k]) q[k] = clamp_into(q[k], d.lower[k], d.upper[k]);
  }
}

// The joints allowed to move for `link` into cols (one per DOF): the DOFs
// driving its chain (a mimic follower stands for its driver), ANDed with
// options.mask when present. Reuses cols' storage.
void mark_columns(const RobotModel& model, LinkIndex link, const IkOptions& options, std::vector<bool>& cols) {
  cols.assign(model.actuated.size(), false);
  for (LinkIndex cur = link; model.links[cur.value()].parent_joint;) {
    const Joint& jt = model.joints[(*model.links[cur.value()].parent_joint).value()];
    const Joint& driver = jt.mimic ? model.joints[jt.mimic->joint.value()] : jt;
    if (driver.q_index) cols[driver.q_index->value()] = true;
    cur = jt.parent;
  }
  if (options.mask) {
    for (std::size_t k = 0; k < cols.size() && k < options.mask->size(); ++k) cols[k] = cols[k] && (*options.mask)[k];
  }
}

// Fills the per-call part of `d` for `link`: the chain, the movable
// columns and the buffer sizes. Allocates only when the sizes change.
void prepare(const RobotModel& model, LinkIndex link, const IkOptions& options, IkData& d) {
  mark_columns(model, link, options, d.cols);
  d.chain.clear();
  d.active.clear();
  for (std::size_t k = 0; k < d.n_dof; ++k) {
    if (d.cols[k]) d.active.push_back(static_cast<std::uint32_t>(k));
  }

  // The chain in joint index order: several followers of one driver add
  // into one column, and they add in this order.
  for (LinkIndex cur = link; model.links[cur.value()].parent_joint;) {
    const JointIndex pj = *model.links[cur.value()].parent_joint;
    const Joint& jt = model.joints[pj.value()];
    cur = jt.parent;
    if (jt.joint_type == JointType::Fixed) continue;
    const Joint& driver = jt.mimic ? model.joints[jt.mimic->joint.value()] : jt;
    if (!driver.q_index || !d.cols[driver.q_index->value()]) continue;
    IkData::ChainJoint c;
    c.axis = jt.axis;
    c.child = static_cast<std::uint32_t>(jt.child.value());
    c.type = jt.joint_type;
    const auto it = std::lower_bound(d.active.begin(), d.active.end(), static_cast<std::uint32_t>(driver.q_index->value()));
    c.col = static_cast<std::int32_t>(it - d.active.begin());
    c.gain = jt.mimic ? jt.mimic->multiplier : 1.0;
    c.joint = static_cast<std::uint32_t>(pj.value());
    d.chain.push_back(c);
  }
  std::sort(d.chain.begin(), d.chain.end(),
            [](const IkData::ChainJoint& a, const IkData::ChainJoint& b) { return a.joint < b.joint; });

  const Eigen::Index m = static_cast<Eigen::Index>(d.active.size());
  const Eigen::Index rows = options.orientation == IkOrientation::Position ? 3
                            : options.orientation == IkOrientation::Axis   ? 5
                                                                           : 6;
  d.J.resize(6, m);
  d.A.resize(rows, m);
  d.e.resize(rows);
  d.dqc.resize(m);
  d.z.resize(m);
}

// Adds to the Jacobian column `col` the motion of the point p_link that a
// unit speed of one joint gives, scaled by `gain` (a mimic multiplier):
// X_C is the joint's child frame, `axis` its axis in that frame.
template <class Column>
inline void add_joint_motion(Column&& col, JointType type, const Pose& X_C, const Eigen::Vector3d& axis,
                             const Eigen::Vector3d& p_link, double gain) {
  const Eigen::Vector3d z = X_C.rotation * axis;
  if (type == JointType::Revolute || type == JointType::Continuous) {
    col.template head<3>() += gain * z.cross(p_link - X_C.translation);
    col.template tail<3>() += gain * z;
  } else if (type == JointType::Prismatic) {
    col.template head<3>() += gain * z;
  }
}

// Compact geometric Jacobian of the link at X_BL into d.J, from the link
// poses forward kinematics left in d.fk.
void chain_jacobian(IkData& d, const Pose& X_BL) {
  d.J.setZero();
  for (const IkData::ChainJoint& c : d.chain) {
    add_joint_motion(d.J.col(c.col), c.type, d.fk.X_WL[c.child], c.axis, X_BL.translation, c.gain);
  }
}

// ---- Small dense algebra (at most six task rows) --------------------------
// Written out over fixed arrays: the systems are tiny, and generic
// dynamic-size kernels spend more on dispatch than on arithmetic.

using Small = std::array<std::array<double, 6>, 6>;

// Lower triangle of the Gram matrix of `count` vectors of `len` entries
// each in the column-major array a: vector i's entry k is
// a[i * vec_stride + k * elem_stride]. For an n × m matrix, A Aᵀ takes its
// rows (n, m, 1, n) and Aᵀ A its columns (m, n, n, 1).
void gram(const double* a, std::size_t count, std::size_t len, std::size_t vec_stride, std::size_t elem_stride,
          Small& S) {
  for (std::size_t i = 0; i < count; ++i) {
    const double* u = a + i * vec_stride;
    for (std::size_t j = 0; j <= i; ++j) {
      const double* v = a + j * vec_stride;
      double s = 0;
      for (std::size_t k = 0; k < len; ++k) s += u[k * elem_stride] * v[k * elem_stride];
      S[i][j] = s;
    }
  }
}

// In-place Cholesky of the lower triangle of S (k × k): S = L Lᵀ. False
// when a pivot is not positive (or not a number).
bool cholesky(Small& S, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    double d = S[j][j];
    for (std::size_t c = 0; c < j; ++c) d -= S[j][c] * S[j][c];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    S[j][j] = d;
    for (std::size_t i = j + 1; i < k; ++i) {
      double v = S[i][j];
      for (std::size_t c = 0; c < j; ++c) v -= S[i][c] * S[j][c];
      S[i][j] = v / d;
    }
  }
  return true;
}

// Solves L Lᵀ x = b in place.
void cholesky_solve(const Small& L, std::size_t k, double* b) {
  for (std::size_t i = 0; i < k; ++i) {
    double v = b[i];
    for (std::size_t c = 0; c < i; ++c) v -= L[i][c] * b[c];
    b[i] = v / L[i][i];
  }
  for (std::size_t i = k; i-- > 0;) {
    double v = b[i];
    for (std::size_t c = i + 1; c < k; ++c) v -= L[c][i] * b[c];
    b[i] = v / L[i][i];
  }
}

// trace((L Lᵀ)⁻¹) = ‖L⁻¹‖²_F, column by column of L⁻¹.
double inverse_trace(const Small& L, std::size_t k) {
  double s = 0;
  std::array<double, 6> x{};
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      double v = i == j ? 1.0 : 0.0;
      for (std::size_t c = j; c < i; ++c) v -= L[i][c] * x[c];
      x[i] = i < j ? 0.0 : v / L[i][i];
      s += x[i] * x[i];
    }
  }
  return s;
}

// Removes from z its components along the right singular vectors of A
// whose singular values exceed kNullSigma, when a Gram matrix shows that
// all of them do: those vectors then span A's row space (all of R^m when A
// has no more columns than rows) and the projection comes from a Cholesky
// factor. G holds A Aᵀ already. Returns false, leaving z alone, when some
// singular value may be small; the caller then takes the SVD.
bool project_full_rank(const Eigen::MatrixXd& A, const Small& G, Eigen::VectorXd& z, Small& K) {
  const auto n = static_cast<std::size_t>(A.rows()), m = static_cast<std::size_t>(A.cols());
  if (m == 0) return false;
  if (m <= n) {
    gram(A.data(), m, n, n, 1, K);  // Aᵀ A
  } else {
    K = G;
  }
  const std::size_t k = std::min(n, m);
  // 1/σ_min² ≤ trace(K⁻¹).
  if (!cholesky(K, k) || !(inverse_trace(K, k) < kGramTraceBound)) return false;
  if (m <= n) {
    z.setZero();
    return true;
  }
  // z − Aᵀ (A Aᵀ)⁻¹ A z
  std::array<double, 6> t{};
  const double* a = A.data();
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    for (std::size_t c = 0; c < m; ++c) v += a[i + c * n] * z(static_cast<Eigen::Index>(c));
    t[i] = v;
  }
  cholesky_solve(K, n, t.data());
  for (std::size_t c = 0; c < m; ++c) {
    double v = 0;
    for (std::size_t i = 0; i < n; ++i) v += a[i + c * n] * t[i];
    z(static_cast<Eigen::Index>(c)) -= v;
  }
  return true;
}

struct Outcome {
  double pos_error = 0;
  double rot_error = 0;
  unsigned iters = 0;
  bool converged = false;
};

// One damped-least-squares run from q0; the best iterate's q is left in
// d.best_q.
Outcome run_attempt(const RobotModel& model, LinkIndex link, const Pose& X_BT, std::span<const double> q0,
                    const IkOptions& o, XorShift64Star& rng, IkData& d) {
  const std::size_t m = d.active.size();
  double* q = d.q.data();
  for (std::size_t k = 0; k < d.n_dof; ++k) q[k] = q0[k];
  clamp_limited(d, q);

  const double w = o.rot_weight;
  const double lambda2 = o.damping * o.damping;
  const Eigen::Vector3d t_axis = X_BT.rotation * Eigen::Vector3d::UnitZ();

  Outcome best;
  bool have_best = false;
  double best_cost = 0;  // centering cost of a converged best

  const auto centering_cost = [&]() {
    double s = 0;
    for (std::uint32_t k : d.active) {
      if (!d.has_limits[k]) continue;
      const double h = (d.upper[k] - d.lower[k]) / 2;
      if (h <= kMinHalfRange) continue;
      const double u = (q[k] - (d.lower[k] + d.upper[k]) / 2) / h;
      s += u * u;
    }
    return s;
  };

  Small G{}, M{}, K{};
  std::array<double, 6> y{};

  for (unsigned it = 0;; ++it) {
    // Errors at the current iterate.
    if (!forward_kinematics(model, std::span<const double>(q, d.n_dof), Pose::identity(), d.fk)) {
      throw zorvane_base::InternalError("IK data sized for another model");
    }
    const Pose& X_BL = d.fk.X_WL[link.value()];
    const Eigen::Vector3d e_p = X_BT.translation - X_BL.translation;
    const double pos_err = e_p.norm();
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    Eigen::Vector3d c_axis = Eigen::Vector3d::UnitZ();
    switch (o.orientation) {
      case IkOrientation::Position:
        break;
      case IkOrientation::Pose: {
        // Error rotation in the base frame, taken the short way round.
        Eigen::Quaterniond p = X_BT.rotation * X_BL.rotation.conjugate();
        if (p.w() < 0) p.coeffs() = -p.coeffs();
        const double nv = p.vec().norm();
        if (nv != 0) r = p.vec() / nv * (2 * std::atan2(nv, std::abs(p.w())));
        break;
      }
      case IkOrientation::Axis: {
        c_axis = X_BL.rotation * Eigen::Vector3d::UnitZ();
        const Eigen::Vector3d cr = c_axis.cross(t_axis);
        const double sn = cr.norm();
        const double angle = std::atan2(sn, clamp_into(c_axis.dot(t_axis), -1.0, 1.0));
        if (angle >= 1e-12) {
          // Opposite axes have no cross product: turn about any perpendicular.
          const Eigen::Vector3d ax = sn > 1e-9 ? Eigen::Vector3d(cr / sn) : perpendicular(c_axis);
          r = angle * ax;
        }
        break;
      }
    }
    const double rot_err = r.norm();
    const bool converged =
        pos_err < o.pos_tol && (o.orientation == IkOrientation::Position || rot_err < o.rot_tol);

    // Keep the best iterate: converged beats unconverged; among converged
    // the most centred, among unconverged the smallest weighted error.
    bool take = false;
    double cost = 0;
    if (!have_best) {
      take = true;
      if (converged) cost = centering_cost();
    } else if (converged && best.converged) {
      cost = centering_cost();
      take = cost < best_cost;
    } else if (!converged && !best.converged) {
      take = pos_err + w * rot_err < best.pos_error + w * best.rot_error;
    } else if (converged) {
      cost = centering_cost();
      take = true;
    }
    if (take) {
      have_best = true;
      best = Outcome{pos_err, o.orientation == IkOrientation::Position ? 0.0 : rot_err, it, converged};
      best_cost = cost;
      std::copy(q, q + d.n_dof, d.best_q.begin());
    }

    if (it == o.max_iters || (converged && o.centering <= 0)) break;

    // Task system.
    chain_jacobian(d, X_BL);
    const Eigen::Index rows = d.A.rows();
    switch (o.orientation) {
      case IkOrientation::Position:
        d.A = d.J.topRows<3>();
        d.e = e_p;
        break;
      case IkOrientation::Pose:
        d.A.topRows<3>() = d.J.topRows<3>();
        d.A.bottomRows<3>() = w * d.J.bottomRows<3>();
        d.e.head<3>() = e_p;
        d.e.tail<3>() = w * r;
        break;
      case IkOrientation::Axis: {
        const Eigen::Vector3d u1 = perpendicular(c_axis);
        const Eigen::Vector3d u2 = c_axis.cross(u1);
        d.A.topRows<3>() = d.J.topRows<3>();
        d.A.row(3).noalias() = w * (u1.transpose() * d.J.bottomRows<3>());
        d.A.row(4).noalias() = w * (u2.transpose() * d.J.bottomRows<3>());
        d.e.head<3>() = e_p;
        d.e(3) = w * u1.dot(r);
        d.e(4) = w * u2.dot(r);
        break;
      }
    }

    // Damped least squares: (A Aᵀ + λ²I) y = e, Δq = Aᵀ y.
    const auto n = static_cast<std::size_t>(rows);
    const double* a = d.A.data();
    gram(a, n, m, 1, n, G);  // A Aᵀ
    M = G;
    for (std::size_t i = 0; i < n; ++i) M[i][i] += lambda2;
    if (!cholesky(M, n)) break;
    for (std::size_t i = 0; i < n; ++i) y[i] = d.e(static_cast<Eigen::Index>(i));
    cholesky_solve(M, n, y.data());
    if (!std::all_of(y.begin(), y.begin() + rows, [](double v) { return std::isfinite(v); })) break;
    for (std::size_t c = 0; c < m; ++c) {
      double v = 0;
      for (std::size_t i = 0; i < n; ++i) v += a[i + c * n] * y[i];
      d.dqc(static_cast<Eigen::Index>(c)) = v;
    }

    if (!converged && d.dqc.norm() < kStall) {
      // Stalled (a singularity, or a limit holding the joint): shake the
      // movable joints and try again.
      for (std::uint32_t k : d.active) q[k] += (2 * rng.next_f64() - 1) * kKick;
      clamp_limited(d, q);
      continue;
    }

    if (o.centering > 0) {
      bool any = false;
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t k = d.active[i];
        double zi = 0;
        if (d.has_limits[k]) {
          const double h = (d.upper[k] - d.lower[k]) / 2;
          if (h > kMinHalfRange) {
            zi = clamp_into(((d.lower[k] + d.upper[k]) / 2 - q[k]) / h, -1.0, 1.0);
            any = true;
          }
        }
        d.z(static_cast<Eigen::Index>(i)) = zi;
      }
      if (!any) {
        if (converged) break;
      } else {
        // Drift toward mid-range only inside the null space of the task:
        // drop the components along right singular vectors that move it.
        if (!project_full_rank(d.A, G, d.z, K)) {
          d.svd.compute(d.A, Eigen::ComputeThinV);
          const auto& sv = d.svd.singularValues();
          const auto& V = d.svd.matrixV();
          for (Eigen::Index i = 0; i < sv.size(); ++i) {
            if (!(sv(i) > kNullSigma)) continue;
            const double c = V.col(i).dot(d.z);
            d.z.noalias() -= c * V.col(i);
          }
        }
        d.z *= o.centering;
        d.dqc += d.z;
        if (converged && d.z.norm() < kCenteringDone) break;
      }
    }

    const double step = d.dqc.norm();
    if (step > o.max_step) d.dqc *= o.max_step / step;
    for (std::size_t i = 0; i < m; ++i) q[d.active[i]] += d.dqc(static_cast<Eigen::Index>(i));
    clamp_limited(d, q);
  }
  return best;
}

void write_result(const Outcome& o, const std::vector<double>& q, IkResult& out) {
  out.q.assign(q.begin(), q.end());
  out.pos_error = o.pos_error;
  out.rot_error = o.rot_error;
  out.iters = o.iters;
  out.converged = o.converged;
}

IkResult to_result(const Outcome& o, const std::vector<double>& q) {
  IkResult out;
  write_result(o, q, out);
  return out;
}

}  // namespace

// ---- Data -------------------------------------------------------------------------

IkData::IkData(const RobotModel& model)
    : n_dof(model.actuated.size()), n_links(model.links.size()), n_joints(model.joints.size()), fk(model) {
  has_limits.assign(n_dof, 0);
  lower.assign(n_dof, 0.0);
  upper.assign(n_dof, 0.0);
  for (std::size_t k = 0; k < n_dof; ++k) {
    const Joint& jt = model.joints[model.actuated[k].value()];
    if (const auto bounds = jt.position_limits()) {
      has_limits[k] = 1;
      lower[k] = bounds->first;
      upper[k] = bounds->second;
    }
  }
  auto [lo, hi] = model.sampling_bounds();
  sample_lo = std::move(lo);
  sample_hi = std::move(hi);
  chain.reserve(n_joints);
  cols.reserve(n_dof);
  active.reserve(n_dof);
  q.resize(static_cast<Eigen::Index>(n_dof));
  best_q.assign(n_dof, 0.0);
  result_q.assign(n_dof, 0.0);
  start.assign(n_dof, 0.0);
}

bool IkData::fits(const RobotModel& model) const {
  return n_dof == model.actuated.size() && n_links == model.links.size() && n_joints == model.joints.size() &&
         static_cast<std::size_t>(q.size()) == n_dof && best_q.size() == n_dof && fk.fits(model);
}

// ---- Public pieces -----------------------------------------------------------------

std::vector<bool> solve_columns(const RobotModel& model, LinkIndex link, const IkOptions& options) {
  std::vector<bool> cols;
  mark_columns(model, link, options, cols);
  return cols;
}

Eigen::MatrixXd jacobian(const RobotModel& model, std::span<const Pose> X_AL, LinkIndex link) {
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, static_cast<Eigen::Index>(model.actuated.size()));
  std::vector<bool> on_chain(model.joints.size(), false);
  for (LinkIndex cur = link; model.links[cur.value()].parent_joint;) {
    const JointIndex pj = *model.links[cur.value()].parent_joint;
    on_chain[pj.value()] = true;
    cur = model.joints[pj.value()].parent;
  }
  const Eigen::Vector3d& p_link = X_AL[link.value()].translation;
  for (std::size_t j = 0; j < model.joints.size(); ++j) {
    if (!on_chain[j]) continue;
    const Joint& jt = model.joints[j];
    const Joint& driver = jt.mimic ? model.joints[jt.mimic->joint.value()] : jt;
    if (!driver.q_index) continue;
    const double g = jt.mimic ? jt.mimic->multiplier : 1.0;
    const auto col = static_cast<Eigen::Index>(driver.q_index->value());
    add_joint_motion(J.col(col), jt.joint_type, X_AL[jt.child.value()], jt.axis, p_link, g);
  }
  return J;
}

IkResult solve_attempt(const RobotModel& model, LinkIndex link, const Pose& X_BT, std::span<const double> q0,
                       const IkOptions& options, XorShift64Star& rng, IkData& data) {
  if (!data.fits(model)) throw zorvane_base::InternalError("IK data sized for another model");
  prepare(model, link, options, data);
  const Outcome o = run_attempt(model, link, X_BT, q0, options, rng, data);
  return to_result(o, data.best_q);
}

Result<IkResult, KinError> solve_ik(const RobotModel& model, LinkIndex link, const Pose& X_BT,
                                    std::span<const double> seed, const IkOptions& options) {
  IkData data(model);
  return solve_ik(model, link, X_BT, seed, options, data);
}

Result<IkResult, KinError> solve_ik(const RobotModel& model, LinkIndex link, const Pose& X_BT,
                                    std::span<const double> seed, const IkOptions& options, IkData& data) {
  IkResult out;
  if (auto r = solve_ik_into(model, link, X_BT, seed, options, data, out); !r) return unexpected(r.error());
  return out;
}

Result<void, KinError> solve_ik_into(const RobotModel& model, LinkIndex link, const Pose& X_BT,
                                     std::span<const double> seed, const IkOptions& options, IkData& data,
                                     IkResult& out) {
  const std::size_t dof = model.actuated.size();
  if (seed.size() != dof) return unexpected(KinError::wrong_dof(dof, seed.size()));
  if (options.mask && options.mask->size() != seed.size()) {
    return unexpected(KinError::wrong_dof(seed.size(), options.mask->size()));
  }
  // Reused buffers of another model would be written out of bounds.
  if (!data.fits(model)) throw zorvane_base::InternalError("IK data sized for another model");
  prepare(model, link, options, data);

  XorShift64Star rng(kIkSeed);
  Outcome best = run_attempt(model, link, X_BT, seed, options, rng, data);
  if (best.converged) {
    write_result(best, data.best_q, out);
    return {};
  }
  data.result_q = data.best_q;

  const double w = options.rot_weight;
  for (unsigned k = 0; k < options.restarts; ++k) {
    for (std::size_t i = 0; i < dof; ++i) {
      if (!data.cols[i]) {
        data.start[i] = seed[i];
      } else if (k == 0) {
        data.start[i] = (data.sample_lo[i] + data.sample_hi[i]) / 2;
      } else {
        data.start[i] = data.sample_lo[i] + rng.next_f64() * (data.sample_hi[i] - data.sample_lo[i]);
      }
    }
    const Outcome o = run_attempt(model, link, X_BT, data.start, options, rng, data);
    if (o.converged) {
      write_result(o, data.best_q, out);
      return {};
    }
    if (o.pos_error + w * o.rot_error < best.pos_error + w * best.rot_error) {
      best = o;
      data.result_q = data.best_q;
    }
  }
  write_result(best, data.result_q, out);
  return {};
}

// ---- Presets ---------------------------------------------------------------------

namespace presets {

namespace {

// Tolerances, damping, rotation weight and step bound every preset shares.
IkOptions shared_settings() {
  IkOptions o;
  o.pos_tol = 1e-5;
  o.rot_tol = 1e-4;
  o.damping = 0.05;
  o.rot_weight = 0.5;
  o.max_step = 0.5;
  return o;
}

}  // namespace

IkOptions pose_target(bool with_orientation) {
  IkOptions o = shared_settings();
  o.max_iters = 100;
  o.restarts = 4;
  o.centering = 0.1;
  o.orientation = with_orientation ? IkOrientation::Pose : IkOrientation::Position;
  return o;
}

IkOptions cartesian_step() {
  IkOptions o = shared_settings();
  o.max_iters = 50;
  o.restarts = 4;
  o.centering = 0;
  o.orientation = IkOrientation::Pose;
  return o;
}

IkOptions toolpath_point(bool first_point, std::optional<double> axis_tolerance) {
  IkOptions o = shared_settings();
  o.max_iters = 50;
  o.restarts = first_point ? 4 : 0;
  o.centering = 0.1;
  if (axis_tolerance) {
    o.orientation = IkOrientation::Axis;
    o.rot_tol = std::max(*axis_tolerance, 1e-4);
  } else {
    o.orientation = IkOrientation::Pose;
  }
  return o;
}

IkOptions part_tracking() {
  IkOptions o = shared_settings();
  o.max_iters = 100;
  o.pos_tol = 1e-7;
  o.rot_tol = 1e-6;
  o.restarts = 0;
  o.centering = 0;
  o.orientation = IkOrientation::Pose;
  return o;
}

IkOptions leg_step(IkOrientation orientation) {
  IkOptions o;
  o.max_iters = 100;
  o.pos_tol = 5e-7;
  o.rot_tol = 1e-5;
  o.damping = orientation == IkOrientation::Axis ? 0.08 : 0.01;
  o.rot_weight = 0.5;
  o.max_step = 0.3;
  o.restarts = 0;
  o.centering = 0;
  o.orientation = orientation;
  return o;
}

IkOptions cartesian_control(unsigned max_iters) {
  IkOptions o = shared_settings();
  o.max_iters = max_iters;
  o.restarts = 0;
  o.centering = 0.1;
  o.orientation = IkOrientation::Pose;
  return o;
}

}  // namespace presets

}  // namespace zorvane_kin::ik
