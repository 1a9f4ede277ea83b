// Spray applicators, patterns and brushes; the target's patches and
// buckets; the spray trigger over a baked cycle; the paint checks' summary.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/coat/paint/paint_check.hpp"
#include "zorvane_scene/coat/paint/surface.hpp"
#include "zorvane_scene/coat/paint/trigger.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/coat/coat_json.hpp"
#include "zorvane_scene/scene.hpp"

namespace coat_test_file {
namespace {

using namespace zorvane_scene::coat;
namespace json = zorvane_base::json;
namespace rollout = zorvane_scene::rollout;
using Eigen::Vector3d;
using zorvane_scene::Scene;

// Baseline valid applicator; the braced values fill standoff 0.25, the pattern (by default a flat
// disc of diameter 0.2), flow 1e-6, transfer_efficiency 0.5 and max_range 1.0, in the field order
// the JSON test also shows.
Applicator gun(Pattern pattern = Pattern::Round{0.2, 1}) { return {0.25, std::move(pattern), 1e-6, 0.5, 1.0}; }

// Maps success to an empty string so passing and failing cases can share one table of expected
// texts.
std::string complaint(const zorvane_base::Result<void, CoatError>& r) { return r ? "" : r.error().message(); }

TEST(CoatRecords, ChecksRunInOrderWithTheirTexts) {
  // Each case copies the baseline, applies one edit and keeps the first complaint, so a case pins
  // both a rule and its place in the check order.
  const auto with = [](auto edit) {
    Applicator a = gun();
    edit(a);
    return complaint(a.validate());
  };
  struct Case {
    std::string got;
    std::string text;
  };
  // Zeroing standoff and flow together reports only standoff, showing that checks stop at the
  // first fault. NaN fails the positivity test, transfer_efficiency 1 passes because the upper
  // bound is inclusive, and max_range equal to standoff fails because it must be strictly greater.
  // A brush with zero flow still validates.
  const Case cases[] = {
      {with([](Applicator&) {}), ""},
      {with([](Applicator& a) { a.standoff = 0, a.flow = 0; }), "applicator: standoff must be positive"},
      {with([](Applicator& a) { a.standoff = NAN; }), "applicator: standoff must be positive"},
      {with([](Applicator& a) { a.flow = INFINITY; }), "applicator: flow must be positive"},
      {with([](Applicator& a) { a.transfer_efficiency = 0; }), "applicator: transfer_efficiency must be in (0, 1]"},
      {with([](Applicator& a) { a.transfer_efficiency = 1; }), ""},
      {with([](Applicator& a) { a.max_range = a.standoff; }), "applicator: max_range must exceed the reference standoff"},
      {with([](Applicator& a) { a.pattern = Pattern::DualBeta{0.4, 0, 2, 2}; }),
       "applicator: fan width and height must be positive"},
      {with([](Applicator& a) { a.pattern = Pattern::DualBeta{0.4, 0.1, 0.5, 2}; }),
       "applicator: beta must be >= 1 (1 is a flat top hat)"},
      {with([](Applicator& a) { a.pattern = Pattern::Round{INFINITY, 1}; }),
       "applicator: pattern diameter must be positive"},
      {with([](Applicator& a) { a.pattern = Pattern::Round{0.2, 0.5}; }),
       "applicator: beta must be >= 1 (1 is a flat disc)"},
      {with([](Applicator& a) { a.pattern = Pattern::Measured{{0, 0.01}, {1}}; }),
       "applicator: a measured profile needs >= 2 aligned radius/weight samples"},
      {with([](Applicator& a) { a.pattern = Pattern::Measured{{0.01, 0.01}, {1, 1}}; }),
       "applicator: measured radii must be non-negative and strictly ascending"},
      {with([](Applicator& a) { a.pattern = Pattern::Measured{{-0.01, 0.02}, {1, 1}}; }),
       "applicator: measured radii must be non-negative and strictly ascending"},
      {with([](Applicator& a) { a.pattern = Pattern::Measured{{0, 0.01}, {0, 0}}; }),
       "applicator: measured weights must be non-negative and not all zero"},
      {complaint(Brush{"b", "gun", 0, 0, 0}.validate()), ""},
      {complaint(Brush{"", "gun"}.validate()), "a brush needs a name"},
      {complaint(Brush{"b1", "gun", 1, -0.1, 0.2}.validate()),
       "brush `b1`: lead and lag are non-negative seconds, got -0.1 / 0.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.text);
}

// shape(u, w) takes offsets across and along the pattern, with 1 at the centre and 0 at or past
// the edge. For the beta-2 disc of radius 0.1, u=0.05 gives 1-(0.05/0.1)^2 = 0.75. For the fan,
// u=0.1 against half-width 0.2 gives 0.75.
TEST(CoatRecords, PatternShapes) {
  const Pattern flat = Pattern::Round{0.2, 1};
  const Pattern parabolic = Pattern::Round{0.2, 2};
  const Pattern fan = Pattern::DualBeta{0.4, 0.1, 2, 2};
  const Pattern measured = Pattern::Measured{{0.01, 0.02, 0.04}, {1, 0.5, 0}};
  struct Case {
    const Pattern& p;
    double u, w, shape;
  };
  // The measured profile holds its first weight below the first radius, so u=0 gives 1. At 0.015,
  // halfway between 0.01 and 0.02, it interpolates linearly between weights 1 and 0.5 to give
  // 0.75. From 0.04 outward it gives 0.
  const Case cases[] = {
      {flat, 0, 0, 1},         {flat, 0.05, 0, 1},       {flat, 0.1, 0, 0},       {flat, 0.2, 0, 0},
      {parabolic, 0.05, 0, 0.75}, {fan, 0, 0, 1},        {fan, 0.1, 0, 0.75},     {fan, 0.1, 0.025, 0.5},
      {fan, 0.2, 0, 0},        {measured, 0, 0, 1},      {measured, 0.015, 0, 0.75}, {measured, 0.04, 0, 0},
      {measured, 0.05, 0, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.p.shape(c.u, c.w), c.shape, 1e-15) << c.u << ", " << c.w;
}

// The input puts `kind` last and includes a `note` key, yet it parses. On output `kind` comes
// first, whole numbers are written as floats ("2.0"), and 1e-6 keeps exponent form.
TEST(CoatRecords, JsonReadsAndWrites) {
  // The tag anywhere in its object, unknown keys skipped, integers as floats.
  const auto a = json::from_text<Applicator>(
      R"({"note":1,"standoff":0.25,"pattern":{"width":0.4,"height":0.1,"beta_across":2,"beta_along":3,)"
      R"("kind":"dual_beta"},"flow":1e-6,"transfer_efficiency":1,"max_range":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->pattern, Pattern(Pattern::DualBeta{0.4, 0.1, 2, 3}));
  EXPECT_EQ(json::to_compact(*a),
            R"({"standoff":0.25,"pattern":{"kind":"dual_beta","width":0.4,"height":0.1,"beta_across":2.0,)"
            R"("beta_along":3.0},"flow":1e-6,"transfer_efficiency":1.0,"max_range":1.0})");
  const auto refused = [](const std::string& text) {
    auto r = json::from_text<Applicator>(text);
    return r ? std::string() : r.error().message();
  };
  const std::string round = R"("pattern":{"kind":"round","diameter":0.1,"beta":1})";
  // Each refusal is matched by substring, so the surrounding context in the message may change
  // without breaking the test.
  EXPECT_NE(refused(R"({"standoff":1,"flow":1,"flow":2,)" + round + R"(,"transfer_efficiency":1,"max_range":2})")
                .find("duplicate field `flow`"),
            std::string::npos);
  EXPECT_NE(refused(R"({"standoff":1,"flow":1,)" + round + R"(,"transfer_efficiency":1})").find("missing field `max_range`"),
            std::string::npos);
  EXPECT_NE(refused(R"({"standoff":1,"flow":1,"pattern":{"diameter":0.1,"beta":1},"transfer_efficiency":1,"max_range":2})")
                .find("missing field `kind`"),
            std::string::npos);
  const std::string unknown =
      refused(R"({"standoff":1,"flow":1,"pattern":{"kind":"cone"},"transfer_efficiency":1,"max_range":2})");
  // An unknown pattern kind is refused with a message that lists the accepted kinds.
  EXPECT_NE(unknown.find("`dual_beta`, `round`, `measured`"), std::string::npos) << unknown;
  // The bare NaN token is refused rather than read as a number.
  EXPECT_NE(refused(R"({"standoff":NaN,"flow":1,)" + round + R"(,"transfer_efficiency":1,"max_range":2})"), "");

  // A brush given only name and applicator gets flow 1.0 and zero lead and lag, and writing it
  // back emits all five fields.
  const auto b = json::from_text<Brush>(R"({"name":"b","applicator":"gun"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Brush{"b", "gun", 1.0, 0.0, 0.0}));
  EXPECT_EQ(json::to_compact(*b), R"({"name":"b","applicator":"gun","flow":1.0,"lead":0.0,"lag":0.0})");
}

// ---- patches and buckets ------------------------------------------------------------

double total_area(const Patches& p) {
  double sum = 0;
  for (double a : p.areas) sum += a;
  return sum;
}

// With patch 0.25, each unit face splits into 4x4 cells of two triangles, so 6*16*2 = 192. A patch
// of 2 is larger than a face and leaves one cell per face, giving 12 triangles. The box is centred
// on the origin, so outward normals have a positive dot product with their centroids.
TEST(CoatSurface, PrimitivesTriangulateAsCounted) {
  const zorvane_model::Geometry cube = zorvane_model::Box{Vector3d(1, 1, 1)};
  const Patches fine = build_patches("cube", cube, 0.25).value();
  EXPECT_EQ(fine.triangles.size(), 192u);
  EXPECT_NEAR(total_area(fine), 6, 1e-12);
  EXPECT_EQ(build_patches("cube", cube, 2).value().triangles.size(), 12u);
  // Every normal points away from the centre.
  for (std::size_t i = 0; i < fine.centroids.size(); ++i) EXPECT_GT(fine.normals[i].dot(fine.centroids[i]), 0);

  // A box of zero height gives 2x2 cells on the top and bottom faces and 2 cells along each side
  // face. The 8 side cells make 16 triangles of zero area, and these get +Z as their normal.
  const Patches flat = build_patches("flat", zorvane_model::Box{Vector3d(1, 1, 0)}, 0.5).value();
  EXPECT_EQ(flat.triangles.size(), 2u * (4 + 4 + 2 + 2 + 2 + 2));
  std::size_t degenerate = 0;
  for (std::size_t i = 0; i < flat.areas.size(); ++i)
    if (flat.areas[i] == 0 && flat.normals[i] == Vector3d::UnitZ()) ++degenerate;
  EXPECT_EQ(degenerate, 16u);

  // 13 segments around, 2 rings per cap, 2 cells along.
  const Patches cylinder = build_patches("c", zorvane_model::Cylinder{0.01, 0.01}, 0.005).value();
  // The first term is the side, 13 segments by 2 cells with two triangles each. The second is the
  // two caps, with three triangles per segment each.
  EXPECT_EQ(cylinder.triangles.size(), 2u * 13 * 2 + 2u * 13 * 3);
  // Even with a patch far larger than the sphere, 64 triangles remain, and 16 of them have an area
  // below 1e-20.
  const Patches sphere = build_patches("s", zorvane_model::Sphere{1e-3}, 1).value();
  EXPECT_EQ(sphere.triangles.size(), 64u);
  EXPECT_EQ(std::count_if(sphere.areas.begin(), sphere.areas.end(), [](double a) { return a < 1e-20; }), 16);
  // With a fine patch, the summed area approaches the exact sphere area 4πr² to within 1e-3.
  const double r = 0.3;
  EXPECT_NEAR(total_area(build_patches("s", zorvane_model::Sphere{r}, 0.005).value()), 4 * std::numbers::pi * r * r,
              1e-3);
}

// Each refusal happens before any patches are returned. A count too large to represent is reported
// as the largest std::size_t instead of wrapping. The patch size prints in plain decimal, and a
// non-positive or NaN size is named. An unreadable mesh file surfaces as the Mesh error
// alternative.
TEST(CoatSurface, RefusalsComeBeforeAnyAllocation) {
  const zorvane_model::Geometry big = zorvane_model::Box{Vector3d(10, 10, 10)};
  const auto tiny = build_patches("big", big, 1e-9);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(),
            "patch size 0.000000001 m over `big` needs 18446744073709551615 patches (cap 2000000); use a coarser patch");
  EXPECT_EQ(build_patches("big", big, 0).error().message(), "patch size must be positive, got 0");
  EXPECT_EQ(build_patches("big", big, NAN).error().message(), "patch size must be positive, got NaN");
  EXPECT_EQ(build_patches("m", zorvane_model::Mesh{"/nonexistent.stl", Vector3d::Ones()}, 0.1).error().is<coat_error::Mesh>(),
            true);
  EXPECT_EQ(build_patches("s", zorvane_model::Sphere{1}, 1e-4).error().message(),
            "patch size 0.0001 m over `s` needs 3947860224 patches (cap 2000000); use a coarser patch");
}

// A unit box at patch 0.5 gives 48 triangles. Seen from (0,0,2) within π/3, a triangle is facing
// exactly when its normal's z is at least cos(π/3) = 0.5, which excludes every side face.
TEST(CoatSurface, FacingAndBuckets) {
  Patches p = build_patches("cube", zorvane_model::Box{Vector3d(1, 1, 1)}, 0.5).value();
  p.select_facing(Vector3d(0, 0, 2), std::numbers::pi / 3);
  for (std::size_t i = 0; i < p.normals.size(); ++i) EXPECT_EQ(p.facing[i], p.normals[i].z() >= 0.5);
  p.select_facing(Vector3d::Zero(), 0);
  // From the box's centre with a zero angle, only 8 of the 48 triangles count as facing.
  EXPECT_EQ(std::count(p.facing.begin(), p.facing.end(), true), 8);

  // starts holds one offset per cell plus a final end offset. Each cell's slice of items lists the
  // indices of centroids that fall in that cell, in ascending order.
  const Buckets b = build_buckets(p.centroids, 0.3);
  ASSERT_EQ(b.starts.size(), b.counts[0] * b.counts[1] * b.counts[2] + 1);
  EXPECT_EQ(b.items.size(), p.centroids.size());
  for (std::size_t c = 0; c + 1 < b.starts.size(); ++c)
    for (std::uint32_t k = b.starts[c]; k < b.starts[c + 1]; ++k) {
      EXPECT_EQ(b.index(b.cell_of(p.centroids[b.items[k]])), c);
      if (k > b.starts[c]) {
        EXPECT_LT(b.items[k - 1], b.items[k]);
      }
    }
  // cell_of clamps points outside the grid to the nearest edge cell on each axis, never to an
  // out-of-range index.
  const auto below = b.cell_of(b.origin - Vector3d(5, 5, 5));
  EXPECT_EQ(below, (std::array<std::size_t, 3>{0, 0, 0}));
  const auto beyond = b.cell_of(b.origin + Vector3d(50, 50, 50));
  EXPECT_EQ(beyond, (std::array<std::size_t, 3>{b.counts[0] - 1, b.counts[1] - 1, b.counts[2] - 1}));
}

// ---- trigger ------------------------------------------------------------------------

TEST(CoatTrigger, PrepareIntegratesTheFootprint) {
  // The radius is half the diameter. density times the disc area π·0.1² equals flow ×
  // transfer_efficiency = 1e-6 × 0.5. The third component of each sample point is a weight, and
  // the weights are normalised to sum to 1.
  const Prepared disc = prepare(gun(Pattern::Round{0.2, 1})).value();
  EXPECT_EQ(disc.radius, 0.1);
  EXPECT_NEAR(disc.density * std::numbers::pi * 0.01, 1e-6 * 0.5, 1e-6 * 0.5 * 1e-3);
  double sum = 0;
  for (const auto& point : disc.points) sum += point[2];
  EXPECT_NEAR(sum, 1, 1e-14);
  EXPECT_NEAR(disc.near, 0.05, 1e-15);
  // Weight only on a ring thinner than the grid spacing.
  const auto ring = prepare(gun(Pattern::Measured{{0, 0.05, 0.050001, 0.050002, 0.1}, {0, 0, 1, 0, 0}}));
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().message(), "applicator: the pattern integrates to zero over its own footprint");
}

// A cycle of 5 s whose one robot ran a toolpath with the given strokes.
rollout::SequenceTimeline cycle(std::vector<rollout::ProcessSpan> strokes) {
  rollout::SequenceTimeline t;
  t.duration = 5;
  t.robots.resize(1);
  rollout::PlannedMove move;
  move.feed = zorvane_scene::toolpath::FeedReport{};
  move.process = std::move(strokes);
  t.robots[0].planned.push_back(std::move(move));
  return t;
}

// Brushes wet and dry share the gun and mist uses the bell, so two applicators are prepared.
// brushes lists "" at index 0 ahead of the named brushes, in stroke order.
TEST(CoatTrigger, ResolvesWindowsBrushesAndTheGate) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.define_applicator("gun", gun()));
  ASSERT_TRUE(scene.define_applicator("bell", gun(Pattern::Round{0.3, 2})));
  ASSERT_TRUE(scene.define_brush({"wet", "gun", 0.5, 0.2, 0.1}));
  ASSERT_TRUE(scene.define_brush({"dry", "gun"}));
  ASSERT_TRUE(scene.define_brush({"mist", "bell"}));
  rollout::SequenceTimeline t = cycle({{"wet", 1.0, 2.0}, {"dry", 2.5, 3.0}, {"mist", 3.5, 4.0}});
  const Trigger trigger = Trigger::resolve(scene, t, 0, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(trigger.spans);
  EXPECT_EQ(trigger.prepared.size(), 2u) << "two brushes on one applicator share it";
  EXPECT_EQ(trigger.brushes, (std::vector<std::string>{"", "wet", "dry", "mist"}));
  const TriggerSpan& wet = trigger.spans->front();
  // wet has lead 0.2 and lag 0.1, so its window opens at 0.8 and closes at 2.1. Its flow 0.5 comes
  // from the brush.
  EXPECT_EQ(wet.start, 1.0 - 0.2);
  EXPECT_EQ(wet.end, 2.0 + 0.1);
  EXPECT_EQ(wet.flow, 0.5);
  EXPECT_EQ((*trigger.spans)[2].applicator, 1u);
  // 2.2 falls between wet's end at 2.1 and dry's start at 2.5, so nothing sprays. The end at 2.1
  // still counts as spraying.
  EXPECT_FALSE(trigger.sprays(2.2));
  EXPECT_EQ(trigger.sprays(2.1)->brush, 1u);

  const auto message = [&](const rollout::SequenceTimeline& tl, std::optional<std::string> gate,
                           std::optional<Applicator> a) {
    auto r = Trigger::resolve(scene, tl, 0, gate, a);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(message(t, "go", std::nullopt), "no signal named `go` in this timeline");
  // A stroke with no brush and no caller applicator is refused. Only the message prefix is
  // checked.
  EXPECT_EQ(message(cycle({{std::nullopt, 1, 2}}), std::nullopt, std::nullopt).substr(0, 44),
            "the program names no brush and no applicator");
  // Supplying an applicator does not excuse a stroke that names an unknown brush.
  EXPECT_EQ(message(cycle({{"ghost", 1, 2}}), std::nullopt, gun()), "unknown brush `ghost`");
  // Replacing the settings with no applicators but the same brushes leaves wet pointing at a gun
  // that no longer exists.
  scene.set_process_settings({}, scene.brushes);
  EXPECT_EQ(message(t, std::nullopt, gun()), "unknown applicator `gun`");
  // No toolpath: the caller's applicator sprays all along, under "".
  rollout::SequenceTimeline still;
  still.robots.resize(1);
  const Trigger plain = Trigger::resolve(scene, still, 0, std::nullopt, gun()).value();
  EXPECT_FALSE(plain.spans);
  EXPECT_EQ(plain.sprays(123)->applicator, 0u);
  EXPECT_EQ(message(still, std::nullopt, std::nullopt).substr(0, 20), "the program names no");
}

// The output is high only while the stroke (1 to 3 s) and the gate (high from 0 to 2 s) overlap.
// Sampled every 0.5 s, that gives edges at 0 (low), 1 (high) and 2 (low).
TEST(CoatTrigger, TrackSamplesTheGateAndTheProgram) {
  Scene scene = Scene::empty();
  rollout::SequenceTimeline t = cycle({{std::nullopt, 1.0, 3.0}});
  t.signals.push_back({"go", {{0.0, true}, {2.0, false}}, rollout::LaneKind::Signal});
  // At 2 s the gate's change at exactly 2 s already counts.
  const auto lane = trigger_track(scene, t, 0, std::string("go"), "spraying", 0.5).value();
  EXPECT_EQ(lane.edges, (std::vector<std::pair<double, bool>>{{0, false}, {1, true}, {2, false}}));
  EXPECT_EQ(lane.name, "spraying");
  // Without toolpath and gate: high from 0; a zero-length cycle gives one change.
  rollout::SequenceTimeline still;
  still.robots.resize(1);
  // Zero duration with dt 0 still yields the single initial edge, with no division by the step.
  EXPECT_EQ(trigger_track(scene, still, 0, std::nullopt, "s", 0).value().edges,
            (std::vector<std::pair<double, bool>>{{0, true}}));
  still.duration = 5;
  // The sample count for dt 1e-300 saturates at the largest std::size_t, which exceeds the cap, so
  // the track is refused.
  const auto tiny = trigger_track(scene, still, 0, std::nullopt, "s", 1e-300);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(),
            "dt 1e-300 over a 5 s cycle needs 18446744073709551615 samples (cap 10000000)");
}

// ---- checks -------------------------------------------------------------------------

TEST(CoatChecks, AssessFlagsEachRule) {
  // The standoff band is 0.2 to 0.3 and the incidence limit is π/4. A probe with no hit reports
  // the limits' third value, 0.6, as its issue value.
  const PaintLimits limits{std::pair(0.2, 0.3), std::numbers::pi / 4, 0.6};
  const double steep = 70 * std::numbers::pi / 180;
  // Probe 1 breaks two rules and yields TooClose and then Oblique. Probe 3 sits exactly on the
  // band edge and on the incidence limit, and passes both. Issues record the index of the probe
  // that raised them.
  std::vector<PaintProbe> probes = {
      {0, 0.25, 0.1, 0.0, {}},  {0, 0.15, steep, 0.1, {}}, {0, std::nullopt, std::nullopt, 0.2, {}},
      {1, 0.3, std::numbers::pi / 4, 0.3, {}}, {1, 0.35, 0.0, 0.4, {}},
  };
  const PaintReport r = assess(probes, limits);
  ASSERT_EQ(r.issues.size(), 4u);
  EXPECT_EQ(r.issues[0].kind, PaintIssueKind::TooClose);
  EXPECT_EQ(r.issues[0].value, 0.15);
  EXPECT_EQ(r.issues[1].kind, PaintIssueKind::Oblique);
  EXPECT_EQ(r.issues[1].value, steep);
  EXPECT_EQ(r.issues[2].kind, PaintIssueKind::NoTarget);
  EXPECT_EQ(r.issues[2].value, 0.6);
  EXPECT_EQ(r.issues[3].kind, PaintIssueKind::TooFar);
  EXPECT_EQ(r.issues[3].sample, 4u);
  // Ratios and standoff statistics cover hits only: 2 of the 4 hits are in band, giving 0.5, and 4
  // of the 5 probes hit, giving 0.8. An empty probe list is not ok and has an on-target ratio of
  // 0.
  EXPECT_EQ(r.hits, 4u);
  EXPECT_EQ(r.in_band_ratio, 0.5) << "the band's edge and the limit itself are inside";
  EXPECT_EQ(r.on_target_ratio, 0.8);
  EXPECT_EQ(r.standoff_min, 0.15);
  EXPECT_EQ(r.standoff_max, 0.35);
  EXPECT_NEAR(r.standoff_mean, (0.25 + 0.15 + 0.3 + 0.35) / 4, 1e-15);
  EXPECT_FALSE(r.ok());
  const PaintReport empty = assess({}, limits);
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.on_target_ratio, 0);
}

// The unit box's top face is at z=0.5. Looking down from z=1 hits it at standoff 0.5 head-on.
// Looking up from inside hits the back of that face, which reads as an incidence of π/2. From z=3
// the face is 2.5 away, beyond the range of 2, so there is no hit.
TEST(CoatChecks, LookReadsTheBackOfAFaceAsGrazing) {
  const auto box = exact_surface("b", zorvane_model::Box{Vector3d(1, 1, 1)}).value();
  const zorvane_base::Pose X_OW;
  const auto front = look(box, X_OW, Vector3d(0, 0, 1), Vector3d(0, 0, -1), 2);
  ASSERT_TRUE(front);
  EXPECT_NEAR(front->standoff, 0.5, 1e-12);
  EXPECT_NEAR(front->incidence, 0, 1e-9);
  const auto inside = look(box, X_OW, Vector3d(0, 0, 0), Vector3d(0, 0, 1), 2);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->incidence, std::numbers::pi / 2);
  EXPECT_FALSE(look(box, X_OW, Vector3d(0, 0, 3), Vector3d(0, 0, -1), 2));
}

}  // namespace
}  // namespace coat_test_file
