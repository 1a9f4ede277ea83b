// Membrane and fibre laws: zero at rest, the series and closed forms of the
// energy against a long-double evaluation on both sides of their switch,
// the stress against central differences of the energy, the projected
// Hessian against the eigen-clamped central-difference Hessian, and the
// degenerate and compressed cases.

#include <cmath>
#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <quadmath.h>

#include "tarvex_cloth_core/membrane.hpp"

namespace tarvex_cloth_core::implicit {
namespace cloth_membrane_test {

constexpr double kMu = 3.0, kLambda = 5.0;

// F = [[a, c], [0, b], [0, d]] column by column.
Mat32 make_f(double a, double b, double c = 0.0, double d = 0.0) { return {a, 0, 0, c, b, d}; }

// The closed form in 113-bit floats: its cancellation near det C = 1 costs
// far fewer digits than a double has.
__float128 psi_quad(const Mat32& F) {
  __float128 c11 = 0, c22 = 0, c12 = 0;
  for (int r = 0; r < 3; ++r) {
    c11 += (__float128)F[r] * F[r];
    c22 += (__float128)F[3 + r] * F[3 + r];
    c12 += (__float128)F[r] * F[3 + r];
  }
  const __float128 det = c11 * c22 - c12 * c12;
  const __float128 lnj = (__float128)0.5 * logq(det);
  return (__float128)kMu / 2 * (c11 + c22 - 2) - kMu * lnj + (__float128)kLambda / 2 * lnj * lnj;
}

TEST(Membrane, RestIsZero) {
  // Orthonormal columns in a rotated frame.
  const double s = std::sqrt(0.5);
  const Mat32 F{s, s, 0, -s, s, 0};
  const auto r = membrane::evaluate(F, kMu, kLambda);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->energy, 0.0, 1e-30);
  for (double p : r->stress) EXPECT_NEAR(p, 0.0, 1e-15);
}

// Both sides of |det C - 1| = 1/8: each form matches a quad-precision closed
// form to a few ulps of the energy.
TEST(Membrane, SeriesAndClosedFormsAgree) {
  for (double stretch : {1.001, 1.03, 1.0606, 1.0607, 1.0625, 1.1, 0.97, 0.9354, 0.9355}) {
    SCOPED_TRACE(stretch);
    const Mat32 F = make_f(stretch, 1.0, 0.0, 0.0);
    const double psi = membrane::evaluate(F, kMu, kLambda)->energy;
    const double ref = (double)psi_quad(F);
    EXPECT_NEAR(psi, ref, 1e-13 * std::fabs(ref) + 1e-300);
  }
}

double energy(const Mat32& F) { return membrane::evaluate(F, kMu, kLambda)->energy; }

Mat32 random_f(std::mt19937_64& rng, double spread) {
  std::uniform_real_distribution<double> u(-spread, spread);
  Mat32 F = make_f(1.0, 1.0);
  for (double& x : F) x += u(rng);
  return F;
}

TEST(Membrane, StressIsTheEnergyGradient) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20; ++k) {
    const Mat32 F = random_f(rng, 0.3);
    const auto r = membrane::evaluate(F, kMu, kLambda);
    ASSERT_TRUE(r);
    for (int i = 0; i < 6; ++i) {
      const double h = 1e-6;
      Mat32 a = F, b = F;
      a[i] += h;
      b[i] -= h;
      EXPECT_NEAR(r->stress[i], (energy(a) - energy(b)) / (2 * h), 1e-6);
    }
  }
}

// The modes are the Hessian's eigen-system: the projection equals the
// central-difference Hessian with its negative eigenvalues set to zero.
TEST(Membrane, ProjectedHessianMatchesClampedDifferences) {
  std::mt19937_64 rng(11);
  int compressed = 0;
  for (int k = 0; k < 40; ++k) {
    const Mat32 F = random_f(rng, 0.35);
    const auto h = membrane::projected_hessian(F, kMu, kLambda);
    ASSERT_TRUE(h);
    Eigen::Matrix<double, 6, 6> fd;
    for (int j = 0; j < 6; ++j) {
      const double step = 1e-6;
      Mat32 a = F, b = F;
      a[j] += step;
      b[j] -= step;
      const auto pa = membrane::evaluate(a, kMu, kLambda)->stress;
      const auto pb = membrane::evaluate(b, kMu, kLambda)->stress;
      for (int i = 0; i < 6; ++i) fd(i, j) = (pa[i] - pb[i]) / (2 * step);
    }
    fd = (0.5 * (fd + fd.transpose())).eval();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eig(fd);
    Eigen::Matrix<double, 6, 1> values = eig.eigenvalues();
    if (values.minCoeff() < 0) ++compressed;
    values = values.cwiseMax(0.0);
    const Eigen::Matrix<double, 6, 6> clamped = eig.eigenvectors() * values.asDiagonal() * eig.eigenvectors().transpose();
    const double scale = clamped.norm();
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) EXPECT_NEAR((*h)[6 * i + j], clamped(i, j), 1e-6 * scale) << k;
    }
  }
  EXPECT_GT(compressed, 0);  // some samples exercised the dropped modes
}

TEST(Membrane, DegenerateAndEqualSingularValues) {
  EXPECT_FALSE(membrane::evaluate(make_f(1, 0, 1, 0), kMu, kLambda));  // parallel columns
  EXPECT_FALSE(membrane::evaluate(Mat32{}, kMu, kLambda));
  EXPECT_FALSE(membrane::projected_hessian(make_f(1, 1e-9), kMu, kLambda));
  EXPECT_FALSE(membrane::evaluate(make_f(1e300, 1e300), kMu, kLambda));
  EXPECT_FALSE(membrane::evaluate(make_f(std::nan(""), 1), kMu, kLambda));
  // Equal singular values: the fourth mode takes M - a12.
  const auto h = membrane::projected_hessian(make_f(1.2, 1.2), kMu, kLambda);
  ASSERT_TRUE(h);
  for (double e : *h) EXPECT_TRUE(std::isfinite(e));
}

TEST(Fibers, StretchAndCompression) {
  // Both stiffnesses zero: all zeros, never none (even for a collapsed F).
  auto r = fibers(Mat32{}, {1, 0}, 0.0, 0.0, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->energy, 0.0);
  EXPECT_FALSE(fibers(Mat32{}, {1, 0}, 1.0, 0.0, false));
  // Only the cross direction.
  r = fibers(make_f(2.0, 0.5), {1, 0}, 0.0, 4.0, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->energy, 0.5 * 4.0 * 0.25);
  EXPECT_EQ(r->gradient, (Mat32{0, 0, 0, 0, -2.0, 0}));
  // Compressed: only k d dᵀ ⊗ n nᵀ; the entry (y1, y1) is 4 · 1 · 1.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(r->hessian[i], i == 6 * 4 + 4 ? 4.0 : 0.0) << i;
  // Stretched along x: the transverse term (ℓ - 1) / ℓ appears.
  r = fibers(make_f(2.0, 1.0), {1, 0}, 3.0, 0.0, true);
  EXPECT_EQ(r->energy, 1.5);
  EXPECT_EQ(r->hessian[0], 3.0);
  EXPECT_EQ(r->hessian[7], 3.0 * 0.5);
  // Without the Hessian it stays zero.
  r = fibers(make_f(2.0, 1.0), {1, 0}, 3.0, 1.0, false);
  for (double e : r->hessian) EXPECT_EQ(e, 0.0);
}

}  // namespace cloth_membrane_test
}  // namespace tarvex_cloth_core::implicit
