// Confirms how planned segments become program commands: joint moves per
// waypoint with blends between them, one linear move per Cartesian segment,
// speeds from the slowest joint and the options, and the refusals in their
// order.
#include "zorvane_export/build_program.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace build_program_test_file {
namespace {

using namespace zorvane_export;
using W = std::vector<double>;

// Every waypoint in these tests has three entries. The smallest velocity (1.5) and the smallest
// acceleration (3.5) belong to different joints, which checks that each minimum is taken on its
// own.
const std::vector<std::string> kJoints = {"a", "b", "c"};
const std::vector<double> kVel = {2.0, 1.5, 3.0};
const std::vector<double> kAcc = {4.0, 5.0, 3.5};

// By default build uses the default options and the limits above, and passes "cell", which the
// program must echo as its name.
auto build(const std::vector<PathSegment>& segs, const ExportOptions& o = {},
           const std::vector<double>& vel = kVel, const std::vector<double>& acc = kAcc) {
  return build_program("cell", kJoints, segs, vel, acc, o);
}

TEST(BuildProgram, JointSegmentBlendsThroughIntermediateWaypoints) {
  ExportOptions o;
  o.blend_radius = 0.02;
  o.speed_scale = 0.5;
  // With move_to_start on, the start move goes to the first waypoint, and two moves follow. Only
  // the middle move blends, because the last waypoint of a joint segment stops.
  const auto p = build({{std::nullopt, {W{0, 0, 0}, W{1, 0, 0}, W{1, 1, 0}}, false}}, o);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "cell");
  EXPECT_EQ(p->joint_names, kJoints);
  // Slowest joint: 1.5 rad/s and 3.5 rad/s^2, halved.
  const std::vector<Command> expect = {
      Command::MoveJoint{0.75, 1.75, 0, W{0, 0, 0}},
      Command::MoveJoint{0.75, 1.75, 0.02, W{1, 0, 0}},
      Command::MoveJoint{0.75, 1.75, 0, W{1, 1, 0}},
  };
  EXPECT_EQ(p->commands, expect);
}

TEST(BuildProgram, LinearSegmentsWriteOnlyTheirGoal) {
  ExportOptions o;
  o.blend_radius = 0.01;
  o.move_to_start = false;
  o.tcp_speed = 0.3;
  o.tcp_accel = 1.0;
  // The middle waypoint of the first linear segment is never written. The last segment is a joint
  // segment, which ends the blending of the linear segment before it.
  const auto p = build({{std::nullopt, {W{0, 0, 0}, W{0.1, 0, 0}, W{0.2, 0, 0}}, true},
                        {std::nullopt, {W{0.2, 0, 0}, W{0.3, 0, 0}}, true},
                        {std::nullopt, {W{0.3, 0, 0}, W{0.4, 0, 0}}, true},
                        {std::nullopt, {W{0.4, 0, 0}, W{0, 0, 0}}, false}},
                       o);
  ASSERT_TRUE(p.has_value());
  const std::vector<Command> expect = {
      Command::MoveLinear{0.3, 1.0, 0.01, W{0.2, 0, 0}},  // next is linear: blended
      Command::MoveLinear{0.3, 1.0, 0.01, W{0.3, 0, 0}},
      Command::MoveLinear{0.3, 1.0, 0, W{0.4, 0, 0}},     // next is a joint move
      Command::MoveJoint{1.5, 3.5, 0, W{0, 0, 0}},
  };
  EXPECT_EQ(p->commands, expect);
}

TEST(BuildProgram, SegmentSpeedWinsOverTcpSpeed) {
  ExportOptions o;
  o.speed_scale = 0.5;
  o.tcp_speed = 0.9;
  o.move_to_start = false;
  const auto p = build({{0.1, {W{0, 0, 0}, W{1, 0, 0}}, true}}, o);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->commands.size(), 1u);
  const auto& m = std::get<Command::MoveLinear>(p->commands[0].kind);
  // Halving is exact in binary floating point, so 0.5 times 0.1 equals 0.05 and exact comparison
  // holds.
  EXPECT_EQ(m.velocity, 0.05);
  EXPECT_EQ(m.acceleration, 0.5 * 1.2);
}

TEST(BuildProgram, MoveToStartUsesTheFirstSegmentWithWaypoints) {
  // Short segments add no move of their own; move to start still goes to
  // the first waypoint it finds.
  const auto p = build({{std::nullopt, {}, false}, {std::nullopt, {W{5, 5, 5}}, true}});
  ASSERT_TRUE(p.has_value());
  // Default options mean scale 1, so the start move carries the unscaled 1.5 and 3.5. The
  // single-waypoint linear segment adds no move.
  EXPECT_EQ(p->commands, (std::vector<Command>{Command::MoveJoint{1.5, 3.5, 0, W{5, 5, 5}}}));
}

TEST(BuildProgram, Refusals) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const PathSegment two{std::nullopt, {W{0, 0, 0}, W{1, 1, 1}}, false};
  auto opts = [](auto edit) {
    ExportOptions o;
    edit(o);
    return o;
  };
  struct Case {
    std::string name;
    std::vector<PathSegment> segs;
    ExportOptions options;
    std::vector<double> vel, acc;
    std::string message;
  };
  const std::string non_positive = "speed scale and joint velocity/acceleration limits must be positive";
  // The second case has both a wrong waypoint length and zero velocity limits. It expects the
  // waypoint error, which pins the check order. "velocity limits one short" shows a size mismatch
  // reported as non-positive.
  const std::vector<Case> cases = {
      {"short waypoint names its segment",
       {two, two, {std::nullopt, {W{0, 0, 0}, W{1, 1}}, false}}, {}, kVel, kAcc,
       "waypoint dof mismatch at index 2: expected 3, got 2"},
      {"waypoint check before limits", {{std::nullopt, {W{1, 2, 3, 4}}, true}}, {}, {0, 0, 0}, kAcc,
       "waypoint dof mismatch at index 0: expected 3, got 4"},
      {"zero velocity limit", {two}, {}, {2, 0, 3}, kAcc, non_positive},
      {"velocity limits one short", {two}, {}, {2, 1.5}, kAcc, non_positive},
      {"acceleration limits one long", {two}, {}, kVel, {1, 1, 1, 1}, non_positive},
      {"NaN acceleration limit", {two}, {}, kVel, {1, nan, 1}, non_positive},
      {"zero speed scale", {two}, opts([](ExportOptions& o) { o.speed_scale = 0; }), kVel, kAcc, non_positive},
      {"negative tcp speed", {two}, opts([](ExportOptions& o) { o.tcp_speed = -1; }), kVel, kAcc, non_positive},
      {"NaN tcp accel", {two}, opts([](ExportOptions& o) { o.tcp_accel = nan; }), kVel, kAcc, non_positive},
      {"nothing to move", {}, {}, kVel, kAcc, "program has no move commands"},
      {"single waypoints without move to start",
       {{std::nullopt, {W{0, 0, 0}}, false}},
       opts([](ExportOptions& o) { o.move_to_start = false; }),
       kVel,
       kAcc,
       "program has no move commands"},
  };
  // SCOPED_TRACE tags each failure with the case name. ASSERT_FALSE ends the whole test at the
  // first case that builds instead of being refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = build(c.segs, c.options, c.vel, c.acc);
    ASSERT_FALSE(r.has_value());
    // Only the message text is compared, so a case passes if its refusal carries the expected
    // fields, whatever its kind.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace build_program_test_file
