// Read and write throughput of the catalog records on a synthetic set of
// about 2 MB: cited sources, orders, kits and compatibility sections (with
// further keys). Reports MB/s of text for reading into checked records
// (from text, and through a parsed value) and for writing compact and
// indented; catalog_bench.py runs it beside orjson on the same bytes. Also
// times KitSpec::validate at 10,000 and 100,000 attachments and includes,
// which should grow linearly.
//
//   catalog_bench [--dump=path]   # also writes the set (indented) to path
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"
#include "zorvane_model/catalog_json.hpp"

// The set names only the fields it sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace json = zorvane_base::json;
namespace mounting = zorvane_model::mounting;
namespace kit = zorvane_model::kit;
namespace compatibility = zorvane_model::compatibility;

namespace {

// The sections of many products side by side, as one document.
struct CatalogSet {
  // The four arrays sit side by side in one document, so a single read or write covers every
  // section of the set.
  std::vector<mounting::CatalogSource> sources;
  std::vector<mounting::CatalogOrder> orders;
  std::vector<kit::KitSpec> kits;
  std::vector<compatibility::Compatibility> compatibility;
  // The description is built once, on the first call, and both read benchmarks go through it;
  // because of deny_unknown, any top-level key other than these four makes the read fail.
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<CatalogSet>("CatalogSet", [](auto& r) {
      r.deny_unknown();
      r.field("sources", &CatalogSet::sources);
      r.field("orders", &CatalogSet::orders);
      r.field("kits", &CatalogSet::kits);
      r.field("compatibility", &CatalogSet::compatibility);
    });
    return d;
  }
};

// Each call takes two draws from rng: a part number in 0 to 4999 and a revision in 1 to 9. Draws
// of 1234 and a revision of 3 with the family "tools" give ".../tools/p1234/r3". Because make_set
// shares one generator across its loops, changing how many ids come before a given one changes
// every later id.
std::string id(std::mt19937_64& rng, const char* family) {
  return "acme/" + std::string(family) + "/p" + std::to_string(rng() % 5000) + "/r" + std::to_string(1 + rng() % 9);
}

CatalogSet make_set() {
  // The fixed seed makes every run and every dump the same bytes, so the Python peer times exactly
  // the text timed here.
  std::mt19937_64 rng(76);
  std::uniform_real_distribution<double> u(-1, 1);
  CatalogSet s;
  // Kinds alternate with parity. A ref is present only when i % 3 is nonzero: i = 3 has none, and
  // i = 4 gets "rev 4".
  for (int i = 0; i < 1300; ++i)
    s.sources.push_back({.kind = i % 2 ? "manufacturer_cad" : "manufacturer_datasheet",
                         .url = "https://example.com/docs/product-" + std::to_string(i) + "/datasheet.pdf",
                         .ref = i % 3 ? std::optional<std::string>("rev " + std::to_string(i % 7)) : std::nullopt,
                         .fetched_at = "2026-03-01"});
  for (int i = 0; i < 800; ++i) {
    // Every fourth order, where i % 4 == 0, is sold as a kit. Each order carries three includes
    // with quantities 1, 2 and 3, plus one required item.
    mounting::CatalogOrder o{.part_number = "PN-" + std::to_string(i), .unit = i % 4 ? "each" : "kit"};
    for (int k = 0; k < 3; ++k)
      o.includes.push_back({.name = "article " + std::to_string(k), .catalog = id(rng, "parts"),
                            .qty = static_cast<std::uint32_t>(1 + k)});
    o.requires_.push_back({.category = "screw", .part_number = "ISO 4762 M6x20", .qty = 4, .note = "8.8"});
    s.orders.push_back(std::move(o));
  }
  for (int i = 0; i < 420; ++i) {
    // Each kit has three attachments with random xyz offsets in [-1, 1] and random roll; every kit
    // also names its own base as the host of its manufacturer support.
    kit::KitSpec k{.base = id(rng, "arms")};
    for (int a = 0; a < 3; ++a)
      k.attachments.push_back({.package = id(rng, "tools"), .alias = "tool-" + std::to_string(a),
                               .parent_frame = "tool0", .mount_frame = "base_link",
                               .offset = {.xyz = {u(rng), u(rng), u(rng)}, .rpy = {u(rng), 0, 1.5707963267948966}}});
    k.manufacturer_support.push_back({.host = k.base, .evidence = {{0, "p. 7, table 3"}}});
    k.representation = {.status = kit::RepresentationStatus::Verified, .evidence = {{1, "assembly"}},
                        .note = "CAD assembly from the manufacturer"};
    s.kits.push_back(std::move(k));
  }
  for (int i = 0; i < 640; ++i) {
    // Besides the typed fields, each section fills the extra map with an integer payload from 5 to
    // 14 and a nested object holding a float and a negative integer. This exercises the path for
    // further keys.
    compatibility::Compatibility c{.mounts = {"ISO 9409-1-50-4-M6"}, .requires_adapter = {"ISO 9409-1-40-4-M6"}};
    c.programs.push_back({.name = "UR+", .status = compatibility::ListingStatus::Listed, .evidence = {{0, "p. 1"}}});
    json::Value temps = json::Value::object();
    temps.set("max", 50.5);
    temps.set("min", -10);
    c.extra["payload_kg"] = json::Value(5 + i % 10);
    c.extra["temperature_c"] = std::move(temps);
    s.compatibility.push_back(std::move(c));
  }
  return s;
}

const CatalogSet& set() {
  // The set is built once and shared by every benchmark and by the dump.
  static const CatalogSet s = make_set();
  return s;
}
const std::string& pretty_text() {
  // This indented text is the input of both read benchmarks and the body of the dump, so read
  // rates count its whitespace too.
  static const std::string t = json::to_pretty(set());
  return t;
}

void BM_ReadText(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    // Reads straight from text into checked records; the byte count below is the indented text's
    // length per iteration.
    auto r = zorvane_model::read_catalog_text<CatalogSet>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadTree(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    // Two stages: the text is parsed into a value tree, then the tree is converted to records. It
    // counts the same bytes as BM_ReadText, so the two rates compare directly.
    auto v = json::parse(text);
    auto r = json::from_value<CatalogSet>(*v);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string t = json::to_compact(set());
    // The set is const, so every iteration writes the same size; the last size is enough for the
    // byte count. The compact and indented rates therefore measure different byte totals.
    n = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_WritePretty(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string t = json::to_pretty(set());
    n = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// A valid kit of n attachments (each package once) and its order.
void BM_KitValidate(benchmark::State& state) {
  // n is 10,000 or 100,000, as registered below.
  const auto n = static_cast<std::size_t>(state.range(0));
  kit::KitSpec k{.base = "acme/arms/base/r1",
                 .representation = {.status = kit::RepresentationStatus::Unknown, .note = "n"}};
  mounting::CatalogOrder order{.part_number = "KIT", .unit = "kit"};
  // The order includes the base first and then every attachment's package exactly once, matching
  // the attachments one for one.
  order.includes.push_back({.name = "base", .catalog = k.base});
  for (std::size_t i = 0; i < n; ++i) {
    const std::string package = "acme/tools/t" + std::to_string(i) + "/r1";
    k.attachments.push_back(
        {.package = package, .alias = "a" + std::to_string(i), .parent_frame = "tool0", .mount_frame = "base"});
    order.includes.push_back({.name = "tool", .catalog = package});
  }
  // Everything is built before timing, and the source list is empty, so each iteration validates
  // identical inputs.
  const std::optional<mounting::CatalogOrder> o = std::move(order);
  const std::vector<mounting::CatalogSource> sources;
  for (auto _ : state) {
    auto r = k.validate(sources, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_ReadText);
BENCHMARK(BM_ReadTree);
BENCHMARK(BM_WriteCompact);
BENCHMARK(BM_WritePretty);
// A tenfold n should take about tenfold the time if validation grows linearly.
BENCHMARK(BM_KitValidate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zorvane_bench::run_with_dumps(argc, argv, {{"--dump=", [](const std::string& path) {
                                                       // The set is written indented and in binary mode,
                                                       // the same bytes the read benchmarks parse.
                                                       std::ofstream(path, std::ios::binary) << pretty_text();
                                                     }}});
}
