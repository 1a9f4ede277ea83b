// A real work cell checked end to end as a user would: a KUKA iiwa and a
// Franka Panda with its hand from pybullet's data at their own base poses,
// twenty obstacles (a batch of them decomposed meshes of robot links), a
// part carried in the Panda's hand whose tip may enter a fixture through a
// contact window. Collisions, validity and clearance are cross-checked
// against a brute-force test of every shape pair; a three-segment motion
// around a post is planned, timed and sampled every millisecond; renaming
// the Panda rewrites what names it and leaves what indexes it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/motion/motion.hpp"

namespace scene_cell_test_file {
namespace {

using namespace scene_test;
using zorvane_collide::Part;
using zorvane_model::LinkIndex;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
namespace motion = zorvane_scene::motion;

RobotModelPtr panda() {
  static const RobotModelPtr model = load_urdf_file(pybullet_data() + "/franka_panda/panda.urdf");
  return model;
}

bool parts_touch(const Pose& X_WA, const std::vector<Part>& a, const Pose& X_WB, const std::vector<Part>& b) {
  for (const Part& pa : a) {
    for (const Part& pb : b) {
      if (zorvane_collide::intersection_test(X_WA * pa.pose, *pa.shape, X_WB * pb.pose, *pb.shape).value_or(false)) {
        return true;
      }
    }
  }
  return false;
}

bool within_limits(const zorvane_model::RobotModel& model, const std::vector<double>& q) {
  if (q.size() != model.actuated.size()) return false;
  const auto limits = model.actuated_joint_limits();
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (!std::isfinite(q[i])) return false;
    if (limits[i] && (q[i] < limits[i]->first - 1e-9 || q[i] > limits[i]->second + 1e-9)) return false;
  }
  return true;
}

// Whether the carried object's pose lies inside the window: its origin near
// the window's line and its +z near the line's direction.
bool window_holds(const zorvane_collide::ContactWindow& w, const Pose& X_WO) {
  const Eigen::Vector3d axis = w.axis.normalized();
  const Eigen::Vector3d d = X_WO.translation - w.point;
  const double off_line = (d - d.dot(axis) * axis).norm();
  const Eigen::Vector3d z = X_WO.rotation * Eigen::Vector3d::UnitZ();
  return off_line <= w.radius && std::acos(std::clamp(z.dot(axis), -1.0, 1.0)) <= w.angle;
}

// The whole scene posed by hand (robot `trial` at q, the others where they
// stand), each shape pair tested on its own with the scene's declared
// exemptions applied from its records.
struct BruteForce {
  struct Side {
    std::optional<std::size_t> robot;  // a link of this robot, or what it carries
    const std::vector<Part>* parts = nullptr;
    Pose pose;
  };
  struct Hit {
    std::optional<std::size_t> a, b;  // the robots each side belongs to
  };

  BruteForce(const Scene& scene, std::size_t trial, const std::vector<double>& q) : scene(scene) {
    for (std::size_t r = 0; r < scene.robots.size(); ++r) {
      const auto& robot = scene.robots[r];
      const std::vector<double>& joints = r == trial ? q : robot.joint_positions;
      link_poses.push_back(*zorvane_kin::forward_kinematics_with_base(*robot.model, joints, robot.base_pose));
    }
  }

  std::optional<std::size_t> carrier(std::size_t obstacle) const {
    const auto* a = scene.attachment(scene.obstacles[obstacle].name);
    return a ? std::optional<std::size_t>(a->robot.value()) : std::nullopt;
  }
  Pose carried_pose(std::size_t obstacle) const {
    const auto* a = scene.attachment(scene.obstacles[obstacle].name);
    return link_poses[a->robot.value()][a->link.value()] * a->grasp;
  }
  bool link_contact_allowed(std::size_t robot, std::size_t link, std::size_t obstacle) const {
    return std::ranges::any_of(scene.allowed_contacts, [&](const auto& c) {
      return c.robot.value() == robot && c.link.value() == link && c.obstacle == scene.obstacles[obstacle].name;
    });
  }
  bool object_contact_allowed(std::size_t object, std::size_t obstacle) const {
    for (const auto& c : scene.allowed_object_contacts) {
      if (c.object != scene.obstacles[object].name || c.obstacle != scene.obstacles[obstacle].name) continue;
      return !c.window || window_holds(*c.window, carried_pose(object));
    }
    return false;
  }

  std::vector<Hit> hits() const {
    std::vector<Hit> out;
    const auto& robots = scene.robots;
    EXPECT_TRUE(scene.inter_robot_allowed.empty());
    // Robot links among themselves (outside the matrix) and across robots.
    for (std::size_t r = 0; r < robots.size(); ++r) {
      const auto& links = robots[r].collider->links;
      for (std::size_t i = 0; i < links.size(); ++i) {
        for (std::size_t j = i + 1; j < links.size(); ++j) {
          if (robots[r].acm->contains(LinkIndex(i), LinkIndex(j))) continue;
          if (parts_touch(link_poses[r][i], links[i], link_poses[r][j], links[j])) out.push_back({r, r});
        }
        for (std::size_t s = r + 1; s < robots.size(); ++s) {
          const auto& other = robots[s].collider->links;
          for (std::size_t j = 0; j < other.size(); ++j) {
            if (parts_touch(link_poses[r][i], links[i], link_poses[s][j], other[j])) out.push_back({r, s});
          }
        }
      }
    }
    for (std::size_t o = 0; o < scene.obstacles.size(); ++o) {
      if (!scene.obstacles[o].enabled) continue;
      const auto& parts = scene.colliders[o]->parts;
      if (const auto held_by = carrier(o)) {
        // A carried object against every link but its carrier's touch links.
        const auto* a = scene.attachment(scene.obstacles[o].name);
        const Pose X_WO = carried_pose(o);
        for (std::size_t r = 0; r < robots.size(); ++r) {
          const auto& links = robots[r].collider->links;
          for (std::size_t l = 0; l < links.size(); ++l) {
            if (r == a->robot.value() && std::ranges::find(a->touch_links, LinkIndex(l)) != a->touch_links.end()) continue;
            if (parts_touch(link_poses[r][l], links[l], X_WO, parts)) out.push_back({r, held_by});
          }
        }
        // ... and against every free obstacle it is not allowed to enter.
        for (std::size_t f = 0; f < scene.obstacles.size(); ++f) {
          if (f == o || !scene.obstacles[f].enabled || carrier(f) || object_contact_allowed(o, f)) continue;
          if (parts_touch(X_WO, parts, scene.obstacles[f].pose, scene.colliders[f]->parts)) {
            out.push_back({held_by, std::nullopt});
          }
        }
        continue;
      }
      for (std::size_t r = 0; r < robots.size(); ++r) {
        const auto& links = robots[r].collider->links;
        for (std::size_t l = 0; l < links.size(); ++l) {
          if (link_contact_allowed(r, l, o)) continue;
          if (parts_touch(link_poses[r][l], links[l], scene.obstacles[o].pose, parts)) out.push_back({r, std::nullopt});
        }
      }
    }
    return out;
  }

  bool valid(std::size_t robot, const std::vector<double>& q) const {
    if (!within_limits(*scene.robots[robot].model, q)) return false;
    return std::ranges::none_of(hits(), [&](const Hit& h) { return h.a == robot || h.b == robot; });
  }

  // Clearance of every link and carried object to every free obstacle, the
  // declared contacts left out; 0 when anything touches.
  std::optional<double> min_distance() const {
    std::optional<double> best;
    auto take = [&](std::optional<double> d) {
      if (d && *d <= zorvane_collide::kDistanceSearchRadius) best = std::min(best.value_or(*d), std::max(*d, 0.0));
    };
    for (std::size_t f = 0; f < scene.obstacles.size(); ++f) {
      if (!scene.obstacles[f].enabled || carrier(f)) continue;
      const auto& parts = scene.colliders[f]->parts;
      for (std::size_t r = 0; r < scene.robots.size(); ++r) {
        const auto& links = scene.robots[r].collider->links;
        for (std::size_t l = 0; l < links.size(); ++l) {
          if (links[l].empty() || link_contact_allowed(r, l, f)) continue;
          take(zorvane_collide::parts_signed_distance(link_poses[r][l], links[l], scene.obstacles[f].pose, parts));
        }
      }
      for (std::size_t o = 0; o < scene.obstacles.size(); ++o) {
        if (o == f || !scene.obstacles[o].enabled || !carrier(o) || object_contact_allowed(o, f)) continue;
        take(zorvane_collide::parts_signed_distance(carried_pose(o), scene.colliders[o]->parts,
                                                    scene.obstacles[f].pose, parts));
      }
    }
    return best;
  }

  const Scene& scene;
  std::vector<std::vector<Pose>> link_poses;
};

Pose yawed(double angle, double x, double y, double z) {
  return turned(Eigen::Vector3d::UnitZ(), angle, Eigen::Vector3d(x, y, z));
}

class RealCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    ASSERT_TRUE(kuka() && panda());
    ASSERT_EQ(scene.add_robot(kuka(), std::string("iiwa"), Pose{}), "iiwa");
    ASSERT_EQ(scene.add_robot(panda(), std::string("panda"), yawed(std::numbers::pi, 1.5, 0, 0)), "panda");
    ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), std::vector<double>(7, 0.0)));
    ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(1), panda_ready));
    const auto& pm = *scene.robots[1].model;
    hand = *pm.link_index("panda_hand");
    const Pose X_WG = scene.link_poses_for(RobotIndex(1))[(*pm.link_index("panda_grasptarget")).value()];

    // Placed one by one: the floor, a plinth the iiwa's base stands in (a
    // declared contact), the post the motion must go around, the part in
    // the hand and the fixture its tip enters.
    ASSERT_TRUE(scene.add_obstacle("floor", box(4, 3, 0.1), at(0.75, 0, -0.1)));
    ASSERT_TRUE(scene.add_obstacle("plinth", box(0.3, 0.3, 0.04), at(0, 0, -0.01)));
    ASSERT_TRUE(scene.add_obstacle("post", box(0.15, 0.15, 1.4), at(0.55, 0, 0.7)));
    const Pose X_WP = X_WG * at(0, 0, 0.03);
    ASSERT_TRUE(scene.add_obstacle("part", box(0.02, 0.02, 0.08), X_WP));
    ASSERT_TRUE(scene.add_obstacle("fixture", box(0.05, 0.05, 0.02), X_WG * at(0, 0, 0.065)));

    // One batch: three decomposed robot-link meshes and twelve plain shapes
    // around the cell.
    const std::string data = pybullet_data();
    std::vector<zorvane_scene::ObstacleSpec> specs;
    auto spec = [&](std::string name, zorvane_model::Geometry g, Pose pose) {
      zorvane_scene::ObstacleSpec s;
      s.name = std::move(name);
      s.geometry = std::move(g);
      s.pose = pose;
      specs.push_back(std::move(s));
    };
    spec("iiwa_link_mesh", zorvane_model::Mesh{data + "/kuka_iiwa/meshes/link_1.stl", Eigen::Vector3d::Ones()},
         turned(Eigen::Vector3d::UnitX(), std::numbers::pi / 2, Eigen::Vector3d(0, -0.75, 0.6)));
    spec("panda_link_mesh",
         zorvane_model::Mesh{data + "/franka_panda/meshes/collision/link4.obj", Eigen::Vector3d::Ones()},
         at(1.5, 0.8, 0.2));
    spec("hand_mesh", zorvane_model::Mesh{data + "/franka_panda/meshes/collision/hand.obj", Eigen::Vector3d::Ones()},
         at(-0.8, 0.4, 0.3));
    spec("cabinet", box(0.3, 0.6, 0.6), at(2.3, 0, 0.3));
    for (int i = 0; i < 11; ++i) {
      const double x = -0.9 + 0.3 * i;
      const double y = i % 2 == 0 ? 1.4 : -1.4;
      zorvane_model::Geometry g = box(0.2, 0.2, 0.3);
      if (i % 3 == 1) g = zorvane_model::Cylinder{0.1, 0.4};
      if (i % 3 == 2) g = zorvane_model::Sphere{0.12};
      spec("rack_" + std::to_string(i), g, at(x, y, 0.2));
    }
    auto added = scene.add_obstacles(std::move(specs));
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_EQ(scene.obstacles.size(), 20u);

    ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), LinkIndex(0), "plinth"));
    ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(1), "part", {.link = "panda_hand"}));
    window = zorvane_collide::ContactWindow{X_WP.translation, X_WP.rotation * Eigen::Vector3d::UnitZ(), 0.004, 0.05};
    ASSERT_TRUE(scene.allow_object_obstacle_contact("part", "fixture", window));
  }

  const std::vector<double> panda_ready{0, -0.3, 0, -2.2, 0, 2.0, std::numbers::pi / 4, 0.04};
  Scene scene = Scene::empty();
  LinkIndex hand;
  zorvane_collide::ContactWindow window;
};

TEST_F(RealCell, CollisionsValidityAndClearanceAgreeWithEveryShapePair) {
  // The cell as built: nothing collides, what the declarations excuse aside.
  EXPECT_TRUE(BruteForce(scene, 0, scene.robots[0].joint_positions).hits().empty());
  EXPECT_TRUE(scene.check_collisions().empty());
  EXPECT_FALSE(scene.is_state_valid_strict_for(RobotIndex(0), scene.robots[0].joint_positions));  // the plinth

  struct Case {
    const char* what;
    std::size_t robot;
    std::vector<double> q;
    bool valid;
  };
  const double h = std::numbers::pi / 2;
  const std::vector<double> ready = panda_ready;
  auto panda_with = [&](std::size_t i, double v) {
    std::vector<double> q = ready;
    q[i] = v;
    return q;
  };
  const std::vector<Case> cases = {
      {"iiwa upright", 0, {0, 0, 0, 0, 0, 0, 0}, true},
      {"iiwa bent to the side", 0, {1.2, 0.7, 0, -1.1, 0, 0.8, 0}, true},
      {"iiwa leaning into the post", 0, {0, 1.0, 0, -0.5, 0, 0, 0}, false},
      {"iiwa folded into the floor", 0, {0, 2.0, 0, 1.5, 0, 0, 0}, false},
      {"iiwa reaching into the link mesh", 0, {-h, 1.2, 0, 0, 0, 0, 0}, false},
      {"iiwa clear of the link mesh", 0, {-h, 0.4, 0, 0, 0, 0, 0}, true},
      {"iiwa past its last joint's limit", 0, {0, 0, 0, 0, 0, 0, 3.1}, false},
      {"iiwa not a number", 0, {0, std::nan(""), 0, 0, 0, 0, 0}, false},
      {"panda ready, the part in its window", 1, ready, true},
      {"panda finger past its travel", 1, panda_with(7, 0.05), false},
      {"panda reaching back into the cabinet", 1, {0, -1.5, 0, -0.3, 0, 1.5, 0.785, 0.04}, false},
      {"panda's wrist tilted: the part leaves its window", 1, panda_with(5, 2.1), false},
  };
  int valid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BruteForce brute(scene, c.robot, c.q);
    EXPECT_EQ(brute.valid(c.robot, c.q), c.valid);
    EXPECT_EQ(scene.is_state_valid_for(RobotIndex(c.robot), c.q), c.valid);
    valid += c.valid ? 1 : 0;
  }
  ASSERT_GT(valid, 0);

  // The whole pair list agrees at a posed scene with collisions.
  Scene posed = scene;
  ASSERT_TRUE(posed.set_joint_positions_for(RobotIndex(0), cases[2].q));
  ASSERT_TRUE(posed.set_joint_positions_for(RobotIndex(1), cases[10].q));
  const auto pairs = posed.check_collisions();
  EXPECT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.size(), BruteForce(posed, 0, cases[2].q).hits().size());

  // The window shifted sideways no longer excuses the tip in the fixture.
  ASSERT_TRUE(scene.allow_object_obstacle_contact(
      "part", "fixture", zorvane_collide::ContactWindow{window.point + Eigen::Vector3d(0, 0.01, 0), window.axis,
                                                        window.radius, window.angle}));
  EXPECT_FALSE(BruteForce(scene, 1, ready).valid(1, ready));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(1), ready));
  EXPECT_EQ(scene.min_obstacle_distance(), 0.0);
  // Allowed anywhere, the tilted part in the fixture is excused too: the
  // window alone failed that posture.
  ASSERT_TRUE(scene.allow_object_obstacle_contact("part", "fixture", std::nullopt));
  EXPECT_TRUE(BruteForce(scene, 1, cases[11].q).valid(1, cases[11].q));
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(1), cases[11].q));
  ASSERT_TRUE(scene.allow_object_obstacle_contact("part", "fixture", window));
  // Likewise the decomposed mesh alone blocks the iiwa's reach.
  Scene no_mesh = scene;
  no_mesh.obstacles[(*no_mesh.obstacle_index("iiwa_link_mesh")).value()].enabled = false;
  EXPECT_TRUE(no_mesh.is_state_valid_for(RobotIndex(0), cases[4].q));

  // Clearance at a few postures against the brute-force minimum over pairs.
  for (const Case& c : {cases[0], cases[1], cases[5], cases[8]}) {
    SCOPED_TRACE(c.what);
    Scene at_q = scene;
    ASSERT_TRUE(at_q.set_joint_positions_for(RobotIndex(c.robot), c.q));
    const auto expected = BruteForce(at_q, c.robot, c.q).min_distance();
    const auto got = at_q.min_obstacle_distance();
    ASSERT_TRUE(expected && got);
    EXPECT_GT(*got, 0.0);
    EXPECT_NEAR(*got, *expected, 1e-6);
  }
}

TEST_F(RealCell, AThreeSegmentMotionAroundThePostHoldsAtEveryMillisecond) {
  const std::vector<double> side{1.2, 0.7, 0, -1.1, 0, 0.8, 0};
  std::vector<double> lowered = side;
  lowered[1] += 0.25;
  lowered[3] -= 0.2;
  const std::vector<double> other_side{-1.2, 0.7, 0, -1.1, 0, 0.8, 0};

  // The straight joint-space way from one side to the other meets the post.
  bool straight_blocked = false;
  for (int k = 0; k <= 100; ++k) {
    std::vector<double> q(7);
    for (std::size_t j = 0; j < 7; ++j) q[j] = lowered[j] + (other_side[j] - lowered[j]) * k / 100.0;
    straight_blocked = straight_blocked || !scene.is_state_valid_for(RobotIndex(0), q);
  }
  ASSERT_TRUE(straight_blocked);

  const LinkIndex tip = scene.group_tip(RobotIndex(0), std::nullopt);
  const auto& model = *scene.robots[0].model;
  auto tip_z = [&](const std::vector<double>& q) {
    const auto X = zorvane_kin::forward_kinematics_with_base(model, q, scene.robots[0].base_pose);
    return Eigen::Vector3d((*X)[tip.value()].rotation * Eigen::Vector3d::UnitZ());
  };
  const Eigen::Vector3d z_start = tip_z(side), z_end = tip_z(lowered);
  const double turn = std::acos(std::clamp(z_start.dot(z_end), -1.0, 1.0));
  motion::Constraint::OrientationCone cone{{0, 0, 1}, {z_start.x(), z_start.y(), z_start.z()}, turn + 0.05};

  motion::Segment line{motion::SegmentKind::CartesianLine, lowered, {motion::Constraint{cone}}};
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::nullopt, "around", {motion::SegmentKind::Joint, side, {}}));
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::nullopt, "around", line));
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::nullopt, "around", {motion::SegmentKind::Joint, other_side, {}}));
  auto planned = zorvane_scene::motion::plan_motion(scene, "around", zorvane_plan::PlanOptions{}, motion::traj_limits(
      model));
  ASSERT_TRUE(planned) << planned.error().message();

  const auto& traj = planned->trajectory;
  ASSERT_EQ(planned->segment_ends.size(), 3u);
  EXPECT_GT(planned->segment_ends[0], 0.0);
  EXPECT_LT(planned->segment_ends[0], planned->segment_ends[1]);
  EXPECT_LT(planned->segment_ends[1], planned->segment_ends[2]);
  EXPECT_EQ(planned->segment_ends[2], traj.duration());
  const std::vector<double> ends_at[] = {side, lowered, other_side};
  // Joint segments end on their goals; the line ends where inverse
  // kinematics met the goal's tip pose.
  const double end_tolerance[] = {1e-9, 1e-4, 1e-9};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto q = traj.sample(planned->segment_ends[i]);
    for (std::size_t j = 0; j < q.size(); ++j) EXPECT_NEAR(q[j], ends_at[i][j], end_tolerance[i]) << i;
  }

  const auto samples = static_cast<std::size_t>(std::floor(traj.duration() * 1000.0));
  const auto limits = model.actuated_joint_limits();
  std::size_t on_line = 0;
  for (std::size_t k = 0; k <= samples + 1; ++k) {
    const double t = k > samples ? traj.duration() : static_cast<double>(k) * 1e-3;
    const std::vector<double> q = traj.sample(t);
    ASSERT_TRUE(scene.is_state_valid_for(RobotIndex(0), q)) << "t = " << t;
    for (std::size_t j = 0; j < q.size(); ++j) {
      ASSERT_TRUE(limits[j]);
      ASSERT_GE(q[j], limits[j]->first - 1e-9) << "t = " << t;
      ASSERT_LE(q[j], limits[j]->second + 1e-9) << "t = " << t;
    }
    if (t >= planned->segment_ends[0] && t <= planned->segment_ends[1]) {
      ++on_line;
      ASSERT_LE(std::acos(std::clamp(tip_z(q).dot(z_start), -1.0, 1.0)), cone.angle) << "t = " << t;
    }
  }
  EXPECT_GT(on_line, 10u);
  // Every sample of the cross-check also holds against all shape pairs,
  // checked more sparsely (the brute force is slow).
  for (double t = 0; t <= traj.duration(); t += 0.05) {
    const auto q = traj.sample(t);
    ASSERT_TRUE(BruteForce(scene, 0, q).valid(0, q)) << "t = " << t;
  }
  EXPECT_EQ(scene.robots[0].joint_positions, std::vector<double>(7, 0.0));  // planning changes nothing
}

TEST_F(RealCell, RenamingThePandaRewritesItsNamesAndKeepsItsIndices) {
  // References by name: a flash, a scenario, a sensor, a wrist camera, part
  // entries and a robot controller.
  scene.define_signal("torch", false);
  ASSERT_TRUE(scene.add_weld_flash("weld", "torch", "panda"));
  ASSERT_TRUE(scene.upsert_scenario({"late", {}, {}, {{"panda", panda_ready}, {"iiwa", {}}}, {}}));
  scene.sensors = {{"fence", {}, {seq::SensorWatch::Robots{{"panda", "iiwa", "pandas"}}}, std::nullopt}};
  seq::Camera wrist;
  wrist.name = "panda/wrist";
  wrist.mount = {seq::Mount::Link{"panda", "panda_hand"}};
  wrist.fov_deg = 60;
  wrist.resolution = {640, 480};
  wrist.near = 0.05;
  wrist.far = 5;
  ASSERT_TRUE(scene.upsert_camera(wrist));
  using zorvane_scene::part::PartTargetKind;
  scene.parts = {{"panda", PartTargetKind::Robot, {}}, {"panda/wrist", PartTargetKind::Camera, {}},
                 {"iiwa", PartTargetKind::Robot, {}}};
  scene.io_map.nodes = {{"rc", {zorvane_scene::iomap::IoNodeKind::RobotController{{"iiwa", "panda"}}}, {},
                         std::nullopt, {}, {}, {}}};
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(1), std::nullopt, "present", {motion::SegmentKind::Joint, panda_ready, {}}));

  const auto attachments = scene.attachments;
  const auto allowed = scene.allowed_contacts;
  const auto part_pose = scene.obstacles[(*scene.obstacle_index("part")).value()].pose;
  // The name is taken by the other robot, so it gets the next free one.
  EXPECT_EQ(scene.rename_robot(RobotIndex(1), "iiwa"), "iiwa_2");
  const std::string n = "iiwa_2";
  EXPECT_EQ(scene.robots[0].name, "iiwa");
  EXPECT_EQ(scene.robots[1].name, n);
  EXPECT_EQ(scene.robot_index(n), RobotIndex(1));
  EXPECT_FALSE(scene.robot_index("panda"));

  // What refers to the robot by index stays as it was and still acts.
  ASSERT_EQ(scene.attachments.size(), 1u);
  EXPECT_EQ(scene.attachments[0].robot, attachments[0].robot);
  EXPECT_EQ(scene.attachments[0].link, hand);
  EXPECT_EQ(scene.attachments[0].touch_links, attachments[0].touch_links);
  EXPECT_TRUE(near(scene.attachments[0].grasp, attachments[0].grasp));
  EXPECT_TRUE(near(scene.obstacles[(*scene.obstacle_index("part")).value()].pose, part_pose));
  EXPECT_EQ(scene.allowed_contacts, allowed);
  ASSERT_EQ(scene.allowed_object_contacts.size(), 1u);
  EXPECT_EQ(scene.allowed_object_contacts[0].object, "part");
  EXPECT_EQ(scene.allowed_object_contacts[0].obstacle, "fixture");
  ASSERT_EQ(scene.motions.size(), 1u);
  EXPECT_EQ(scene.motions[0].robot, RobotIndex(1));
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(1), panda_ready));
  EXPECT_TRUE(zorvane_scene::motion::plan_motion(scene, "present", zorvane_plan::PlanOptions{}, motion::traj_limits(
      *panda())));

  // What names it follows the new name; the look-alike names stay.
  EXPECT_EQ(scene.flashes[0].robot, n);
  EXPECT_EQ(scene.scenarios[0].joints[0].first, n);
  EXPECT_EQ(scene.scenarios[0].joints[1].first, "iiwa");
  EXPECT_EQ(std::get<seq::SensorWatch::Robots>(scene.sensors[0].watch.value).names,
            (std::vector<std::string>{n, "iiwa", "pandas"}));
  ASSERT_EQ(scene.cameras.size(), 1u);
  EXPECT_EQ(scene.cameras[0].name, n + "/wrist");
  EXPECT_EQ(std::get<seq::Mount::Link>(scene.cameras[0].mount.value).robot, n);
  ASSERT_EQ(scene.parts.size(), 3u);
  EXPECT_EQ(scene.parts[0].target, n);
  EXPECT_EQ(scene.parts[1].target, n + "/wrist");
  EXPECT_EQ(scene.parts[2].target, "iiwa");
  EXPECT_EQ(std::get<zorvane_scene::iomap::IoNodeKind::RobotController>(scene.io_map.nodes[0].kind).robots,
            (std::vector<std::string>{"iiwa", n}));
}

}  // namespace
}  // namespace scene_cell_test_file
