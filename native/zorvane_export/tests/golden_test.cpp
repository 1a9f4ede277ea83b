// Confirms the whole export path on a real 6-axis arm (UFACTORY xArm 6 from
// pybullet's data): joint names and velocity limits from its URDF, planned
// segments through build_program, I/O commands around them, and the urscript
// text compared byte for byte with a script written out by hand
// (tests/fixtures/export/xarm6_pick_place.script). Written twice, the text
// is the same.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_export/build_program.hpp"
#include "zorvane_export/urscript.hpp"
#include "zorvane_model/robot_model.hpp"

namespace golden_test_file {
namespace {

using namespace zorvane_export;
using W = std::vector<double>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Golden, XArm6PickAndPlace) {
  const auto dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(dir, "pybullet_data");
  const auto model = zorvane_model::RobotModel::from_urdf_file(*dir / "xarm" / "xarm6_robot.urdf");
  ASSERT_TRUE(model.has_value()) << model.error().message();

  std::vector<std::string> names;
  for (std::string_view n : model->actuated_joint_names()) names.emplace_back(n);
  std::vector<double> vel, acc;
  for (const auto j : model->actuated) {
    const auto& limits = model->joints[j.value()].limits;
    ASSERT_TRUE(limits.has_value());
    vel.push_back(limits->velocity);
    acc.push_back(2 * limits->velocity);
  }

  const W home{0, 0, 0, 0, 0, 0};
  const W above{0.5, -0.3, -0.6, 0, 0.9, 0};
  const W pick{1.0, -0.5, -1.2, 0.2, 1.7, -0.4};
  const W lift{1.0, -0.4, -1.3, 0.1, 1.7, -0.4};
  const W place{1.0, -0.35, -1.45, 0.1, 1.8, -0.4};
  const std::vector<PathSegment> segments = {
      {std::nullopt, {home, above, pick}, false},
      {std::nullopt, {pick, lift}, true},
      {0.1, {lift, place}, true},
      {std::nullopt, {place, home}, false},
  };
  ExportOptions opt;
  opt.speed_scale = 0.5;
  opt.blend_radius = 0.02;
  auto program = build_program("xArm6 pick & place", names, segments, vel, acc, opt);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  ASSERT_EQ(program->commands.size(), 6u);

  // Gripper I/O after the pick, a sorting branch after the place.
  auto& cmds = program->commands;
  cmds.insert(cmds.begin() + 3, {Command::Comment{"close gripper"}, Command::SetOutput{0, true},
                                 Command::WaitInput{1, true}, Command::Sleep{0.25}});
  const DigitalTest good = DigitalTest::Input{2, true};
  const DigitalTest bad = DigitalTest::All{{DigitalTest::Input{3, false}, DigitalTest::Input{4, true}}};
  cmds.insert(cmds.end() - 1,
              {Command::Select{{SelectArm{{Command::SetOutput{1, true}}, good},
                                SelectArm{{Command::Comment{"reject"}, Command::SetOutput{2, true}}, bad}}},
               Command::SetOutput{0, false}});

  const urscript::UrScript backend;
  const auto text = backend.emit(*program);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, read_file(std::string(ZORVANE_FIXTURES_DIR) + "/export/xarm6_pick_place.script"));
  EXPECT_EQ(backend.emit(*program), text);
}

}  // namespace
}  // namespace golden_test_file
