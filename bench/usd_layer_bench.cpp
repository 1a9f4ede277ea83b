// The USD file layer on an animated export: 2 robots of 10 links and 20
// objects, a pose per prim per frame, 10 minutes at 60 frames per second.
// Text and crate writes and reads, in MB/s of the file each form takes.
// usd_layer_bench.py times usd-core on the same files (--dump-usda=,
// --dump-usdc=). `usd_layer_bench --peak-read=path` instead reads one layer
// file in a fresh process and prints the file's size and the peak resident
// memory the read added, in bytes.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dump_main.hpp"
#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/layer_builder.hpp"
#include "zorvane_usd/layer/layer_file.hpp"
#include "zorvane_usd/layer/usda.hpp"

namespace {

using namespace zorvane_usd;

const Layer& animated() {
  static const Layer layer = [] {
    constexpr int kFrames = 10 * 60 * 60;
    LayerBuilder b;
    b.root_field("defaultPrim", Value::token("World"));
    b.root_field("endTimeCode", Value::of_double(kFrames - 1));
    b.root_field("framesPerSecond", Value::of_double(60));
    b.root_field("metersPerUnit", Value::of_double(1));
    b.root_field("startTimeCode", Value::of_double(0));
    b.root_field("timeCodesPerSecond", Value::of_double(60));
    b.root_field("upAxis", Value::token("Z"));
    std::vector<std::string> prims;
    for (int r = 0; r < 2; ++r)
      for (int l = 0; l < 10; ++l) prims.push_back("/World/robot_" + std::to_string(r) + "/link_" + std::to_string(l));
    for (int o = 0; o < 20; ++o) prims.push_back("/World/Env/object_" + std::to_string(o));
    std::vector<double> times(kFrames);
    for (int f = 0; f < kFrames; ++f) times[static_cast<std::size_t>(f)] = f;
    for (std::size_t p = 0; p < prims.size(); ++p) {
      b.ensure_prim(prims[p], Specifier::Def, "Xform");
      SampledPoses track{times, {}};
      track.poses.reserve(kFrames);
      for (int f = 0; f < kFrames; ++f) {
        double a = 0.001 * f + 0.1 * static_cast<double>(p);
        BuilderPose pose;
        pose.t = {std::cos(a), std::sin(a), 0.01 * static_cast<double>(p)};
        pose.q_xyzw = {0, 0, std::sin(a / 2), std::cos(a / 2)};
        track.poses.push_back(pose);
      }
      b.xform(prims[p], track, std::nullopt);
    }
    return std::move(b).finish();
  }();
  return layer;
}

const std::string& usda() {
  static const std::string text = write_usda(animated());
  return text;
}
const std::string& usdc() {
  static const std::string bytes = *write_crate(animated());
  return bytes;
}

void BM_WriteUsda(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(write_usda(animated()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * usda().size()));
}
void BM_WriteUsdc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(write_crate(animated()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * usdc().size()));
}
void BM_ReadUsda(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_usda(usda()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * usda().size()));
}
void BM_ReadUsdc(benchmark::State& state) {
  // The crate reader decodes every field, as a later walk would touch them.
  for (auto _ : state) benchmark::DoNotOptimize(read_crate(usdc()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * usdc().size()));
}
BENCHMARK(BM_WriteUsda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteUsdc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUsda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUsdc)->Unit(benchmark::kMillisecond);

// VmHWM, the high-water mark of this process image's resident memory: unlike
// getrusage's ru_maxrss it does not carry the parent's peak across fork and
// exec, so a big parent does not hide the read.
long peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024L;  // in kB
  return 0;
}

// The high-water mark only rises, so the process must do nothing big before
// the read: the animated layer is never built here.
int peak_read(const char* path) {
  const long before = peak_rss_bytes();
  auto layer = read_layer_file(path);
  if (!layer) {
    std::fprintf(stderr, "%s\n", layer.error().message().c_str());
    return 1;
  }
  const long after = peak_rss_bytes();
  std::printf("%llu %ld\n", static_cast<unsigned long long>(std::filesystem::file_size(path)), after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kPeak = "--peak-read=";
  if (argc == 2 && std::strncmp(argv[1], kPeak, std::strlen(kPeak)) == 0) return peak_read(argv[1] + std::strlen(kPeak));
  return zorvane_bench::run_with_dumps(
      argc, argv, {{"--dump-usda=", zorvane_bench::text_file(&usda)}, {"--dump-usdc=", zorvane_bench::text_file(&usdc)}});
}
