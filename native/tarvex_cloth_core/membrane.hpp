#pragma once
// In-plane material laws of a cloth triangle, per unit rest volume, as pure
// functions of the deformation gradient F (3 × 2, passed column by column:
// column 0 rows 0..2, then column 1). A 6 × 6 Hessian is indexed by F's
// entries in that order (3α + r), stored row by row. μ and λ are the shear
// modulus and the plane-stress Lamé parameter, already scaled.

#include <array>
#include <optional>

namespace tarvex_cloth_core::implicit {

using Mat32 = std::array<double, 6>;
using Mat66 = std::array<double, 36>;

namespace membrane {
struct Result {
  double energy = 0.0;  // ψ
  Mat32 stress{};       // P = ∂ψ/∂F
};
// The compressible neo-Hookean membrane; none when det(FᵀF) ≤ 1e-16 or is
// not finite. Near det = 1 the energy is summed as a series, free of the
// cancellation of the closed form.
std::optional<Result> evaluate(const Mat32& F, double mu, double lambda);
// The membrane Hessian from its analytic six-mode eigen-system with the
// non-positive modes dropped; none when degenerate or not finite.
std::optional<Mat66> projected_hessian(const Mat32& F, double mu, double lambda);
}  // namespace membrane

struct FiberResult {
  double energy = 0.0;
  Mat32 gradient{};
  Mat66 hessian{};  // zeros unless asked for
};
// Stretch along the unit rest-frame axis (stiffness k1) and across it (k2);
// a zero stiffness skips its direction. None when a fibre with stiffness is
// shorter than 1e-8 or not finite.
std::optional<FiberResult> fibers(const Mat32& F, const std::array<double, 2>& axis, double k1, double k2,
                                  bool with_hessian);

}  // namespace tarvex_cloth_core::implicit
