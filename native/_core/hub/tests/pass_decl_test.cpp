// Cloth pass declarations: reading JSON, the cloth placed on the scene's
// frames and the grippers' resolution against its robots.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "_core/hub/pass_decl.hpp"
#include "zorvane_cloth/cloth_pass.hpp"
#include "zorvane_scene/scene.hpp"

namespace pass_decl_test {

using _core::cloth::PassDecl;
using zorvane_base::Pose;
using zorvane_scene::Scene;
namespace garment = tarvex_cloth_core::garment;

std::string cloth(const std::string& keys) {
  return R"({"cloth":{"name":"towel",)" + keys + "}}";
}
// A sheet 0.6 wide and 0.4 long lying at height 0.8. The tests expect the pass's ground to equal
// this z when no frame is named.
const std::string kSheet = R"("kind":"sheet","size":[0.6,0.4],"position":[0,0,0.8])";

// Parses or throws with the parser's message, so a declaration the test expects to read fails the
// test loudly instead of yielding an empty value.
PassDecl parsed(const std::string& text) {
  auto d = PassDecl::parse(text);
  if (!d) throw std::runtime_error(d.error());
  return *d;
}

// Gives "ok" on success, so a table of cases can mix accepted texts with refusals and compare each
// against one string.
std::string parse_error(const std::string& text) {
  auto d = PassDecl::parse(text);
  return d ? std::string("ok") : d.error();
}

// Parses first and throws if that fails, then builds the spec against `scene`. Only refusals
// raised while building the spec come back as text. The default scene has no frames and no robots.
std::string spec_error(const std::string& text, const Scene& scene = Scene::empty()) {
  auto s = parsed(text).spec(scene);
  return s ? std::string("ok") : s.error();
}

// A parsed declaration leaves optional numbers absent. `spec` fills them, so the defaults are
// checked on the built spec and not on `d`.
TEST(ClothDecl, DefaultsAreFilledWhenTheSpecIsBuilt) {
  const PassDecl d = parsed(cloth(kSheet));
  EXPECT_EQ(d.step, 0.1);
  EXPECT_TRUE(d.grippers.empty());
  EXPECT_EQ(d.cloth.spacing, 0.02);
  EXPECT_EQ(d.cloth.yaw, 0.0);
  EXPECT_FALSE(d.cloth.thickness);  // a stored declaration keeps them absent
  EXPECT_FALSE(d.cloth.workers);

  auto s = d.spec(Scene::empty());
  ASSERT_TRUE(s) << s.error();
  // `spec` yields the cloth's simulation spec paired with the ground height. With `position`
  // given, the ground is its z, here 0.8.
  const auto& [spec, ground] = *s;
  EXPECT_EQ(ground, 0.8);
  EXPECT_EQ(spec.position, (std::array<double, 3>{0, 0, 0.8}));
  EXPECT_EQ(spec.thickness, 0.000318);
  EXPECT_EQ(spec.band, 0.001);
  EXPECT_EQ(spec.friction, 0.5);
  EXPECT_EQ(spec.density, 0.1503);
  EXPECT_EQ(spec.workers, 4u);
  EXPECT_EQ(spec.max_iterations, 128u);
  EXPECT_EQ(spec.directional_stiffness, (std::array<double, 2>{0, 0}));
  // The sheet carries the declaration's spacing, so the default 0.02 shows up here as well as in
  // `d.cloth.spacing`.
  const auto& sheet = std::get<zorvane_cloth::Sheet>(spec.kind);
  EXPECT_EQ(sheet.width, 0.6);
  EXPECT_EQ(sheet.length, 0.4);
  EXPECT_EQ(sheet.spacing, 0.02);

  // A T-shirt with neither `body` nor `sleeve` gets the pattern defaults compared below, in the
  // order written in the first array.
  auto shirt = parsed(cloth(R"("kind":"tshirt","position":[0,0,0])")).spec(Scene::empty());
  ASSERT_TRUE(shirt) << shirt.error();
  const auto& p = std::get<zorvane_cloth::GarmentKind>(shirt->first.kind).pattern;
  EXPECT_EQ((std::array{p.body_width, p.body_length, p.sleeve_length, p.sleeve_width, p.neck_width,
                        p.front_neck_depth, p.back_neck_depth, p.sleeve_stiffness, p.seam_stiffness}),
            (std::array{0.5, 0.7, 0.22, 0.2, 0.18, 0.08, 0.02, 1.0, 1.0}));
  // The expected value equals the default band plus the default thickness (0.001 + 0.000318).
  // EXPECT_DOUBLE_EQ tolerates the rounding such a sum may carry.
  EXPECT_DOUBLE_EQ(p.stitch_length, 0.001318);
  EXPECT_EQ(p.layers, garment::GarmentLayers::Sewn);
  EXPECT_EQ(p.seams, garment::SeamJoin::Shared);
  EXPECT_EQ(p.neck, garment::NeckShape::Notch);
}

TEST(ClothDecl, ReadingRefusals) {
  // Every field the cloth object accepts, 18 in all, in the order the unknown-field refusal lists
  // them. The same count appears in the array-form refusal below.
  const std::string keys =
      "one of `name`, `kind`, `size`, `spacing`, `layers`, `neck`, `seams`, `body`, `sleeve`, `on`, `position`, "
      "`yaw`, `thickness`, `band`, `friction`, `density`, `workers`, `max_iterations`";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      // The text is written from a call's keywords: a refusal names the
      // keyword (the cloth's lie under "cloth") and no place in the text.
      {cloth(kSheet + R"(,"colour":"red")"), "cloth: unknown field `colour`, expected " + keys},
      {cloth(kSheet + R"(,"yaw":1,"yaw":2)"), "cloth: duplicate field `yaw`"},
      {cloth(kSheet + R"(,"spacing":null)"), "cloth: `spacing`: invalid type: null, expected f64"},
      {cloth(kSheet + R"(,"workers":-1)"), "cloth: `workers`: invalid value: integer `-1`, expected usize"},
      {R"({"cloth":{"name":"t"}})", "cloth: missing field `kind`"},
      {R"({"cloth":["towel"]})", "cloth: invalid length 1, expected struct ClothDecl with 18 elements"},
      {R"({"grippers":[]})", "cloth: missing field `cloth`"},
      {cloth(kSheet) + " x", "cloth: trailing characters at line 1 column 81"},
      {R"({"cloth":{"name":"t","kind":"sheet"},"grippers":[{"robot":"a"}]})",
       "cloth: `grippers[0]`: missing field `signal`"},
      {R"({"cloth":{"name":"t","kind":"sheet"},"grippers":[{"signal":"s","pad":{"offset":[0,0,0]}}]})",
       "cloth: `grippers[0].pad`: missing field `size`"},
      {R"({"cloth":{"name":"t","kind":"sheet"},"step":"fast"})", "cloth: `step`: invalid type: string \"fast\", expected f64"},
  };
  // Each refusal must match word for word. The offending text is printed beside a mismatch so the
  // failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // Nulls read as absent where the spec fills a default; arrays give the
  // keys in order and a short one takes the trailing defaults.
  EXPECT_EQ(parse_error(cloth(kSheet + R"(,"thickness":null,"layers":null,"on":null)")), "ok");
  // The array form gives fields by position: the cloth's name, kind and size. In the gripper, null
  // skips two places and "hand" lands in `link`. The unlisted radius takes its default, 0.04.
  const PassDecl a = parsed(R"({"cloth":["towel","sheet",[1,2]],"grippers":[["grip",null,null,"hand"]]})");
  EXPECT_EQ(a.cloth.size, (std::array<double, 2>{1, 2}));
  EXPECT_EQ(a.grippers[0].link, "hand");
  EXPECT_EQ(a.grippers[0].radius, 0.04);
}

TEST(ClothDecl, SpecificationRefusals) {
  // The table stands at (1, 2, 0.75), turned about z by the quaternion (0, 0, sin(pi/4),
  // cos(pi/4)), a quarter turn. A cloth placed on it therefore gains pi/2 of yaw.
  Scene scene = Scene::empty();
  scene.add_frame("table", Pose::from_xyz_quat({1, 2, 0.75}, {0, 0, std::sin(std::numbers::pi / 4),
                                                                std::cos(std::numbers::pi / 4)}));
  struct Case {
    std::string keys, error;
  };
  const Case cases[] = {
      {R"("kind":"Sheet","size":[1,1],"position":[0,0,0])", "unknown cloth kind `Sheet` (one of: tshirt, sheet)"},
      {R"("kind":"sheet","position":[0,0,0])", "a sheet needs `size=(width, length)`"},
      {R"("kind":"tshirt","size":[1,1],"body":[1,1],"position":[0,0,0])",
       "`size` is a sheet's; a T-shirt takes `body` and `sleeve`"},
      {R"("kind":"tshirt","neck":"vee","layers":"double","position":[0,0,0])",
       "unknown layers `double` (one of: sewn, single)"},
      {R"("kind":"tshirt","neck":"vee","position":[0,0,0])", "unknown neck `vee` (one of: notch, round)"},
      {R"("kind":"tshirt","seams":"glued","position":[0,0,0])", "unknown seams `glued` (one of: shared, stitched)"},
      {R"("kind":"sheet","size":[1,1],"neck":"vee","position":[0,0,0])", "ok"},
      {R"("kind":"sheet","size":[1,1],"on":"table","position":[0,0,0])", "give the cloth `on` or `position`, not both"},
      {R"("kind":"sheet","size":[1,1])", "a cloth needs `on=<frame>` or `position=(x, y, z)` to lie on"},
      {R"("kind":"sheet","size":[1,1],"on":"Table")", "unknown frame `Table`"},
      {R"("kind":"sheet","size":[-1,0],"spacing":0,"position":[0,0,0])", "ok"},  // numbers are the cell's
  };
  // Every case builds against the scene holding `table`, so `Table` fails only on case and `on`
  // with `position` fails on the pair.
  for (const Case& c : cases) EXPECT_EQ(spec_error(cloth(c.keys), scene), c.error) << c.keys;

  // On a frame: its translation, its yaw added, its tilt dropped.
  auto on = parsed(cloth(R"("kind":"sheet","size":[1,1],"on":"table","yaw":0.5)")).spec(scene);
  ASSERT_TRUE(on);
  // The cloth takes the frame's translation. Its ground, checked below, is the frame's z of 0.75,
  // and the declared yaw of 0.5 is added to the frame's pi/2.
  EXPECT_EQ(on->first.position, (std::array<double, 3>{1, 2, 0.75}));
  EXPECT_NEAR(on->first.yaw, std::numbers::pi / 2 + 0.5, 1e-12);
  EXPECT_EQ(on->second, 0.75);
  // Roll 0.3 and yaw 0.2. Only the yaw reaches the cloth; the tilt is dropped.
  scene.add_frame("tilted", Pose::from_xyz_rpy({0, 0, 1}, {0.3, 0, 0.2}));
  on = parsed(cloth(R"("kind":"sheet","size":[1,1],"on":"tilted")")).spec(scene);
  ASSERT_TRUE(on);
  EXPECT_NEAR(on->first.yaw, 0.2, 1e-12);
}

// ---- grippers ----------------------------------------------------------------------------

zorvane_model::RobotModelPtr arm() {
  // Built once on first call and shared by every later call, so scenes that add `arm()` twice hold
  // the same model. A URDF that fails to read throws with its message.
  static const auto model = [] {
    auto m = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="arm">
      <link name="base"/>
      <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/>
        <origin xyz="0 0 0.1"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
      <link name="upper"/>
      <joint name="elbow" type="revolute"><parent link="upper"/><child link="hand"/>
        <origin xyz="0 0 0.4"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
      <link name="hand"/>
    </robot>)");
    if (!m) throw std::runtime_error(m.error().message());
    return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
  }();
  return model;
}

// The towel sheet plus whatever gripper objects the caller passes, inserted verbatim inside the
// list. Several grippers must be joined with commas by the caller.
std::string with_grippers(const std::string& grippers) {
  return R"({"cloth":{"name":"towel",)" + kSheet + R"(},"grippers":[)" + grippers + "]}";
}

TEST(ClothDecl, GrippersResolveAgainstTheScene) {
  Scene one = Scene::empty();
  one.add_robot(arm(), "left", Pose::identity());
  const auto& model = *one.robots[0].model;
  // Link indices are looked up from the scene's own copy of the model, the same one that gripper
  // resolution reads.
  const std::size_t hand = model.link_index("hand")->value();
  const std::size_t upper = model.link_index("upper")->value();

  // The first gripper names no robot, link or group. With one robot in the scene it resolves to
  // robot 0 and the model's default TCP link. The trailing comma inside the first raw string joins
  // the two gripper objects.
  auto pass = parsed(with_grippers(R"({"signal":"grip","pad":{"size":[0.02,0.04,0.01]},"soften":3},)"
                                   R"({"signal":"g2","link":"upper","group":"nope","radius":0.1,"compliance":0.5})"))
                  .resolve(one);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->name, "towel");
  EXPECT_EQ(pass->ground, 0.8);
  EXPECT_EQ(pass->step, 0.1);
  ASSERT_EQ(pass->grippers.size(), 2u);
  const auto& g = pass->grippers[0];
  EXPECT_EQ(g.robot, 0u);
  EXPECT_EQ(g.link, model.default_tcp_link().value());
  EXPECT_EQ(g.signal, "grip");
  EXPECT_EQ(g.radius, 0.04);
  EXPECT_EQ(g.soften, 3u);
  ASSERT_TRUE(g.pad);
  // Half of the declared pad size [0.02, 0.04, 0.01]. The offset defaults to zero.
  EXPECT_EQ(g.pad->half_extents, (std::array<double, 3>{0.01, 0.02, 0.005}));
  EXPECT_EQ(g.pad->offset, (std::array<double, 3>{0, 0, 0}));
  // `link` wins over `group`, which is then not looked at.
  EXPECT_EQ(pass->grippers[1].link, upper);
  EXPECT_EQ(pass->grippers[1].compliance, 0.5);

  // The model's first group is expected to resolve to the `hand` link, the chain's last link.
  const std::string group = model.groups().front().name;
  pass = parsed(with_grippers(R"({"signal":"grip","robot":"left","group":")" + group + R"("})")).resolve(one);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->grippers[0].link, hand);

  // A copy of `one` with a second robot, so a gripper without `robot=` becomes ambiguous.
  Scene two = one;
  two.add_robot(arm(), "right", Pose::identity());
  struct Case {
    const Scene* scene;
    std::string grippers, error;
  };
  const Case cases[] = {
      {&two, R"({"signal":"grip"})",
       "the scene has 2 robots; say which one carries the gripper on `grip` (robot=)"},
      {&one, R"({"signal":"grip","robot":"Left"})", "unknown robot `Left`"},
      {&one, R"({"signal":"grip","link":"palm"})", "robot `left` has no link `palm`"},
      {&one, R"({"signal":"grip","group":"legs"})", "robot `left` has no group `legs`"},
      {&two, R"({"signal":"a","robot":"right"},{"signal":"b","robot":"middle"})", "unknown robot `middle`"},
  };
  for (const Case& c : cases) {
    auto r = parsed(with_grippers(c.grippers)).resolve(*c.scene);
    ASSERT_FALSE(r) << c.grippers;
    EXPECT_EQ(r.error(), c.error);
  }
  // With no robots at all, the same refusal reports a count of 0.
  auto empty = parsed(with_grippers(R"({"signal":"grip"})")).resolve(Scene::empty());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the scene has 0 robots; say which one carries the gripper on `grip` (robot=)");
}

}  // namespace pass_decl_test
