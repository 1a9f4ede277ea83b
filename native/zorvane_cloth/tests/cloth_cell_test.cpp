// The cloth cell: layouts and landmarks, the cell's gripper operations and
// its step transaction, and the cloth track's blending and folding.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "zorvane_cloth/cloth_cell.hpp"
#include "zorvane_cloth/tests/cloth_fixture.hpp"
#include "zorvane_scene/records/cloth/cloth_track.hpp"

namespace cloth_cell_test {

using namespace zorvane_cloth;
using zorvane_base::Pose;

using cloth_fixture::kSmallFloor;
using cloth_fixture::kSmallTop;
using cloth_fixture::sheet;
using cloth_fixture::small_sheet;

ClothCellSpec tshirt(tarvex_cloth_core::garment::GarmentLayers layers) {
  ClothCellSpec s = sheet(1, 1, 1);
  auto p = tshirt_pattern(0.04, s.thickness + s.band);
  p.layers = layers;
  s.kind = GarmentKind{p};
  return s;
}

std::string layout_error(const ClothCellSpec& spec, std::optional<double> ground = std::nullopt) {
  auto l = layout(spec, ground);
  return l ? std::string("ok") : l.error();
}

TEST(ClothLayout, SheetGridAndLandmarks) {
  struct Case {
    double width, length, spacing;
    std::size_t vertices;
    std::uint32_t corner_se, edge_e, edge_n, center;
  };
  const Case cases[] = {
      {1.0, 0.6, 0.25, 15, 14, 9, 2, 7},  // nx 4, ny 2.4 → 2
      {0.1, 0.1, 1.0, 4, 3, 1, 0, 0},     // at least one cell each way
      {0.3, 0.3, 0.1, 16, 15, 7, 1, 5},   // odd counts: the middles lie half a cell north-west
  };
  for (const Case& c : cases) {
    auto l = layout(sheet(c.width, c.length, c.spacing), std::nullopt);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->positions.size(), c.vertices);
    EXPECT_EQ(l->landmarks.size(), 9u);
    EXPECT_EQ(l->landmarks.at("corner_nw"), 0u);
    EXPECT_EQ(l->landmarks.at("corner_se"), c.corner_se);
    EXPECT_EQ(l->landmarks.at("edge_e"), c.edge_e);
    EXPECT_EQ(l->landmarks.at("edge_n"), c.edge_n);
    EXPECT_EQ(l->landmarks.at("center"), c.center);
  }
}

TEST(ClothLayout, Refusals) {
  const std::string size = "a sheet needs a positive size and spacing";
  EXPECT_EQ(layout_error(sheet(1, 1, 0)), size);
  EXPECT_EQ(layout_error(sheet(-1, 1, 0.1)), size);
  EXPECT_EQ(layout_error(sheet(1, NAN, 0.1)), size);
  EXPECT_EQ(layout_error(sheet(1, 1, INFINITY)), size);
  EXPECT_EQ(layout_error(sheet(1, 1, 1e-4)),
            "a cloth of 100020001 vertices is beyond the limit of 1000000; use a larger spacing");
  // Far beyond the 32-bit index range: refused by the count alone.
  EXPECT_EQ(layout_error(sheet(1e10, 1e10, 1e-10)),
            "a cloth of 18446744073709551615 vertices is beyond the limit of 1000000; use a larger spacing");
  auto huge = tshirt(tarvex_cloth_core::garment::GarmentLayers::Sewn);
  std::get<GarmentKind>(huge.kind).pattern.spacing = 0.0005;
  EXPECT_NE(layout_error(huge).find("is beyond the limit of 1000000"), std::string::npos);
}

TEST(ClothLayout, ContactsMustNotReachPastTheNearestUnjoinedTriangle) {
  // thickness + band against a cell's height over its diagonal: the
  // nearest triangle a vertex is not part of when the cloth lies flat.
  struct Case {
    ClothCellSpec spec;
    double thickness, band;
    std::string refusal;  // empty: accepted; else the text or a part of it
  };
  const std::string tail =
      " m from a vertex to the nearest triangle it is not part of at `spacing` 0.02 m: the cloth would press on "
      "itself lying flat; lower them or raise `spacing`";
  const Case cases[] = {
      {sheet(0.6, 0.4, 0.02), 0.02, 0.001,
       "`thickness` (0.02 m) + `band` (0.001 m) = 0.021 m is more than the 0.014142" + tail},
      {sheet(0.6, 0.4, 0.02), 0.000318, 0.0138, ""},
      // Cells of 0.25 × 0.3 m (0.6 / 0.25 rounds to 2): 0.192055 m.
      {sheet(1.0, 0.6, 0.25), 0.001, 0.19, ""},
      {sheet(1.0, 0.6, 0.25), 0.001, 0.192, "`thickness` (0.001 m) + `band` (0.192 m) = 0.193 m is more than the "
                                            "0.192055 m from a vertex to the nearest triangle it is not part of at "
                                            "`spacing` 0.25 m: the cloth would press on itself lying flat; lower "
                                            "them or raise `spacing`"},
      // A garment's square cells of 4 cm: 0.028284 m.
      {tshirt(tarvex_cloth_core::garment::GarmentLayers::Sewn), 0.004, 0.024, ""},
      {tshirt(tarvex_cloth_core::garment::GarmentLayers::Sewn), 0.004, 0.0245,
       "= 0.0285 m is more than the 0.028284 m from a vertex to the nearest triangle it is not part of at `spacing` "
       "0.04 m"},
      // The implicit step needs a band to act in and a thickness.
      {sheet(0.6, 0.4, 0.02), 0.000318, 0.0, "`thickness` (0.000318 m) and `band` (0 m) must both be positive"},
      {sheet(0.6, 0.4, 0.02), -0.001, 0.001, "`thickness` (-0.001 m) and `band` (0.001 m) must both be positive"},
      // A size the layout refuses for itself is left to it.
      {sheet(-1.0, 1.0, 0.1), 1.0, 1.0, ""},
      {sheet(-1.0, 1.0, 0.1), 1.0, 0.0, ""},
  };
  for (const Case& c : cases) {
    ClothCellSpec s = c.spec;
    s.thickness = c.thickness;
    s.band = c.band;
    SCOPED_TRACE(c.band);
    const auto refused = reach_refusal(s);
    EXPECT_EQ(refused.has_value(), !c.refusal.empty());
    if (refused) EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;
  }
  // A cell refuses it with the same text.
  ClothCellSpec thick = sheet(0.6, 0.4, 0.02);
  thick.thickness = 0.02;
  thick.band = 0.001;
  auto cell = ClothCell::make(thick, kSmallFloor, {});
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().message(), "cloth: " + cases[0].refusal);
}

TEST(ClothLayout, PlacementGroundAndYaw) {
  // On a ground the cloth lies at g + thickness / 2 + band whatever z says.
  auto s = sheet(0.6, 0.4, 0.1, {1.0, 2.0, 5.0});
  s.thickness = 0.2;
  s.band = 0.1;
  auto on_ground = rest_landmarks(s, 0.5);
  ASSERT_TRUE(on_ground);
  for (const auto& [name, p] : *on_ground) EXPECT_NEAR(p[2], 0.7, 1e-12) << name;
  auto free = rest_landmarks(s, std::nullopt);
  ASSERT_TRUE(free);
  EXPECT_NEAR(free->at("center")[2], 5.0, 1e-12);
  EXPECT_NEAR(free->at("corner_nw")[0], 0.7, 1e-12);  // north-west: -x, +y
  EXPECT_NEAR(free->at("corner_nw")[1], 2.2, 1e-12);

  // A quarter turn takes the north-east corner (+w/2, +l/2) to (-l/2, +w/2).
  s = sheet(0.6, 0.4, 0.1, {0, 0, 0});
  s.yaw = std::numbers::pi / 2;
  auto turned = rest_landmarks(s, std::nullopt);
  ASSERT_TRUE(turned);
  EXPECT_NEAR(turned->at("corner_ne")[0], -0.2, 1e-12);
  EXPECT_NEAR(turned->at("corner_ne")[1], 0.3, 1e-12);
}

TEST(ClothLayout, GarmentLandmarksAndLayers) {
  using tarvex_cloth_core::garment::GarmentLayers;
  auto single = layout(tshirt(GarmentLayers::Single), 0.0);
  ASSERT_TRUE(single) << single.error();
  EXPECT_FALSE(single->landmarks.contains("neck_back"));
  EXPECT_EQ(single->landmarks.size(), 11u);
  ASSERT_TRUE(single->garment);

  auto spec = tshirt(GarmentLayers::Sewn);
  auto sewn = layout(spec, 0.0);
  ASSERT_TRUE(sewn) << sewn.error();
  EXPECT_EQ(sewn->landmarks.size(), 12u);
  // Two layers thickness + band apart, the lower one at the unlifted height
  // (simulation y is world z).
  const double h = spec.thickness / 2 + spec.band;
  double low = INFINITY, high = -INFINITY;
  for (const auto& p : sewn->positions) {
    low = std::min(low, p[1]);
    high = std::max(high, p[1]);
  }
  EXPECT_NEAR(low, h, 1e-12);
  EXPECT_NEAR(high, h + spec.thickness + spec.band, 1e-12);
  // Before the yaw the hem lies towards world +y, the shoulders towards -y.
  auto marks = rest_landmarks(spec, 0.0);
  ASSERT_TRUE(marks);
  EXPECT_GT(marks->at("hem_center")[1], marks->at("shoulder_left")[1]);
  EXPECT_LT(marks->at("cuff_left")[0], marks->at("cuff_right")[0]);
}

// ---- the cell --------------------------------------------------------------------------

Pose at(double x, double y, double z) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

ClothCell small_cell(std::vector<std::optional<GripperPad>> pads = {std::nullopt, std::nullopt}) {
  auto c = ClothCell::make(small_sheet(), kSmallFloor, pads);
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

TEST(ClothCell, RefusalsAtMake) {
  for (double e : {0.0, -0.01, double(NAN)}) {
    auto c = ClothCell::make(small_sheet(), kSmallFloor, {GripperPad{{0.01, e, 0.01}, {0, 0, 0}}});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "cloth: a pad needs positive half extents");
  }
  auto c = ClothCell::make(sheet(0.2, 0.2, 0.05, {NAN, 0, 0}), std::nullopt, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ClothCellError::cloth("invalid parameter: positions"));
  auto s = sheet(0.2, 0.2, 0.05);
  s.max_iterations = 2;
  c = ClothCell::make(s, std::nullopt, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ClothCellError::Kind::Cloth);
  EXPECT_NE(c.error().text().find("implicit solver parameter"), std::string::npos);
}

TEST(ClothCell, GraspsNeverTakeAVertexTwice) {
  ClothCell cell = small_cell();
  const double z = kSmallTop;
  ASSERT_TRUE(cell.place_gripper(0, at(-0.1, 0.1, z)));  // corner_nw
  ASSERT_TRUE(cell.place_gripper(1, at(-0.05, 0.1, z)));
  EXPECT_EQ(*cell.near(0, 0.051), (std::vector<std::uint32_t>{0, 1, 5}));
  ASSERT_EQ(*cell.grasp_near(0, 0.051, 0.0), 3u);
  // Gripper 1 reaches 0, 1, 2 and 6 but 0 and 1 are taken.
  ASSERT_EQ(*cell.grasp_near(1, 0.051, 0.0), 2u);
  EXPECT_EQ(cell.held_vertices(), (std::vector<std::uint32_t>{0, 1, 2, 5, 6}));
  EXPECT_EQ(cell.holder_of(1), 0u);
  EXPECT_EQ(cell.holder_of(2), 1u);
  EXPECT_EQ(cell.holder_of(24), std::nullopt);
  // A holding gripper refuses even with nothing in reach.
  EXPECT_EQ(cell.grasp_near(0, 1e-9, 0.0).error(), ClothCellError::already_holding(0));
}

TEST(ClothCell, GripperOperationErrors) {
  ClothCell cell = small_cell();
  ASSERT_TRUE(cell.place_gripper(0, at(0, 0, kSmallTop)));
  ASSERT_TRUE(cell.place_gripper(1, at(5, 5, 5)));
  EXPECT_EQ(*cell.grasp_near(1, 0.05, 0.0), 0u);  // nothing in reach: still free
  EXPECT_EQ(cell.release(1).error().message(), "gripper 1 holds nothing");
  EXPECT_EQ(cell.release(5).error().message(), "gripper 5 does not exist");
  EXPECT_EQ(cell.place_gripper(2, at(0, 0, 0)).error(), ClothCellError::unknown_gripper(2));
  EXPECT_EQ(cell.soften_grasp(0, 1.0).error(), ClothCellError::nothing_held(0));
  EXPECT_EQ(cell.grasp_vertices(1, {25}, 0.0).error().message(), "cloth: vertex 25 does not exist");

  ASSERT_EQ(*cell.grasp_near(0, 0.01, 0.0), 1u);
  EXPECT_TRUE(cell.soften_grasp(0, -0.0));
  for (double bad : {-1e-9, double(INFINITY), double(NAN)})
    EXPECT_EQ(cell.soften_grasp(0, bad).error().message(), "cloth: invalid attachment: compliance");
  EXPECT_TRUE(cell.soften_grasp(0, 0.25));
  EXPECT_EQ(cell.grasp_compliance(0), 0.25);
  EXPECT_EQ(cell.transfer(0, 0).error(), ClothCellError::already_holding(0));
  EXPECT_EQ(cell.transfer(1, 0).error(), ClothCellError::already_holding(0));
  EXPECT_EQ(cell.transfer(0, 3).error(), ClothCellError::unknown_gripper(3));
  EXPECT_EQ(cell.transfer(1, 1).error(), ClothCellError::nothing_held(1));

  // A hand-over keeps the vertex list and moves the hold.
  ASSERT_TRUE(cell.transfer(0, 1));
  EXPECT_FALSE(cell.grasp_compliance(0));
  EXPECT_EQ(cell.grasp_compliance(1), 0.25);
  EXPECT_EQ(cell.holder_of(12), 1u);
  ASSERT_TRUE(cell.release(1));
  EXPECT_TRUE(cell.held_vertices().empty());
}

TEST(ClothCell, HeldPatchFollowsItsGripperAndFallsWhenReleased) {
  ClothCell cell = small_cell({GripperPad{{0.01, 0.01, 0.005}, {0, 0, 0.01}}});
  const double z = kSmallTop;
  ASSERT_TRUE(cell.place_gripper(0, at(0, 0, z)));
  ASSERT_EQ(*cell.grasp_near(0, 0.051, 0.0), 5u);  // the centre and its four neighbours
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(cell.set_gripper_pose(0, at(0, 0, z + 0.01 * k)));
    auto stepped = cell.step(0.02);
    ASSERT_TRUE(stepped) << stepped.error().message();
  }
  EXPECT_EQ(cell.steps(), 3u);
  const auto p = cell.positions();
  EXPECT_NEAR(p[12][2], z + 0.03, 1e-6);
  EXPECT_NEAR(p[12][0], 0.0, 1e-9);
  // The corners lag below the lifted centre but stay above the floor.
  EXPECT_LT(p[0][2], p[12][2]);
  EXPECT_GT(p[0][2], 0.8);
  ASSERT_TRUE(cell.release(0));
  ASSERT_TRUE(cell.step(0.02));
  EXPECT_LT(cell.positions()[12][2], p[12][2]);
}

TEST(ClothCell, ARejectedStepPutsBothWorldsBack) {
  ClothCell cell = small_cell();
  ASSERT_TRUE(cell.place_gripper(0, at(0, 0, kSmallTop)));
  ASSERT_EQ(*cell.grasp_near(0, 0.01, 0.0), 1u);
  ASSERT_TRUE(cell.step(0.02));
  const auto before = cell.positions();
  const Pose gripper = cell.gripper_pose(0);
  ASSERT_TRUE(cell.set_gripper_pose(0, at(0, 0, 0.9)));
  auto rejected = cell.step(-0.02);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ClothCellError::Kind::StepRejected);
  EXPECT_TRUE(rejected.error().message().starts_with("cloth step rejected and rolled back: Core("))
      << rejected.error().message();
  EXPECT_EQ(cell.positions(), before);
  EXPECT_EQ(cell.gripper_pose(0).xyz(), gripper.xyz());
  EXPECT_EQ(cell.held_vertices(), std::vector<std::uint32_t>{12});
  EXPECT_EQ(cell.steps(), 1u);
  // The cell steps on from there.
  ASSERT_TRUE(cell.step(0.02));
  EXPECT_NEAR(cell.positions()[12][2], 0.9, 1e-6);
}

// ---- the track -------------------------------------------------------------------------

using zorvane_scene::cloth::ClothTrack;

TEST(ClothTrack, BlendsInSinglePrecisionAndClamps) {
  ClothTrack t;
  t.times = {0.0, 1.0, 3.0};
  t.positions = {{{0, 0, 0}, {1, 1, 1}}, {{1, 0, 0}, {1, 1, 1}}, {{1, 2, 0}}};
  EXPECT_TRUE(ClothTrack{}.positions_at(0.5).empty());
  using P = std::vector<std::array<float, 3>>;
  EXPECT_EQ(t.positions_at(0.25), (P{{0.25f, 0, 0}, {1, 1, 1}}));
  EXPECT_EQ(t.positions_at(-1), t.positions[0]);
  EXPECT_EQ(t.positions_at(9), t.positions[2]);
  EXPECT_EQ(t.positions_at(1.0), t.positions[1]);  // on a sample: that sample, whole
  EXPECT_EQ(t.positions_at(2.0), (P{{1, 1, 0}}));  // over the shorter sample
  const float third = static_cast<float>(1.0 / 3.0);
  t.times = {0.0, 3.0};
  t.positions = {{{0, 0, 0}}, {{0.1f, 0, 0}}};
  EXPECT_EQ(t.positions_at(1.0)[0][0], 0.0f + (0.1f - 0.0f) * third);
  t.times = {2.0};
  t.positions = {{{4, 5, 6}}};
  EXPECT_EQ(t.positions_at(-7), t.positions[0]);
}

TEST(ClothTrack, FoldKeepsTheEndsOfStillRuns) {
  const std::vector<std::array<float, 3>> a{{0, 0, 0}}, b{{0, 0, 1}};
  ClothTrack t;
  t.times = {0, 1, 2, 3, 4};
  t.positions = {a, a, a, a, a};
  t.held = {{1}, {1}, {1}, {1}, {1}};
  ClothTrack folded = t;
  folded.fold_holds();
  EXPECT_EQ(folded.times, (std::vector<double>{0, 4}));
  EXPECT_EQ(folded.held.size(), 2u);
  // A changed hold keeps every sample around it.
  t.held[2] = {};
  folded = t;
  folded.fold_holds();
  EXPECT_EQ(folded.times, t.times);
  // -0 equals +0; a NaN is never equal; two samples are never folded.
  t.held = {};
  t.positions = {a, {{-0.0f, 0, 0}}, a, {{NAN, 0, 0}}, {{NAN, 0, 0}}, b};
  t.times = {0, 1, 2, 3, 4, 5};
  folded = t;
  folded.fold_holds();
  EXPECT_EQ(folded.times, (std::vector<double>{0, 2, 3, 4, 5}));
  t.times = {0, 1};
  t.positions = {a, a};
  folded = t;
  folded.fold_holds();
  EXPECT_EQ(folded.times.size(), 2u);
}

}  // namespace cloth_cell_test
