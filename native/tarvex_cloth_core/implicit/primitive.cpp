/*
 * Computes the barrier energy of one vertex–triangle or edge–edge self-contact, together with its
 * gradient over the twelve coordinates of the four support points. `Jet` arithmetic carries each
 * value along with its derivatives, and `seed` turns plain positions into jets. `distance_squared`
 * runs the closest-feature query on plain values and then evaluates the chosen point–point,
 * point–line or plane formula in jets. `gauss_newton` applies a log barrier to the distance minus
 * the thickness and scales it by `mollifier`. `normal_weight` evaluates only the mollifier.
 */
#include "tarvex_cloth_core/implicit/primitive.hpp"

#include <cmath>
#include <variant>

#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core::implicit::primitive {

namespace ce = error::cloth_error;
namespace sf = contact::surface_feature;

Jet operator-(const Jet& a, const Jet& b) {
  Jet r{a.value - b.value, {}};
  for (int i = 0; i < 12; ++i) r.grad[i] = a.grad[i] - b.grad[i];
  return r;
}
Jet operator+(const Jet& a, const Jet& b) {
  Jet r{a.value + b.value, {}};
  for (int i = 0; i < 12; ++i) r.grad[i] = a.grad[i] + b.grad[i];
  return r;
}
Jet operator*(const Jet& a, const Jet& b) {
  Jet r{a.value * b.value, {}};
  // Product rule: (ab)' = b·a' + a·b'.
  for (int i = 0; i < 12; ++i) r.grad[i] = b.value * a.grad[i] + a.value * b.grad[i];
  return r;
}
Jet reciprocal(const Jet& a) {
  Jet r{1.0 / a.value, {}};
  const double s = a.value * a.value;
  // Derivative of 1/a is -a'/a², applied slot by slot.
  for (int i = 0; i < 12; ++i) r.grad[i] = -a.grad[i] / s;
  return r;
}
JetVec sub(const JetVec& a, const JetVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Jet dot(const JetVec& a, const JetVec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
JetVec cross(const JetVec& a, const JetVec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Jet pp(const JetVec& a, const JetVec& b) {
  const JetVec d = sub(a, b);
  return dot(d, d);
}

Jet pe(const JetVec& p, const JetVec& a, const JetVec& b) {
  const JetVec e = sub(b, a);
  const JetVec d = sub(p, a);
  // t is the projection parameter of p on the line. For p=(1,1,0), a=0, b=(2,0,0): t=2/4=0.5,
  // r=(0,1,0), and the result is 1.
  const Jet t = dot(d, e) * reciprocal(dot(e, e));
  const JetVec r = sub(d, {t * e[0], t * e[1], t * e[2]});
  return dot(r, r);
}

Points seed(const std::array<Vec3, 4>& x, bool constant) {
  Points p;
  for (int k = 0; k < 4; ++k) {
    // Slot 3k+j gets a unit derivative. Constant jets have all-zero gradients, so only their
    // values matter.
    for (int j = 0; j < 3; ++j) p[k][j] = constant ? Jet::constant(x[k][j]) : Jet::seed(x[k][j], 3 * k + j);
  }
  return p;
}

namespace primitive_detail {
Vec3 value(const JetVec& v) { return {v[0].value, v[1].value, v[2].value}; }
// h² / (n · n): the squared distance of the plane through `a` with normal n
// from the point at offset `d` from a.
Jet plane_distance(const JetVec& n, const JetVec& d) {
  const Jet h = dot(d, n);
  return h * h * reciprocal(dot(n, n));
}
}  // namespace primitive_detail

std::expected<Jet, ClothError> distance_squared(const contact::SurfaceContact& c, const Points& p) {
  using primitive_detail::value;
  if (std::holds_alternative<sf::Vertex>(c.feature_a)) {
    // The closest feature is chosen on plain values, and the jets then differentiate only that
    // feature's formula.
    const auto cp = collision::geometry::closest_triangle(value(p[0]), value(p[1]), value(p[2]), value(p[3]));
    if (!cp) return std::unexpected(ClothError(ce::DegenerateConstraint{}));
    int corners[3];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
      // Each nonzero barycentric weight marks an active corner, stored as its index into p (1..3).
      if (cp->weights[k] != 0.0) corners[n++] = k + 1;
    }
    // One active corner means the closest point is a vertex and two mean an edge. Three fall
    // through to the plane distance with normal (p2-p1)×(p3-p1).
    if (n == 1) return pp(p[0], p[corners[0]]);
    if (n == 2) return pe(p[0], p[corners[0]], p[corners[1]]);
    return primitive_detail::plane_distance(cross(sub(p[2], p[1]), sub(p[3], p[1])), sub(p[0], p[1]));
  }
  if (std::holds_alternative<sf::Edge>(c.feature_a)) {
    const auto cs = collision::geometry::closest_segments(value(p[0]), value(p[1]), value(p[2]), value(p[3]));
    if (!cs) return std::unexpected(ClothError(ce::DegenerateConstraint{}));
    // A segment end counts only when its parameter is exactly 0 or 1. s_point and t_point matter
    // only in those cases.
    const bool s_end = cs->s == 0.0 || cs->s == 1.0;
    const bool t_end = cs->t == 0.0 || cs->t == 1.0;
    const JetVec& s_point = cs->s == 0.0 ? p[0] : p[1];
    const JetVec& t_point = cs->t == 0.0 ? p[2] : p[3];
    if (s_end && t_end) return pp(s_point, t_point);
    if (s_end) return pe(s_point, p[2], p[3]);
    if (t_end) return pe(t_point, p[0], p[1]);
    // Both parameters are interior, so this is the distance between the two lines: the plane
    // through p2 spanned by both edge directions.
    return primitive_detail::plane_distance(cross(sub(p[1], p[0]), sub(p[3], p[2])), sub(p[0], p[2]));
  }
  // Any other feature kind in feature_a is refused.
  return std::unexpected(ClothError(ce::DegenerateConstraint{}));
}

Jet mollifier(const contact::SurfaceContact& c, const Points& p, std::span<const Vec3> rest) {
  // Only edge–edge contacts are mollified.
  if (!std::holds_alternative<sf::Edge>(c.feature_a)) return Jet::constant(1.0);
  for (int k = 0; k < 4; ++k) {
    if (c.particles[k] >= rest.size()) throw zorvane_base::InternalError("contact support outside the rest positions");
  }
  const auto sq = [&](int a, int b) {
    const Vec3& x = rest[c.particles[a]];
    const Vec3& y = rest[c.particles[b]];
    const double d0 = y[0] - x[0], d1 = y[1] - x[1], d2 = y[2] - x[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
  };
  // eps is a thousandth of the product of the two edges' squared rest lengths. Rest lengths 1 and
  // 2 give eps=0.004.
  const double eps = 0.001 * sq(0, 1) * sq(2, 3);
  const JetVec n = cross(sub(p[1], p[0]), sub(p[3], p[2]));
  const Jet x = dot(n, n);
  const double ratio = x.value / eps;
  // Reached at ratio≥1, or when ratio is NaN.
  if (!(ratio < 1.0)) return Jet::constant(1.0);
  // m=2r-r² with slope (2/eps)(1-r)·∇x. At r=1 this gives value 1 and slope 0, so it joins the
  // constant branch smoothly.
  Jet m{2.0 * ratio - ratio * ratio, {}};
  const double s = (2.0 / eps) * (1.0 - ratio);
  for (int i = 0; i < 12; ++i) m.grad[i] = s * x.grad[i];
  return m;
}

std::expected<Term, ClothError> gauss_newton(const contact::SurfaceContact& c, std::span<const Vec3> positions,
                                             std::span<const Vec3> rest, double d_hat, double kappa) {
  std::array<Vec3, 4> x;
  for (int k = 0; k < 4; ++k) {
    if (c.particles[k] >= positions.size()) throw zorvane_base::InternalError("contact support outside the positions");
    x[k] = positions[c.particles[k]];
  }
  const Points p = seed(x);
  auto D = distance_squared(c, p);
  if (!D) return std::unexpected(D.error());
  // The squared distance must be positive and finite before its root is taken.
  if (!(D->value > 0.0 && D->value < INFINITY)) return std::unexpected(ClothError(ce::UnresolvedSurfaceContact{}));
  const double root = std::sqrt(D->value);
  const double d = root - c.thickness;
  if (!(d > 0.0 && d < INFINITY)) return std::unexpected(ClothError(ce::UnresolvedSurfaceContact{}));
  Term term;
  // At or beyond d_hat the barrier is zero and the zeroed Term is returned.
  if (d >= d_hat) return term;
  const double t = d - d_hat;
  const double L = std::log(d / d_hat);
  // b=-κt²ln(d/d_hat), with b1 and b2 its first and second derivatives by d. For d_hat=2, d=1:
  // t=-1, L≈-0.693, b≈0.693κ.
  const double b = -kappa * t * t * L;
  if (b == 0.0) return term;
  const double b1 = -kappa * (2.0 * t * L + t * t / d);
  const double b2 = -kappa * (2.0 * L + 4.0 * t / d - t * t / (d * d));
  const Jet m = mollifier(c, p, rest);
  for (int i = 0; i < 12; ++i) {
    // Gradient of the distance: ∇√D = ∇D/(2√D). The thickness is constant and drops out.
    const double gd = D->grad[i] / (2.0 * root);
    term.distance_gradient[i] = gd;
    // Product rule on m·b, with b's gradient taken through the distance.
    term.energy_gradient[i] = m.value * b1 * gd + b * m.grad[i];
  }
  term.energy = m.value * b;
  // Only the barrier's second derivative by distance is kept. The distance's and mollifier's
  // curvature are left out.
  term.curvature = m.value * b2;
  bool finite = std::isfinite(term.energy) && std::isfinite(term.curvature);
  for (int i = 0; i < 12; ++i) {
    finite = finite && std::isfinite(term.energy_gradient[i]) && std::isfinite(term.distance_gradient[i]);
  }
  if (!finite) return std::unexpected(ClothError(ce::NonFiniteState{}));
  return term;
}

double normal_weight(const contact::SurfaceContact& c, std::span<const Vec3> positions, std::span<const Vec3> rest) {
  std::array<Vec3, 4> x;
  for (int k = 0; k < 4; ++k) {
    if (c.particles[k] >= positions.size()) throw zorvane_base::InternalError("contact support outside the positions");
    x[k] = positions[c.particles[k]];
  }
  // Constant seeding skips gradient work, since only the value is returned.
  return mollifier(c, seed(x, true), rest).value;
}

}  // namespace tarvex_cloth_core::implicit::primitive
