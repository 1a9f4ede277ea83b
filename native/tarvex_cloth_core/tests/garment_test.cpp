// T-shirt garments: the cell counts with their rounding and neck parity,
// every refusal of a pattern, the panels and seams of single, shared and
// stitched garments, the round neck, and the placement of the panels.

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/tests/test_shirt.hpp"

namespace tarvex_cloth_core::garment {
namespace garment_test {

TShirtPattern shirt(GarmentLayers layers = GarmentLayers::Single, SeamJoin seams = SeamJoin::Shared,
                    NeckShape neck = NeckShape::Notch) {
  return testing::test_shirt(layers, seams, neck);
}

TEST(TShirtPatternCells, CountsAndNeckParity) {
  const auto k = shirt().cells();
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (GarmentCells{25, 30, 8, 10, 9, 5, 2, 8, NeckShape::Notch}));
  TShirtPattern p = shirt();
  p.neck_width = 0.2;  // 10 cells: 25 - 10 is odd, the neck grows to 11
  EXPECT_EQ(p.cells()->neck_width, 11u);
  EXPECT_EQ(p.cells()->shoulder, 7u);
  p.neck_width = 0.001;  // rounds to 0, kept at one cell (and even shoulders)
  EXPECT_EQ(p.cells()->neck_width, 1u);
  p.body_width = 0.03;  // 1.5 cells round half away from zero to 2
  p.neck_width = 0.01;
  EXPECT_EQ(p.cells().error().message(),
            "invalid parameter: neck width must leave a shoulder seam of at least one cell on each side");
}

TEST(TShirtPatternCells, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(TShirtPattern&);
    const char* text;
  };
  const Case cases[] = {
      {"zero spacing", [](TShirtPattern& p) { p.spacing = 0.0; }, "garment dimensions must be positive and finite"},
      {"NaN neck depth", [](TShirtPattern& p) { p.back_neck_depth = std::nan(""); },
       "garment dimensions must be positive and finite"},
      {"zero stitch length", [](TShirtPattern& p) { p.stitch_length = 0.0; },
       "seam and sleeve stiffness and stitch length must be finite and positive"},
      {"infinite seam stiffness", [](TShirtPattern& p) { p.seam_stiffness = INFINITY; },
       "seam and sleeve stiffness and stitch length must be finite and positive"},
      {"4097 cells", [](TShirtPattern& p) { p.sleeve_length = 4097 * 0.02; },
       "garment spacing is too fine for its dimensions"},
      {"1e308 long", [](TShirtPattern& p) { p.body_length = 1e308; }, "garment spacing is too fine for its dimensions"},
      {"sleeve as wide as the body is long", [](TShirtPattern& p) { p.sleeve_width = 0.6; },
       "sleeve width must be less than the body length"},
      {"neck as wide as the body", [](TShirtPattern& p) { p.neck_width = 0.48; },
       "neck width must leave a shoulder seam of at least one cell on each side"},
      {"neck deeper than the body", [](TShirtPattern& p) { p.front_neck_depth = 0.6; },
       "neck depth must be less than the body length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TShirtPattern p = shirt();
    c.edit(p);
    ASSERT_FALSE(p.cells());
    EXPECT_EQ(p.cells().error().message(), std::string("invalid parameter: ") + c.text);
    EXPECT_EQ(p.build().error().message(), std::string("invalid parameter: ") + c.text);
  }
  TShirtPattern at_limit = shirt();
  at_limit.sleeve_length = 4096 * 0.02;
  EXPECT_TRUE(at_limit.cells());
}

TEST(TShirtPatternBuild, SingleLayer) {
  const auto g = shirt().build();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->back().empty());
  EXPECT_TRUE(g->mesh().stitches().empty());
  for (const VertexInfo& v : g->vertex_info()) EXPECT_EQ(v.layer, GarmentPanel::Front);
  EXPECT_EQ(g->front().size(), g->mesh().vertex_count());
  EXPECT_EQ(g->vertex(GarmentPanel::Front, 0, 0), 0u);
  EXPECT_FALSE(g->vertex(GarmentPanel::Back, 0, 0));
  EXPECT_FALSE(g->vertex(GarmentPanel::Seam, 0, 0));
  EXPECT_FALSE(g->vertex(GarmentPanel::Front, -8, 0));  // sleeves hang from the shoulder only
  EXPECT_TRUE(g->vertex(GarmentPanel::Front, -8, 30));
  // The neck notch: 9 cells wide and 5 deep from the shoulder line.
  EXPECT_FALSE(g->vertex(GarmentPanel::Front, 12, 28));
  EXPECT_TRUE(g->vertex(GarmentPanel::Front, 12, 25));
  // Every triangle faces +y and carries the +z material axis.
  const auto& x = g->mesh().vertices();
  for (const auto& t : g->mesh().triangles()) {
    const double ny = (x[t[2]][0] - x[t[0]][0]) * (x[t[1]][2] - x[t[0]][2]) -
                      (x[t[1]][0] - x[t[0]][0]) * (x[t[2]][2] - x[t[0]][2]);
    EXPECT_GT(ny, 0.0);
  }
  EXPECT_EQ((*g->mesh().material_axes())[0], (Vec3{0, 0, 1}));
  const auto front_corner = x[*g->vertex(GarmentPanel::Front, 0, 0)];
  EXPECT_EQ(front_corner, (Vec3{-0.25, 0.0, -0.3}));
}

TEST(TShirtPatternBuild, SharedSeams) {
  TShirtPattern p = shirt(GarmentLayers::Sewn, SeamJoin::Shared);
  p.seam_stiffness = 0.25;
  p.sleeve_stiffness = 2.0;
  const auto g = p.build();
  ASSERT_TRUE(g);
  const auto& info = g->vertex_info();
  // Side seams are shared, the hem stays open.
  EXPECT_EQ(g->vertex(GarmentPanel::Front, 0, 5), g->vertex(GarmentPanel::Back, 0, 5));
  EXPECT_EQ(g->vertex(GarmentPanel::Seam, 0, 5), g->vertex(GarmentPanel::Front, 0, 5));
  EXPECT_NE(g->vertex(GarmentPanel::Front, 3, 0), g->vertex(GarmentPanel::Back, 3, 0));
  EXPECT_EQ(info[*g->vertex(GarmentPanel::Back, 3, 0)].layer, GarmentPanel::Back);
  // Cuffs stay open; the sleeve's lower edge is a seam.
  EXPECT_NE(g->vertex(GarmentPanel::Front, -8, 25), g->vertex(GarmentPanel::Back, -8, 25));
  EXPECT_EQ(g->vertex(GarmentPanel::Front, -4, 20), g->vertex(GarmentPanel::Back, -4, 20));
  // Both necks open: the back's shallower cut is open too.
  EXPECT_NE(g->vertex(GarmentPanel::Front, 12, 25), g->vertex(GarmentPanel::Back, 12, 28));
  // Hinges along a shared seam fold by π and carry the seam scale; sleeve
  // triangles carry the sleeve scale.
  int seam_hinges = 0;
  for (const auto& h : g->mesh().hinges()) {
    const bool seam = info[h.vertices[0]].layer == GarmentPanel::Seam && info[h.vertices[1]].layer == GarmentPanel::Seam;
    if (!seam) {
      EXPECT_EQ(h.stiffness, 1.0);
      continue;
    }
    ++seam_hinges;
    EXPECT_EQ(h.stiffness, 0.25);
    EXPECT_NEAR(std::fabs(h.rest_angle), std::numbers::pi, 1e-12);
  }
  EXPECT_GT(seam_hinges, 0);
  const auto regions = triangle_regions(g->mesh().triangles(), info);
  for (std::size_t t = 0; t < regions.size(); ++t) {
    EXPECT_EQ((*g->mesh().triangle_stiffness())[t], regions[t] == Region::Body ? 1.0 : 2.0);
  }
  // Placement: front up, back down, seams in the middle.
  const auto placed = g->placed_positions({1, 2, 3}, 0.01);
  ASSERT_TRUE(placed);
  for (std::size_t n = 0; n < placed->size(); ++n) {
    const double expect = info[n].layer == GarmentPanel::Front ? 0.005 : info[n].layer == GarmentPanel::Back ? -0.005 : 0.0;
    EXPECT_EQ((*placed)[n][1], 2.0 + expect);
  }
}

TEST(TShirtPatternBuild, StitchedSeams) {
  const auto g = shirt(GarmentLayers::Sewn, SeamJoin::Stitched).build();
  ASSERT_TRUE(g);
  const auto& info = g->vertex_info();
  std::set<std::uint32_t> stitched_front;
  for (const auto& s : g->mesh().stitches()) {
    EXPECT_EQ(info[s.vertices[0]].layer, GarmentPanel::Front);
    EXPECT_EQ(info[s.vertices[1]].layer, GarmentPanel::Back);
    EXPECT_EQ(info[s.vertices[0]].column, info[s.vertices[1]].column);
    EXPECT_EQ(info[s.vertices[0]].row, info[s.vertices[1]].row);
    EXPECT_EQ(s.rest_length, 0.001);
    stitched_front.insert(s.vertices[0]);
  }
  EXPECT_EQ(stitched_front.size(), g->mesh().stitches().size());
  EXPECT_TRUE(stitched_front.contains(*g->vertex(GarmentPanel::Front, 0, 5)));
  EXPECT_EQ(g->mesh().vertex_count(), g->front().size() + g->back().size());
  for (const VertexInfo& v : info) EXPECT_NE(v.layer, GarmentPanel::Seam);
  // Stitched seams keep apart: every hinge of the mesh is inside one panel.
  for (const auto& h : g->mesh().hinges()) EXPECT_NEAR(h.rest_angle, 0.0, 1e-12);
}

TEST(TShirtPatternBuild, RoundNeck) {
  for (auto layers : {GarmentLayers::Single, GarmentLayers::Sewn}) {
    for (auto seams : {SeamJoin::Shared, SeamJoin::Stitched}) {
      const auto g = shirt(layers, seams, NeckShape::Round).build();
      ASSERT_TRUE(g) << g.error().message();
      const GarmentCells& k = g->cells();
      const auto& x = g->mesh().vertices();
      // Points of the neck line moved onto the ellipse; the centre of the
      // ellipse, if a vertex, would stay.
      int on_ellipse = 0;
      for (std::size_t n = 0; n < x.size(); ++n) {
        const VertexInfo& v = g->vertex_info()[n];
        const double gx = (x[n][0] / 0.02 + k.body_width * 0.5 - (k.shoulder + k.neck_width / 2.0)) / (k.neck_width / 2.0);
        const double d = v.layer == GarmentPanel::Back ? k.back_neck_depth : k.front_neck_depth;
        const double gy = (k.body_length - (x[n][2] / 0.02 + k.body_length * 0.5)) / d;
        if (std::fabs(gx * gx + gy * gy - 1.0) < 1e-9 && v.row < static_cast<std::int32_t>(k.body_length)) ++on_ellipse;
      }
      EXPECT_GT(on_ellipse, 0);
    }
  }
}

TEST(GarmentPlacement, Refusals) {
  const auto g = shirt().build();
  const char* text = "invalid parameter: garment placement must be finite with a non-negative gap";
  EXPECT_EQ(g->placed_positions({0, 0, 0}, -1e-9).error().message(), text);
  EXPECT_EQ(g->placed_positions({0, 0, 0}, INFINITY).error().message(), text);
  EXPECT_EQ(g->placed_positions({0, std::nan(""), 0}, 0.0).error().message(), text);
  // A single layer ignores the gap; -0.0 is a gap of zero.
  const auto placed = g->placed_positions({0, 1, 0}, -0.0);
  ASSERT_TRUE(placed);
  EXPECT_EQ((*placed)[0][1], 1.0);
  EXPECT_EQ(*g->placed_positions({0, 0, 0}, 0.5), g->mesh().vertices());
}

}  // namespace garment_test
}  // namespace tarvex_cloth_core::garment
