// The IO map on a synthetic cell of 200 devices, 50 programs of 200 steps,
// 500 signals and 20 nodes of 64 channels with 2,000 bindings: deriving
// the IO picture, building the studio's io message (the scene-lock hold per
// IO edit), rendering the IO list and the topology, and reading and writing
// the stored map as JSON (MB/s), and the interlock table with its three
// texts. io_bench.py runs it beside Python's json and csv on the same map
// and rows, and times the Python calls; interlock_bench.py does the same
// for the interlock table.
//
//   io_bench [--dump=path]             # also writes the map (indented) to path
//   io_bench [--dump-interlock=path]   # also writes the interlock table's JSON
//   io_bench [--dump-derivation=path]  # also writes every point, step and finding
//   io_bench [--dump-studio=path]      # also writes the studio's io message and the topology texts
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/interlock/interlock_table.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/derive/io_render.hpp"
#include "zorvane_scene/iomap/derive/topology.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/io_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace {

namespace io = zorvane_scene::iomap;
namespace seq = zorvane_scene::seq;
using zorvane_base::cat;
using zorvane_scene::Scene;

Scene build_cell() {
  Scene s = Scene::empty();
  for (int i = 0; i < 500; ++i) s.signals.push_back({cat("sig", i), false});
  for (int i = 0; i < 100; ++i) s.sensors.push_back({cat("sensor", i), {seq::SensorKind::Zone{}}, {}, std::nullopt});
  for (int i = 0; i < 200; ++i) {
    seq::Device d;
    d.name = cat("dev", i);
    if (i % 4 == 1) {
      seq::DeviceKind::LinearAxis axis;
      axis.stops = {{"home", 0.0}, {"work", 0.5}};
      d.kind.value = axis;
    } else if (i % 4 == 2) {
      d.kind.value = seq::DeviceKind::Vehicle{};
    }
    s.devices.push_back(std::move(d));
  }
  for (int p = 0; p < 50; ++p) {
    seq::Sequence q;
    q.name = cat("prog", p);
    for (int k = 0; k < 200; ++k) {
      seq::Step step;
      step.name = cat("s", k);
      const int dev = (p * 4 + k) % 200;
      switch (k % 5) {
        case 0: step.actions.push_back({seq::Action::Set{cat("sig", (p * 10 + k) % 500), true}}); break;
        case 1: step.actions.push_back({seq::Action::Device{cat("dev", dev), {seq::DeviceCommand::Start{}}}}); break;
        case 2: step.actions.push_back({seq::Action::Device{cat("dev", dev), {seq::DeviceCommand::Goto{"far"}}}}); break;
        default: break;
      }
      if (k % 3 == 0)
        step.transition = {seq::Condition::Signal{cat("sig", (p * 7 + k) % 500), true}};
      else if (k % 3 == 1)
        step.transition = {seq::Condition::Signal{cat("sensor", (p + k) % 100), true}};
      else
        step.transition = {seq::Condition::DeviceDone{cat("dev", dev)}};
      q.steps.push_back(std::move(step));
    }
    s.sequences.push_back(std::move(q));
  }
  for (int n = 0; n < 20; ++n) {
    io::IoNode node;
    node.name = cat("N", n);
    if (n < 10) {
      for (int p = n * 5; p < n * 5 + 5; ++p) node.programs.push_back(cat("prog", p));
    } else {
      node.kind = io::IoNodeKind::RemoteIo{};
      node.uplink = io::Uplink{cat("N", n - 10), std::string("PROFINET")};
    }
    for (int c = 0; c < 64; ++c) {
      const io::ChannelKind kind = c < 32 ? io::ChannelKind::Di : c < 60 ? io::ChannelKind::Do : io::ChannelKind::Word;
      node.channels.push_back({cat("C", c), kind, static_cast<std::uint32_t>(c), cat("%IX", n, ".", c), std::nullopt});
    }
    s.io_map.nodes.push_back(std::move(node));
  }
  for (int b = 0; b < 2000; ++b) {
    io::IoBinding x;
    const bool sensor = b % 2 == 0;
    x.point = {sensor ? cat("sensor", b % 100) : cat("sig", b % 500), std::nullopt,
               sensor ? io::IoDirection::Input : io::IoDirection::Output};
    x.node = cat("N", b % 20);
    x.channel = cat("C", b % 64);
    x.tag = cat("T", b);
    s.io_map.bindings.push_back(std::move(x));
  }
  return s;
}

const Scene& cell() {
  static const Scene s = build_cell();
  return s;
}

const io::IoDerivation& derivation() {
  static const io::IoDerivation d = io::derive(cell(), std::nullopt).value();
  return d;
}

const std::string& map_text() {
  static const std::string text = zorvane_base::json::to_pretty(cell().io_map);
  return text;
}

void BM_Derive(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(io::derive(cell(), std::nullopt));
  st.counters["points"] = static_cast<double>(derivation().points.size());
  st.counters["findings"] = static_cast<double>(derivation().findings.size());
}
// The 95th percentile of the repetitions (nearest rank), beside the median.
double p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0.0 : s[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1];
}
BENCHMARK(BM_Derive)->Unit(benchmark::kMillisecond)->Repetitions(9)->ComputeStatistics("p95", p95);

// The baseline beside the derivation: copying (and dropping) its result,
// the same points, step lists, findings and map built from ready values,
// which no derivation can undercut.
void BM_DeriveResultCopy(benchmark::State& st) {
  for (auto _ : st) {
    io::IoDerivation copy = derivation();
    benchmark::DoNotOptimize(copy.points.data());
  }
}
BENCHMARK(BM_DeriveResultCopy)->Unit(benchmark::kMillisecond)->Repetitions(9)->ComputeStatistics("p95", p95);

void BM_IoMessage(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(zorvane_scene::wire::server_message_json(zorvane_scene::wire::io_message(cell())));
}
BENCHMARK(BM_IoMessage)->Unit(benchmark::kMillisecond);

template <std::string (*Render)(const io::IoDerivation&)>
void BM_List(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string text = Render(derivation());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_List<io::render_csv>)->Name("BM_RenderCsv")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List<io::render_markdown>)->Name("BM_RenderMarkdown")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List<io::render_json>)->Name("BM_RenderJson")->Unit(benchmark::kMillisecond);

template <std::string (*Render)(const io::Topology&, std::span<const io::TopoLayer>)>
void BM_Topo(benchmark::State& st) {
  const io::Topology t = io::topology(cell(), derivation(), false);
  for (auto _ : st) benchmark::DoNotOptimize(Render(t, {}));
}
BENCHMARK(BM_Topo<io::render_mermaid>)->Name("BM_RenderMermaid")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Topo<io::render_dot>)->Name("BM_RenderDot")->Unit(benchmark::kMillisecond);

void BM_MapReadText(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(zorvane_base::json::from_text<io::IoMap>(map_text()));
  st.SetBytesProcessed(static_cast<std::int64_t>(map_text().size() * st.iterations()));
}
BENCHMARK(BM_MapReadText)->Unit(benchmark::kMillisecond);

void BM_MapWritePretty(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(zorvane_base::json::to_pretty(cell().io_map));
  st.SetBytesProcessed(static_cast<std::int64_t>(map_text().size() * st.iterations()));
}
BENCHMARK(BM_MapWritePretty)->Unit(benchmark::kMillisecond);

void BM_MapWriteCompact(benchmark::State& st) {
  const std::size_t n = zorvane_base::json::to_compact(cell().io_map).size();
  for (auto _ : st) benchmark::DoNotOptimize(zorvane_base::json::to_compact(cell().io_map));
  st.SetBytesProcessed(static_cast<std::int64_t>(n * st.iterations()));
}
BENCHMARK(BM_MapWriteCompact)->Unit(benchmark::kMillisecond);

// The table built from the scene (the derivation included), then its three
// texts; and the three texts alone of a built table.
void BM_InterlockTable(benchmark::State& st) {
  std::size_t rows = 0;
  for (auto _ : st) {
    const auto table = zorvane_scene::interlock::interlock_table(cell(), std::nullopt).value();
    rows = table.rows.size();
    benchmark::DoNotOptimize(table.to_markdown());
    benchmark::DoNotOptimize(table.to_csv());
    benchmark::DoNotOptimize(table.to_json());
  }
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_InterlockTable)->Unit(benchmark::kMillisecond);

const zorvane_scene::interlock::InterlockTable& interlocks() {
  static const auto t = zorvane_scene::interlock::interlock_table(cell(), std::nullopt).value();
  return t;
}

void BM_InterlockCsvJson(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(interlocks().to_csv());
    benchmark::DoNotOptimize(interlocks().to_json());
  }
}
BENCHMARK(BM_InterlockCsvJson)->Unit(benchmark::kMillisecond);

void BM_InterlockMarkdown(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(interlocks().to_markdown());
}
BENCHMARK(BM_InterlockMarkdown)->Unit(benchmark::kMillisecond);

// Every field of the derivation, the report of automatic assignment on a
// copy of the cell, the interlock table's and the IO list's texts: two
// builds agree when these texts are equal byte for byte.
std::string derivation_text() {
  std::string out;
  const auto refs = [&](const std::vector<io::StepRef>& list) {
    for (const io::StepRef& r : list) out += cat(" ", r.sequence, "#", r.index, "/", r.name);
    out += '\n';
  };
  const auto findings = [&](const std::vector<io::IoFinding>& list) {
    for (const io::IoFinding& f : list) {
      out += cat("finding ", io::word(f.severity), " ", io::word(f.code), " ", f.message, " |");
      refs(f.at);
    }
  };
  const io::IoDerivation& d = derivation();
  for (const std::string& s : d.sequences) out += cat("sequence ", s, "\n");
  for (const auto& [program, host] : d.placement) out += cat("placement ", program, " ", host, "\n");
  for (const io::IoPoint& p : d.points) {
    out += cat("point ", p.label(), " ", io::word(p.direction), " ", io::display_word(p.kind), " ",
               io::word(p.source), " ", p.host.value_or("-"), " ", p.safety ? "safety " : "", io::word(p.status.kind),
               " ", p.status.binding, "\n readers");
    refs(p.readers);
    out += " writers";
    refs(p.writers);
  }
  findings(d.findings);
  out += d.map == cell().io_map ? "map same\n" : "map differs\n";
  Scene copy = cell();
  const io::IoReport report = io::auto_assign_io(copy, std::nullopt, false).value();
  out += cat("auto bindings ", copy.io_map.bindings.size(), "\n");
  for (const io::IoBinding& b : copy.io_map.bindings)
    out += cat("binding ", b.point.label(), " ", io::word(b.point.direction), " ", b.node, ".", b.channel,
               b.auto_ ? " auto\n" : "\n");
  findings(report.findings);
  const auto table = zorvane_scene::interlock::interlock_table(cell(), std::nullopt).value();
  out += table.to_json();
  out += table.to_csv();
  out += table.to_markdown();
  out += io::render_csv(d);
  out += io::render_markdown(d);
  out += io::render_json(d);
  return out;
}

// The studio's io message and the topology's three texts: two builds agree
// when these are equal byte for byte.
std::string studio_text() {
  std::string out = zorvane_scene::wire::server_message_json(zorvane_scene::wire::io_message(cell()));
  const io::Topology t = io::topology(cell(), derivation(), false);
  out += io::render_mermaid(t, {});
  out += io::render_dot(t, {});
  out += io::render_topology_json(t, {});
  const io::Topology all = io::topology(cell(), derivation(), true);
  out += io::render_topology_json(all, {});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return zorvane_bench::run_with_dumps(
      argc, argv,
      {{"--dump=", zorvane_bench::text_file(&map_text)},
       {"--dump-interlock=",
        [](const std::string& path) { std::ofstream(path, std::ios::binary) << interlocks().to_json(); }},
       {"--dump-studio=",
        [](const std::string& path) { std::ofstream(path, std::ios::binary) << studio_text(); }},
       {"--dump-derivation=",
        [](const std::string& path) { std::ofstream(path, std::ios::binary) << derivation_text(); }}});
}
