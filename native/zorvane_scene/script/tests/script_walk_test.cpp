// The step walk on hand-made runs, where the bake's planner would not give
// the shapes the rules are about: joint segments blended through their
// intermediate waypoints, straight lines with their own or the default tool
// speed, the warning after branch arms that rejoin apart (once, and not
// after a joint move), and a ramp that moves nothing.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/script/step_lowering.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace script_walk_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::script;
using A = seq::Action;
using C = seq::Condition;
using W = std::vector<double>;
using motion::SegmentKind;

// Every planned move belongs to sequence "p", the one named by the BranchTaken records below, and
// lasts 1 s unless a test changes it.
rollout::PlannedMove move(std::string name, std::vector<motion::PlannedSegment> segments) {
  rollout::PlannedMove m;
  m.sequence = "p";
  m.name = std::move(name);
  m.segments = std::move(segments);
  m.duration = 1;
  return m;
}
// Joint segments carry no speed. A line's speed is optional; without one the walk uses the
// fixture's tcp_speed of 0.25, as the first expected MoveLinear shows.
motion::PlannedSegment joint(std::vector<W> waypoints) { return {std::nullopt, std::move(waypoints), SegmentKind::Joint}; }
motion::PlannedSegment line(std::vector<W> waypoints, std::optional<double> speed = std::nullopt) {
  return {speed, std::move(waypoints), SegmentKind::CartesianLine};
}
// Steps default to a Done transition and no select arms.
seq::Step step(std::string name, std::vector<A> actions, C transition = {C::Done{}},
               std::vector<seq::SelectArm> select = {}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}
A start(std::string motion) { return {A::StartMotion{std::move(motion)}}; }

class Walk : public ::testing::Test {
 protected:
  // These values appear verbatim in the expected moves: joint speed 1 and acceleration 2, tool
  // speed 0.25 and acceleration 1.2, and 0.02 as the blend radius wherever a move blends on.
  void SetUp() override {
    model = scene_test::two_arms(false);
    l.scene = &scene;
    l.model = model.get();
    l.blend = 0.02;
    l.joint_speed = 1;
    l.joint_accel = 2;
    l.tcp_speed = 0.25;
    l.tcp_accel = 1.2;
  }
  // One source per list of moves, all starting at zero.
  void runs(std::vector<std::vector<rollout::PlannedMove>> moves,
            std::vector<std::vector<rollout::BranchTaken>> branches) {
    // Each Source holds addresses of the moves and branches, not copies, so they are first moved
    // into the fixture's members. Those vectors must not change afterwards, or the addresses would
    // dangle.
    held_moves = std::move(moves);
    held_branches = std::move(branches);
    for (std::size_t i = 0; i < held_moves.size(); ++i) {
      Source s;
      s.name = "run" + std::to_string(i);
      for (const auto& m : held_moves[i]) s.planned.push_back(&m);
      for (const auto& b : held_branches[i]) s.branches.push_back(&b);
      // Every run starts from the six-joint zero configuration, the same point walk starts from.
      s.config = W(6, 0.0);
      l.sources.push_back(std::move(s));
    }
  }
  std::vector<Command> walk(const std::vector<seq::Step>& steps) {
    // Every source is active, indexed 0 to n-1 in the order runs was given.
    std::vector<std::size_t> active(l.sources.size());
    for (std::size_t i = 0; i < active.size(); ++i) active[i] = i;
    std::vector<double> config(6, 0.0);
    std::vector<Command> commands;
    auto r = l.lower_steps(steps, active, true, 0, config, commands);
    // A failed walk is reported with its error, but the commands gathered so far are still
    // returned to the test.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return commands;
  }

  // l.scene points at this member, which lives as long as the fixture.
  Scene scene = Scene::empty();
  zorvane_model::RobotModelPtr model;
  Lowering l;
  std::vector<std::vector<rollout::PlannedMove>> held_moves;
  std::vector<std::vector<rollout::BranchTaken>> held_branches;
};

// The waypoints differ only in the first joint, in steps of 0.1 rad.
const W w0(6, 0.0), w1{0.1, 0, 0, 0, 0, 0}, w2{0.2, 0, 0, 0, 0, 0}, w3{0.3, 0, 0, 0, 0, 0};

TEST_F(Walk, JointSegmentsBlendThroughTheirInnerWaypointsAndLinesStopAtTheEnd) {
  // Trace for "m": the first waypoint w0 is the current configuration and emits nothing, w1 and w2
  // blend with 0.02, and the segment end w3 stops with blend 0. The segment w3 to w1 emits only
  // w1, and joint({w1}) adds nothing. In "l", the first line blends into the second at w2 at the
  // default 0.25, and the last line stops at w3 at its own 0.1.
  runs({{move("m", {joint({w0, w1, w2, w3}), joint({w3, w1}), joint({w1})}),
         move("l", {line({w1, w2}), line({w2, w3}, 0.1)})}},
       {{}});
  const auto c = walk({step("a", {start("m")}), step("b", {start("l")})});
  EXPECT_EQ(c, (std::vector<Command>{
                   Command::Comment{"step 1: a"}, Command::MoveJoint{1, 2, 0.02, w1}, Command::MoveJoint{1, 2, 0.02, w2},
                   Command::MoveJoint{1, 2, 0, w3}, Command::MoveJoint{1, 2, 0, w1}, Command::Comment{"step 2: b"},
                   Command::MoveLinear{0.25, 1.2, 0.02, w2}, Command::MoveLinear{0.1, 1.2, 0, w3}}));
  EXPECT_TRUE(l.warnings.empty());
}

// The primary took arm 1 (to w1), the other run arm 2 (to w2); both reach
// the branch at zero. The next straight line warns once with the branch's
// label; with `join`, a joint move between them clears the warning.
std::vector<seq::Step> rejoin_steps(bool join) {
  // Both select arms have an Immediately guard; steps are numbered depth first, so pick is 1, one
  // is 2 and two is 3. With join, "join" becomes the step right after the branch.
  std::vector<seq::Step> steps{
      step("pick", {}, {C::Immediately{}},
           {seq::SelectArm{{C::Immediately{}}, {step("one", {start("a")})}},
            seq::SelectArm{{C::Immediately{}}, {step("two", {start("b")})}}}),
      step("line", {start("l")}), step("again", {start("l")})};
  if (join) steps.insert(steps.begin() + 1, step("join", {start("j")}));
  return steps;
}
std::vector<rollout::PlannedMove> rejoin_moves(const W& arm_end, bool join) {
  // The arm move is named "a" when the arm ends at w1 and "b" otherwise, so each run only has the
  // move of the arm it took.
  std::vector<rollout::PlannedMove> moves{move(arm_end == w1 ? "a" : "b", {joint({w0, arm_end})})};
  if (join) moves.push_back(move("j", {joint({arm_end, w1})}));
  // Without join, the first line starts where the arm ended (w1 or w2); with join, both runs have
  // already returned to w1.
  moves.push_back(move("l", {line({join ? w1 : arm_end, w3})}));
  moves.push_back(move("l", {line({w3, w1})}));
  return moves;
}
// The two records differ only in their last field, the arm taken: 0 for the run ending at w1, 1
// for the run ending at w2.
const std::vector<rollout::BranchTaken> kFirst{{"p", "pick", 0, 0}}, kSecond{{"p", "pick", 0, 1}};

TEST_F(Walk, ArmsThatRejoinApartWarnBeforeTheNextLine) {
  runs({rejoin_moves(w1, false), rejoin_moves(w2, false)}, {kFirst, kSecond});
  const auto c = walk(rejoin_steps(false));
  // The branch is the command right after pick's step comment; std::get throws if it is not a
  // Select.
  const auto& arms = std::get<Command::Select>(c[1].kind).arms;
  ASSERT_EQ(arms.size(), 2u);
  EXPECT_EQ(arms[0].commands, (std::vector<Command>{Command::Comment{"step 2: one"}, Command::MoveJoint{1, 2, 0, w1}}));
  EXPECT_EQ(arms[1].commands, (std::vector<Command>{Command::Comment{"step 3: two"}, Command::MoveJoint{1, 2, 0, w2}}));
  // The gap is |0.2 - 0.1| in the first joint. The warning appears once, even though two line
  // steps follow the branch.
  EXPECT_EQ(l.warnings, (std::vector<std::string>{
                            "the arms of step 1 `pick` rejoin at configurations up to 0.1000 rad apart, and the next "
                            "move is a straight line \u2014 its path depends on which arm ran; put a joint move first "
                            "if the line matters"}));
}

TEST_F(Walk, AJointMoveAfterTheBranchClearsTheRejoinWarning) {
  runs({rejoin_moves(w1, true), rejoin_moves(w2, true)}, {kFirst, kSecond});
  // Both runs' "j" moves end at w1, so the lines that follow start from one configuration and
  // nothing is warned.
  walk(rejoin_steps(true));
  EXPECT_TRUE(l.warnings.empty());
}

TEST_F(Walk, ARampThatMovesNothingSleepsAndStillCountsAsAMove) {
  // The ramp starts and ends at w1 and has its name reset. It moves nothing, yet lowers to a 0.5 s
  // sleep for its duration.
  rollout::PlannedMove ramp = move("", {joint({w1, w1})});
  ramp.name.reset();
  ramp.duration = 0.5;
  runs({{move("m", {joint({w0, w1})}), ramp}}, {{}});
  const auto c = walk({step("a", {start("m")}),
                       step("hold", {{A::StartRamp{std::nullopt, {{"left_shoulder", 0.1}}, 0.5, false}}},
                            {C::Elapsed{1}})});
  // The Elapsed{1} transition is the last command and follows the ramp's sleep. The timer warning
  // below shows the hold step still counts as having moved.
  EXPECT_EQ(c.back(), Command(Command::Sleep{1}));
  EXPECT_EQ(c[c.size() - 2], Command(Command::Sleep{0.5}));
  EXPECT_EQ(l.warnings, (std::vector<std::string>{"step 2 `hold`: the timer runs beside the move in simulation but "
                                                  "after it in the script \u2014 the cycle can run slower than the "
                                                  "simulated takt"}));
}

// Every action that is no move, one step each: its commands and warnings,
// or the refusal that ends the walk.
TEST_F(Walk, ActionsBecomeOutputsCommentsWarningsOrRefusals) {
  using D = seq::DeviceCommand;
  // Only lamp (3) and belt (5) have outputs, and belt is inverted, so start drives 5 low and stop
  // drives it high. Device "axis" has no port and stays with the cell controller.
  l.io = SequenceIo::from_ports({}, {{"lamp", 3}, {"belt", 5}});
  l.io.outputs.at("belt").invert = true;
  l.io.robot = "duo";
  // The exported arm is "left"; actions naming arm "right" emit nothing and warn nothing, as the
  // policy and untrack cases show.
  l.io.group = "left";
  const std::string label = "step 1 `s`";
  auto device = [](D::Variant c) { return A{A::Device{"belt", {std::move(c)}}}; };
  auto other = [](D::Variant c) { return A{A::Device{"axis", {std::move(c)}}}; };
  struct Case {
    const char* name;
    A action;
    std::vector<Command> commands;  // after the step comment
    std::vector<std::string> warnings;
    std::string refusal;
  };
  // Suffix of every comment for a device command the controller cannot drive.
  const std::string left_over = " (left to the cell controller)";
  // Unbound outputs, tracking and crouching refuse and end the walk. Device commands that are not
  // start or stop become comments with a warning. A policy of the own arm becomes a comment that
  // runs it on the controller. Attach and detach become comments only.
  const Case cases[] = {
      {"set", {A::Set{"lamp", true}}, {Command::SetOutput{3, true}}, {}, ""},
      {"set unbound", {A::Set{"horn", true}}, {}, {},
       label + ": signal `horn` has no output port \u2014 bind it on the robot controller node (bind_output) or "
               "pass outputs={\"horn\": <port>}"},
      {"start on an inverted coil", device(D::Start{}), {Command::SetOutput{5, false}}, {}, ""},
      {"stop on an inverted coil", device(D::Stop{}), {Command::SetOutput{5, true}}, {}, ""},
      {"start without a coil", other(D::Start{}), {Command::Comment{"device axis: start" + left_over}},
       {label + ": device `axis` has no output port \u2014 the start stays with the cell controller (map it via "
                "outputs= to drive it from the robot)"},
       ""},
      {"speed", device(D::SetSpeed{0.25}), {Command::Comment{"device belt: set_speed(0.25)" + left_over}},
       {label + ": device command `belt.set_speed(0.25)` is not expressible as a digital output \u2014 the cell "
                "controller keeps that job"},
       ""},
      {"move to", other(D::MoveTo{1.5}), {Command::Comment{"device axis: move_to(1.5)" + left_over}},
       {label + ": device command `axis.move_to(1.5)` is not expressible as a digital output \u2014 the cell "
                "controller keeps that job"},
       ""},
      {"goto", other(D::Goto{"dock"}), {Command::Comment{"device axis: goto(dock)" + left_over}},
       {label + ": device command `axis.goto(dock)` is not expressible as a digital output \u2014 the cell "
                "controller keeps that job"},
       ""},
      {"advance", other(D::Advance{-0.1}), {Command::Comment{"device axis: advance(-0.1)" + left_over}},
       {label + ": device command `axis.advance(-0.1)` is not expressible as a digital output \u2014 the cell "
                "controller keeps that job"},
       ""},
      {"stop position", other(D::MoveToStop{"home"}), {Command::Comment{"device axis: move_to(home)" + left_over}},
       {label + ": device command `axis.move_to(home)` is not expressible as a digital output \u2014 the cell "
                "controller keeps that job"},
       ""},
      {"policy", {A::Policy{"grip", std::nullopt, std::nullopt, 50, 2.5}},
       {Command::Comment{"policy grip: controller-side program (up to 2.5 s), not a taught path \u2014 run it here"}},
       {label + ": policy `grip` is not scripted; the controller runs it"}, ""},
      {"policy of the other arm", {A::Policy{"grip", std::nullopt, std::string("right"), 50, 2.5}}, {}, {}, ""},
      {"attach", {A::Attach{std::nullopt, "part", std::nullopt, std::nullopt, std::nullopt}},
       {Command::Comment{"attach part (simulation grasp \u2014 drive the real gripper via a mapped output)"}}, {}, ""},
      {"detach", {A::Detach{"part"}}, {Command::Comment{"detach part (simulation release)"}}, {}, ""},
      {"track", {A::Track{std::nullopt, "part", std::nullopt, std::nullopt}}, {}, {},
       label + ": conveyor tracking cannot be exported \u2014 the controller's own tracking function (e.g. UR "
               "conveyor tracking) has to take that over"},
      {"untrack of the other arm", {A::Untrack{std::nullopt, std::string("right")}}, {}, {}, ""},
      {"crouch", {A::Crouch{std::nullopt, 0.1, 0, std::nullopt}}, {}, {},
       label + ": a crouch is a walking robot's posture, not a controller program's move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Warnings and the step counter are reset so each case stands alone and its step is numbered
    // 1.
    l.warnings.clear();
    l.step_counter = 0;
    std::vector<double> config(6, 0.0);
    std::vector<Command> commands;
    const std::vector<seq::Step> steps{step("s", {c.action}, {C::Immediately{}})};
    // No sources are active and the step is marked as not moved, so only the action itself
    // produces commands.
    const auto r = l.lower_steps(steps, {}, false, 0, config, commands);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
      // A refusal is only checked for its message; commands gathered before it are not compared.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Every accepted case starts with the step's comment, followed by the action's own commands.
    std::vector<Command> expected{Command::Comment{"step 1: s"}};
    expected.insert(expected.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(l.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace script_walk_test_file
