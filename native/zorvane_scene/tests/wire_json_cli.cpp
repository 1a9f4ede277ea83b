// Test-only command line over the record engine, so the Python suites can
// hold its output against Python's json and the jsonschema package.
//
//   wire_json_cli schema <Type>
//   wire_json_cli write <Type> <compact|pretty|value|strict> [text|tree|model] < doc.json
//   wire_json_cli trajectory <urdf>
//   wire_json_cli protocol
//
// `write` reads the document from standard input (on the text path, or
// parsed first and read from the value: the buffered path) and writes it
// back; a read or strict-write failure prints "error: <message>" and exits 1.
// `model` reads from text and takes each record through the scene model and
// back before writing: a list of sequences, or the cell's equipment lists
// (CellLists); a conversion's refusal prints "error: <message>".
// `trajectory` times a path through five random configurations of the robot
// and prints the `plan_result` message carrying it, then its samples as
// hexadecimal floats, one sample per line (time, then the joints).
// `protocol` prints the studio protocol as its declarations stand: every
// client command and server message with its fields in declaration order
// (key, type, presence, how it is written, default, doc), then every
// record, union and enumeration they carry, each once, in the order first
// met; the reference page under docs/ is held against it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/schema.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/effect_msg.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/motion_msg.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/scenario_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace json = zorvane_base::json;
using namespace zorvane_scene::wire;

namespace {

// Command-line front end that pushes wire records through the JSON record engine so outside suites
// can compare its output text. main picks the path from the arguments: `protocol` walks the client
// and server unions with ProtocolDump, and `trajectory` times a random path for a URDF robot. Any
// other command resolves the type name to one instantiation of run, which prints a schema or reads
// standard input and writes it back in the chosen style. The local records Sample, ProgramLists
// and CellLists, with the Level enumeration, exist so that every field rule of the engine has
// something to act on. Data and conversion failures print "error: <message>" and exit 1, while bad
// usage, an unknown mode or an unknown type exits 2.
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

  // Built once on first call as a function-local static and reused afterwards. Each field call
  // sets a key and its rules, and the protocol command reports fields in the order these calls
  // make.
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Sample>("Sample", [](auto& r) {
      r.doc("A record of every field kind.");
      r.field("name", &Sample::name).doc("Any text.");
      r.field("x", &Sample::x);
      // omit_if_default shows up as the "omit_default" write rule: an empty `values` or `weights`
      // list is left out when written.
      r.field("values", &Sample::values).omit_if_default();
      r.field("gain", &Sample::gain);
      // The read default here is 1 while the member's own initialiser is 0, so a document without
      // `count` does not read back as a value-initialised Sample.
      r.field("count", &Sample::count).defaulted(1);
      r.field("index", &Sample::index);
      r.field("offset", &Sample::offset).defaulted();
      r.field("on", &Sample::on).defaulted();
      // write_null maps to the "null_absent" rule: an empty pose is written as `"pose":null`
      // instead of being left out.
      r.field("pose", &Sample::pose).write_null().doc("Where it stands.");
      r.field("shapes", &Sample::shapes).defaulted();
      r.field("level", &Sample::level).defaulted();
      r.field("weights", &Sample::weights).omit_if_default();
      r.field("anchor", &Sample::anchor);
      // A json::Value member takes any JSON; being defaulted, it may also be missing from the
      // input.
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
      // Both lists are defaulted, so a root without them reads as two empty lists.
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

// The cell's record lists as the project file's root holds them (motions
// aside: they resolve against robots).
struct CellLists {
  std::vector<DeviceMsg> devices;
  std::vector<SensorMsg> sensors;
  std::vector<CameraMsg> cameras;
  std::vector<LidarMsg> lidars;
  std::vector<ScenarioMsg> scenarios;
  std::vector<MotionMsg> motions;
  std::vector<FlashMsg> flashes;
  static const json::RecordDesc& json_desc() {
    // Every list is defaulted, so `{}` reads as a CellLists with all lists empty.
    static const auto d = json::record<CellLists>("CellLists", [](auto& r) {
      r.field("devices", &CellLists::devices).defaulted();
      r.field("sensors", &CellLists::sensors).defaulted();
      r.field("cameras", &CellLists::cameras).defaulted();
      r.field("lidars", &CellLists::lidars).defaulted();
      r.field("scenarios", &CellLists::scenarios).defaulted();
      r.field("motions", &CellLists::motions).defaulted();
      r.field("flashes", &CellLists::flashes).defaulted();
    });
    return d;
  }
};

// Each record through its model conversion and back; the first refusal.
template <class Msg, class From, class To>
std::optional<std::string> through_model(std::vector<Msg>& list, From from_msg, To to_msg) {
  // Each element is replaced in place by to_msg(from_msg(m)). The if constexpr picks the path at
  // compile time: a conversion whose result has has_value() may refuse, and the loop stops at the
  // first refusal. Elements before it stay converted, and later ones stay untouched.
  for (Msg& m : list) {
    auto model = from_msg(m);
    if constexpr (requires { model.has_value(); }) {
      if (!model) return model.error().message();
      m = to_msg(*model);
    } else {
      m = to_msg(model);
    }
  }
  return std::nullopt;
}

// The lists are converted in this order and only the first refusal is returned. A refusing device,
// for example, means sensors and every later list are never converted.
std::optional<std::string> through_model(CellLists& c) {
  if (auto e = through_model(c.devices, device_from_msg, device_msg)) return e;
  if (auto e = through_model(c.sensors, sensor_from_msg, sensor_msg)) return e;
  if (auto e = through_model(c.cameras, camera_from_msg, camera_msg)) return e;
  if (auto e = through_model(c.lidars, lidar_from_msg, lidar_msg)) return e;
  if (auto e = through_model(c.scenarios, scenario_from_msg, scenario_msg)) return e;
  // Motions get no whole-record conversion here: each segment is taken through segment_from_msg
  // and back, and that result is used directly, with no refusal to check.
  for (MotionMsg& m : c.motions)
    for (SegmentMsg& s : m.segments) s = segment_msg(segment_from_msg(s));
  return through_model(c.flashes, flash_from_msg, flash_msg);
}

// Loads the robot, draws five configurations inside its sampling bounds and times the path with
// fixed limits. It then prints the plan_result message followed by the raw samples.
int trajectory(const char* urdf) {
  auto model = zorvane_model::RobotModel::from_urdf_file(urdf);
  if (!model) {
    std::cout << "error: " << model.error().message();
    return 1;
  }
  // A fixed seed makes the same URDF produce the same path, and so the same output, on every run.
  zorvane_base::XorShift64Star rng(20240621);
  const auto [lo, hi] = model->sampling_bounds();
  std::vector<zorvane_traj::JointVector> path(5, zorvane_traj::JointVector(lo.size()));
  for (auto& q : path)
    for (std::size_t k = 0; k < q.size(); ++k) q[k] = lo[k] + rng.next_f64() * (hi[k] - lo[k]);
  // Every joint gets the same two limit values: 1.3 in the first vector and 2.6 in the second.
  const zorvane_traj::Limits limits{std::vector<double>(lo.size(), 1.3), std::vector<double>(lo.size(), 2.6)};
  auto timed = zorvane_traj::parameterize_impl(path, limits, std::nullopt, zorvane_traj::kDefaultSweeps,
                                               zorvane_traj::kDefaultStep);
  if (!timed) {
    std::cout << "error: " << timed.error().message();
    return 1;
  }
  const TrajectoryMsg m = trajectory_msg(timed->trajectory);
  // The stats value {0.5, 5} is written into the message as given, not measured.
  std::cout << server_message_json(PlanResultMessage{model->name, true, std::nullopt, m, PlanStatsMsg{0.5, 5}})
            << "\n";
  for (std::size_t i = 0; i < m.times.size(); ++i) {
    // %a prints the exact binary value as a hexadecimal float, so reading the text back loses no
    // bits.
    std::printf("%a", m.times[i]);
    for (double q : m.joint_positions[i]) std::printf(" %a", q);
    std::printf("\n");
  }
  return 0;
}

// The protocol's declarations as JSON, written as they are walked (the
// text writer keeps the order of keys).
class ProtocolDump {
 public:
  // Keeps a reference to the writer, so the writer must outlive the dump.
  explicit ProtocolDump(json::Writer& w) : w_(w) {}

  // False when two different declarations share a name: the page could
  // not tell them apart.
  bool run() {
    // Output shape: the client variants, the server variants, then every referenced declaration
    // under `records`.
    w_.begin_object();
    w_.key("client");
    variants(ClientMessage::json_desc());
    w_.key("server");
    variants(ServerMessage::json_desc());
    w_.key("records");
    w_.begin_array();
    // queue_ grows while this loop runs, because describing a record can meet new references that
    // push_back onto it. An index loop is used since push_back may invalidate iterators. It walks
    // the declarations breadth-first and ends once nothing new has been queued.
    for (std::size_t i = 0; i < queue_.size(); ++i) described(queue_[i]);
    w_.end_array();
    w_.end_object();
    return ok_;
  }

 private:
  // Serves both the two top-level unions and any union met later as a reference. Each variant's
  // body is written with the same field rules as a record.
  void variants(const json::UnionDesc& u) {
    w_.begin_array();
    for (const json::VariantDesc& v : u.variants) {
      w_.begin_object();
      w_.key("tag");
      w_.string(v.tag);
      w_.key("name");
      w_.string(v.name);
      w_.key("doc");
      w_.string(v.doc);
      w_.key("fields");
      fields(v.body);
      w_.end_object();
    }
    w_.end_array();
  }

  // Only Defaulted fields carry a `default` key, and its value is written by the field's own codec
  // from default_value.
  void fields(const json::RecordDesc& d) {
    w_.begin_array();
    for (const json::FieldDesc& f : d.fields) {
      w_.begin_object();
      w_.key("key");
      w_.string(f.key);
      w_.key("type");
      type(*f.codec);
      w_.key("presence");
      // Any presence other than Required or Defaulted is reported as "optional".
      w_.string(f.presence == json::Presence::Required    ? "required"
                : f.presence == json::Presence::Defaulted ? "defaulted"
                                                          : "optional");
      w_.key("write");
      // Any rule not matched above falls through to "null_absent".
      w_.string(f.write == json::WriteRule::Always        ? "always"
                : f.write == json::WriteRule::OmitDefault ? "omit_default"
                : f.write == json::WriteRule::OmitAbsent  ? "omit_absent"
                                                          : "null_absent");
      if (f.presence == json::Presence::Defaulted) {
        w_.key("default");
        json::detail::write(w_, *f.codec, f.default_value.get());
      }
      w_.key("doc");
      w_.string(f.doc);
      w_.end_object();
    }
    w_.end_array();
  }

  void kind(std::string_view k) {
    w_.key("kind");
    w_.string(k);
  }

  void type(const json::Codec& c) {
    using K = json::CodecKind;
    // Boxed codecs are transparent: the wrapped type is reported in their place, so a boxed record
    // appears as an ordinary ref.
    if (c.kind == K::Boxed) return type(*c.elem);
    w_.begin_object();
    switch (c.kind) {
      // F64 and F32 are not told apart; both report as "number".
      case K::F64: case K::F32: kind("number"); break;
      case K::U32: kind("u32"); break;
      case K::U64: kind("u64"); break;
      case K::I8: kind("i8"); break;
      case K::I64: kind("i64"); break;
      case K::Bool: kind("boolean"); break;
      case K::String: kind("string"); break;
      case K::Any: kind("any"); break;
      case K::Optional: kind("optional"); w_.key("of"); type(*c.elem); break;
      case K::List: kind("list"); w_.key("of"); type(*c.elem); break;
      case K::Map: kind("map"); w_.key("of"); type(*c.elem); break;
      case K::Fixed:
        kind("fixed");
        w_.key("length");
        w_.uint(c.fixed_len);
        w_.key("of");
        type(*c.elem);
        break;
      case K::Pair:
        kind("pair");
        w_.key("items");
        w_.begin_array();
        type(*c.elem);
        type(*c.elem2);
        w_.end_array();
        break;
      // Records, unions and enums are never written inline: each becomes a named ref and is queued
      // once. A recursive type therefore cannot make type() recurse without end.
      case K::Record: reference(&c.record(), c.record().name, c); break;
      case K::Union: reference(&c.uni(), c.uni().name, c); break;
      case K::Enum: reference(&c.enm(), c.enm().name, c); break;
      // Not reached, since Boxed returns before the object is opened; it is listed so the switch
      // names every kind.
      case K::Boxed: break;
    }
    w_.end_object();
  }

  // The ref key is written every time, but only a name's first sighting queues the codec. For
  // example, a second reference to the same descriptor is a plain repeat, while another descriptor
  // under the same name clears ok_ so that run() returns false.
  void reference(const void* desc, const std::string& name, const json::Codec& c) {
    kind("ref");
    w_.key("name");
    w_.string(name);
    auto [at, fresh] = names_.emplace(name, desc);
    if (!fresh) {
      if (at->second != desc) ok_ = false;
      return;
    }
    queue_.push_back(&c);
  }

  // Only Record, Union and Enum codecs reach this method, because reference() is called for just
  // those three. Anything not a record or union is therefore read as an enum.
  void described(const json::Codec* c) {
    w_.begin_object();
    if (c->kind == json::CodecKind::Record) {
      const json::RecordDesc& d = c->record();
      kind("record");
      w_.key("name");
      w_.string(d.name);
      w_.key("doc");
      w_.string(d.doc);
      w_.key("open");
      // `open` reports whether the record descriptor has an extra slot set.
      w_.boolean(d.extra != nullptr);
      w_.key("fields");
      fields(d);
    } else if (c->kind == json::CodecKind::Union) {
      const json::UnionDesc& u = c->uni();
      kind("union");
      w_.key("name");
      w_.string(u.name);
      w_.key("doc");
      w_.string(u.doc);
      w_.key("tag_key");
      w_.string(u.tag_key);
      w_.key("variants");
      variants(u);
    } else {
      const json::EnumDesc& e = c->enm();
      kind("enum");
      w_.key("name");
      w_.string(e.name);
      w_.key("doc");
      w_.string(e.doc);
      w_.key("values");
      w_.begin_array();
      for (const auto& entry : e.entries) {
        w_.begin_object();
        w_.key("name");
        w_.string(entry.name);
        w_.key("doc");
        w_.string(entry.doc);
        w_.end_object();
      }
      w_.end_array();
    }
    w_.end_object();
  }

  json::Writer& w_;
  // Maps each name to the address of the first descriptor seen under it; the address is used only
  // to compare identity.
  std::map<std::string, const void*> names_;
  // Codecs waiting to be described, in the order their names were first met.
  std::vector<const json::Codec*> queue_;
  bool ok_ = true;
};

// The text goes to a string first, so a name clash prints only the error line and no partial JSON.
int protocol() {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  const bool ok = ProtocolDump(w).run();
  if (!ok) {
    std::cout << "error: two declarations share a name";
    return 1;
  }
  std::cout << out;
  return 0;
}

}  // namespace

// Declared outside the anonymous namespace because a specialisation must sit in the namespace of
// its primary template. Level is written as the paired lowercase string, and only `peak` carries a
// doc.
template <>
struct zorvane_base::json::Traits<Level> {
  static const EnumDesc& desc() {
    static const auto d = string_enum<Level>(
        "Level", {{"low", Level::Low}, {"high", Level::High}, {"peak", Level::Peak, "Only briefly."}});
    return d;
  }
};

namespace {

// One instantiation per type named in main. `schema` needs no input; any other command runs the
// write path.
template <class T>
int run(const std::string& cmd, int argc, char** argv) {
  if (cmd == "schema") {
    std::cout << json::write_schema(json::schema_document<T>());
    return 0;
  }
  // argv[3] and argv[4] are read only when argc shows they exist; otherwise compact and text
  // apply.
  const std::string mode = argc > 3 ? argv[3] : "compact";
  const std::string path = argc > 4 ? argv[4] : "text";
  // Reads all of standard input, to end of file, as one document.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Starts as an error so it can be declared before the branch; both branches assign it.
  zorvane_base::Result<T, json::JsonError> rec = zorvane_base::unexpected(json::JsonError());
  // Only `tree` parses to a json::Value first. `text`, `model` and any other word read straight
  // from the text.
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
  // The model pass exists only for sequence lists and CellLists; for every other type, `model`
  // reads and writes like `text`.
  if constexpr (std::is_same_v<T, std::vector<SequenceMsg>>) {
    // Sequence conversion returns a plain value, so this pass cannot refuse.
    if (path == "model")
      for (SequenceMsg& s : *rec) s = sequence_msg(sequence_from_msg(s));
  }
  if constexpr (std::is_same_v<T, CellLists>) {
    if (path == "model") {
      if (auto e = through_model(*rec)) {
        std::cout << "error: " << *e;
        return 1;
      }
    }
  }
  if (mode == "compact") {
    std::cout << json::to_compact(*rec);
  } else if (mode == "pretty") {
    std::cout << json::to_pretty(*rec);
  } else if (mode == "value") {
    // Writes through an intermediate json::Value, giving the tree-side writer's output for
    // comparison with the direct compact form.
    std::cout << json::to_compact(json::to_value(*rec));
  } else if (mode == "strict") {
    // Strict is the only mode here whose writer returns a result that can hold an error.
    auto s = json::to_pretty_strict(*rec);
    if (!s) {
      std::cout << "error: " << s.error().message();
      return 1;
    }
    std::cout << *s;
  } else {
    // An unknown mode exits 2, like a usage error, while data errors exit 1.
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // `protocol` is matched only when it is the sole argument; with extra arguments it falls through
  // to the usage check or the type lookup.
  if (argc == 2 && std::string(argv[1]) == "protocol") return protocol();
  if (argc < 3) {
    std::cerr << "usage: wire_json_cli schema|write <Type> [compact|pretty|value|strict] [text|tree|model]\n"
                 "       wire_json_cli trajectory <urdf>\n       wire_json_cli protocol\n";
    return 2;
  }
  const std::string cmd = argv[1];
  const std::string type = argv[2];
  // For `trajectory`, argv[2] is the URDF path, not a type name.
  if (cmd == "trajectory") return trajectory(argv[2]);
  // The command is checked only inside run, so any word other than `schema` in the first position
  // behaves as `write`.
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
  if (type == "DeviceMsg") return run<DeviceMsg>(cmd, argc, argv);
  if (type == "SensorMsg") return run<SensorMsg>(cmd, argc, argv);
  if (type == "CameraMsg") return run<CameraMsg>(cmd, argc, argv);
  if (type == "LidarMsg") return run<LidarMsg>(cmd, argc, argv);
  if (type == "ScenarioMsg") return run<ScenarioMsg>(cmd, argc, argv);
  if (type == "MotionMsg") return run<MotionMsg>(cmd, argc, argv);
  if (type == "FlashMsg") return run<FlashMsg>(cmd, argc, argv);
  if (type == "CellLists") return run<CellLists>(cmd, argc, argv);
  if (type == "IoMap") return run<zorvane_scene::iomap::IoMap>(cmd, argc, argv);
  if (type == "IoNode") return run<zorvane_scene::iomap::IoNode>(cmd, argc, argv);
  if (type == "IoNodeKind") return run<zorvane_scene::iomap::IoNodeKind>(cmd, argc, argv);
  if (type == "Uplink") return run<zorvane_scene::iomap::Uplink>(cmd, argc, argv);
  if (type == "IoChannel") return run<zorvane_scene::iomap::IoChannel>(cmd, argc, argv);
  if (type == "Electrical") return run<zorvane_scene::iomap::Electrical>(cmd, argc, argv);
  if (type == "IoBinding") return run<zorvane_scene::iomap::IoBinding>(cmd, argc, argv);
  if (type == "IoPointId") return run<zorvane_scene::iomap::IoPointId>(cmd, argc, argv);
  if (type == "IoDecl") return run<zorvane_scene::iomap::IoDecl>(cmd, argc, argv);
  if (type == "ChannelKind") return run<zorvane_scene::iomap::ChannelKind>(cmd, argc, argv);
  if (type == "Aspect") return run<zorvane_scene::iomap::Aspect>(cmd, argc, argv);
  if (type == "IoDirection") return run<zorvane_scene::iomap::IoDirection>(cmd, argc, argv);
  if (type == "Logic") return run<zorvane_scene::iomap::Logic>(cmd, argc, argv);
  if (type == "Contact") return run<zorvane_scene::iomap::Contact>(cmd, argc, argv);
  if (type == "DeclRole") return run<zorvane_scene::iomap::DeclRole>(cmd, argc, argv);
  if (type == "ClientMessage") return run<ClientMessage>(cmd, argc, argv);
  if (type == "ServerMessage") return run<ServerMessage>(cmd, argc, argv);
  if (type == "Sample") return run<Sample>(cmd, argc, argv);
  if (type == "SampleList") return run<SampleList>(cmd, argc, argv);
  std::cerr << "unknown type " << type << "\n";
  return 2;
}
