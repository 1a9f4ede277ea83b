// Recordings played on a robot built from a USD stage: its links found by
// prim path under another root, joint states against the transforms, the
// robot's own stage frame, on small stages written as text.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "test_support/temp_dir.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/recording/recording.hpp"

namespace recording_test_file {

using namespace zorvane_usd::recording;
using zorvane_base::cat;

constexpr double kDeg = std::numbers::pi / 180.0;

// Two revolute joints about z: base, l1 0.1 above it, l2 0.2 along l1's x.
// Links and joints are named by their prim paths under /arm, as a robot
// imported from a stage is.
std::shared_ptr<const zorvane_model::RobotModel> arm(const std::string& stage_path, bool catalog = false) {
  const char* urdf = R"(<robot name="arm">
  <link name="base"/><link name="l1"/><link name="l2"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/>
    <origin xyz="0.2 0 0"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";
  auto model = zorvane_model::RobotModel::from_urdf_str(urdf).value();
  for (auto& l : model.links) l.name = "/arm/" + l.name;
  for (auto& j : model.joints) j.name = "/arm/" + j.name;
  model.source = zorvane_model::RobotSource::Usd{stage_path, "/arm"};
  if (catalog) {
    // A catalog package wrapping the stage: still a robot read by prim path.
    zorvane_model::RobotSource::Catalog package;
    package.id = "acme/arm";
    package.inner = model.source;
    model.source = std::move(package);
  }
  return std::make_shared<const zorvane_model::RobotModel>(std::move(model));
}

std::string quat_z(double angle) { return cat("(", std::cos(angle / 2), ", 0, 0, ", std::sin(angle / 2), ")"); }

struct Case {
  const char* name;
  bool state_j1 = true;
  bool state_j2 = true;
  bool force = false;
  double l2_offset = 0;  // m along x, added to l2's recorded position
  bool own_stage = true;
  const char* meta = "upAxis = \"Z\"\nmetersPerUnit = 1";
  bool catalog = false;
  bool uses_transforms = false;
  std::vector<std::string> warnings;
};

// The recording at time codes 0..2: j1 at 10, 20, 30 degrees, j2 at -5,
// -10, -15; l1 and l2 as forward kinematics places them, l2 shifted by
// `l2_offset`.
std::string recording_text(const Case& c) {
  std::string l1 = "def Xform \"l1\" {\n", l2 = "def Xform \"l2\" {\n";
  std::string t1, r1, t2, r2;
  for (int k = 0; k < 3; ++k) {
    const double q1 = 10.0 * (k + 1) * kDeg, q2 = -5.0 * (k + 1) * kDeg;
    t1 += cat(k, ": (0, 0, 0.1), ");
    r1 += cat(k, ": ", quat_z(q1), ", ");
    t2 += cat(k, ": (", 0.2 * std::cos(q1) + c.l2_offset, ", ", 0.2 * std::sin(q1), ", 0.1), ");
    r2 += cat(k, ": ", quat_z(q1 + q2), ", ");
  }
  l1 += cat("double3 xformOp:translate.timeSamples = {", t1, "}\nquatf xformOp:orient.timeSamples = {", r1,
            "}\nuniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:orient\"]\n}\n");
  l2 += cat("double3 xformOp:translate.timeSamples = {", t2, "}\nquatf xformOp:orient.timeSamples = {", r2,
            "}\nuniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:orient\"]\n}\n");
  const auto joint = [](const char* name, const char* b0, const char* b1, bool state, const char* samples) {
    std::string out = cat("def PhysicsRevoluteJoint \"", name, "\" {\nrel physics:body0 = </World/arm/", b0,
                          ">\nrel physics:body1 = </World/arm/", b1, ">\n");
    if (state) out += cat("float state:angular:physics:position.timeSamples = {", samples, "}\n");
    return out + "}\n";
  };
  return cat("#usda 1.0\n(\n", c.meta, "\nstartTimeCode = 0\nendTimeCode = 2\n)\n",
             "def Xform \"World\" {\ndef Xform \"arm\" {\ndef Xform \"base\" {}\n", l1, l2,
             joint("j1", "base", "l1", c.state_j1, "0: 10, 1: 20, 2: 30"),
             joint("j2", "l1", "l2", c.state_j2, "0: -5, 1: -10, 2: -15"), "}\n}\n");
}

TEST(RecordingImport, JointStatesAgainstTransforms) {
  const std::string unreadable_prefix = "robot stage unreadable (failed to open robot stage `";
  const Case cases[] = {
      {.name = "every joint recorded", .warnings = {}},
      {.name = "through a catalog package", .catalog = true, .warnings = {}},
      {.name = "one of two", .state_j2 = false, .uses_transforms = true,
       .warnings = {"JointState covers only 1/2 actuated joints; playing transforms instead"}},
      {.name = "none", .state_j1 = false, .state_j2 = false, .uses_transforms = true, .warnings = {}},
      {.name = "forced", .force = true, .uses_transforms = true, .warnings = {}},
      // States the model cannot bring to the recorded links play as the
      // transforms they were recorded beside.
      {.name = "2.34 mm off",
       .l2_offset = 0.00234,
       .uses_transforms = true,
       .warnings = {"joint-state FK deviates from the recorded transforms by up to 2.3 mm — the recording may not "
                    "match this robot model"}},
      {.name = "own stage gone", .own_stage = false, .warnings = {unreadable_prefix}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvane_test::TempDir dir;
    const auto own = dir.path() / "arm.usda";
    if (c.own_stage) dir.write("arm.usda", "#usda 1.0\n(\nupAxis = \"Z\"\n)\ndef Xform \"arm\" {}\n");
    const auto rec = dir.write("rec.usda", recording_text(c));
    const NamedModel robots[] = {{"arm", arm(own.string(), c.catalog)}};
    RecordingImportOptions options;
    options.force_transforms = c.force;
    auto got = import_recording(rec.string(), robots, {}, options);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->times, (std::vector<double>{0, 1.0 / 24, 2.0 / 24}));
    const auto& r = got->robots.at(0);
    EXPECT_EQ(r.uses_transforms, c.uses_transforms);
    ASSERT_EQ(got->warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) EXPECT_TRUE(got->warnings[i].starts_with(c.warnings[i])) << got->warnings[i];
    if (!c.uses_transforms) {
      ASSERT_TRUE(r.joint_positions);
      EXPECT_NEAR((*r.joint_positions)[2][0], 30 * kDeg, 1e-6);
      EXPECT_NEAR((*r.joint_positions)[2][1], -15 * kDeg, 1e-6);
    } else {
      EXPECT_FALSE(r.joint_positions);
    }
    // The links stand where the recording put them, whichever way it plays.
    EXPECT_NEAR(r.link_poses[1][2].translation.x(), 0.2 * std::cos(20 * kDeg) + c.l2_offset, 1e-9);
    EXPECT_NEAR(r.link_poses[1][2].translation.z(), 0.1, 1e-9);
  }
}

// A y-up centimetre recording of a robot imported from a y-up stage: the
// translation scaled and turned to z up, an unrotated prim unrotated.
TEST(RecordingImport, StageFramesOfRecordingAndModel) {
  zorvane_test::TempDir dir;
  const auto own = dir.write("arm.usda", "#usda 1.0\n(\nupAxis = \"Y\"\n)\ndef Xform \"arm\" {}\n");
  const auto rec = dir.write("rec.usda", R"(#usda 1.0
(
upAxis = "Y"
)
def Xform "World" {
  def Xform "arm" {
    def Xform "base" {}
    def Xform "l1" {
      double3 xformOp:translate.timeSamples = {3: (0, 10, 0), 5: (0, 30, 0)}
      uniform token[] xformOpOrder = ["xformOp:translate"]
    }
    def Xform "l2" {}
  }
}
)");
  const NamedModel robots[] = {{"arm", arm(own.string())}};
  auto got = import_recording(rec.string(), robots, {}, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->times.size(), 3u);  // time codes 3..5 from the samples
  const auto& l1 = got->robots[0].link_poses[2][1];
  EXPECT_NEAR((l1.translation - Eigen::Vector3d(0, 0, 0.3)).norm(), 0, 1e-12);
  EXPECT_NEAR(l1.rotation.angularDistance(Eigen::Quaterniond::Identity()), 0, 1e-12);
}


// A uniformly scaled link prim carries its link frame scaled: the link
// frame, on the joint's x axis through (0, 0.1, 0), sits 0.2 from the
// prim's origin, and the scale is no warning.
TEST(RecordingImport, AScaledLinkPrimScalesItsJointFrame) {
  zorvane_test::TempDir dir;
  const auto own = dir.write("arm.usda", "#usda 1.0\n(\nupAxis = \"Z\"\n)\ndef Xform \"arm\" {}\n");
  const auto rec = dir.write("rec.usda", R"(#usda 1.0
(
upAxis = "Z"
metersPerUnit = 1
startTimeCode = 0
endTimeCode = 0
)
def Xform "World" {
  def Xform "arm" {
    def Xform "base" {}
    def Xform "l1" {}
    def Xform "l2" {
      float3 xformOp:scale = (2, 2, 2)
      uniform token[] xformOpOrder = ["xformOp:scale"]
    }
    def PhysicsRevoluteJoint "j2" {
      rel physics:body0 = </World/arm/l1>
      rel physics:body1 = </World/arm/l2>
      point3f physics:localPos1 = (0, 0.1, 0)
    }
  }
}
)");
  const NamedModel robots[] = {{"arm", arm(own.string())}};
  auto got = import_recording(rec.string(), robots, {}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->warnings, std::vector<std::string>{});
  EXPECT_NEAR((got->robots[0].link_poses[0][2].translation - Eigen::Vector3d(0, 0.2, 0)).norm(), 0, 1e-7);
}

}  // namespace recording_test_file
