// Conditions lowered into what a controller evaluates by itself: the
// commands and warnings of each transition kind, the guards of select arms,
// the inversion of every port, the idle waits of a multi-arm robot's own
// arms, and the messages naming the missing input.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_export/urscript.hpp"
#include "zorvane_scene/script/waits.hpp"

namespace script_waits_test_file {
namespace {

using namespace zorvane_scene::script;
using C = zorvane_scene::seq::Condition;
using In = DigitalTest::Input;

// The commands as script lines, for readable failures.
std::string shown(const std::vector<Command>& commands) {
  std::string out;
  // The counter starts at zero and the emitter's result is discarded; only the emitted text is
  // used, streamed after a failed comparison so the difference reads as script lines.
  std::size_t counter = 0;
  (void)zorvane_export::urscript::emit_commands(out, commands, 0, counter);
  return out;
}

// Shorthands for a signal test and for All/Any compounds, so the case tables stay short.
C sig(std::string name, bool value) { return {C::Signal{std::move(name), value}}; }
C all(std::vector<C> members) { return {C::All{std::move(members)}}; }
C any(std::vector<C> members) { return {C::Any{std::move(members)}}; }

// A controller of robot r exporting arm a; r's arms are a, b and c.
SequenceIo cell_io() {
  // Partner inputs are keyed by robot name ("feeder" on 4) or by "robot/arm" ("feeder/left" on 9,
  // "r/b" on 5, "r/c" on 6). The cases below resolve RobotDone and GroupDone through these keys,
  // and press on 7 serves DeviceDone.
  SequenceIo io = SequenceIo::from_ports({{"x", 1}, {"y", 2}, {"feeder", 4}, {"r/b", 5}, {"r/c", 6}, {"press", 7}, {"feeder/left", 9}},
                                         {{"go", 8}});
  // With y inverted, every test of y flips on the wire: sig("y", false) waits for input 2 high,
  // and y high becomes In{2, false}.
  io.inputs.at("y").invert = true;
  // Robot r exporting arm a makes RobotDone{"r"} wait on the idle contacts of b and c (inputs 5
  // and 6), while GroupDone{"r", "a"} lowers to nothing.
  io.robot = "r";
  io.group = "a";
  io.other_arms = {"b", "c"};
  return io;
}

// Expected warning for a wait that follows a step that started a move; the label is always the
// fixed "step 1 `s`" the tests pass.
std::string beside(const std::string& kind) {
  return "step 1 `s`: " + kind +
         " runs beside the move in simulation but after it in the script \u2014 the cycle can run slower than the "
         "simulated takt";
}

TEST(ScriptWaits, FromPortsBindsEveryEntryUninverted) {
  // from_ports alone leaves every port uninverted, robot and group unset and no other arms.
  const SequenceIo io = SequenceIo::from_ports({{"a", 3}}, {{"b", 4}});
  EXPECT_EQ(io.inputs.at("a"), (IoPort{3, false}));
  EXPECT_EQ(io.outputs.at("b"), (IoPort{4, false}));
  EXPECT_FALSE(io.robot || io.group);
  EXPECT_TRUE(io.other_arms.empty());
}

// Each transition after a step that moved: its commands and its warnings.
TEST(ScriptWaits, TransitionsBecomeWaitsWithTheirWarnings) {
  // Empty commands mean the condition needs no wait on the controller; empty warnings mean nothing
  // runs out of step with the simulation.
  struct Case {
    const char* name;
    C condition;
    std::vector<Command> commands;
    std::vector<std::string> warnings;
  };
  // Immediately, Done and the exported arm's own GroupDone emit nothing and warn nothing. An All
  // or Any of inputs becomes one WaitTest under one compound warning, even when a lone member is
  // unwrapped. An All holding a timer is lowered member by member into a series, each with its own
  // warning. An Any containing Done holds at once yet still warns.
  const Case cases[] = {
      {"immediately", {C::Immediately{}}, {}, {}},
      {"done", {C::Done{}}, {}, {}},
      {"signal", sig("x", true), {Command::WaitInput{1, true}}, {beside("the signal wait")}},
      {"inverted signal low waits for the wire high", sig("y", false), {Command::WaitInput{2, true}},
       {beside("the signal wait")}},
      {"rising edge on an inverted port: high, then low",
       {C::Rising{"y"}},
       {Command::Comment{"rising edge of y: wait low, then high"}, Command::WaitInput{2, true},
        Command::WaitInput{2, false}},
       {beside("the edge wait")}},
      {"falling edge",
       {C::Falling{"x"}},
       {Command::Comment{"falling edge of x: wait high, then low"}, Command::WaitInput{1, true},
        Command::WaitInput{1, false}},
       {beside("the edge wait")}},
      {"timer", {C::Elapsed{1.5}}, {Command::Sleep{1.5}}, {beside("the timer")}},
      {"device in position", {C::DeviceDone{"press"}}, {Command::WaitInput{7, true}}, {beside("the in-position wait")}},
      {"partner robot", {C::RobotDone{"feeder"}}, {Command::WaitInput{4, true}}, {beside("the partner wait")}},
      {"own robot waits for its other arms",
       {C::RobotDone{"r"}},
       {Command::WaitTest{DigitalTest::All{{In{5, true}, In{6, true}}}}},
       {beside("the partner wait")}},
      {"own exported arm", {C::GroupDone{"r", "a"}}, {}, {}},
      {"own other arm", {C::GroupDone{"r", "b"}}, {Command::WaitInput{5, true}}, {beside("the partner wait")}},
      {"partner arm", {C::GroupDone{"feeder", "left"}}, {Command::WaitInput{9, true}}, {beside("the partner wait")}},
      {"all of signals is one test",
       all({sig("x", true), sig("y", true)}),
       {Command::WaitTest{DigitalTest::All{{In{1, true}, In{2, false}}}}},
       {beside("the compound wait")}},
      {"all of one signal is unwrapped but stays compound", all({sig("x", true)}), {Command::WaitInput{1, true}},
       {beside("the compound wait")}},
      {"all with a timer waits in series",
       all({sig("x", true), {C::Elapsed{2}}}),
       {Command::WaitInput{1, true}, Command::Sleep{2}},
       {beside("the signal wait"), beside("the timer")}},
      {"any of signals", any({sig("x", true), sig("y", true)}),
       {Command::WaitTest{DigitalTest::Any{{In{1, true}, In{2, false}}}}}, {beside("the compound wait")}},
      {"any of a lone timer sleeps", any({{C::Elapsed{0.5}}}), {Command::Sleep{0.5}}, {beside("the timer")}},
      {"any with done holds at once", any({sig("x", true), {C::Done{}}}), {}, {beside("the compound wait")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Command> commands;
    std::vector<std::string> warnings;
    // The fourth argument says the step started a move; only then may warnings appear.
    ASSERT_TRUE(lower_condition(c.condition, cell_io(), "step 1 `s`", true, commands, warnings));
    EXPECT_EQ(commands, c.commands) << shown(commands);
    EXPECT_EQ(warnings, c.warnings);

    // A step that started no move never warns; the commands stay.
    std::vector<Command> still;
    std::vector<std::string> none;
    // The same condition with no move must yield identical commands, so warnings are the only
    // thing that argument changes.
    ASSERT_TRUE(lower_condition(c.condition, cell_io(), "step 1 `s`", false, still, none));
    EXPECT_EQ(still, c.commands);
    EXPECT_TRUE(none.empty());
  }
}

TEST(ScriptWaits, TheWholeRobotExportedNeverWaitsForItself) {
  // No ports are bound and no group is set, so the whole robot r is exported.
  SequenceIo io = SequenceIo::from_ports({}, {});
  io.robot = "r";
  // Both the robot's own done and one of its arms' done must need no input at all, both as a
  // transition and as a guard.
  for (const C& c : {C{C::RobotDone{"r"}}, C{C::GroupDone{"r", "b"}}}) {
    std::vector<Command> commands;
    std::vector<std::string> warnings;
    ASSERT_TRUE(lower_condition(c, io, "step 1 `s`", true, commands, warnings));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(digital_test(c, io, "g"), DigitalTest(DigitalTest::Always{}));
  }
}

// Guards: tests without side effects; timers and edges cannot be one.
TEST(ScriptWaits, GuardsAreTestsOverInputs) {
  const SequenceIo io = cell_io();
  // Guards return a pure DigitalTest instead of commands; an inverted port flips the level here
  // just as in waits.
  EXPECT_EQ(digital_test(sig("y", false), io, "g"), DigitalTest(In{2, true}));
  EXPECT_EQ(digital_test({C::Immediately{}}, io, "g"), DigitalTest(DigitalTest::Always{}));
  EXPECT_EQ(digital_test({C::Done{}}, io, "g"), DigitalTest(DigitalTest::Always{}));
  // Immediately, Done and the exported arm's own done all reduce to Always, a guard that is always
  // true.
  EXPECT_EQ(digital_test({C::GroupDone{"r", "a"}}, io, "g"), DigitalTest(DigitalTest::Always{}));
  // Not simplified here: every caller simplifies.
  EXPECT_EQ(digital_test(all({sig("x", true)}), io, "g"), DigitalTest(DigitalTest::All{{In{1, true}}}));
}

TEST(ScriptWaits, RefusalsNameTheLabelAndTheMissingInput) {
  const std::string label = "step 2 `s` arm 1";
  const std::string timer = label +
                            ": a timer cannot guard a branch or compound wait in a script \u2014 give it its own "
                            "step, or latch it into a signal";
  const std::string edge = label +
                           ": an edge cannot guard a branch or compound wait in a script \u2014 latch the edge into "
                           "a signal first, or wait for it in its own step";
  const std::string m1 = label +
                         ": signal `q` has no input port \u2014 bind it on the robot controller node (bind_input) or "
                         "pass inputs={\"q\": <port>}";
  const std::string m2 = label +
                         ": device `belt` has no in-position input \u2014 bind it (bind_input) or pass "
                         "inputs={\"belt\": <port>}";
  const std::string m3 = label +
                         ": `robot_done(kuka)` needs the partner controller's idle contact on an input \u2014 bind "
                         "`kuka.done` (bind_input) or pass inputs={\"kuka\": <port>}";
  const std::string m4 = label +
                         ": `robot_done(r, group=c)` needs that arm's controller's idle contact on an input \u2014 "
                         "bind `r/c.done` (bind_input) or pass inputs={\"r/c\": <port>}";
  // Dropping r/c leaves arm b bound but not arm c, so RobotDone{"r"} must name c and the "r/c" key
  // in its message.
  SequenceIo io = cell_io();
  io.inputs.erase("r/c");
  struct Case {
    C condition;
    std::string guard;       // digital_test's message
    // An empty transition message marks the cases that lower_condition accepts, such as a lone
    // timer or edge it can wait for in series.
    std::string transition;  // lower_condition's message; empty: it succeeds
  };
  // Rising{"q"} as a guard is refused as an edge before the port is looked up, while as a
  // transition it fails on q's missing port. Member order picks the message: for All{timer, q} the
  // guard stops at the timer, while the transition lowers the timer as a sleep and then fails at
  // q.
  const Case cases[] = {
      {{C::Elapsed{1}}, timer, ""},
      {{C::Rising{"x"}}, edge, ""},
      {{C::Falling{"x"}}, edge, ""},
      {sig("q", true), m1, m1},
      {{C::Rising{"q"}}, edge, m1},
      {{C::DeviceDone{"belt"}}, m2, m2},
      {{C::RobotDone{"kuka"}}, m3, m3},
      {{C::RobotDone{"r"}}, m4, m4},
      {any({sig("x", true), {C::Elapsed{1}}}), timer, timer},
      {any({sig("x", true), {C::Rising{"x"}}}), edge, edge},
      {all({sig("q", true), {C::Elapsed{1}}}), m1, m1},
      {all({{C::Elapsed{1}}, sig("q", true)}), timer, m1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guard + " / " + c.transition);
    const auto guard = digital_test(c.condition, io, label);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), c.guard);
    std::vector<Command> commands;
    std::vector<std::string> warnings;
    // The step is passed as not having moved, so a success adds no warnings to compare.
    const auto r = lower_condition(c.condition, io, label, false, commands, warnings);
    if (c.transition.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.transition);
    }
  }
}

// push_wait simplifies before emitting. An All with an Always member reduces to its other input,
// giving one WaitInput{3, false}. An Any with an Always member holds at once and emits nothing. An
// Any of two inputs stays one WaitTest.
TEST(ScriptWaits, PushWaitSimplifiesFirst) {
  std::vector<Command> commands;
  push_wait(DigitalTest::All{{DigitalTest::Always{}, In{3, false}}}, commands);
  push_wait(DigitalTest::Any{{In{1, true}, DigitalTest::Always{}}}, commands);
  push_wait(DigitalTest::Any{{In{1, true}, In{2, true}}}, commands);
  EXPECT_EQ(commands, (std::vector<Command>{Command::WaitInput{3, false},
                                            Command::WaitTest{DigitalTest::Any{{In{1, true}, In{2, true}}}}}));
}

}  // namespace
}  // namespace script_waits_test_file
