// The rigid contact source: particle contacts against a half-space at the
// prediction distance, sweeps kept over a substep, exclusions, collider
// friction and the contact budget; surface contacts at their reach, the
// stage-0 and stage-3 checks, stamps on a box top, edge witnesses, the
// compound identity range; the half-space motion fraction; sweep merges and
// anchor transport.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "coupling_fixture.hpp"
#include "tarvex_cloth/contacts.hpp"
#include "tarvex_cloth_core/records.hpp"

namespace tarvex_cloth::tarvex_collision {
namespace {

using tarvex_cloth_core::collision::settings::CollisionWork;
using tarvex_cloth_core::contact::Contact;
using tarvex_cloth_core::contact::SurfaceContact;
using tarvex_cloth_core::solver::QueryPhase;
namespace feature = tarvex_cloth_core::contact::surface_feature;

constexpr double kThickness = 0.004;
constexpr double kBand = 0.004;
constexpr double kReach = kThickness / 2 + kBand;

// A rigid world, its substep and a source over it for a small sheet.
struct Probe {
  testing::Cell cell;
  scene::RigidCollisionSettings settings;
  Exclusions exclusions;
  std::unique_ptr<scene::RigidSubstep> sub;
  std::unique_ptr<TarvexContacts> source;
  tarvex_cloth_core::cloth::Cloth cloth = testing::make_sheet({.columns = 3, .rows = 3, .width = 0.2, .length = 0.2,
                                                               .origin = {-0.1, 0.0, -0.1}});
  std::uint64_t max_contacts = 1000;

  // The snapshot is taken now, before the rigid step the source looks at.
  TarvexContacts& make(bool surfaces, double dt = 0.01) {
    cell.snapshot.capture_into(cell.world.identity(), 0, cell.rigid.bodies, cell.rigid.colliders);
    cell.rigid.step(dt);
    sub = std::make_unique<scene::RigidSubstep>(scene::RigidSubstep{dt, {0, -9.81, 0}, &cell.snapshot, cell.rigid.view()});
    exclusions.normalize();
    source = std::make_unique<TarvexContacts>(TarvexContacts::Setup{
        sub.get(), &settings, &exclusions, cloth.parameters(), max_contacts,
        surfaces ? cloth.mesh() : nullptr, surfaces ? cloth.contact_settings() : std::nullopt});
    return *source;
  }
};

std::vector<Vec3> at_height(std::size_t n, double y) {
  std::vector<Vec3> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({0.05 * static_cast<double>(i), y, 0.0});
  return out;
}

TEST(ParticleContacts, HalfSpaceWithinThePredictionDistance) {
  // A particle r above the ground touches it, 1.04 r still does (within
  // 0.05 r), 1.06 r does not; a cloth with surface contacts gets none and
  // counts no query.
  const double r = 0.01;
  for (const auto& [height, count] : {std::pair{1.0, 1u}, {1.04, 1u}, {1.06, 0u}}) {
    SCOPED_TRACE(height);
    Probe p;
    p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
    auto& s = p.make(false);
    const std::vector<Vec3> x{{0.3, height * r, 0.1}};
    std::vector<Contact> out;
    ASSERT_TRUE(s.contacts(x, x, QueryPhase::Iteration, out, r));
    ASSERT_EQ(out.size(), count);
    if (count) {
      EXPECT_EQ(out[0].normal, (Vec3{0, 1, 0}));
      EXPECT_EQ(out[0].point, (Vec3{0.3, 0, 0.1}));
    }
    EXPECT_EQ(s.queries, 1u);
  }
  Probe p;
  p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  auto& s = p.make(true);
  std::vector<Contact> out;
  const std::vector<Vec3> x{{0, 0.01, 0}};
  ASSERT_TRUE(s.contacts(x, x, QueryPhase::Iteration, out, 0.01));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.queries, 0u);
}

TEST(ParticleContacts, SweepThroughThinBoxIsKeptForTheSubstep) {
  // A particle passing through a thin fixed plate at the prediction stage
  // gets a sweep contact facing the motion; later stages keep returning it.
  Probe p;
  p.cell.fixed(rigid::Shape::cuboid({0.5, 0.0025, 0.5}), {});
  auto& s = p.make(false);
  const std::vector<Vec3> before{{0, 0.1, 0}};
  const std::vector<Vec3> after{{0, -0.1, 0}};
  std::vector<Contact> out;
  ASSERT_TRUE(s.contacts(before, after, QueryPhase::Prediction, out, 0.001));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].normal, (Vec3{0, 1, 0}));
  EXPECT_NEAR(out[0].point[1], 0.0025, 1e-9);
  for (const QueryPhase later : {QueryPhase::Iteration, QueryPhase::Final}) {
    out.clear();
    ASSERT_TRUE(s.contacts(after, after, later, out, 0.001));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].normal, (Vec3{0, 1, 0}));
  }
}

TEST(ParticleContacts, ExclusionsFrictionAndBudget) {
  // Excluded pairs make no contact and hide a pad's bad friction; -0
  // friction is accepted, -0.1 is not; the fourth contact over a budget of
  // three fails.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Vec3> x = at_height(4, 0.005);
  {
    Probe p;
    const auto pad = p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {}, nan);
    for (std::uint32_t i = 0; i < 4; ++i) p.exclusions.pairs.emplace_back(i, pad);
    p.cloth = testing::make_sheet({.friction = 0.0, .implicit = false, .surfaces = false});
    auto& s = p.make(false);
    std::vector<Contact> out;
    EXPECT_TRUE(s.contacts(x, x, QueryPhase::Iteration, out, 0.01));
    EXPECT_TRUE(out.empty());
  }
  for (const auto& [friction, ok] : {std::pair{-0.0, true}, {-0.1, false}}) {
    Probe p;
    p.cloth = testing::make_sheet({.friction = 0.0, .implicit = false, .surfaces = false});
    p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {}, friction);
    auto& s = p.make(false);
    std::vector<Contact> out;
    const auto r = s.contacts(x, x, QueryPhase::Iteration, out, 0.01);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().message(), "external contact error: invalid parameter: collider friction");
      EXPECT_EQ(s.last_error->message(), "invalid parameter: collider friction");
    }
  }
  Probe p;
  p.max_contacts = 3;
  p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  auto& s = p.make(false);
  std::vector<Contact> out;
  const auto r = s.contacts(x, x, QueryPhase::Iteration, out, 0.01);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.last_error->message(), "contact budget exceeded (3)");
}

TEST(ParticleContacts, MergeReplacesEqualKeys) {
  // Incoming contacts replace target contacts of the same key.
  const auto c = [](std::uint32_t particle, double tag) { return Contact{1, particle, 0, {0, 1, 0}, {tag, 0, 0}, {}, 0}; };
  std::vector<Contact> target{c(1, 0), c(2, 0)};
  std::vector<Contact> buffer;
  ASSERT_TRUE(merge_sweep_contacts(target, {c(1, 9), c(3, 9)}, buffer, 10));
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target[0].point[0], 9);
  EXPECT_EQ(target[1].particle, 2u);
  EXPECT_EQ(target[2].particle, 3u);
  const auto over = merge_sweep_contacts(target, {c(7, 1)}, buffer, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "contact budget exceeded (3)");
}

// Surface queries of the 3 × 3 sheet lying flat at height y, all vertices.
struct Surface {
  Probe p;
  std::vector<SurfaceContact> out;
  CollisionWork work;
  std::expected<void, tarvex_cloth_core::ClothError> query(double y, QueryPhase stage) {
    auto x = p.cloth.positions;
    for (Vec3& v : x) v[1] = y;
    out.clear();
    return p.source->surface_contacts_with_work(x, x, stage, out, work);
  }
};

TEST(SurfaceContacts, HalfSpaceReachAndStageChecks) {
  // Contacts from reach above a half-space; stage 3 refuses a gap below
  // 0.45 t, stage 0 a penetration deeper than 1e-9.
  const double t = kThickness;
  struct Case {
    const char* name;
    double y;
    QueryPhase stage;
    std::size_t contacts;
    std::string error;
  };
  const Case cases[] = {
      {"at reach", kReach, QueryPhase::Iteration, 9, ""},
      {"a hair beyond reach", std::nextafter(kReach, 1.0), QueryPhase::Iteration, 0, ""},
      {"final at 0.46 t", 0.46 * t, QueryPhase::Final, 9, ""},
      {"final at 0.44 t", 0.44 * t, QueryPhase::Final, 0,
       "surface contact did not converge within the separation tolerance"},
      {"start 0.5e-9 below", -0.5e-9, QueryPhase::Start, 9, ""},
      {"start 2e-9 below", -2e-9, QueryPhase::Start, 0,
       "initial cloth feature Vertex(0) intersects rigid collider ColliderHandle { index: 0, generation: 0 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s;
    s.p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
    s.p.make(true);
    const auto r = s.query(c.y, c.stage);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(s.out.size(), c.contacts);
      for (const auto& k : s.out) {
        EXPECT_EQ(k.normal, (Vec3{0, 1, 0}));
        EXPECT_EQ(k.thickness, t / 2);
        EXPECT_TRUE(std::holds_alternative<feature::Vertex>(k.feature_a));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(s.p.source->last_error->message(), c.error);
    }
  }
  // A cloth without surface settings adds nothing and counts no query.
  Surface none;
  none.p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  none.p.make(false);
  ASSERT_TRUE(none.query(0.0, QueryPhase::Iteration));
  EXPECT_TRUE(none.out.empty());
  EXPECT_EQ(none.p.source->queries, 0u);
  CollisionWork w;
  EXPECT_EQ(*none.p.source->motion_fraction(none.p.cloth.positions, none.p.cloth.positions, QueryPhase::Prediction, w),
            1.0);
}

TEST(SurfaceContacts, FlatOnBoxTopOneContactPerVertex) {
  // Lying on the middle of a large box top, each vertex gets exactly one
  // closest-point contact although it belongs to several triangles; no
  // corner or edge of the box is near.
  Surface s;
  s.p.cell.fixed(rigid::Shape::cuboid({1, 0.1, 1}), {{0, 0, 0, 1}, {0, -0.1, 0}});
  s.p.make(true);
  ASSERT_TRUE(s.query(0.001, QueryPhase::Iteration));
  ASSERT_EQ(s.out.size(), 9u);
  for (const auto& k : s.out) {
    EXPECT_EQ(std::get<feature::External>(k.feature_b).feature, 0u);
    EXPECT_EQ(k.normal, (Vec3{0, 1, 0}));
  }
  // A vertex 0.1 inside the box at the start is an initial intersection.
  Surface deep;
  deep.p.cell.fixed(rigid::Shape::cuboid({1, 0.1, 1}), {{0, 0, 0, 1}, {0, -0.1, 0}});
  deep.p.make(true);
  const auto r = deep.query(-0.1 + 1e-12, QueryPhase::Start);
  ASSERT_FALSE(r);
  EXPECT_EQ(deep.p.source->last_error->message(),
            "initial cloth feature Vertex(0) intersects rigid collider ColliderHandle { index: 0, generation: 0 }");
}

TEST(SurfaceContacts, BoxEdgeThroughTriangleGivesEdgeWitness) {
  // A box edge crossing a cloth triangle's interior yields a contact of
  // kind 2 carrying the edge's index.
  Surface s;
  // A thin box turned 45° about x, its top edge just above the cloth.
  s.p.cell.fixed(rigid::Shape::cuboid({0.02, 0.01, 0.01}),
                 {{std::sin(M_PI / 8), 0, 0, std::cos(M_PI / 8)}, {0.03, -0.01 * std::sqrt(2.0) + 0.001, 0.03}});
  s.p.make(true);
  ASSERT_TRUE(s.query(0.0, QueryPhase::Iteration));
  bool edge = false;
  for (const auto& k : s.out) {
    const auto id = std::get<feature::External>(k.feature_b).feature;
    if ((id >> 30) == 2) edge = true;
  }
  EXPECT_TRUE(edge);
}

TEST(SurfaceContacts, CompoundIdentityRange) {
  // Part 1023 of a compound fits the contact identity; part 1024 does not.
  for (const auto& [parts, ok] : {std::pair{1024u, true}, {1025u, false}}) {
    std::vector<std::pair<rigid::Pose, rigid::SharedShape>> list;
    const auto far = rigid::Shape::ball(0.01);
    for (std::uint32_t i = 0; i + 1 < parts; ++i) list.push_back({{{0, 0, 0, 1}, {100, 100, 100}}, far});
    list.push_back({{{0, 0, 0, 1}, {0, -0.1, 0}}, rigid::Shape::cuboid({1, 0.1, 1})});
    Surface s;
    s.p.cell.fixed(rigid::Shape::compound(std::move(list)), {});
    s.p.make(true);
    const auto r = s.query(0.001, QueryPhase::Iteration);
    EXPECT_EQ(r.has_value(), ok);
    if (ok) {
      ASSERT_FALSE(s.out.empty());
      EXPECT_EQ((std::get<feature::External>(s.out[0].feature_b).feature >> 20) & 1023u, parts - 1);
    } else {
      EXPECT_EQ(s.p.source->last_error->message(),
                "unsupported collision ColliderHandle { index: 0, generation: 0 }: compound part or feature index "
                "exceeds the contact identity range");
    }
  }
}

TEST(MotionFraction, HalfSpaceFractionAndStartClearance) {
  // Straight down from 2c to 0 above a fixed half-space: 0.4 of the motion,
  // one swept contact per vertex at the start point's projection; a start
  // within c is refused.
  const double c = 0.45 * kThickness;
  Surface s;
  s.p.cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  s.p.make(true);
  auto from = s.p.cloth.positions;
  auto to = from;
  for (Vec3& v : from) v[1] = 2 * c;
  for (Vec3& v : to) v[1] = 0;
  CollisionWork work;
  const auto f = s.p.source->motion_fraction(from, to, QueryPhase::Prediction, work);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_NEAR(*f, 0.4, 1e-12);
  EXPECT_EQ(work.limited_sweeps, 1u);
  ASSERT_EQ(s.p.source->swept_contacts().size(), from.size());
  EXPECT_EQ(s.p.source->swept_contacts()[0].point, (Vec3{from[0][0], 0, from[0][2]}));
  for (Vec3& v : from) v[1] = 0.9 * c;
  const auto low = s.p.source->motion_fraction(from, to, QueryPhase::Prediction, work);
  ASSERT_FALSE(low);
  EXPECT_EQ(s.p.source->last_error->message(),
            "continuous collision could not certify the proposed motion: insufficient plane separation or numerical "
            "clearance");
}

TEST(AnchorTransport, FixedStaysRemovedFails) {
  // A fixed collider's anchor comes back bit for bit; a removed collider's
  // is a missing previous pose; a kinematic body carries its anchor.
  Probe p;
  const auto ground = p.cell.fixed(rigid::Shape::cuboid({1, 1, 1}), {});
  const auto body = p.cell.kinematic({});
  const auto pad = p.cell.attached(body, rigid::Shape::cuboid({0.1, 0.1, 0.1}));
  p.cell.rigid.bodies.get_mut(body)->next_pose = {{0, 0, 0, 1}, {0.5, 0, 0}};
  auto& s = p.make(true);
  SurfaceContact k;
  k.feature_a = feature::Vertex{0};
  k.weights = {1, 0, 0, 0};
  const Vec3 anchor{0.123456789, 0.3, -0.7};
  k.feature_b = feature::External{ground.bits(), 0};
  EXPECT_EQ(*s.transport_surface_anchor(k, anchor, 0.01), anchor);
  k.feature_b = feature::External{pad.bits(), 0};
  const auto moved = s.transport_surface_anchor(k, anchor, 0.01);
  ASSERT_TRUE(moved);
  EXPECT_NEAR((*moved)[0], anchor[0] + 0.5, 1e-15);
  k.feature_b = feature::External{rigid::ColliderHandle{7, 0}.bits(), 0};
  ASSERT_FALSE(s.transport_surface_anchor(k, anchor, 0.01));
  EXPECT_EQ(s.last_error->message(), "missing previous kinematic collider pose: ColliderHandle { index: 7, generation: 0 }");
  k.feature_b = feature::Vertex{1};
  ASSERT_FALSE(s.transport_surface_anchor(k, anchor, 0.01));
  EXPECT_EQ(s.last_error->message(), "invalid surface contact: missing external anchor identity");
}

}  // namespace
}  // namespace tarvex_cloth::tarvex_collision
