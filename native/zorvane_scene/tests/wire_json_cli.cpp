// Test-only command line over the record engine, so the Python suites can
// hold its output against Python's json and the jsonschema package.
//
//   wire_json_cli schema <Type>
//   wire_json_cli write <Type> <compact|pretty|value|strict> [text|tree|model] < doc.json
//
// `write` reads the document from standard input (on the text path, or
// parsed first and read from the value: the buffered path) and writes it
// back; a read or strict-write failure prints "error: <message>" and exits 1.
// `model` reads a list of sequences from text and takes each through the
// sequence model and back before writing.
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/schema.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"

namespace json = zorvane_base::json;
using namespace zorvane_scene::wire;

namespace {

enum class Level { Low, High, Peak };

// One record of every field kind the engine knows.
struct Sample {
  std::string name;
  double x = 0;
  std::vector<double> values;
  std::optional<float> gain;
  std::uint32_t count = 0;
  std::uint64_t index = 0;
  std::int8_t offset = 0;
  bool on = false;
  std::optional<PoseMsg> pose;
  std::vector<GeometryMsg> shapes;
  Level level = Level::Low;
  std::map<std::string, double> weights;
  NamedPoseMsg anchor;
  json::Value extra;

  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Sample>("Sample", [](auto& r) {
      r.doc("A record of every field kind.");
      r.field("name", &Sample::name).doc("Any text.");
      r.field("x", &Sample::x);
      r.field("values", &Sample::values).omit_if_default();
      r.field("gain", &Sample::gain);
      r.field("count", &Sample::count).defaulted(1);
      r.field("index", &Sample::index);
      r.field("offset", &Sample::offset).defaulted();
      r.field("on", &Sample::on).defaulted();
      r.field("pose", &Sample::pose).write_null().doc("Where it stands.");
      r.field("shapes", &Sample::shapes).defaulted();
      r.field("level", &Sample::level).defaulted();
      r.field("weights", &Sample::weights).omit_if_default();
      r.field("anchor", &Sample::anchor);
      r.field("extra", &Sample::extra).defaulted();
    });
    return d;
  }
};

using SampleList = std::vector<Sample>;

// The two program lists as the project file's root holds them.
struct ProgramLists {
  std::vector<SequenceMsg> sequences;
  std::vector<SignalDefMsg> signals;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<ProgramLists>("ProgramLists", [](auto& r) {
      r.field("sequences", &ProgramLists::sequences)
          .defaulted()
          .doc("PLC-style sequences (absent in older v2 files).");
      r.field("signals", &ProgramLists::signals)
          .defaulted()
          .doc("Internal signal declarations (absent in older v2 files).");
    });
    return d;
  }
};

}  // namespace

template <>
struct zorvane_base::json::Traits<Level> {
  static const EnumDesc& desc() {
    static const auto d = string_enum<Level>(
        "Level", {{"low", Level::Low}, {"high", Level::High}, {"peak", Level::Peak, "Only briefly."}});
    return d;
  }
};

namespace {

template <class T>
int run(const std::string& cmd, int argc, char** argv) {
  if (cmd == "schema") {
    std::cout << json::write_schema(json::schema_document<T>());
    return 0;
  }
  const std::string mode = argc > 3 ? argv[3] : "compact";
  const std::string path = argc > 4 ? argv[4] : "text";
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  zorvane_base::Result<T, json::JsonError> rec = zorvane_base::unexpected(json::JsonError());
  if (path == "tree") {
    auto v = json::parse(input);
    if (!v) {
      std::cout << "error: " << v.error().message();
      return 1;
    }
    rec = json::from_value<T>(*v);
  } else {
    rec = json::from_text<T>(input);
  }
  if (!rec) {
    std::cout << "error: " << rec.error().message();
    return 1;
  }
  if constexpr (std::is_same_v<T, std::vector<SequenceMsg>>) {
    if (path == "model")
      for (SequenceMsg& s : *rec) s = sequence_msg(sequence_from_msg(s));
  }
  if (mode == "compact") {
    std::cout << json::to_compact(*rec);
  } else if (mode == "pretty") {
    std::cout << json::to_pretty(*rec);
  } else if (mode == "value") {
    std::cout << json::to_compact(json::to_value(*rec));
  } else if (mode == "strict") {
    auto s = json::to_pretty_strict(*rec);
    if (!s) {
      std::cout << "error: " << s.error().message();
      return 1;
    }
    std::cout << *s;
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: wire_json_cli schema|write <Type> [compact|pretty|value|strict] [text|tree|model]\n";
    return 2;
  }
  const std::string cmd = argv[1];
  const std::string type = argv[2];
  if (type == "PoseMsg") return run<PoseMsg>(cmd, argc, argv);
  if (type == "FrameMsg") return run<FrameMsg>(cmd, argc, argv);
  if (type == "GeometryMsg") return run<GeometryMsg>(cmd, argc, argv);
  if (type == "NamedPoseList") return run<NamedPoseList>(cmd, argc, argv);
  if (type == "ObstacleMsg") return run<ObstacleMsg>(cmd, argc, argv);
  if (type == "ObstacleList") return run<std::vector<ObstacleMsg>>(cmd, argc, argv);
  if (type == "SequenceMsg") return run<SequenceMsg>(cmd, argc, argv);
  if (type == "SequenceList") return run<std::vector<SequenceMsg>>(cmd, argc, argv);
  if (type == "SignalDefMsg") return run<SignalDefMsg>(cmd, argc, argv);
  if (type == "ProgramLists") return run<ProgramLists>(cmd, argc, argv);
  if (type == "Sample") return run<Sample>(cmd, argc, argv);
  if (type == "SampleList") return run<SampleList>(cmd, argc, argv);
  std::cerr << "unknown type " << type << "\n";
  return 2;
}
