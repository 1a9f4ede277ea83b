// Studio message throughput: `state` messages of a two-robot cell (the KUKA
// iiwa and the xArm 6 of pybullet's data, with obstacles), built from the
// scene (collision pairs, link poses, clearance) and written, or written
// alone; and client frames read by the envelope reader. studio_bench.py
// runs it beside Python's json on the same texts.
//
//   studio_bench [--dump=dir]   # also writes state.json and frames.txt there
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"
#include "scene_bench_support.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace wire = zorvane_scene::wire;
using scene_bench::at;
using zorvane_scene::RobotIndex;

namespace {

// Loaded once. It is null when the data directory is not found, the file is missing or the URDF
// fails to load.
const zorvane_model::RobotModelPtr& xarm() {
  static const auto model = [] {
    const auto dir = zorvane_test::pybullet_data_dir();
    return scene_bench::load(dir ? std::optional(*dir / "xarm" / "xarm6_robot.urdf") : std::nullopt);
  }();
  return model;
}

// The two arms side by side at bent joints, a table under them and parts
// between them; null when the robots' data is not installed.
const zorvane_scene::Scene* cell() {
  // Any refused joint setting or obstacle leaves the cell empty, so the benchmarks skip instead of
  // running on a partial scene. Seven positions go to robot 0 (kuka) and six to robot 1 (xarm), in
  // the order they were added.
  static const auto scene = []() -> std::optional<zorvane_scene::Scene> {
    if (!scene_bench::kuka() || !xarm()) return std::nullopt;
    zorvane_scene::Scene s = zorvane_scene::Scene::empty();
    s.add_robot(scene_bench::kuka(), std::string("kuka"), at(0, 0, 0));
    s.add_robot(xarm(), std::string("xarm"), at(1.2, 0, 0));
    if (!s.set_joint_positions_for(RobotIndex(0), {0.3, 0.6, -0.2, -1.1, 0.1, 0.9, 0.0})) return std::nullopt;
    if (!s.set_joint_positions_for(RobotIndex(1), {-0.4, 0.2, -0.6, 0.3, 0.5, -0.2})) return std::nullopt;
    const auto box = [](double x, double y, double z) { return zorvane_model::Box{Eigen::Vector3d(x, y, z)}; };
    if (!s.add_obstacle("table", box(2.4, 1.0, 0.05), at(0.6, 0, -0.03))) return std::nullopt;
    // Six cubes of 0.06 at x = 0.4, 0.48, … 0.8, all passed the same name "part".
    for (int i = 0; i < 6; ++i)
      if (!s.add_obstacle("part", box(0.06, 0.06, 0.06), at(0.4 + 0.08 * i, 0.35, 0.05))) return std::nullopt;
    return s;
  }();
  // A pointer to the static scene, or null when it could not be built.
  return scene ? &*scene : nullptr;
}

const std::vector<std::string>& frames() {
  // Fixed frames, mostly object form with a "type" key, one in array form (plan_request) and one
  // using null fields.
  static const std::vector<std::string> list = {
      R"({"type":"set_joint_positions","robot":"kuka","positions":[0.1,0.2,0.3,0.4,0.5,0.6,0.7]})",
      R"({"type":"set_tcp_target","robot":"xarm","link":"link6","pose":{"position":[0.4,0.1,0.3],"quaternion":[0,1,0,0]}})",
      R"({"type":"update_poses","obstacles":[["part",[[0.4,0.35,0.05],[0,0,0,1]]],["part_2",[[0.48,0.35,0.05],[0,0,0,1]]]],"frames":[]})",
      R"({"type":"add_obstacle","obstacle":{"name":"crate","geometry":{"kind":"box","size":[0.2,0.2,0.2]},"pose":{"position":[0.5,-0.4,0.1],"quaternion":[0,0,0,1]},"color":[0.8,0.5,0.2]}})",
      R"(["plan_request","kuka",[0,0.5,0,-1.2,0,0.8,0],null])",
      R"({"type":"drag","name":"kuka/lbr_iiwa_link_7","local":[0,0,0.05],"target":[0.5,0.2,0.6]})",
      R"({"type":"simulate_sequence","name":"cycle","scenario":null,"max_duration":30,"physics":true})",
      R"({"type":"release"})",
  };
  return list;
}

// Times building the state from the scene, with IK, together with serialising it; one item is one
// message.
void BM_StateMessage(benchmark::State& st) {
  const zorvane_scene::Scene* scene = cell();
  if (!scene) return st.SkipWithError("pybullet_data is not installed");
  for (auto _ : st) {
    std::string text = wire::server_message_json(wire::state_message_with_ik(*scene, std::nullopt));
    benchmark::DoNotOptimize(text);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StateMessage);

// The state is built once outside the loop, so only writing is timed. Clearing keeps the string's
// capacity, so later iterations reuse its buffer.
void BM_StateWrite(benchmark::State& st) {
  const zorvane_scene::Scene* scene = cell();
  if (!scene) return st.SkipWithError("pybullet_data is not installed");
  const wire::ServerMessage state = wire::state_message_with_ik(*scene, std::nullopt);
  std::string text;
  for (auto _ : st) {
    text.clear();
    wire::write_server_message(text, state);
    benchmark::DoNotOptimize(text);
  }
  st.SetItemsProcessed(st.iterations());
  // Every iteration writes the same message, so the final size stands for each.
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StateWrite);

void BM_ClientEnvelope(benchmark::State& st) {
  const auto& list = frames();
  std::size_t bytes = 0;
  // Total frame bytes are summed once outside the timed loop.
  for (const auto& f : list) bytes += f.size();
  for (auto _ : st) {
    for (const auto& f : list) {
      // The result is not checked, so a frame that fails to read still counts toward items and
      // bytes.
      auto m = wire::read_client_message(f);
      benchmark::DoNotOptimize(m);
    }
  }
  // Items count frames, eight per iteration.
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(list.size()));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ClientEnvelope);

}  // namespace

int main(int argc, char** argv) {
  return zorvane_bench::run_with_dumps(argc, argv, {{"--dump=", [](const std::string& dir) {
    // state.json is written only when the cell exists; frames.txt is always written.
    if (const zorvane_scene::Scene* scene = cell())
      std::ofstream(dir + "/state.json") << wire::server_message_json(wire::state_message_with_ik(*scene, std::nullopt));
    std::ofstream out(dir + "/frames.txt");
    // One frame per line, in list order.
    for (const auto& f : frames()) out << f << "\n";
  }}});
}
