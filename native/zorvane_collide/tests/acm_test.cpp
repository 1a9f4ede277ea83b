// Confirms the allowed-collision matrix (adjacency through shapeless links,
// the sampled always-colliding pairs with their fixed seed and threshold)
// and robot colliders built from models, on inline and real robots.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

using namespace zorvane_collide;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;
namespace fs = std::filesystem;

namespace {

// Builds a URDF link; a shapeless link has no collision at all, while a shaped one gets a 0.1 m
// cube centred on its frame, so two shaped links whose frames lie 0.05 m apart overlap by half a
// cube.
std::string link(const std::string& name, bool shapes, const std::string& extra = "") {
  if (!shapes) return "<link name=\"" + name + "\"/>";
  return "<link name=\"" + name + "\"><collision><geometry><box size=\"0.1 0.1 0.1\"/></geometry></collision>" + extra +
         "</link>";
}

// Every joint turns about z, and its child frame sits 0.05 m above the parent unless `xyz` says
// otherwise; `limits` is pasted in verbatim, so revolute joints must pass a limit element.
std::string joint(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child, const std::string& xyz = "0 0 0.05", const std::string& limits = "") {
  return "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" + parent + "\"/><child link=\"" + child +
         "\"/><origin xyz=\"" + xyz + "\"/><axis xyz=\"0 0 1\"/>" + limits + "</joint>";
}

// A fixture that fails to parse throws with the parser's message, so a broken test string fails
// the test loudly instead of yielding an empty model.
RobotModel urdf(const std::string& body) {
  auto m = RobotModel::from_urdf_str("<robot name=\"r\">" + body + "</robot>");
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// Copies the pairs in the order the Acm holds them, so the expected lists below must be in that
// order.
std::vector<acm::LinkPair> pairs_of(const acm::Acm& a) { return {a.pairs.begin(), a.pairs.end()}; }
acm::LinkPair P(std::size_t a, std::size_t b) { return {LinkIndex(a), LinkIndex(b)}; }

// Points the cache at a directory unique to this process, so parallel test runs do not share
// cached builds; the destructor unsets the variable and deletes the directory.
struct CacheRoot {
  fs::path dir = fs::temp_directory_path() / ("zv_acm_" + std::to_string(::getpid()));
  CacheRoot() { ::setenv("ZORVANE_CACHE_DIR", dir.c_str(), 1); }
  ~CacheRoot() {
    ::unsetenv("ZORVANE_CACHE_DIR");
    fs::remove_all(dir);
  }
};

}  // namespace

// Link indices follow declaration order (base 0, bracket 1, tool 2, arm 3), which the assertions
// in the loop pin down before the pair lists rely on them.
TEST(Adjacent, WalksThroughShapelessLinks) {
  // base -fixed- bracket -fixed- tool, plus an arm on a revolute joint.
  const std::string chain = joint("j0", "fixed", "base", "bracket") + joint("j1", "fixed", "bracket", "tool") +
                            joint("j2", "revolute", "base", "arm", "0 0 0.05",
                                  "<limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/>");
  struct Case {
    const char* name;
    bool bracket_shapes;
    std::vector<acm::LinkPair> want;
  };
  // With a shapeless bracket, base and tool count as adjacent through it, giving the extra pair
  // (0, 2); once the bracket has shapes, only pairs joined directly by a joint remain.
  const Case cases[] = {
      {"shapeless bracket", false, {P(0, 1), P(0, 2), P(0, 3), P(1, 2)}},
      {"bracket with shapes", true, {P(0, 1), P(0, 3), P(1, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RobotModel m =
        urdf(link("base", true) + link("bracket", c.bracket_shapes) + link("tool", true) + link("arm", true) + chain);
    ASSERT_EQ(m.links[1].name, "bracket");
    ASSERT_EQ(m.links[3].name, "arm");
    EXPECT_EQ(pairs_of(acm::Acm::adjacent(m)), c.want);
  }
  // Two shapeless links on a fixed joint: only their joint pair.
  const RobotModel bare = urdf(link("a", false) + link("b", false) + joint("j", "fixed", "a", "b"));
  // Even when neither end has shapes, the joint's own pair is still listed.
  EXPECT_EQ(pairs_of(acm::Acm::adjacent(bare)), (std::vector<acm::LinkPair>{P(0, 1)}));
}

TEST(AlwaysColliding, SamplingRules) {
  // Two links that overlap in every configuration (the child sits inside
  // the parent and spins about z), a third far away.
  const std::string limits = "<limit lower=\"-3\" upper=\"3\" effort=\"1\" velocity=\"1\"/>";
  // b sits inside a's cube at every angle of j0, while c is 5 m away along x, so (0, 1) is the
  // only pair that can ever collide.
  const RobotModel spinning = urdf(link("a", true) + link("b", true) + link("c", true) +
                                   joint("j0", "revolute", "a", "b", "0 0 0.05", limits) +
                                   joint("j1", "continuous", "a", "c", "5 0 0"));
  const auto [collider, warnings] = RobotCollider::from_model(spinning);
  EXPECT_TRUE(warnings.empty());
  const acm::Acm empty;
  const auto found = acm::detect_always_colliding(spinning, collider, empty, 256, 0.95);
  EXPECT_EQ(found, (std::vector<acm::LinkPair>{P(0, 1)}));
  EXPECT_EQ(acm::detect_always_colliding(spinning, collider, empty, 256, 0.95), found);  // same every call
  // Zero samples yield no pair.
  EXPECT_TRUE(acm::detect_always_colliding(spinning, collider, empty, 0, 0.95).empty());
  // A threshold above 1 cannot be met by any fraction of samples.
  EXPECT_TRUE(acm::detect_always_colliding(spinning, collider, empty, 256, 1.01).empty());
  // Even at the lowest threshold, c never meets anything, so exactly one pair is found.
  EXPECT_EQ(acm::detect_always_colliding(spinning, collider, empty, 10, -1.0).size(), 1u);  // threshold 0
  // Once the adjacent pairs are already allowed, (0, 1) is skipped and nothing is left.
  EXPECT_TRUE(acm::detect_always_colliding(spinning, collider, acm::Acm::adjacent(spinning), 256, 0.95).empty());

  // No actuated joints: the one pose repeats, so its pair reaches the full count.
  const RobotModel fixed = urdf(link("a", true) + link("b", true) + link("c", true) +
                                joint("j0", "fixed", "a", "b", "0.02 0 0") + joint("j1", "fixed", "b", "c", "0.02 0 0"));
  const auto fixed_collider = RobotCollider::from_model(fixed).first;
  EXPECT_EQ(acm::detect_always_colliding(fixed, fixed_collider, empty, 16, 1.0),
            (std::vector<acm::LinkPair>{P(0, 1), P(0, 2), P(1, 2)}));
}

TEST(RobotColliderFromModel, ShapeChoiceAndWarnings) {
  const std::string visual_only =
      "<link name=\"v\"><visual><geometry><sphere radius=\"0.2\"/></geometry></visual></link>";
  const std::string both =
      "<link name=\"both\"><visual><geometry><sphere radius=\"1\"/></geometry></visual>"
      "<collision><geometry><box size=\"0.1 0.2 0.3\"/></geometry></collision></link>";
  const std::string broken =
      "<link name=\"broken\"><collision><geometry><mesh filename=\"/nonexistent/part.stl\"/></geometry></collision>"
      "</link>";
  const RobotModel m = urdf(visual_only + both + broken + joint("a", "fixed", "v", "both") +
                            joint("b", "fixed", "both", "broken"));
  // Expected: a link with only a visual falls back to it (a ball); a link with both uses its
  // collision box, whose box reaches the half sizes (0.05, 0.1, 0.15); a mesh that cannot be read
  // leaves the link without parts or box and produces exactly one warning.
  const auto [c, warnings] = RobotCollider::from_model(m);
  ASSERT_EQ(c.links.size(), 3u);
  ASSERT_EQ(c.links[0].size(), 1u);
  EXPECT_EQ(c.links[0][0].shape->kind(), Shape::Kind::Ball);
  ASSERT_EQ(c.links[1].size(), 1u);
  EXPECT_EQ(c.links[1][0].shape->kind(), Shape::Kind::Cuboid);
  EXPECT_TRUE(c.link_aabbs[1]->max.isApprox(Eigen::Vector3d(0.05, 0.1, 0.15)));
  EXPECT_TRUE(c.links[2].empty());
  EXPECT_FALSE(c.link_aabbs[2]);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "link `broken`: mesh collision shape failed: /nonexistent/part.stl: No such file or directory "
                          "(os error 2); shape ignored for collision"}));
}

TEST(RobotColliderFromModel, RealRobots) {
  // pybullet's KUKA iiwa and Panda: meshes decompose, the rest pose collides
  // only where the real meshes do, and a second build comes from the cache.
  const std::string data = zorvane_test::pybullet_data_dir().value_or("").string();
  ZV_REQUIRE_REAL_DATA(!data.empty() && fs::exists(data), "pybullet_data");
  CacheRoot cache;
  struct Case {
    const char* file;
    std::vector<double> q;  // empty: all zeros
    std::vector<acm::LinkPair> colliding;
  };
  const Case cases[] = {
      {"kuka_iiwa/model.urdf", {}, {}},
      // All zeros folds the Panda's wrist into its forearm and hand and
      // closes the fingers onto each other (each confirmed on the exact
      // meshes with FCL); its ready pose is clear.
      {"franka_panda/panda.urdf", {}, {P(5, 7), P(5, 9), P(10, 11)}},
      {"franka_panda/panda.urdf", {0, -0.785, 0, -2.356, 0, 1.571, 0.785, 0.02}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = RobotModel::from_urdf_file(data + "/" + c.file);
    ASSERT_TRUE(m) << m.error().message();
    const auto [collider, warnings] = RobotCollider::from_model(*m);
    // The streamed message is built only when the expectation fails, so front() is reached only
    // when a warning exists.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    std::size_t with_parts = 0;
    for (const auto& l : collider.links) with_parts += !l.empty();
    EXPECT_GE(with_parts, 7u);
    acm::Acm acm = acm::Acm::adjacent(*m);
    // The allowed set combines adjacency with the pairs the model itself declares allowed.
    for (auto [a, b] : m->allowed_pairs) acm.insert(a, b);
    const std::vector<double> q = c.q.empty() ? std::vector<double>(m->actuated.size(), 0.0) : c.q;
    const auto poses = zorvane_kin::forward_kinematics_with_base(*m, q, Pose::identity());
    ASSERT_TRUE(poses);
    const RobotQuery query{&collider, *poses, &acm};
    std::vector<acm::LinkPair> found;
    // One robot and no other scene inputs, so both ends of every reported pair are links of that
    // robot.
    for (const auto& p : check_scene(std::span(&query, 1), {}, {}, {}, ContactAllowance::empty(0)))
      found.push_back({std::get<LinkRef>(p.a).link, std::get<LinkRef>(p.b).link});
    EXPECT_EQ(found, c.colliding);
    // The second build runs under the same cache directory and must give each link the same number
    // of parts as the first.
    const auto again = RobotCollider::from_model(*m).first;
    ASSERT_EQ(again.links.size(), collider.links.size());
    for (std::size_t l = 0; l < collider.links.size(); ++l) EXPECT_EQ(again.links[l].size(), collider.links[l].size());
  }
}
