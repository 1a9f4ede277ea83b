// Cloth passes over a 10 s pick cycle of pybullet's Panda at 0.1 s steps,
// for the default sheet (0.6 × 0.4 m at 2 cm, 651 vertices) and the
// default T-shirt (sewn, shared seams, 2 cm cells), each lying on a table
// top with its grasp point under the hand: steps per second, real-time
// factor, per-step solve and contact seconds, Newton iterations per step
// and peak RSS, on 1 lane and on 4 (after checking that both give the
// same track bit for bit), then six sheet passes on six threads against
// one alone, the process pinned to cores 2-7 as `taskset -c 2-7` would.
//
//   cloth_pass_bench [--duration S] [--sheet-only] [--no-threads] [--threads-only] [--lanes 1|4|both] [--dump FILE]
//
// --lanes 1 or 4 runs each pass on that many lanes only (for a profile or
// an instruction count); the default runs both and compares them.
//
// --dump writes the sheet pass's hand path, grasp and final shape as JSON
// for cloth_pass_bench.py, which runs MuJoCo's flexcomp on the same sheet
// along the same path beside it.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloth_track_digest.hpp"
#include "test_support/real_data.hpp"
#include "zorvane_cloth/cloth_pass.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene_robot.hpp"

namespace {

using zorvane_base::Pose;
using zorvane_cloth::pass::ClothPass;
using zorvane_cloth::pass::PassCosts;
using zorvane_scene::cloth::ClothTrack;

constexpr double kTable = 0.05;  // table top, the cloth's floor
constexpr double kStep = 0.1;

// The arm above the table, and reaching down to it with the hand pointing
// down (grasp point at about (0.595, 0, 0.07)); joints 1, 3, 5 and the
// finger at 0 unless turned.
std::vector<double> posture(double j1, double j2, double j4, double j6) { return {j1, j2, 0, j4, 0, j6, 0.8, 0}; }
const std::vector<double> kAbove = posture(0, 0.1, -1.8, 1.9);
const std::vector<double> kDown = posture(0, 0.55, -2.0, 2.5);

struct Cycle {
  std::vector<zorvane_scene::SceneRobot> robots;
  zorvane_scene::rollout::SequenceTimeline timeline;
};

// Reach, close at 2.5 s, lift, carry 0.8 rad round, open at 8 s and rise
// a little while the cloth falls and settles: knots at rest, blended by
// the track's own sampling.
Cycle pick_cycle(const zorvane_model::RobotModelPtr& panda, double duration) {
  Cycle c;
  zorvane_scene::SceneRobot r;
  r.name = "panda";
  r.model = panda;
  r.base_pose = Pose::identity();
  c.robots.push_back(r);
  const double s = duration / 10.0;
  auto turned = [](std::vector<double> q) {
    q[0] = 0.8;
    return q;
  };
  zorvane_scene::rollout::RobotTrack t;
  t.name = "panda";
  t.times = {0, 2 * s, 3 * s, 5 * s, 7 * s, 8 * s, 10 * s};
  t.positions = {kAbove, kDown, kDown, kAbove, turned(kAbove), turned(kAbove), turned(posture(0.8, 0, -1.7, 1.7))};
  t.velocities.assign(t.times.size(), std::vector<double>(8, 0.0));
  c.timeline.robots.push_back(t);
  c.timeline.signals.push_back({"grip", {{0, false}, {2.5 * s, true}, {8 * s, false}}});
  c.timeline.duration = duration;
  return c;
}

zorvane_cloth::ClothCellSpec base_spec(unsigned workers) {
  zorvane_cloth::ClothCellSpec s;
  s.thickness = 0.000318;
  s.band = 0.001;
  s.friction = 0.5;
  s.density = 0.1503;
  s.workers = workers;
  s.max_iterations = 128;
  return s;
}

zorvane_cloth::ClothCellSpec sheet_spec(unsigned workers) {
  auto s = base_spec(workers);
  s.kind = zorvane_cloth::Sheet{0.6, 0.4, 0.02};
  return s;
}

zorvane_cloth::ClothCellSpec shirt_spec(unsigned workers) {
  namespace garment = tarvex_cloth_core::garment;
  auto s = base_spec(workers);
  garment::TShirtPattern p = zorvane_cloth::tshirt_pattern(0.02, s.thickness + s.band);
  p.sleeve_stiffness = 1.0;
  p.seam_stiffness = 1.0;
  p.layers = garment::GarmentLayers::Sewn;
  p.seams = garment::SeamJoin::Shared;
  p.neck = garment::NeckShape::Notch;
  s.kind = zorvane_cloth::GarmentKind{p};
  return s;
}

// The cloth moved so that its landmark lies under the hand's grasp point.
zorvane_cloth::ClothCellSpec placed(zorvane_cloth::ClothCellSpec s, const char* landmark, const Pose& grasp) {
  const auto marks = zorvane_cloth::rest_landmarks(s, kTable);
  if (!marks) throw std::runtime_error(marks.error());
  const auto& at = marks->at(landmark);
  s.position = {grasp.translation.x() - at[0], grasp.translation.y() - at[1], kTable};
  return s;
}

ClothPass pass_of(const zorvane_cloth::ClothCellSpec& spec, std::size_t link) {
  ClothPass p;
  p.name = "cloth";
  p.spec = spec;
  p.ground = kTable;
  p.grippers.push_back({std::nullopt, 0.04, 0.0, 0, "grip", 0, link});
  p.step = kStep;
  return p;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Timed {
  ClothTrack track;
  PassCosts costs;
  double wall = 0.0;
};

Timed run(const Cycle& c, const ClothPass& p) {
  Timed out;
  const auto t0 = std::chrono::steady_clock::now();
  auto track = zorvane_cloth::pass::animate(c.robots, c.timeline, p, &out.costs);
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!track) throw std::runtime_error(track.error().message());
  out.track = std::move(*track);
  return out;
}

bool same_track(const ClothTrack& a, const ClothTrack& b) {
  return a.times == b.times && a.positions == b.positions && a.held == b.held && a.warnings == b.warnings &&
         a.failure == b.failure;
}

void row(const char* cloth, std::size_t vertices, unsigned lanes, const Timed& t, double duration) {
  const double steps = static_cast<double>(t.costs.steps);
  std::printf("| %s | %zu | %u | %.0f | %.2f s | %.1f | %.3f | %.1f ms | %.1f ms | %.1f | %llu, %.1f s | %.0f MB | %016llx | %s |\n", cloth,
              vertices, lanes, steps, t.wall, steps / t.wall, duration / t.wall,
              1e3 * t.costs.solve_seconds / steps, 1e3 * t.costs.contact_seconds / steps,
              static_cast<double>(t.costs.newton_iterations) / steps,
              static_cast<unsigned long long>(t.costs.rejected), t.costs.rejected_seconds, peak_rss_mb(),
              static_cast<unsigned long long>(cloth_track_digest(t.track)),
              t.track.failure ? ("stopped at " + std::to_string(t.track.failure->first) + " s: " +
                                 t.track.failure->second.substr(0, 120))
                                    .c_str()
                              : (std::to_string(t.track.warnings.size()) + " split steps").c_str());
  std::fflush(stdout);
}

void dump(const char* path, const Cycle& c, const ClothPass& p, std::size_t link, const Timed& run) {
  const ClothTrack& track = run.track;
  zorvane_scene::analysis::TrackPoser poser(c.robots[0].model);
  std::ofstream out(path);
  out.precision(17);
  out << "{\"wall\": " << run.wall << ", \"duration\": " << c.timeline.duration << ", \"step\": " << p.step << ", \"table\": " << kTable;
  const auto& sheet = std::get<zorvane_cloth::Sheet>(p.spec.kind);
  out << ", \"size\": [" << sheet.width << ", " << sheet.length << "], \"spacing\": " << sheet.spacing;
  out << ", \"centre\": [" << p.spec.position[0] << ", " << p.spec.position[1] << "]";
  out << ", \"thickness\": " << p.spec.thickness << ", \"band\": " << p.spec.band
      << ", \"density\": " << p.spec.density << ", \"friction\": " << p.spec.friction;
  const auto& edges = c.timeline.signals[0].edges;
  out << ", \"grip\": [" << edges[1].first << ", " << edges[2].first << "], \"radius\": " << p.grippers[0].radius << ", \"hand\": [";
  const int n = static_cast<int>(std::lround(c.timeline.duration / 0.005));
  for (int k = 0; k <= n; ++k) {
    const double t = c.timeline.duration * k / n;
    poser.pose(c.timeline.robots[0], c.robots[0].base_pose, t);
    const Pose& X = poser.X_WL()[link];
    const auto& q = X.rotation;
    out << (k ? ", " : "") << "[" << t << ", " << X.translation.x() << ", " << X.translation.y() << ", "
        << X.translation.z() << ", " << q.w() << ", " << q.x() << ", " << q.y() << ", " << q.z() << "]";
  }
  out << "], \"held\": [";
  const auto grasped = std::find_if(track.held.begin(), track.held.end(), [](const auto& h) { return !h.empty(); });
  if (grasped != track.held.end())
    for (std::size_t i = 0; i < grasped->size(); ++i) out << (i ? ", " : "") << (*grasped)[i];
  out << "], \"stopped\": ";
  if (track.failure) out << track.failure->first;
  else out << "null";
  out << ", \"times\": [";
  for (std::size_t i = 0; i < track.times.size(); ++i) out << (i ? ", " : "") << track.times[i];
  out << "], \"final\": [";
  const auto& last = track.positions.back();
  for (std::size_t v = 0; v < last.size(); ++v)
    out << (v ? ", " : "") << "[" << last[v][0] << ", " << last[v][1] << ", " << last[v][2] << "]";
  out << "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  double duration = 10.0;
  bool shirt = true, threads = true, lanes = true, one_lane = true, four_lanes = true;
  const char* dump_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--duration") && i + 1 < argc) duration = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--sheet-only")) shirt = false;
    else if (!std::strcmp(argv[i], "--no-threads")) threads = false;
    else if (!std::strcmp(argv[i], "--threads-only")) lanes = false;
    else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump_path = argv[++i];
    else if (!std::strcmp(argv[i], "--lanes") && i + 1 < argc) {
      const std::string l = argv[++i];
      one_lane = l != "4";
      four_lanes = l != "1";
    }
  }
  const auto data = zorvane_test::pybullet_data_dir();
  if (!data) {
    std::fprintf(stderr, "%s\n", zorvane_test::missing_data_message("pybullet_data").c_str());
    return 1;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(*data / "franka_panda/panda.urdf");
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const auto panda = std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
  const std::size_t link = panda->link_index("panda_grasptarget")->value();
  const Cycle cycle = pick_cycle(panda, duration);
  zorvane_scene::analysis::TrackPoser poser(panda);
  poser.pose(cycle.timeline.robots[0], Pose::identity(), 2.5 * duration / 10.0);
  const Pose grasp = poser.X_WL()[link];

  std::printf("%.1f s pick cycle at %.1f s steps\n\n", duration, kStep);
  std::printf("| cloth | vertices | lanes | steps | wall | steps/s | real-time factor | solve / step |"
              " contact / step | Newton / step | rejected attempts | peak RSS | track digest | track |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---|---|\n");
  struct Kind {
    const char* name;
    zorvane_cloth::ClothCellSpec (*spec)(unsigned);
    const char* landmark;
  };
  std::vector<Kind> kinds{{"sheet", sheet_spec, "edge_w"}};  // the sheet grasped at its west edge
  if (shirt) kinds.push_back({"T-shirt", shirt_spec, "hem_center"});
  ClothPass sheet_pass = pass_of(placed(sheet_spec(1), "edge_w", grasp), link);
  if (!lanes) kinds.clear();
  for (const Kind& k : kinds) {
    const ClothPass one = pass_of(placed(k.spec(1), k.landmark, grasp), link);
    const ClothPass four = pass_of(placed(k.spec(4), k.landmark, grasp), link);
    if (!one_lane || !four_lanes) {
      const Timed a = run(cycle, one_lane ? one : four);
      row(k.name, a.track.positions.front().size(), one_lane ? 1 : 4, a, duration);
      for (const auto& w : a.track.warnings) std::printf("  %s: %s\n", k.name, w.c_str());
      if (k.spec == sheet_spec && dump_path) dump(dump_path, cycle, one, link, a);
      continue;
    }
    const Timed a = run(cycle, one);
    const std::size_t vertices = a.track.positions.front().size();
    row(k.name, vertices, 1, a, duration);
    const Timed b = run(cycle, four);
    row(k.name, vertices, 4, b, duration);
    for (const auto& w : a.track.warnings) std::printf("  %s: %s\n", k.name, w.c_str());
    if (!same_track(a.track, b.track)) {
      std::printf("\n%s: 1 and 4 lanes give DIFFERENT tracks\n", k.name);
      return 1;
    }
    if (k.spec == sheet_spec && dump_path) dump(dump_path, cycle, one, link, a);
  }
  if (lanes && one_lane && four_lanes) std::printf("\n1 and 4 lanes give bit-identical tracks.\n");

  if (threads) {
    // Six passes at once on six cores against one alone on the same cores.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int c = 2; c <= 7; ++c) CPU_SET(c, &cores);
    const bool pinned = sched_setaffinity(0, sizeof cores, &cores) == 0;
    const Timed alone = run(cycle, sheet_pass);
    std::vector<Timed> six(6);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> pool;
      for (auto& slot : six) pool.emplace_back([&] { slot = run(cycle, sheet_pass); });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool same = true;
    for (const Timed& t : six) same = same && same_track(t.track, alone.track);
    std::printf("\nsix sheet passes on six threads (%s): %.2f s against %.2f s for one alone: %.2fx the "
                "throughput (target >= 4.5x); tracks %s\n",
                pinned ? "cores 2-7" : "not pinned", wall, alone.wall, 6.0 * alone.wall / wall,
                same ? "identical" : "DIFFERENT");
  }
  return 0;
}
