// Read and write throughput of a mounting section of about 2 MB: 100 mating
// faces of 40 holes each (tapped and clearance, with threads, ranges and
// fastener rules), locators, fasteners and clearance boxes. Reports MB/s of
// text for reading into records (from text, and through a parsed value) and
// for writing compact and indented; mounting_bench.py runs it beside orjson
// on the same bytes. Also times MountingSpec::validate at 1x, 10x and 100x
// that declaration, which should grow linearly.
//
//   mounting_bench [--dump=path]   # also writes the section (indented) to path
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"
#include "zorvane_model/catalog_json.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace json = zorvane_base::json;
namespace mounting = zorvane_model::mounting;
namespace detail = zorvane_model::mounting::detail;

namespace {

// One face: 40 holes on a pitch circle (even ones tapped M6, odd ones
// clearance), two locators, one fastener over the clearance holes, a body
// box and an access box.
mounting::MountInterface face(int index, std::mt19937_64& rng) {
  // Each hole's x and y get their own draw in ±0.05 mm from the caller's shared generator, so a
  // face's holes depend on how many faces were drawn before it.
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  // Even-indexed faces are flanges with normal +z. Odd ones are mounts with normal −z, and only
  // they get an allowed pose.
  const bool tapped_face = index % 2 == 0;
  mounting::MountInterface f{.frame = "link_" + std::to_string(index),
                             .role = tapped_face ? mounting::InterfaceRole::Flange : mounting::InterfaceRole::Mount,
                             .interface_id = "ISO 9409-1-50-4-M6",
                             .evidence = {{0, "p. 14, Fig. 6"}},
                             .requirements_complete = true};
  // The single allowed pose sits 5 mm along z with the unit quaternion, meaning no turn.
  if (!tapped_face)
    f.allowed_poses = std::vector<mounting::MountPose>{{.position = {0, 0, 0.005}, .quaternion = {0, 0, 0, 1}}};
  detail::MountGeometry g{.normal_z = static_cast<std::int8_t>(tapped_face ? 1 : -1),
                          .frame_verified = true,
                          .complete = true,
                          .evidence = {{0, "Table 1"}, {1, "Figure 1"}}};
  // The one fastener of a face starts with no holes. The loop gives it the id of every odd hole,
  // which is 20 of the 40.
  mounting::detail::MountFastener fastener{.thread = {6, 1.0},
                                           .head_standard = "ISO 4762",
                                           .property_class = "8.8",
                                           .length_mm = {20, 20},
                                           .washer_mm = {1.6, 1.6},
                                           .torque_nm = {9, 10},
                                           .evidence = {{0, "Tabelle 3"}}};
  for (int h = 0; h < 40; ++h) {
    // Holes lie 9° apart on a 25 mm radius. For example, h = 10 gives a = π/2, so that hole sits
    // at (0, 25) plus jitter.
    const double a = 2 * 3.141592653589793 * h / 40;
    // Each hole is built with clearance-style diameter, depth and grip. The threaded branch below
    // removes what a tapped hole does not carry.
    detail::MountHole hole{.id = "h" + std::to_string(h),
                           .position_mm = {25 * std::cos(a) + jitter(rng), 25 * std::sin(a) + jitter(rng)},
                           .position_tolerance_mm = 0.1,
                           .diameter_mm = detail::DimensionRange{6.4, 6.6},
                           .depth_mm = detail::DimensionRange{8, 8.5},
                           .grip_mm = detail::DimensionRange{8, 8}};
    // Even holes become threaded M6. Their diameter and grip are cleared, the 8–8.5 mm depth is
    // kept, and thread start and fastener rules are added.
    if (h % 2 == 0) {
      hole.kind = detail::HoleKind::Threaded;
      hole.diameter_mm.reset();
      hole.grip_mm.reset();
      hole.thread = detail::MountThread{6, 1.0};
      hole.thread_start_mm = detail::DimensionRange{0, 0.5};
      hole.fastener_rules = detail::FastenerRules{.thread = detail::MountThread{6, 1.0},
                                                  .length_mm = detail::DimensionRange{12, 20},
                                                  .head_standard = "ISO 4762",
                                                  .property_class = "8.8",
                                                  .min_engagement_mm = 6,
                                                  .torque_nm = detail::DimensionRange{9, 10}};
    } else {
      // The id is copied here because the hole is moved into the geometry on the next line, which
      // would leave nothing to read afterwards.
      fastener.holes.push_back(hole.id);
    }
    g.holes.push_back(std::move(hole));
  }
  // A central recess of 31.5–31.525 mm and a pin hole of 6–6.012 mm at (25, 0) are the face's only
  // two locators.
  g.locators.push_back({.id = "centring", .kind = detail::LocatorKind::Recess, .position_mm = {0, 0},
                        .diameter_mm = detail::DimensionRange{31.5, 31.525}, .depth_mm = detail::DimensionRange{6, 6.2}});
  g.locators.push_back({.id = "pin", .kind = detail::LocatorKind::Hole, .position_mm = {25, 0},
                        .position_tolerance_mm = 0.02, .diameter_mm = detail::DimensionRange{6, 6.012}});
  f.geometry = std::move(g);
  // The body box runs from z = 0 down to −90 mm (centre −45, height 90). The wrench access box
  // covers −30 to −10 mm.
  f.clearance = detail::MountClearance{.frame_verified = true,
                                       .complete = true,
                                       .solids = {{.id = "body", .center_mm = {0, 0, -45}, .size_mm = {80, 80, 90}}},
                                       .access = {{.id = "wrench", .center_mm = {0, 0, -20}, .size_mm = {70, 70, 20}}},
                                       .evidence = {{0, "4.1, Bild 5"}}};
  // The fastener is moved in only after the loop, once it holds all 20 clearance-hole ids.
  f.fasteners.push_back(std::move(fastener));
  return f;
}

// `scale` times the 100 faces, each mount face with one requirement.
mounting::MountingSpec make_spec(int scale) {
  // The fixed seed makes every call with the same scale give identical jitter, so spec() and
  // BM_Validate at scale 1 build the same faces.
  std::mt19937_64 rng(77);
  mounting::MountingSpec spec{.note = "synthetic"};
  // Scale 100 gives 10,000 faces and 400,000 holes.
  for (int i = 0; i < 100 * scale; ++i) {
    spec.interfaces.push_back(face(i, rng));
    // Only odd (mount) faces get a requirement, which gives 50 per unit of scale. Each one names
    // the frame of the face just pushed.
    if (i % 2 == 1)
      spec.requirements.push_back({.id = "screws_" + std::to_string(i),
                                   .frame = spec.interfaces.back().frame,
                                   .order_requires = 0,
                                   .evidence = {{0, "Tabelle 3"}},
                                   .note = "4 x ISO 4762 M6 x 20 - 8.8",
                                   .catalog_alternatives = {{.catalog = "acme/fasteners/m6x20/r1"}}});
  }
  return spec;
}

// A function-local static builds the spec on first use only, so none of the timed loops pay for
// its construction.
const mounting::MountingSpec& spec() {
  static const mounting::MountingSpec s = make_spec(1);
  return s;
}
// The text is written once, so both read benchmarks and the --dump handler see the same bytes.
const std::string& pretty_text() {
  static const std::string t = json::to_pretty(spec());
  return t;
}

void BM_ReadText(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    // This reads straight from text into records. A failure marks the run as errored instead of
    // timing failures.
    auto r = zorvane_model::read_catalog_text<mounting::MountingSpec>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Google Benchmark turns bytes processed into a rate. For example, 100 iterations over 2 MB
  // count as 200 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadTree(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    // The timed work is two stages: the parse into a value tree, then the conversion to records.
    auto v = json::parse(text);
    auto r = json::from_value<mounting::MountingSpec>(*v);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state) {
  // n keeps the size of the last text written. Compact and indented output differ in length, so
  // each benchmark reports its own byte count.
  std::size_t n = 0;
  for (auto _ : state) {
    std::string t = json::to_compact(spec());
    n = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_WritePretty(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string t = json::to_pretty(spec());
    n = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Validate(benchmark::State& state) {
  // The spec is built once per argument, outside the loop, so only validate is timed.
  const mounting::MountingSpec s = make_spec(static_cast<int>(state.range(0)));
  // There are two identical standard sources.
  const std::vector<mounting::CatalogSource> sources(2, {.kind = "standard", .url = "ISO 9409-1"});
  // The order has one requires entry with quantity 4. Every requirement in the spec has
  // order_requires 0.
  const std::optional<mounting::CatalogOrder> order = mounting::CatalogOrder{.requires_ = {{.qty = 4}}};
  for (auto _ : state) {
    auto r = s.validate(sources, order);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_ReadText);
BENCHMARK(BM_ReadTree);
BENCHMARK(BM_WriteCompact);
BENCHMARK(BM_WritePretty);
// Arguments 1, 10 and 100 give 100, 1,000 and 10,000 faces.
BENCHMARK(BM_Validate)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One flag prefix is registered. Its handler receives the text after "--dump=" as the path.
  return zorvane_bench::run_with_dumps(argc, argv, {{"--dump=", [](const std::string& path) {
                                                       // Binary mode writes the bytes without newline
                                                       // translation. The temporary stream closes at the
                                                       // end of the statement.
                                                       std::ofstream(path, std::ios::binary) << pretty_text();
                                                     }}});
}
