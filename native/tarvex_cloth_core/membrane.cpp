/*
 * Computes the in-plane material laws of one cloth triangle from its 3 × 2 deformation gradient:
 * the neo-Hookean energy and first Piola stress, a Hessian projected to be positive semi-definite,
 * and spring energy along and across a material axis. Each entry point first forms C = FᵀF (or a
 * fibre's stretched length) and returns none when it is degenerate or not finite, so a caller gets
 * no NaN. The projected Hessian works in F's singular frame, builds six rank-one modes from the
 * singular values s1 ≥ s2 and their singular vectors, and keeps only the modes whose eigenvalue is
 * positive.
 */
#include "tarvex_cloth_core/membrane.hpp"

#include <cmath>

#include "tarvex_cloth_core/detail/vec.hpp"

namespace tarvex_cloth_core::implicit {

using namespace tarvex_cloth_core::detail;

namespace {

Vec3 col(const Mat32& F, int a) { return {F[3 * a], F[3 * a + 1], F[3 * a + 2]}; }

struct Stretch {
  double c11, c22, c12, det;
};
// The three distinct entries of C = FᵀF and det C = J², the squared area ratio. The 1e-16 floor
// refuses triangles crushed onto a line: columns (1,0,0) and (2,0,0) give det = 1·4 − 2² = 0.
std::optional<Stretch> right_cauchy_green(const Mat32& F) {
  const Vec3 f0 = col(F, 0), f1 = col(F, 1);
  Stretch s{dot(f0, f0), dot(f1, f1), dot(f0, f1), 0.0};
  s.det = s.c11 * s.c22 - s.c12 * s.c12;
  if (!std::isfinite(s.det) || s.det <= 1e-16) return std::nullopt;
  return s;
}

// The unit eigenvector of [[a11, a12], [a12, a22]] for its larger
// eigenvalue top, from whichever of the two candidate forms is longer.
std::array<double, 2> top_vector(double a11, double a22, double a12, double top) {
  std::array<double, 2> v;
  if (a12 == 0.0) {
    v = a11 >= a22 ? std::array<double, 2>{1.0, 0.0} : std::array<double, 2>{0.0, 1.0};
    return v;
  }
  // Both (top − a22, a12) and (a12, top − a11) solve the eigen-equation; the longer is kept
  // because the shorter can vanish by cancellation. For a11 = 3, a22 = 1, a12 = 1, top ≈ 3.414:
  // the squared lengths are 6.83 and 1.17, so (2.414, 1) is chosen.
  if (a12 * a12 + (top - a11) * (top - a11) <= a12 * a12 + (top - a22) * (top - a22)) {
    v = {top - a22, a12};
  } else {
    v = {a12, top - a11};
  }
  const double l = std::sqrt(v[0] * v[0] + v[1] * v[1]);
  return {v[0] / l, v[1] / l};
}

}  // namespace

std::optional<membrane::Result> membrane::evaluate(const Mat32& F, double mu, double lambda) {
  const auto c = right_cauchy_green(F);
  if (!c) return std::nullopt;
  // det C = J², so ln J is half its log.
  const double ln_j = 0.5 * std::log(c->det);
  // P = μ F + (λ ln J − μ) F C⁻¹.
  const double i11 = c->c22 / c->det, i12 = -c->c12 / c->det, i22 = c->c11 / c->det;
  // k scales F C⁻¹; the i-terms are C⁻¹ from the 2 × 2 adjugate over det.
  const double k = lambda * ln_j - mu;
  Result out;
  for (int r = 0; r < 3; ++r) {
    const double f0 = F[r], f1 = F[3 + r];
    out.stress[r] = mu * f0 + k * (f0 * i11 + f1 * i12);
    out.stress[3 + r] = mu * f1 + k * (f0 * i12 + f1 * i22);
  }
  // x = det − 1 without the cancellation; ω the cross term.
  const double omega = (c->c11 - 1.0) * (c->c22 - 1.0) - c->c12 * c->c12;
  const double x = (c->c11 - 1.0) + (c->c22 - 1.0) + omega;
  // Outside |x| ≤ 0.125 (det between 0.875 and 1.125), or when x is not finite, the closed form ψ
  // = μ/2 (tr C − 2) − μ ln J + λ/2 (ln J)² is used.
  if (!std::isfinite(x) || std::fabs(x) > 0.125) {
    out.energy = mu / 2.0 * (c->c11 + c->c22 - 2.0) - mu * ln_j + lambda / 2.0 * (ln_j * ln_j);
  } else {
    // (x − log1p x) / x² = Σ_{k=2}^{20} (−1)^k x^{k−2} / k, by Horner.
    const double l = std::log1p(x);
    double s = 0.0;
    for (int kk = 20; kk >= 2; --kk) s = x * s + ((kk % 2 == 0) ? 1.0 : -1.0) / kk;
    // With ln J = ½ log1p x, λ/2 (ln J)² = λ/8 l²; since tr C − 2 = x − ω, the μ terms become μ/2
    // (x − log1p x − ω) = μ/2 (x² s − ω).
    out.energy = lambda / 8.0 * (l * l) + mu / 2.0 * (x * x * s - omega);
  }
  return out;
}

std::optional<Mat66> membrane::projected_hessian(const Mat32& F, double mu, double lambda) {
  const auto c = right_cauchy_green(F);
  if (!c) return std::nullopt;
  // The larger eigenvalue of C, which equals s1²; s2² then follows as det / s1².
  const double top = (c->c11 + c->c22) / 2.0 + std::sqrt(c->c12 * c->c12 + (c->c11 - c->c22) * (c->c11 - c->c22) / 4.0);
  const auto v1 = top_vector(c->c11, c->c22, c->c12, top);
  const std::array<double, 2> v2{-v1[1], v1[0]};
  const double s1 = std::sqrt(top);
  const double s2 = std::sqrt(c->det / top);
  const Vec3 f0 = col(F, 0), f1 = col(F, 1);
  // Left singular vectors u = F v / s; u3 is the deformed triangle's normal.
  const Vec3 u1 = div(add(mul(f0, v1[0]), mul(f1, v1[1])), s1);
  const Vec3 u2 = div(add(mul(f0, v2[0]), mul(f1, v2[1])), s2);
  const Vec3 u3 = cross(u1, u2);

  const double ln_j = 0.5 * std::log(c->det);
  // p1 and p2 are ∂ψ/∂s of ψ = μ/2 (s1² + s2² − 2) − μ ln(s1 s2) + λ/2 ln²(s1 s2). The a-terms
  // form the 2 × 2 second-derivative block, for example a11 = μ + (μ + λ(1 − ln J)) / s1².
  const double p1 = mu * s1 + (lambda * ln_j - mu) / s1;
  const double p2 = mu * s2 + (lambda * ln_j - mu) / s2;
  const double k0 = mu + lambda * (1.0 - ln_j);
  const double a11 = mu + k0 / (s1 * s1);
  const double a22 = mu + k0 / (s2 * s2);
  const double a12 = lambda / (s1 * s2);
  // The scaling block's eigenvalues are m ± n, with unit eigenvector o for m + n.
  const double m = (a11 + a22) / 2.0;
  const double n = std::sqrt(a12 * a12 + (a11 - a22) * (a11 - a22) / 4.0);
  const auto o = top_vector(a11, a22, a12, m + n);

  // Q = u vᵀ entries in F's order (3α + r).
  const auto outer = [](const Vec3& u, const std::array<double, 2>& v) {
    return Mat32{u[0] * v[0], u[1] * v[0], u[2] * v[0], u[0] * v[1], u[1] * v[1], u[2] * v[1]};
  };
  const auto combine = [](double a, const Mat32& x, double b, const Mat32& y) {
    Mat32 q;
    for (int i = 0; i < 6; ++i) q[i] = a * x[i] + b * y[i];
    return q;
  };
  const Mat32 u1v1 = outer(u1, v1), u2v2 = outer(u2, v2), u2v1 = outer(u2, v1), u1v2 = outer(u1, v2);
  const double r = 1.0 / std::sqrt(2.0);
  // The twist eigenvalue (p1 − p2)/(s1 − s2) divides by nearly zero when the singular values agree
  // to a relative 1e-6, so m − a12 is used there.
  const double twist = std::fabs(s1 - s2) <= 1e-6 * (s1 + s2) ? m - a12 : (p1 - p2) / (s1 - s2);
  const struct {
    double value;
    Mat32 q;
  } modes[6] = {
      {m + n, combine(o[0], u1v1, o[1], u2v2)},
      {m - n, combine(-o[1], u1v1, o[0], u2v2)},
      {(p1 + p2) / (s1 + s2), combine(r, u2v1, -r, u1v2)},
      {twist, combine(r, u1v2, r, u2v1)},
      {p1 / s1, outer(u3, v1)},
      {p2 / s2, outer(u3, v2)},
  };
  Mat66 h{};
  // Each q has unit Frobenius norm, so h = Σ value · q qᵀ. A NaN eigenvalue refuses the whole
  // Hessian; skipping non-positive ones leaves h positive semi-definite.
  for (const auto& mode : modes) {
    if (std::isnan(mode.value)) return std::nullopt;
    if (mode.value <= 0.0) continue;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) h[6 * i + j] += mode.value * mode.q[i] * mode.q[j];
    }
  }
  for (double e : h) {
    if (!std::isfinite(e)) return std::nullopt;
  }
  return h;
}

// Each direction d (the axis, and its perpendicular in the rest frame) becomes the world fibre f =
// F d of length l, with energy ½ k (l − 1)² and gradient k (l − 1) n dᵀ.
std::optional<FiberResult> fibers(const Mat32& F, const std::array<double, 2>& axis, double k1, double k2,
                                  bool with_hessian) {
  FiberResult out;
  const Vec3 f0 = col(F, 0), f1 = col(F, 1);
  const std::array<double, 2> dirs[2] = {axis, {-axis[1], axis[0]}};
  const double ks[2] = {k1, k2};
  for (int which = 0; which < 2; ++which) {
    const double k = ks[which];
    if (k == 0.0) continue;
    const auto& d = dirs[which];
    const Vec3 f = add(mul(f0, d[0]), mul(f1, d[1]));
    const double l = norm(f);
    if (!std::isfinite(l) || l <= 1e-8) return std::nullopt;
    const Vec3 nv = div(f, l);
    out.energy += 0.5 * k * ((l - 1.0) * (l - 1.0));
    for (int a = 0; a < 2; ++a) {
      for (int r = 0; r < 3; ++r) out.gradient[3 * a + r] += k * (l - 1.0) * nv[r] * d[a];
    }
    if (!with_hessian) continue;
    // A fibre under compression keeps only its stiffness along n.
    const double t = std::fmax(l - 1.0, 0.0) / l;
    double A[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) A[r][q] = nv[r] * nv[q] + t * ((r == q ? 1.0 : 0.0) - nv[r] * nv[q]);
    }
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        for (int r = 0; r < 3; ++r) {
          // The 3 × 3 block A is spread over F's entries with weight d_a d_b, in the 3α + r order.
          for (int q = 0; q < 3; ++q) out.hessian[6 * (3 * a + r) + (3 * b + q)] += k * d[a] * d[b] * A[r][q];
        }
      }
    }
  }
  return out;
}

}  // namespace tarvex_cloth_core::implicit
