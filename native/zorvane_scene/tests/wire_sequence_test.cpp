// Confirms the program records: a real branching program round-trips
// through every writer and both read paths byte for byte; every refusal
// text of conditions, device commands, actions, steps, arms and signals,
// with its position on the text path and without one on the buffered path;
// the writer rules (null, left out, defaults, `touch_links` absent against
// empty); the conversions to and from the model, bit for bit and by variant
// name; the nesting cap; the two studio kinds; and the exact schema text of
// the variants whose layout is easiest to get wrong.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/schema.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "test_support/alloc_counter.hpp"

using namespace zorvane_scene::wire;
namespace json = zorvane_base::json;
namespace seq = zorvane_scene::seq;

namespace {

using A = seq::Action;
using C = seq::Condition;
using D = seq::DeviceCommand;

// Builds a model step from its four parts; `select` defaults to no arms, which makes an ordinary
// step.
seq::Step step(std::string name, std::vector<seq::Action> actions, seq::Condition transition,
               std::vector<seq::SelectArm> select = {}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}
// A branching step fires no actions and has an `Immediately` transition, so all its behaviour
// comes from the arms it selects between.
seq::Step branch(std::string name, std::vector<seq::SelectArm> arms) {
  return step(std::move(name), {}, {C::Immediately{}}, std::move(arms));
}
// Wraps one device command in a `Device` action addressed to the named device.
seq::Action device(std::string name, D::Variant command) { return {A::Device{std::move(name), {std::move(command)}}}; }

// A pick, sort and ship cycle of a cell with an arm, a walker, a conveyor, a
// lift, a linear axis, a vehicle and a part source: every action, condition
// and device command kind, arms nested three deep, present-but-empty and
// absent optionals side by side, and numbers whose text is easy to get wrong.
seq::Sequence cell_program() {
  std::vector<seq::Step> steps;
  // The first step fires two actions in order and waits for the rising edge of `part_present`.
  steps.push_back(step("start", {device("infeed", D::Start{}), {A::Set{"cycle_on", true}}}, {C::Rising{"part_present"}}));
  // `All` joins a device-done condition and a half-second wait, so both must hold before the step
  // completes.
  steps.push_back(step("index", {device("infeed", D::Advance{0.35})},
                       {C::All{{{C::DeviceDone{"infeed"}}, {C::Elapsed{0.5}}}}}));
  // The ramp names `finger_l` twice with different values; both entries are kept in their order,
  // and the ramp asks for the check.
  steps.push_back(step("pick",
                       {{A::StartRamp{"arm", {{"finger_l", 0.04}, {"finger_r", 0.04}, {"finger_l", 0.0}}, 0.4, true}},
                        {A::StartMotion{"approach"}}},
                       {C::Done{}}));
  // The first attach gives an empty but present `touch_links`, the second leaves every optional
  // absent, so present-but-empty and absent travel side by side through every writer.
  steps.push_back(step("grip",
                       {{A::Attach{"arm", "part", "tool0", std::vector<std::string>{}, "left"}},
                        {A::Attach{std::nullopt, "lid", std::nullopt, std::nullopt, std::nullopt}},
                        {A::Track{"arm", "tray", std::nullopt, "right"}}},
                       {C::Any{{{C::GroupDone{"arm", "left"}}, {C::Signal{"estop", false}}}}}));
  // The innermost branch: its first arm drops the part once `gate` falls, and its second arm is
  // guarded by `Immediately` and holds no steps.
  seq::Step deep = branch("deep", {seq::SelectArm{{C::Falling{"gate"}},
                                                  {step("drop", {{A::Detach{"part"}}}, {C::RobotDone{"arm"}})}},
                                   seq::SelectArm{{C::Immediately{}}, {}}});
  // The first arm's guard is `Any` containing an `All`, and 1.25e-7 is a time whose written form
  // is easy to get wrong; the second arm runs a policy with no group.
  seq::Step sort =
      branch("sort", {seq::SelectArm{{C::Any{{{C::Rising{"reject_a"}},
                                              {C::All{{{C::Falling{"reject_b"}}, {C::Elapsed{1.25e-7}}}}}}}},
                                     {std::move(deep)}},
                      seq::SelectArm{{C::Immediately{}},
                                     {step("hold", {{A::Policy{"balance", "walker", std::nullopt, 50, 2.5}}},
                                           {C::Done{}})}}});
  std::vector<seq::Step> reject;
  reject.push_back(step("to_bin", {{A::StartToolpath{"deburr", std::nullopt}}}, {C::Done{}}));
  reject.push_back(std::move(sort));
  // `route` holds `sort`, which holds `deep`, giving the three nested levels of arms.
  steps.push_back(branch(
      "route",
      {seq::SelectArm{{C::Signal{"reject", true}}, std::move(reject)},
       seq::SelectArm{{C::Immediately{}},
                      {step("ship",
                            {device("lift", D::MoveToStop{"top"}), device("axis", D::MoveTo{-1.5e-6}),
                             device("agv", D::Goto{"dock é\t/"}), device("source", D::SetSpeed{1e21}),
                             device("infeed", D::Stop{})},
                            {C::DeviceDone{"lift"}})}}}));
  // Two untrack actions differ only in which optionals are set; the crouches give lean 0.05 with
  // no duration, and lean 0.0 with a duration of 1.5.
  steps.push_back(step("park",
                       {{A::Untrack{"arm", "right"}},
                        {A::Untrack{std::nullopt, std::nullopt}},
                        {A::Crouch{"walker", 0.12, 0.05, std::nullopt}},
                        {A::Crouch{std::nullopt, 0.0, 0.0, 1.5}},
                        {A::StartToolpath{"polish", "arm"}},
                        {A::Policy{"reach", std::nullopt, "left", 20, 1}},
                        {A::Set{"cycle_on", false}}},
                       {C::Elapsed{2}}));
  return seq::Sequence{"cell", std::move(steps)};
}

// The whole message of a read: with position on the text path, without on
// the buffered path.
std::string text_read(std::string_view doc) {
  // Text-path errors carry a line and column after the message, which `run` relies on.
  auto r = json::from_text<SequenceMsg>(doc);
  return r ? "ok" : r.error().message();
}
std::string tree_read(std::string_view doc) {
  // A document that is not JSON never reaches the records on this path, so its message gets a
  // `parse: ` prefix that tells the two kinds of failure apart.
  auto v = json::parse(doc);
  if (!v) return "parse: " + v.error().message();
  auto r = json::from_value<SequenceMsg>(*v);
  return r ? "ok" : r.error().message();
}

// One read case: the document with the expected results of the text path and the tree path.
struct Case {
  const char* name;
  std::string doc;
  std::string text;  // with position
  std::string tree;  // empty: the text path's words without the position
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(text_read(c.doc), c.text);
    std::string tree = c.tree;
    if (tree.empty()) tree = c.text.substr(0, c.text.find(" at line "));
    EXPECT_EQ(tree_read(c.doc), tree);
  }
}

// A sequence of one step with these actions and this transition.
std::string one_step(const std::string& actions, const std::string& transition) {
  // The text before the first action is 44 characters, so an action starts at column 45, and with
  // no actions the transition value starts at column 60: `[]` as the transition fails at column 61
  // and `null` at column 63.
  return R"({"name":"s","steps":[{"name":"a","actions":[)" + actions + R"(],"transition":)" + transition + "}]}";
}
std::string with_action(const std::string& action) { return one_step(action, R"({"type":"done"})"); }
std::string with_transition(const std::string& condition) { return one_step("", condition); }
// The command value starts 43 characters into the action, at column 88 of the document.
std::string with_command(const std::string& command) {
  return with_action(R"({"type":"device","device":"belt","command":)" + command + "}");
}

// A document read on the text path and written back compact.
std::string rewrite(const std::string& doc) {
  // The document is read on the text path and written back compact; a failed read returns the
  // error text instead.
  auto r = json::from_text<SequenceMsg>(doc);
  if (!r) return "error: " + r.error().message();
  return json::to_compact(*r);
}
// The compact text of the only step's actions, or of its transition.
std::string written_actions(const std::string& doc) {
  const std::string s = rewrite(doc);
  // 11 is the length of `"actions":[`, so the slice starts at the first action and runs up to the
  // `],"transition"` that closes the list.
  const auto a = s.find(R"("actions":[)") + 11;
  return s.substr(a, s.find(R"(],"transition")") - a);
}
std::string written_transition(const std::string& doc) {
  const std::string s = rewrite(doc);
  // 13 is the length of `"transition":`; dropping the last three characters removes the `}]}` that
  // closes the step, the steps list and the sequence.
  const auto a = s.find(R"("transition":)") + 13;
  return s.substr(a, s.size() - 3 - a);
}

// The wire tags in variant-index order: `immediately` is 0, `group_done` 3, `rising` 6 and `any`
// 10, which the index-tagged cases below rely on.
const char* kConditionTags =
    "one of `immediately`, `done`, `robot_done`, `group_done`, `elapsed`, `signal`, `rising`, `falling`, "
    "`device_done`, `all`, `any`";
// Actions in the same order: `start_ramp` is 2, `attach` 4, `detach` 5 and `crouch` 10.
const char* kActionTags =
    "one of `start_motion`, `start_toolpath`, `start_ramp`, `policy`, `attach`, `detach`, `track`, `untrack`, "
    "`set`, `device`, `crouch`";
// Commands in order: `set_speed` is 2 and `move_to_stop` 6, with seven tags in all.
const char* kCommandTags = "one of `start`, `stop`, `set_speed`, `move_to`, `goto`, `advance`, `move_to_stop`";

// A value nesting `depth` conditions: `all` of `all` of ... of `done`.
json::Value nested_condition(std::size_t depth) {
  // Depth 1 is the bare `done`; each further level wraps it in one more single-member `all`, so
  // depth 3 is `all` of `all` of `done`.
  json::Value c = json::Value::object();
  c.set("type", "done");
  for (std::size_t i = 1; i < depth; ++i) {
    json::Value outer = json::Value::object();
    outer.set("type", "all");
    json::Value members = json::Value::array();
    // `c` is moved into the new member list before being replaced by its wrapper, so each level
    // owns the one beneath it.
    members.push_back(std::move(c));
    outer.set("conditions", std::move(members));
    c = std::move(outer);
  }
  return c;
}

// Builds a step value with no actions and the given transition and select arms.
json::Value step_value(const char* name, json::Value transition, json::Value select) {
  json::Value s = json::Value::object();
  s.set("name", name);
  s.set("actions", json::Value::array());
  s.set("transition", std::move(transition));
  s.set("select", std::move(select));
  return s;
}

// A value of a sequence whose one step branches `depth` arms deep, each
// arm guarded by `guard`.
json::Value nested_arms(std::size_t depth, const json::Value& guard) {
  // Each pass wraps the current steps in a new arm guarded by a copy of `guard`, and that arm in a
  // new step `b`; depth 1 yields one step whose one arm holds no steps.
  json::Value done = json::Value::object();
  done.set("type", "done");
  json::Value steps = json::Value::array();
  for (std::size_t i = 0; i < depth; ++i) {
    json::Value arm = json::Value::object();
    arm.set("condition", guard);
    arm.set("steps", std::move(steps));
    json::Value arms = json::Value::array();
    arms.push_back(std::move(arm));
    steps = json::Value::array();
    steps.push_back(step_value("b", done, std::move(arms)));
  }
  json::Value s = json::Value::object();
  s.set("name", "deep");
  s.set("steps", std::move(steps));
  return s;
}

}  // namespace

// The program is written three ways: compact text, pretty text and a JSON value. Each text is read
// back on both paths and compared as a record and as text rewritten by the other writer.
TEST(SequenceMsg, ARealProgramRoundTripsThroughEveryWriterAndBothReadPaths) {
  const SequenceMsg record = sequence_msg(cell_program());
  const std::string compact = json::to_compact(record);
  const std::string pretty = json::to_pretty(record);
  const json::Value value = json::to_value(record);
  for (const std::string* text : {&compact, &pretty}) {
    // Trailing whitespace including a carriage return is accepted after the value by this reader.
    auto from_text = read_sequence_json(*text + "\n\r\n\t ");
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(*from_text, record);
    auto parsed = json::parse(*text);
    ASSERT_TRUE(parsed);
    auto from_tree = json::from_value<SequenceMsg>(*parsed);
    ASSERT_TRUE(from_tree) << from_tree.error().message();
    EXPECT_EQ(*from_tree, record);
    // The tree read rewritten compact and the text read rewritten pretty must match the original
    // texts byte for byte, so no path loses or reorders anything.
    EXPECT_EQ(json::to_compact(*from_tree), compact);
    EXPECT_EQ(json::to_pretty(*from_text), pretty);
  }
  // The JSON value holds the same members, each object sorted by key.
  auto from_value = json::from_value<SequenceMsg>(value);
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, record);
  json::Value sorted = *json::parse(compact);
  json::sort_keys(sorted);
  EXPECT_EQ(value, sorted);
  // The studio's path: inside a client message, read from the parsed tree.
  auto message = read_client_message(R"({"sequence":)" + compact + R"(,"type":"upsert_sequence"})");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(std::get<client::UpsertSequence>(*message).sequence, record);
  // And back into the model, which converts to the same record again.
  EXPECT_EQ(sequence_msg(sequence_from_msg(*from_value)), record);
  // Converting the record itself into the model and back reproduces the compact text, so nothing
  // depends on the first read.
  EXPECT_EQ(json::to_compact(sequence_msg(sequence_from_msg(record))), compact);
}

// Checks the exact pretty layout and how numbers appear in it.
TEST(SequenceMsg, TheIndentedLayoutAndTheNumberForm) {
  seq::Sequence s{"s", {step("a", {device("belt", D::SetSpeed{3}), {A::Set{"x", true}}}, {C::Elapsed{1e-7}}),
                        step("b", {}, {C::Elapsed{std::nan("")}})}};
  // Whole numbers gain `.0`, 1e-7 keeps the exponent form, a NaN time is written as null, and an
  // empty action list stays `[]` on one line.
  EXPECT_EQ(json::to_pretty(sequence_msg(s)),
            "{\n"
            "  \"name\": \"s\",\n"
            "  \"steps\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"actions\": [\n"
            "        {\n"
            "          \"type\": \"device\",\n"
            "          \"device\": \"belt\",\n"
            "          \"command\": {\n"
            "            \"type\": \"set_speed\",\n"
            "            \"speed\": 3.0\n"
            "          }\n"
            "        },\n"
            "        {\n"
            "          \"type\": \"set\",\n"
            "          \"signal\": \"x\",\n"
            "          \"value\": true\n"
            "        }\n"
            "      ],\n"
            "      \"transition\": {\n"
            "        \"type\": \"elapsed\",\n"
            "        \"seconds\": 1e-7\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"actions\": [],\n"
            "      \"transition\": {\n"
            "        \"type\": \"elapsed\",\n"
            "        \"seconds\": null\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // A non-finite time is written as null, which does not read back.
  EXPECT_EQ(text_read(json::to_compact(sequence_msg(s))),
            "invalid type: null, expected f64 at line 1 column 282");
}

// Each row gives a model action and the exact compact text its record writes. The rows show which
// optionals are written as null when absent and which are left out.
TEST(ActionMsg, EachVariantWritesItsKeysByTheWriterTable) {
  struct Row {
    const char* name;
    seq::Action action;
    const char* written;
  };
  // `robot` is written as null when absent for toolpath, ramp, policy, attach, track and untrack,
  // but `group`, a false `check` and an absent `duration` are left out. A lean of 0 or -0.0 is
  // omitted while a depth of -0.0 is kept, and `touch_links` keeps null apart from `[]`.
  const Row rows[] = {
      {"motion", {A::StartMotion{"m"}}, R"({"type":"start_motion","motion":"m"})"},
      {"toolpath, sole robot", {A::StartToolpath{"t", std::nullopt}},
       R"({"type":"start_toolpath","robot":null,"toolpath":"t"})"},
      {"ramp, unchecked", {A::StartRamp{std::nullopt, {}, 0.5, false}},
       R"({"type":"start_ramp","robot":null,"targets":[],"duration":0.5})"},
      {"ramp, checked", {A::StartRamp{"r", {{"j", 1}}, 2, true}},
       R"({"type":"start_ramp","robot":"r","targets":[{"joint":"j","value":1.0}],"duration":2.0,"check":true})"},
      {"policy, whole robot", {A::Policy{"p", std::nullopt, std::nullopt, 10, 3}},
       R"({"type":"policy","policy":"p","robot":null,"hz":10.0,"max_duration":3.0})"},
      {"policy, one arm", {A::Policy{"p", "r", "left", 10, 3}},
       R"({"type":"policy","policy":"p","robot":"r","group":"left","hz":10.0,"max_duration":3.0})"},
      {"attach, nothing named", {A::Attach{std::nullopt, "o", std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"attach","robot":null,"object":"o","link":null,"touch_links":null})"},
      {"attach, no link may touch", {A::Attach{"r", "o", "l", std::vector<std::string>{}, "g"}},
       R"({"type":"attach","robot":"r","object":"o","link":"l","touch_links":[],"group":"g"})"},
      {"attach, repeated links keep their order", {A::Attach{"r", "o", "l", std::vector<std::string>{"b", "a", "b"}, std::nullopt}},
       R"({"type":"attach","robot":"r","object":"o","link":"l","touch_links":["b","a","b"]})"},
      {"detach", {A::Detach{"o"}}, R"({"type":"detach","object":"o"})"},
      {"track", {A::Track{std::nullopt, "o", std::nullopt, std::nullopt}},
       R"({"type":"track","robot":null,"object":"o","link":null})"},
      {"untrack", {A::Untrack{std::nullopt, std::nullopt}}, R"({"type":"untrack","robot":null})"},
      {"untrack one arm", {A::Untrack{"r", "g"}}, R"({"type":"untrack","robot":"r","group":"g"})"},
      {"set", {A::Set{"s", false}}, R"({"type":"set","signal":"s","value":false})"},
      {"device", device("d", D::MoveToStop{"top"}),
       R"({"type":"device","device":"d","command":{"type":"move_to_stop","stop":"top"}})"},
      {"crouch, defaults", {A::Crouch{std::nullopt, 0, 0, std::nullopt}}, R"({"type":"crouch","robot":null,"depth":0.0})"},
      {"crouch, negative zero lean", {A::Crouch{"w", -0.0, -0.0, std::nullopt}},
       R"({"type":"crouch","robot":"w","depth":-0.0})"},
      {"crouch, all given", {A::Crouch{"w", 0.1, -0.2, 1}},
       R"({"type":"crouch","robot":"w","depth":0.1,"lean":-0.2,"duration":1.0})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // `type` comes first, then the variant's fields in member order, which puts `robot` before
    // `toolpath` for a toolpath action.
    const ActionMsg msg = action_msg(r.action);
    EXPECT_EQ(json::to_compact(msg), r.written);
    // What a writer wrote reads back as the same record, on both paths.
    EXPECT_EQ(written_actions(with_action(r.written)), r.written);
    // The same text read from a parsed tree must give an equal record.
    auto v = json::from_value<ActionMsg>(*json::parse(r.written));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, msg);
  }
  // The JSON value sorts the keys, so `type` stands among the others.
  EXPECT_EQ(json::to_compact(json::to_value(seq_condition_msg({C::Signal{"s", true}}))),
            R"({"name":"s","type":"signal","value":true})");
  // In the sorted value, `group` lands first and the absent `link` and `touch_links` are still
  // present as null.
  EXPECT_EQ(json::to_compact(json::to_value(action_msg({A::Attach{"r", "o", std::nullopt, std::nullopt, "g"}}))),
            R"({"group":"g","link":null,"object":"o","robot":"r","touch_links":null,"type":"attach"})");
}

TEST(ConditionMsg, ReadsAndRefusesWithTheUnionTexts) {
  // Tags compare by exact spelling, so `Done` is an unknown variant and the message lists every
  // valid tag.
  const std::string unknown_done = std::string("unknown variant `Done`, expected ") + kConditionTags;
  // A tag may come before or after the fields, and stray keys are skipped. Positions mark where
  // the fault is seen: `["done",1]` spans columns 60 to 69 and fails at its closing bracket, and
  // `"Done"` spans columns 68 to 73 and fails at its end. Integer tags work inside `all` and `any`
  // on both paths, but for the step's own transition only on the tree path.
  run({
      {"done with a stray key", with_transition(R"({"type":"done","robot":"r"})"), "ok", ""},
      {"done as the tag alone", with_transition(R"(["done"])"), "ok", ""},
      {"done with an element", with_transition(R"(["done",1])"),
       "invalid length 1, expected 0 elements in sequence at line 1 column 69", ""},
      {"tag in another case", with_transition(R"({"type":"Done"})"), unknown_done + " at line 1 column 73", ""},
      {"type after the fields", with_transition(R"({"robot":"r","group":"g","type":"group_done"})"), "ok", ""},
      {"group_done without group", with_transition(R"({"type":"group_done","robot":"r"})"),
       "missing field `group` at line 1 column 92", ""},
      {"group_done without either", with_transition(R"({"type":"group_done"})"),
       "missing field `robot` at line 1 column 80", ""},
      {"seconds as a string", with_transition(R"({"type":"elapsed","seconds":"1"})"),
       "invalid type: string \"1\", expected f64 at line 1 column 91", ""},
      {"seconds null", with_transition(R"({"type":"elapsed","seconds":null})"),
       "invalid type: null, expected f64 at line 1 column 92", ""},
      {"signal level as a number", with_transition(R"({"type":"signal","name":"s","value":1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 97", ""},
      {"signal by position", with_transition(R"(["signal","s",true])"), "ok", ""},
      {"signal by position without its level", with_transition(R"(["signal","s"])"),
       "invalid length 1, expected struct variant ConditionMsg::Signal with 2 elements at line 1 column 73", ""},
      {"all without conditions", with_transition(R"({"type":"all"})"),
       "missing field `conditions` at line 1 column 73", ""},
      {"conditions null", with_transition(R"({"type":"any","conditions":null})"),
       "invalid type: null, expected a sequence at line 1 column 91", ""},
      {"a member fails", with_transition(R"({"type":"all","conditions":[{"type":"done"},{"type":"rising"}]})"),
       "missing field `name` at line 1 column 122", ""},
      // Members of all and any are read from the gathered tree on both paths.
      {"a member tagged by index", with_transition(R"({"type":"any","conditions":[[6,"s"],{"type":3,"robot":"r","group":"g"}]})"),
       "ok", ""},
      {"a member index past the end", with_transition(R"({"type":"any","conditions":[[11]]})"),
       "invalid value: integer `11`, expected variant index 0 <= i < 11 at line 1 column 93", ""},
      // The step's own transition takes a string tag only on the text path.
      {"transition tagged by index", with_transition(R"({"type":3,"robot":"r","group":"g"})"),
       "invalid type: integer `3`, expected variant identifier at line 1 column 68", "ok"},
      {"transition index past the end", with_transition(R"([11])"),
       "invalid type: integer `11`, expected variant identifier at line 1 column 62",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"a string", with_transition(R"("done")"),
       "invalid type: string \"done\", expected internally tagged enum ConditionMsg at line 1 column 65", ""},
      {"null", with_transition("null"),
       "invalid type: null, expected internally tagged enum ConditionMsg at line 1 column 63", ""},
      {"no tag", with_transition(R"({"name":"s"})"), "missing field `type` at line 1 column 71", ""},
      {"a tag key in another case", with_transition(R"({"Type":"done"})"),
       "missing field `type` at line 1 column 74", ""},
      {"tag twice", with_transition(R"({"type":"done","type":"done"})"),
       "duplicate field `type` at line 1 column 80", ""},
      {"empty array", with_transition("[]"), "missing field `type` at line 1 column 61", ""},
      {"field twice", with_transition(R"({"type":"rising","name":"a","name":"b"})"),
       "duplicate field `name` at line 1 column 98", ""},
  });
  // What is skipped is not written back; the text writers put `type` first.
  EXPECT_EQ(written_transition(with_transition(R"({"robot":"r","type":"done"})")), R"({"type":"done"})");
  // `robot_done` keeps its robot and drops the `group` it does not have.
  EXPECT_EQ(written_transition(with_transition(R"({"group":"g","robot":"r","type":"robot_done"})")),
            R"({"type":"robot_done","robot":"r"})");
  // An empty member list is kept and written as `[]`.
  EXPECT_EQ(written_transition(with_transition(R"({"type":"all","conditions":[]})")),
            R"({"type":"all","conditions":[]})");
  // The integer 3 is read as a number and written back as 3.0.
  EXPECT_EQ(written_transition(with_transition(R"({"type":"elapsed","seconds":3})")),
            R"({"type":"elapsed","seconds":3.0})");
  // Members tagged by index are written as objects with string tags: 6 becomes `rising` and 1
  // becomes `done`.
  EXPECT_EQ(written_transition(with_transition(R"({"type":"any","conditions":[[6,"s"],[1]]})")),
            R"({"type":"any","conditions":[{"type":"rising","name":"s"},{"type":"done"}]})");
}

TEST(DeviceCommandMsg, ReadsAndRefusesWithTheUnionTexts) {
  // The capitalised tag is refused and the message lists all seven command tags.
  const std::string unknown = std::string("unknown variant `Start`, expected ") + kCommandTags;
  // The command always comes from the action's gathered tree: its errors
  // take the position after the action's closing brace on the text path.
  run({
      {"start with a speed", with_command(R"({"type":"start","speed":2})"), "ok", ""},
      {"capital tag", with_command(R"({"type":"Start"})"), unknown + " at line 1 column 104", ""},
      {"index 2 with a speed", with_command(R"({"type":2,"speed":1})"), "ok", ""},
      {"index 6 with a stop", with_command(R"({"stop":"top","type":6})"), "ok", ""},
      {"index 7", with_command(R"({"type":7})"),
       "invalid value: integer `7`, expected variant index 0 <= i < 7 at line 1 column 98", ""},
      {"goto by position", with_command(R"(["goto","dock"])"), "ok", ""},
      {"stop alone", with_command(R"(["stop"])"), "ok", ""},
      {"stop with an element", with_command(R"(["stop",1])"),
       "invalid length 1, expected 0 elements in sequence at line 1 column 98", ""},
      {"advance alone", with_command(R"(["advance"])"),
       "invalid length 0, expected struct variant DeviceCommandMsg::Advance with 1 element at line 1 column 99", ""},
      {"advance with two numbers", with_command(R"(["advance",1,2])"),
       "invalid length 2, expected 1 element in sequence at line 1 column 103", ""},
      {"speed null", with_command(R"({"type":"set_speed","speed":null})"),
       "invalid type: null, expected f64 at line 1 column 121", ""},
      {"a stop name where a position belongs", with_command(R"({"type":"move_to","position":"top"})"),
       "invalid type: string \"top\", expected f64 at line 1 column 123", ""},
      {"stop as a number", with_command(R"({"type":"move_to_stop","stop":3})"),
       "invalid type: integer `3`, expected a string at line 1 column 120", ""},
      {"goto without station", with_command(R"({"type":"goto"})"),
       "missing field `station` at line 1 column 103", ""},
      {"station twice", with_command(R"({"type":"goto","station":"a","station":"b"})"),
       "duplicate field `station` at line 1 column 131", ""},
      {"a bare tag", with_command(R"("start")"),
       "invalid type: string \"start\", expected internally tagged enum DeviceCommandMsg at line 1 column 95", ""},
      {"no tag", with_command(R"({"speed":1})"), "missing field `type` at line 1 column 99", ""},
      {"empty array", with_command("[]"), "missing field `type` at line 1 column 90", ""},
  });
  // A `start` command takes no fields, so the stray speed is dropped on writing.
  const std::string start = R"({"type":"device","device":"belt","command":{"type":"start"}})";
  EXPECT_EQ(written_actions(with_command(R"({"speed":2,"type":"start"})")), start);
  // `set_speed` keeps its speed and drops the `position` it does not have.
  EXPECT_EQ(written_actions(with_command(R"({"speed":2,"type":"set_speed","position":4})")),
            R"({"type":"device","device":"belt","command":{"type":"set_speed","speed":2.0}})");
  // The single positional element of `advance` becomes `distance`.
  EXPECT_EQ(written_actions(with_command(R"(["advance",1])")),
            R"({"type":"device","device":"belt","command":{"type":"advance","distance":1.0}})");
  // An empty station name is kept, not treated as missing.
  EXPECT_EQ(written_actions(with_command(R"({"type":"goto","station":""})")),
            R"({"type":"device","device":"belt","command":{"type":"goto","station":""}})");
}

TEST(ActionMsg, ReadsAndRefusesWithTheUnionTexts) {
  // Tags compare by exact spelling; `Start_Motion` is unknown and the message lists all eleven
  // action tags.
  const std::string unknown = std::string("unknown variant `Start_Motion`, expected ") + kActionTags;
  // On the text path an integer tag is refused at column 53, the `2` just after `{"type":`. In
  // array form fields fill their slots in order: a ramp without its robot slot fails because the
  // targets land where a string or null belongs, while `["attach",null,"box"]` and `["untrack"]`
  // may stop early. A null `lean` is refused but a null `duration` reads, and a key given twice is
  // refused even when the first value is null.
  run({
      {"motion with a robot", with_action(R"({"type":"start_motion","motion":"m","robot":"r"})"), "ok", ""},
      {"motion by position, one too many", with_action(R"(["start_motion","m","n"])"),
       "invalid length 2, expected 1 element in sequence at line 1 column 68", ""},
      {"capital tag", with_action(R"({"type":"Start_Motion","motion":"m"})"), unknown + " at line 1 column 66", ""},
      {"a tag by index", with_action(R"({"type":2,"targets":[],"duration":1})"),
       "invalid type: integer `2`, expected variant identifier at line 1 column 53", "ok"},
      {"a tag index past the end", with_action(R"([11])"),
       "invalid type: integer `11`, expected variant identifier at line 1 column 47",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"check null", with_action(R"({"type":"start_ramp","targets":[],"duration":1,"check":null})"),
       "invalid type: null, expected a boolean at line 1 column 104", ""},
      {"targets null", with_action(R"({"type":"start_ramp","targets":null,"duration":1})"),
       "invalid type: null, expected a sequence at line 1 column 93", ""},
      {"targets missing", with_action(R"({"type":"start_ramp","duration":1})"),
       "missing field `targets` at line 1 column 78", ""},
      {"ramp by position", with_action(R"(["start_ramp",null,[["j",1]],2])"), "ok", ""},
      {"ramp by position without the robot", with_action(R"(["start_ramp",[["j",1]],2])"),
       "invalid type: sequence, expected a string at line 1 column 70", ""},
      {"ramp target with a further key", with_action(R"(["start_ramp",null,[{"joint":"j","value":1,"unit":"rad"}],2])"),
       "ok", ""},
      {"ramp target as a string", with_action(R"(["start_ramp",null,["j"],2])"),
       "invalid type: string \"j\", expected struct RampTargetMsg at line 1 column 71", ""},
      {"ramp target short", with_action(R"(["start_ramp",null,[["j"]],2])"),
       "invalid length 1, expected struct RampTargetMsg with 2 elements at line 1 column 73", ""},
      {"ramp target without a value", with_action(R"(["start_ramp",null,[{"joint":"j"}],2])"),
       "missing field `value` at line 1 column 81", ""},
      {"policy without rates", with_action(R"({"type":"policy","policy":"p"})"),
       "missing field `hz` at line 1 column 74", ""},
      {"policy by name alone", with_action(R"(["policy","p"])"),
       "invalid length 3, expected struct variant ActionMsg::Policy with 5 elements at line 1 column 58", ""},
      {"policy group null", with_action(R"({"type":"policy","policy":"p","group":null,"hz":1,"max_duration":2})"),
       "ok", ""},
      {"lean null", with_action(R"({"type":"crouch","depth":0,"lean":null})"),
       "invalid type: null, expected f64 at line 1 column 83", ""},
      {"duration null", with_action(R"({"type":"crouch","depth":0,"duration":null})"), "ok", ""},
      {"depth twice", with_action(R"({"type":"crouch","depth":0,"depth":1})"),
       "duplicate field `depth` at line 1 column 81", ""},
      {"touch_links a string", with_action(R"({"type":"attach","object":"o","touch_links":"l"})"),
       "invalid type: string \"l\", expected a sequence at line 1 column 92", ""},
      {"touch_links holding a number", with_action(R"({"type":"attach","object":"o","touch_links":[1]})"),
       "invalid type: integer `1`, expected a string at line 1 column 92", ""},
      {"robot twice, the first null", with_action(R"({"type":"attach","robot":null,"object":"o","robot":"r"})"),
       "duplicate field `robot` at line 1 column 99", ""},
      {"attach by position", with_action(R"(["attach",null,"box"])"), "ok", ""},
      {"attach by the object alone", with_action(R"(["attach","box"])"),
       "invalid length 1, expected struct variant ActionMsg::Attach with 5 elements at line 1 column 60", ""},
      {"untrack alone", with_action(R"(["untrack"])"), "ok", ""},
      {"untrack with three", with_action(R"(["untrack",null,null,null])"),
       "invalid length 3, expected 2 elements in sequence at line 1 column 70", ""},
      {"detach with two", with_action(R"(["detach","a","b"])"),
       "invalid length 2, expected 1 element in sequence at line 1 column 62", ""},
      {"set with one", with_action(R"(["set","s"])"),
       "invalid length 1, expected struct variant ActionMsg::Set with 2 elements at line 1 column 55", ""},
      {"set level 1", with_action(R"({"type":"set","signal":"s","value":1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 81", ""},
      {"set level as text", with_action(R"({"type":"set","signal":"s","value":"true"})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 86", ""},
      {"set level null", with_action(R"({"type":"set","signal":"s","value":null})"),
       "invalid type: null, expected a boolean at line 1 column 84", ""},
      {"set with nothing", with_action(R"({"type":"set"})"), "missing field `signal` at line 1 column 58", ""},
      // Entries are read before missing fields are looked for.
      {"set without signal, level 1", with_action(R"({"type":"set","value":1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 68", ""},
      {"device with a null command", with_action(R"({"type":"device","device":"d","command":null})"),
       "invalid type: null, expected internally tagged enum DeviceCommandMsg at line 1 column 89", ""},
      {"device with nothing", with_action(R"({"type":"device"})"), "missing field `device` at line 1 column 61", ""},
      {"an action as a string", with_action(R"("done")"),
       "invalid type: string \"done\", expected internally tagged enum ActionMsg at line 1 column 50", ""},
  });
  // Null and missing optionals read alike; what was skipped is not written.
  EXPECT_EQ(written_actions(with_action(R"({"type":"start_motion","motion":"m","robot":"r"})")),
            R"({"type":"start_motion","motion":"m"})");
  // A `check` of false is left out on writing, while the absent robot is written as null.
  EXPECT_EQ(written_actions(with_action(R"({"type":"start_ramp","targets":[],"duration":1,"check":false})")),
            R"({"type":"start_ramp","robot":null,"targets":[],"duration":1.0})");
  // The unknown `unit` key in a ramp target is dropped.
  EXPECT_EQ(written_actions(with_action(R"(["start_ramp",null,[{"joint":"j","value":1,"unit":"rad"}],2])")),
            R"({"type":"start_ramp","robot":null,"targets":[{"joint":"j","value":1.0}],"duration":2.0})");
  // A null group reads as absent and is not written.
  EXPECT_EQ(written_actions(with_action(R"({"type":"policy","policy":"p","group":null,"hz":1,"max_duration":2})")),
            R"({"type":"policy","policy":"p","robot":null,"hz":1.0,"max_duration":2.0})");
  // A lean of -0.0 and a null duration are both left out.
  EXPECT_EQ(written_actions(with_action(R"({"type":"crouch","depth":0,"lean":-0.0,"duration":null})")),
            R"({"type":"crouch","robot":null,"depth":0.0})");
  // An empty `touch_links` stays `[]`, apart from the null case below.
  EXPECT_EQ(written_actions(with_action(R"({"type":"attach","object":"o","touch_links":[]})")),
            R"({"type":"attach","robot":null,"object":"o","link":null,"touch_links":[]})");
  EXPECT_EQ(written_actions(with_action(R"({"type":"attach","object":"o","touch_links":null})")),
            R"({"type":"attach","robot":null,"object":"o","link":null,"touch_links":null})");
  // The positional attach that stopped after the object is written with its missing optionals as
  // null.
  EXPECT_EQ(written_actions(with_action(R"(["attach",null,"box"])")),
            R"({"type":"attach","robot":null,"object":"box","link":null,"touch_links":null})");
  // An untrack with nothing given still writes its robot as null.
  EXPECT_EQ(written_actions(with_action(R"({"type":"untrack"})")), R"({"type":"untrack","robot":null})");
  // A detach has no robot member, so the stray key is dropped.
  EXPECT_EQ(written_actions(with_action(R"({"type":"detach","object":"o","robot":"r"})")),
            R"({"type":"detach","object":"o"})");
}

TEST(SequenceMsg, StepsArmsAndSignalsReadAndRefuseWithTheRecordTexts) {
  // An arm in object form with a done guard and no steps, reused by the cases below.
  const std::string arm = R"({"condition":{"type":"done"},"steps":[]})";
  // `{}` fails at column 2, its closing brace. A step in array form needs at least name, actions
  // and transition, with select optional as the fourth element; a step with five elements fails on
  // both paths. A trailing comma is not valid JSON, so the tree path fails in the parse and shows
  // the `parse: ` prefix.
  run({
      {"no steps", R"({"name":"s","steps":[]})", "ok", ""},
      {"steps null", R"({"name":"s","steps":null})", "invalid type: null, expected a sequence at line 1 column 24", ""},
      {"nothing", "{}", "missing field `name` at line 1 column 2", ""},
      {"no steps key", R"({"name":"s"})", "missing field `steps` at line 1 column 12", ""},
      {"name twice", R"({"name":"s","steps":[],"name":"s"})", "duplicate field `name` at line 1 column 29", ""},
      {"a comment", R"({"//":"x","name":"s","steps":[]})", "ok", ""},
      {"by position", R"(["s",[]])", "ok", ""},
      {"by position, one too many", R"(["s",[],1])", "trailing characters at line 1 column 9",
       "invalid length 3, expected 2 elements in sequence"},
      {"by position, a trailing comma", R"(["s",[],])", "trailing comma at line 1 column 9",
       "parse: trailing comma at line 1 column 9"},
      {"by position, short", R"(["s"])", "invalid length 1, expected struct SequenceMsg with 2 elements at line 1 column 5",
       ""},
      {"a string", R"("s")", "invalid type: string \"s\", expected struct SequenceMsg at line 1 column 3", ""},
      {"an empty step", R"({"name":"s","steps":[{}]})", "missing field `name` at line 1 column 23", ""},
      {"a step without actions", R"({"name":"s","steps":[{"name":"a","transition":{"type":"done"}}]})",
       "missing field `actions` at line 1 column 62", ""},
      {"a branching step without its transition",
       R"({"name":"s","steps":[{"name":"a","actions":[],"select":[)" + arm + "]}]}",
       "missing field `transition` at line 1 column 98", ""},
      {"select null", R"({"name":"s","steps":[{"name":"a","actions":[],"transition":["done"],"select":null}]})",
       "invalid type: null, expected a sequence at line 1 column 81", ""},
      {"a step key of the arm", R"({"name":"s","steps":[{"name":"a","actions":[],"transition":["done"],"condition":1}]})",
       "ok", ""},
      {"a step of three", R"({"name":"s","steps":[["a",[],["done"]]]})", "ok", ""},
      {"a step of four", R"({"name":"s","steps":[["a",[],["done"],[)" + arm + "]]]}", "ok", ""},
      {"a step of two", R"({"name":"s","steps":[["a",[]]]})",
       "invalid length 2, expected struct StepMsg with 4 elements at line 1 column 29", ""},
      {"a step of five", R"({"name":"s","steps":[["a",[],["done"],[],1]]})", "trailing characters at line 1 column 42",
       "invalid length 5, expected 4 elements in sequence"},
      {"an empty arm", R"({"name":"s","steps":[["a",[],["done"],[{}]]]})", "missing field `condition` at line 1 column 41",
       ""},
      {"an arm of one", R"({"name":"s","steps":[["a",[],["done"],[[["done"]]]]]})",
       "invalid length 1, expected struct SelectArmMsg with 2 elements at line 1 column 49", ""},
      {"an arm as a string", R"({"name":"s","steps":[["a",[],["done"],["arm"]]]})",
       "invalid type: string \"arm\", expected struct SelectArmMsg at line 1 column 44", ""},
      {"a fault two arms deep",
       R"({"name":"s","steps":[["a",[],["done"],[[["done"],[["b",[],["done"],[[["done"],[["c",[],["tick"]]]]]]]]]]]})",
       std::string("unknown variant `tick`, expected ") + kConditionTags + " at line 1 column 94", ""},
      {"a second value", "{\"name\":\"s\",\"steps\":[]}\n{}", "trailing characters at line 2 column 1",
       "parse: trailing characters at line 2 column 1"},
  });
  // A missing select and an empty one read alike, and neither is written.
  EXPECT_EQ(rewrite(R"({"name":"s","steps":[["a",[],["done"],[]],{"transition":["done"],"name":"b","actions":[]}]})"),
            R"({"name":"s","steps":[{"name":"a","actions":[],"transition":{"type":"done"}},)"
            R"({"name":"b","actions":[],"transition":{"type":"done"}}]})");
  // Keys no record knows are dropped; a branching step that also fires
  // actions is kept as it is.
  EXPECT_EQ(rewrite(R"({"name":"s","steps":[{"name":"a","actions":[["detach","o"]],"transition":["done"],"condition":1,)"
                    R"("select":[{"steps":[],"condition":["done"],"why":"x"}]}]})"),
            R"({"name":"s","steps":[{"name":"a","actions":[{"type":"detach","object":"o"}],)"
            R"("transition":{"type":"done"},"select":[{"condition":{"type":"done"},"steps":[]}]}]})");
  // The Python layer's whole text: blank lines may follow, a second value not.
  EXPECT_TRUE(read_sequence_json("{\"name\":\"s\",\"steps\":[]}\n\n"));
  // The space is column 24 and the second value's `[` column 25, where the error is reported.
  auto second = read_sequence_json("{\"name\":\"s\",\"steps\":[]} []");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid sequence JSON: trailing characters at line 1 column 25");
  // The debug form nests the lower error, with its line and column, inside the outer description.
  EXPECT_EQ(second.error().debug(),
            "Parse(\"invalid sequence JSON\", Error(\"trailing characters\", line: 1, column: 25))");

  // Signal declarations: read from the project file's text only.
  struct Row {
    // A signal declaration document and the expected message, read on the text path only.
    const char* doc;
    const char* result;
  };
  // `initial` has no default: leaving it out is refused, as are null and the string "true".
  const Row rows[] = {
      {R"({"name":"busy","initial":true})", "ok"},
      {R"(["busy",false])", "ok"},
      {R"({"name":"busy"})", "missing field `initial` at line 1 column 15"},
      {R"({"initial":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"name":"busy","initial":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 31"},
      {R"(["busy"])", "invalid length 1, expected struct SignalDefMsg with 2 elements at line 1 column 8"},
      {R"(7)", "invalid type: integer `7`, expected struct SignalDefMsg at line 1 column 1"},
  };
  // Each row is read alone as a SignalDefMsg.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.doc);
    auto s = json::from_text<SignalDefMsg>(r.doc);
    EXPECT_EQ(s ? "ok" : s.error().message(), r.result);
  }
}

TEST(SequenceMsg, ConversionsCopyBitForBitAndMapVariantsByName) {
  // Numbers whose bits a careless copy would change.
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  // The smallest subnormal double, used with both signs as ramp targets.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Empty names and present-but-empty optionals sit beside absent ones, and every number is one
  // that an inexact copy or a sign-dropping conversion would change.
  seq::Sequence s{"", {step("", {{A::Crouch{"", -0.0, -0.0, nan_payload}},
                                 {A::StartToolpath{"t", ""}},
                                 {A::StartRamp{std::nullopt, {{"j", tiny}, {"j", -tiny}}, -1, false}},
                                 {A::Attach{std::nullopt, "o", "", std::vector<std::string>{}, ""}},
                                 {A::Attach{std::nullopt, "o", std::nullopt, std::nullopt, std::nullopt}},
                                 device("d", D::Advance{-0.0})},
                           {C::Elapsed{-std::numeric_limits<double>::infinity()}})}};
  // Model to record and straight back, with no text in between.
  const SequenceMsg m = sequence_msg(s);
  const seq::Sequence back = sequence_from_msg(m);
  const auto& actions = back.steps[0].actions;
  const auto& crouch = std::get<A::Crouch>(actions[0].value);
  // `signbit` is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(crouch.depth));
  EXPECT_TRUE(std::signbit(crouch.lean));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*crouch.duration), 0x7ff8000000000123u);
  EXPECT_EQ(crouch.robot, "");  // present and empty stays present
  // The record's first position holds start_toolpath; the model's is
  // StartRamp: variants pair by name, not by index.
  EXPECT_EQ(std::get<ActionMsg::StartToolpath>(m.steps[0].actions[1]).toolpath, "t");
  // A present empty robot on the toolpath action survives as present.
  EXPECT_EQ(std::get<A::StartToolpath>(actions[1].value).robot, "");
  const auto& ramp = std::get<A::StartRamp>(actions[2].value);
  ASSERT_EQ(ramp.targets.size(), 2u);
  // Both ramp targets keep their order, and the second keeps the negated subnormal value.
  EXPECT_EQ(ramp.targets[1], (std::pair<std::string, double>{"j", -tiny}));
  const auto& grasp = std::get<A::Attach>(actions[3].value);
  // The present empty `touch_links` stays present, unlike the absent case checked below.
  ASSERT_TRUE(grasp.touch_links);
  EXPECT_TRUE(grasp.touch_links->empty());
  EXPECT_EQ(grasp.link, "");
  EXPECT_EQ(grasp.group, "");
  const auto& loose = std::get<A::Attach>(actions[4].value);
  // The attach given with every optional absent comes back with none of them set.
  EXPECT_FALSE(loose.touch_links || loose.link || loose.group || loose.robot);
  EXPECT_TRUE(std::signbit(std::get<D::Advance>(std::get<A::Device>(actions[5].value).command.value).distance));
  // A negative infinite time passes through the conversion unchanged.
  EXPECT_EQ(std::get<C::Elapsed>(back.steps[0].transition.value).seconds, -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so the whole program is compared as text.
  EXPECT_EQ(json::to_compact(sequence_msg(back)), json::to_compact(m));

  // Every device command and condition keeps its position on both sides.
  const D::Variant commands[] = {D::Start{}, D::Stop{}, D::SetSpeed{1}, D::MoveTo{2}, D::Goto{"g"}, D::Advance{3},
                                 D::MoveToStop{"s"}};
  for (const D::Variant& c : commands) {
    const ActionMsg a = action_msg(device("d", c));
    EXPECT_EQ(std::get<ActionMsg::Device>(a).command.index(), c.index());
    // The command index matches on the record and on the model after converting back, so both
    // unions list commands in the same order.
    EXPECT_EQ(std::get<A::Device>(action_from_msg(a).value).command.value.index(), c.index());
  }
  // All eleven conditions in their variant order; the 1 in `Signal` converts to true.
  const C::Variant conditions[] = {C::Immediately{}, C::Done{},        C::RobotDone{"r"},  C::GroupDone{"r", "g"},
                                   C::Elapsed{1},    C::Signal{"s", 1}, C::Rising{"s"},     C::Falling{"s"},
                                   C::DeviceDone{"d"}, C::All{},        C::Any{{{C::All{}}, {C::Done{}}}}};
  for (const C::Variant& c : conditions) {
    const ConditionMsg msg = seq_condition_msg({c});
    EXPECT_EQ(msg.index(), c.index());
    // Converting the record into the model and back gives an equal record for each condition,
    // nested ones included.
    EXPECT_EQ(seq_condition_msg(seq_condition_from_msg(msg)), msg);
  }
  // Every action maps to the record variant of the same name.
  const std::pair<seq::Action, const char*> actions_by_name[] = {
      {{A::StartMotion{"m"}}, "start_motion"}, {{A::StartRamp{}}, "start_ramp"}, {{A::Policy{}}, "policy"},
      {{A::Attach{}}, "attach"},               {{A::Track{}}, "track"},          {{A::Untrack{}}, "untrack"},
      {{A::Detach{}}, "detach"},               {{A::Set{}}, "set"},              {device("d", D::Stop{}), "device"},
      {{A::StartToolpath{}}, "start_toolpath"}, {{A::Crouch{}}, "crouch"}};
  for (const auto& [action, tag] : actions_by_name) {
    SCOPED_TRACE(tag);
    const ActionMsg msg = action_msg(action);
    // `by_alt` maps the record variant index to its entry in the descriptor, and that entry's tag
    // is the wire name expected for the model action.
    EXPECT_EQ(ActionMsg::json_desc().variants[static_cast<std::size_t>(ActionMsg::json_desc().by_alt[msg.index()])].tag,
              tag);
    // Converting back yields the model variant the action started from.
    EXPECT_EQ(action_from_msg(msg).value.index(), action.value.index());
  }
  // A signal declaration converts field by field.
  EXPECT_EQ(signal_def_msg({"busy", true}), (SignalDefMsg{"busy", true}));
}

TEST(SequenceMsg, NestingIsCappedAtTheModelsBound) {
  // The depth numbers below assume this bound.
  ASSERT_EQ(seq::kMaxNesting, 64u);
  // Conditions: 64 levels read; 65 are refused, without a position, as a
  // value built in memory has none.
  auto transition = [](std::size_t depth) {
    json::Value s = json::Value::object();
    s.set("name", "s");
    json::Value steps = json::Value::array();
    steps.push_back(step_value("a", nested_condition(depth), json::Value::array()));
    s.set("steps", std::move(steps));
    return s;
  };
  // Read from a value built in memory, so no message carries a position.
  auto read = [](const json::Value& v) {
    auto r = json::from_value<SequenceMsg>(v);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(read(transition(64)), "ok");
  EXPECT_EQ(read(transition(65)), "conditions nest deeper than 64 levels");
  const json::Value done = nested_condition(1);
  EXPECT_EQ(read(nested_arms(64, done)), "ok");
  EXPECT_EQ(read(nested_arms(65, done)), "select arms nest deeper than 64 levels");
  // Conditions count apart from the arms they guard.
  EXPECT_EQ(read(nested_arms(64, nested_condition(64))), "ok");
  // Two arm levels are fine, but a 65-level guard inside them is refused on its own count.
  EXPECT_EQ(read(nested_arms(2, nested_condition(65))), "conditions nest deeper than 64 levels");
  // From text the same programs read and the same refusals come first: the
  // reader's container limit lies well beyond every program the records
  // accept (each condition level takes two containers, each arm level four).
  auto from_text = [&](const json::Value& v) { return text_read(json::to_compact(v)); };
  EXPECT_EQ(from_text(transition(64)), "ok");
  // 37 is the length of "conditions nest deeper than 64 levels".
  EXPECT_EQ(from_text(transition(65)).substr(0, 37), "conditions nest deeper than 64 levels");
  // A depth of 200 is refused with the same record message.
  EXPECT_EQ(from_text(transition(200)).substr(0, 37), "conditions nest deeper than 64 levels");
  EXPECT_EQ(from_text(nested_arms(64, nested_condition(64))), "ok");
  // 38 is the length of "select arms nest deeper than 64 levels".
  EXPECT_EQ(from_text(nested_arms(65, done)).substr(0, 38), "select arms nest deeper than 64 levels");
  EXPECT_EQ(from_text(nested_arms(64, nested_condition(65))).substr(0, 37), "conditions nest deeper than 64 levels");
  // At any depth, the tag before or after the members, whole or cut short:
  // the records' refusal, unless the text is not JSON.
  auto nested_text = [](std::size_t depth, bool tag_first) {
    const std::string open = tag_first ? R"({"type":"all","conditions":[)" : R"({"conditions":[)";
    const std::string close = tag_first ? "]}" : R"(],"type":"all"})";
    std::string c;
    // Each level adds one opening and one closing piece, plus room for the innermost `done`.
    c.reserve(depth * (open.size() + close.size()) + 16);
    for (std::size_t i = 1; i < depth; ++i) c += open;
    c += R"({"type":"done"})";
    for (std::size_t i = 1; i < depth; ++i) c += close;
    return c;
  };
  for (const bool tag_first : {true, false}) {
    SCOPED_TRACE(tag_first ? "tag first" : "tag last");
    EXPECT_EQ(text_read(with_transition(nested_text(64, tag_first))), "ok");
    // Even at 100,000 levels the whole text gives the nesting refusal.
    for (const std::size_t depth : {65, 300, 100000}) {
      const std::string doc = with_transition(nested_text(depth, tag_first));
      EXPECT_EQ(text_read(doc).substr(0, 37), "conditions nest deeper than 64 levels") << depth;
      // Cutting 10 characters off the end leaves unfinished JSON, and then the EOF error comes
      // first even at a depth the records refuse; 18 is the length of "EOF while parsing ".
      EXPECT_EQ(text_read(doc.substr(0, doc.size() - 10)).substr(0, 18), "EOF while parsing ") << depth;
    }
  }
}

// Measures the memory used by one text read of about 25 MB of `signal` members inside an `all`.
TEST(SequenceMsg, AReadCostsAboutWhatItsTextHolds) {
  // A 25 MB `all`: no parsed tree is kept, whether its members come before
  // its tag or after, nor the members nobody reads. What the read holds at
  // its peak, the result included, stays within three times the text.
  for (const bool tag_first : {false, true}) {
    SCOPED_TRACE(tag_first ? "tag first" : "tag last");
    std::string conditions;
    // Each entry is about 67 bytes, which 96 holds with room to spare.
    char one[96];
    // About 373,000 entries fill 25 MB, fewer than ten million, so `%07d` keeps every name at
    // eight characters; only the first entry lacks the leading comma.
    for (int i = 0; conditions.size() < 25'000'000; ++i) {
      std::snprintf(one, sizeof one,
                    tag_first ? R"(%s{"type":"signal","name":"s%07d","value":true,"note":"not read"})"
                              : R"(%s{"name":"s%07d","value":true,"note":"not read","type":"signal"})",
                    i ? "," : "", i);
      conditions += one;
    }
    const std::string doc = with_transition(tag_first ? R"({"type":"all","conditions":[)" + conditions + "]}"
                                                      : R"({"conditions":[)" + conditions + R"(],"type":"all"})");
    // Frees the builder string so only the document remains before the measurement starts.
    conditions = std::string();
    // Bytes already live before the read are subtracted, so the document itself is not counted in
    // the peak.
    const long long before = zorvane_test::live_bytes();
    zorvane_test::reset_peak_bytes();
    auto read = json::from_text<SequenceMsg>(doc);
    const long long peak = zorvane_test::peak_bytes() - before;
    ASSERT_TRUE(read) << read.error().message();
    // The peak, the result included, must stay below three times the document size, about 75 MB
    // for 25 MB of text.
    EXPECT_LT(peak, 3 * static_cast<long long>(doc.size())) << "bytes held at the peak for " << doc.size();
  }
}

TEST(StudioKinds, UpsertSequenceAndTheSequencesMessage) {
  // A fault inside the sequence carries no position in a client message.
  auto bad = read_client_message(R"({"type":"upsert_sequence","sequence":{"name":"s","steps":[["a",[],[3,"r"]]]}})");
  ASSERT_FALSE(bad);
  // `[3,"r"]` selects `group_done` by index but gives only one of its two fields, so the read
  // fails on length.
  EXPECT_EQ(bad.error().message(), "invalid length 1, expected struct variant ConditionMsg::GroupDone with 2 elements");
  // Integer tags are accepted for the step's own transition there.
  auto ok = read_client_message(R"(["upsert_sequence",["s",[["a",[[5,"o"]],[3,"r","g"]]]]])");
  // The client message itself uses the array form, tag then sequence; inside it, `[5,"o"]` is a
  // detach.
  ASSERT_TRUE(ok) << ok.error().message();
  const auto& read = std::get<client::UpsertSequence>(*ok).sequence;
  EXPECT_EQ(std::get<ActionMsg::Detach>(read.steps[0].actions[0]).object, "o");
  // `[3,"r","g"]` reads as `group_done` with both fields filled.
  EXPECT_EQ(std::get<ConditionMsg::GroupDone>(read.steps[0].transition), (ConditionMsg::GroupDone{"r", "g"}));

  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  scene.upsert_sequence(seq::Sequence{"main", {step("go", {{A::Set{"busy", true}}}, {C::Done{}})}});
  scene.upsert_sequence(seq::Sequence{"aux", {}});
  scene.set_signals({{"busy", false}, {"alarm", true}});
  // Sequences appear in the order they were upserted and signals in the order given to
  // `set_signals`; `type` is written first.
  EXPECT_EQ(server_message_json(sequences_message(scene)),
            R"({"type":"sequences","sequences":[{"name":"main","steps":[{"name":"go","actions":)"
            R"([{"type":"set","signal":"busy","value":true}],"transition":{"type":"done"}}]},)"
            R"({"name":"aux","steps":[]}],"signals":[{"name":"busy","initial":false},{"name":"alarm","initial":true}]})");
  // An empty message still writes both lists as `[]`.
  EXPECT_EQ(server_message_json(SequencesMessage{}), R"({"type":"sequences","sequences":[],"signals":[]})");
}

TEST(SequenceSchema, VariantsAndMembersLaidOutByTheOneGenerator) {
  json::SchemaGenerator g;
  // The vector itself is inlined as an array of `$ref`, while SequenceMsg and every record it
  // reaches go into the definitions.
  const json::Value list = g.subschema_for<std::vector<SequenceMsg>>();
  EXPECT_EQ(json::to_compact(list), R"({"type":"array","items":{"$ref":"#/$defs/SequenceMsg"}})");
  const auto& defs = g.definitions();
  std::vector<std::string> names;
  for (const auto& [name, def] : defs) names.push_back(name);
  // Seven definitions, listed alphabetically as the map yields them.
  EXPECT_EQ(names, (std::vector<std::string>{"ActionMsg", "ConditionMsg", "DeviceCommandMsg", "RampTargetMsg",
                                             "SelectArmMsg", "SequenceMsg", "StepMsg"}));
  g.subschema_for<std::vector<SignalDefMsg>>();
  // Signal declarations add one more definition to the same generator.
  EXPECT_EQ(g.definitions().size(), 8u);
  EXPECT_EQ(json::to_compact(json::to_value(std::vector<SequenceMsg>{})), "[]");

  // `oneOf` lists the action variants in tag order, so entry 4 is `attach` and entry 10 is
  // `crouch`.
  const auto& actions = defs.at("ActionMsg").find("oneOf")->as_array();
  // Written by `write_schema`, this variant lists its properties alphabetically with the
  // description first. `group` has no default while `link`, `robot` and `touch_links` default to
  // null, and only `type` and `object` are required.
  EXPECT_EQ(json::write_schema(actions[4]),
            "{\n"
            "  \"description\": \"Grasp an obstacle at its current relative pose (instantaneous).\",\n"
            "  \"type\": \"object\",\n"
            "  \"properties\": {\n"
            "    \"group\": {\n"
            "      \"description\": \"The arm that grasps (a dual-arm robot); `link` defaults to its tip.\",\n"
            "      \"type\": [\n"
            "        \"string\",\n"
            "        \"null\"\n"
            "      ]\n"
            "    },\n"
            "    \"link\": {\n"
            "      \"type\": [\n"
            "        \"string\",\n"
            "        \"null\"\n"
            "      ],\n"
            "      \"default\": null\n"
            "    },\n"
            "    \"object\": {\n"
            "      \"type\": \"string\"\n"
            "    },\n"
            "    \"robot\": {\n"
            "      \"type\": [\n"
            "        \"string\",\n"
            "        \"null\"\n"
            "      ],\n"
            "      \"default\": null\n"
            "    },\n"
            "    \"touch_links\": {\n"
            "      \"type\": [\n"
            "        \"array\",\n"
            "        \"null\"\n"
            "      ],\n"
            "      \"default\": null,\n"
            "      \"items\": {\n"
            "        \"type\": \"string\"\n"
            "      }\n"
            "    },\n"
            "    \"type\": {\n"
            "      \"type\": \"string\",\n"
            "      \"const\": \"attach\"\n"
            "    }\n"
            "  },\n"
            "  \"required\": [\n"
            "    \"type\",\n"
            "    \"object\"\n"
            "  ]\n"
            "}");
  // Crouch: lean is a plain number left out at its default, duration an
  // optional number; neither carries a default.
  EXPECT_EQ(json::to_compact(actions[10]),
            R"({"type":"object","properties":{)"
            R"("robot":{"type":["string","null"],"default":null},"depth":{"type":"number","format":"double"},)"
            R"("lean":{"type":"number","format":"double"},"duration":{"type":["number","null"],"format":"double"},)"
            R"("type":{"type":"string","const":"crouch"}},)"
            R"("required":["type","depth"],"description":"Lower a parked walker's body `depth` metres below standing (and\n)"
            R"(pitch it nose-down by `lean` rad), feet planted; `depth = 0`\nstands it up. `duration` defaults to a pace. )"
            R"(Await with `done`."})");
  // The step definition: its transition is a `$ref` with its own description, and `select` is not
  // required.
  const auto& step = defs.at("StepMsg");
  EXPECT_EQ(json::to_compact(*step.find("properties")->find("transition")),
            R"({"$ref":"#/$defs/ConditionMsg","description":"The step completes when this condition holds."})");
  EXPECT_EQ(json::to_compact(*step.find("required")), R"(["name","actions","transition"])");
  // Condition variants also appear in tag order, so entry 0 is `immediately` and entry 9 is `all`.
  const auto& conditions = defs.at("ConditionMsg").find("oneOf")->as_array();
  EXPECT_EQ(json::to_compact(conditions[0]),
            R"({"type":"object","properties":{"type":{"type":"string","const":"immediately"}},"required":["type"],)"
            R"("description":"Always true — fire the actions and move on."})");
  // The members of `all` refer back to the ConditionMsg definition, which is how the schema
  // expresses nesting.
  EXPECT_EQ(json::to_compact(*conditions[9].find("properties")->find("conditions")),
            R"({"type":"array","items":{"$ref":"#/$defs/ConditionMsg"}})");
}
