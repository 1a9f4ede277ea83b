// The handshake lines and sheet of a small two-PLC cell with a hand-made
// timeline: ends and channels, step de-duplication, the waveforms and the
// sheet's texts; the interval helpers against cases worked out by hand.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/handshake/handshake.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace handshake_test_file {
namespace {

namespace hs = zorvane_scene::handshake;
namespace io = zorvane_scene::iomap;
namespace seq = zorvane_scene::seq;
namespace ro = zorvane_scene::rollout;
using zorvane_base::Pose;
using zorvane_scene::Scene;

seq::Condition immediately() { return {seq::Condition::Immediately{}}; }
seq::Step step(std::string name, std::vector<seq::Action> actions, seq::Condition transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}
seq::Action device(std::string name, seq::DeviceCommand::Variant cmd) {
  return {seq::Action::Device{std::move(name), {std::move(cmd)}}};
}

// `feed` on PLC1 raises `part|ready`, runs the belt, waits for the robot
// and moves the slide; `take` on PLC2 waits for `part|ready` through a
// remote station under PLC2; the robot sits on its own controller `rc`.
Scene cell() {
  Scene s = Scene::with_base(scene_test::from_urdf_text(R"(<robot name="r"><link name="base"/></robot>)"),
                             Pose::identity());
  s.robots[0].name = "r";
  s.signals = {{"part|ready", false}};
  s.devices = {{"belt", {seq::DeviceKind::Conveyor{}}}, {"slide", {seq::DeviceKind::Conveyor{}}}};
  s.sequences = {
      {"feed",
       {step("A", {{seq::Action::Set{"part|ready", true}}, device("belt", seq::DeviceCommand::Start{})},
             {seq::Condition::RobotDone{"r"}}),
        step("B", {device("slide", seq::DeviceCommand::MoveTo{0.3})}, immediately())}},
      {"take", {step("W", {}, {seq::Condition::Signal{"part|ready", true}})}}};
  io::IoChannel out{"o1", io::ChannelKind::Do, std::nullopt, std::string("%QX0.0"), std::nullopt};
  io::IoChannel in{"i3", io::ChannelKind::Di, std::nullopt, std::nullopt, std::nullopt};
  s.io_map.nodes = {{"PLC1", io::IoNodeKind::Plc{}, {"feed"}, {}, {out}, {}, {}},
                    {"PLC2", io::IoNodeKind::Plc{}, {"take"}, {}, {}, {}, {}},
                    {"RIO", io::IoNodeKind::RemoteIo{}, {}, io::Uplink{"PLC2", {}}, {in}, {}, {}},
                    {"rc", io::IoNodeKind::RobotController{{"r"}}, {}, {}, {}, {}, {}}};
  io::IoBinding b1;
  b1.point = {"part|ready", std::nullopt, io::IoDirection::Output};
  b1.node = "PLC1";
  b1.channel = "o1";
  io::IoBinding b2;
  b2.point = {"part|ready", std::nullopt, io::IoDirection::Input};
  b2.node = "RIO";
  b2.channel = "i3";
  s.io_map.bindings = {b1, b2};
  return s;
}

ro::SequenceTimeline timeline() {
  ro::SequenceTimeline t;
  t.sequences = {"feed", "take"};
  t.duration = 5.0;
  t.signals = {{"part|ready", {{0, false}, {1, true}, {2, false}}, ro::LaneKind::Signal},
               {"belt", {{0.5, true}}, ro::LaneKind::Device}};
  ro::RobotTrack r;
  r.name = "r";
  r.moves = {{"pick", 0.25, 1.5, "feed", 0, std::nullopt}, {"ramp", 1.5, 2.0, "feed", 7, std::nullopt}};
  t.robots = {r};
  t.step_spans = {{"A", 0, 1, "feed", 0, std::nullopt},
                  {"B", 2, 3, "feed", 1, std::nullopt},
                  {"W", 0, 2, "take", 0, std::nullopt},
                  {"B", 4, 5, "feed", 1, std::nullopt}};
  return t;
}

TEST(Handshake, SheetOfATwoPlcCell) {
  // The signal line is wired at both ends (the reader through the remote
  // station, so its channel names the node); the robot has no program
  // started on it, so only its done line exists, waited once although two
  // points carry the same step; the belt runs from 0.5 s to the end; the
  // slide was commanded at each execution of B.
  const Scene s = cell();
  const auto text = hs::render_handshake_spec(s, timeline());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "# Handshake spec \u2014 feed + take (baseline)\n"
            "\n"
            "Cycle 5.00 s. 1 handshake signal(s), 1 robot line(s), 2 device line(s).\n"
            "\n"
            "| line | kind | from | to | writers | readers | activity |\n"
            "|---|---|---|---|---|---|---|\n"
            "| `part\\|ready` | signal | PLC1 \u00b7 o1 [%QX0.0] | PLC2 \u00b7 RIO.i3 | 1 | 1 | 1 pulse(s), 1.00 s high |\n"
            "| `r.done` | robot done | rc | PLC1 | 0 | 1 | idle 3.25 s |\n"
            "| `belt` | device:run | PLC1 | belt | 1 | 0 | 1 pulse(s), 4.50 s high |\n"
            "| `slide.position` | device:command | PLC1 | slide | 1 | 0 | 2 command(s) |\n"
            "\n"
            "## `part|ready` \u2014 PLC1 \u2192 PLC2\n"
            "\n"
            "| | |\n|---|---|\n"
            "| from | PLC1 \u00b7 o1 [%QX0.0] |\n"
            "| to | PLC2 \u00b7 RIO.i3 |\n"
            "| written by | `feed/A` |\n"
            "| waited by | `take/W` |\n"
            "| high | 1.000\u20132.000 s |\n"
            "\n"
            "## `r.done` \u2014 rc \u2192 PLC1\n"
            "\n"
            "| | |\n|---|---|\n"
            "| from | rc |\n"
            "| to | PLC1 |\n"
            "| waited by | `feed/A` |\n"
            "| busy | 0.250\u20132.000 s |\n"
            "| done (idle) | 0.000\u20130.250, 2.000\u20135.000 s |\n"
            "\n"
            "## `belt` \u2014 PLC1 \u2192 belt\n"
            "\n"
            "| | |\n|---|---|\n"
            "| from | PLC1 |\n"
            "| to | belt |\n"
            "| written by | `feed/A` |\n"
            "| waited by | \u2014 |\n"
            "| high | 0.500\u20135.000 s |\n"
            "\n"
            "## `slide.position` \u2014 PLC1 \u2192 slide\n"
            "\n"
            "| | |\n|---|---|\n"
            "| from | PLC1 |\n"
            "| to | slide |\n"
            "| written by | `feed/B` |\n"
            "| waited by | \u2014 |\n"
            "| commanded | 2.000 (`feed/B`), 4.000 (`feed/B`) s |\n");

  // The busy waveform of the robot names the step that started each move.
  const auto lines = hs::handshake_lines(s, timeline());
  ASSERT_TRUE(lines);
  const auto& busy = std::get<hs::Waveform::Busy>((*lines)[1].waveform->value);
  EXPECT_EQ(busy.starts, (std::vector<hs::Event>{{0.25, "A"}, {1.5, "ramp"}}));

  ro::SequenceTimeline wrong = timeline();
  wrong.sequences = {"feed", "gone"};
  EXPECT_EQ(hs::render_handshake_spec(s, wrong).error().message(), "unknown sequence `gone`");
}

TEST(Handshake, NoLinesWithoutControllers) {
  // Without nodes every program sits on <cell>: nothing crosses a boundary,
  // and a robot without a track has no waveform.
  Scene s = cell();
  s.io_map = {};
  ro::SequenceTimeline t = timeline();
  t.sequences = {};
  EXPECT_EQ(*hs::render_handshake_spec(s, t),
            "# Handshake spec \u2014  (baseline)\n\nCycle 5.00 s. 0 handshake signal(s), 0 robot line(s), 0 device "
            "line(s).\n\nNo lines: every program runs on the controller that owns what it drives, and no device is "
            "commanded. Declare nodes (`add_io_node(programs=...)`) to split the cell across controllers.\n");
  EXPECT_FALSE(hs::robot_busy(t, "q"));
  EXPECT_FALSE(hs::group_busy(t, "q", "arm"));
}

TEST(Handshake, IntervalHelpers) {
  using V = std::vector<hs::Interval>;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    V in;
    V out;
  };
  const Case merges[] = {
      {"within the tolerance", {{0, 1}, {1 + 5e-13, 2}}, {{0, 2}}},
      {"a gap", {{0, 1}, {1.5, 2}}, {{0, 1}, {1.5, 2}}},
      {"contained", {{0, 3}, {1, 2}}, {{0, 3}}},
      {"unsorted", {{2, 3}, {0, 1}}, {{0, 1}, {2, 3}}},
      {"negative zero first", {{0.0, 1}, {-0.0, 0.5}, {-inf, -1}}, {{-inf, -1}, {-0.0, 1}}},
  };
  for (const Case& c : merges) {
    SCOPED_TRACE(c.name);
    const V got = hs::merge_spans(c.in);
    ASSERT_EQ(got, c.out);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::signbit(got[i].first), std::signbit(c.out[i].first));
  }

  using E = std::vector<std::pair<double, bool>>;
  EXPECT_EQ(hs::high_spans(E{}, 4), V{});
  EXPECT_EQ(hs::high_spans(E{{0, true}, {1, true}, {2, false}, {3, false}}, 4), (V{{0, 2}}));
  EXPECT_EQ(hs::high_spans(E{{0, false}, {3, true}}, 4), (V{{3, 4}}));
  EXPECT_EQ(hs::high_spans(E{{6, true}}, 4), (V{{6, 6}}));

  std::vector<io::StepRef> steps = {{"B", 0, "x"}, {"A", 2, "first"}, {"A", 2, "other"}, {"A", 1, "y"}};
  hs::sort_unique_steps(steps);
  EXPECT_EQ(steps, (std::vector<io::StepRef>{{"A", 1, "y"}, {"A", 2, "first"}, {"B", 0, "x"}}));

  ro::SequenceTimeline t;
  t.duration = 3;
  ro::RobotTrack r;
  r.name = "r";
  t.robots = {r};
  EXPECT_EQ(hs::robot_busy(t, "r"), V{});
  // A move still running when the bake stopped counts up to the end.
  t.robots[0].moves = {{"m", 0, 1, "s", 0, std::string("left")},
                       {"n", 0.5, 2, "s", 1, std::nullopt},
                       {"o", 2.5, 9, "s", 2, std::nullopt}};
  EXPECT_EQ(hs::robot_busy(t, "r"), (V{{0, 2}, {2.5, 3}}));
  EXPECT_EQ(hs::group_busy(t, "r", "left"), (V{{0, 1}}));
  EXPECT_EQ(hs::group_busy(t, "r", "right"), V{});
}

TEST(Handshake, ListsStopAtTheirLimits) {
  std::vector<io::StepRef> steps;
  std::vector<hs::Interval> spans;
  std::vector<hs::Event> events;
  for (std::uint32_t i = 0; i < 25; ++i) {
    if (i < 13) steps.push_back({"s", i, "x"});
    if (i < 13) events.push_back({i, "e"});
    spans.push_back({i, i + 0.5});
  }
  // Twelve (twenty-four) items are shown, then the count of the rest.
  const auto tail = [](const std::string& text, std::string_view end, std::string_view item) {
    std::size_t n = 0;
    for (auto at = text.find(item); at != std::string::npos; at = text.find(item, at + 1)) ++n;
    return std::pair(text.ends_with(end), n);
  };
  EXPECT_EQ(tail(hs::fmt_steps(steps), "`s/x`, \u2026 (+1 more)", "`s/x`"), std::pair(true, std::size_t{12}));
  EXPECT_EQ(tail(hs::fmt_spans(spans), " 23.000\u201323.500, \u2026 (+1 more)", ".500"),
            std::pair(true, std::size_t{24}));
  EXPECT_EQ(tail(hs::fmt_events(events), " 11.000 (`e`), \u2026 (+1 more) s", "(`e`)"),
            std::pair(true, std::size_t{12}));
  EXPECT_EQ(hs::fmt_steps({}), "\u2014");
  EXPECT_EQ(hs::fmt_spans({}), "never");
  EXPECT_EQ(hs::fmt_events({}), "never");
  EXPECT_EQ(hs::fmt_spans(std::vector<hs::Interval>{{0.0005, 1.0015}}), "0.001\u20131.002");
  EXPECT_EQ(hs::fmt_end({"PLC1", std::string("o1")}), "PLC1 \u00b7 o1");
}

}  // namespace
}  // namespace handshake_test_file
