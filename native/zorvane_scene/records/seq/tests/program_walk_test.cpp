// The program walkers: the order in which walk_actions and
// enumerate_selects visit a program, mentions_done, robot renaming at any
// depth, the nesting measures, and that none of them recurses on a program
// nested far deeper than any reader accepts.

#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/records/seq/tests/program_fixtures.hpp"

namespace program_walk_test_file {
namespace {

using namespace zorvane_scene::seq;
using A = Action;
using C = Condition;

// Builds a Step positionally: name, actions, transition (Immediately unless given) and select
// arms.
Step step(std::string name, std::vector<Action> actions = {}, Condition transition = {C::Immediately{}},
          std::vector<SelectArm> select = {}) {
  return Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}

// A Set action on the named signal with its second field true.
Action set(std::string signal) { return {A::Set{std::move(signal), true}}; }

// The signals set, in the order walk_actions visits them.
std::vector<std::string> walked(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  auto r = walk_actions(steps, [&](const Action& a) -> std::expected<void, int> {
    // std::get throws on any other action kind, so walked suits only programs made of Set actions.
    out.push_back(std::get<A::Set>(a.value).signal);
    return {};
  });
  EXPECT_TRUE(r);
  return out;
}

using zorvane_scene::seq::test::nested;

// A step list whose arms nest `depth` levels deep, each arm's step setting
// "s{level}" and guarded by `guard`.
std::vector<Step> nested_arms(std::size_t depth, const Condition& guard) {
  // Starts from one step setting "leaf"; each pass wraps the current list as the steps of a single
  // arm, under a copy of guard, inside a new action-less step b{i}, so the outermost step is
  // b{depth - 1} and only the leaf sets a signal.
  std::vector<Step> steps{step("leaf", {set("leaf")})};
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<SelectArm> arms;
    arms.push_back(SelectArm{guard, std::move(steps)});
    // Moved, not listed: an initializer list would copy the whole subtree.
    std::vector<Step> outer;
    outer.push_back(step("b" + std::to_string(i), {}, {C::Immediately{}}, std::move(arms)));
    steps = std::move(outer);
  }
  return steps;
}

// The robots a condition names, in member order (test conditions are
// shallow, so plain recursion will do).
std::vector<std::string> robots_in(const Condition& c) {
  // RobotDone and GroupDone give their robot; All and Any gather their members' robots in order;
  // other kinds give none.
  if (const auto* r = std::get_if<C::RobotDone>(&c.value)) return {r->robot};
  if (const auto* g = std::get_if<C::GroupDone>(&c.value)) return {g->robot};
  std::vector<std::string> out;
  const std::vector<Condition>* members = nullptr;
  if (const auto* all = std::get_if<C::All>(&c.value)) members = &all->conditions;
  if (const auto* any = std::get_if<C::Any>(&c.value)) members = &any->conditions;
  if (members) {
    for (const Condition& m : *members) {
      for (std::string& r : robots_in(m)) out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(WalkActions, StepActionsThenArmsDepthFirstBeforeTheNextStep) {
  // s0 sets a; s1 branches: arm 1 (b, then a nested branch with c), arm 2
  // (d); s2 sets e.
  std::vector<SelectArm> inner{{C{C::Done{}}, {step("x", {set("c")})}}};
  std::vector<SelectArm> outer{
      {C{C::Done{}}, {step("p", {set("b")}), step("q", {}, {C::Immediately{}}, inner)}},
      {C{C::Done{}}, {step("r", {set("d")})}},
  };
  const std::vector<Step> steps{step("s0", {set("a")}), step("s1", {set("branch")}, {C::Immediately{}}, outer),
                                step("s2", {set("e")})};
  // s1's own action comes before its arms; inside arm 1, step p's b precedes step q's nested arm
  // with c, then arm 2's d, and only then s2's e.
  EXPECT_EQ(walked(steps), (std::vector<std::string>{"a", "branch", "b", "c", "d", "e"}));

  // The first failure ends the walk and is the result.
  std::vector<std::string> seen;
  auto r = walk_actions(steps, [&](const Action& a) -> std::expected<void, std::string> {
    const std::string& s = std::get<A::Set>(a.value).signal;
    seen.push_back(s);
    // Returning an error at c ends the walk there, so d and e are never seen and that error
    // becomes the result.
    if (s == "c") return std::unexpected("stop at " + s);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stop at c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "branch", "b", "c"}));
}

TEST(EnumerateSelects, PreOrderOverArmsInListOrder) {
  EXPECT_TRUE(enumerate_selects(std::vector<Step>{step("a"), step("b")}).empty());
  std::vector<SelectArm> first_inner{{C{C::Done{}}, {step("i1")}}};
  std::vector<SelectArm> second_inner{{C{C::Done{}}, {step("i2")}}};
  std::vector<SelectArm> outer{
      {C{C::Done{}}, {step("x"), step("first", {}, {C::Immediately{}}, first_inner)}},
      {C{C::Done{}}, {step("second", {}, {C::Immediately{}}, second_inner)}},
  };
  std::vector<SelectArm> later{{C{C::Done{}}, {step("y")}}};
  const std::vector<Step> steps{step("outer", {}, {C::Immediately{}}, outer), step("plain"),
                                step("later", {}, {C::Immediately{}}, later)};
  std::vector<std::string> names;
  for (const Step* s : enumerate_selects(steps)) names.push_back(s->name);
  // A step with arms is listed before the steps inside them: outer, then first from arm 1, second
  // from arm 2, then later; arm-less steps such as plain are skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"outer", "first", "second", "later"}));
}

TEST(MentionsDone, NestedGroupsAndEmptyGroups) {
  struct Case {
    const char* name;
    Condition condition;
    bool expected;
  };
  // mentions_done looks through nested Any and All for a Done; empty groups hold none, and
  // RobotDone counts as a different condition.
  const Case cases[] = {
      {"done", {C::Done{}}, true},
      {"elapsed", {C::Elapsed{1}}, false},
      {"any of elapsed and all of done", {C::Any{{{C::Elapsed{1}}, {C::All{{{C::Done{}}}}}}}}, true},
      {"all of nothing", {C::All{}}, false},
      {"any of nothing", {C::Any{}}, false},
      {"robot done is not done", {C::RobotDone{"r"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.condition.mentions_done(), c.expected);
  }
}

TEST(Rename, WholeNamesOnlyAtAnyDepthAndNeverAbsentRobots) {
  // The guard names arm twice and arm2 once; only whole-name matches may change, so arm2 must
  // survive though it starts with arm.
  const Condition guard{C::Any{{{C::RobotDone{"arm"}}, {C::All{{{C::GroupDone{"arm", "left"}}, {C::RobotDone{"arm2"}}}}}}}};
  std::vector<SelectArm> inner{{guard, {step("deep", {{A::Crouch{std::string("arm"), 0.1, 0, {}}}}, guard)}}};
  std::vector<SelectArm> arms{{guard, {step("mid", {}, {C::Immediately{}}, inner)}}};
  std::vector<Step> steps{
      step("s", {{A::StartRamp{std::string("arm"), {{"j", 0.1}}, 1, false}},
                 {A::StartRamp{std::nullopt, {{"j", 0.1}}, 1, false}},
                 {A::Policy{"p", std::string("arm2"), {}, 10, 1}},
                 {A::Attach{std::string("arm"), "box", {}, {}, {}}},
                 {A::Track{std::string("arm"), "box", {}, {}}},
                 {A::Untrack{std::string("arm"), {}}},
                 {A::StartToolpath{"t", std::string("arm")}},
                 {A::StartMotion{"arm"}},
                 {A::Detach{"arm"}},
                 {A::Set{"arm", true}},
                 {A::Device{"arm", {}}}},
           guard),
      step("b", {}, {C::Immediately{}}, arms)};
  // One call reaches the step's actions and transition, the arm conditions, and the steps and
  // conditions of arms nested inside arms.
  rename_in_steps(steps, "arm", "tool");

  // Yields the robot field for kinds that carry one and "-" for kinds without, so a StartRamp
  // whose robot is absent shows as nullopt.
  const auto robot_of = [](const Action& a) -> std::optional<std::string> {
    if (const auto* r = std::get_if<A::StartRamp>(&a.value)) return r->robot;
    if (const auto* r = std::get_if<A::Policy>(&a.value)) return r->robot;
    if (const auto* r = std::get_if<A::Attach>(&a.value)) return r->robot;
    if (const auto* r = std::get_if<A::Track>(&a.value)) return r->robot;
    if (const auto* r = std::get_if<A::Untrack>(&a.value)) return r->robot;
    if (const auto* r = std::get_if<A::StartToolpath>(&a.value)) return r->robot;
    if (const auto* r = std::get_if<A::Crouch>(&a.value)) return r->robot;
    return std::string("-");
  };
  std::vector<std::optional<std::string>> robots;
  for (const Action& a : steps[0].actions) robots.push_back(robot_of(a));
  EXPECT_EQ(robots, (std::vector<std::optional<std::string>>{"tool", std::nullopt, "arm2", "tool", "tool", "tool",
                                                               "tool", "-", "-", "-", "-"}));
  // Motions, objects, signals and devices named like the robot stay.
  EXPECT_EQ(std::get<A::StartMotion>(steps[0].actions[7].value).motion, "arm");
  EXPECT_EQ(std::get<A::Detach>(steps[0].actions[8].value).object, "arm");
  EXPECT_EQ(std::get<A::Set>(steps[0].actions[9].value).signal, "arm");
  EXPECT_EQ(std::get<A::Device>(steps[0].actions[10].value).device, "arm");

  // In guard order: the RobotDone and GroupDone on arm became tool, the RobotDone on arm2 stayed.
  const std::vector<std::string> renamed{"tool", "tool", "arm2"};
  EXPECT_EQ(robots_in(steps[0].transition), renamed);
  EXPECT_EQ(robots_in(steps[1].select[0].condition), renamed);
  const Step& mid = steps[1].select[0].steps[0];
  EXPECT_EQ(robots_in(mid.select[0].condition), renamed);
  const Step& deep = mid.select[0].steps[0];
  EXPECT_EQ(robots_in(deep.transition), renamed);
  EXPECT_EQ(std::get<A::Crouch>(deep.actions[0].value).robot, std::optional<std::string>("tool"));
}

TEST(Nesting, DepthsAndTheRefusalTexts) {
  // A leaf and an empty All both count one level; select_depth counts arm levels, so a list
  // without arms is 0.
  EXPECT_EQ(condition_depth({C::Done{}}), 1u);
  EXPECT_EQ(condition_depth({C::All{}}), 1u);
  EXPECT_EQ(condition_depth(nested(64)), 64u);
  EXPECT_EQ(select_depth(std::vector<Step>{step("a")}), 0u);
  EXPECT_EQ(select_depth(nested_arms(3, {C::Done{}})), 3u);

  // The limit of 64 is inclusive for both measures: 64 levels pass and 65 get the refusal text.
  EXPECT_EQ(nesting_fault(nested(64)), std::nullopt);
  EXPECT_EQ(nesting_fault(nested(65)), "conditions nest deeper than 64 levels");
  EXPECT_EQ(nesting_fault(nested_arms(64, {C::Done{}})[0]), std::nullopt);
  EXPECT_EQ(nesting_fault(nested_arms(65, {C::Done{}})[0]), "select arms nest deeper than 64 levels");
  // A condition deep inside arms is found wherever it stands.
  EXPECT_EQ(nesting_fault(nested_arms(3, nested(65))[0]), "conditions nest deeper than 64 levels");
  // A step with no arms is still checked through its own transition.
  Step deep_transition = step("t");
  deep_transition.transition = nested(65);
  EXPECT_EQ(nesting_fault(deep_transition), "conditions nest deeper than 64 levels");
}

// Far past what any reader accepts: every walker still answers, without
// recursing once per level (run under the sanitizers too).
TEST(Nesting, WalkersSurviveTenThousandLevels) {
  // Ten thousand levels of conditions and of arms; each check below shows a walker reaching the
  // bottom and returning.
  constexpr std::size_t kDeep = 10'000;
  Condition deep = nested(kDeep);
  EXPECT_EQ(condition_depth(deep), kDeep);
  EXPECT_TRUE(deep.mentions_done());
  rename_in_condition(deep, "a", "b");

  std::vector<Step> arms = nested_arms(kDeep, {C::RobotDone{"a"}});
  EXPECT_EQ(select_depth(arms), kDeep);
  // Only the leaf sets a signal; the wrapping b steps have no actions.
  EXPECT_EQ(walked(arms), std::vector<std::string>{"leaf"});
  // Each wrapping step b{i} holds one select, one per level.
  EXPECT_EQ(enumerate_selects(arms).size(), kDeep);
  rename_in_steps(arms, "a", "b");
  EXPECT_EQ(std::get<C::RobotDone>(arms[0].select[0].condition.value).robot, "b");
  // The arms exceed the limit while every guard is one level deep, so the arm text is reported.
  EXPECT_EQ(nesting_fault(arms[0]), "select arms nest deeper than 64 levels");
}

TEST(TrackClaim, EqualOnlyWhenEveryFieldIs) {
  using zorvane_model::DofIndex;
  // Fields given positionally: group 1, two joints, "box", {"j6"} and tool_mount "flange"; each
  // change below alters one field.
  const TrackClaim base{1, {DofIndex(0), DofIndex(1)}, "box", {"j6"}, "flange"};
  EXPECT_EQ(base, base);
  TrackClaim other = base;
  other.group = std::nullopt;
  EXPECT_NE(other, base);
  other = base;
  other.joints = {DofIndex(1), DofIndex(0)};  // order counts
  EXPECT_NE(other, base);
  other = base;
  // A trailing space alone makes the claims differ: names compare exactly.
  other.tool_mount = "flange ";
  EXPECT_NE(other, base);
}

}  // namespace
}  // namespace program_walk_test_file
