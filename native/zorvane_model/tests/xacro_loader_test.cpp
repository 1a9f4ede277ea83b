// Loading xacro files: arguments reach the expander, package names resolve
// from the file's folder or the package map, and expander failures become
// parse errors with the expander's outer message.

#include <gtest/gtest.h>

#include "zorvane_model/robot_model.hpp"

namespace zorvane_model {
namespace {

namespace fs = std::filesystem;

const fs::path kPkg = fs::path(ZORVANE_FIXTURES_DIR) / "model/xacro/demo_pkg";

// Defaults: the argument's default length, meshes found through the
// package folder the file sits in, limits from xacro expressions.
TEST(XacroLoader, DefaultsAndPackageFolder) {
  auto m = RobotModel::from_xacro_file(kPkg / "urdf/two_link.urdf.xacro");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->name, "two_link");
  EXPECT_EQ(m->actuated_joint_names(), (std::vector<std::string_view>{"shoulder", "elbow"}));
  EXPECT_EQ(m->joints[1].origin.translation, Eigen::Vector3d(0, 0, 0.5));
  EXPECT_DOUBLE_EQ(m->joints[0].limits->upper, 1.5707963267948966);
  EXPECT_EQ(std::get<Mesh>(m->links[1].visuals[0].geometry).path, (kPkg / "meshes/upper_arm.stl").string());
  const std::string& xml = std::get<source::Urdf>(m->source.kind).xml;
  EXPECT_NE(xml.find("filename=\"" + (kPkg / "meshes/forearm.stl").string() + "\""), std::string::npos);
  EXPECT_EQ(xml.find("xacro:"), std::string::npos);
}

// Arguments and the package map of the options are used.
TEST(XacroLoader, ArgumentsAndPackageMap) {
  mesh_path::ModelOptions options;
  options.args["upper"] = "0.7";
  options.package_paths["demo_pkg"] = "/opt/demo";
  auto m = RobotModel::from_xacro_file_with(kPkg / "urdf/two_link.urdf.xacro", options);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->joints[1].origin.translation, Eigen::Vector3d(0, 0, 0.7));
  EXPECT_EQ(std::get<Cylinder>(m->links[1].collisions[0].geometry).length, 0.7);
  EXPECT_EQ(std::get<Mesh>(m->links[2].visuals[0].geometry).path, "/opt/demo/meshes/forearm.stl");
}

// A file that is not there fails as a parse error with the expander's
// outer message.
TEST(XacroLoader, MissingFile) {
  const fs::path missing = kPkg / "urdf/none.urdf.xacro";
  auto m = RobotModel::from_xacro_file(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "failed to parse robot description: failed to resolve xacro file `" + missing.string() + "`");
}

}  // namespace
}  // namespace zorvane_model
