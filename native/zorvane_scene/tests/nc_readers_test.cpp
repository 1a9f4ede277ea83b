// The machining-program readers: the G-code arc flattening worked by hand
// (chord counts, end points, the radius form's two arcs), the order-of-
// execution rules for units and M30, and the APT statement joining and
// feed units, with their exact texts.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_scene/apt/apt.hpp"
#include "zorvane_scene/gcode/gcode.hpp"

namespace nc_readers_test_file {
namespace {

using namespace zorvane_scene;

std::vector<Eigen::Vector3d> points(const std::vector<toolpath::ToolMove>& moves) {
  std::vector<Eigen::Vector3d> out;
  for (const auto& m : moves)
    for (const auto& t : m.targets) out.push_back(t.position);
  return out;
}

TEST(GcodeReader, ArcsAreCutIntoTheChordsTheToleranceAsks) {
  // A full clockwise turn of 5 mm radius at 0.1 mm: steps of 2·acos(0.98),
  // 16 chords, the last exactly on the start.
  auto turn = gcode::parse_gcode("G17 G2 I5 F100", 1e-4);
  ASSERT_TRUE(turn);
  const auto p = points(turn->moves);
  ASSERT_EQ(p.size(), 16u);
  EXPECT_EQ(p.back(), Eigen::Vector3d::Zero());
  for (const auto& q : p) EXPECT_NEAR(std::hypot(q.x() - 0.005, q.y()), 0.005, 1e-15);
  EXPECT_EQ(points(gcode::parse_gcode("G2 I50 F100", 1e-4)->moves).size(), 50u);
  EXPECT_EQ(points(gcode::parse_gcode("G2 I0.05 F100", 1e-4)->moves).size(), 13u);  // r <= tol: 0.5 rad steps
  // R5 and R-5 over a 10 mm chord are the same half turn; R6 and R-6 the
  // short and the long arc.
  EXPECT_EQ(points(gcode::parse_gcode("G2 X10 R5 F100", 1e-4)->moves),
            points(gcode::parse_gcode("G2 X10 R-5 F100", 1e-4)->moves));
  EXPECT_LT(points(gcode::parse_gcode("G2 X10 R6 F100", 1e-4)->moves).size(),
            points(gcode::parse_gcode("G2 X10 R-6 F100", 1e-4)->moves).size());
}

TEST(GcodeReader, RefusalsAndTheOrderOfExecution) {
  struct Case {
    std::string text;
    double tol;
    std::string message;
  };
  const Case cases[] = {
      {"G2 X10 R4 F100", 1e-4, "line 1: arc radius 4.000mm is shorter than half the chord"},
      {"G0 X1\nG43", 1e-4, "line 2: G43 is not supported"},
      {"G17.1", 1e-4, "line 1: G17.1 is not supported"},
      {"G0 X1 Y", 1e-4, "line 1: malformed word `Y`"},
      {"G2 I5 F100", 0, "chord_tol must be positive, got 0"},
      // The end 0.12 mm off the circle through the start (past 0.05 mm and
      // 0.1 % of the radius); in inches the radii still show in mm.
      {"G3 X10 I5.06 F100", 1e-4,
       "line 1: arc end is off its circle: 5.060mm from the centre at the start, 4.940mm at the end"},
      {"G20\nG2 X1 I0.51 F10", 1e-4,
       "line 2: arc end is off its circle: 12.954mm from the centre at the start, 12.446mm at the end"},
      {"G2 X1 F100", 1e-4, "line 1: arc has neither IJK center offsets nor R"},
      {"G0 Z1\nG2 I0 J0 F100", 1e-4, "line 2: arc has a zero radius (its centre is its start point)"},
      {"F-0\nG1 X1", 1e-4, "line 2: cutting move at a zero feed (F0)"},
      {"G0 X1 F-1.5", 1e-4, "line 1: `F-1.5`: the feed must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = gcode::parse_gcode(c.text, c.tol);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
  // The chord count is judged before any chord is made.
  auto fine = gcode::parse_gcode("G2 I50000 F100", 1e-12);
  ASSERT_FALSE(fine);
  EXPECT_TRUE(fine.error().message().starts_with("line 1: arc needs ")) << fine.error().message();
  EXPECT_TRUE(fine.error().message().ends_with(" chords (cap 100000); use a larger chord_tol"));
  // Units before lengths whatever their order; M30 after the line's motion.
  EXPECT_EQ(points(gcode::parse_gcode("G1 F600 X1 G20", 1e-4)->moves).front(), Eigen::Vector3d(0.0254, 0, 0));
  EXPECT_EQ(points(gcode::parse_gcode("G1 X10 F100 M30\nT1", 1e-4)->moves).size(), 1u);
}

TEST(AptReader, StatementsJoinAndFeedsKeepTheirUnit) {
  auto read = apt::parse_apt("UNITS/INCH\nFEDRAT/MMPM, 600\nGOTO/1, 2,$\n 3, 0, 0, 2 $$ joined\nFINI\nGOTO/x");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->moves.size(), 1u);
  EXPECT_EQ(std::get<toolpath::Feed>(read->moves[0].kind).speed, 0.01);
  EXPECT_EQ(read->moves[0].targets[0].position, Eigen::Vector3d(0.0254, 0.0508, 3 * 0.0254));
  EXPECT_EQ(read->moves[0].targets[0].tool_axis, Eigen::Vector3d::UnitZ());
  auto dangling = apt::parse_apt("GOTO/1, 2,$");
  EXPECT_EQ(dangling.error().message(), "line 1: malformed record `GOTO/1, 2,`");
  EXPECT_EQ(apt::parse_apt("FEDRAT/600\nGOTO/inf,0,0").error().message(), "line 2: malformed record `GOTO/inf,0,0`");
  EXPECT_EQ(apt::parse_apt("FEDRAT/ 0, MMPM").error().message(), "line 1: `FEDRAT/ 0, MMPM`: the feed must be positive");
  // Text records are named by their first word, whatever their text holds.
  auto named = apt::parse_apt("PARTNO BRACKET REV A/2\nPPRINT SEE SHEET 3/4\nRAPID\nGOTO/1,2,3");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->warnings.empty());
}

TEST(AptReader, HugeToolAxesKeepTheirDirection) {
  // Squared, 1e200 overflows: the axis is scaled by its largest component
  // before it is measured. A vanishing one is still refused.
  struct Case {
    std::string_view name;
    std::string_view axis;
    Eigen::Vector3d unit;
  };
  const double third = 1 / std::sqrt(3.0);
  const Case cases[] = {
      {"all huge", "1e200,1e200,1e200", Eigen::Vector3d(third, third, third)},
      {"one huge", "0,-1e308,0", -Eigen::Vector3d::UnitY()},
      {"largest finite", "1.7976931348623157e308,0,1.7976931348623157e308", Eigen::Vector3d(1, 0, 1).normalized()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = apt::parse_apt(std::string("FEDRAT/600\nGOTO/0,0,0,") + std::string(c.axis));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->moves[0].targets[0].tool_axis.isApprox(c.unit, 1e-15));
  }
  EXPECT_EQ(apt::parse_apt("FEDRAT/600\nGOTO/0,0,0,1e-200,0,0").error().message(), "line 2: tool-axis vector is zero");
}

}  // namespace
}  // namespace nc_readers_test_file
