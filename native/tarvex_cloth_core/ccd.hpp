#pragma once
// Continuous collision certification of one pair of cloth primitives moving
// linearly over a substep (t from 0 to 1): kind 0 is point P0 against
// triangle P1 P2 P3, kind 1 edge P0 P1 against edge P2 P3. Positions are
// taken relative to P0 at the same instant, which keeps rounding small.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::collision::ccd {

// None: the pair stays farther apart than `clearance` for the rest of the
// motion; a time: a conservative stop. Each advancement step counts one CCD
// check against the budget.
std::expected<std::optional<double>, ClothError> conservative_advance(std::uint8_t kind,
                                                                      const std::array<Vec3, 4>& start,
                                                                      const std::array<Vec3, 4>& end,
                                                                      settings::CollisionWork& work,
                                                                      const settings::CollisionBudgets& budgets,
                                                                      double clearance);
// The advancement over the whole motion, confirmed by up to three further
// runs from the stop: a stop that the rest of the motion clears is
// answered as none; any other time answered is the first run's stop.
std::expected<std::optional<double>, ClothError> certify_linear_motion(std::uint8_t kind,
                                                                       const std::array<Vec3, 4>& start,
                                                                       const std::array<Vec3, 4>& end,
                                                                       settings::CollisionWork& work,
                                                                       const settings::CollisionBudgets& budgets,
                                                                       double clearance);

}  // namespace tarvex_cloth_core::collision::ccd
