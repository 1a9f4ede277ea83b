// URDF loading: the reader's defaults, the per-joint check order, the
// reader's messages, stored source text, and real robots from other
// projects.

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "test_support/temp_dir.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_model {
namespace {

namespace fs = std::filesystem;

// The body is inserted verbatim into a robot element named "r", so a malformed body reaches the
// parser unchanged.
std::string robot(std::string_view body) { return "<robot name=\"r\">" + std::string(body) + "</robot>"; }

// Two bare links that one_joint connects with joint "j".
constexpr std::string_view kTwoLinks = R"(<link name="a"/><link name="b"/>)";

// Builds one joint "j" from a to b; the default type is revolute so the axis, limit and mimic
// checks apply, and a type argument covers fixed, continuous or unsupported types.
std::string one_joint(std::string_view joint_body, std::string_view type = "revolute") {
  return robot(std::string(kTwoLinks) + "<joint name=\"j\" type=\"" + std::string(type) +
               "\"><parent link=\"a\"/><child link=\"b\"/>" + std::string(joint_body) + "</joint>");
}

// Each faulty description fails with its exact text.
TEST(UrdfLoader, FaultMessages) {
  // One row per fault: a label, the full URDF text and the exact message.
  struct Case {
    std::string_view name;
    std::string urdf;
    std::string_view message;
  };
  // Besides each message, the rows pin the check order: type before links, parent before child,
  // axis before mimic, numbers before tree checks, and the first faulty joint in document order
  // decides.
  const Case cases[] = {
      {"empty text", "", "failed to parse robot description: XML documents must contain a root element"},
      {"comment only", "<!-- nothing -->", "failed to parse robot description: XML documents must contain a root element"},
      {"link without name", robot("<link/>"), "failed to parse robot description: Failed to parse link name"},
      {"visual without geometry", robot("<link name=\"a\"><visual/></link>"),
       "failed to parse robot description: Failed to parse geometry"},
      {"unknown shape", robot("<link name=\"a\"><collision><geometry><capsule radius=\"1\" length=\"2\"/></geometry></collision></link>"),
       "failed to parse robot description: Failed to parse geometry"},
      {"box without size", robot("<link name=\"a\"><visual><geometry><box/></geometry></visual></link>"),
       "failed to parse robot description: Failed to parse geometry"},
      {"joint with bad origin", one_joint("<origin xyz=\"0 0\"/>"),
       "failed to parse robot description: failed to parse joint `j`"},
      {"joint without name",
       robot(std::string(kTwoLinks) + "<joint type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint>"),
       "failed to parse robot description: failed to parse joint `<unnamed>`"},
      {"joint without child", robot(std::string(kTwoLinks) + "<joint name=\"j\" type=\"fixed\"><parent link=\"a\"/></joint>"),
       "failed to parse robot description: failed to parse joint `j`"},
      {"floating joint", one_joint("", "floating"), "unsupported joint type `floating` on joint `j`"},
      {"type compared exactly", one_joint("", "Revolute"), "unsupported joint type `Revolute` on joint `j`"},
      {"type before links", robot("<joint name=\"j\" type=\"planar\"><parent link=\"x\"/><child link=\"y\"/></joint>"),
       "unsupported joint type `planar` on joint `j`"},
      {"unknown parent before child", robot("<joint name=\"j\" type=\"fixed\"><parent link=\"x\"/><child link=\"y\"/></joint>"),
       "link `x` referenced by a joint does not exist"},
      {"unknown child", robot("<link name=\"x\"/><joint name=\"j\" type=\"fixed\"><parent link=\"x\"/><child link=\"y\"/></joint>"),
       "link `y` referenced by a joint does not exist"},
      {"zero axis", one_joint("<axis xyz=\"0 0 0\"/>"), "joint `j` has a zero-length axis"},
      {"NaN axis", one_joint("<axis xyz=\"nan 0 0\"/>"), "joint `j` has a non-finite axis"},
      // |a|² of this axis is infinite: before the fix it normalised to NaN.
      {"infinite axis", one_joint("<axis xyz=\"inf 0 0\"/>"), "joint `j` has a non-finite axis"},
      {"NaN origin", one_joint("<origin xyz=\"0 nan 0\"/>"), "joint `j` has a non-finite origin"},
      {"infinite rpy", one_joint("<origin rpy=\"0 0 -inf\"/>"), "joint `j` has a non-finite origin"},
      {"NaN limit", one_joint("<limit lower=\"-1\" upper=\"NaN\"/>"), "joint `j` has a non-finite limit"},
      {"infinite velocity limit", one_joint("<limit upper=\"1\" velocity=\"inf\"/>"),
       "joint `j` has a non-finite limit"},
      {"NaN mimic multiplier",
       robot("<link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>"
             "<joint name=\"d\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/></joint>"
             "<joint name=\"m\" type=\"revolute\"><parent link=\"b\"/><child link=\"c\"/>"
             "<mimic joint=\"d\" multiplier=\"nan\"/></joint>"),
       "joint `m` has a non-finite mimic"},
      {"non-finite values a link keeps",
       robot("<link name=\"a\"><inertial><mass value=\"1\"/><inertia ixx=\"inf\"/></inertial></link>"),
       "link `a` has a non-finite inertia"},
      {"non-finite joint in document order",
       robot("<link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>"
             "<joint name=\"j1\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/><origin xyz=\"nan 0 0\"/></joint>"
             "<joint name=\"j2\" type=\"fixed\"><parent link=\"b\"/><child link=\"x\"/></joint>"),
       "joint `j1` has a non-finite origin"},
      {"axis check before mimic", one_joint("<axis xyz=\"0 0 0\"/><mimic joint=\"nope\"/>"),
       "joint `j` has a zero-length axis"},
      {"unknown mimic driver", one_joint("<mimic joint=\"nope\"/>"), "joint `j` mimics `nope`, which does not exist"},
      {"first faulty joint wins",
       robot("<link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>"
             "<joint name=\"j1\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/><axis xyz=\"0 0 0\"/></joint>"
             "<joint name=\"j2\" type=\"floating\"><parent link=\"b\"/><child link=\"c\"/></joint>"),
       "joint `j1` has a zero-length axis"},
      {"repeated link name leaves an extra root",
       robot("<link name=\"a\"/><link name=\"b\"/><link name=\"a\"/>"
             "<joint name=\"j\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint>"),
       "robot has multiple root links: [\"a\", \"a\"]"},
      {"repeated name as the only root leaves the tree unreachable",
       robot("<link name=\"a\"/><link name=\"b\"/><link name=\"a\"/>"
             "<joint name=\"j1\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint>"
             "<joint name=\"j2\" type=\"fixed\"><parent link=\"b\"/><child link=\"a\"/></joint>"),
       "kinematic loops are not supported (joint `j1` is unreachable from the root)"},
      {"number that does not parse", one_joint("<origin rpy=\"$(optenv RPY 0 0 0)\"/>"),
       "failed to parse robot description: failed to parse joint `j`"},
      {"mimic of a fixed joint is a tree fault",
       robot("<link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>"
             "<joint name=\"f\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint>"
             "<joint name=\"m\" type=\"revolute\"><parent link=\"b\"/><child link=\"c\"/><mimic joint=\"f\"/></joint>"),
       "joint `m` mimics `f`, which has no degree of freedom"},
  };
  // Only the message text is compared, so a change of wording fails here even when the error kind
  // is right.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = RobotModel::from_urdf_str(c.urdf);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.message);
  }
}

// A malformed XML document fails as a parse error naming its position.
TEST(UrdfLoader, MalformedXmlNamesPosition) {
  auto m = RobotModel::from_urdf_str("<robot name=\"r\">\n  <link name=\"a\">\n</robot>");
  ASSERT_FALSE(m.has_value());
  // Only the kind and the " at 3:" fragment are checked, which leaves the column and the rest of
  // the parser's wording free.
  EXPECT_TRUE(m.error().is<model_error::Parse>());
  EXPECT_NE(m.error().message().find(" at 3:"), std::string::npos) << m.error().message();
}

// Axis, limit, mimic and inertial defaults.
TEST(UrdfLoader, Defaults) {
  // Link a has a full inertial, b to e have zero, negative, infinite or missing mass, and f and g
  // have none; each joint covers one default.
  auto m = RobotModel::from_urdf_str(robot(R"(
    <link name="a"><inertial><mass value="2"/><origin xyz="0 0 0.5"/>
      <inertia ixx="1" ixy="0.1" ixz="0.2" iyy="3" iyz="0.3" izz="4"/></inertial></link>
    <link name="b"><inertial><mass value="0"/></inertial></link>
    <link name="c"><inertial><mass value="-1"/></inertial></link>
    <link name="d"><inertial><mass value="inf"/></inertial></link>
    <link name="e"><inertial/></link>
    <link name="f"/>
    <link name="g"/>
    <joint name="no_axis" type="revolute"><parent link="a"/><child link="b"/></joint>
    <joint name="long_axis" type="prismatic"><parent link="a"/><child link="c"/><axis xyz="0 0 2"/>
      <limit upper="0.4" velocity="2"/></joint>
    <joint name="fixed_zero_axis" type="fixed"><parent link="a"/><child link="d"/><axis xyz="0 0 0"/>
      <limit lower="-1" upper="1"/></joint>
    <joint name="continuous_limit" type="continuous"><parent link="a"/><child link="e"/>
      <limit lower="-1" upper="1" effort="3" velocity="4"/></joint>
    <joint name="revolute_no_limit" type="revolute"><parent link="a"/><child link="f"/></joint>
    <joint name="follower" type="revolute"><parent link="a"/><child link="g"/><mimic joint="no_axis"/></joint>
  )"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const auto& J = m->joints;
  // no_axis has no axis element, so it gets the x unit vector.
  EXPECT_EQ(J[0].axis, Eigen::Vector3d(1, 0, 0));
  // The axis "0 0 2" of long_axis is stored normalised to unit length.
  EXPECT_EQ(J[1].axis, Eigen::Vector3d(0, 0, 1));
  // Values a joint does not keep are not checked: a fixed joint's axis, a
  // continuous joint's limit.
  EXPECT_TRUE(RobotModel::from_urdf_str(one_joint("<axis xyz=\"nan 0 0\"/>", "fixed")).has_value());
  // upper is a position bound, which a continuous joint drops, so its NaN is never examined.
  EXPECT_TRUE(RobotModel::from_urdf_str(one_joint("<limit upper=\"nan\"/>", "continuous")).has_value());
  ASSERT_TRUE(J[1].limits.has_value());
  // The prismatic joint's missing lower bound and effort both read as 0, while the given upper
  // bound and velocity are kept.
  EXPECT_EQ(J[1].limits->lower, 0);
  EXPECT_EQ(J[1].limits->upper, 0.4);
  EXPECT_EQ(J[1].limits->velocity, 2);
  EXPECT_EQ(J[1].limits->effort, 0);
  // The fixed joint's zero axis is not refused; its stored axis is the z unit vector, and its
  // limit element is dropped.
  EXPECT_EQ(J[2].axis, Eigen::Vector3d(0, 0, 1));
  EXPECT_FALSE(J[2].limits.has_value());
  // A continuous joint keeps its velocity and effort, never position bounds.
  ASSERT_TRUE(J[3].limits.has_value());
  EXPECT_EQ(J[3].limits->velocity, 4);
  EXPECT_EQ(J[3].limits->effort, 3);
  // position_limits() is empty even though the limit element gave a lower and an upper bound.
  EXPECT_FALSE(J[3].position_limits().has_value());
  // A revolute joint with no limit element has no limits at all.
  EXPECT_FALSE(J[4].limits.has_value());
  ASSERT_TRUE(J[5].mimic.has_value());
  // The driver is named in the URDF and stored as that joint's index; the missing multiplier and
  // offset read as 1 and 0.
  EXPECT_EQ(J[5].mimic->joint, JointIndex(0));
  EXPECT_EQ(J[5].mimic->multiplier, 1);
  EXPECT_EQ(J[5].mimic->offset, 0);

  // Link a keeps its mass, its inertial origin and its inertia matrix.
  ASSERT_TRUE(m->links[0].inertial.has_value());
  EXPECT_EQ(m->links[0].inertial->mass, 2);
  EXPECT_EQ(m->links[0].inertial->origin.translation, Eigen::Vector3d(0, 0, 0.5));
  Eigen::Matrix3d I;
  // The six URDF values fill a symmetric matrix: ixy, ixz and iyz each appear on both sides of the
  // diagonal.
  I << 1, 0.1, 0.2, 0.1, 3, 0.3, 0.2, 0.3, 4;
  EXPECT_EQ(m->links[0].inertial->inertia, I);
  // Indices 1 to 5 are b to f: zero, negative or infinite mass, an empty inertial element and a
  // link without one all leave inertial empty.
  for (std::size_t l = 1; l <= 5; ++l) EXPECT_FALSE(m->links[l].inertial.has_value()) << m->links[l].name;
}

// Axis lengths at the ends of the double range: a huge finite axis, whose
// squared length overflows, normalises like a short one; only a truly
// tiny one is a zero axis.
TEST(UrdfLoader, AxisScale) {
  struct Case {
    const char* xyz;
    Eigen::Vector3d axis;
  };
  // The component of a unit vector that is split evenly between two axes.
  const double h = std::sqrt(0.5);
  // 1e200 squared is 1e400 and 1e300 squared is 1e600, both past the double range, yet each must
  // normalise; 3e-9 squared is 9e-18, which is still accepted.
  const Case cases[] = {
      {"1e200 0 0", {1, 0, 0}},
      {"0 -1e300 1e300", {0, -h, h}},
      {"1.7e308 1.7e308 1.7e308", Eigen::Vector3d(1, 1, 1).normalized()},
      {"0 0 3e-9", {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xyz);
    auto m = RobotModel::from_urdf_str(one_joint("<axis xyz=\"" + std::string(c.xyz) + "\"/>"));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // Compared within 1e-15 rather than exactly, since normalising rounds.
    EXPECT_LT((m->joints[0].axis - c.axis).norm(), 1e-15);
  }
  // These lengths count as zero while 3e-9 above does not, so the cut lies between 1e-10 and 3e-9;
  // the test pins it no closer.
  for (const char* xyz : {"1e-200 0 0", "0 1e-10 0"}) {
    auto m = RobotModel::from_urdf_str(one_joint("<axis xyz=\"" + std::string(xyz) + "\"/>"));
    ASSERT_FALSE(m.has_value()) << xyz;
    EXPECT_EQ(m.error().message(), "joint `j` has a zero-length axis");
  }
}

// Shapes: geometry kinds, origins from rpy, visual colours (alpha dropped,
// named top-level materials resolved), mesh scale default.
TEST(UrdfLoader, Shapes) {
  // blue is declared at top level, m inline in a's first visual and referenced again from b, and
  // "undeclared" is never defined.
  auto m = RobotModel::from_urdf_str(robot(R"(
    <material name="blue"><color rgba="0 0 1 1"/></material>
    <link name="a">
      <visual><origin xyz="1 2 3" rpy="0.1 0.2 0.3"/><geometry><box size="1 2 3"/></geometry>
        <material name="m"><color rgba="0.2 0.4 0.6 0.5"/></material></visual>
      <visual><geometry><cylinder radius="0.5" length="2"/></geometry><material name="blue"/></visual>
      <visual><geometry><sphere radius="0.25"/></geometry><material name="undeclared"/></visual>
      <collision><geometry><mesh filename="meshes/base.stl"/></geometry></collision>
      <collision><geometry><mesh filename="meshes/b.stl" scale="2 3 4"/></geometry></collision>
    </link>
    <link name="b"><visual><geometry><sphere radius="1"/></geometry><material name="m"/></visual></link>
    <joint name="j" type="fixed"><parent link="a"/><child link="b"/></joint>)"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Link& a = m->links[0];
  ASSERT_EQ(a.visuals.size(), 3u);
  EXPECT_EQ(std::get<Box>(a.visuals[0].geometry).size, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(a.visuals[0].origin.translation, Eigen::Vector3d(1, 2, 3));
  // Compared coefficient by coefficient with ==, so the loader must build the rotation exactly as
  // quat_from_rpy does.
  EXPECT_TRUE(a.visuals[0].origin.rotation.coeffs() == Pose::quat_from_rpy(0.1, 0.2, 0.3).coeffs());
  // The alpha of 0.5 is dropped, and only the three colour channels are kept as floats.
  EXPECT_EQ(a.visuals[0].color, (std::array<float, 3>{0.2f, 0.4f, 0.6f}));
  EXPECT_EQ(std::get<Cylinder>(a.visuals[1].geometry).radius, 0.5);
  EXPECT_EQ(std::get<Cylinder>(a.visuals[1].geometry).length, 2);
  EXPECT_EQ(a.visuals[1].color, (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(std::get<Sphere>(a.visuals[2].geometry).radius, 0.25);
  // A reference to a material that is never declared leaves the colour empty instead of failing
  // the load.
  EXPECT_FALSE(a.visuals[2].color.has_value());
  ASSERT_EQ(a.collisions.size(), 2u);
  EXPECT_FALSE(a.collisions[0].color.has_value());
  EXPECT_EQ(std::get<Mesh>(a.collisions[0].geometry).path, "meshes/base.stl");
  // A mesh without a scale attribute gets unit scale.
  EXPECT_EQ(std::get<Mesh>(a.collisions[0].geometry).scale, Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(std::get<Mesh>(a.collisions[1].geometry).scale, Eigen::Vector3d(2, 3, 4));
  // Geometry read from plain URDF sets no visual_asset.
  EXPECT_FALSE(a.visuals[0].visual_asset.has_value());
  // A material named with a colour in one visual serves references elsewhere.
  EXPECT_EQ(m->links[1].visuals[0].color, (std::array<float, 3>{0.2f, 0.4f, 0.6f}));
}

// The rpy rotation is URDF's fixed-axis order: yaw after pitch after roll.
TEST(UrdfLoader, RpyMatchesRotationProduct) {
  // Distinct angles, with a negative pitch and a yaw past a right angle, so any swapped order of
  // the three rotations would show.
  const double r = 0.3, p = -1.1, y = 2.4;
  const Eigen::Quaterniond q = Pose::quat_from_rpy(r, p, y);
  const Eigen::Matrix3d expect = (Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) *
                                  Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
  // Rotation matrices are compared rather than quaternions, so q and -q both pass.
  EXPECT_LT((q.toRotationMatrix() - expect).cwiseAbs().maxCoeff(), 1e-15);
}

// Without a base directory and packages the text is stored unchanged; from
// a file the mesh path stays relative as the path was given, while the
// stored text names the absolute file below the working directory.
TEST(UrdfLoader, SourceTextAndMeshPaths) {
  // Single quotes and extra spaces around the filename check that from_urdf_str stores the text
  // byte for byte.
  const std::string urdf = robot(
      "<link name=\"a\">\n  <visual><geometry><mesh  filename='meshes/base.stl' /></geometry></visual></link>");
  auto from_str = RobotModel::from_urdf_str(urdf);
  ASSERT_TRUE(from_str.has_value());
  EXPECT_EQ(std::get<source::Urdf>(from_str->source.kind).xml, urdf);

  // A fixed folder under the system temp directory, removed at the end of the test.
  const fs::path dir = fs::temp_directory_path() / "zorvane_model_urdf_test";
  fs::create_directories(dir / "robots");
  { std::ofstream(dir / "robots" / "arm.urdf") << urdf; }
  const fs::path old = fs::current_path();
  // Both loads run inside the changed working directory so that "robots/arm.urdf" is relative; it
  // is restored before any ASSERT can leave the test.
  fs::current_path(dir);
  auto from_file = RobotModel::from_urdf_file("robots/arm.urdf");
  auto missing = RobotModel::from_urdf_file("robots/none.urdf");
  fs::current_path(old);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
  // The mesh path is joined to the folder of the URDF path as given, so it stays relative.
  EXPECT_EQ(std::get<Mesh>(from_file->links[0].visuals[0].geometry).path, "robots/meshes/base.stl");
  std::string expect = urdf;
  // canonical resolves links in the temp path, so the expected absolute path matches the one the
  // loader writes into the stored text.
  const std::string abs = (fs::canonical(dir) / "robots/meshes/base.stl").string();
  // Only the first occurrence is replaced, which is enough because the text names one mesh.
  expect.replace(expect.find("meshes/base.stl"), std::string("meshes/base.stl").size(), abs);
  EXPECT_EQ(std::get<source::Urdf>(from_file->source.kind).xml, expect);

  ASSERT_FALSE(missing.has_value());
  // The missing file is named by the relative path as given, followed by the system's error text.
  EXPECT_EQ(missing.error().message(), "failed to parse robot description: robots/none.urdf: No such file or directory");
  // A directory path fails with "Is a directory", naming the full path.
  auto directory = RobotModel::from_urdf_file(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "failed to parse robot description: " + dir.string() + ": Is a directory");
  { std::ofstream(dir / "latin1.urdf") << "<robot name=\"caf\xE9\"><link name=\"a\"/></robot>"; }
  auto latin1 = RobotModel::from_urdf_file(dir / "latin1.urdf");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().message(), "failed to parse robot description: stream did not contain valid UTF-8");
  fs::remove_all(dir);
}

// A description name that stands for no regular file fails at once with a
// text naming the file: a FIFO would block the loader, a device would feed
// it forever, a huge file would fill memory.
TEST(UrdfLoader, RefusesWhatIsNoDescriptionFile) {
  // TempDir supplies the FIFO and the sparse file used below.
  zorvane_test::TempDir dir;
  const fs::path fifo = dir.fifo("arm.urdf");
  // One byte past kMaxDescriptionBytes and sparse, so it takes little disk; the expected text
  // below carries a fixed byte count, which must agree with that limit.
  const fs::path huge = dir.sparse("huge.urdf", zorvane_base::kMaxDescriptionBytes + 1);
  const std::string prefix = "failed to parse robot description: ";
  // The FIFO and the device are refused without being read, so the test neither blocks nor runs
  // forever.
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, prefix + "failed to read `" + fifo.string() + "`: not a regular file"},
      {"/dev/zero", prefix + "failed to read `/dev/zero`: not a regular file"},
      {huge, prefix + "failed to read `" + huge.string() + "`: larger than 67108864 bytes"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.string());
    auto m = RobotModel::from_urdf_file(path);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), message);
  }
  // The xacro reader reports the same FIFO with its own text and without a reason.
  auto x = RobotModel::from_xacro_file(fifo);
  ASSERT_FALSE(x.has_value());
  EXPECT_EQ(x.error().message(), prefix + "failed to read xacro file `" + fifo.string() + "`");
}

// Expected counts for one file: links, joints and actuated DOFs.
struct RealRobot {
  const char* path;  // relative to the data folder
  std::size_t links, joints, dof;
};

// ZV_REQUIRE_REAL_DATA decides what happens when the data folder is absent; a folder that exists
// but lacks one file records a failure and moves on to the next robot.
void load_all(const std::optional<fs::path>& root, const char* what, std::span<const RealRobot> robots) {
  ZV_REQUIRE_REAL_DATA(root, what);
  for (const RealRobot& r : robots) {
    SCOPED_TRACE(r.path);
    const fs::path p = *root / r.path;
    if (!fs::exists(p)) {
      ADD_FAILURE() << "missing " << p;
      continue;
    }
    auto m = RobotModel::from_urdf_file(p);
    // An ASSERT failing inside the loop returns from load_all, so robots listed after the first
    // failed load go unchecked.
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->links.size(), r.links);
    EXPECT_EQ(m->joints.size(), r.joints);
    // dof counts the actuated joints only, so fixed joints and mimic followers are left out: 12
    // joints give 8 DOFs on the panda.
    EXPECT_EQ(m->actuated.size(), r.dof);
    // Every joint, actuated or not, appears in joint_order, so every joint was reached from the
    // root.
    EXPECT_EQ(m->joint_order.size(), m->joints.size());
  }
}

// Robots shipped with pybullet load with the expected tree sizes.
TEST(UrdfLoaderReal, PybulletData) {
  // Each row has one link more than joints, as a tree with one root requires.
  const RealRobot robots[] = {
      {"kuka_iiwa/model.urdf", 8, 7, 7},
      {"franka_panda/panda.urdf", 13, 12, 8},
      {"xarm/xarm6_robot.urdf", 8, 7, 6},
      {"r2d2.urdf", 16, 15, 8},
  };
  load_all(zorvane_test::pybullet_data_dir(), "pybullet_data", robots);
}

// pybullet's husky.urdf still holds an unexpanded xacro substitution in a
// joint origin ("$(optenv HUSKY_IMU_RPY 0 -1.5708 3.1416)"); it is refused
// rather than read with made-up numbers.
TEST(UrdfLoaderReal, HuskyWithUnexpandedSubstitution) {
  // The same data folder as above; the expected failure names the joint whose origin holds the
  // substitution.
  const auto root = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(root, "pybullet_data");
  // The substitution text is no number, so parsing the joint fails and the error names only the
  // joint.
  auto m = RobotModel::from_urdf_file(*root / "husky/husky.urdf");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "failed to parse robot description: failed to parse joint `imu_joint`");
}

// Robots of example-robot-data load with the expected tree sizes.
TEST(UrdfLoaderReal, ExampleRobotData) {
  // The larger robots carry many fixed joints, so their DOF counts fall well below their joint
  // counts, for example 17 DOFs for 56 joints.
  const RealRobot robots[] = {
      {"panda_description/urdf/panda.urdf", 13, 12, 8},
      {"ur_description/urdf/ur5_robot.urdf", 11, 10, 6},
      {"baxter_description/urdf/baxter.urdf", 57, 56, 17},
      {"talos_data/robots/talos_full_v2.urdf", 60, 59, 32},
      {"tiago_description/robots/tiago.urdf", 78, 77, 48},
  };
  load_all(zorvane_test::example_robot_data_dir(), "example-robot-data", robots);
}

}  // namespace
}  // namespace zorvane_model
