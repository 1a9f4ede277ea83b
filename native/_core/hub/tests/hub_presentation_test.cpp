// The session's presentation edits against the hub: effects, toolpath
// marks, display-only meshes and several cameras at once; the messages
// each sends after a success and none after a refusal, which changes
// nothing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/presentation.hpp"
#include "zorvane_session/programs.hpp"

namespace hub_presentation_test_file {
namespace {

namespace session = zorvane_session;
using _core::hub::SceneHub;
using zorvane_base::Pose;
using zorvane_scene::Scene;
using Types = std::vector<std::string>;

// Builds the arm once per test run, since the static is set on first call: a box base, one
// revolute joint `shoulder` turning about y within ±3, and a `tool` link whose collision box sits
// 0.2 up its frame.
zorvane_model::RobotModelPtr arm() {
  static const zorvane_model::RobotModelPtr model = [] {
    auto m = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="arm">
      <link name="base"><collision><geometry><box size="0.2 0.2 0.1"/></geometry></collision></link>
      <joint name="shoulder" type="revolute"><parent link="base"/><child link="tool"/>
        <origin xyz="0 0 0.1"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
      <link name="tool"><collision><origin xyz="0 0 0.2"/><geometry><box size="0.05 0.05 0.4"/></geometry></collision></link>
    </robot>)");
    EXPECT_TRUE(m) << m.error().message();
    return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
  }();
  return model;
}

// Returns a cube of side `s`, so `box(0.1)` is a 10 cm cube.
zorvane_model::Geometry box(double s) {
  zorvane_model::Box b;
  b.size = Eigen::Vector3d(s, s, s);
  return b;
}

Pose at(double x, double y, double z) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

// Only name and field of view vary; the fixed resolution and near/far planes keep each camera
// otherwise valid, so a refusal can be pinned on the field of view alone.
zorvane_scene::seq::Camera camera(std::string name, double fov) {
  zorvane_scene::seq::Camera c;
  c.name = std::move(name);
  c.fov_deg = fov;
  c.resolution = {64, 48};
  c.near = 0.05;
  c.far = 5.0;
  return c;
}

// One arm ("arm"), the signal "go", a crate and a studio listening.
struct Cell {
  // Members start in declaration order, so `hub` exists before `studio` subscribes to it.
  std::shared_ptr<SceneHub> hub = SceneHub::create(Scene::with_base(arm(), Pose::identity()));
  _core::hub::Subscriber studio = hub->subscribe();

  // Drains after setup so each test's queue starts empty and holds only messages its own edits
  // sent.
  Cell() {
    EXPECT_TRUE(session::rename_robot(*hub, zorvane_scene::RobotIndex(0), "arm"));
    EXPECT_TRUE(session::define_signal(*hub, "go", false));
    EXPECT_TRUE(session::add_obstacle(*hub, "crate", box(0.1), at(2, 0, 0)));
    drain();
  }
  // Reads without blocking until the queue is empty, takes each item as text, and keeps only the
  // JSON `type` field, in the order the messages were sent.
  Types drain() {
    Types types;
    while (auto item = studio.try_recv()) {
      const auto& text = **std::get_if<_core::hub::Text>(&*item);
      types.push_back(zorvane_base::json::parse(text)->find("type")->as_string());
    }
    return types;
  }
  // Returns a copy, so checks see the scene as it stood at that call.
  Scene scene() const { return hub->snapshot(); }
};

TEST(HubPresentation, EffectsSendTheEffectsOrRefuseWithTheirText) {
  Cell cell;
  struct Row {
    std::function<zorvane_base::Result<void, session::SessionError>(SceneHub&)> edit;
    const char* error;  // "" for a success
  };
  const std::vector<Row> rows = {
      {[](SceneHub& h) { return session::add_weld_flash(h, "flash", "go", "arm"); }, ""},
      {[](SceneHub& h) { return session::add_spray_cone(h, "cone", "go", "arm", 0.3, 0.05); }, ""},
      {[](SceneHub& h) { return session::add_cut_trace(h, "trace", "go", "arm", std::string("tool")); }, ""},
      {[](SceneHub& h) { return session::add_spin(h, "spin", "go", "arm", "tool"); }, ""},
      {[](SceneHub& h) { return session::add_spray_cone(h, "flat", "go", "arm", 0.0, 0.05); },
       "spray cone `flat`: length and radius must be positive, got 0 / 0.05"},
      {[](SceneHub& h) { return session::add_weld_flash(h, "flash2", "ghost", "arm"); }, "unknown signal `ghost`"},
      {[](SceneHub& h) { return session::add_spin(h, "spin2", "go", "ur5", "tool"); }, "unknown robot `ur5`"},
  };
  // `before` is taken per row, so a refused row is checked against the count left by the rows
  // before it.
  for (const auto& row : rows) {
    const auto before = cell.scene().flashes.size();
    const auto done = row.edit(*cell.hub);
    // An empty expected error marks a row that must succeed.
    if (*row.error == '\0') {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_EQ(cell.drain(), Types{"effects"});
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), row.error);
      EXPECT_EQ(cell.drain(), Types{});
      EXPECT_EQ(cell.scene().flashes.size(), before);
    }
  }
  // All four kinds of effect are counted in `flashes`, so the four successes give 4 and the three
  // refusals add none.
  EXPECT_EQ(cell.scene().flashes.size(), 4u);
}

TEST(HubPresentation, CamerasGoInAllOrNone) {
  Cell cell;
  ASSERT_TRUE(session::upsert_cameras(*cell.hub, {camera("top", 60)}));
  // One accepted camera sends `cameras` and then `bom`.
  EXPECT_EQ(cell.drain(), (Types{"cameras", "bom"}));
  // The second camera is refused by the scene: the first is not kept, the
  // one already there keeps its settings.
  const auto refused = session::upsert_cameras(*cell.hub, {camera("side", 50), camera("top", 0)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(cell.drain(), Types{});
  const auto cameras = cell.scene().cameras;
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].fov_deg, 60);
  // The same names with a valid field of view pass together: `top` is updated and `side` is added,
  // giving two cameras.
  ASSERT_TRUE(session::upsert_cameras(*cell.hub, {camera("side", 50), camera("top", 70)}));
  EXPECT_EQ(cell.scene().cameras.size(), 2u);
}

TEST(HubPresentation, ToolpathMarksAloneAreNoToolpath) {
  Cell cell;
  // Writes a mark for `seam` with no toolpath of that name; the later drain expecting nothing
  // shows this direct write sent no message.
  cell.hub->with_scene([](Scene& scene) { scene.toolpath_marks.push_back({"seam", {}}); });
  // The removal is refused because no toolpath `seam` exists, yet the orphaned mark is still
  // cleared, as the next check expects.
  EXPECT_FALSE(session::remove_toolpath(*cell.hub, "seam"));
  EXPECT_EQ(cell.drain(), Types{});
  EXPECT_TRUE(cell.scene().toolpath_marks.empty());
  // This call's error is a plain string, compared directly rather than through `message()`.
  const auto marks = session::set_toolpath_marks(*cell.hub, "seam", {});
  ASSERT_FALSE(marks);
  EXPECT_EQ(marks.error(), "unknown toolpath `seam`");
  EXPECT_EQ(cell.drain(), Types{});
}

TEST(HubPresentation, DisplayMeshesNeverCollideAndReplaceTheirName) {
  Cell cell;
  auto collider = [] { return *zorvane_collide::ObstacleCollider::from_geometry(box(0.2)); };
  const session::DisplayLook look{at(0, 0, 1), std::nullopt, std::nullopt};

  // A display mesh tied to an unknown obstacle is refused: nothing is sent, and only `crate`
  // remains.
  const auto unknown = session::show_display_mesh(*cell.hub, "film", box(0.2), collider(), look, std::string("ghost"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown obstacle `ghost`");
  EXPECT_EQ(cell.drain(), Types{});
  EXPECT_EQ(cell.scene().obstacles.size(), 1u);

  // Two rounds with the same name: the second replaces `film` instead of adding a copy, so the
  // count stays at two, and each round sends `obstacles` then `state`.
  for (int round = 0; round < 2; ++round) {
    const auto shown = session::show_display_mesh(*cell.hub, "film", box(0.2), collider(), look, std::string("crate"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "film");
    EXPECT_EQ(cell.drain(), (Types{"obstacles", "state"}));
  }
  auto scene = cell.scene();
  ASSERT_EQ(scene.obstacles.size(), 2u);
  // Showing `film` against `crate` hides the crate at index 0, and `film` at index 1 takes no part
  // in collision.
  EXPECT_FALSE(scene.obstacles[0].visible);
  EXPECT_FALSE(scene.obstacles[1].enabled);

  std::vector<session::DisplayStage> stages;
  // The last stage reuses the name `film`, so it replaces that mesh: two existing plus two new
  // gives 4, not 5.
  for (const char* name : {"stage0", "stage1", "film"}) stages.push_back({name, box(0.1), collider()});
  const auto names = session::add_display_stages(*cell.hub, std::move(stages), look);
  EXPECT_EQ(names, (Types{"stage0", "stage1", "film"}));
  EXPECT_EQ(cell.drain(), (Types{"obstacles", "state"}));
  scene = cell.scene();
  ASSERT_EQ(scene.obstacles.size(), 4u);
  // Every display entry, from index 1 to 3, stays out of collision.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(scene.obstacles[i].enabled);
}

}  // namespace
}  // namespace hub_presentation_test_file
