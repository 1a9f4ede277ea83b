/*
 * Builds the motion of one rigid collider over a substep and uses it to advance a cloth primitive
 * (three particles) against that collider while keeping a clearance. RigidMotion::make checks the
 * live collider against the scene snapshot and rejects several cases: a missing pose, a changed
 * shape, a fixed collider that moved, a dynamic body and a kinematic half-space. For a kinematic
 * body it also checks that the start and end poses match its velocities under a constant turn
 * about the centre of mass plus a straight centre path. part, at, speed_bound and swept_bounds
 * read that model, giving sub-shapes, poses at a fraction s and conservative bounds.
 * PrimitiveSweep::advance walks s forward using the convex separation at each sampled pose, and
 * every probe counts against the shared CCD check budget.
 */
#include "tarvex_cloth/motion.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth::tarvex_collision::motion {

using namespace tarvex_cloth_core::detail;
using diagnostics::IntegrationError;
using tarvex_cloth_core::ClothError;
namespace cerr = tarvex_cloth_core::error;

namespace {
// Every tolerance below is 64 or 128 times this, scaled by the largest length or angle involved.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Radius of a sphere about the local origin that holds the whole box, taking the farthest face on
// each axis. For min (-1,-2,0) and max (3,1,0), v is (3,2,0) and the radius is √13 ≈ 3.61.
double box_radius(const rigid::Aabb& b) {
  Vec3 v;
  for (int k = 0; k < 3; ++k) v[k] = std::max(std::fabs(b.min[k]), std::fabs(b.max[k]));
  return norm(v);
}

// A held motion has equal start and end and moving false, so at() returns the pose for every s.
// Its angle_bound and center_travel stay zero, so speed_bound then depends only on the cloth
// points.
RigidMotion held(const rigid::Pose& pose, double radius, const rigid::Aabb& bounds) {
  RigidMotion m;
  m.start = pose;
  m.end = pose;
  m.center_start = pose.translation;
  m.radius = radius;
  m.local_bounds = bounds;
  return m;
}

constexpr std::string_view kModelMismatch = "kinematic poses/velocity/local offset do not match the continuous motion model";
}  // namespace

// Takes the shortest arc by flipping the sign when the scalar part q[3] is negative, so the angle
// 2·atan2(|v|, w) lies in [0, π]. For 90° about z, v = (0,0,0.7071) and w = 0.7071, which gives
// (0,0,π/2). The 1e-8 cutoff avoids dividing by a vanishing norm.
Vec3 rotation_vector(const rigid::Quat& a, const rigid::Quat& b) {
  rigid::Quat q = rigid::quat_mul(a, rigid::conj(b));
  if (q[3] < 0.0) q = {-q[0], -q[1], -q[2], -q[3]};
  const Vec3 v{q[0], q[1], q[2]};
  const double n = norm(v);
  if (n < 1e-8) return {0.0, 0.0, 0.0};
  return mul(div(v, n), 2.0 * std::atan2(n, q[3]));
}

double rotation_error(const rigid::Quat& a, const rigid::Quat& b) { return norm(rotation_vector(a, b)); }

std::expected<RigidMotion, IntegrationError> RigidMotion::make(const scene::RigidSubstep& substep,
                                                               rigid::ColliderHandle handle, std::uint8_t flag) {
  const scene::SceneSnapshot& snap = *substep.snapshot;
  const rigid::Collider* live = substep.query.colliders->get(handle);
  // A live collider is a precondition of the caller, so its absence is an internal error rather
  // than an IntegrationError.
  if (!live) throw zorvane_base::InternalError("continuous motion of a collider that is not live");
  const rigid::Collider& collider = *live;
  const rigid::Pose* before = snap.collider_pose(handle);
  const rigid::SharedShape* shape_before = snap.collider_shape(handle);
  if (!before || !shape_before) return std::unexpected(diagnostics::missing_pose(handle));
  // Compares the shape objects by pointer, not by content: the snapshot must hold the very shape
  // the collider holds now.
  if (shape_before->get() != collider.shape.get()) {
    return std::unexpected(diagnostics::invalid_scene("collider shape changed during a continuous substep"));
  }
  const rigid::Aabb bounds = collider.shape->local_bounds();
  const double radius = box_radius(bounds);
  // A collider without a parent, or whose parent is not found, is treated like one on a fixed
  // body.
  const rigid::Body* body = collider.parent ? substep.query.bodies->get(*collider.parent) : nullptr;
  if (!body || body->type == rigid::BodyType::Fixed) {
    // Exact pose equality with no tolerance: any change of a fixed collider within a continuous
    // substep is rejected.
    if (!(*before == collider.pose)) {
      return std::unexpected(diagnostics::invalid_scene("fixed collider moved during a continuous substep"));
    }
    return held(collider.pose, radius, bounds);
  }
  if (body->type == rigid::BodyType::Dynamic) {
    return std::unexpected(
        diagnostics::unsupported(handle, "continuous dynamic surface collision requires two-way coupling"));
  }
  if (collider.shape->is_half_space()) {
    return std::unexpected(diagnostics::unsupported(handle, "continuous kinematic half-space is unsupported"));
  }
  const rigid::Pose* body_before = snap.body_pose(*collider.parent);
  if (!body_before) return std::unexpected(diagnostics::missing_pose(handle));
  const rigid::Quat& q0 = body_before->rotation;
  const Vec3& t0 = body_before->translation;
  const rigid::Quat& q1 = body->pose.rotation;
  const Vec3& t1 = body->pose.translation;
  const Vec3& o = collider.relative.translation;
  const Vec3& c = body->local_center;
  const double dt = substep.duration;
  // Rotation vector the angular velocity predicts over dt, scaled by (1 + dt·damping). For ω =
  // (0,0,2), dt = 0.01 and damping 0.5, it is (0,0,0.0201); delta_v is the linear counterpart.
  const Vec3 theta_v = mul(body->angular_velocity, dt * (1.0 + dt * body->angular_damping));
  const Vec3 delta_v = mul(body->linear_velocity, dt * (1.0 + dt * body->linear_damping));
  // r is the rotation actually taken, q1·q0⁻¹, and theta_p is its angle; m0 and m1 are the world
  // centre of mass at the two poses.
  const Vec3 r = rotation_vector(q1, q0);
  const double theta_p = norm(r);
  const Vec3 m0 = add(t0, rigid::rotate(q0, c));
  const Vec3 m1 = add(t1, rigid::rotate(q1, c));
  const double theta_v_len = norm(theta_v);
  const bool velocity_based = body->type == rigid::BodyType::KinematicVelocityBased;
  // r is limited to π on the shortest arc, so a velocity command of a half-turn or more cannot be
  // matched and is reported as an unresolved CCD core error.
  if (velocity_based && theta_v_len >= std::numbers::pi) {
    return std::unexpected(diagnostics::core(cerr::unresolved_ccd(
        "velocity-based angular command reaches a half-turn; reduce the external substep")));
  }
  // For velocity-based bodies the pose angle may fall anywhere from 2·atan(|θv|/2) to |θv|. For
  // |θv| = 1 that band is 0.927 to 1, and for other kinematic bodies it collapses to |θv|.
  const double expected_angle = velocity_based ? 2.0 * std::atan(theta_v_len / 2.0) : theta_v_len;
  // Compares r with θv rescaled to r's length, so only the axes must agree. With θv zero the pose
  // rotation itself must vanish.
  const double mismatch = theta_v_len > 0.0 ? norm(sub(r, mul(theta_v, theta_p / theta_v_len))) : theta_p;
  // The 1 mm floor keeps the linear tolerance above zero for a body at the origin with zero
  // radius.
  const double linear_tol =
      128.0 * kEps * std::max({norm(t0), norm(t1), norm(c), radius, 0.001});
  const double angular_tol = 128.0 * kEps * (1.0 + theta_v_len);
  // Every check must hold: all values finite, the angle within its band and the axes agreeing, the
  // centre travel equal to delta_v, and the snapshot collider pose equal to the body start pose
  // composed with the collider's relative pose.
  const bool fits = finite(r) && finite(theta_v) && finite(m0) && finite(m1) &&
                    expected_angle - angular_tol <= theta_p && theta_p <= theta_v_len + angular_tol &&
                    mismatch <= angular_tol && norm(sub(sub(m1, m0), delta_v)) <= linear_tol &&
                    norm(sub(before->translation, add(t0, rigid::rotate(q0, o)))) <= linear_tol &&
                    rotation_error(rigid::quat_mul(q0, collider.relative.rotation), before->rotation) <= angular_tol;
  if (!fits) return std::unexpected(diagnostics::invalid_scene(kModelMismatch));
  // Flag 0 holds at the snapshot pose and flag 2 at the current pose, both only after the checks
  // pass; any other flag moves.
  if (flag == 0) return held(*before, radius, bounds);
  if (flag == 2) return held(collider.pose, radius, bounds);
  RigidMotion m;
  m.start = *before;
  m.end = collider.pose;
  m.body_rotation = q0;
  m.shape_in_body = collider.relative;
  m.local_center = c;
  m.center_start = m0;
  m.center_travel = sub(m1, m0);
  m.rotation = r;
  // Bounds the angle at() applies at any s, padded against rounding.
  m.angle_bound = std::max(theta_p, theta_v_len) * (1.0 + 128.0 * kEps);
  // By the triangle inequality this bounds the distance from the centre of mass to any point of
  // the local box, which speed_bound and swept_bounds rely on.
  m.radius = radius + norm(sub(o, c));
  m.local_bounds = bounds;
  m.moving = true;
  return m;
}

// Moves the motion onto a sub-shape placed at part_pose in the collider frame, recomputing the
// radius from the part's own box. A held motion keeps center_start on the start translation, as
// held() does.
RigidMotion RigidMotion::part(const rigid::Pose& part_pose, const rigid::Shape& part_shape) const {
  RigidMotion m = *this;
  m.start = rigid::compose(start, part_pose);
  m.end = rigid::compose(end, part_pose);
  m.shape_in_body = rigid::compose(shape_in_body, part_pose);
  m.local_bounds = part_shape.local_bounds();
  m.radius = box_radius(m.local_bounds);
  if (moving) {
    m.radius += norm(sub(m.shape_in_body.translation, local_center));
  } else {
    m.center_start = m.start.translation;
  }
  return m;
}

rigid::Pose RigidMotion::at(double s) const {
  if (s == 0.0 || !moving) return start;
  if (s == 1.0) return end;
  const rigid::Quat B = rigid::quat_mul(rigid::from_rotation_vector(mul(rotation, s)), body_rotation);
  rigid::Pose out;
  out.rotation = rigid::quat_mul(B, shape_in_body.rotation);
  out.translation = add(add(center_start, mul(center_travel, s)),
                        rigid::rotate(B, sub(shape_in_body.translation, local_center)));
  return out;
}

// Bounds the closing distance over the whole substep. It takes each point's displacement relative
// to the centre travel, then adds angle_bound·radius for the swing of any shape point. A point
// moving 0.2 with the centre moving 0.05 the same way gives 0.15, and with angle_bound 0.1 and
// radius 2 the total is 0.35.
double RigidMotion::speed_bound(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) const {
  double linear = 0.0;
  for (int i = 0; i < 3; ++i) linear = std::max(linear, norm(sub(sub(b[i], a[i]), center_travel)));
  return (linear + angle_bound * radius) * (1.0 + 128.0 * kEps);
}

rigid::Aabb RigidMotion::swept_bounds() const {
  rigid::Aabb out;
  // Without rotation the shape only translates, so the union of its boxes at the two poses covers
  // the sweep.
  if (angle_bound == 0.0) {
    // The local box at the two poses, through |R| of each.
    const auto box_at = [&](const rigid::Pose& p) {
      const Vec3 c = mul(add(local_bounds.min, local_bounds.max), 0.5);
      const Vec3 h = mul(sub(local_bounds.max, local_bounds.min), 0.5);
      const Vec3 wc = rigid::apply(p, c);
      const Vec3 ex = rigid::rotate(p.rotation, {1.0, 0.0, 0.0});
      const Vec3 ey = rigid::rotate(p.rotation, {0.0, 1.0, 0.0});
      const Vec3 ez = rigid::rotate(p.rotation, {0.0, 0.0, 1.0});
      rigid::Aabb r;
      for (int k = 0; k < 3; ++k) {
        // World half-extent on axis k is Σ|R_kj|·h_j. At 45° about z with h = (1,1,0), that is
        // 0.707 + 0.707 ≈ 1.414.
        const double e = std::fabs(ex[k]) * h[0] + std::fabs(ey[k]) * h[1] + std::fabs(ez[k]) * h[2];
        r.min[k] = wc[k] - e;
        r.max[k] = wc[k] + e;
      }
      return r;
    };
    const rigid::Aabb s = box_at(start);
    const rigid::Aabb e = box_at(end);
    const double grow = 128.0 * kEps * (radius + norm(start.translation) + norm(end.translation));
    for (int k = 0; k < 3; ++k) {
      out.min[k] = std::min(s.min[k], e.min[k]) - grow;
      out.max[k] = std::max(s.max[k], e.max[k]) + grow;
    }
    return out;
  }
  // While rotating, every shape point stays within radius of the centre, and the centre stays on
  // its segment, so the segment's box grown by radius covers the sweep.
  const Vec3 finish = add(center_start, center_travel);
  const double grow = radius + 128.0 * kEps * (norm(center_start) + radius + norm(finish));
  for (int k = 0; k < 3; ++k) {
    out.min[k] = std::min(center_start[k], finish[k]) - grow;
    out.max[k] = std::max(center_start[k], finish[k]) + grow;
  }
  return out;
}

// Each particle moves on its own straight line from start to end.
std::array<Vec3, 3> PrimitiveSweep::positions(double s) const {
  std::array<Vec3, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = add(start_points[i], mul(sub(end_points[i], start_points[i]), s));
  return out;
}

std::expected<std::pair<Vec3, double>, ClothError> PrimitiveSweep::closest(const std::array<Vec3, 3>& points,
                                                                           const rigid::Pose& pose) const {
  // Moves the points into the shape frame, then rotates the returned normal back and renormalises
  // it. A zeroed or non-finite direction falls below the norm2 check and becomes an error.
  const auto w = features->closest_pair(rigid::apply_inverse(pose, points[0]), rigid::apply_inverse(pose, points[1]),
                                        rigid::apply_inverse(pose, points[2]));
  if (!w) return std::unexpected(cerr::unresolved_ccd("missing separating direction"));
  Vec3 dir = rigid::rotate(pose.rotation, w->normal);
  const double inv = 1.0 / norm(dir);
  dir = std::isfinite(inv) && inv > 0.0 ? mul(dir, inv) : Vec3{0.0, 0.0, 0.0};
  if (!finite(dir) || !std::isfinite(w->distance) || norm2(dir) < 0.5) {
    return std::unexpected(cerr::unresolved_ccd("unresolved primitive direction"));
  }
  return std::pair{dir, w->distance};
}

std::expected<std::optional<double>, ClothError> PrimitiveSweep::advance(
    tarvex_cloth_core::collision::settings::CollisionWork& work,
    const tarvex_cloth_core::collision::settings::CollisionBudgets& budgets) const {
  using tarvex_cloth_core::collision::settings::CollisionBudgetKind;
  const RigidMotion& m = *motion;
  const double v = m.speed_bound(start_points, end_points);
  double big = std::max(norm(m.start.translation), norm(m.end.translation));
  double spread = 0.0;
  for (int i = 0; i < 3; ++i) {
    big = std::max({big, norm(start_points[i]), norm(end_points[i])});
    spread = std::max({spread, norm(sub(start_points[i], m.start.translation)),
                       norm(sub(end_points[i], m.end.translation))});
  }
  // Rounding allowance that grows with the shape size, the rotation, and how large and spread the
  // coordinates are.
  const double tol = 64.0 * kEps * (m.radius * (1.0 + m.angle_bound) + big + spread);
  if (!std::isfinite(v) || !std::isfinite(tol) || !(std::isfinite(clearance) && clearance > 0.0)) {
    return std::unexpected(cerr::unresolved_ccd("non-finite rigid motion bound"));
  }
  const auto budget_error = [&] {
    return std::unexpected(ClothError(
        cerr::cloth_error::CollisionBudgetExceeded{CollisionBudgetKind::CcdChecks, budgets.ccd_checks}));
  };
  // One check is charged before the loop, and then one more for each iteration.
  if (work.ccd_checks >= budgets.ccd_checks) return budget_error();
  ++work.ccd_checks;

  const rigid::Pose& reference = m.moving ? m.end : m.start;
  // Computed once on demand. An inner empty value means the end-pose query failed, which only
  // skips the second clearance test.
  std::optional<std::optional<Vec3>> end_direction;  // outer: computed yet
  const auto lowest_along = [&](const std::array<Vec3, 3>& pts, const rigid::Pose& pose, const Vec3& e_local) {
    double low = std::numeric_limits<double>::infinity();
    for (const Vec3& p : pts) low = std::min(low, dot(rigid::apply_inverse(pose, p), e_local));
    return low;
  };
  double s = 0.0;
  double threshold = 0.0;
  // The iteration count is capped. When the cap is reached, the last reached s is returned as the
  // safe fraction.
  for (int iteration = 0; iteration < 2048; ++iteration) {
    if (work.ccd_checks >= budgets.ccd_checks) return budget_error();
    ++work.ccd_checks;
    const rigid::Pose pose = m.at(s);
    const std::array<Vec3, 3> points = positions(s);
    const auto nd = closest(points, pose);
    if (!nd) return std::unexpected(nd.error());
    const auto& [n, d] = *nd;
    const double sep = d - tol;
    const double margin = sep - clearance;
    // A margin at or below zero means the primitive is already within clearance plus tolerance, so
    // the sweep fails instead of returning s.
    if (!(std::isfinite(margin) && margin > 0.0)) {
      return std::unexpected(cerr::unresolved_ccd("insufficient rigid separation or numerical clearance"));
    }
    const double swing = m.angle_bound * (1.0 - s);
    // Sagitta allowance for the swing still ahead, radius·angle²/8. With radius 1 and 0.2 rad
    // remaining it is 0.005.
    const double g = m.radius * swing * swing / 8.0;
    const Vec3 e = rigid::rotate(rigid::conj(reference.rotation), n);
    const double p = lowest_along(end_points, reference, e);
    // Reports clear in three cases. The current normal still separates the end points from the
    // shape's support by more than clearance plus g, and does so now as well. Or there is no
    // relative motion. Or the margin exceeds the most distance v·(1−s) that remains. Once s
    // reaches 1, the last case holds whenever the margin is positive.
    if (std::min(p - features->support(e) - tol, sep) - g > clearance || v == 0.0 || margin > v * (1.0 - s)) {
      return std::optional<double>{};
    }
    if (!end_direction) {
      const auto end_nd = closest(end_points, reference);
      end_direction = end_nd ? std::optional<Vec3>(end_nd->first) : std::nullopt;
    }
    // Repeats the plane test along the end-of-substep direction, both at the current pose and at
    // the end.
    if (*end_direction) {
      const Vec3 e_s = rigid::rotate(rigid::conj(pose.rotation), **end_direction);
      const Vec3 e_r = rigid::rotate(rigid::conj(reference.rotation), **end_direction);
      const double now = lowest_along(points, pose, e_s) - features->support(e_s) - tol;
      const double later = lowest_along(end_points, reference, e_r) - features->support(e_r) - tol;
      if (std::min(now, later) - g > clearance) return std::optional<double>{};
    }
    // Stops once the margin has shrunk to a tenth of the first one. For example, a first margin of
    // 0.01 gives a threshold of 0.001.
    if (iteration == 0) threshold = 0.1 * margin;
    if (s > 0.0 && margin <= threshold) return std::optional<double>{s};
    // Steps 80% of the fraction the margin allows at speed v. A margin of 0.004 with v = 0.1 moves
    // s by 0.032.
    const double next = s + 0.8 * margin / v;
    if (!std::isfinite(next) || !(next > s)) {
      return std::unexpected(cerr::unresolved_ccd("rigid advancement made no progress"));
    }
    s = std::min(next, 1.0);
  }
  return std::optional<double>{s};
}

}  // namespace tarvex_cloth::tarvex_collision::motion
