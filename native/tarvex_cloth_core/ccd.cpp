/*
 * Decides whether two linearly moving primitives (a point against a triangle for kind 0, otherwise
 * two edges) come within a clearance during a step. conservative_advance finds the closest points,
 * tries a separating plane, and otherwise moves time forward as far as the relative-speed bound
 * proves the gap cannot close. It charges each pass to the shared CCD-check budget.
 * certify_linear_motion reruns the advance from the stop it finds.
 */
#include "tarvex_cloth_core/ccd.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth_core::collision::ccd {

using namespace tarvex_cloth_core::detail;

namespace {

constexpr double kPad = 0x1p-46;
constexpr double kPadFactor = 1.0 + 0x1p-46;
constexpr int kStepCap = 2048;

using Answer = std::expected<std::optional<double>, ClothError>;

bool is_unresolved(const ClothError& e) { return e.is<error::cloth_error::UnresolvedContinuousCollision>(); }

}  // namespace

Answer conservative_advance(std::uint8_t kind, const std::array<Vec3, 4>& start, const std::array<Vec3, 4>& end,
                            settings::CollisionWork& work, const settings::CollisionBudgets& budgets, double clearance) {
  for (int i = 0; i < 4; ++i) {
    if (!finite(start[i]) || !finite(end[i])) {
      return std::unexpected(error::invalid_parameter("continuous collision query"));
    }
  }
  if (!std::isfinite(clearance) || clearance < 0.0) {
    return std::unexpected(error::invalid_parameter("continuous collision query"));
  }
  // Relative coordinates: r_i(t) = r0_i + t · delta_i.
  std::array<Vec3, 4> r0, r1, delta;
  for (int i = 0; i < 4; ++i) {
    r0[i] = sub(start[i], start[0]);
    r1[i] = sub(end[i], end[0]);
    delta[i] = sub(r1[i], r0[i]);
  }
  const int split = kind == 0 ? 1 : 2;  // points [0, split) are the first primitive
  // A closest distance changes no faster than the largest relative speed between a vertex of one
  // primitive and a vertex of the other, so that speed bounds how fast the gap can close.
  double largest = 0.0;
  for (int a = 0; a < split; ++a) {
    for (int b = split; b < 4; ++b) largest = std::max(largest, norm(sub(delta[a], delta[b])));
  }
  const double bound = kPadFactor * largest;
  double magnitude = clearance;
  // magnitude is only tested for finiteness, which refuses coordinates or a clearance that
  // overflow.
  for (int i = 0; i < 4; ++i) magnitude = std::max({magnitude, norm(r0[i]), norm(r1[i])});
  if (!std::isfinite(bound) || !std::isfinite(magnitude)) {
    return std::unexpected(error::unresolved_ccd("non-finite motion bound"));
  }
  const std::uint64_t limit = budgets.ccd_checks;
  // Only the budget left over from earlier queries is usable. With none left, the first pass fails
  // with CollisionBudgetExceeded.
  const std::uint64_t allowed = limit > work.ccd_checks ? limit - work.ccd_checks : 0;
  double t = 0.0;
  std::uint64_t steps = 0;
  double threshold = 0.0;
  const auto at = [&](int i, double tau) { return add(r0[i], mul(delta[i], tau)); };
  for (;;) {
    if (steps == allowed) {
      return std::unexpected(error::cloth_error::CollisionBudgetExceeded{settings::CollisionBudgetKind::CcdChecks, limit});
    }
    ++work.ccd_checks;
    std::array<Vec3, 4> x;
    for (int i = 0; i < 4; ++i) x[i] = at(i, t);
    Vec3 va, vb;
    if (kind == 0) {
      const auto c = geometry::closest_triangle(x[0], x[1], x[2], x[3]);
      if (!c) return std::unexpected(error::cloth_error::DegenerateConstraint{});
      va = x[0];
      vb = c->point;
    } else {
      const auto c = geometry::closest_segments(x[0], x[1], x[2], x[3]);
      if (!c) return std::unexpected(error::cloth_error::DegenerateConstraint{});
      va = c->first;
      vb = c->second;
    }
    const Vec3 v = sub(va, vb);
    const double d = norm(v);
    // Touching primitives give no separating direction, so the query cannot be certified either
    // way.
    if (d == 0.0 || !std::isfinite(d)) {
      return std::unexpected(error::unresolved_ccd("insufficient separation or numerical clearance"));
    }
    // Separating plane: every point pair's separation along n is linear in
    // time, so above the clearance at t and at 1 means above it between.
    const Vec3 n = div(v, d);
    const auto separation = [&](double tau) {
      double s = INFINITY;
      for (int a = 0; a < split; ++a) {
        const Vec3 ra = at(a, tau);
        for (int b = split; b < 4; ++b) {
          const Vec3 rb = at(b, tau);
          double pad = 0.0;
          for (int k = 0; k < 3; ++k) pad += std::fabs(n[k]) * (std::fabs(ra[k]) + std::fabs(rb[k]));
          s = std::fmin(s, dot(n, sub(ra, rb)) - kPad * pad);
        }
      }
      return s;
    };
    const double y = clearance * norm(n) * kPadFactor;
    if (separation(t) > y && separation(1.0) > y) return std::optional<double>{};
    double reach = clearance;
    for (int i = 0; i < 4; ++i) reach = std::max(reach, norm(x[i]));
    // The gap is the distance above the clearance, less a rounding allowance scaled by the largest
    // coordinate.
    const double gap = d - clearance - kPad * reach;
    if (!std::isfinite(gap) || !(gap > 0.0)) {
      return std::unexpected(error::unresolved_ccd("insufficient separation or numerical clearance"));
    }
    // The first gap fixes the stop threshold. A later gap at or below a tenth of it ends the query
    // with the current time.
    if (steps == 0) threshold = 0.1 * gap;
    if (bound == 0.0) return std::optional<double>{};
    if (t > 0.0 && gap <= threshold) return std::optional<double>{t};
    // Even at full relative speed, the time left cannot close this gap.
    if (gap > bound * (1.0 - t)) return std::optional<double>{};
    // Advancing by gap/bound keeps the distance above the clearance, and 0.9 adds a margin. For
    // example, gap 0.02 and bound 0.5 at t = 0 give t = 0.036.
    const double next = t + 0.9 * gap / bound;
    if (!std::isfinite(next) || !(next > t)) return std::unexpected(error::unresolved_ccd("advancement made no progress"));
    ++steps;
    t = std::min(next, 1.0);
    if (steps == kStepCap) return std::optional<double>{t};
  }
}

Answer certify_linear_motion(std::uint8_t kind, const std::array<Vec3, 4>& start, const std::array<Vec3, 4>& end,
                             settings::CollisionWork& work, const settings::CollisionBudgets& budgets,
                             double clearance) {
  const Answer first = conservative_advance(kind, start, end, work, budgets, clearance);
  // An error, a clear answer, or a stop at either end of the step is returned as it is.
  if (!first || !*first) return first;
  const double w = **first;
  if (w <= 0.0 || w >= 1.0) return first;
  // Confirm from the stop: the later runs only decide between clear and w.
  double from = w;
  for (int run = 0; run < 3; ++run) {
    std::array<Vec3, 4> moved;
    for (int i = 0; i < 4; ++i) moved[i] = lerp(start[i], end[i], from);
    const Answer next = conservative_advance(kind, moved, end, work, budgets, clearance);
    if (!next) {
      // A rerun that cannot resolve keeps the first stop, while budget, degenerate and
      // invalid-parameter errors are passed on.
      if (is_unresolved(next.error())) return std::optional<double>{w};
      return next;
    }
    if (!*next) return std::optional<double>{};
    if (run == 2) break;
    // A rerun's local time maps back onto the whole step. For example, from = 0.4 and a local stop
    // of 0.5 give 0.7.
    const double to = from + (1.0 - from) * **next;
    if (!(to > from && to < 1.0)) break;
    from = to;
  }
  // After three reruns, or once the stop stops moving forward, the first stop w is returned, not
  // any later one.
  return std::optional<double>{w};
}

}  // namespace tarvex_cloth_core::collision::ccd
