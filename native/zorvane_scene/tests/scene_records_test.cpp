// The plain records the scene stores carry a little behaviour of their own:
// renaming a robot inside programs, the heading of a vehicle at a waypoint,
// and the uplink chain of an IO node.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/records/seq/sensor.hpp"

namespace scene_records_test_file {
namespace {

namespace seq = zorvane_scene::seq;

// The step tree reaches a RobotDone three levels down: inside an Any, inside an All, in the
// transition of a step that sits in a select arm of the second top-level step.
TEST(SceneRecords, RenameInStepsReachesNestedConditionsAndArmsOnly) {
  seq::Step deep{"deep", {{seq::Action::Crouch{std::string("arm"), 0.1, 0.0, std::nullopt}}},
                 {seq::Condition::All{{{seq::Condition::Any{{{seq::Condition::RobotDone{"arm"}}}}}}}}, {}};
  seq::Step branch{"branch", {}, {}, {{{seq::Condition::GroupDone{"arm", "left"}}, {deep}}}};
  std::vector<seq::Step> steps{
      {"first",
       {{seq::Action::StartMotion{"arm"}},
        {seq::Action::Policy{"p", std::string("arm2"), std::nullopt, 10, 1}},
        {seq::Action::StartToolpath{"tp", std::nullopt}},
        {seq::Action::Track{std::string("arm"), "box", std::nullopt, std::nullopt}}},
       {seq::Condition::Signal{"arm", true}},
       {}},
      branch};
  // Rewrites the vector in place; `branch` was copied into it, so the checks below read steps[1]
  // and not the local.
  zorvane_scene::rename_in_steps(steps, "arm", "cell");
  // A motion named like the robot, a longer name, an absent robot and a
  // signal named like it all stay.
  EXPECT_EQ(std::get<seq::Action::StartMotion>(steps[0].actions[0].value).motion, "arm");
  EXPECT_EQ(std::get<seq::Action::Policy>(steps[0].actions[1].value).robot, "arm2");
  EXPECT_FALSE(std::get<seq::Action::StartToolpath>(steps[0].actions[2].value).robot);
  EXPECT_EQ(std::get<seq::Action::Track>(steps[0].actions[3].value).robot, "cell");
  EXPECT_EQ(std::get<seq::Condition::Signal>(steps[0].transition.value).name, "arm");
  // The branch's only select arm: both its GroupDone condition and the Crouch of its nested step
  // name the robot.
  const seq::SelectArm& arm = steps[1].select[0];
  EXPECT_EQ(std::get<seq::Condition::GroupDone>(arm.condition.value).robot, "cell");
  EXPECT_EQ(std::get<seq::Action::Crouch>(arm.steps[0].actions[0].value).robot, "cell");
  const auto& all = std::get<seq::Condition::All>(arm.steps[0].transition.value).conditions;
  const auto& any = std::get<seq::Condition::Any>(all[0].value).conditions;
  EXPECT_EQ(std::get<seq::Condition::RobotDone>(any[0].value).robot, "cell");
}

TEST(SceneRecords, VehicleHeadingLooksAheadThenBack) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* what;
    std::vector<Eigen::Vector3d> points;
    bool ring;
    std::size_t at;
    double heading;
  };
  // Headings are atan2 of the horizontal step to a neighbouring waypoint: (0,0)→(0,2) gives π/2; a
  // point differing only in z is skipped, so (0,0)→(−1,0) gives π; an open path's last waypoint
  // takes the leg arriving at it, (0,2)→(3,2), giving 0; a ring's last waypoint looks ahead to the
  // first, (1,1)→(0,0), giving −3π/4; with no distinct neighbour the result is 0.
  const Case cases[] = {
      {"first leg along +y", {{0, 0, 0}, {0, 2, 0}, {3, 2, 0}}, false, 0, pi / 2},
      {"skips a duplicate", {{0, 0, 0}, {0, 0, 0.5}, {-1, 0, 0}}, false, 0, pi},
      {"last waypoint of an open path arrives", {{0, 0, 0}, {0, 2, 0}, {3, 2, 0}}, false, 2, 0.0},
      {"ring wraps to the first", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, true, 2, -3 * pi / 4},
      {"all coincide", {{1, 1, 0}, {1, 1, 2}}, false, 0, 0.0},
      {"single waypoint", {{1, 1, 0}}, false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seq::VehiclePath path;
    path.waypoints = c.points;
    path.ring = c.ring;
    EXPECT_NEAR(path.heading_at(c.at), c.heading, 1e-12);
  }
  // Two stations share the name "a"; station returns the index of the first one, 1, and nullopt
  // for a name it lacks.
  seq::VehiclePath path;
  path.stations = {{"a", 1}, {"a", 2}};
  EXPECT_EQ(path.station("a"), std::optional<std::size_t>(1));
  EXPECT_FALSE(path.station("b"));
}

TEST(SceneRecords, IoReachFollowsUplinksAndStopsAtARepeat) {
  namespace io = zorvane_scene::iomap;
  io::IoMap map;
  // Builds a node whose uplink, when given, names only the parent; the second Uplink field stays
  // empty.
  auto node = [](std::string name, std::optional<std::string> parent) {
    io::IoNode n;
    n.name = std::move(name);
    if (parent) n.uplink = io::Uplink{*parent, std::nullopt};
    return n;
  };
  map.nodes = {node("plc", std::nullopt), node("rio", "plc"), node("sub", "rio"), node("x", "y"), node("y", "x"),
               node("orphan", "gone")};
  EXPECT_EQ(map.reach("sub"), (std::vector<std::string>{"sub", "rio", "plc"}));
  // x and y uplink to each other; the walk stops when x would repeat and does not list it again.
  EXPECT_EQ(map.reach("x"), (std::vector<std::string>{"x", "y"}));
  // The missing parent "gone" is still listed; having no node of its own, it ends the walk.
  EXPECT_EQ(map.reach("orphan"), (std::vector<std::string>{"orphan", "gone"}));
  // An unknown start is returned alone.
  EXPECT_EQ(map.reach("unknown"), (std::vector<std::string>{"unknown"}));
}

}  // namespace
}  // namespace scene_records_test_file
