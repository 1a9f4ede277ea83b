// The PLCopen writer's names and escapes, and exact SFC texts of small
// programs written here: ids and rows, arm priorities and guards, the
// closing element, the structured text of robot and device commands, the
// global variables and the refusals.

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/plcopen/names.hpp"
#include "zorvane_scene/plcopen/plcopen.hpp"
#include "zorvane_scene/plcopen/pou.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace plcopen_test_file {
namespace {

namespace pl = zorvane_scene::plcopen;
namespace seq = zorvane_scene::seq;
namespace io = zorvane_scene::iomap;
using zorvane_base::Pose;
using zorvane_scene::Scene;

// An immediate condition; in the expected chart texts below its transition reads as the ST text
// TRUE.
seq::Condition immediately() { return {seq::Condition::Immediately{}}; }
// A signal condition that holds when signal n equals v; signal("door ok", false) comes out as NOT
// door_ok, the name passed through ident.
seq::Condition signal(std::string n, bool v = true) { return {seq::Condition::Signal{std::move(n), v}}; }
// The step's last member is value-initialised with {}; the branch test fills `select` by hand
// afterwards.
seq::Step step(std::string name, std::vector<seq::Action> actions, seq::Condition transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}

// A scene with a single robot built from a one-link URDF at the identity pose;
// robot_name(std::nullopt) resolves to its name "r".
Scene one_robot() {
  return Scene::with_base(scene_test::from_urdf_text(R"(<robot name="r"><link name="base"/></robot>)"),
                          Pose::identity());
}

// Renders every sequence (no selection) for configuration "cell" with a task interval of 10,
// written as T#10ms; `cycle` picks whether the chart closes with a jump back to its first step or
// with a final end_of_cycle step.
std::string render(const Scene& s, bool cycle = true) {
  auto out = pl::render_plcopen(s, pl::PlcopenOptions{"cell", std::nullopt, 10, cycle});
  // A failed render records a failure with its message yet still returns an empty string, so the
  // callers' find and substr calls run on something.
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

// The SFC body of the first program.
std::string sfc(const std::string& doc) {
  // Only the first program's chart: find returns the earliest "<SFC>", and a + 5 skips its five
  // characters, so the text between the two tags is returned without them.
  const auto a = doc.find("<SFC>");
  const auto b = doc.find("</SFC>");
  return doc.substr(a + 5, b - a - 5);
}

// Each pair is an input and the identifier ident makes of it: runs of other characters collapse to
// one "_" and edge underscores are trimmed ("__a__b__" -> "a_b"), a leading digit takes a "_"
// prefix ("2nd pass" -> "_2nd_pass"), reserved words take a "_" suffix, and input with nothing
// usable becomes "x".
TEST(PlcopenNames, Ident) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Pick & Place", "Pick_Place"}, {"__a__b__", "a_b"}, {"2nd pass", "_2nd_pass"}, {"END", "END_"},
      {"Step", "Step_"},              {"", "x"},          {"***", "x"},              {"Gr\xC3\xB6\xC3\x9F" "e", "Gr_e"},
      {"xor", "xor_"},                {"a\xE2\x80\xA8" "b", "a_b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(pl::ident(in), want) << in;
}

// Keywords, data types, standard functions and blocks, and their typed and
// conversion forms take "_" in any case; near misses stay as they are.
TEST(PlcopenNames, StandardWords) {
  // Spaces and hyphens turn into "_" before the word check, so "End If" is checked as End_If and
  // "time of day" as time_of_day; "_INT" loses its leading "_" and then meets the data type INT,
  // hence "INT_".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"End If", "End_If_"},          {"VAR_INPUT", "VAR_INPUT_"},       {"initial-step", "initial_step_"},
      {"FUNCTION_BLOCK", "FUNCTION_BLOCK_"}, {"Bool", "Bool_"},          {"time of day", "time_of_day_"},
      {"R_TRIG", "R_TRIG_"},          {"ton", "ton_"},                   {"left", "left_"},
      {"ANY_NUM", "ANY_NUM_"},        {"ctu_dint", "ctu_dint_"},         {"ADD_INT", "ADD_INT_"},
      {"INT_TO_REAL", "INT_TO_REAL_"}, {"LReal_Trunc_DInt", "LReal_Trunc_DInt_"},
      {"WORD_BCD_TO_INT", "WORD_BCD_TO_INT_"}, {"int_to_bcd_word", "int_to_bcd_word_"}, {"BCD_TO_INT", "BCD_TO_INT_"},
      {"INT_TO_BCD", "INT_TO_BCD_"},  {"to_real", "to_real_"},           {"DT_TO_TIME_OF_DAY", "DT_TO_TIME_OF_DAY_"},
      // Near misses.
      {"INT_TO", "INT_TO"},           {"TO_INTX", "TO_INTX"},            {"TON_2", "TON_2"},
      {"ending", "ending"},           {"ADD_PART", "ADD_PART"},          {"X_TO_REAL", "X_TO_REAL"},
      {"leftover", "leftover"},       {"_INT", "INT_"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(pl::ident(in), want) << in;
  // A suffix takes the place of the "_" a word got, and the whole is a
  // word again only when it is one.
  EXPECT_EQ(pl::suffixed("PROGRAM_", "_inst"), "PROGRAM_inst");
  // The "_" that R_TRIG got is dropped before the suffix, so "R_TRIG_" + "_rise" gives
  // "R_TRIG_rise", no double underscore.
  EXPECT_EQ(pl::suffixed("R_TRIG_", "_rise"), "R_TRIG_rise");
  EXPECT_EQ(pl::suffixed("pick", "_2"), "pick_2");
  // "END" + "_IF" is END_IF, itself a keyword, so the joined name takes a "_" again.
  EXPECT_EQ(pl::suffixed("END", "_IF"), "END_IF_");
  // point_var builds on ident and suffixed: a device-run point adds "_run" in place of the "_"
  // that End_If got, while a sensor point adds nothing and keeps it.
  io::IoPoint p;
  p.name = "End_If";
  p.source = io::PointSource::DeviceRun;
  EXPECT_EQ(pl::point_var(p), "End_If_run");
  p.source = io::PointSource::Sensor;
  EXPECT_EQ(pl::point_var(p), "End_If_");
}

TEST(PlcopenNames, LiteralsAndEscapes) {
  // st_real writes at least one decimal and at most six: 1e-7 rounds to "0.0", 2 + 1e-7 to "2.0",
  // 1/3 to "0.333333", and the sign of negative zero stays.
  const std::vector<std::pair<double, std::string>> reals{{5, "5.0"},           {0.1, "0.1"},       {1e-7, "0.0"},
                                                          {0.125, "0.125"},     {1e12, "1000000000000.0"},
                                                          {-0.0, "-0.0"},       {1.0 / 3, "0.333333"},
                                                          {2 + 1e-7, "2.0"},    {0.04, "0.04"}};
  for (const auto& [v, want] : reals) EXPECT_EQ(pl::st_real(v), want) << v;
  // In an ST string literal the quote and the dollar sign are each escaped with a leading "$".
  EXPECT_EQ(pl::st_string("it's $5"), "'it$'s $$5'");
  // Attribute escaping covers <, &, > and the double quote but leaves the single quote as it is.
  EXPECT_EQ(pl::xml_attr("a<b&c>\"d'"), "a&lt;b&amp;c&gt;&quot;d'");
  // Tab, newline and carriage return become character references, so XML attribute-value
  // normalisation cannot turn them into spaces.
  EXPECT_EQ(pl::xml_attr("a\tb\nc\rd"), "a&#9;b&#10;c&#13;d");
  // The explicit length 10 keeps the embedded NUL in the input; the NUL, \x01 and the two other
  // rejected byte runs each come out as the same three replacement bytes.
  EXPECT_EQ(pl::xml_attr(std::string("n\0x\x01y\xEF\xBF\xBEz\xFF", 10)),
            "n\xEF\xBF\xBDx\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD");
  // "]]>" cannot sit inside one CDATA section, so the section closes after "]]" and a new one
  // opens before ">".
  EXPECT_EQ(pl::cdata("x]]>y"), "<![CDATA[x]]]]><![CDATA[>y]]>");
  EXPECT_EQ(pl::cdata("plain"), "<![CDATA[plain]]>");
  EXPECT_EQ(pl::cdata(std::string("a\x02") + "b"), "<![CDATA[a\xEF\xBF\xBD" "b]]>");
  // A carriage return stands between sections, where a reader keeps it.
  EXPECT_EQ(pl::cdata("a\r\nb]]>\r"), "<![CDATA[a]]>&#13;<![CDATA[\nb]]]]><![CDATA[>]]>&#13;");
  EXPECT_EQ(pl::cdata("\r"), "&#13;");
  EXPECT_EQ(pl::cdata(""), "<![CDATA[]]>");
}

// point_var suffixes the name's identifier by source and aspect: a command point with an aspect
// takes the aspect ("_station"), without one "_cmd"; a robot start takes "_start", a sensor
// nothing.
TEST(PlcopenNames, PointVariables) {
  io::IoPoint p;
  p.name = "Lift 1";
  p.source = io::PointSource::DeviceCommand;
  p.aspect = io::Aspect::Station;
  EXPECT_EQ(pl::point_var(p), "Lift_1_station");
  p.aspect.reset();
  EXPECT_EQ(pl::point_var(p), "Lift_1_cmd");
  p.source = io::PointSource::RobotStart;
  EXPECT_EQ(pl::point_var(p), "Lift_1_start");
  p.source = io::PointSource::Sensor;
  EXPECT_EQ(pl::point_var(p), "Lift_1");
}

TEST(PlcopenNames, VariablesPreferTheDirectionOfTheirUseAndStepsAreUnique) {
  io::IoDerivation d;
  const auto point = [](std::string name, io::IoDirection dir, io::PointSource source) {
    io::IoPoint p;
    p.name = std::move(name);
    p.direction = dir;
    p.source = source;
    return p;
  };
  // Two handshake points named s, the output listed first, and a point lift that exists only as an
  // output; find chooses between the two s points by its reading flag alone.
  d.points = {point("s", io::IoDirection::Output, io::PointSource::SignalHandshake),
              point("s", io::IoDirection::Input, io::PointSource::SignalHandshake),
              point("lift", io::IoDirection::Output, io::PointSource::DeviceRun)};
  const Scene s = one_robot();
  const pl::PointIndex index(d);
  std::set<std::string> used;
  const std::map<std::string, std::uint32_t> numbers;
  pl::Pou pou(s, d, index, used, numbers);
  // Reading picks the input at index 1 though the output comes first in the list, and writing
  // picks the output.
  EXPECT_EQ(index.find("s", std::nullopt, true), &d.points[1]);
  EXPECT_EQ(index.find("s", std::nullopt, false), &d.points[0]);
  // Either direction when only one exists; none for another aspect.
  EXPECT_EQ(index.find("lift", std::nullopt, true), &d.points[2]);
  EXPECT_EQ(index.find("lift", io::Aspect::Speed, false), nullptr);
  // A found point yields its point_var and is recorded in externals as BOOL, the default use; an
  // unknown name yields the fallback, recorded with the type given as `use`, here REAL.
  EXPECT_EQ(pou.var("lift", std::nullopt, true, "x"), "lift_run");
  EXPECT_EQ(pou.var("ghost", io::Aspect::Speed, false, "ghost_speed", "REAL"), "ghost_speed");
  EXPECT_EQ(pou.externals, (std::map<std::string, std::string>{{"ghost_speed", "REAL"}, {"lift_run", "BOOL"}}));
  EXPECT_EQ(pou.robot_name(std::nullopt), "r");
  EXPECT_EQ(pou.robot_name(std::string("gripper")), "gripper");
  // Names given out are remembered: "pick_2" is taken first, so the second "pick" skips "_2" and
  // becomes "pick_3"; "step" is a reserved word and becomes "step_", and its repeat "step_2", the
  // suffix taking the place of the added "_".
  EXPECT_EQ(pou.unique_step("pick_2"), "pick_2");
  EXPECT_EQ(pou.unique_step("pick"), "pick");
  EXPECT_EQ(pou.unique_step("pick"), "pick_3");
  EXPECT_EQ(pou.unique_step("step"), "step_");
  EXPECT_EQ(pou.unique_step("step"), "step_2");
  // Whole seconds print in s, others in whole milliseconds (2.5 -> 2500ms); 0.0004 s is 0.4 ms and
  // rounds to "T#0s", and a negative or NaN duration gives "T#0s" too.
  EXPECT_EQ(pl::duration_literal(3), "T#3s");
  EXPECT_EQ(pl::duration_literal(2.5), "T#2500ms");
  EXPECT_EQ(pl::duration_literal(0.0004), "T#0s");
  EXPECT_EQ(pl::duration_literal(-1), "T#0s");
  EXPECT_EQ(pl::duration_literal(std::nan("")), "T#0s");
}

TEST(PlcopenSfc, OneStepCycleAndFinalStep) {
  Scene s = one_robot();
  s.sequences = {{"main", {step("Pick", {}, immediately())}}};
  const std::string in1 = "<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"1\"/></connectionPointIn>";
  const std::string in2 = "<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"2\"/></connectionPointIn>";
  // Ids count from 1 in writing order, each element one row of 40 below the last from y 20 at x
  // 40: step 1 at 20, its transition 2 at 60, the closing element 3 at 100.
  const std::string head =
      "<step localId=\"1\" name=\"Pick\" initialStep=\"true\"><position x=\"40\" y=\"20\"/>"
      "<connectionPointOut formalParameter=\"\"/></step>"
      "<transition localId=\"2\"><position x=\"40\" y=\"60\"/>" + in1 +
      "<connectionPointOut/><condition><inline name=\"\"><ST><xhtml:p><![CDATA[TRUE]]></xhtml:p></ST></inline>"
      "</condition></transition>";
  // With cycle on, the chart closes with a jump whose target is the first step's name.
  EXPECT_EQ(sfc(render(s)), head + "<jumpStep localId=\"3\" targetName=\"Pick\"><position x=\"40\" y=\"100\"/>" + in2 +
                                "</jumpStep>");
  // With cycle off, it closes with a step named end_of_cycle connected to the last transition.
  EXPECT_EQ(sfc(render(s, false)),
            head + "<step localId=\"3\" name=\"end_of_cycle\"><position x=\"40\" y=\"100\"/>" + in2 + "</step>");
  // A user step already named end_of_cycle takes that name first, so the closing step gets
  // end_of_cycle_2.
  s.sequences[0].steps[0].name = "end_of_cycle";
  EXPECT_NE(render(s, false).find("name=\"end_of_cycle_2\""), std::string::npos);
  // An empty sequence still yields one initial step, named init, with no transition after it.
  s.sequences[0].steps.clear();
  EXPECT_EQ(sfc(render(s)),
            "<step localId=\"1\" name=\"init\" initialStep=\"true\"><position x=\"40\" y=\"20\"/>"
            "<connectionPointOut formalParameter=\"\"/></step>");
}

TEST(PlcopenSfc, ArmsPrioritiesGuardsAndConvergence) {
  Scene s = one_robot();
  s.signals = {{"a", false}, {"b", false}, {"start", false}};
  seq::Step branch = step("choose", {}, immediately());
  // Three arms: two steps guarded by signal a, an empty arm guarded by a rising edge of start, and
  // one step guarded by an immediate condition.
  branch.select = {
      seq::SelectArm{signal("a"), {step("x1", {}, immediately()), step("x2", {}, immediately())}},
      seq::SelectArm{{seq::Condition::Rising{"start"}}, {}},
      seq::SelectArm{immediately(), {step("z", {{seq::Action::Set{"b", true}}}, immediately())}}};
  s.sequences = {{"main", {branch, step("after", {}, {seq::Condition::All{}})}}};
  const std::string body = sfc(render(s));
  // step 1 @20, divergence 2 @60; arm 0: transition 3 @100 (x 40), x1 4 @140,
  // t 5 @180, x2 6 @220, t 7 @260; arm 1: transition 8 @100 (x 200); arm 2:
  // transition 9 @100 (x 360), z 10 @140, block 11 @180, action 12, t 13
  // @220; convergence 14 @300 (the tallest arm ends at 300); after 15 @340,
  // t 16 @380; the jump 17 @420; the edge detectors' step 18 @460, its
  // block 19 @500 with actions 20 and 21.
  EXPECT_NE(body.find("<selectionDivergence localId=\"2\"><position x=\"40\" y=\"60\"/>"), std::string::npos);
  // Arm priorities count from 1 in arm order, and arms lie 160 apart in x (40, 200, 360) on the
  // same row.
  EXPECT_NE(body.find("<transition localId=\"3\" priority=\"1\"><position x=\"40\" y=\"100\"/>"), std::string::npos);
  EXPECT_NE(body.find("<transition localId=\"8\" priority=\"2\"><position x=\"200\" y=\"100\"/>"), std::string::npos);
  // The rising edge is read as the Q output of a detector instance named after the signal with
  // "_rise".
  EXPECT_NE(body.find("<![CDATA[start_rise.Q]]>"), std::string::npos);
  EXPECT_NE(body.find("<transition localId=\"9\" priority=\"3\"><position x=\"360\" y=\"100\"/>"), std::string::npos);
  // The immediate last arm's guard is the negation of the earlier arms' guards joined by OR, so it
  // fires only when neither of them holds.
  EXPECT_NE(body.find("<![CDATA[NOT (a OR start_rise.Q)]]>"), std::string::npos);
  // An action block sits 60 right of its step (x 360 -> 420) and one row below it (140 -> 180).
  EXPECT_NE(body.find("<actionBlock localId=\"11\"><position x=\"420\" y=\"180\"/>"), std::string::npos);
  // The convergence takes each arm's last transition in arm order; the empty arm contributes its
  // own guard transition 8.
  EXPECT_NE(body.find("<selectionConvergence localId=\"14\"><position x=\"40\" y=\"300\"/>"
                      "<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"7\"/></connectionPointIn>"
                      "<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"8\"/></connectionPointIn>"
                      "<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"13\"/></connectionPointIn>"
                      "<connectionPointOut/></selectionConvergence>"),
            std::string::npos);
  EXPECT_NE(body.find("<step localId=\"15\" name=\"after\"><position x=\"40\" y=\"340\"/>"
                      "<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"14\"/>"),
            std::string::npos);
  // An empty `all` reads as TRUE, never "()".
  EXPECT_NE(body.find("<transition localId=\"16\"><position x=\"40\" y=\"380\"/>"), std::string::npos);
  EXPECT_EQ(body.find("()"), std::string::npos);
  // The edge detector runs at every scan in a network of its own, and once
  // more at the first, never in the step that waits on it.
  const std::string call = "<inline><ST><xhtml:p><![CDATA[start_rise(CLK := start);]]></xhtml:p></ST></inline>";
  EXPECT_NE(body.find("<jumpStep localId=\"17\" targetName=\"choose\"><position x=\"40\" y=\"420\"/>"),
            std::string::npos);
  EXPECT_NE(body.find("<step localId=\"18\" name=\"edges\" initialStep=\"true\"><position x=\"40\" y=\"460\"/>"
                      "<connectionPointOut formalParameter=\"\"/></step><actionBlock localId=\"19\"><position x=\"100\" "
                      "y=\"500\"/><connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"18\"/>"
                      "</connectionPointIn><action localId=\"20\" qualifier=\"P\"><relPosition x=\"0\" y=\"0\"/>" + call +
                      "</action><action localId=\"21\" qualifier=\"N\"><relPosition x=\"0\" y=\"0\"/>" + call +
                      "</action></actionBlock>"),
            std::string::npos);
  // Those two calls are all.
  EXPECT_EQ(body.find("start_rise(CLK", body.find("start_rise(CLK", body.find(call) + call.size()) + 1),
            std::string::npos);
}

TEST(PlcopenSt, RobotCommandsDevicesAndConditions) {
  Scene s = one_robot();
  s.robots[0].name = "cobot";
  seq::DeviceKind::Vehicle agv;
  agv.path.stations = {{"dock", 0}, {"far", 1}};
  s.devices = {{"feeder", {seq::DeviceKind::Source{}}}, {"agv", {agv}}, {"belt", {seq::DeviceKind::Conveyor{}}}};
  s.signals = {{"door ok", false}};
  // The ramp names no robot, so it resolves to cobot: the instance is cobot_ramp, the ST passes
  // robot := 'cobot', and the target pair is written as the text 'finger_a=0.04'.
  seq::Action ramp{seq::Action::StartRamp{std::nullopt, {{"finger_a", 0.04}}, 0.5, false}};
  s.sequences = {{"main",
                  {step("grip", {ramp}, {seq::Condition::Done{}}),
                   step("go", {{seq::Action::Device{"agv", {seq::DeviceCommand::Goto{"nowhere"}}}},
                               {seq::Action::Device{"feeder", {seq::DeviceCommand::Start{}}}},
                               {seq::Action::Device{"belt", {seq::DeviceCommand::SetSpeed{0.25}}}},
                               {seq::Action::Detach{"box"}}},
                        {seq::Condition::Any{{signal("door ok", false), {seq::Condition::Elapsed{2.5}}}}}),
                   step("wait", {}, {seq::Condition::RobotDone{"cobot"}})}}};
  const std::string doc = render(s);
  // A source device writes only a comment line, a speed goes to belt_speed as REAL, Any joins its
  // parts with OR in parentheses, and Elapsed compares the step's own timer go.T with the duration
  // literal.
  for (const std::string want : {
           "cobot_ramp(robot := 'cobot', name := 'finger_a=0.04', start := TRUE); (* 0.5 s *)]]>",
           "<![CDATA[cobot_ramp.done]]>",
           "agv_station := 0; (* nowhere *)\n(* feeder: feeder model, no I/O *)\nbelt_speed := 0.25;\n"
           "detach(robot := '', name := 'box', start := TRUE);]]>",
           "<reference name=\"agv_dispatch\"/>",
           "<![CDATA[(NOT door_ok OR go.T >= T#2500ms)]]>",
           "<variable name=\"cobot_ramp\"><type><derived name=\"FB_StartRamp\"/></type></variable>",
           "<variable name=\"detach\"><type><derived name=\"FB_Detach\"/></type></variable>",
           // Fallback externals are typed by their use.
           "<variable name=\"belt_speed\"><type><REAL/></type></variable>",
           "<variable name=\"agv_station\"><type><INT/></type></variable>",
           "<pou name=\"FB_StartRamp\" pouType=\"functionBlock\">",
           "<pou name=\"FB_Detach\" pouType=\"functionBlock\">",
       }) {
    EXPECT_NE(doc.find(want), std::string::npos) << want;
  }
  // No step starts a motion, so the StartMotion stub is neither declared nor written; only stub
  // types in use appear.
  EXPECT_EQ(doc.find("FB_StartMotion"), std::string::npos);
  // robot_done of a robot with a stub instance in this program.
  EXPECT_NE(sfc(doc).rfind("<![CDATA[cobot_ramp.done]]>"), sfc(doc).find("<![CDATA[cobot_ramp.done]]>"));
}

TEST(PlcopenDocument, RefusalsAndUniqueNames) {
  Scene s = one_robot();
  // Renders with the given selection and returns "ok" or the error message, so each refusal is
  // checked by its exact text.
  const auto err = [&](std::optional<std::vector<std::string>> names) {
    auto r = pl::render_plcopen(s, pl::PlcopenOptions{"cell", std::move(names), 10, true});
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(err(std::nullopt), "the scene has no sequences to export");
  s.sequences = {{"a", {step("s", {}, immediately())}}, {"a b", {step("s", {}, immediately())}},
                 {"a-b", {step("s", {}, immediately())}}};
  // An empty selection is refused like a scene with no sequences.
  EXPECT_EQ(err(std::vector<std::string>{}), "the scene has no sequences to export");
  EXPECT_EQ(err(std::vector<std::string>{"a", "zz"}), "unknown sequence `zz`");
  s.sequences.push_back({"bad", {step("s", {{seq::Action::StartMotion{"nowhere"}}}, immediately())}});
  // The unresolvable motion is reported only when its sequence is selected, wrapped in the I/O
  // derivation prefix and the sequence name.
  EXPECT_EQ(err(std::vector<std::string>{"bad"}), "I/O derivation failed: sequence `bad`: unknown motion `nowhere`");
  // "a" twice and two names that both become a_b give four programs, the later of each pair
  // suffixed "_2"; each program instance is its program name plus "_inst".
  auto doc = pl::render_plcopen(s, pl::PlcopenOptions{"cell", std::vector<std::string>{"a", "a", "a b", "a-b"}, 10, true});
  ASSERT_TRUE(doc);
  for (const std::string want : {"<pou name=\"a\" pouType=\"program\">", "<pou name=\"a_2\" pouType=\"program\">",
                                 "<pou name=\"a_b\" pouType=\"program\">", "<pou name=\"a_b_2\" pouType=\"program\">",
                                 "<pouInstance name=\"a_2_inst\" typeName=\"a_2\"/>", "<resource name=\"plc\">",
                                 "<task name=\"main\" interval=\"T#10ms\" priority=\"0\">",
                                 "contentDescription=\"zorvane cell `cell` \xE2\x80\x94 SFC programs a, a, a b, a-b\""}) {
    EXPECT_NE(doc->find(want), std::string::npos) << want;
  }
  // A second render with the same scene and options yields the same text.
  EXPECT_EQ(*doc, *pl::render_plcopen(s, pl::PlcopenOptions{"cell", std::vector<std::string>{"a", "a", "a b", "a-b"},
                                                              10, true}));
}

TEST(PlcopenDocument, GlobalsFromPointsAndResourcesPerHost) {
  Scene s = one_robot();
  s.signals = {{"ready", true}, {"req", false}};
  // plc1 carries DO0 at %QX0.0 and hosts on_plc; the node named plc hosts on_plc2; the sequence
  // loose has no host.
  s.io_map.nodes = {
      io::IoNode{"plc1", io::IoNodeKind::Plc{}, {"on_plc"}, std::nullopt,
                 {io::IoChannel{"DO0", io::ChannelKind::Do, std::nullopt, std::string("%QX0.0"), std::nullopt}},
                 std::nullopt, std::nullopt},
      io::IoNode{"plc", io::IoNodeKind::Plc{}, {"on_plc2"}, std::nullopt, {}, std::nullopt, std::nullopt}};
  // Binding req as an output to plc1's DO0 gives its global variable that address.
  s.io_map.bindings = {io::IoBinding{{"req", std::nullopt, io::IoDirection::Output}, "plc1", "DO0"}};
  s.sequences = {{"loose", {step("w", {}, signal("ready"))}},
                 {"on_plc", {step("s", {{seq::Action::Set{"req", true}}}, signal("ghost"))}},
                 {"on_plc2", {step("s", {}, immediately())}}};
  const std::string doc = render(s);
  EXPECT_NE(doc.find("<variable name=\"req\" address=\"%QX0.0\"><type><BOOL/></type>"), std::string::npos) << doc;
  // The signal ready, declared true, gets an initialValue of TRUE.
  EXPECT_NE(doc.find("<initialValue><simpleValue value=\"TRUE\"/></initialValue>"), std::string::npos);
  // "<cell>", plc1 and a node named plc: three resources, none sharing a name.
  const auto at = [&](const std::string& t) { return doc.find(t); };
  // The configuration's own resource takes "plc", so the node named plc becomes plc_2, and the
  // resources appear in the order checked here.
  ASSERT_NE(at("<resource name=\"plc\">"), std::string::npos);
  EXPECT_LT(at("<resource name=\"plc\">"), at("<resource name=\"plc1\">"));
  EXPECT_LT(at("<resource name=\"plc1\">"), at("<resource name=\"plc_2\">"));
}

}  // namespace
}  // namespace plcopen_test_file
