#pragma once
// What persists of a surface contact between projection passes and
// substeps: its latest record, its friction memory and its accumulated
// normal multiplier (never negative).

#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/friction.hpp"

namespace tarvex_cloth_core::contact {

struct SurfaceContactState {
  SurfaceContact contact;
  collision::friction::FrictionState friction;
  double lambda = 0.0;
};

}  // namespace tarvex_cloth_core::contact
