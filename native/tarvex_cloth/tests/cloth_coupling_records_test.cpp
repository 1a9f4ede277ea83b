// The coupling's error texts, the attachment arena and the scene snapshot.

#include <gtest/gtest.h>

#include <limits>

#include "tarvex_cloth/attachment.hpp"
#include "tarvex_cloth/diagnostics.hpp"
#include "tarvex_cloth/scene.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth {
namespace {

using diagnostics::IntegrationError;
namespace ie = diagnostics::integration_error;
namespace cerr = tarvex_cloth_core::error;
namespace feature = tarvex_cloth_core::contact::surface_feature;

TEST(CouplingErrors, DisplayAndDebugTexts) {
  // Every kind's display and debug text; floats against CPython repr for
  // the debug form and without ".0" for the display.
  const rigid::ColliderHandle c{3, 1};
  struct Case {
    IntegrationError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {diagnostics::core(cerr::invalid_parameter("iterations must be in 1..=1024")),
       "invalid parameter: iterations must be in 1..=1024",
       "Core(InvalidParameter(\"iterations must be in 1..=1024\"))"},
      {diagnostics::invalid_scene("world identity mismatch"), "invalid Tarvex scene: world identity mismatch",
       "InvalidScene(\"world identity mismatch\")"},
      {diagnostics::invalid_attachment("body handle"), "invalid attachment: body handle",
       "InvalidAttachment(\"body handle\")"},
      {diagnostics::unsupported(c, "kinematic halfspaces are not supported"),
       "unsupported collision ColliderHandle { index: 3, generation: 1 }: kinematic halfspaces are not supported",
       "UnsupportedCollision { collider: ColliderHandle { index: 3, generation: 1 }, reason: \"kinematic halfspaces "
       "are not supported\" }"},
      {diagnostics::missing_pose(c), "missing previous kinematic collider pose: ColliderHandle { index: 3, generation: 1 }",
       "MissingPreviousPose(ColliderHandle { index: 3, generation: 1 })"},
      {IntegrationError(ie::InitialRigidIntersection{c, feature::Edge{{3, 4}}}),
       "initial cloth feature Edge([3, 4]) intersects rigid collider ColliderHandle { index: 3, generation: 1 }",
       "InitialRigidIntersection { collider: ColliderHandle { index: 3, generation: 1 }, feature: Edge([3, 4]) }"},
      {IntegrationError(ie::MotionBudget{c, 0.025, 0.01, 3}),
       "kinematic motion budget exceeded for ColliderHandle { index: 3, generation: 1 }: 0.025 > 0.01; at least 3 "
       "subdivisions required",
       "MotionBudget { collider: ColliderHandle { index: 3, generation: 1 }, movement: 0.025, allowed: 0.01, "
       "required_substeps: 3 }"},
      {IntegrationError(ie::MotionBudget{c, 2.0, 1e-5, 18446744073709551615ull}),
       "kinematic motion budget exceeded for ColliderHandle { index: 3, generation: 1 }: 2 > 0.00001; at least "
       "18446744073709551615 subdivisions required",
       "MotionBudget { collider: ColliderHandle { index: 3, generation: 1 }, movement: 2.0, allowed: 1e-5, "
       "required_substeps: 18446744073709551615 }"},
      {IntegrationError(ie::MotionBudget{c, 1e16, 0.5, 1}),
       "kinematic motion budget exceeded for ColliderHandle { index: 3, generation: 1 }: 10000000000000000 > 0.5; at "
       "least 1 subdivisions required",
       "MotionBudget { collider: ColliderHandle { index: 3, generation: 1 }, movement: 1e16, allowed: 0.5, "
       "required_substeps: 1 }"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(k.error.message(), k.message);
    EXPECT_EQ(k.error.debug(), k.debug);
  }
}

}  // namespace
}  // namespace tarvex_cloth
