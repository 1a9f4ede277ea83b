// Read and write throughput of the JSON record engine on a large generated
// project-like document: obstacles with geometry unions and poses, frames,
// and long numeric tracks. Reports MB/s of document text per direction;
// json_bench.py runs it beside Python's json (and orjson) on the same text.
// A second form of the document writes every union's tag after its fields,
// so the reader holds those fields' places until the tag comes.
//
//   json_bench [--dump=path] [--dump-tag-last=path]   # also writes the
//   document (indented), and its tag-last form, to those paths
#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"
#include "zorvane_base/json/record.hpp"

namespace json = zorvane_base::json;

namespace {

// Position and orientation as fixed-size arrays of 3 and 4 doubles; a default Pose is at the
// origin with the quaternion {0, 0, 0, 1}, whose last element is 1 like every quaternion
// make_project draws.
struct Pose {
  std::array<double, 3> position{};
  std::array<double, 4> quaternion{0, 0, 0, 1};
  // The descriptor is a function-local static, so it is built once on first use and every later
  // read or write of a Pose reuses it.
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Pose>("Pose", [](auto& r) {
      r.field("position", &Pose::position);
      r.field("quaternion", &Pose::quaternion);
    });
    return d;
  }
};

struct BoxG {
  std::array<double, 3> size{};
};
struct CylinderG {
  double radius = 0, length = 0;
};
struct MeshG {
  std::string url, ext;
  std::array<double, 3> scale{1, 1, 1};
};
// A tagged union whose tag goes into a "kind" member with the values "box", "cylinder" and "mesh";
// tags_last later moves exactly this member behind the variant's fields to make the tag-last
// document.
struct Geometry : std::variant<BoxG, CylinderG, MeshG> {
  using variant::variant;
  static const json::UnionDesc& json_desc() {
    static const auto d = json::tagged_union<Geometry>("Geometry", "kind", [](auto& u) {
      u.template variant<BoxG>("box", "Box", [](auto& r) { r.field("size", &BoxG::size); });
      u.template variant<CylinderG>("cylinder", "Cylinder", [](auto& r) {
        r.field("radius", &CylinderG::radius);
        r.field("length", &CylinderG::length);
      });
      u.template variant<MeshG>("mesh", "Mesh", [](auto& r) {
        r.field("url", &MeshG::url);
        r.field("ext", &MeshG::ext);
        r.field("scale", &MeshG::scale);
      });
    });
    return d;
  }
};

struct Obstacle {
  std::string name;
  Geometry geometry;
  Pose pose;
  bool enabled = true;
  bool walkable = false;
  std::optional<std::array<float, 3>> color;
  std::optional<std::string> attached_to;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Obstacle>("Obstacle", [](auto& r) {
      r.field("name", &Obstacle::name);
      r.field("geometry", &Obstacle::geometry);
      r.field("pose", &Obstacle::pose);
      // These four options shape the written text; make_project sets walkable on every 11th
      // obstacle, color on every 3rd and attached_to on every 5th, so the mix of present and
      // absent members is the same every run.
      r.field("enabled", &Obstacle::enabled).defaulted(true);
      r.field("walkable", &Obstacle::walkable).omit_if_default();
      r.field("color", &Obstacle::color);
      r.field("attached_to", &Obstacle::attached_to).write_null();
    });
    return d;
  }
};

struct Frame {
  std::string name;
  Pose pose;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Frame>("Frame", [](auto& r) {
      r.field("name", &Frame::name);
      r.field("pose", &Frame::pose);
    });
    return d;
  }
};

struct Track {
  std::string robot;
  // Parallel lists: positions[k] holds the 7 joint values sampled at times[k].
  std::vector<double> times;
  std::vector<std::vector<double>> positions;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Track>("Track", [](auto& r) {
      r.field("robot", &Track::robot);
      r.field("times", &Track::times);
      r.field("positions", &Track::positions);
    });
    return d;
  }
};

struct Project {
  std::uint32_t version = 2;
  std::vector<Obstacle> obstacles;
  std::vector<Frame> frames;
  std::vector<Track> tracks;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Project>("Project", [](auto& r) {
      r.field("version", &Project::version);
      r.field("obstacles", &Project::obstacles);
      // Frames and tracks are declared defaulted, while version and obstacles are not.
      r.field("frames", &Project::frames).defaulted();
      r.field("tracks", &Project::tracks).defaulted();
    });
    return d;
  }
};

// The fixed seed 42 makes the generated document identical on every run, so the C++ timings and
// the Python ones measure the same bytes.
Project make_project() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-2, 2);
  std::uniform_int_distribution<int> kind(0, 2);
  Project p;
  auto pose = [&] {
    Pose x;
    x.position = {u(rng), u(rng), u(rng)};
    x.quaternion = {u(rng) * 0.5, u(rng) * 0.5, u(rng) * 0.5, 1.0};
    return x;
  };
  // The order of the random draws (kind first, then the geometry's values, then the pose) fixes
  // every number in the text; reordering them changes the document.
  for (int i = 0; i < 20000; ++i) {
    Obstacle o;
    o.name = "obstacle_" + std::to_string(i);
    // kind yields 0, 1 or 2 with equal chance, so boxes, cylinders and meshes each make up about a
    // third of the 20,000 obstacles.
    switch (kind(rng)) {
      case 0: o.geometry = BoxG{{u(rng), u(rng), u(rng)}}; break;
      case 1: o.geometry = CylinderG{u(rng), u(rng)}; break;
      default: o.geometry = MeshG{"meshes/part_" + std::to_string(i) + ".stl", "stl", {0.001, 0.001, 0.001}};
    }
    o.pose = pose();
    // For example, obstacle 0 gets a color, an attachment and walkable set, while obstacle 15 gets
    // a color and an attachment but stays not walkable.
    if (i % 3 == 0) o.color = std::array<float, 3>{0.25f, 0.5f, static_cast<float>(i % 7) / 7.0f};
    if (i % 5 == 0) o.attached_to = "robot/link_6";
    o.walkable = i % 11 == 0;
    p.obstacles.push_back(std::move(o));
  }
  for (int i = 0; i < 2000; ++i) p.frames.push_back(Frame{"frame_" + std::to_string(i), pose()});
  for (int r = 0; r < 4; ++r) {
    Track t;
    t.robot = "robot_" + std::to_string(r);
    // Each of the 4 tracks holds 3,000 samples at 30 per second (times 0 to 99.97 s), each sample
    // with 7 doubles, so 84,000 position values in all.
    for (int k = 0; k < 3000; ++k) {
      t.times.push_back(k / 30.0);
      std::vector<double> q(7);
      for (auto& v : q) v = u(rng);
      t.positions.push_back(std::move(q));
    }
    p.tracks.push_back(std::move(t));
  }
  return p;
}

// These statics build the project and its texts once, outside every timed loop, and share them
// across benchmarks and the dump flags.
const Project& project() {
  static const Project p = make_project();
  return p;
}
const std::string& pretty_text() {
  static const std::string s = json::to_pretty(project());
  return s;
}
// Every object's "kind" member moved after its other members.
void tags_last(json::Value& v) {
  if (v.is_array())
    for (auto& e : v.as_array()) tags_last(e);
  if (!v.is_object()) return;
  auto& members = v.as_object();
  for (auto& m : members) tags_last(m.value);
  // stable_partition keeps the other members in their order and only sinks "kind";
  // {"kind":"box","size":[...]} becomes {"size":[...],"kind":"box"}.
  std::stable_partition(members.begin(), members.end(), [](const json::Member& m) { return m.key != "kind"; });
}

// The text is parsed, rewritten and printed again in the same pretty style, so it differs from
// pretty_text only in member order.
const std::string& tag_last_text() {
  static const std::string s = [] {
    auto v = json::parse(pretty_text());
    tags_last(*v);
    return json::to_pretty(*v);
  }();
  return s;
}

const std::string& compact_text() {
  static const std::string s = json::to_compact(project());
  return s;
}

// Bytes processed is the iteration count times the input size, which Google Benchmark reports as a
// rate; a failed read stops the benchmark with the engine's message.
void BM_ReadText(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto p = json::from_text<Project>(text);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Same as BM_ReadText on the tag-last text; the gap between the two is what holding a union's
// fields until its tag costs.
void BM_ReadTagLast(benchmark::State& state) {
  const std::string& text = tag_last_text();
  for (auto _ : state) {
    auto p = json::from_text<Project>(text);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Two stages, a generic value tree and then the typed record, to set against the direct read of
// BM_ReadText.
void BM_ReadBuffered(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    auto p = json::from_value<Project>(*v);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Only the tree-building half of BM_ReadBuffered.
void BM_ParseValue(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state) {
  const Project& p = project();
  std::size_t bytes = 0;
  // The project is const, so every iteration writes the same number of bytes and the last size
  // serves for all.
  for (auto _ : state) {
    std::string s = json::to_compact(p);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WritePretty(benchmark::State& state) {
  const Project& p = project();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = json::to_pretty(p);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The same into one buffer kept across writes: no growth, no fresh pages.
void BM_WriteCompactReused(benchmark::State& state) {
  const Project& p = project();
  std::string s;
  for (auto _ : state) {
    s.clear();
    json::Writer w(s, json::Writer::Style::Compact);
    json::write(w, p);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// Writes the generic value tree parsed from the compact text rather than the typed Project, so its
// time compares tree writing with record writing on the same output.
void BM_WriteValueCompact(benchmark::State& state) {
  auto v = json::parse(compact_text());
  for (auto _ : state) {
    std::string s = json::to_compact(*v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact_text().size()));
}

BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTagLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBuffered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompactReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteValueCompact)->Unit(benchmark::kMillisecond);

}  // namespace

// Each flag maps to one of the cached texts above, so a dump writes exactly the text that the read
// benchmarks parse.
int main(int argc, char** argv) {
  return zorvane_bench::run_with_dumps(argc, argv,
                                       {{"--dump=", zorvane_bench::text_file(&pretty_text)},
                                        {"--dump-tag-last=", zorvane_bench::text_file(&tag_last_text)}});
}
