// The rope model, registry and engine facade: sampling and its refusals,
// the builder's precision checks, the step protocol and the spring law.
#include <cmath>
#include <numbers>
#include <optional>

#include <gtest/gtest.h>

#include "tarvex_rope/output.hpp"
#include "tarvex_rope/set.hpp"

namespace rope_model_test {

using namespace tarvex_rope;

RopeSpec straight(double length, double spacing) {
  RopeSpec s;
  s.name = "r";
  s.reference_centerline_m = {{0, 0, 0}, {length, 0, 0}};
  s.material = {0.1, {500, 1}, {20, 0.8}, 1.0, false};
  s.collision = {0.005, 0.5, {}, false};
  s.max_segment_length_m = spacing;
  s.merge_tolerance_m = 1e-9;
  s.max_native_edge_relative_error = 1e-4;
  s.max_particles = 65536;
  return s;
}

std::string field_and_kind(const RopeError& e) { return e.field + " " + kind_text(e.kind); }

TEST(RopeSampling, ParticlesSnapsAndMerges) {
  auto s = straight(1.0, 0.25);
  auto r = sample_rope(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->arc_lengths_m, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(r->bends.size(), 3u);
  EXPECT_DOUBLE_EQ(r->particle_masses_kg[0], 0.0125);
  // One ulp above three pieces stays three; 3.1 gives four.
  s = straight(std::nextafter(0.75, 1.0), 0.25);
  EXPECT_EQ(sample_rope(s)->particle_count(), 4u);
  s = straight(0.775, 0.25);
  EXPECT_EQ(sample_rope(s)->particle_count(), 5u);
  // Two requests within the tolerance of each other make one knot; a request
  // halfway between two close vertices snaps to the lower one.
  s = straight(1.0, 1.0);
  s.merge_tolerance_m = 0.01;
  s.required_samples_m = {0.3, 0.305, -0.0, 0.995};
  r = sample_rope(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->arc_lengths_m, (std::vector<double>{0, 0.3, 1}));
  EXPECT_EQ(r->required_samples[1], (ResolvedLocation{0.305, 0.3, 0.305 - 0.3, 1}));
  EXPECT_EQ(r->required_samples[2].particle, 0u);
  EXPECT_EQ(r->required_samples[3].particle, 2u);
  s.reference_centerline_m = {{0, 0, 0}, {0.01, 0, 0}, {1, 0, 0}};
  s.required_samples_m = {0.005};
  EXPECT_EQ(sample_rope(s)->required_samples[0].particle, 0u);
}

TEST(RopeSampling, RulesInOrder) {
  struct Case {
    std::function<void(RopeSpec&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](RopeSpec& s) { s.name = " \t"; s.required_capabilities = {RopeCapability::OrientationClamp}; },
       "name InvalidValue(\"must not be blank\")"},
      {[](RopeSpec& s) { s.required_capabilities = {RopeCapability::OrientationClamp}; },
       "required_capabilities UnsupportedCapability(OrientationClamp)"},
      {[](RopeSpec& s) { s.reference_centerline_m = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, 0}}; },
       "reference_centerline_m[2..3] ZeroLengthSegment(2)"},
      {[](RopeSpec& s) { s.reference_centerline_m[1][2] = NAN; },
       "reference_centerline_m[1] InvalidValue(\"coordinates must be finite\")"},
      {[](RopeSpec& s) { s.max_particles = 1; }, "sampling.max_particles InvalidValue(\"must be in [2, u32::MAX / 2]\")"},
      {[](RopeSpec& s) { s.max_particles = 2147483648u; }, "sampling.max_particles InvalidValue(\"must be in [2, u32::MAX / 2]\")"},
      {[](RopeSpec& s) { s.max_particles = 2; s.reference_centerline_m.push_back({2, 0, 0}); },
       "sampling.max_particles SamplingLimit { max_particles: 2 }"},
      {[](RopeSpec& s) { s.rotation_xyzw = {0, 0, 0, 1 + 2e-10}; },
       "placement.rotation_xyzw InvalidValue(\"must be a unit quaternion (norm tolerance 1e-10)\")"},
      {[](RopeSpec& s) { s.material.linear_density_kg_m = 1e308; s.reference_centerline_m[1][0] = 1e10; },
       "nominal_mass_kg InvalidValue(\"must be finite and positive\")"},
      {[](RopeSpec& s) { s.named_locations = {{"a", 0.5}, {"a ", 0.6}, {"a", 0.7}}; },
       "named_locations[2].name DuplicateName(\"a\")"},
      {[](RopeSpec& s) { s.required_samples_m = {1.5}; },
       "sampling.required_samples_m[0] LocationOutOfRange { requested_m: 1.5, length_m: 1.0 }"},
  };
  for (const auto& c : cases) {
    auto s = straight(1.0, 0.25);
    c.edit(s);
    auto r = sample_rope(s);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(field_and_kind(r.error()), c.expected);
  }
  auto s = straight(1.0, 0.25);
  s.rotation_xyzw = {0, 0, 0, 1 + 5e-11};
  EXPECT_TRUE(sample_rope(s));
  EXPECT_EQ(kind_text(rope_error::LocationOutOfRange{1e-10, 1e16}), "LocationOutOfRange { requested_m: 1e-10, length_m: 1e16 }");
}

TEST(RopeSampling, ResolveLocation) {
  auto r = *sample_rope(straight(1.0, 0.25));
  EXPECT_EQ(r.resolve_location(location::End{})->particle, 4u);
  EXPECT_EQ(r.resolve_location(location::ArcLength{1.0, 0})->particle, 4u);
  EXPECT_EQ(r.resolve_location(location::ArcLength{0.375, 0.2})->particle, 1u);  // ties to the lower
  EXPECT_EQ(r.resolve_location(location::ArcLength{0.5, -0.0})->particle, 2u);
  EXPECT_EQ(field_and_kind(r.resolve_location(location::ArcLength{1.0 + 1e-9, 1}).error()),
            "location.arc_length_m LocationOutOfRange { requested_m: 1.000000001, length_m: 1.0 }");
  EXPECT_EQ(field_and_kind(r.resolve_location(location::ArcLength{0.1, NAN}).error()),
            "location.tolerance_m InvalidValue(\"must be finite and nonnegative\")");
  EXPECT_EQ(field_and_kind(r.resolve_location(location::ArcLength{0.1, 0.01}).error()),
            "location.arc_length_m OutsideTolerance { requested_m: 0.1, nearest_m: 0.0, tolerance_m: 0.01 }");
  EXPECT_EQ(field_and_kind(r.resolve_location(location::Named{"x"}).error()), "location.name UnknownLocation(\"x\")");
}

TEST(RopeBuilder, PrecisionChecks) {
  auto s = straight(0.01, 0.001);
  s.translation_m = {1e20, 0, 0};
  EXPECT_EQ(field_and_kind(build_rope(s).error()),
            "native.edges[0].rest_length PrecisionLoss(\"edge collapses, overflows, or exceeds native rest-distance "
            "tolerance\")");
  s = straight(1.0, 0.5);
  s.material.axial.natural_frequency_hz = 1e160;
  EXPECT_EQ(field_and_kind(build_rope(s).error()),
            "material.axial PrecisionLoss(\"native spring coefficient arithmetic overflows or underflows\")");
  s = straight(1.0, 0.5);
  s.material.bending.damping_ratio = 1e-170;
  EXPECT_EQ(build_rope(s).error().field, "material.bending");
  s.material.bending.damping_ratio = 0;
  EXPECT_TRUE(build_rope(s));
  // Doubled back: the bending element's rest distance is zero.
  s.reference_centerline_m = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}};
  s.max_segment_length_m = 1;
  EXPECT_EQ(build_rope(s).error().field, "native.edges[2].rest_length");
  s = straight(1.0, 0.5);
  auto b = *build_rope(s);
  EXPECT_EQ(b.desc.markers, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(b.desc.element_coefficients.size(), 3u);
  EXPECT_EQ(b.desc.element_coefficients[2].first, 2u);
  EXPECT_EQ(b.desc.element_coefficients[2].second, (SpringCoefficients{20, 0.8}));
}

// With a reference length, an axial element of rest length r rings at the
// axial frequency times reference / r: the stiffness (reduced mass times
// the frequency squared) times r, the rope's EA, is the same at every
// spacing. Bending elements keep their frequency.
TEST(RopeBuilder, AxialSpringsScaleWithTheirRestLength) {
  auto s = straight(1.0, 0.3);  // four elements of 0.25 m
  s.material.axial_reference_length_m = 0.02;
  auto b = *build_rope(s);
  ASSERT_EQ(b.desc.element_coefficients.size(), 7u);
  for (std::uint32_t k = 0; k < 4; ++k)
    EXPECT_EQ(b.desc.element_coefficients[k].second, (SpringCoefficients{500 * (0.02 / 0.25), 1})) << k;
  EXPECT_EQ(b.desc.element_coefficients[4].second, (SpringCoefficients{20, 0.8}));
  s.material.axial_reference_length_m = -1;
  EXPECT_EQ(field_and_kind(build_rope(s).error()),
            "material.axial_reference_length_m InvalidValue(\"must be finite and nonnegative\")");
  // A segment a billionth of the reference long would ring beyond what the
  // spring arithmetic holds.
  s = straight(1.0, 1.0);
  s.material.axial_reference_length_m = 1e300;
  EXPECT_EQ(field_and_kind(build_rope(s).error()),
            "material.axial PrecisionLoss(\"native spring coefficient arithmetic overflows or underflows\")");
}

TEST(RopeDiagnostics, ShapesAndDefects) {
  RopeSpec s = straight(2.0, 1.0);
  auto r = *sample_rope(s);
  auto g = *diagnose_geometry(r, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
  EXPECT_DOUBLE_EQ(g.curvature[1].turning_angle_rad.value, std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(g.curvature[1].radius_m.value, 2 / std::numbers::pi);
  EXPECT_EQ(g.curvature[0].radius_m.reason, "endpoint");
  g = *diagnose_geometry(r, {{0, 0, 0}, {0, 0, 0}, {0.5, 0, 0}});
  EXPECT_EQ(g.segments[0].strain, ScalarObservation::of(-1));
  EXPECT_EQ(g.curvature[1].curvature_per_m.reason, "collapsed_adjacent_segment");
  EXPECT_EQ(g.max_strain, ScalarObservation::of(0));
  g = *diagnose_geometry(r, {{0, 0, 0}, {NAN, 0, 0}, {2, 0, 0}});
  EXPECT_EQ(g.total_length_m.reason, "non_finite_segment");
  EXPECT_EQ(g.curvature[1].turning_angle_rad.reason, "non_finite_position");
  EXPECT_EQ(diagnose_geometry(r, {{0, 0, 0}}).error().debug(), "ParticleCount { expected: 3, actual: 1 }");
}

// The registry's protocol and refusals on a live engine world.
TEST(RopeRegistry, ProtocolAndRefusals) {
  engine::World world;
  world.set_timestep(0.01);
  const WorldId w{6};
  auto first = *RopeSet::make(w);
  auto set = *RopeSet::make(w);
  EXPECT_EQ(set.id().value, first.id().value + 1);
  const RopeHandle h = *set.insert(w, world, straight(1.0, 0.25));
  EXPECT_EQ(set.insert(w, world, straight(1.0, 0.25)).error().message(),
            "rope registry Access, None: DuplicateRopeName(\"r\") (0 commands applied)");
  const RopeHandle other = *first.insert(w, world, straight(1.0, 0.5));
  EXPECT_EQ(set.get(w, world, other).error().message(),
            "rope registry Access, Some(" + debug(other) + "): ForeignSet { expected: " + debug(set.id()) +
                ", actual: " + debug(first.id()) + " } (0 commands applied)");
  EXPECT_EQ(kind_text(set.get(WorldId{5}, world, h).error().kind), "WorldMismatch { expected: WorldId(6), actual: WorldId(5) }");
  EXPECT_EQ(kind_text(set.get(w, world, RopeHandle{h.set, h.slot, 2}).error().kind), "StaleRopeHandle");

  using namespace command;
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 1, {}, 0.01).error().kind), "WrongStep { expected: 0, actual: 1 }");
  for (double dt : std::initializer_list<double>{0.0, -0.01, NAN, INFINITY, 5e-324})
    EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 0, {}, dt).error().kind), "InvalidTimestep");
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 0, {}, std::nextafter(0.01, 1)).error().kind).substr(0, 16),
            "TimestepMismatch");
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 0, {PinAt{h, location::Start{}, {0, 0, 0}},
                                                           Unpin{h, location::Start{}}}, 0.01).error().kind),
            "ConflictingCommands { particle: 0 }");
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 0, {Unpin{h, location::End{}}}, 0.01).error().kind),
            "NotPinned { particle: 4 }");
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 0, {PinAt{h, location::Start{}, {1e160, 0, 0}}}, 0.01).error().kind),
            "InvalidTarget(\"world point is non-finite or overflows native arithmetic\")");
  const auto body = world.insert_body(engine::BodyKind::KinematicPositionBased, {});
  auto prep = set.prepare_attachments(w, world, 0, {PinAt{h, location::Start{}, {0, 0, 0}},
                                                    AttachToBody{h, location::End{}, body}}, 0.01);
  ASSERT_TRUE(prep) << prep.error().message();
  EXPECT_EQ(prep->created.size(), 1u);
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 0, {}, 0.01).error().kind), "StepAlreadyPrepared { step: 0 }");
  EXPECT_EQ(kind_text(set.inspect(w, world, 1).error().kind), "WrongStep { expected: 0, actual: 1 }");
  world.step();
  ASSERT_TRUE(set.inspect(w, world, 0));
  EXPECT_EQ(kind_text(set.prepare_attachments(w, world, 1, {PinAt{h, location::End{}, {1, 0, 0}}}, 0.01).error().kind),
            "AlreadyConstrained { particle: 4 }");
  // Changes behind the registry's back.
  engine::SoftBody* soft = world.soft_body(set.get(w, world, h)->soft_body);
  soft->set_pinned(2, true);
  EXPECT_EQ(kind_text(set.get(w, world, h).error().kind), "ConstraintChanged(\"pin state changed outside registry\")");
  soft->set_pinned(2, false);
  EXPECT_TRUE(set.get(w, world, h));
  soft->detach(4);
  EXPECT_EQ(kind_text(set.get(w, world, h).error().kind),
            "ConstraintChanged(\"attachment count changed outside registry\")");
}

TEST(RopeArena, ReusesTheLastFreedSlot) {
  Arena<int> a;
  auto x = *a.insert(1);
  auto y = *a.insert(2);
  a.remove(x.first, x.second);
  a.remove(y.first, y.second);
  EXPECT_EQ(*a.insert(3), (std::pair<std::uint32_t, std::uint64_t>{1, 2}));
  a.set_generation(0, UINT64_MAX);
  auto z = *a.insert(4);
  EXPECT_EQ(z, (std::pair<std::uint32_t, std::uint64_t>{0, UINT64_MAX}));
  a.remove(z.first, z.second);
  EXPECT_EQ(a.insert(5)->first, 2u);
}

// The samples of a ringing displacement that stand above zero and above
// their neighbours: their spacing is the period.
std::vector<std::size_t> positive_peaks(const std::vector<double>& x) {
  std::vector<std::size_t> peaks;
  for (std::size_t i = 1; i + 1 < x.size(); ++i)
    if (x[i] > x[i - 1] && x[i] >= x[i + 1] && x[i] > 0) peaks.push_back(i);
  return peaks;
}

// A free particle on a pinned one rings at the element's frequency, and its
// decay gives the damping ratio back.
TEST(RopeEngine, TwoParticlesRingAtTheirFrequency) {
  for (double f : {5.0, 40.0}) {
    engine::World world;
    world.set_gravity({0, 0, 0});
    const double dt = 1e-3;
    world.set_timestep(dt);
    auto spec = straight(0.1, 0.1);
    spec.material = {0.1, {f, 0.02}, {20, 0.8}, 0.0, false};
    const WorldId w{6};
    auto set = *RopeSet::make(w);
    const RopeHandle h = *set.insert(w, world, spec);
    ASSERT_TRUE(set.prepare_attachments(w, world, 0, {command::PinAt{h, location::Start{}, {0, 0, 0}}}, dt));
    auto* soft = world.soft_body(set.get(w, world, h)->soft_body);
    soft->set_position(1, {0.11, 0, 0});
    std::vector<double> x;
    for (std::uint64_t i = 0; i < 4000; ++i) {
      if (i > 0) {
        ASSERT_TRUE(set.prepare_attachments(w, world, i, {}, dt));
      }
      world.step();
      ASSERT_TRUE(set.inspect(w, world, i));
      x.push_back(soft->particle(1).position[0] - 0.1);
    }
    // Peaks of the displacement: their spacing is the period, their ratio the decrement.
    const std::vector<std::size_t> peaks = positive_peaks(x);
    ASSERT_GE(peaks.size(), 4u);
    const double period = dt * static_cast<double>(peaks[3] - peaks[0]) / 3;
    EXPECT_NEAR(1 / period, f * std::sqrt(1 - 0.02 * 0.02), f * 0.02);
    const double delta = std::log(x[peaks[0]] / x[peaks[1]]);
    EXPECT_NEAR(delta / std::sqrt(4 * std::numbers::pi * std::numbers::pi + delta * delta), 0.02, 0.004);
  }
}

// A particle carried by a light ball far from the ball's centre rings with
// its free neighbour at the element's frequency: the element takes the
// ball's mass at the anchor along it (about ten milligrams of a 10 g ball:
// the anchor lies 0.3 m off the centre, across the element) and pulls on
// the anchor as it moves. Taking the ball as immovable made the element
// ring twenty times faster on it than the substep bound allows, and the
// step spun the ball up until the rope was thrown away.
TEST(RopeEngine, ACarriedParticleRingsAtItsFrequency) {
  const double f = 40, dt = 1e-3;
  engine::World world;
  world.set_gravity({0, 0, 0});
  world.set_timestep(dt);
  auto spec = straight(0.1, 0.1);
  spec.material = {0.1, {f, 0.02}, {20, 0.8}, 0.0, false};
  const WorldId w{6};
  auto set = *RopeSet::make(w);
  const RopeHandle h = *set.insert(w, world, spec);
  const auto ball = world.insert_body(engine::BodyKind::Dynamic, {{0, 0, 0, 1}, {0.1, 0.3, 0}});
  world.insert_collider(ball, engine::make_ball(0.012), {}, 0.5, 0, 0.01, 1.0);
  ASSERT_TRUE(set.prepare_attachments(w, world, 0, {command::AttachToBody{h, location::End{}, ball}}, dt));
  // Stretched by a centimetre: the ball moved, its anchor with it.
  world.set_body_pose(ball, {{0, 0, 0, 1}, {0.11, 0.3, 0}});
  const auto* soft = world.soft_body(set.get(w, world, h)->soft_body);
  std::vector<double> x;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    if (i > 0) {
      ASSERT_TRUE(set.prepare_attachments(w, world, i, {}, dt));
    }
    world.step();
    ASSERT_TRUE(set.inspect(w, world, i)) << i;
    const auto a = soft->particle(0).position, b = soft->particle(1).position;
    x.push_back(std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]) - 0.1);
  }
  const std::vector<std::size_t> peaks = positive_peaks(x);
  ASSERT_GE(peaks.size(), 4u);
  const double period = dt * static_cast<double>(peaks[3] - peaks[0]) / 3;
  EXPECT_NEAR(1 / period, f * std::sqrt(1 - 0.02 * 0.02), f * 0.02);
  EXPECT_LT(x[peaks[0]], 0.0101);
  EXPECT_LT(x[peaks[3]], x[peaks[0]]);
}

// A segment whose particles straddle a plate thinner than their spacing
// less their diameter lands on the plate's edge and stays there, its
// middle a little under the rope's radius from the edge (the slack the
// segment contacts leave), whether the plate is a box or a hull. Only its
// particles colliding, it fell through.
TEST(RopeEngine, ASegmentRestsOnAnEdgeBetweenItsParticles) {
  const Vec3 h{0.002, 0.1, 0.02};  // a plate 4 mm thick, edge up, its top edge at z = 0.02
  std::vector<Vec3> corners;
  for (int k = 0; k < 8; ++k)
    corners.push_back({k & 1 ? h[0] : -h[0], k & 2 ? h[1] : -h[1], k & 4 ? h[2] : -h[2]});
  const std::vector<std::array<std::uint32_t, 3>> faces = {{0, 6, 2}, {0, 4, 6}, {1, 7, 5}, {1, 3, 7}, {0, 5, 4}, {0, 1, 5},
                                                           {2, 7, 3}, {2, 6, 7}, {0, 3, 1}, {0, 2, 3}, {4, 7, 6}, {4, 5, 7}};
  const std::vector<std::pair<std::string, engine::ShapeRef>> plates = {
      {"box", engine::make_cuboid(h)},
      {"hull", engine::make_convex_mesh(corners, faces).value()},
  };
  for (const auto& [name, plate] : plates) {
    SCOPED_TRACE(name);
    engine::World world;
    const double dt = 1.0 / 240;
    world.set_timestep(dt);
    const auto body = world.insert_body(engine::BodyKind::KinematicPositionBased, {});
    world.insert_collider(body, plate, {}, 0.5, 0, std::nullopt, 1.0);
    auto spec = straight(0.04, 0.04);
    spec.reference_centerline_m = {{-0.02, 0, 0.05}, {0.02, 0, 0.05}};
    const WorldId w{6};
    auto set = *RopeSet::make(w);
    const RopeHandle rope = *set.insert(w, world, spec);
    const auto* soft = world.soft_body(set.get(w, world, rope)->soft_body);
    ASSERT_EQ(soft->particle_count(), 2u);
    for (std::uint64_t i = 0; i < 72; ++i) {
      ASSERT_TRUE(set.prepare_attachments(w, world, i, {}, dt));
      world.step();
      ASSERT_TRUE(set.inspect(w, world, i));
    }
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(soft->particle(k).position[2], 0.02 + 0.9 * 0.005, 3e-4);
  }
}

// A rope held at its start inside a kinematic box, hanging down out of it:
// near the grip the rope passes through the box, so it hangs (the box
// pushed the held particle's neighbours out against their springs until
// the rope flew apart); let go, it falls out of the box in one piece.
TEST(RopeEngine, ARopeHeldInsideABoxHangsAndFallsOutWhenLetGo) {
  engine::World world;
  const double dt = 1.0 / 240;
  world.set_timestep(dt);
  const auto box = world.insert_body(engine::BodyKind::KinematicPositionBased, {{0, 0, 0, 1}, {0, 0, 1}});
  world.insert_collider(box, engine::make_cuboid({0.05, 0.05, 0.05}), {}, 0.5, 0, std::nullopt, 1.0);
  auto spec = straight(0.5, 0.02);
  spec.reference_centerline_m = {{0, 0, 1}, {0, 0, 0.5}};
  spec.material.axial_reference_length_m = 0.02;
  const WorldId w{6};
  auto set = *RopeSet::make(w);
  const RopeHandle rope = *set.insert(w, world, spec);
  const auto* soft = world.soft_body(set.get(w, world, rope)->soft_body);
  const auto length = [&] {
    double sum = 0;
    for (std::size_t k = 0; k + 1 < soft->particle_count(); ++k) {
      const auto a = soft->particle(k).position, b = soft->particle(k + 1).position;
      sum += std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    }
    return sum;
  };
  std::optional<AttachmentHandle> held;
  for (std::uint64_t i = 0; i < 240; ++i) {
    std::vector<AttachmentCommand> batch;
    if (i == 0) batch.push_back(command::AttachToBody{rope, location::Start{}, box});
    if (i == 120) batch.push_back(command::Detach{*held});
    auto prep = set.prepare_attachments(w, world, i, batch, dt);
    ASSERT_TRUE(prep) << i;
    if (i == 0) held = prep->created.at(0).handle;
    world.step();
    ASSERT_TRUE(set.inspect(w, world, i)) << i;
    EXPECT_LT(length(), 0.5 * 1.01) << i;
    if (i < 120) EXPECT_EQ(soft->particle(0).position, (Vec3{0, 0, 1})) << i;
  }
  EXPECT_LT(soft->particle(0).position[2], 0.9);  // fallen out of the box
}

// Bullet stops simulating an object whose box outgrows a thousand
// kilometres and says so only on the console; the rope would freeze where
// it was, grips and pins with it. The world reports it as quarantined.
TEST(RopeEngine, ARopeBulletDropsIsQuarantined) {
  engine::World world;
  world.set_timestep(0.01);
  const WorldId w{6};
  auto set = *RopeSet::make(w);
  const RopeHandle h = *set.insert(w, world, straight(1.0, 1.0));
  ASSERT_TRUE(set.prepare_attachments(w, world, 0, {command::PinAt{h, location::Start{}, {0, 0, 0}},
                                                    command::PinAt{h, location::End{}, {2e6, 0, 0}}}, 0.01));
  world.step();
  EXPECT_TRUE(world.quarantined());
  const auto inspected = set.inspect(w, world, 0);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(kind_text(inspected.error().kind), "WorldQuarantined");
}

}  // namespace rope_model_test
