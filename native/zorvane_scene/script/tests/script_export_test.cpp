// Programs exported from real bakes of pybullet's xArm 6 and of a two-arm
// robot: moves taken from the planned paths, branch arms spliced from two
// runs that chose differently (and refused when a run reached the branch
// elsewhere), one arm of a two-arm robot sliced out, and the refusals of
// the export's checks in the order it makes them.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_export/urscript.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/records/motion/motion_error.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/script/program_export.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace zorvane_export {
// Commands shown as script lines in failures.
inline void PrintTo(const Command& c, std::ostream* os) {
  std::string out;
  std::size_t counter = 0;
  (void)urscript::emit_commands(out, std::span<const Command>(&c, 1), 0, counter);
  if (const auto* m = std::get_if<Command::MoveJoint>(&c.kind)) out += " [" + std::to_string(m->target.size()) + " axes]";
  *os << out;
}
}  // namespace zorvane_export

namespace script_export_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::script;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using Timeline = rollout::SequenceTimeline;
using Runs = std::vector<script::Run>;

seq::Step step(std::string name, std::vector<seq::Action> actions, C transition,
               std::vector<seq::SelectArm> select = {}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}
seq::Action ramp(std::string joint, double target, double duration) {
  return {A::StartRamp{std::nullopt, {{std::move(joint), target}}, duration, false}};
}
seq::Action set(std::string signal, bool value) { return {A::Set{std::move(signal), value}}; }
C sig(std::string name, bool value) { return {C::Signal{std::move(name), value}}; }

zorvane_model::RobotModelPtr xarm() {
#ifdef ZV_TEST_CACHE_DIR
  ::setenv("ZORVANE_CACHE_DIR", ZV_TEST_CACHE_DIR, 1);
#endif
  const auto dir = zorvane_test::pybullet_data_dir();
  if (!dir) throw std::runtime_error("pybullet_data not found");
  auto model = zorvane_model::RobotModel::from_urdf_file(*dir / "xarm" / "xarm6_robot.urdf");
  if (!model) throw std::runtime_error(model.error().message());
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
}

Timeline bake(Scene scene, const std::vector<std::string>& programs, std::optional<std::string> scenario) {
  if (scenario) {
    if (auto r = scene.apply_scenario(*scenario); !r) throw std::runtime_error(r.error().message());
  }
  auto r = rollout::prepare_rollout(scene, programs, {}, nullptr, {});
  if (!r) throw std::runtime_error(r.error().message());
  auto tl = std::move(*r).run();
  if (!tl) throw std::runtime_error(tl.error().message());
  tl->scenario = scenario;
  return std::move(*tl);
}

const std::vector<double> kPlace{0.3, -0.2, -0.3, 0.0, 0.5, 0.0};

// place_side: waits for the part, lifts (a ramp of joint1), chooses a side
// by `mode` (a ramp of joint4 either way), places (a planned motion) and
// reports clear after 0.2 s. Scenarios: "left" and "right" choose the two
// arms from the same start; "elsewhere" chooses right from a start whose
// joint2 is 0.25 rad off.
Scene place_cell() {
  Scene s = Scene::empty();
  s.add_robot(xarm(), "xarm", at(0, 0, 0));
  s.define_signal("part_ready", true);
  s.define_signal("mode", false);
  s.define_signal("xarm_clear", false);
  if (!s.add_segment_in_group(RobotIndex(0), std::nullopt, "place", {motion::SegmentKind::Joint, kPlace, {}}))
    throw std::runtime_error("motion refused");
  std::vector<seq::Step> left{step("left", {ramp("joint4", -0.5, 0.5)}, {C::Done{}})};
  std::vector<seq::Step> right{step("right", {ramp("joint4", 0.5, 0.5)}, {C::Done{}})};
  s.upsert_sequence({"place_side",
                     {step("wait_part", {}, sig("part_ready", true)),
                      step("lift", {ramp("joint1", 0.4, 0.5)}, {C::Done{}}),
                      step("choose", {}, {C::Immediately{}},
                           {seq::SelectArm{sig("mode", false), left}, seq::SelectArm{sig("mode", true), right}}),
                      step("place", {{A::StartMotion{"place"}}}, {C::Done{}}),
                      step("release", {set("xarm_clear", true)}, {C::Elapsed{0.2}})}});
  auto must = [](auto r) {
    if (!r) throw std::runtime_error(r.error().message());
  };
  must(s.upsert_scenario({"left", {{"mode", false}}, {}, {}, {}}));
  must(s.upsert_scenario({"right", {{"mode", true}}, {}, {}, {}}));
  must(s.upsert_scenario({"elsewhere", {{"mode", true}}, {}, {{"xarm", {0, 0.25, 0, 0, 0, 0}}}, {}}));
  return s;
}

SequenceIo place_io() {
  return SequenceIo::from_ports({{"part_ready", 0}, {"mode", 1}}, {{"xarm_clear", 2}});
}

class PlaceSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    cell = place_cell();
  }
  Scene cell;
};

const rollout::PlannedMove& planned(const Timeline& tl, std::size_t i) { return tl.robots.at(0).planned.at(i); }

// The moves of one planned move as the walk writes them (joint segments,
// blend 0).
std::vector<std::vector<double>> targets(std::span<const Command> commands) {
  std::vector<std::vector<double>> out;
  for (const Command& c : commands) {
    if (const auto* m = std::get_if<Command::MoveJoint>(&c.kind)) out.push_back(m->target);
  }
  return out;
}

TEST_F(PlaceSide, TwoRunsThatChoseDifferentlySpliceIntoOneSelect) {
  const Timeline left = bake(cell, {"place_side"}, "left");
  const Timeline right = bake(cell, {"place_side"}, "right");
  ASSERT_EQ(left.branches.size(), 1u);
  EXPECT_EQ(left.branches[0].arm, 0u);
  EXPECT_EQ(right.branches[0].arm, 1u);

  const std::vector<Runs::value_type> runs{{"left", &left}, {"right", &right}};
  auto out = merged_sequence_program(cell, runs, std::nullopt, place_io(), {}, std::nullopt);
  ASSERT_TRUE(out) << out.error();
  const Program& p = out->program;
  EXPECT_EQ(p.name, "place_side");
  EXPECT_EQ(p.joint_names, (std::vector<std::string>{"joint1", "joint2", "joint3", "joint4", "joint5", "joint6"}));

  // The lift ramp, both arms' ramps (each from its own run), then the
  // planned path of the motion as the primary run planned it.
  const auto& lift = planned(left, 0).segments[0].waypoints;
  const auto& side_a = planned(left, 1).segments[0].waypoints;
  const auto& side_b = planned(right, 1).segments[0].waypoints;
  const auto& place = planned(left, 2).segments;
  const std::vector<Command>& c = p.commands;
  ASSERT_GE(c.size(), 8u);
  std::size_t i = 0;
  // The start move to the first planned waypoint.
  ASSERT_TRUE(std::holds_alternative<Command::MoveJoint>(c[i].kind));
  EXPECT_EQ(std::get<Command::MoveJoint>(c[i].kind).target, lift[0]);
  EXPECT_EQ(std::get<Command::MoveJoint>(c[i++].kind).blend, 0);
  EXPECT_EQ(c[i++], Command(Command::Comment{"step 1: wait_part"}));
  EXPECT_EQ(c[i++], Command(Command::WaitInput{0, true}));
  EXPECT_EQ(c[i++], Command(Command::Comment{"step 2: lift"}));
  ASSERT_TRUE(std::holds_alternative<Command::MoveJoint>(c[i].kind));
  EXPECT_EQ(std::get<Command::MoveJoint>(c[i++].kind).target, lift[1]);
  EXPECT_EQ(c[i++], Command(Command::Comment{"step 3: choose (branch)"}));
  ASSERT_TRUE(std::holds_alternative<Command::Select>(c[i].kind));
  const auto& arms = std::get<Command::Select>(c[i++].kind).arms;
  ASSERT_EQ(arms.size(), 2u);
  EXPECT_EQ(arms[0].test, DigitalTest(DigitalTest::Input{1, false}));
  EXPECT_EQ(arms[1].test, DigitalTest(DigitalTest::Input{1, true}));
  // Step numbers run through both arms.
  EXPECT_EQ(arms[0].commands.front(), Command(Command::Comment{"step 4: left"}));
  EXPECT_EQ(arms[1].commands.front(), Command(Command::Comment{"step 5: right"}));
  EXPECT_EQ(targets(arms[0].commands), (std::vector<std::vector<double>>{side_a[1]}));
  EXPECT_EQ(targets(arms[1].commands), (std::vector<std::vector<double>>{side_b[1]}));
  EXPECT_EQ(c[i++], Command(Command::Comment{"step 6: place"}));
  std::vector<std::vector<double>> path;
  for (const auto& seg : place) path.insert(path.end(), seg.waypoints.begin() + 1, seg.waypoints.end());
  std::vector<Command> rest(c.begin() + static_cast<std::ptrdiff_t>(i), c.end());
  EXPECT_EQ(targets(rest), path);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(path.back()[k], kPlace[k], 1e-9);
  EXPECT_EQ(c[c.size() - 3], Command(Command::Comment{"step 7: release"}));
  EXPECT_EQ(c[c.size() - 2], Command(Command::SetOutput{2, true}));
  EXPECT_EQ(c.back(), Command(Command::Sleep{0.2}));
  // Every wait after a move warns; the ramps stay within the limit.
  // No wait follows a move here, and the ramps keep within the limit.
  EXPECT_TRUE(out->warnings.empty());

  // One run alone: only its arm has moves; the other arm, lowered from the
  // sequence alone, ramps from the walk's configuration.
  const std::vector<Runs::value_type> one{{"left", &left}};
  auto alone = merged_sequence_program(cell, one, std::nullopt, place_io(), {}, std::nullopt);
  ASSERT_TRUE(alone) << alone.error();
  const auto& arms1 = std::get<Command::Select>(alone->program.commands[6].kind).arms;
  std::vector<double> from_sequence = lift[1];
  from_sequence[3] = 0.5;
  EXPECT_EQ(targets(arms1[1].commands), (std::vector<std::vector<double>>{from_sequence}));
  // The script renders it: six axes.
  EXPECT_TRUE(zorvane_export::urscript::UrScript().emit(alone->program));
}

TEST_F(PlaceSide, ARunThatReachedTheBranchElsewhereIsRefused) {
  const Timeline left = bake(cell, {"place_side"}, "left");
  const Timeline elsewhere = bake(cell, {"place_side"}, "elsewhere");
  const std::vector<Runs::value_type> runs{{"left", &left}, {"elsewhere", &elsewhere}};
  auto out = merged_sequence_program(cell, runs, std::nullopt, place_io(), {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "scenario `elsewhere` reaches step 3 `choose` at a different configuration than `left` (\u0394 0.2500 rad) "
            "\u2014 the shared path diverged before the branch, so its arm cannot be spliced into one program");
}

TEST_F(PlaceSide, SettingsScaleAndTheStartMoveIsOptional) {
  const Timeline left = bake(cell, {"place_side"}, "left");
  const std::vector<Runs::value_type> runs{{"left", &left}};
  ExportOptions o;
  o.speed_scale = 0.5;
  o.blend_radius = 0.02;
  o.move_to_start = false;
  auto out = merged_sequence_program(cell, runs, std::nullopt, place_io(), o, std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->program.commands.front(), Command(Command::Comment{"step 1: wait_part"}));
  const auto limits = motion::traj_limits(*cell.robots[0].model);
  const double vmin = *std::min_element(limits.velocity.begin(), limits.velocity.end());
  const auto& lift = std::get<Command::MoveJoint>(out->program.commands[3].kind);
  EXPECT_EQ(lift.velocity, std::min(0.4 / 0.5, 0.5 * vmin));
  EXPECT_EQ(lift.acceleration, 0.5 * 2 * vmin);
  EXPECT_EQ(lift.blend, 0);
}

// The checks of the export, each with the cell edit or the call that trips
// it, in the export's order.
TEST_F(PlaceSide, RefusalsOfTheExport) {
  const Timeline base = bake(cell, {"place_side"}, "left");
  Scene two = cell;
  two.upsert_sequence({"other", {step("o", {set("mode", true)}, {C::Immediately{}})}});
  const Timeline both = bake(two, {"place_side", "other"}, std::nullopt);

  struct Case {
    const char* name;
    std::function<Result<ExportedProgram, std::string>()> run;
    std::string message;
  };
  const SequenceIo io = place_io();
  auto one = [&](const Scene& s, const Timeline& tl, std::optional<std::string> seq_name = std::nullopt,
                 ExportOptions o = {}, SequenceIo b = place_io()) {
    const std::vector<Runs::value_type> runs{{"baseline", &tl}};
    return merged_sequence_program(s, runs, seq_name, b, o, std::nullopt);
  };
  Scene edited = cell;
  {
    auto steps = edited.sequence("place_side")->steps;
    steps.resize(2);
    edited.upsert_sequence({"place_side", steps});
  }
  Scene grown = cell;
  {
    auto steps = grown.sequence("place_side")->steps;
    steps[0].actions.push_back({A::StartMotion{"place"}});
    grown.upsert_sequence({"place_side", steps});
  }
  // A motion inside the arm that the only exported run skipped.
  Scene arm_motion = cell;
  {
    auto steps = arm_motion.sequence("place_side")->steps;
    steps[2].select[0].steps[0].actions = {{A::StartMotion{"place"}}};
    arm_motion.upsert_sequence({"place_side", steps});
  }
  const Timeline right_only = bake(arm_motion, {"place_side"}, "right");
  Scene devices = two;
  devices.upsert_sequence({"other", {step("o", {set("mode", true)}, {C::Immediately{}})}});

  const Case cases[] = {
      {"no runs", [&] { return merged_sequence_program(cell, {}, std::nullopt, io, {}, std::nullopt); },
       "no timelines to export"},
      {"different sequence sets",
       [&] {
         const std::vector<Runs::value_type> runs{{"baseline", &base}, {"both", &both}};
         return merged_sequence_program(two, runs, std::nullopt, io, {}, std::nullopt);
       },
       "timeline `both` was rolled from a different sequence set (`place_side` vs `place_side + other`) \u2014 merge "
       "the runs of one scenario sweep"},
      {"two programs, none named", [&] { return one(two, both); },
       "the timeline was rolled from 2 programs; pass sequence=<name> (one of: `place_side`, `other`)"},
      {"a program not rolled", [&] { return one(cell, base, "feed_side"); },
       "sequence `feed_side` was not part of this rollout (rolled: `place_side`) \u2014 simulate it, together with "
       "the programs it runs beside, first"},
      {"a device-only program", [&] { return one(devices, both, "other"); },
       "sequence `other` drives no robot \u2014 nothing to export (device-only programs stay on the cell "
       "controller)"},
      {"speeds", [&] { ExportOptions o; o.tcp_accel = -1; return one(cell, base, std::nullopt, o); },
       "speed scale, tcp speed, and tcp acceleration must be positive"},
      {"a step lost after the bake", [&] { return one(edited, base); },
       "timeline `baseline` holds more planned moves for `place_side` than the sequence fires (was the sequence "
       "edited after the rollout?)"},
      {"a motion gained after the bake", [&] { return one(grown, base); },
       "timeline `baseline` does not match the sequence at step 1 `wait_part` (was it edited after the rollout?) "
       "\u2014 re-simulate and export again"},
      {"a motion on an arm no run took", [&] { return one(arm_motion, right_only); },
       "step 4 `left`: motion `place` lies on an arm no exported rollout took, so it was never planned \u2014 add a "
       "scenario that takes this arm to the sweep, or keep skipped arms motion-free (I/O, ramps)"},
      {"an output without a port",
       [&] { return one(cell, base, std::nullopt, {}, SequenceIo::from_ports({{"part_ready", 0}, {"mode", 1}}, {})); },
       "step 7 `release`: signal `xarm_clear` has no output port \u2014 bind it on the robot controller node "
       "(bind_output) or pass outputs={\"xarm_clear\": <port>}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

// ---- A small cell, byte for byte ------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A feeder raises `ready` after 0.1 s; the xArm waits for its rising edge
// (wired inverted), lifts, and takes a fast arm (a ramp above the joint
// limit) or a slow one, then reports. Every kind of wait the script has:
// an edge, a compound test, a select wait, a timer.
TEST(ScriptExport, ASmallCellRendersAsWrittenDown) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene s = Scene::empty();
  s.add_robot(xarm(), "xarm", at(0, 0, 0));
  for (const char* name : {"ready", "mode", "stop", "done"}) s.define_signal(name, false);
  s.upsert_sequence({"feeder", {step("pause", {}, {C::Elapsed{0.1}}), step("raise", {set("ready", true)}, {C::Elapsed{0.1}})}});
  std::vector<seq::Step> fast{step("fast", {ramp("joint4", 0.6, 0.1)}, {C::Done{}})};
  std::vector<seq::Step> slow{step("slow", {}, {C::Elapsed{0.2}})};
  s.upsert_sequence(
      {"place",
       {step("wait", {}, {C::Rising{"ready"}}),
        step("lift", {ramp("joint1", 0.4, 0.5)}, {C::Any{{sig("stop", true), {C::Done{}}}}}),
        step("choose", {}, {C::Immediately{}},
             {seq::SelectArm{sig("mode", true), fast},
              seq::SelectArm{{C::All{{sig("mode", false), sig("ready", true)}}}, slow}}),
        step("report", {set("done", true)}, {C::Elapsed{0.1}})}});
  const Timeline tl = bake(s, {"feeder", "place"}, std::nullopt);
  const std::vector<Runs::value_type> runs{{"baseline", &tl}};
  SequenceIo io = SequenceIo::from_ports({{"ready", 0}, {"mode", 1}, {"stop", 2}}, {{"done", 4}});
  io.inputs.at("ready").invert = true;
  ExportOptions o;
  o.blend_radius = 0.01;
  auto out = merged_sequence_program(s, runs, std::string("place"), io, o, std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->warnings,
            (std::vector<std::string>{
                "step 2 `lift`: the compound wait runs beside the move in simulation but after it in the script "
                "\u2014 the cycle can run slower than the simulated takt",
                "step 4 `fast`: ramp asks 6.000 rad/s but the joint limit allows 3.140; the controller will run it "
                "slower"}));
  const auto text = zorvane_export::urscript::UrScript().emit(out->program);
  ASSERT_TRUE(text) << text.error().message();
  const std::string golden = std::string(ZORVANE_SOURCE_DIR) + "/native/zorvane_scene/script/tests/place.script";
  if (std::getenv("ZV_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << *text;
  EXPECT_EQ(*text, read_file(golden));
  auto again = merged_sequence_program(s, runs, std::string("place"), io, o, std::nullopt);
  EXPECT_EQ(zorvane_export::urscript::UrScript().emit(again->program), text);
}

// ---- One arm of a two-arm robot --------------------------------------------------

TEST(ScriptExport, OneArmOfATwoArmRobot) {
  Scene s = Scene::empty();
  s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  s.define_signal("go", true);
  // DOFs breadth first: left, right shoulders; left, right elbows; fingers.
  s.upsert_sequence({"p",
                     {step("both", {{A::StartRamp{std::nullopt, {{"left_shoulder", 0.5}}, 0.5, false}}},
                           {C::Done{}}),
                      step("right", {{A::StartRamp{std::nullopt, {{"right_elbow", 0.3}}, 0.5, false}}},
                           {C::GroupDone{"duo", "right"}}),
                      step("still", {{A::StartRamp{std::nullopt, {{"left_elbow", 0.0}}, 0.25, false}}},
                           {C::RobotDone{"duo"}})}});
  const Timeline tl = bake(s, {"p"}, std::nullopt);
  const std::vector<Runs::value_type> runs{{"baseline", &tl}};
  const SequenceIo io = SequenceIo::from_ports({{"duo/right", 5}}, {});

  auto whole = merged_sequence_program(s, runs, std::nullopt, io, {}, std::nullopt);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "robot `duo` has several arms (`left`, `right`) \u2014 pass group= to export one arm's "
                           "controller program");
  auto unknown = merged_sequence_program(s, runs, std::nullopt, io, {}, std::string("middle"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "robot `duo` has no arm `middle` (arms: `left`, `right`)");

  auto left = merged_sequence_program(s, runs, std::nullopt, io, {}, std::string("left"));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->program.joint_names, (std::vector<std::string>{"left_shoulder", "left_elbow"}));
  // Joint moves run at the slowest joint of the robot (the fingers' 0.1
  // rad/s), so the 1 rad/s ramp warns. The right arm's ramp is skipped though its planned move was consumed;
  // the robot's own wait on the right arm waits for its idle contact; the
  // ramp that moves nothing sleeps.
  const std::vector<Command> expected{
      Command::MoveJoint{0.1, 0.2, 0, {0, 0}},
      Command::Comment{"step 1: both"},
      Command::MoveJoint{0.1, 0.2, 0, {0.5, 0}},
      Command::Comment{"step 2: right"},
      Command::WaitInput{5, true},
      Command::Comment{"step 3: still"},
      Command::Sleep{0.25},
      Command::WaitInput{5, true},
  };
  EXPECT_EQ(left->program.commands, expected);
  // A program whose only move is on the other arm acts on nothing.
  s.upsert_sequence({"q", {step("r", {{A::StartRamp{std::nullopt, {{"right_elbow", 0.3}}, 0.5, false}}}, {C::Done{}})}});
  const Timeline tq = bake(s, {"q"}, std::nullopt);
  const std::vector<Runs::value_type> qruns{{"baseline", &tq}};
  auto none = merged_sequence_program(s, qruns, std::nullopt, io, {}, std::string("left"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "sequence `q` lowers to no commands");
  EXPECT_EQ(left->warnings,
            (std::vector<std::string>{"step 1 `both`: ramp asks 1.000 rad/s but the joint limit allows 0.100; the "
                                      "controller will run it slower",
                                      "step 3 `still`: the partner wait runs beside the move in simulation but after "
                                      "it in the script \u2014 the cycle can run slower than the simulated takt"}));
}

}  // namespace
}  // namespace script_export_test_file
