// Read and write throughput of the program records on a large generated set
// of branching sequences (every action, condition and device command kind,
// arms nested three deep), as a project file or a studio `sequences`
// message carries them. Reports MB/s of document text per direction, and
// the conversions between records and the sequence model in sequences per
// second; sequence_bench.py runs it beside Python's json on the same text.
//
//   sequence_bench [--dump=path]   # also writes the set (indented) to path
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"

namespace json = zorvane_base::json;
namespace seq = zorvane_scene::seq;
namespace wire = zorvane_scene::wire;

namespace {

using A = seq::Action;
using C = seq::Condition;
using D = seq::DeviceCommand;

// Generator draws every choice from one seeded mt19937_64, so a given seed rebuilds the same set
// within one standard library. The distribution algorithms are implementation-defined, so the set
// can differ between libraries.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Ten top-level steps, each built with a depth of 3, so branch arms can nest three levels below
  // the sequence.
  seq::Sequence sequence(int index) {
    seq::Sequence s{"cell_" + std::to_string(index), {}};
    for (int i = 0; i < 10; ++i) s.steps.push_back(step(3));
    return s;
  }

 private:
  // Uniform real in [-5, 5), used for durations, speeds, positions and ramp targets alike.
  double number() { return std::uniform_real_distribution<double>(-5, 5)(rng_); }
  // Uniform integer in [0, n-1]; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Only 40 suffixes per stem, so names repeat throughout the set, e.g. "sig_17" in many
  // sequences.
  std::string name(const char* stem) { return std::string(stem) + "_" + std::to_string(pick(40)); }
  // Absent half the time, covering both the present and the absent form of each optional field.
  std::optional<std::string> maybe(const char* stem) {
    return pick(2) ? std::optional<std::string>(name(stem)) : std::nullopt;
  }

  // Above depth 0 the draw spans 11 values, and 9 and 10 both fall to the composite case, so
  // All/Any turn up more often. At depth 0 only the nine leaf kinds remain, which ends the
  // recursion. A composite holds 0 to 3 members one level shallower, so empty All/Any lists occur
  // too.
  seq::Condition condition(int depth) {
    switch (pick(depth > 0 ? 11 : 9)) {
      case 0: return {C::Immediately{}};
      case 1: return {C::Done{}};
      case 2: return {C::RobotDone{name("robot")}};
      case 3: return {C::GroupDone{name("robot"), name("arm")}};
      case 4: return {C::Elapsed{number()}};
      case 5: return {C::Signal{name("sig"), pick(2) == 1}};
      case 6: return {C::Rising{name("sig")}};
      case 7: return {C::Falling{name("sig")}};
      case 8: return {C::DeviceDone{name("axis")}};
      // Braced initialisers evaluate left to right, which keeps the order of random draws fixed in
      // every case that draws twice.
      default: {
        std::vector<seq::Condition> members;
        for (int i = pick(4); i > 0; --i) members.push_back(condition(depth - 1));
        if (pick(2)) return {C::All{std::move(members)}};
        return {C::Any{std::move(members)}};
      }
    }
  }

  seq::DeviceCommand command() {
    switch (pick(7)) {
      case 0: return {D::Start{}};
      case 1: return {D::Stop{}};
      case 2: return {D::SetSpeed{number()}};
      case 3: return {D::MoveTo{number()}};
      case 4: return {D::Goto{name("station")}};
      case 5: return {D::Advance{number()}};
      default: return {D::MoveToStop{name("stop")}};
    }
  }

  // Eleven action kinds, each equally likely; case 10 is Crouch through default.
  seq::Action action() {
    switch (pick(11)) {
      case 0: return {A::StartMotion{name("motion")}};
      case 1: {
        A::StartRamp r{maybe("robot"), {}, number(), pick(2) == 1};
        // Zero to three joint targets per ramp.
        for (int i = pick(4); i > 0; --i) r.targets.emplace_back(name("joint"), number());
        return {r};
      }
      case 2: return {A::Policy{name("policy"), maybe("robot"), maybe("arm"), number(), number()}};
      case 3: {
        std::optional<std::vector<std::string>> touch;
        // The touch list is either absent or exactly two link names.
        if (pick(2)) touch = std::vector<std::string>{name("link"), name("link")};
        return {A::Attach{maybe("robot"), name("part"), maybe("link"), touch, maybe("arm")}};
      }
      case 4: return {A::Track{maybe("robot"), name("part"), maybe("link"), maybe("arm")}};
      case 5: return {A::Untrack{maybe("robot"), maybe("arm")}};
      case 6: return {A::Detach{name("part")}};
      case 7: return {A::Set{name("sig"), pick(2) == 1}};
      case 8: return {A::Device{name("device"), command()}};
      case 9: return {A::StartToolpath{name("toolpath"), maybe("robot")}};
      // The second number is zero half the time, so both forms appear.
      default: return {A::Crouch{maybe("robot"), number(), pick(2) ? number() : 0.0, std::nullopt}};
    }
  }

  // The transition is drawn before the branch decision, so branch steps get one too. With depth
  // left, one step in four becomes a branch of 1 to 3 arms, guarded at condition depth 2, with no
  // actions. Each arm holds 0 to 2 steps one level shallower. Other steps carry 0 to 3 actions.
  seq::Step step(int depth) {
    seq::Step s{name("step"), {}, condition(3), {}};
    if (depth > 0 && pick(4) == 0) {
      for (int a = 1 + pick(3); a > 0; --a) {
        seq::SelectArm arm{condition(2), {}};
        for (int i = pick(3); i > 0; --i) arm.steps.push_back(step(depth - 1));
        s.select.push_back(std::move(arm));
      }
      return s;
    }
    for (int i = pick(4); i > 0; --i) s.actions.push_back(action());
    return s;
  }

  std::mt19937_64 rng_;
};

const std::vector<seq::Sequence>& programs() {
  // 3000 sequences from seed 7, built once on first call through the function-local static.
  static const std::vector<seq::Sequence> p = [] {
    Generator g(7);
    std::vector<seq::Sequence> out;
    for (int i = 0; i < 3000; ++i) out.push_back(g.sequence(i));
    return out;
  }();
  return p;
}
const std::vector<wire::SequenceMsg>& records() {
  // One record per program in the same order, so index i of both lists describes the same
  // sequence.
  static const std::vector<wire::SequenceMsg> r = [] {
    std::vector<wire::SequenceMsg> out;
    for (const auto& s : programs()) out.push_back(wire::sequence_msg(s));
    return out;
  }();
  return r;
}
const std::string& pretty_text() {
  // The indented text of the whole set, shared by both read benchmarks and the dump.
  static const std::string s = json::to_pretty(records());
  return s;
}

// Parses text straight into records. A failed parse marks the run as an error but the loop keeps
// going.
void BM_ReadText(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto r = json::from_text<std::vector<wire::SequenceMsg>>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The two-stage path: a generic value tree first, then conversion to records, against the direct
// read above.
void BM_ReadBuffered(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    auto r = json::from_value<std::vector<wire::SequenceMsg>>(*v);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A fresh string each iteration, so buffer growth is part of the timing. The records never change,
// so the last size is every iteration's size. Compact and pretty report throughput over their own
// output lengths.
void write_all(benchmark::State& state, json::Writer::Style style) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s;
    json::Writer w(s, style);
    json::write(w, records());
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
void BM_WriteCompact(benchmark::State& state) { write_all(state, json::Writer::Style::Compact); }
void BM_WritePretty(benchmark::State& state) { write_all(state, json::Writer::Style::Pretty); }

// Items are sequences converted, 3000 per iteration.
void BM_ToModel(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& r : records()) {
      seq::Sequence s = wire::sequence_from_msg(r);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records().size()));
}

void BM_FromModel(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : programs()) {
      wire::SequenceMsg r = wire::sequence_msg(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * programs().size()));
}

BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBuffered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromModel)->Unit(benchmark::kMillisecond);

}  // namespace

// The dump source is the same indented text the read benchmarks parse.
int main(int argc, char** argv) { return zorvane_bench::run_with_dump(argc, argv, pretty_text); }
