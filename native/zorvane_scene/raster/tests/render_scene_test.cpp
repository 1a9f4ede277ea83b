// The software renderer: render scenes (body order, ids, tessellation counts,
// the mesh cache and decimation) and the rasteriser (depth along the optical
// axis through pixel centres, near clipping, the far bound, first-drawn wins
// ties, visible and enabled flags, two-sided flat shading, shadows, points).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/raster/render_scene.hpp"
#include "zorvane_scene/raster/segmentation.hpp"
#include "zorvane_scene/scene.hpp"

namespace render_scene_test_file {
namespace {

using zorvane_base::Pose;
using zorvane_scene::Scene;
namespace raster = zorvane_scene::raster;
using raster::RenderGeometry;

Pose at(double x, double y, double z) {
  Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  return p;
}

zorvane_model::Box box(double x, double y, double z) { return zorvane_model::Box{Eigen::Vector3d(x, y, z)}; }

zorvane_scene::seq::Camera camera(double fov = 90, double near = 0.05, double far = 30) {
  zorvane_scene::seq::Camera c;
  c.name = "cam";
  c.fov_deg = fov;
  c.resolution = {64, 48};
  c.near = near;
  c.far = far;
  return c;
}

zorvane_model::RobotModelPtr two_link_robot() {
  auto model = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="r">
    <link name="base">
      <visual><geometry><box size="0.2 0.2 0.2"/></geometry></visual>
      <visual><origin xyz="0 0 0.2"/><geometry><sphere radius="0.05"/></geometry></visual>
      <visual><geometry><cylinder radius="0.05" length="0.1"/></geometry></visual>
      <collision><geometry><box size="0.3 0.3 0.3"/></geometry></collision>
    </link>
    <link name="bare"/>
    <link name="tool"><visual><geometry><box size="0.1 0.1 0.1"/></geometry></visual></link>
    <joint name="a" type="fixed"><parent link="base"/><child link="bare"/></joint>
    <joint name="b" type="revolute"><parent link="bare"/><child link="tool"/><origin xyz="0 0 1"/>
      <axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
  </robot>)");
  EXPECT_TRUE(model) << (model ? "" : model.error().message());
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
}

TEST(RenderScene, BodiesIdsAndTessellationCounts) {
  Scene s;
  ASSERT_TRUE(s.add_obstacle("a", box(1, 1, 1), at(0, 0, 0)));
  ASSERT_TRUE(s.add_obstacle("gone", box(1, 1, 1), at(0, 0, 0)));
  s.obstacles[1].geometry = zorvane_model::Mesh{"/nonexistent/part.stl", Eigen::Vector3d::Ones()};
  ASSERT_TRUE(s.add_obstacle("c", zorvane_model::Sphere{0}, at(0, 0, 0)));
  s.add_robot(two_link_robot(), std::nullopt, Pose::identity());
  const auto scene = raster::RenderScene::build(s, RenderGeometry::Visual, std::nullopt);
  // Obstacle ids 1..3 (the unloadable mesh keeps its id), then links 4, 5, 6.
  std::vector<std::pair<std::int32_t, std::size_t>> got;
  for (const auto& b : scene.bodies()) got.emplace_back(b.id, b.triangles->size());
  const std::vector<std::pair<std::int32_t, std::size_t>> expect{{1, 12}, {3, 528}, {4, 12}, {4, 528}, {4, 96}, {6, 12}};
  EXPECT_EQ(got, expect);
  EXPECT_EQ(scene.triangle_count(), 12u + 528 + 12 + 528 + 96 + 12);
  // The sphere element sits 0.2 above the link: its list was moved.
  double top = -1;
  for (const auto& t : *scene.bodies()[3].triangles) top = std::max({top, t.p[0].z(), t.p[1].z(), t.p[2].z()});
  EXPECT_NEAR(top, 0.25, 1e-12);
  const auto collision = raster::RenderScene::build(s, RenderGeometry::Collision, std::nullopt);
  ASSERT_EQ(collision.bodies().size(), 3u);
  EXPECT_EQ(collision.bodies()[2].id, 4);
  const std::vector<std::pair<std::string, std::int32_t>> ids{{"a", 1}, {"gone", 2}, {"c", 3},
                                                               {"r/base", 4}, {"r/bare", 5}, {"r/tool", 6}};
  EXPECT_EQ(raster::segmentation_ids(s), ids);
}

TEST(RenderScene, UnreadableVisualsStandInByTheirCollisionShapes) {
  // A link with a visual mesh no reader takes (COLLADA) is drawn by its
  // collision shapes instead of all its visuals, in that visual's colour;
  // one with no collision shape to stand in is left out. One warning
  // names both; the collision scene is as it was.
  zorvane_test::TempDir dir;
  const std::string dae = dir.write("arm.dae", "<COLLADA/>").string();
  const std::string gone = (dir.path() / "gone.stl").string();
  auto model = zorvane_model::RobotModel::from_urdf_str(zorvane_base::cat(R"(<robot name="r">
    <material name="red"><color rgba="1 0 0 1"/></material>
    <link name="arm">
      <visual><geometry><sphere radius="0.05"/></geometry></visual>
      <visual><geometry><mesh filename=")", dae, R"("/></geometry><material name="red"/></visual>
      <collision><origin xyz="0 0 0.5"/><geometry><box size="0.1 0.1 1"/></geometry></collision>
      <collision><geometry><sphere radius="0.1"/></geometry></collision>
    </link>
    <link name="ghost"><visual><geometry><mesh filename=")", gone, R"("/></geometry></visual></link>
    <link name="tool"><visual><geometry><box size="0.1 0.1 0.1"/></geometry></visual></link>
    <joint name="a" type="fixed"><parent link="arm"/><child link="ghost"/></joint>
    <joint name="b" type="fixed"><parent link="ghost"/><child link="tool"/></joint>
  </robot>)"));
  ASSERT_TRUE(model) << model.error().message();
  Scene s;
  s.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)), std::nullopt, Pose::identity());
  const auto scene = raster::RenderScene::build(s, RenderGeometry::Visual, std::nullopt);
  std::vector<std::pair<std::int32_t, std::size_t>> got;
  for (const auto& b : scene.bodies()) got.emplace_back(b.id, b.triangles->size());
  EXPECT_EQ(got, (std::vector<std::pair<std::int32_t, std::size_t>>{{1, 12}, {1, 528}, {3, 12}}));
  const std::array<float, 3> red{1, 0, 0};
  EXPECT_EQ(scene.bodies()[0].color, red);
  double top = -1;
  for (const auto& t : *scene.bodies()[0].triangles) top = std::max({top, t.p[0].z(), t.p[1].z(), t.p[2].z()});
  EXPECT_NEAR(top, 1.0, 1e-12);  // the box moved by its collision origin
  ASSERT_EQ(scene.stand_ins().size(), 2u);
  EXPECT_EQ(scene.stand_ins()[0].mesh, dae);
  EXPECT_TRUE(scene.stand_ins()[0].drawn);
  EXPECT_FALSE(scene.stand_ins()[1].drawn);
  EXPECT_EQ(raster::stand_in_warning(s, scene),
            zorvane_base::cat("pictures draw these links by their collision shapes, as their visual meshes cannot be "
                              "read: `r/arm` (", dae, ": unsupported mesh format `dae` (stl/obj)); they leave out "
                              "these links, whose visual meshes cannot be read and whose collision shapes give nothing to draw "
                              "either: "
                              "`r/ghost` (", gone, ": No such file or directory (os error 2))"));
  const auto collision = raster::RenderScene::build(s, RenderGeometry::Collision, std::nullopt);
  EXPECT_EQ(collision.bodies().size(), 2u);
  EXPECT_TRUE(collision.stand_ins().empty());
  EXPECT_FALSE(raster::stand_in_warning(s, collision));
}

TEST(RenderScene, MeshCacheSharesAndDecimationCollapses) {
  zorvane_test::TempDir dir;
  const auto path = dir.path() / "strip.stl";
  {
    // Two triangles: one 1 cm small, one 1 m large.
    std::ofstream out(path);
    out << "solid s\n"
           "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 0.01 0 0\nvertex 0 0.01 0\nendloop\nendfacet\n"
           "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
           "endsolid s\n";
  }
  const zorvane_model::Mesh mesh{path.string(), Eigen::Vector3d::Ones()};
  const auto full = raster::tessellate(mesh, std::nullopt);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2u);
  EXPECT_EQ(raster::tessellate(mesh, std::nullopt).get(), full.get());
  const auto coarse = raster::tessellate(mesh, 0.1);
  ASSERT_TRUE(coarse);
  EXPECT_NE(coarse.get(), full.get());
  ASSERT_EQ(coarse->size(), 1u);  // the small one falls into one cell
  // The big triangle's corner at the origin shares its cell with the small
  // one's three corners: the mean of the four.
  EXPECT_NEAR(coarse->front().p[0].x(), 0.0025, 1e-15);
  EXPECT_NEAR(coarse->front().p[0].y(), 0.0025, 1e-15);
  const zorvane_model::Mesh twice{path.string(), Eigen::Vector3d(2, 2, 2)};
  EXPECT_NE(raster::tessellate(twice, std::nullopt).get(), full.get());
  EXPECT_FALSE(raster::tessellate(zorvane_model::Mesh{(dir.path() / "none.stl").string(), Eigen::Vector3d::Ones()},
                                  std::nullopt));
  EXPECT_EQ(raster::decimate(*full, -1)->size(), 2u);
  EXPECT_EQ(raster::decimate(*full, std::nan(""))->size(), 2u);
}

// A unit box 2 m in front of a camera at the origin looking along -z.
struct BoxAhead {
  Scene s;
  BoxAhead() { EXPECT_TRUE(s.add_obstacle("box", box(1, 1, 1), at(0, 0, -2))); }
  raster::Frame shoot(const raster::Lighting* light = nullptr, std::uint32_t w = 64, std::uint32_t h = 48,
                      const zorvane_scene::seq::Camera& cam = camera()) const {
    const auto scene = raster::RenderScene::build(s, RenderGeometry::Visual, std::nullopt);
    return scene.render(s, cam, Pose::identity(), w, h, light);
  }
};

TEST(Rasteriser, DepthIsZAlongTheAxisThroughPixelCentres) {
  BoxAhead c;
  const auto f = c.shoot();
  ASSERT_EQ(f.depth.size(), 64u * 48);
  EXPECT_FALSE(f.rgb);
  const std::size_t centre = 24 * 64 + 32;
  EXPECT_FLOAT_EQ(f.depth[centre], 1.5f);
  EXPECT_EQ(f.ids[centre], 1);
  EXPECT_EQ(f.depth[0], 0.0f);
  EXPECT_EQ(f.ids[0], 0);
  // Every pixel whose centre ray meets the near face reads 1.5 exactly
  // (Z, not the ray length); the face spans |x|, |y| < 0.5 at Z = 1.5.
  const double fpx = 32.0 / std::tan(std::numbers::pi / 4);
  for (std::size_t r = 0; r < 48; ++r) {
    for (std::size_t col = 0; col < 64; ++col) {
      const double xn = (col + 0.5 - 32) / fpx, yn = (24 - (r + 0.5)) / fpx;
      if (std::abs(xn) < 0.49 / 1.5 && std::abs(yn) < 0.49 / 1.5) EXPECT_NEAR(f.depth[r * 64 + col], 1.5, 1e-6);
      if (std::abs(xn) > 0.51 / 1.5 || std::abs(yn) > 0.51 / 1.5) EXPECT_EQ(f.ids[r * 64 + col], 0);
    }
  }
  const auto cloud = raster::points(f, 90);
  EXPECT_NEAR(cloud[centre][2], -1.5, 1e-6);
  EXPECT_EQ(cloud[0], (std::array<double, 3>{0, 0, 0}));
}

TEST(Rasteriser, NearClipFarBoundAndEmptyScenes) {
  BoxAhead c;
  // Near plane inside the box: the box is clipped, not dropped; what is left
  // is its back face at 2.5.
  const auto clipped = c.shoot(nullptr, 64, 48, camera(90, 2.0, 30));
  EXPECT_FLOAT_EQ(clipped.depth[24 * 64 + 32], 2.5f);
  // Everything closer than near: nothing.
  const auto dropped = c.shoot(nullptr, 64, 48, camera(90, 2.6, 30));
  EXPECT_EQ(dropped.ids, std::vector<std::int32_t>(64 * 48, 0));
  // A surface exactly at far is drawn; beyond it reads 0.
  EXPECT_FLOAT_EQ(c.shoot(nullptr, 64, 48, camera(90, 0.05, 1.5)).depth[24 * 64 + 32], 1.5f);
  EXPECT_EQ(c.shoot(nullptr, 64, 48, camera(90, 0.05, 1.4)).depth[24 * 64 + 32], 0.0f);
  Scene empty;
  const raster::Lighting light;
  const auto f = raster::RenderScene::build(empty, RenderGeometry::Visual, std::nullopt)
                     .render(empty, camera(), Pose::identity(), 8, 6, &light);
  EXPECT_EQ(f.depth, std::vector<float>(48, 0.0f));
  EXPECT_EQ(*f.rgb, std::vector<std::uint8_t>(144, 0));
  raster::Lighting shadows = light;
  shadows.shadows = true;
  const auto g = raster::RenderScene::build(empty, RenderGeometry::Visual, std::nullopt)
                     .render(empty, camera(), Pose::identity(), 8, 6, &shadows);
  EXPECT_EQ(*g.rgb, std::vector<std::uint8_t>(144, 0));
  // A 1 x 1 picture with depth 2 and a 90 degree field: the point (0, 0, -2).
  raster::Frame one;
  one.width = one.height = 1;
  one.depth = {2.0f};
  one.ids = {1};
  EXPECT_EQ(raster::points(one, 90).front(), (std::array<double, 3>{0, 0, -2}));
}

TEST(Rasteriser, TiesKeepTheFirstDrawnAndFlagsChooseTheGeometry) {
  Scene s;
  ASSERT_TRUE(s.add_obstacle("first", box(1, 1, 1), at(0, 0, -2)));
  ASSERT_TRUE(s.add_obstacle("second", box(1, 1, 1), at(0, 0, -2)));
  const auto visual = raster::RenderScene::build(s, RenderGeometry::Visual, std::nullopt);
  const auto collision = raster::RenderScene::build(s, RenderGeometry::Collision, std::nullopt);
  const std::size_t centre = 24 * 64 + 32;
  EXPECT_EQ(visual.render(s, camera(), Pose::identity(), 64, 48, nullptr).ids[centre], 1);
  s.obstacles[0].visible = false;
  EXPECT_EQ(visual.render(s, camera(), Pose::identity(), 64, 48, nullptr).ids[centre], 2);
  EXPECT_EQ(collision.render(s, camera(), Pose::identity(), 64, 48, nullptr).ids[centre], 1);
  s.obstacles[0].visible = true;
  s.obstacles[0].enabled = false;
  EXPECT_EQ(visual.render(s, camera(), Pose::identity(), 64, 48, nullptr).ids[centre], 1);
  EXPECT_EQ(collision.render(s, camera(), Pose::identity(), 64, 48, nullptr).ids[centre], 2);
  // Poses are read at each picture: the same render scene sees a moved box.
  ASSERT_TRUE(s.set_obstacle_pose("second", at(0, 0, -4)));
  EXPECT_FLOAT_EQ(collision.render(s, camera(), Pose::identity(), 64, 48, nullptr).depth[centre], 3.5f);
}

TEST(Rasteriser, FlatTwoSidedShading) {
  BoxAhead c;
  c.s.obstacles[0].color = std::array<float, 3>{1.0f, 0.5f, 0.0f};
  const std::size_t centre = 24 * 64 + 32;
  struct Case {
    const char* name;
    Eigen::Vector3d light;
    double ambient;
    std::array<std::uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {"facing the light", {0, 0, 1}, 0.35, {255, 128, 0}},
      {"facing away: two-sided", {0, 0, -1}, 0.35, {255, 128, 0}},
      {"edge-on: ambient only", {1, 0, 0}, 0.35, {89, 45, 0}},
      {"ambient clamped to 1", {1, 0, 0}, 1.7, {255, 128, 0}},
      {"zero direction: the default light", {0, 0, 0}, 0.0, {206, 103, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const raster::Lighting light = raster::Lighting::make(k.light, k.ambient, false);
    const auto f = c.shoot(&light);
    const auto& rgb = *f.rgb;
    EXPECT_EQ((std::array<std::uint8_t, 3>{rgb[3 * centre], rgb[3 * centre + 1], rgb[3 * centre + 2]}), k.rgb);
    EXPECT_EQ(rgb[0], 0);
  }
  // The default colours as bytes.
  Scene d;
  ASSERT_TRUE(d.add_obstacle("box", box(1, 1, 1), at(0, 0, -2)));
  const raster::Lighting full = raster::Lighting::make({0, 0, 1}, 0.0, false);
  const auto f = raster::RenderScene::build(d, RenderGeometry::Visual, std::nullopt)
                     .render(d, camera(), Pose::identity(), 64, 48, &full);
  EXPECT_EQ((*f.rgb)[3 * centre], 179);
  EXPECT_EQ((*f.rgb)[3 * centre + 2], 184);
}

TEST(Rasteriser, ShadowsDarkenWhatLiesBehindACaster) {
  // A floor seen from above, a small box hovering over its middle, the
  // light straight overhead: the floor under the box is in shadow.
  Scene s;
  ASSERT_TRUE(s.add_obstacle("floor", box(4, 4, 0.1), at(0, 0, -0.05)));
  ASSERT_TRUE(s.add_obstacle("block", box(0.6, 0.6, 0.2), at(1, 0, 0.6)));
  Pose X_WC = at(0, 0, 5);  // looking down its -z
  const auto scene = raster::RenderScene::build(s, RenderGeometry::Visual, std::nullopt);
  raster::Lighting light = raster::Lighting::make({0, 0, 1}, 0.35, false);
  const auto plain = scene.render(s, camera(60), X_WC, 64, 48, &light);
  light.shadows = true;
  const auto shaded = scene.render(s, camera(60), X_WC, 64, 48, &light);
  EXPECT_EQ(plain.depth, shaded.depth);
  // A floor pixel just beside the block and one at the other side.
  const double fpx = 32.0 / std::tan(std::numbers::pi / 6);
  auto pixel = [&](double x, double y, double depth) {
    const auto col = static_cast<std::size_t>(32 + fpx * x / depth), row = static_cast<std::size_t>(24 - fpx * y / depth);
    return row * 64 + col;
  };
  // The block hides the floor right under it from this camera; with the
  // light overhead, open floor and the block's top are lit as without
  // shadows.
  const std::size_t open = pixel(-1, 0, 5.0);
  const std::size_t top = pixel(1, 0, 4.3);
  EXPECT_EQ(shaded.ids[open], 1);
  EXPECT_EQ(shaded.ids[top], 2);
  EXPECT_EQ((*shaded.rgb)[3 * open], (*plain.rgb)[3 * open]);
  EXPECT_EQ((*shaded.rgb)[3 * top], (*plain.rgb)[3 * top]);
  // Slant the light: the shadow falls beside the block, on open floor.
  light = raster::Lighting::make({1, 0, 1}, 0.35, true);
  const auto slanted = scene.render(s, camera(60), X_WC, 64, 48, &light);
  // The block's top at z = 0.7 casts toward -x along the light: the floor
  // point at x = 1 - 0.7 = 0.3 lies in its shadow.
  const std::size_t dark = pixel(0.3, 0, 5.0);
  ASSERT_EQ(slanted.ids[dark], 1);
  EXPECT_EQ((*slanted.rgb)[3 * dark], static_cast<std::uint8_t>(std::round(0.35f * 179.0f)));
  EXPECT_GT((*slanted.rgb)[3 * open], (*slanted.rgb)[3 * dark]);
}

}  // namespace
}  // namespace render_scene_test_file
