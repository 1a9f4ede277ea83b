#pragma once
// The implicit (Newton) substep of one cloth: the substep's incremental
// potential (inertia, membrane and fibres, hinges, stitches, target springs,
// a logarithmic barrier on every contact and lagged smoothed friction) is
// minimised by Newton iterations on the sparse block system with a
// backtracking line search, every move bounded by continuous collision. The
// cloth changes only in the final commit. Metres, seconds, kilograms.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core {
namespace cloth {
class Cloth;
struct ImplicitParams;
}  // namespace cloth
namespace contact {
class ContactSource;
}
namespace implicit::sparse {
class SparseSystem;
}
}  // namespace tarvex_cloth_core

namespace tarvex_cloth_core::implicit {

// One substep of `dt` seconds; the solver's substep entry hands implicit
// cloths here (with no surface targets) and returns the result unchanged.
std::expected<diagnostics::StepReport, ClothError> step(cloth::Cloth& cloth, const Vec3& gravity,
                                                        const solver::StepSettings& settings,
                                                        std::span<const solver::Target> targets,
                                                        contact::ContactSource& source,
                                                        const cloth::ImplicitParams& parameters,
                                                        sparse::SparseSystem& workspace, double dt);

// The logarithmic barrier at distance d of width d_hat and stiffness kappa:
// (value, first, second derivative); none unless d is finite and positive.
struct BarrierValue {
  double value = 0.0;
  double first = 0.0;
  double second = 0.0;
};
std::optional<BarrierValue> barrier(double d, double d_hat, double kappa);

namespace testing {
// Told, on the calling thread, of every accepted Newton iterate: the
// iteration and the potential before and after it. Empty to stop.
using IterateObserver = std::function<void(std::uint64_t iteration, double before, double after)>;
void set_iterate_observer(IterateObserver observer);
}  // namespace testing

}  // namespace tarvex_cloth_core::implicit
