// Cloth meshes and sheets: every refusal of mesh construction in its order
// with its text, the derived edges, hinges and lumped areas on small meshes
// worked by hand, the grid builder's layout and limits, and the all-or-nothing
// mesh edits.

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/mesh.hpp"

namespace tarvex_cloth_core::mesh {
namespace cloth_mesh_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a construction result into one comparable string: "ok" on success, otherwise the full
// message with its "invalid cloth mesh: " prefix. A single EXPECT_EQ then checks both the outcome
// and the exact text.
std::string mesh_error(std::vector<Vec3> v, std::vector<Triangle> t) {
  auto m = ClothMesh::make(std::move(v), std::move(t));
  return m ? std::string("ok") : m.error().message();
}

// Each of the twelve texts, reached by the smallest mesh that shows it.
TEST(ClothMeshMake, RefusalsInCheckOrder) {
  const Vec3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
  struct Case {
    const char* name;
    std::vector<Vec3> v;
    std::vector<Triangle> t;
    const char* text;
  };
  // Several cases break more than one rule, so each one also pins the check order. "two vertices"
  // repeats an index but fails the count check first. "NaN before a bad index" holds index 7, yet
  // the finiteness text wins. "huge coordinates" gives a cross product of 1e308 × 1e308, which
  // overflows to infinity. "third triangle on an edge" puts three triangles on edge 0-1. "same
  // direction twice" walks 0→1 in both triangles. "unused vertex" leaves z unreferenced.
  const Case cases[] = {
      {"two vertices", {o, x}, {{0, 1, 1}}, "at least three vertices and one triangle are required"},
      {"no triangle", {o, x, y}, {}, "at least three vertices and one triangle are required"},
      {"NaN before a bad index", {o, x, {0, kNaN, 0}}, {{0, 1, 7}}, "non-finite vertex"},
      {"infinite vertex", {o, x, {0, INFINITY, 0}}, {{0, 1, 2}}, "non-finite vertex"},
      {"index out of range", {o, x, y}, {{0, 1, 3}}, "triangle index out of bounds"},
      {"repeated vertex", {o, x, y}, {{0, 1, 1}}, "repeated triangle vertex"},
      {"reversed duplicate", {o, x, y}, {{0, 1, 2}, {2, 1, 0}}, "duplicate triangle"},
      {"collinear", {o, x, {2, 0, 0}}, {{0, 1, 2}}, "zero or non-finite triangle area"},
      {"huge coordinates overflow the area", {o, {1e308, 0, 0}, {0, 1e308, 0}}, {{0, 1, 2}},
       "zero or non-finite triangle area"},
      {"third triangle on an edge", {o, x, y, z, {0, -1, 0}}, {{0, 1, 2}, {1, 0, 3}, {1, 0, 4}}, "non-manifold edge"},
      {"same direction twice", {o, x, y, z}, {{0, 1, 2}, {0, 1, 3}}, "inconsistent triangle winding"},
      {"unused vertex", {o, x, y, z}, {{0, 1, 2}}, "isolated vertex or invalid accumulated area"},
      // A subnormal edge beside a long one: the triangle has an area, its
      // short edge no length.
      {"subnormal edge", {o, {1e-308, 0, 0}, {0, 1e150, 0}}, {{0, 1, 2}}, "invalid edge length"},
      // The wing of the first triangle is 1e-310 above a 1e150 edge: the
      // hinge gradient |E| / |N1| overflows.
      {"overflowing hinge gradient", {o, {1e150, 0, 0}, {0, 1e-310, 0}, {0, -1, 0}}, {{0, 1, 2}, {1, 0, 3}},
       "degenerate rest hinge"},
  };
  // Every case shares one assertion, so the trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mesh_error(c.v, c.t), std::string("invalid cloth mesh: ") + c.text);
  }
}

// A right triangle with legs 2 and 3 has area 3. Each vertex gets a lumped third of that, which is
// 1. The edges carry rest lengths 2 and 3, equal to the legs. A single triangle has no interior
// edge, so there are no hinges. Every vertex maps to triangle 0.
TEST(ClothMeshMake, OneTriangle) {
  auto m = ClothMesh::make({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}, {{0, 1, 2}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->edges().size(), 3u);
  EXPECT_TRUE(m->hinges().empty());
  EXPECT_EQ(m->area(), 3.0);
  for (double a : m->vertex_areas()) EXPECT_EQ(a, 1.0);
  EXPECT_EQ(m->vertex_triangle(), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(m->edges()[0], (Edge{{0, 1}, 2.0, 1.0}));
  EXPECT_EQ(m->edges()[1], (Edge{{0, 2}, 3.0, 1.0}));
  // The expected values 2, 1, 0 are the vertices opposite edges {0,1}, {0,2} and {1,2}.
  EXPECT_EQ(m->edge_opposite(), (std::vector<std::uint32_t>{2, 1, 0}));
  // A freshly made mesh has no stitches, material axes or per-triangle stiffness until the edit
  // calls below set them.
  EXPECT_TRUE(m->stitches().empty());
  EXPECT_FALSE(m->material_axes());
  EXPECT_FALSE(m->triangle_stiffness());
}

// (0, 1, 2) and (1, 0, 3) in a plane give one flat hinge a→b = 0→1; lifting
// vertex 3 gives the sign of ê · (N̂1 × N̂2).
TEST(ClothMeshMake, HingeAngles) {
  // A lift of 0 gives a flat hinge with angle 0. A lift of 1 gives atan2(-1, 1) = -π/4, and a lift
  // of -1 gives +π/4, so the sign follows the side vertex 3 is lifted to.
  for (double lift : {0.0, 1.0, -1.0}) {
    SCOPED_TRACE(lift);
    auto m = ClothMesh::make({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, lift}}, {{0, 1, 2}, {1, 0, 3}});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->hinges().size(), 1u);
    const Hinge& h = m->hinges()[0];
    // The shared edge's endpoints 0 and 1 come first. They are followed by the wing of the first
    // triangle (2) and then the wing of the second (3).
    EXPECT_EQ(h.vertices, (std::array<std::uint32_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(h.stiffness, 1.0);
    // N1 = +z; N2 = (x3 - x0) × E turns about +x by the lift: atan2(-lift, 1).
    EXPECT_NEAR(h.rest_angle, std::atan2(-lift, 1.0), 1e-15);
  }
  // Two panels lying on each other fold by π.
  auto folded = ClothMesh::make({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, 1, 1e-9}}, {{0, 1, 2}, {1, 0, 3}});
  // Vertex 3 sits 1e-9 above vertex 2, so the second panel lies on the first. fabs is used because
  // the sign of an angle this close to π can fall either way.
  ASSERT_TRUE(folded);
  EXPECT_NEAR(std::fabs(folded->hinges()[0].rest_angle), std::numbers::pi, 1e-6);
}

TEST(GridBuilderBuild, ThreeByTwoLayout) {
  // Three columns and two rows of vertices give 6 vertices and two quads, each split into two
  // triangles. Width 2 runs along x and length 1 along z, so vertex index = row × columns +
  // column. Vertex 5 (row 1, column 2) therefore sits at (2, 0, 1).
  GridBuilder g{.columns = 3, .rows = 2, .width = 2.0, .length = 1.0};
  auto m = g.build();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->vertices().size(), 6u);
  EXPECT_EQ(m->triangles(), (std::vector<Triangle>{{0, 3, 1}, {1, 3, 4}, {1, 4, 2}, {2, 4, 5}}));
  // A disc with 6 vertices and 4 triangles has 9 edges (V − E + F = 1). The 3 interior ones each
  // become a hinge.
  EXPECT_EQ(m->edges().size(), 9u);
  ASSERT_EQ(m->hinges().size(), 3u);
  std::vector<std::array<std::uint32_t, 2>> shared;
  for (const Hinge& h : m->hinges()) {
    shared.push_back({std::min(h.vertices[0], h.vertices[1]), std::max(h.vertices[0], h.vertices[1])});
    EXPECT_EQ(h.rest_angle, 0.0);
  }
  // The pairs are the two quad diagonals {1,3} and {2,4} and the interior column edge {1,4}. They
  // are sorted here because a hinge may list its edge in either direction.
  EXPECT_EQ(shared, (std::vector<std::array<std::uint32_t, 2>>{{1, 3}, {1, 4}, {2, 4}}));
  EXPECT_EQ(m->vertices()[5], (Vec3{2.0, 0.0, 1.0}));
  EXPECT_EQ(m->area(), 2.0);
  // Triangle normals point along axis_v × axis_u = +y.
  const auto& v = m->vertices();
  for (const Triangle& t : m->triangles()) {
    const Vec3 a = v[t[0]], b = v[t[1]], c = v[t[2]];
    // This is the y component of (b − a) × (c − a). For triangle (0, 3, 1) it is 1 × 1 − 0 × 0 =
    // 1.
    const double ny = (c[0] - a[0]) * (b[2] - a[2]) - (b[0] - a[0]) * (c[2] - a[2]);
    EXPECT_GT(ny, 0.0);
  }
}

TEST(GridBuilderBuild, Refusals) {
  struct Case {
    const char* name;
    GridBuilder g;
    const char* text;
  };
  // Fields left out take the builder's defaults, so each case changes one thing. 65536 × 65536 =
  // 2^32 vertices does not fit a 32-bit index. SIZE_MAX × 3 would wrap but is still refused. The
  // two axis-length cases put the tolerance on the squared length between 8e-6 (accepted) and 2e-5
  // (refused). "axes 2e-5 apart" makes the dot product with the x axis 2e-5. A NaN origin passes
  // the builder's own checks, and mesh construction refuses it with its prefix.
  const Case cases[] = {
      {"one column", {.columns = 1}, "invalid parameter: grid dimensions"},
      // 2^32 vertices: refused before anything is allocated.
      {"2^32 vertices", {.columns = 65536, .rows = 65536}, "invalid parameter: grid dimensions"},
      {"overflowing product", {.columns = std::numeric_limits<std::size_t>::max(), .rows = 3},
       "invalid parameter: grid dimensions"},
      {"zero width", {.width = 0.0}, "invalid parameter: grid size"},
      {"NaN length", {.length = kNaN}, "invalid parameter: grid size"},
      {"axis 2e-5 long", {.axis_u = {std::sqrt(1.00002), 0, 0}}, "invalid parameter: grid axes must be orthonormal"},
      {"axes 2e-5 apart", {.axis_v = {2e-5, 0, 1}}, "invalid parameter: grid axes must be orthonormal"},
      {"NaN axis", {.axis_v = {kNaN, 0, 1}}, "invalid parameter: grid axes must be orthonormal"},
      {"NaN origin", {.origin = {kNaN, 0, 0}}, "invalid cloth mesh: non-finite vertex"},
      {"axis 8e-6 long passes", {.axis_u = {std::sqrt(1.000008), 0, 0}}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.g.build();
    EXPECT_EQ(m ? std::string("ok") : m.error().message(), c.text);
  }
}

// The defaults are valid, so the result is dereferenced unchecked. It is one quad of 4 vertices
// split into the two triangles named below.
ClothMesh square() {
  auto m = GridBuilder{.columns = 2, .rows = 2}.build();
  return *m;
}

TEST(ClothMeshEdits, StitchesAllOrNothing) {
  ClothMesh m = square();
  struct Case {
    const char* name;
    std::vector<Stitch> s;
    const char* text;
  };
  // In "same vertex" the valid stitch {2,3} comes before the bad one. The emptiness check after
  // each case shows that none of a failing call's stitches are kept.
  const Case cases[] = {
      {"reversed duplicate in one call", {{{0, 1}, 0.1}, {{1, 0}, 0.2}}, "duplicate stitch"},
      {"same vertex", {{{2, 3}, 0.1}, {{2, 2}, 0.1}}, "stitch must join two distinct vertices of the mesh"},
      {"out of range", {{{0, 4}, 0.1}}, "stitch must join two distinct vertices of the mesh"},
      {"zero length", {{{0, 3}, 0.0}}, "stitch rest length must be finite and positive"},
      {"infinite length", {{{0, 3}, INFINITY}}, "stitch rest length must be finite and positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.add_stitches(c.s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid parameter: ") + c.text);
    EXPECT_TRUE(m.stitches().empty());
  }
  const std::vector<Stitch> ok{{{3, 0}, 0.1}};
  // {3,0} is accepted, and the later {0,3} counts as the same stitch. The stored list keeps {3,0}
  // as given, without reordering it.
  ASSERT_TRUE(m.add_stitches(ok));
  const std::vector<Stitch> again{{{0, 3}, 0.2}};
  EXPECT_EQ(m.add_stitches(again).error().message(), "invalid parameter: duplicate stitch");
  EXPECT_EQ(m.stitches(), ok);
}

TEST(ClothMeshEdits, MaterialAxesAndStiffness) {
  ClothMesh m = square();
  const std::vector<Vec3> axes{{0, 0, 2}, {3, 0, 0}};
  // Axes are stored normalized, so (0,0,2) becomes (0,0,1) and (3,0,0) becomes (1,0,0).
  ASSERT_TRUE(m.set_material_axes(std::span<const Vec3>(axes)));
  EXPECT_EQ((*m.material_axes())[0], (Vec3{0, 0, 1}));
  const std::vector<Vec3> zero{{0, 0, 1}, {0, 0, 0}};
  EXPECT_EQ(m.set_material_axes(std::span<const Vec3>(zero)).error().message(),
            "invalid parameter: material axes must be finite and non-zero");
  const std::vector<Vec3> one{{0, 0, 1}};
  EXPECT_EQ(m.set_material_axes(std::span<const Vec3>(one)).error().message(),
            "invalid parameter: one material axis per triangle");
  // Both failed calls left the earlier axes in place.
  EXPECT_EQ((*m.material_axes())[1], (Vec3{1, 0, 0}));
  ASSERT_TRUE(m.set_material_axes(std::nullopt));
  EXPECT_FALSE(m.material_axes());

  // Triangle 1 gets 0, so the whole call fails and no per-triangle stiffness is created.
  EXPECT_EQ(m.scale_triangle_stiffness([](std::uint32_t t) { return t == 1 ? 0.0 : 2.0; }).error().message(),
            "invalid parameter: triangle stiffness scale must be finite and positive");
  EXPECT_FALSE(m.triangle_stiffness());
  ASSERT_TRUE(m.scale_triangle_stiffness([](std::uint32_t t) { return t + 2.0; }));
  ASSERT_TRUE(m.scale_triangle_stiffness([](std::uint32_t) { return 0.5; }));
  // Scales compose by multiplication from 1: t + 2 gives {2, 3}, and × 0.5 then gives {1, 1.5}.
  EXPECT_EQ(*m.triangle_stiffness(), (std::vector<double>{1.0, 1.5}));

  EXPECT_EQ(m.scale_hinge_stiffness([](const Hinge&) { return kNaN; }).error().message(),
            "invalid parameter: hinge stiffness scale must be finite and positive");
  ASSERT_TRUE(m.scale_hinge_stiffness([](const Hinge&) { return 3.0; }));
  // The square has one hinge. Its stiffness starts at 1 and becomes 3.
  EXPECT_EQ(m.hinges()[0].stiffness, 3.0);
}

TEST(ClothMeshEdits, MaterialTriangle) {
  // Triangles (0, 2, 1) and (1, 2, 3).
  ClothMesh m = square();
  using F = std::vector<std::uint32_t>;
  // A list of more than three entries comes back as its first three, unchecked against the mesh.
  EXPECT_EQ(m.material_triangle(F{5, 6, 7, 8}), (Triangle{5, 6, 7}));
  // {2,1} both lie in triangle (0,2,1) and {3,1} in (1,2,3). In both cases the result is the pair
  // in ascending order followed by the triangle's remaining vertex.
  EXPECT_EQ(m.material_triangle(F{2, 1}), (Triangle{1, 2, 0}));
  EXPECT_EQ(m.material_triangle(F{3, 1}), (Triangle{1, 3, 2}));
  // 0 and 3 share no triangle.
  EXPECT_FALSE(m.material_triangle(F{0, 3}));
  // Vertex 3 lies only in triangle (1,2,3), which is returned. Vertex 4 does not exist, and an
  // empty list yields nothing.
  EXPECT_EQ(m.material_triangle(F{3}), (Triangle{1, 2, 3}));
  EXPECT_FALSE(m.material_triangle(F{4}));
  EXPECT_FALSE(m.material_triangle(F{}));
}

}  // namespace cloth_mesh_test
}  // namespace tarvex_cloth_core::mesh
