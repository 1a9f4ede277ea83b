// The rollout engine on small cells: the flat layout of programs, the lanes
// and device states a rollout starts from, the preparation's refusals, the
// scan semantics (edges against each program's own image, writes visible at
// once, the step cap, timeouts, Elapsed at its exact tick), the Set action,
// joint claims and ramps on a two-arm robot, the bake (whole and windowed)
// and the span-list and waypoint helpers.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/rollout/action_resolution.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/span_upkeep.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/tests/timeline_dump.hpp"
#include "zorvane_scene/rollout/world_view.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace rollout_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

seq::Step step(std::string name, std::vector<seq::Action> actions = {}, C transition = {C::Immediately{}},
               std::vector<seq::SelectArm> select = {}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}
seq::Action set(std::string signal, bool value) { return {A::Set{std::move(signal), value}}; }
seq::Action ramp(std::vector<std::pair<std::string, double>> targets, double duration, bool check = false,
                 std::optional<std::string> robot = std::nullopt) {
  return {A::StartRamp{std::move(robot), std::move(targets), duration, check}};
}

// A cell of signals only, with the given programs.
Scene signal_cell(std::vector<std::pair<std::string, bool>> signals, std::vector<seq::Sequence> programs) {
  Scene s = Scene::empty();
  for (const auto& [name, level] : signals) s.define_signal(name, level);
  for (auto& p : programs) s.upsert_sequence(std::move(p));
  return s;
}

Rollout prepared(const Scene& scene, std::vector<std::string> names, RolloutOptions options = {}) {
  auto r = prepare_rollout(scene, names, options, nullptr, {});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// A rollout of the scene's named sequences built without the preparation's
// checks, for programs the checks would refuse before the engine sees them.
Rollout made(const Scene& scene, std::vector<std::string> names, RolloutOptions options = {}) {
  std::vector<seq::Sequence> sequences;
  for (const std::string& n : names) sequences.push_back(*scene.sequence(n));
  return Rollout::make(scene, std::move(sequences), options, nullptr, {});
}

std::vector<std::pair<double, bool>> edges(const SequenceTimeline& tl, const std::string& lane) {
  for (const BoolTrack& t : tl.signals) {
    if (t.name == lane) return t.edges;
  }
  ADD_FAILURE() << "no lane " << lane;
  return {};
}

// ---- Layout and construction ----------------------------------------------------

// The depth-first layout: a branch, its arms' steps in arm order, then the
// step after it; an arm's last step and an empty arm continue after the
// branch; select ordinals count branches in emission order, nested ones too.
TEST(Flatten, LaysArmsOutDepthFirst) {
  std::vector<seq::Step> arm_x{step("X1"), step("X2")};
  std::vector<seq::Step> inner{step("I1")};
  std::vector<seq::Step> arm_z{step("Z", {}, {C::Immediately{}},
                                    {seq::SelectArm{{C::Done{}}, inner}, seq::SelectArm{{C::Immediately{}}, {}}})};
  std::vector<seq::Step> steps{
      step("A"),
      step("B", {}, {C::Immediately{}}, {seq::SelectArm{{C::Done{}}, arm_x}, seq::SelectArm{{C::Elapsed{1}}, {}}}),
      step("C"),
      step("D", {}, {C::Immediately{}}, {seq::SelectArm{{C::Done{}}, arm_z}}),
  };
  const std::vector<FlatStep> flat = flatten(steps);
  std::vector<std::string> names;
  for (const FlatStep& f : flat) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "X1", "X2", "C", "D", "Z", "I1"}));
  auto targets = [&](std::size_t i) {
    std::vector<std::size_t> out;
    for (const auto& t : flat[i].transitions) out.push_back(t.second);
    return out;
  };
  EXPECT_EQ(targets(0), (std::vector<std::size_t>{1}));
  EXPECT_EQ(targets(1), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(targets(2), (std::vector<std::size_t>{3}));
  EXPECT_EQ(targets(3), (std::vector<std::size_t>{4}));
  EXPECT_EQ(targets(4), (std::vector<std::size_t>{5}));
  EXPECT_EQ(targets(5), (std::vector<std::size_t>{6}));
  EXPECT_EQ(targets(6), (std::vector<std::size_t>{7, 8}));  // the empty arm, and D's end, finish the program
  EXPECT_EQ(targets(7), (std::vector<std::size_t>{8}));
  EXPECT_EQ(flat[1].select, 0u);
  EXPECT_EQ(flat[5].select, 1u);
  EXPECT_EQ(flat[6].select, 2u);
  EXPECT_FALSE(flat[0].select);
}

// Lanes in their fixed order with their first levels; device states at
// construction; faults of a scenario held from t = 0.
TEST(RolloutNew, LanesDevicesAndForcedInputs) {
  Scene s = Scene::empty();
  s.define_signal("start", true);
  s.define_signal("stop", false);
  ASSERT_TRUE(s.add_obstacle("slide", scene_test::box(0.1, 0.1, 0.1), at(0, 0, 0)));
  for (int j = 0; j < 3; ++j) {
    // The third carrier stands exactly at park + 2 × pitch; the first 1 mm off.
    const double x = 5.0 + 0.2 * j + (j == 0 ? 0.001 : 0.0);
    ASSERT_TRUE(s.add_obstacle("c" + std::to_string(j), scene_test::box(0.1, 0.1, 0.1), at(x, 0, 0)));
  }
  ASSERT_TRUE(s.upsert_sensor(seq::Sensor{"eye", {seq::SensorKind::Beam{{0, -1, 0}, {0, 1, 0}, 0.01}},
                                          {seq::SensorWatch::AllObjects{}}, {}}));
  s.upsert_device({"axis", {K::LinearAxis{{"slide"}, {1, 0, 0}, 0.5, 0.25, {0, 1}, {{"home", 0.0}, {"out", 0.25}}}}});
  K::Source src;
  src.pool = {"c0", "c1", "c2"};
  src.park = at(5, 0, 0);
  src.pitch = {0.2, 0, 0};
  src.running = true;
  s.upsert_device({"feed", {src}});
  K::Vehicle v;
  v.path.waypoints = {{1, 1, 0}, {1, 3, 0}};
  v.path.stations = {{"a", 1}};
  v.start = "nowhere";
  s.upsert_device({"agv", {v}});
  K::Lift lift;
  lift.stops = {{"1F", 0.5}, {"2F", 3.0}};
  lift.start = "3F";
  s.upsert_device({"lift", {lift}});
  s.forced_inputs = {{"eye", true}, {"ghost", true}};

  const Rollout r = Rollout::make(s, {}, {}, nullptr, {});
  struct Lane {
    std::string name;
    LaneKind kind;
    bool level;
  };
  const std::vector<Lane> expected{
      {"start", LaneKind::Signal, true}, {"stop", LaneKind::Signal, false}, {"eye", LaneKind::Sensor, true},
      {"axis", LaneKind::Device, false}, {"axis/home", LaneKind::Sensor, false}, {"axis/out", LaneKind::Sensor, true},
      {"feed", LaneKind::Device, true},  {"agv", LaneKind::Device, false},    {"lift", LaneKind::Device, false},
  };
  ASSERT_EQ(r.state.programs.signals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(r.state.programs.signals[i].name, expected[i].name);
    EXPECT_EQ(r.state.programs.signals[i].kind, expected[i].kind);
    EXPECT_EQ(r.state.programs.signals[i].edges, (std::vector<std::pair<double, bool>>{{0.0, expected[i].level}}));
  }
  EXPECT_EQ(r.state.programs.forced, (std::vector<std::pair<std::size_t, bool>>{{2, true}}));
  EXPECT_TRUE(r.state.equipment.devices[0].arrived());  // an axis starts at its target

  const auto& feed = std::get<DeviceRuntime::Source>(r.state.equipment.devices[1].value);
  EXPECT_EQ(feed.parked, (std::vector<bool>{false, true, true}));
  ASSERT_EQ(r.state.recording.objects.size(), 2u);
  EXPECT_EQ(r.state.recording.objects[1].name, "c2");
  const auto& hidden = std::get<TrackSpan::Hidden>(r.state.recording.objects[1].spans.front().value);
  EXPECT_EQ(hidden.pose.translation, Eigen::Vector3d(5.4, 0, 0));
  // A parked carrier's track is the one the tick finds for it, not a new one.
  RecordingState recording = r.state.recording;
  EXPECT_EQ(&zorvane_scene::rollout::obstacle_track(r.model(), recording, ObstacleIndex(3), at(0, 0, 0), 1),
            &recording.objects[1]);

  const auto& agv = std::get<DeviceRuntime::Vehicle>(r.state.equipment.devices[2].value);
  EXPECT_EQ(agv.position, Eigen::Vector3d(1, 1, 0));
  EXPECT_DOUBLE_EQ(agv.heading, M_PI / 2);
  EXPECT_EQ(std::get<DeviceRuntime::Lift>(r.state.equipment.devices[3].value).position, 0.0);
}

// ---- Preparation ----------------------------------------------------------------------

struct PolicyStub final : PolicyDriver {
  std::string observation_spec() const override { return "{}"; }
  std::optional<std::string> control_spec() const override { return std::nullopt; }
  Result<std::optional<std::vector<double>>, std::string> act(const PolicyInput&) override { return std::nullopt; }
};

TEST(PrepareRollout, RefusesWithTheFirstFailure) {
  Scene s = signal_cell({{"go", false}}, {});
  s.upsert_sequence({"one", {step("a"), step("b"), step("c", {set("nope", true)})}});
  s.upsert_sequence({"two", {step("x")}});
  s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  s.upsert_sequence({"pol", {step("p", {{A::Policy{"pilot", "duo", "left", 10, 1}}})}});
  s.upsert_sequence({"pol2", {step("q", {{A::Policy{"pilot", "duo", "right", 10, 1}}})}});
  Scene agv_cell = signal_cell({}, {{"two", {step("x")}}, {"three", {step("y")}}});
  K::Vehicle v;
  v.path.waypoints = {{0, 0, 0}, {1, 0, 0}};
  v.speed = 1;
  v.turn_speed = 1;
  agv_cell.upsert_device({"agv", {v}});

  RolloutOptions endless;
  endless.max_duration = kInf;
  RolloutOptions still;
  still.dt = 0;
  struct Case {
    const char* name;
    const Scene* scene;
    std::vector<std::string> names;
    RolloutOptions options;
    std::string message;
  };
  const std::vector<Case> cases{
      {"nothing requested", &s, {}, {}, "step -: no sequences to simulate"},
      {"listed twice", &s, {"two", "two"}, {}, "step -: sequence `two` is listed twice"},
      {"unknown", &s, {"two", "three"}, {}, "unknown sequence `three`"},
      {"step fault carries its index", &s, {"one"}, {},
       "step 2: unknown signal `nope` (declare it with define_signal)"},
      {"equipment, one sequence", &agv_cell, {"two"}, {}, "step -: vehicle `agv` has no stations"},
      {"equipment, several", &agv_cell, {"two", "three"}, {}, "step -: sequence `two`: vehicle `agv` has no stations"},
      {"policy missing, named once", &s, {"pol", "pol2"}, {},
       "step -: policy `pilot` is not registered: a policy step needs its controller — pass "
       "policies={\"pilot\": ...} to simulate"},
      {"endless limit", &s, {"two"}, endless, "step -: max_duration must be finite, got inf"},
      {"still clock", &s, {"two"}, still, "step -: dt must be positive, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prepare_rollout(*c.scene, c.names, c.options, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A policy registered without the layer that reads its specs is refused,
  // used or not.
  auto r = prepare_rollout(s, std::vector<std::string>{"two"}, {}, nullptr, {{"pilot", std::make_shared<PolicyStub>()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "step -: policy `pilot`: its observation spec cannot be read here");

  // A live rollout is prepared the same way, then started.
  auto live = open_rollout(s, std::vector<std::string>{"two"}, {}, nullptr);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->rollout.state.programs.runs[0].finished());
  EXPECT_EQ(open_rollout(s, std::vector<std::string>{"ghost"}, {}, nullptr).error().message(),
            "unknown sequence `ghost`");
}

TEST(IdleRollout, DurationMustBePositiveAndEnd) {
  const Scene s = Scene::empty();
  for (const auto& [d, text] : {std::pair{0.0, "0"}, {-1.0, "-1"}, {kNaN, "NaN"}, {kInf, "inf"}}) {
    auto r = idle_rollout(s, d, {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("step -: duration must be positive, got ") + text);
  }
  RolloutOptions o;
  o.max_duration = kNaN;
  EXPECT_EQ(idle_rollout(s, 300, {}, nullptr)->options().max_duration, 300);
  EXPECT_EQ(idle_rollout(s, 3, o, nullptr)->options().max_duration, 3);
  // Without programs the run stops at the first tick that reaches the duration.
  auto tl = std::move(*idle_rollout(s, 2, {}, nullptr)).run();
  ASSERT_TRUE(tl);
  EXPECT_EQ(tl->duration, 2.0);
  EXPECT_TRUE(tl->sequences.empty());
}

// ---- The scan ---------------------------------------------------------------------------

// A later program sees an earlier one's write in the same scan; an edge
// counts against each program's own image (a lane already high at the
// start is no rising edge); Elapsed holds on its exact tick.
TEST(Scan, EdgesWritesAndElapsed) {
  Scene s = signal_cell({{"go", true}, {"seen", false}}, {});
  s.upsert_sequence(
      {"driver", {step("drop", {set("go", false)}, {C::Elapsed{1.0}}), step("raise", {set("go", true)})}});
  s.upsert_sequence(
      {"waiter", {step("wait", {}, {C::Rising{"go"}}), step("note", {set("seen", true)}, {C::Signal{"go", true}})}});
  s.upsert_sequence({"late", {step("idle", {}, {C::Rising{"go"}})}});
  auto tl = std::move(prepared(s, {"driver", "waiter"})).run();
  ASSERT_TRUE(tl) << tl.error().message();
  // "wait" ends in the scan in which "raise" wrote go: tick 100 (1.0 s).
  ASSERT_EQ(tl->step_spans.size(), 4u);
  EXPECT_EQ(tl->step_spans[1].name, "waiter/wait");
  EXPECT_EQ(tl->step_spans[1].end, 1.0);
  EXPECT_EQ(edges(*tl, "seen"), (std::vector<std::pair<double, bool>>{{0, false}, {1.0, true}}));
  EXPECT_EQ(edges(*tl, "go"), (std::vector<std::pair<double, bool>>{{0, true}, {0, false}, {1.0, true}}));
  EXPECT_EQ(tl->duration, 1.0);

  // A program started while the lane is already high waits for a new edge.
  RolloutOptions o;
  o.max_duration = 0.5;
  auto late = std::move(prepared(s, {"late"}, o)).run();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "timed out after 0.5s waiting in step 0 (`idle`)");
}

// The conditions that read nothing of the world, and names that match no lane.
TEST(Scan, ConditionsOnUnknownNamesAndEmptyGroups) {
  Rollout r = prepared(signal_cell({{"on", true}}, {{"p", {step("s", {}, {C::Elapsed{5}})}}}), {"p"});
  ASSERT_TRUE(r.start());
  struct Case {
    const char* name;
    C condition;
    bool holds;
  };
  const std::vector<Case> cases{
      {"all of nothing", {C::All{}}, true},
      {"any of nothing", {C::Any{}}, false},
      {"unknown signal reads low", {C::Signal{"ghost", false}}, true},
      {"unknown rising", {C::Rising{"ghost"}}, false},
      {"unknown falling", {C::Falling{"ghost"}}, false},
      {"unknown robot is done", {C::RobotDone{"ghost"}}, true},
      {"unknown device never arrives", {C::DeviceDone{"ghost"}}, false},
      {"high lane, seen high", {C::Rising{"on"}}, false},
      {"done with nothing started", {C::Done{}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zorvane_scene::rollout::condition_holds(r.state.clock, r.state.programs, r.state.robots, r.state.equipment, r.state.clock.lane, resolve_condition(r.cell(), r.state.programs.signals, c.condition)), c.holds);
  }
}

TEST(Scan, ImmediateLoopStopsPastTheCap) {
  std::vector<seq::Step> steps;
  for (int i = 0; i < 70; ++i) steps.push_back(step("s" + std::to_string(i)));
  Rollout r = prepared(signal_cell({}, {{"loop", steps}}), {"loop"});
  auto started = r.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), SeqError(seq_error::TooManySteps{65, 64, "s65"}));
  EXPECT_EQ(started.error().message(), "step 65 (`s65`): >64 instantaneous steps in one scan tick (immediate loop?)");
  EXPECT_EQ(r.state.programs.step_spans.size(), 65u);  // s0 by the start, s1..s64 by the advance; s65 not entered
}

TEST(Scan, TimesOutOnTheTickPastTheLimit) {
  Scene s = signal_cell({{"hold", false}, {"done", false}}, {});
  s.upsert_sequence({"stuck", {step("first"), step("wait", {}, {C::Signal{"done", true}})}});
  s.upsert_sequence({"quick", {step("only")}});
  s.forced_inputs = {{"hold", true}};
  Rollout r = prepared(s, {"stuck"});
  ASSERT_TRUE(r.start());
  Result<void, SeqError> t;
  while ((t = r.tick())) {
  }
  EXPECT_EQ(r.state.clock.ticks, 12001u);  // 0.01 × 12000 is exactly 120, not past it
  EXPECT_EQ(t.error().message(), "timed out after 120s waiting in step 1 (`wait`) — forced: hold=true");

  auto many = std::move(prepared(s, {"stuck", "quick"})).run();
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "timed out after 120s; programs waiting at: stuck/wait — forced: hold=true");
}

// A bake leaves the world alone while it rests (no move, nothing else
// that acts) and asks no program whose lanes stand and whose time is not
// up; ticking the same rollout one scan at a time, which never leans on
// the world having rested, must bake the same bytes. The cells rest
// between moves that steps start after edges and timers, and the timer
// that a branch takes is its earliest one, not its first or its last.
TEST(Scan, ABakeOfARestingWorldIsTheTickByTickBake) {
  const seq::SelectArm late{{C::Elapsed{0.3}}, {step("late", {ramp({{"right_shoulder", 0.4}}, 0.2)}, {C::Done{}})}};
  const seq::SelectArm early{{C::Elapsed{0.2}}, {step("early", {ramp({{"right_elbow", 0.3}}, 0.2)}, {C::Done{}})}};
  const seq::SelectArm edge{{C::Rising{"go"}}, {step("edge")}};
  struct Case {
    const char* name;
    std::vector<seq::Sequence> programs;
    std::vector<std::string> arms;  // the branches taken, "sequence/step:arm"
  };
  const Case cases[] = {
      {"a ramp after a timer and after an edge (the robot's end awaited), a ramp back after a level",
       {{"arm",
         {step("rest", {}, {C::Elapsed{0.25}}), step("out", {ramp({{"left_shoulder", 1.0}}, 0.5)}, {C::RobotDone{"duo"}}),
          step("wait", {}, {C::Rising{"go"}}), step("back", {ramp({{"left_shoulder", 0.0}}, 0.3)}, {C::Done{}}),
          step("hold", {}, {C::Signal{"go", false}}), step("again", {ramp({{"left_elbow", 0.5}}, 0.1)}, {C::Done{}})}},
        {"io",
         {step("idle", {}, {C::Elapsed{1.5}}), step("high", {set("go", true)}, {C::Elapsed{0.7}}),
          step("low", {set("go", false)})}}},
       {}},
      {"the earliest of two timers, the later listed first",
       {{"arm", {step("pick", {}, {C::Immediately{}}, {late, early}), step("after", {}, {C::Elapsed{0.4}})}}},
       {"arm/pick:1"}},
      {"an edge before any timer",
       {{"arm", {step("pick", {}, {C::Immediately{}}, {late, edge, early}), step("after", {}, {C::Elapsed{0.1}})}},
        {"io", {step("idle", {}, {C::Elapsed{0.1}}), step("raise", {set("go", true)})}}},
       {"arm/pick:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = Scene::empty();
    s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
    s.define_signal("go", false);
    std::vector<std::string> names;
    for (const seq::Sequence& p : c.programs) {
      names.push_back(p.name);
      s.upsert_sequence(p);
    }
    auto baked = std::move(prepared(s, names)).run();
    ASSERT_TRUE(baked) << baked.error().message();
    Rollout r = prepared(s, names);
    ASSERT_TRUE(r.start());
    while (r.running()) ASSERT_TRUE(r.tick());
    EXPECT_EQ(timeline_dump::dump(*baked), timeline_dump::dump(r.timeline_from(std::nullopt)));
    std::vector<std::string> arms;
    for (const BranchTaken& b : baked->branches) arms.push_back(b.sequence + "/" + b.step + ":" + std::to_string(b.arm));
    EXPECT_EQ(arms, c.arms);
  }
}

// Set writes a change only when the level differs; a held lane is left as
// it is; a failing action ends the entry after what fired before it.
TEST(StepActions, SetAndItsFailures) {
  Scene s = signal_cell({{"a", false}, {"b", true}, {"held", false}}, {});
  s.forced_inputs = {{"held", false}};
  s.upsert_sequence({"p", {step("write", {set("a", false), set("b", true), set("held", true), set("a", true),
                                          set("nope", true), set("b", false)})}});
  Rollout r = made(s, {"p"});
  auto started = r.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "step 0 (`write`): unknown signal `nope`");
  EXPECT_EQ(r.state.programs.signals[0].edges, (std::vector<std::pair<double, bool>>{{0, false}, {0, true}}));
  EXPECT_EQ(r.state.programs.signals[1].edges, (std::vector<std::pair<double, bool>>{{0, true}}));
  EXPECT_EQ(r.state.programs.signals[2].edges, (std::vector<std::pair<double, bool>>{{0, false}}));
  // A lane without changes reads low: writing low appends nothing, high does.
  r.state.programs.signals[0].edges.clear();
  zorvane_scene::rollout::set_lane(r.state.programs, 0, false, 1.0);
  EXPECT_TRUE(r.state.programs.signals[0].edges.empty());
  zorvane_scene::rollout::set_lane(r.state.programs, 0, true, 1.0);
  EXPECT_EQ(r.state.programs.signals[0].edges, (std::vector<std::pair<double, bool>>{{1.0, true}}));
}

// A toolpath step on a gantry whose tool point is its slides' position:
// the approach from where it stands, then one linear segment per sample at
// the feed of the sample it ends on, every joint claimed, the spans of the
// brushed moves (touching ones merged, the unbrushed feed and the rapid
// leaving gaps) and the plan's own feed report.
TEST(StepActions, AToolpathStepBakesItsApproachSegmentsAndSpans) {
  namespace tp = zorvane_scene::toolpath;
  Scene s = signal_cell({}, {{"p", {step("weld", {{A::StartToolpath{"seam", std::nullopt}}}, {C::Done{}})}}});
  s.add_robot(scene_test::from_urdf_text(R"(<robot name="gantry">
  <link name="base"/>
  <joint name="x" type="prismatic"><parent link="base"/><child link="cx"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="1"/></joint>
  <link name="cx"/>
  <joint name="y" type="prismatic"><parent link="cx"/><child link="cy"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="1"/></joint>
  <link name="cy"/>
  <joint name="z" type="prismatic"><parent link="cy"/><child link="tool"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="1"/></joint>
  <link name="tool"/>
</robot>)"), "g", at(0, 0, 0));
  auto target = [](double x, double y) { return tp::PathTarget{{x, y, 0.2}, Eigen::Vector3d::UnitZ(), std::nullopt}; };
  s.add_toolpath(tp::Toolpath{"seam", std::nullopt,
                              {tp::ToolMove{tp::Rapid{}, {target(0.125, 0)}, {}},
                               tp::ToolMove{tp::Feed{0.05}, {target(0.125, 0.03125)}, "wet"},
                               tp::ToolMove{tp::Feed{0.05}, {target(0.125, 0.0625)}, "wet"},
                               tp::ToolMove{tp::Feed{0.05}, {target(0.15625, 0.0625)}, {}},
                               tp::ToolMove{tp::Rapid{}, {target(0.15625, 0.09375)}, {}},
                               tp::ToolMove{tp::Feed{0.02}, {target(0.15625, 0.125)}, "wet"}}});
  // Steps of 1/64 m over moves of 1/32 m: two samples each, exactly.
  RolloutOptions options;
  options.toolpath.linear_step = 0.015625;
  auto baked = std::move(prepared(s, {"p"}, options)).run();
  ASSERT_TRUE(baked) << baked.error().message();
  const auto& track = baked->robots[0];
  ASSERT_EQ(track.planned.size(), 1u);
  const PlannedMove& move = track.planned[0];
  EXPECT_EQ(move.name, std::optional<std::string>("seam"));
  ASSERT_EQ(move.segments.size(), 1u + 10u);
  EXPECT_EQ(move.segments[0].kind, motion::SegmentKind::Joint);
  EXPECT_EQ(move.segments[0].waypoints.front(), (std::vector<double>{0, 0, 0}));
  const std::optional<double> speeds[] = {0.05, 0.05, 0.05, 0.05, 0.05, 0.05, std::nullopt, std::nullopt, 0.02, 0.02};
  for (std::size_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(move.segments[k + 1].kind, motion::SegmentKind::CartesianLine);
    EXPECT_EQ(move.segments[k + 1].speed, speeds[k]);
  }
  ASSERT_TRUE(move.feed);
  EXPECT_NEAR(move.feed->commanded_cut_seconds, 0.09375 / 0.05 + 0.03125 / 0.02, 1e-9);
  ASSERT_EQ(move.process.size(), 2u);
  EXPECT_EQ(move.process[0].brush, std::optional<std::string>("wet"));
  EXPECT_GT(move.process[0].start, 0.0);  // after the approach
  // Each stroke takes at least its length over its feed, and somewhat more:
  // a stroke of two samples that leaves rest, or follows a faster rapid, is
  // slowed so that the tool never outruns its feed while it plays.
  const double first = move.process[0].end - move.process[0].start;
  EXPECT_GE(first, 1.25 - 1e-9);
  EXPECT_LT(first, 1.25 * 1.5);
  EXPECT_NEAR(move.process[1].end, move.duration, 1e-9);
  const double second = move.process[1].end - move.process[1].start;
  EXPECT_GE(second, 1.5625 - 1e-9);
  EXPECT_LT(second, 1.5625 * 1.5);
  // The track ends on the path's last target.
  const std::vector<double>& last = track.positions.back();
  EXPECT_NEAR(last[0], 0.15625, 1e-5);
  EXPECT_NEAR(last[1], 0.125, 1e-5);
  EXPECT_NEAR(last[2], 0.2, 1e-5);

  // A path the robot cannot follow fails the step with the planner's text.
  s.add_toolpath(tp::Toolpath{"seam", std::nullopt, {tp::ToolMove{tp::Rapid{}, {target(3.0, 0)}, {}}}});
  auto refused = std::move(prepared(s, {"p"}, options)).run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("step 0 (`weld`): planning failed: toolpath follow failed at sample 0/1 "
                                            "(0.0%, move 0): Unreachable: IK did not converge",
                                            0),
            0u)
      << refused.error().message();

  // A physics bake of an empty cell runs to its end.
  auto engine = std::make_unique<zorvane_physics_tarvex::TarvexBackend>();
  auto physics = std::move(*idle_rollout(Scene::empty(), 1, {}, std::move(engine))).run();
  ASSERT_TRUE(physics) << physics.error().message();
  EXPECT_EQ(physics->physics, std::optional<std::string>("tarvex"));
}

// ---- Ramps and joint claims on a two-arm robot -----------------------------------------

class Ramps : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = Scene::empty();
    scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
    scene.define_signal("go", false);
  }
  Rollout started(std::vector<seq::Step> steps) {
    scene.upsert_sequence({"p", std::move(steps)});
    Rollout r = made(scene, {"p"});
    auto s = r.start();
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }
  Scene scene;
};

// A ramp blends by smoothstep, writes its end into the baked path at once,
// ends its span, frees its joints on its last tick and labels the arm.
TEST_F(Ramps, BlendRecordAndEnd) {
  Rollout r = started({step("open", {ramp({{"left_shoulder", 1.0}}, 1.0)}, {C::Done{}})});
  const RobotRuntime& rt = r.state.robots.runtimes[0];
  ASSERT_EQ(rt.moves.size(), 1u);
  EXPECT_EQ(rt.moves[0], (StepSpan{"ramp", 0, 1, "p", 0, "left"}));
  EXPECT_EQ(rt.times, (std::vector<double>{0, 1}));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.tick());
  EXPECT_DOUBLE_EQ(r.state.poses.world.q[0][0], 0.5);
  EXPECT_EQ(rt.active.size(), 1u);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.state.poses.world.q[0][0], 1.0);
  EXPECT_TRUE(rt.active.empty());
  EXPECT_TRUE(r.state.programs.runs[0].finished());  // Done held in the tick the ramp ended
  EXPECT_EQ(r.state.poses.world.q[0][0], 1.0);
}

// A second ramp in the same step on other joints finds the robot busy: it
// cuts the path after the clock and samples it tick by tick instead.
TEST_F(Ramps, OverlappingMovesDriveTheRobot) {
  Rollout r = started({step("both", {ramp({{"left_shoulder", 1.0}}, 1.0), ramp({{"right_shoulder", 0.5}}, 0.5)},
                            {C::Done{}})});
  RobotRuntime& rt = r.state.robots.runtimes[0];
  EXPECT_TRUE(rt.driven);
  EXPECT_EQ(rt.times, (std::vector<double>{0}));
  ASSERT_TRUE(r.tick());
  EXPECT_EQ(rt.times.size(), 2u);
  while (!r.state.programs.runs[0].finished()) ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.state.clock.now, 1.0);
  EXPECT_FALSE(rt.driven);  // cleared in the tick the last move ended
  EXPECT_EQ(rt.times.size(), 101u);  // one waypoint per tick while both moved
  EXPECT_EQ(rt.moves[0].group, "left");
  EXPECT_EQ(rt.moves[1].group, "right");
}

TEST_F(Ramps, ClaimsNameTheOwner) {
  Rollout r = started({step("hold", {}, {C::Elapsed{10}})});
  RobotRuntime& rt = r.state.robots.runtimes[0];
  const std::vector<DofIndex> shoulder{DofIndex(0)};
  rt.active.push_back(ActiveMove{{DofIndex(1), DofIndex(0)}, "reach", RampMove{r.state.poses.world.q[0], r.state.poses.world.q[0], 1.0, 2.5}});
  EXPECT_EQ(zorvane_scene::rollout::claim_joints(r.model(), r.state.clock, r.state.programs, r.state.robots, RobotIndex(0), shoulder, "ramp").error().message(),
            "step 0 (`hold`): `ramp` cannot start: joint `left_shoulder` of `duo` is driven by `reach` until t = "
            "3.50s; wait for it first (done, or robot_done with group=)");
  rt.active.front() = ActiveMove{{DofIndex(0)}, "drive", DriveMove{r.state.poses.world.q[0], r.state.poses.world.q[0]}};
  EXPECT_EQ(zorvane_scene::rollout::claim_joints(r.model(), r.state.clock, r.state.programs, r.state.robots, RobotIndex(0), shoulder, "ramp").error().message(),
            "step 0 (`hold`): `ramp` cannot start: joint `left_shoulder` of `duo` is driven externally by `drive`; "
            "wait for it to finish (done) or undrive it first");
  rt.active.clear();
  rt.mount = MountRuntime{};
  rt.mount->vehicle = "cart";
  rt.mount->wheels = WheelDriveRuntime{{DofIndex(0)}, true, nullptr, {}};
  EXPECT_EQ(zorvane_scene::rollout::claim_joints(r.model(), r.state.clock, r.state.programs, r.state.robots, RobotIndex(0), shoulder, "reach").error().message(),
            "step 0 (`hold`): `reach` cannot start: joint `left_shoulder` of `duo` is a wheel of its mount — it turns "
            "by what `cart` drives; leave it out (a motion names a group without the wheels)");
  EXPECT_TRUE(zorvane_scene::rollout::claim_joints(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                   RobotIndex(0), std::vector<DofIndex>{DofIndex(1)}, "reach"));
}

TEST_F(Ramps, RefusalsOfTheRampItself) {
  // From 2.95 toward 3.1 (limit 3): three intervals of 0.05; the second
  // sample lies past the limit.
  scene.robots[0].joint_positions[0] = 2.95;
  struct Case {
    const char* name;
    seq::Action action;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown joint", ramp({{"elbow", 1}}, 1), "step 0 (`s`): unknown joint `elbow`"},
      {"fixed joint", ramp({{"left_mount", 1}}, 1), "step 0 (`s`): joint `left_mount` is not actuated"},
      {"line leaves the limits", ramp({{"left_shoulder", 3.1}}, 1, true),
       "step 0 (`s`): the ramp meets the cell 67% of the way: a joint limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.upsert_sequence({"p", {step("s", {c.action})}});
    Rollout r = made(scene, {"p"});
    auto s = r.start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// ---- Observers ------------------------------------------------------------------------

// What a rollout shows its observers: each program's current step, a
// camera's pose on its anchor, and which robots the programs drive.
TEST(WorldViews, StepsCamerasAndDrivenRobots) {
  Scene s = Scene::empty();
  s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  s.add_robot(scene_test::two_arms(true), "idle", at(3, 0, 0));
  s.define_signal("go", false);
  K::Vehicle v;
  v.path.waypoints = {{1, 1, 0}, {1, 3, 0}};
  v.path.stations = {{"a", 0}};
  v.start = "a";
  v.speed = 1;
  v.turn_speed = 1;
  s.upsert_device({"cart", {v}});
  auto camera = [](seq::Mount::Variant mount) {
    seq::Camera c;
    c.mount.value = std::move(mount);
    c.pose = at(0, 0, 0.5);
    return c;
  };
  s.cameras = {camera(seq::Mount::World{}), camera(seq::Mount::Link{"duo", "left_hand"}),
               camera(seq::Mount::Vehicle{"cart"}), camera(seq::Mount::Link{"duo", "nowhere"}),
               camera(seq::Mount::Vehicle{"ghost"})};
  s.upsert_sequence(
      {"p", {step("a", {set("go", true)}, {C::Elapsed{1}}), step("b", {ramp({{"left_elbow", 1}}, 1, false, "duo")})}});
  s.upsert_sequence({"q", {step("only", {}, {C::Immediately{}})}});
  Rollout r = prepared(s, {"p", "q"});
  ASSERT_TRUE(r.start());
  const WorldView view(r);
  using Current = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(view.current_steps(), (Current{{"p", "a"}, {"q", std::nullopt}}));

  EXPECT_EQ(view.camera_pose(0), at(0, 0, 0.5));
  const zorvane_model::RobotModel& m = *s.robots[0].model;
  const Pose hand = link_poses(r.cell(), r.state.poses.world, RobotIndex(0))[m.link_index("left_hand")->value()];
  EXPECT_EQ(view.camera_pose(1), hand * at(0, 0, 0.5));
  ASSERT_TRUE(view.camera_pose(2));
  const Pose on_cart = scene_test::turned(Eigen::Vector3d::UnitZ(), M_PI / 2, {1, 1, 0.5});
  EXPECT_TRUE(scene_test::near(*view.camera_pose(2), on_cart));
  EXPECT_FALSE(view.camera_pose(3));
  EXPECT_FALSE(view.camera_pose(4));
  EXPECT_FALSE(view.camera_pose(5));

  EXPECT_TRUE(program_drives(r.model(), RobotIndex(0)));
  EXPECT_FALSE(program_drives(r.model(), RobotIndex(1)));
}

// ---- The bake -----------------------------------------------------------------------------

TEST(Bake, WholeAndWindowed) {
  Scene s = Scene::empty();
  s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  s.define_signal("go", false);
  s.upsert_sequence({"p", {step("a", {set("go", true)}, {C::Elapsed{0.5}}), step("b", {}, {C::Elapsed{10}})}});
  Rollout r = prepared(s, {"p"});
  ASSERT_TRUE(r.start());
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(r.tick());
  r.state.robots.grasps.push_back(GraspHold{"box", {}, {}, RobotIndex(0), LinkIndex(0), {}, 0.2, kNaN});
  r.state.robots.runtimes[0].base = std::vector<TrackSpan>{TrackSpan{TrackSpan::Slide{0, 0.6, {}, {1, 0, 0}}}};

  const SequenceTimeline whole = r.timeline_from(std::nullopt);
  EXPECT_EQ(whole.duration, r.state.clock.now);
  EXPECT_EQ(whole.robots[0].times, (std::vector<double>{0, 0.5, r.state.clock.now}));  // closing sample at the clock
  EXPECT_EQ(whole.robots[0].velocities.back(), std::vector<double>(6, 0.0));
  EXPECT_EQ(whole.step_spans.back().end, r.state.clock.now);  // still running
  EXPECT_EQ(whole.grasps[0].end, r.state.clock.now);
  ASSERT_EQ(whole.robots[0].base->size(), 2u);
  EXPECT_EQ(std::get<TrackSpan::Hold>(whole.robots[0].base->back().value).pose.translation, Eigen::Vector3d(0.6, 0, 0));

  const SequenceTimeline from_wp = r.timeline_from(0.5);
  EXPECT_EQ(from_wp.robots[0].times, (std::vector<double>{0.5, r.state.clock.now}));
  const SequenceTimeline between = r.timeline_from(0.3);
  EXPECT_EQ(between.robots[0].times, (std::vector<double>{0, 0.5, r.state.clock.now}));
  // The bake read the rollout and left it as it was.
  EXPECT_EQ(r.state.robots.runtimes[0].times.size(), 2u);
  EXPECT_TRUE(std::isnan(r.state.robots.grasps[0].end));
}

TEST(Bake, SpanUpkeep) {
  TrackSpan::Sampled ten{1.0, 0.1, {}};
  for (int i = 0; i < 10; ++i) ten.poses.push_back(at(i, 0, 0));
  const std::vector<TrackSpan> spans{TrackSpan{TrackSpan::Hold{0, 1, at(0, 0, 0)}}, TrackSpan{ten}};

  EXPECT_EQ(spans_from(spans, -1), spans);
  const auto trimmed = spans_from(spans, 1.27);
  ASSERT_EQ(trimmed.size(), 1u);
  const auto& s = std::get<TrackSpan::Sampled>(trimmed[0].value);
  EXPECT_EQ(s.poses.size(), 8u);
  EXPECT_EQ(s.poses.front(), at(2, 0, 0));
  EXPECT_DOUBLE_EQ(s.start, 1.2);
  std::vector<TrackSpan> in_place = spans;
  forget_spans(in_place, 1.27);
  EXPECT_EQ(in_place, trimmed);

  // Recording a body: a first move at t = dt opens only the sampled span;
  // samples grow while moving; rest closes with a hold.
  std::vector<TrackSpan> track;
  bool sampling = sample_span(track, at(0, 0, 0), at(1, 0, 0), false, true, false, 0.01, 0.01);
  EXPECT_TRUE(sampling);
  ASSERT_EQ(track.size(), 1u);
  sampling = sample_span(track, at(1, 0, 0), at(2, 0, 0), sampling, true, true, 0.02, 0.01);
  EXPECT_FALSE(sampling);
  ASSERT_EQ(track.size(), 2u);
  EXPECT_EQ(std::get<TrackSpan::Sampled>(track[0].value).poses.size(), 3u);
  EXPECT_EQ(track[1], (TrackSpan{TrackSpan::Hold{0.02, 0.02, at(2, 0, 0)}}));
  EXPECT_FALSE(sample_span(track, at(2, 0, 0), at(2, 0, 0), false, false, false, 0.03, 0.01));
  EXPECT_TRUE(sample_span(track, at(2, 0, 0), at(3, 0, 0), false, true, false, 0.5, 0.01));
  EXPECT_EQ(std::get<TrackSpan::Hold>(track[1].value).end, 0.49);
}

TEST(Bake, TimelineFromTrajectory) {
  Scene s = Scene::empty();
  s.add_robot(scene_test::two_arms(true), "a", at(0, 0, 0));
  s.add_robot(scene_test::two_arms(true), "b", at(2, 0, 0));
  zorvane_traj::JointTrajectory traj{{0, 1.5}, {std::vector<double>(6, 0.0), std::vector<double>(6, 1.0)},
                                     {std::vector<double>(6, 0.0), std::vector<double>(6, 0.0)}};
  const SequenceTimeline tl = timeline_from_trajectory(s, RobotIndex(1), traj, "trajectory");
  EXPECT_EQ(tl.duration, 1.5);
  EXPECT_EQ(tl.robots[0].times, (std::vector<double>{0}));
  EXPECT_EQ(tl.robots[1].times, traj.times);
  EXPECT_EQ(tl.robots[1].moves, (std::vector<StepSpan>{{"trajectory", 0, 1.5, "", 0, std::nullopt}}));
  EXPECT_EQ(timeline_from_trajectory(s, RobotIndex(0), {}, "t").duration, 0);
}

// ---- Helpers ------------------------------------------------------------------------------

TEST(Helpers, WaypointsTracksAndZones) {
  RobotRuntime rt;
  const std::vector<double> q{0};
  rt.append_waypoint(q, q, 0);
  rt.append_waypoint(q, q, 1e-10);
  rt.append_waypoint(q, q, 2e-9);
  EXPECT_EQ(rt.times, (std::vector<double>{0, 2e-9}));
  rt.times = {0, 1, 2 + 5e-10, 3};
  rt.path_positions.clear();
  rt.path_velocities.clear();
  for (int k = 0; k < 4; ++k) {
    rt.path_positions.push_back(q);
    rt.path_velocities.push_back(q);
  }
  rt.truncate_after(2);
  EXPECT_EQ(rt.times, (std::vector<double>{0, 1, 2 + 5e-10}));
  EXPECT_EQ(rt.path_positions.size(), 3u);
  // Path rows of differing widths keep their bounds through cuts and pops.
  JointRows rows;
  rows.push_back(std::vector<double>{1, 2});
  rows.push_zeros(3);
  rows.push_back(std::vector<double>{4});
  rows.erase_front(1);
  EXPECT_EQ(rows.vectors(), (std::vector<std::vector<double>>{{0, 0, 0}, {4}}));
  rows.pop_back();
  EXPECT_EQ(rows.vectors(), (std::vector<std::vector<double>>{{0, 0, 0}}));

  Scene cell = Scene::empty();
  ASSERT_TRUE(cell.add_obstacle("new", scene_test::box(0.1, 0.1, 0.1), at(0, 0, 0)));
  ASSERT_TRUE(cell.add_obstacle("late", scene_test::box(0.1, 0.1, 0.1), at(0, 0, 0)));
  Rollout r = Rollout::make(std::move(cell), {}, {}, nullptr, {});
  using zorvane_scene::rollout::obstacle_track;
  const ObjectTrack& made = obstacle_track(r.model(), r.state.recording, ObstacleIndex(0), at(1, 0, 0), 0);
  EXPECT_EQ(made.name, "new");
  EXPECT_TRUE(made.spans.empty());
  EXPECT_EQ(obstacle_track(r.model(), r.state.recording, ObstacleIndex(1), at(1, 0, 0), 2.5).spans,
            (std::vector<TrackSpan>{TrackSpan{TrackSpan::Hold{0, 2.5, at(1, 0, 0)}}}));
  EXPECT_EQ(&obstacle_track(r.model(), r.state.recording, ObstacleIndex(0), at(9, 9, 9), 5),
            &r.state.recording.objects[0]);

  const Pose zone = scene_test::turned(Eigen::Vector3d::UnitZ(), M_PI / 2, {1, 0, 0});
  const Eigen::Vector3d half(0.5, 0.2, 0.1);
  EXPECT_TRUE(inside_zone(zone, half, at(1.2, 0.5, 0.1)));  // on the faces
  EXPECT_FALSE(inside_zone(zone, half, at(1.5, 0, 0)));
  EXPECT_FALSE(inside_zone(zone, half, at(kNaN, 0, 0)));
}

}  // namespace
}  // namespace rollout_test_file
