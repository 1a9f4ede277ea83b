/*
 * Builds a small coupled cell for the tests. The helpers produce the cloth's solver and contact
 * settings, make_sheet turns a SheetSpec into a gridded cloth with them, and Cell keeps a rigid
 * world and a cloth world side by side. A test adds a sheet with add_cloth, adds rigid pieces
 * through fixed, kinematic and attached, and then calls step. Each step saves both worlds before
 * anything moves, captures the snapshot from the rigid state before the step, steps the rigid
 * world, and then steps the cloth against it.
 */
#pragma once
// A small coupled cell for the coupling's tests: a rigid world, a cloth
// world and the owner's cycle of one substep (checkpoint both worlds,
// capture the snapshot, step the rigid world, step the cloth world, restore
// both on failure), in the simulation frame (y up).

#include <expected>
#include <optional>

#include <gtest/gtest.h>

#include "tarvex_cloth/rigid.hpp"
#include "tarvex_cloth/scene.hpp"
#include "tarvex_cloth/world.hpp"
#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/mesh.hpp"

namespace tarvex_cloth::testing {

// The cloth cell's material and contact settings.
inline tarvex_cloth_core::cloth::ImplicitParams cell_implicit() {
  return {.youngs_modulus = 8.21e5,
          .poisson_ratio = 0.243,
          .thickness = 0.000318,
          .axis_stiffness = 0.0,
          .cross_stiffness = 0.0,
          .stitch_stiffness = 500.0,
          .newton_iterations = 128,
          .line_search_steps = 24,
          .tolerance = 0.001,
          .convergence_window = 3,
          .barrier_stiffness = 30.0,
          .friction_smoothing = 0.001};
}

// One friction value feeds both static and kinetic friction. Surface contacts and continuous rigid
// collision are both on, so a sheet built with these settings never sends the world into its
// kinematic motion-budget scan.
inline tarvex_cloth_core::cloth::ContactSettings cell_contacts(double thickness, double band, double friction) {
  return {.thickness = thickness,
          .activation_margin = band,
          .static_friction = friction,
          .kinetic_friction = friction,
          .max_candidate_pairs = 400'000'000,
          .max_retained_contacts = 1'048'576,
          .max_ccd_checks = 400'000'000,
          .self_collision = true,
          .continuous_self_collision = true,
          .surface_contacts = true,
          .continuous_rigid_collision = true};
}

struct SheetSpec {
  std::size_t columns = 7, rows = 5;
  double width = 0.6, length = 0.4;
  Vec3 origin{-0.3, 0.3, -0.2};  // a horizontal sheet in the xz-plane
  double thickness = 0.004, band = 0.004, friction = 0.3;
  bool implicit = true;    // the cell's implicit and surface-contact settings
  bool surfaces = true;
};

// The grid runs along x for its width and along z for its length, starting at origin. With the
// defaults the sheet covers x in [-0.3, 0.3] and z in [-0.2, 0.2] at y = 0.3. The contact radius
// is half the thickness, 0.002 by default. EXPECT_TRUE records a failure and lets the test carry
// on.
inline tarvex_cloth_core::cloth::Cloth make_sheet(const SheetSpec& s) {
  auto mesh = tarvex_cloth_core::mesh::GridBuilder{.columns = s.columns, .rows = s.rows, .width = s.width,
                                                   .length = s.length, .origin = s.origin,
                                                   .axis_u = {1.0, 0.0, 0.0}, .axis_v = {0.0, 0.0, 1.0}}
                  .build();
  EXPECT_TRUE(mesh);
  auto c = tarvex_cloth_core::cloth::Cloth::make(
      *mesh, {.surface_density = 0.2, .bend_compliance = 0.0001, .friction = s.friction,
              .contact_radius = s.thickness / 2.0});
  EXPECT_TRUE(c);
  // With surfaces false the cloth keeps no contact settings, and lacks_continuous_rigid in the
  // world then turns on the motion-budget check for kinematic colliders.
  if (s.surfaces) {
    EXPECT_TRUE(c->set_contact_settings(cell_contacts(s.thickness, s.band, s.friction)));
  }
  if (s.implicit) {
    EXPECT_TRUE(c->set_implicit_solver(cell_implicit()));
  }
  return *c;
}

struct Cell {
  rigid::RigidWorld rigid;
  world::TarvexClothWorld world = world::TarvexClothWorld::make();
  // Empty until add_cloth runs; sheet() needs it set.
  std::optional<tarvex_cloth_core::cloth::ClothHandle> cloth;
  scene::SceneSnapshot snapshot;
  // Holds the cloth world's state from the start of the most recent step.
  std::optional<world::ClothCheckpoint> last_checkpoint;

  // Gravity points along -y because the simulation frame has y up.
  Cell() { rigid.gravity = {0.0, -9.81, 0.0}; }

  void add_cloth(tarvex_cloth_core::cloth::Cloth c) { cloth = world.cloths.insert(std::move(c)); }
  const tarvex_cloth_core::cloth::Cloth& sheet() const { return **world.cloths.get(*cloth); }

  // The collider is inserted with no parent body. For that reason the motion-budget scan skips it,
  // and belongs_to rejects it as an attachment exclusion.
  rigid::ColliderHandle fixed(rigid::SharedShape shape, const rigid::Pose& pose, double friction = 0.3) {
    rigid::Collider c;
    c.shape = std::move(shape);
    c.relative = pose;
    c.friction = friction;
    return rigid.insert_collider(c, std::nullopt);
  }
  // next_pose starts equal to pose, so the body stays still until a test gives it a new next_pose.
  rigid::BodyHandle kinematic(const rigid::Pose& pose,
                              rigid::BodyType type = rigid::BodyType::KinematicPositionBased) {
    rigid::Body b;
    b.type = type;
    b.pose = pose;
    b.next_pose = pose;
    return rigid.insert_body(b);
  }
  rigid::ColliderHandle attached(rigid::BodyHandle body, rigid::SharedShape shape, const rigid::Pose& relative = {},
                                 double friction = 0.3) {
    rigid::Collider c;
    c.shape = std::move(shape);
    c.relative = relative;
    c.friction = friction;
    return rigid.insert_collider(c, body);
  }

  // The owner's cycle; on failure both worlds are put back.
  std::expected<diagnostics::WorldStepReport, diagnostics::IntegrationError> step(double dt) {
    // This must be set first, because step_substep_into rejects a duration larger than
    // substep_duration.
    world.step_settings.substep_duration = dt;
    auto cp = world.checkpoint();
    if (!cp) return std::unexpected(cp.error());
    last_checkpoint = *cp;
    // The rigid world is copied by value before it moves. The snapshot is then captured with
    // world.step() while the poses are still from before the step. Its step number must equal the
    // cloth world's counter, and perform_step compares these earlier poses with the moved collider
    // poses.
    const rigid::RigidWorld rigid_checkpoint = rigid;
    snapshot.capture_into(world.identity(), world.step(), rigid.bodies, rigid.colliders);
    rigid.step(dt);
    const scene::RigidSubstep sub{dt, rigid.gravity, &snapshot, rigid.view()};
    auto r = world.step_substep(sub, dt);
    if (!r) {
      // restore also clears the cloth world's failed flag. Without it, every later step_substep
      // would be refused.
      EXPECT_TRUE(world.restore(*last_checkpoint));
      rigid = rigid_checkpoint;
    }
    return r;
  }
};

}  // namespace tarvex_cloth::testing
