// The interlock table of small programs written here: admission through
// branches and the cycle's exits, the condition and output texts, inputs
// traced to their writers, and the three writers' layouts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/interlock/interlock_table.hpp"
#include "zorvane_scene/scene.hpp"

namespace interlock_table_test_file {
namespace {

namespace seq = zorvane_scene::seq;
namespace il = zorvane_scene::interlock;
using zorvane_scene::Scene;

seq::Condition sig(std::string name, bool value = true) { return {seq::Condition::Signal{std::move(name), value}}; }
seq::Action set(std::string name, bool value = true) { return {seq::Action::Set{std::move(name), value}}; }
seq::Step step(std::string name, std::vector<seq::Action> actions, seq::Condition transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}

TEST(InterlockTable, AdmissionThroughBranchesAndTheCycle) {
  // S branches into X (X1, X2), an empty arm Y and an otherwise arm Z (Z1,
  // ending as X2 does); T follows, and the cycle restarts at A after T.
  Scene s = Scene::empty();
  s.signals = {{"a", false}, {"b", false}, {"x", false}, {"y", false}, {"go", false}};
  seq::Step branch = step("S", {set("go")}, {seq::Condition::Immediately{}});
  branch.select = {
      seq::SelectArm{sig("x"), {step("X1", {set("a")}, {seq::Condition::Elapsed{1.5}}),
                                step("X2", {set("b", false)}, {seq::Condition::All{{sig("a"), sig("b", false)}}})}},
      seq::SelectArm{sig("y"), {}},
      seq::SelectArm{{seq::Condition::Immediately{}},
                     {step("Z1", {set("y", false)}, {seq::Condition::All{{sig("a"), sig("b", false)}}})}}};
  s.sequences = {{"main", {step("A", {set("x")}, {seq::Condition::Elapsed{2.0}}), branch,
                           step("T", {{seq::Action::Device{"belt", {seq::DeviceCommand::MoveTo{0.3333}}}}},
                                {seq::Condition::Any{{sig("go"), {seq::Condition::DeviceDone{"belt"}}}}})}}};
  const auto t = il::interlock_table(s, std::nullopt);
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> rows;
  for (const auto& r : t->rows)
    rows.push_back(r.step + " | " + r.output + " | " + r.condition + " | " + zorvane_base::join(r.after, ","));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "A | x := TRUE | START OR (go OR INPOS(belt)) | T",
                      "S | go := TRUE | T >= 2 s | A",
                      "X1 | a := TRUE | x | S",
                      "X2 | b := FALSE | T >= 1.5 s | X1",
                      // First match: the otherwise arm holds when no earlier arm does.
                      "Z1 | y := FALSE | NOT (x OR y) | S",
                      // X2 and Z1 end alike: their condition is listed once.
                      "T | belt \u2192 0.333 | (a AND NOT b) OR y | X2,S,Z1",
                  }));
  EXPECT_EQ(t->rows[4].inputs.size(), 2u);
  EXPECT_EQ(t->rows[4].inputs[1].describe(), "y (signal; written by main/Z1)");
  EXPECT_EQ(t->rows[5].inputs[0].describe(), "a (signal; written by main/X1)");
  EXPECT_EQ(t->rows[0].inputs[1].describe(), "belt (device; written by main/T)");
  EXPECT_EQ(t->rows[0].host, "<cell>");
  EXPECT_FALSE(t->io_error);
  EXPECT_EQ(il::interlock_table(s, std::vector<std::string>{"main", "nope"}).error(), "unknown sequence `nope`");
  EXPECT_EQ(il::interlock_table(Scene::empty(), std::nullopt).error(), "the scene has no sequences");
}

TEST(InterlockTable, WritersLayOutTheRows) {
  Scene s = Scene::empty();
  s.signals = {{"a|b", false}};
  s.sequences = {{"p", {step("one", {set("a|b")}, sig("a|b"))}}};
  const auto t = il::interlock_table(s, std::nullopt).value();
  EXPECT_EQ(t.to_csv(),
            "program,host,step,kind,target,output,condition,after,inputs\n"
            "p,<cell>,one,signal,a|b,a|b := TRUE,START OR a|b,one,a|b (signal; written by p/one)\n");
  const std::string md = t.to_markdown();
  EXPECT_NE(md.find("| one | signal `a\\|b := TRUE` | `START OR a\\|b` | one | a\\|b (signal; written by p/one) |\n"),
            std::string::npos);
  EXPECT_EQ(md.rfind("# Interlock table \u2014 p\n\n", 0), 0u);
  EXPECT_NE(md.find("\n## `p` on &lt;cell&gt;\n\n| step | output | condition | after | inputs |\n|---|---|---|---|---|\n"),
            std::string::npos);
  EXPECT_NE(t.to_json().find("\"io_error\": null"), std::string::npos);
}

TEST(InterlockTable, JsonIsTheWritersIndentedLayout) {
  // The text is written by hand for speed: it must read back to the same
  // document and be laid out exactly as the JSON writer lays that out, for
  // empty lists, nulls, an error and names that need escapes.
  il::InterlockTable empty;
  empty.io_error = "sequence `q\"`: unknown motion `m`";
  il::InterlockTable full;
  full.sequences = {"p", "tab\there"};
  il::InterlockRow bare{"p", "<cell>", "s", il::OutputKind::Signal, "a", "a := TRUE", "TRUE", {}, {}};
  il::InterlockRow rich{"p",  "PLC1",          "t\n", il::OutputKind::Device, "d", "d: start", "START OR \"x\"",
                        {"s"}, {{"x", il::InputKind::Signal, {"p/s", "q/r"}, std::string("PLC1.DI0 [%IX0.0]")},
                                {"e", il::InputKind::Sensor, {}, std::nullopt}}};
  full.rows = {bare, rich};
  for (const il::InterlockTable* t : {&empty, &full}) {
    const std::string text = t->to_json();
    const auto doc = zorvane_base::json::parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(zorvane_base::json::to_pretty(*doc), text);
  }
  EXPECT_EQ(empty.to_json(),
            "{\n  \"sequences\": [],\n  \"rows\": [],\n  \"io_error\": \"sequence `q\\\"`: unknown motion `m`\"\n}");
}

}  // namespace
}  // namespace interlock_table_test_file
