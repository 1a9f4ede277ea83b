/*
 * Evaluates a surface target's point as the barycentric blend of its triangle's three particles,
 * and pulls it towards the target position by one compliant projection whose vector multiplier the
 * caller keeps across the iterations of a substep.
 */
#include "tarvex_cloth_core/records.hpp"

#include <cmath>

#include "tarvex_cloth_core/detail/vec.hpp"

namespace tarvex_cloth_core::constraints::target {

using namespace tarvex_cloth_core::detail;

Vec3 ResolvedSurfaceTarget::point(std::span<const Vec3> x) const {
  Vec3 p{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 3; ++k) p = add(p, mul(x[particles[k]], weights[k]));
  return p;
}

std::expected<void, ClothError> ResolvedSurfaceTarget::project(std::span<Vec3> x, std::span<const double> w,
                                                               Vec3& lambda, double dt) const {
  // With d = alpha + Σ wₖ² × inverse massₖ: weights (1, 0, 0), inverse mass 1 and compliance 0
  // give d = 1, so that corner moves by exactly −c.
  const double alpha = compliance / (dt * dt);
  std::array<double, 3> m{};
  double d = alpha;
  for (std::size_t k = 0; k < 3; ++k) {
    m[k] = weights[k] * w[particles[k]];
    d += weights[k] * m[k];
  }
  if (!std::isfinite(d)) return std::unexpected(error::cloth_error::NonFiniteState{});
  const Vec3 c = sub(point(x), position);
  if (!finite(c)) return std::unexpected(error::cloth_error::NonFiniteState{});
  // d is 0 when every weighted corner has zero inverse mass and the target is hard, and then no
  // correction exists.
  if (d <= 0.0) return std::unexpected(error::cloth_error::ConflictingSurfaceTarget{triangle});
  const Vec3 num = sub(neg(c), mul(lambda, alpha));
  const Vec3 dl{num[0] / d, num[1] / d, num[2] / d};
  if (!finite(dl)) return std::unexpected(error::cloth_error::NonFiniteState{});
  for (std::size_t k = 0; k < 3; ++k) x[particles[k]] = add(x[particles[k]], mul(dl, m[k]));
  lambda = add(lambda, dl);
  return {};
}

}  // namespace tarvex_cloth_core::constraints::target
