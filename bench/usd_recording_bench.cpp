// The recording import and the playback's studio record on one recording
// (usd_recording_bench.py writes it with usd-core and times usd-core's
// XformCache on the same prims):
//
//   usd_recording_bench RECORDING PRIMS OUT ROUNDS
//
// RECORDING holds a one-link robot "cart" at /World/cart and the prims named
// one a line in PRIMS, played as obstacles. The first import runs alone and
// reports the peak resident memory it added; its obstacle poses go to OUT
// (one line per frame and prim: seven numbers) for the driver to check.
// Then ROUNDS imports and ROUNDS whole playbacks through a hub (the import,
// the studio record and its JSON text) are timed; the fastest of each is
// printed with the frame count as one JSON line.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/recording/recording.hpp"

namespace {

long peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024L;
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: usd_recording_bench RECORDING PRIMS OUT ROUNDS\n");
    return 2;
  }
  const std::string recording = argv[1];
  std::vector<std::string> prims;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) prims.push_back(line);
  }
  const int rounds = std::stoi(argv[4]);
  const auto cart = std::make_shared<const zorvane_model::RobotModel>(
      zorvane_model::RobotModel::from_urdf_str(R"(<robot name="cart"><link name="body"/></robot>)").value());
  const zorvane_usd::recording::NamedModel robots[] = {{"cart", cart}};

  const long before = peak_rss_bytes();
  auto first = zorvane_usd::recording::import_recording(recording, robots, prims, {});
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().message().c_str());
    return 1;
  }
  const long peak = peak_rss_bytes() - before;
  const std::size_t frames = first->times.size();
  {
    std::FILE* out = std::fopen(argv[3], "w");
    for (std::size_t f = 0; f < frames; ++f)
      for (const auto& track : first->obstacles) {
        const auto& p = track.poses[f];
        std::fprintf(out, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", p.translation.x(), p.translation.y(),
                     p.translation.z(), p.rotation.x(), p.rotation.y(), p.rotation.z(), p.rotation.w());
      }
    std::fclose(out);
  }
  const std::size_t tracks = first->obstacles.size();
  first = zorvane_usd::recording::ImportedRecording{};

  double import_s = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto again = zorvane_usd::recording::import_recording(recording, robots, prims, {});
    import_s = std::min(import_s, seconds_since(t0));
    if (!again) return 1;
  }

  auto hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
  hub->add_robot(cart, "cart", zorvane_base::Pose{});
  std::vector<zorvane_scene::ObstacleSpec> specs;
  for (const std::string& name : prims) {
    zorvane_scene::ObstacleSpec spec;
    spec.name = name;
    spec.geometry = zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)};
    specs.push_back(std::move(spec));
  }
  if (!hub->add_obstacles(std::move(specs))) return 1;
  double playback_s = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto played = hub->play_usd_animation(recording, false, {});
    playback_s = std::min(playback_s, seconds_since(t0));
    if (!played) return 1;
  }
  std::printf("{\"frames\": %zu, \"tracks\": %zu, \"import_s\": %.6f, \"playback_s\": %.6f, \"peak_bytes\": %ld}\n", frames,
              tracks, import_s, playback_s, peak);
  return 0;
}
