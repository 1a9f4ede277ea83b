// Stock carving on a one-axis slide carrying a cutter through box, sphere
// and cylinder stocks: the grid and its fill, the checks and their order,
// the stage slicing, the boundary mesh's rectangles, colours and volume,
// a robot carried by its base track, and the staged display timeline.

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_collide/collider.hpp"
#include "zorvane_scene/carve/carve.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace carve_test_file {
namespace {

using namespace zorvane_scene;
using carve::CarveOptions;
using rollout::RobotTrack;
using rollout::SequenceTimeline;
using S = rollout::TrackSpan;
using scene_test::at;

// A slide along x whose tool link sits at the carriage; the cutter points
// up its +z.
constexpr const char* kSlide = R"(<robot name="slide">
  <link name="base"/>
  <link name="tool"/>
  <joint name="x" type="prismatic">
    <parent link="base"/><child link="tool"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" effort="10" velocity="1"/>
  </joint>
</robot>)";

// The slide's x over time, knots with zero velocity.
RobotTrack slide_track(std::vector<double> times, std::vector<double> xs) {
  // Each x becomes a one-joint knot with zero velocity, so the track lines up only when times and
  // xs have the same length.
  RobotTrack track;
  track.name = "slide";
  track.times = std::move(times);
  for (double x : xs) {
    track.positions.push_back({x});
    track.velocities.push_back({0.0});
  }
  return track;
}

// One slide robot at the identity base and one box stock named billet; SetUp builds a fresh scene
// for every test.
class SlideCell : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and gtest then skips the test body, so no test runs on a
  // half-built scene.
  void SetUp() override {
    model = scene_test::from_urdf_text(kSlide);
    ASSERT_TRUE(model);
    scene.add_robot(model, "slide", Pose::identity());
    tool = *model->link_index("tool");
    // 0.1 × 0.05 × 0.02 block whose top lies 5 mm above the tool point's
    // height, so the cutter cuts a slot 5 mm deep.
    ASSERT_TRUE(scene.add_obstacle("billet", scene_test::box(0.1, 0.05, 0.02), at(0, 0, -0.005)));
  }
  // Wraps one track in a single-sequence timeline of the given length. Robot index 0 in the carve
  // calls selects this track and the scene's only robot.
  SequenceTimeline cycle(RobotTrack track, double duration) {
    SequenceTimeline t;
    t.sequences = {"main"};
    t.robots = {std::move(track)};
    t.duration = duration;
    return t;
  }
  zorvane_model::RobotModelPtr model;
  zorvane_model::LinkIndex tool{0};
  Scene scene = Scene::empty();
};

// Signed volume of a closed mesh (divergence theorem).
double signed_volume(const zorvane_mesh::MeshData& m) {
  // Sums the signed tetrahedra from the origin to each triangle. With outward winding on a closed
  // mesh, the total is the enclosed volume wherever the origin lies, so it checks both winding and
  // closure.
  double v = 0;
  for (const auto& t : m.triangles) {
    const Eigen::Vector3d a(m.vertices[t[0]].data()), b(m.vertices[t[1]].data()), c(m.vertices[t[2]].data());
    v += a.dot(b.cross(c)) / 6;
  }
  return v;
}

// The slide parks at x = 0.5, clear of the billet, so nothing is cut. At 1 mm cells, 100·50·20 =
// 1e5 cells of 1e-9 m³ give 1e-4 m³, and each side merges into one rectangle of two triangles with
// four vertices of its own.
TEST_F(SlideCell, AnUntouchedBoxIsAllMaterialAndSixRectangles) {
  const auto carved = carve::carve_stock(scene, cycle(slide_track({0}, {0.5}), 2.0), "billet", 0, tool, {});
  ASSERT_TRUE(carved) << carved.error().message();
  EXPECT_NEAR(carved->initial_volume, 1e-4, 1e-12);  // 100 × 50 × 20 cells
  EXPECT_EQ(carved->removed_volume, 0.0);
  EXPECT_EQ(carved->remaining_volume, carved->initial_volume);
  EXPECT_TRUE(carved->stages.empty());
  EXPECT_EQ(carved->mesh.triangles.size(), 12u);
  EXPECT_EQ(carved->mesh.vertices.size(), 24u);
  for (const auto& c : carved->mesh.face_colors) EXPECT_EQ(c, CarveOptions{}.stock_color);
  EXPECT_NEAR(signed_volume(carved->mesh), 1e-4, 1e-12);
  EXPECT_TRUE(scene_test::near(carved->pose, at(0, 0, -0.005)));
}

// Each case breaks the earliest check, and often a later one as well (an unknown stock, a zero
// dt), to show that the first failing check in the documented order is the one reported.
TEST_F(SlideCell, ChecksRunInOrderBeforeAnyGrid) {
  const auto tl = cycle(slide_track({0}, {0}), 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    CarveOptions options;
    const char* stock;
    std::size_t stages;
    std::string message;
  };
  const auto with = [](double v, double r, double l, double dt) {
    CarveOptions o;
    o.voxel_size = v;
    o.cutter_radius = r;
    o.cutter_length = l;
    o.dt = dt;
    return o;
  };
  // The dt case needs 1 s / 1e-12 = 1e12 steps against the 1e7 cap. The stage case asks for 1e9
  // stages against the 10000 cap, with everything else valid.
  const std::vector<Case> cases{
      {with(0, 0, 0, 0), "nothing", 1, "voxel size must be positive, got 0"},
      {with(-0.001, 1, 1, 1), "billet", 1, "voxel size must be positive, got -0.001"},
      {with(inf, 1, 1, 1), "billet", 1, "voxel size must be positive, got inf"},
      {with(nan, 1, 1, 1), "billet", 1, "voxel size must be positive, got NaN"},
      {with(0.001, 0, 0.03, 0), "nothing", 1, "cutter radius/length must be positive"},
      {with(0.001, 0.004, nan, 0.01), "billet", 1, "cutter radius/length must be positive"},
      {with(0.001, 0.004, 0.03, 0), "nothing", 1, "dt must be positive, got 0"},
      {with(0.001, 0.004, 0.03, nan), "billet", 1, "dt must be positive, got NaN"},
      {with(0.001, 0.004, 0.03, 1e-12), "billet", 1,
       "the walk over 1 s at dt 0.000000000001 s takes 1000000000000 steps (cap 10000000); use a larger dt"},
      {with(0.001, 0.004, 0.03, 0.01), "billet", 1'000'000'000, "stage count 1000000000 is above the cap of 10000"},
      {with(0.001, 0.004, 0.03, 0.01), "nothing", 1, "unknown obstacle `nothing`"},
  };
  for (const auto& c : cases) {
    const auto r = carve::carve_stock_staged(scene, tl, c.stock, 0, tool, c.options, c.stages);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A 1 m cube at 10 µm voxels needs (1/1e-5)³ = 1e15 cells against the 5e7 cap, and the message
  // prints the full decimal count.
  ASSERT_TRUE(scene.add_obstacle("cube", scene_test::box(1, 1, 1), at(3, 0, 0)));
  const auto huge = carve::carve_stock(scene, tl, "cube", 0, tool, with(0.00001, 0.004, 0.03, 0.01));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "voxel size 0.00001 m over the stock needs 1000000000000000 cells (cap 50000000); use a coarser voxel");
  // (1/1e-300)³ is about 1e900, past the range of both integers and doubles, so only the error
  // kind is checked.
  const auto absurd = carve::carve_stock(scene, tl, "cube", 0, tool, with(1e-300, 0.004, 0.03, 0.01));
  ASSERT_FALSE(absurd);
  EXPECT_TRUE(absurd.error().is<carve::carve_error::TooManyCells>());
}

// The cutter waits at x = −0.06, clear of the billet's −0.05 edge by more than its 4 mm radius,
// sweeps to +0.06 between 3 and 6 s, then stays there. Of the four 2.5 s slices, only [2.5, 5] and
// [5, 7.5] cut, giving two stages.
TEST_F(SlideCell, StagesAreTakenOnlyForSlicesThatCutAtTheirLastCut) {
  // Out of reach until 3 s, across the block by 6 s, then out again.
  const auto tl = cycle(slide_track({0, 3, 6, 10}, {-0.06, -0.06, 0.06, 0.06}), 10.0);
  const auto carved = carve::carve_stock_staged(scene, tl, "billet", 0, tool, {}, 4);
  ASSERT_TRUE(carved) << carved.error().message();
  ASSERT_EQ(carved->stages.size(), 2u);
  EXPECT_NEAR(carved->stages[0].time, 5.0, 1e-6);  // still cutting at the slice's end
  EXPECT_GT(carved->stages[1].time, 5.0);  // not the slice's end, 7.5
  EXPECT_LT(carved->stages[1].time, 6.0);
  EXPECT_LT(carved->stages[0].removed_volume, carved->stages[1].removed_volume);
  EXPECT_EQ(carved->stages[1].removed_volume, carved->removed_volume);
  // The final mesh equals the last stage's mesh, since no later slice removed material.
  EXPECT_EQ(carved->mesh, carved->stages[1].mesh);
  // The slot: 8 mm wide (cells within 4 mm of the axis), 5 mm deep, the
  // whole length of the block.
  const double cell = 1e-9;
  // The expected slot is 100 × 8 × 5 cells at 1e-9 m³ each, 4e-6 m³; the tolerance of ±100·2·5
  // cells allows a width of 6 to 10 cells.
  EXPECT_NEAR(carved->removed_volume, 100 * 8 * 5 * cell, 100 * 2 * 5 * cell);
  EXPECT_NEAR(carved->removed_volume + carved->remaining_volume, carved->initial_volume, 1e-15);
  // Mesh volume matching the remaining volume to 1e-12 shows that the slot's faces close the
  // surface and face outward.
  EXPECT_NEAR(signed_volume(carved->mesh), carved->remaining_volume, 1e-12);
  // Machined faces are the slot's walls and floor (block-local z from
  // 0.005 up to the top at 0.01): none lies in the block's top skin.
  std::size_t cut = 0;
  // Each cut-coloured triangle must lie within 4.5 mm of the slot axis in y and at or above the
  // floor at stock-frame z = 0.005. No triangle may have all three vertices on the top at z =
  // 0.01.
  for (std::size_t f = 0; f < carved->mesh.triangles.size(); ++f) {
    if (carved->mesh.face_colors[f] != CarveOptions{}.cut_color) continue;
    ++cut;
    bool on_top = true;
    for (const auto v : carved->mesh.triangles[f]) {
      const auto& p = carved->mesh.vertices[v];
      EXPECT_LE(std::abs(p[1]), 0.0045);
      EXPECT_GE(p[2], 0.005 - 1e-12);
      on_top = on_top && std::abs(p[2] - 0.01) < 1e-12;
    }
    EXPECT_FALSE(on_top);
  }
  EXPECT_GT(cut, 0u);
  // The one-slice form must remove exactly the same volume and keep no stages.
  const auto one = carve::carve_stock(scene, tl, "billet", 0, tool, {});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->stages.empty());
  EXPECT_EQ(one->removed_volume, carved->removed_volume);
}

// The base track holds the slide at y = 0.2 for the whole second, so the cutter passes beside the
// 0.05 m wide billet. Without the track, the robot stands at its scene base and cuts.
TEST_F(SlideCell, ARobotOnATrackCutsFromWhereItRides) {
  auto track = slide_track({0, 1}, {-0.06, 0.06});
  // Carried 0.2 m sideways by its base track: the cutter passes beside the
  // block, which keeps its scene pose.
  track.base = std::vector<S>{S{S::Hold{0, 1, at(0, 0.2, 0)}}};
  auto carved = carve::carve_stock(scene, cycle(track, 1.0), "billet", 0, tool, {});
  ASSERT_TRUE(carved);
  EXPECT_EQ(carved->removed_volume, 0.0);
  track.base = std::nullopt;
  carved = carve::carve_stock(scene, cycle(track, 1.0), "billet", 0, tool, {});
  ASSERT_TRUE(carved);
  EXPECT_GT(carved->removed_volume, 0.0);
}

// Both stocks sit well away from the parked slide, so nothing is cut. Counted volumes must be
// within 2 % of 4/3·π·0.02³ and π·0.01²·0.04, and each mesh must enclose exactly the counted
// cells.
TEST_F(SlideCell, RoundStocksFillByContainment) {
  ASSERT_TRUE(scene.add_obstacle("ball", zorvane_model::Sphere{0.02}, at(1, 0, 0)));
  ASSERT_TRUE(scene.add_obstacle("rod", zorvane_model::Cylinder{0.01, 0.04}, at(2, 0, 0)));
  const auto tl = cycle(slide_track({0}, {0.5}), 1.0);
  const double pi = std::numbers::pi;
  for (const auto& [name, volume] : {std::pair{"ball", 4.0 / 3 * pi * 8e-6}, std::pair{"rod", pi * 1e-4 * 0.04}}) {
    const auto carved = carve::carve_stock(scene, tl, name, 0, tool, {});
    ASSERT_TRUE(carved) << name;
    EXPECT_NEAR(carved->initial_volume, volume, volume * 0.02) << name;
    EXPECT_NEAR(signed_volume(carved->mesh), carved->initial_volume, 1e-12) << name;
  }
}

// Two cells along x at 0.5 m, with only the first now material. With initial {1,0}, every face is
// skin and the cube holds 0.5³ = 0.125 m³. With initial {1,1}, the face at x = 0.5 looks onto a
// former material cell, so its two triangles take the cut colour.
TEST(BoundaryMesh, OneCellAndItsMachinedNeighbour) {
  carve::VoxelGrid grid;
  grid.voxel_size = 0.5;
  grid.n = {2, 1, 1};
  grid.cells = {1, 0};
  const std::array<float, 3> skin{1, 0, 0}, cut{0, 0, 1};
  // Alone: six unit rectangles, every face its own four vertices.
  auto mesh = carve::boundary_mesh(grid, std::vector<std::uint8_t>{1, 0}, skin, cut);
  EXPECT_EQ(mesh.triangles.size(), 12u);
  EXPECT_EQ(mesh.vertices.size(), 24u);
  EXPECT_NEAR(signed_volume(mesh), 0.125, 1e-15);
  for (const auto& c : mesh.face_colors) EXPECT_EQ(c, skin);
  // The neighbour at +x was material once: that face is machined.
  mesh = carve::boundary_mesh(grid, std::vector<std::uint8_t>{1, 1}, skin, cut);
  std::size_t machined = 0;
  for (std::size_t f = 0; f < mesh.triangles.size(); ++f) {
    if (mesh.face_colors[f] != cut) continue;
    ++machined;
    for (const auto v : mesh.triangles[f]) EXPECT_EQ(mesh.vertices[v][0], 0.5);
  }
  EXPECT_EQ(machined, 2u);
}

// Each case checks that the part's spans are replaced and that one track per stage name is
// appended after the existing objects, in order. A stage at time 0 leaves the part with a
// zero-length hold before it is hidden.
TEST(StagedTimeline, WindowsFollowTheStageTimes) {
  SequenceTimeline base;
  base.duration = 10;
  base.objects = {{"other", {}}, {"part", {S{S::Hold{0, 10, at(9, 9, 9)}}}}};
  const Pose P = at(1, 2, 3);
  using Spans = std::vector<S>;
  struct Case {
    std::vector<std::string> names;
    std::vector<double> times;
    Spans part;
    std::vector<Spans> stages;
  };
  const std::vector<Case> cases{
      {{}, {}, {S{S::Hold{0, 10, P}}}, {}},
      {{"s0"}, {4}, {S{S::Hold{0, 4, P}}, S{S::Hidden{4, 10, P}}}, {{S{S::Hidden{0, 4, P}}, S{S::Hold{4, 10, P}}}}},
      {{"s0"}, {0}, {S{S::Hold{0, 0, P}}, S{S::Hidden{0, 10, P}}}, {{S{S::Hold{0, 10, P}}}}},
      {{"a", "b", "c"},
       {2, 5, 8},
       {S{S::Hold{0, 2, P}}, S{S::Hidden{2, 10, P}}},
       {{S{S::Hidden{0, 2, P}}, S{S::Hold{2, 5, P}}, S{S::Hidden{5, 10, P}}},
        {S{S::Hidden{0, 5, P}}, S{S::Hold{5, 8, P}}, S{S::Hidden{8, 10, P}}},
        {S{S::Hidden{0, 8, P}}, S{S::Hold{8, 10, P}}}}},
  };
  for (const auto& c : cases) {
    const auto out = carve::staged_timeline(base, "part", P, c.names, c.times);
    ASSERT_EQ(out.objects.size(), 2 + c.names.size());
    EXPECT_EQ(out.objects[0].name, "other");
    EXPECT_EQ(out.objects[1].name, "part");
    EXPECT_EQ(out.objects[1].spans, c.part);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(out.objects[2 + i].name, c.names[i]);
      EXPECT_EQ(out.objects[2 + i].spans, c.stages[i]);
    }
    EXPECT_EQ(out.duration, 10);
  }
}

}  // namespace
}  // namespace carve_test_file

namespace carve_test_file {
namespace {

// A box with half-extents 1, 2, 3 built from its eight corners, both as a convex hull and as a
// closed 12-triangle mesh. Points just inside a corner and just outside along x and z test
// containment for each form.
TEST(ShapeContains, HullsAndMeshesEncloseTheirInsides) {
  using zorvane_collide::Shape;
  std::vector<Eigen::Vector3d> corners;
  // Bits 0, 1 and 2 of i pick the signs of x, y and z; the triangle indices below follow this
  // corner numbering.
  for (int i = 0; i < 8; ++i) corners.emplace_back(i & 1 ? 1 : -1, i & 2 ? 2 : -2, i & 4 ? 3 : -3);
  const auto hull = Shape::convex_hull(corners);
  ASSERT_TRUE(hull);
  std::vector<std::array<std::uint32_t, 3>> tris{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  const auto mesh = Shape::trimesh(corners, tris);
  ASSERT_TRUE(mesh);
  for (const auto* s : {hull->get(), mesh->get()}) {
    EXPECT_TRUE(zorvane_collide::shape_contains(*s, Eigen::Vector3d(0, 0, 0)));
    EXPECT_TRUE(zorvane_collide::shape_contains(*s, Eigen::Vector3d(0.9, -1.9, 2.9)));
    EXPECT_FALSE(zorvane_collide::shape_contains(*s, Eigen::Vector3d(1.1, 0, 0)));
    EXPECT_FALSE(zorvane_collide::shape_contains(*s, Eigen::Vector3d(0, 0, -3.1)));
  }
}

}  // namespace
}  // namespace carve_test_file
