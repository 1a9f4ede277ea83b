#pragma once
// The coupling's one error set, IntegrationError: the cloth solver's own
// error wrapped unchanged (Core) and the kinds only the coupling detects;
// and the report of one committed substep. message() is the display text,
// debug() the structural form the cloth cell shows users.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex_cloth/rigid.hpp"
#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/cloth_handle.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "zorvane_base/error_set.hpp"

namespace tarvex_cloth::diagnostics {

namespace integration_error {
struct Core {
  tarvex_cloth_core::ClothError error;
  friend bool operator==(const Core&, const Core&) = default;
};
// The fixed texts are static strings chosen where the failure happens.
struct InvalidScene {
  std::string_view text;
  friend bool operator==(const InvalidScene&, const InvalidScene&) = default;
};
struct InvalidAttachment {
  std::string_view text;
  friend bool operator==(const InvalidAttachment&, const InvalidAttachment&) = default;
};
struct UnsupportedCollision {
  rigid::ColliderHandle collider;
  std::string_view reason;
  friend bool operator==(const UnsupportedCollision&, const UnsupportedCollision&) = default;
};
struct MissingPreviousPose {
  rigid::ColliderHandle collider;
  friend bool operator==(const MissingPreviousPose&, const MissingPreviousPose&) = default;
};
struct InitialRigidIntersection {
  rigid::ColliderHandle collider;
  tarvex_cloth_core::contact::SurfaceFeature feature;
  friend bool operator==(const InitialRigidIntersection&, const InitialRigidIntersection&) = default;
};
struct MotionBudget {
  rigid::ColliderHandle collider;
  double movement = 0.0;  // m
  double allowed = 0.0;   // m
  std::uint64_t required_substeps = 0;
  friend bool operator==(const MotionBudget&, const MotionBudget&) = default;
};
}  // namespace integration_error

class IntegrationError
    : public zorvane_base::ErrorSet<integration_error::Core, integration_error::InvalidScene,
                                    integration_error::InvalidAttachment, integration_error::UnsupportedCollision,
                                    integration_error::MissingPreviousPose,
                                    integration_error::InitialRigidIntersection, integration_error::MotionBudget> {
 public:
  using ErrorSet::ErrorSet;
  // "invalid Tarvex scene: world identity mismatch"; Core shows the cloth
  // error's own message.
  std::string message() const;
  // InvalidScene("world identity mismatch"), MotionBudget { collider:
  // ColliderHandle { index: 1, generation: 0 }, movement: 2.0, allowed: 1e-5,
  // required_substeps: 3 }.
  std::string debug() const;
};

inline IntegrationError core(tarvex_cloth_core::ClothError e) { return integration_error::Core{std::move(e)}; }
inline IntegrationError invalid_scene(std::string_view text) { return integration_error::InvalidScene{text}; }
inline IntegrationError invalid_attachment(std::string_view text) {
  return integration_error::InvalidAttachment{text};
}
inline IntegrationError unsupported(rigid::ColliderHandle c, std::string_view reason) {
  return integration_error::UnsupportedCollision{c, reason};
}
inline IntegrationError missing_pose(rigid::ColliderHandle c) { return integration_error::MissingPreviousPose{c}; }

struct WorldStepReport {
  std::vector<std::pair<tarvex_cloth_core::cloth::ClothHandle, tarvex_cloth_core::diagnostics::StepReport>> cloths;
  std::vector<rigid::ColliderHandle> ignored_colliders;  // ascending, each once
  std::uint64_t step = 0;
  std::uint64_t rigid_queries = 0;
  std::uint64_t rigid_tests = 0;
  double solve_seconds = 0.0;
  double contact_seconds = 0.0;
  double wall_seconds = 0.0;
};

}  // namespace tarvex_cloth::diagnostics
